#include "ui_lang.h"

#include <glib.h>

#include "audio/lang.h"

namespace ov::shell {

std::string uiLang() { return ov::L::lang(); }

void setUiLang(std::string lang) { ov::L::setLang(lang); }

std::string uiText(std::string_view english) { return ov::L::t(std::string(english)); }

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
