#include "ui_lang.h"

#include <glib.h>

#include <clocale>
#include <cstring>

#include "audio/lang.h"

// glibc's count of loaded message catalogues; raising it makes gettext drop the translations
// it looked up, so a new LANGUAGE takes effect at once.
extern "C" int _nl_msg_cat_cntr;

namespace ov::shell {

namespace {

// GTK's own texts (the file choosers, their buttons and columns) come from its gettext
// catalogues, picked by the LANGUAGE list, which gettext reads only when the messages locale
// is not plain C: that one becomes C.UTF-8, which every glibc has. LANGUAGE is set first at
// start-up, before the web view's threads, so later changes replace its value in place.
void followInToolkit(const std::string& lang) {
  const char* messages = std::setlocale(LC_MESSAGES, nullptr);
  if (messages && (std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0))
    std::setlocale(LC_MESSAGES, "C.UTF-8");
  g_setenv("LANGUAGE", lang == "ar" ? "ar" : "en", TRUE);
  ++_nl_msg_cat_cntr;
}

}  // namespace

std::string uiLang() { return ov::L::lang(); }

void setUiLang(std::string lang) {
  ov::L::setLang(lang);
  followInToolkit(ov::L::lang());
}

std::string uiText(std::string_view english) { return ov::L::t(std::string(english)); }

std::string ltrIsolated(std::string_view text) { return "\u2066" + std::string(text) + "\u2069"; }

std::string chooseUiLang(const std::string* preferred, const std::string& firstSystem) {
  if (preferred) return *preferred;
  return firstSystem.rfind("ar", 0) == 0 ? "ar" : "en";
}

std::string firstSystemLanguage() {
  const gchar* const* names = g_get_language_names();
  if (!names || !names[0]) return "";
  std::string first = names[0];
  return first == "C" || first == "POSIX" ? "" : first;
}

}  // namespace ov::shell
