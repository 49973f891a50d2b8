#include "ui_lang.h"

#include <glib.h>

#include <map>
#include <mutex>

namespace ov::shell {

namespace {
std::mutex langMutex;
std::string currentLang = "en";

const std::map<std::string, std::string, std::less<>>& arabic() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"Orvane Audiobook Studio", "استوديو أورفين للكتب الصوتية"},
      {"About", "حول"},
      {"Hide", "إخفاء"},
      {"Quit", "إنهاء"},
      {"File", "ملف"},
      {"Edit", "تحرير"},
      {"Window", "نافذة"},
      {"New Audiobook…", "كتاب صوتي جديد…"},
      {"Open Project…", "فتح مشروع…"},
      {"Save Project…", "حفظ المشروع…"},
      {"Package Project…", "حزم المشروع…"},
      {"Export…", "تصدير…"},
      {"Listen / Pause", "استماع / إيقاف مؤقت"},
      {"Close Window", "إغلاق النافذة"},
      {"Undo", "تراجع"},
      {"Redo", "إعادة"},
      {"Cut", "قص"},
      {"Copy", "نسخ"},
      {"Paste", "لصق"},
      {"Select All", "تحديد الكل"},
      {"Minimize", "تصغير"},
      {"Zoom", "تكبير"},
      {"Works on this computer only. Nothing you make is uploaded.",
       "يعمل على هذا الحاسوب فقط. لا يُرفع شيء مما تصنعه."},
  };
  return table;
}
}  // namespace

std::string uiLang() {
  std::lock_guard lock(langMutex);
  return currentLang;
}

void setUiLang(std::string lang) {
  std::lock_guard lock(langMutex);
  currentLang = std::move(lang);
}

std::string uiText(std::string_view english) {
  if (uiLang() == "ar") {
    auto it = arabic().find(english);
    if (it != arabic().end()) return it->second;
  }
  return std::string(english);
}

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
