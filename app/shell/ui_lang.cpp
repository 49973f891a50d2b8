#include "ui_lang.h"

#include <glib.h>

#include <map>
#include <mutex>

#if OV_HAVE_AUDIO
#include "audio/lang.h"
#endif

namespace ov::shell {

namespace {
// The shell's own texts that the application's table does not carry.
const std::map<std::string, std::string, std::less<>>& shellArabic() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"Works on this computer only. Nothing you make is uploaded.",
       "يعمل على هذا الحاسوب فقط. لا يُرفع شيء مما تصنعه."},
      {"A file with this name already exists. Replace it?", "يوجد ملف بهذا الاسم. أتريد استبداله؟"},
      {"Cancel", "إلغاء"},
      {"Replace", "استبدال"},
#if !OV_HAVE_AUDIO
      {"Orvane Audiobook Studio", "Orvane استوديو الكتب الصوتية"},
      {"About", "حول"}, {"Hide", "إخفاء"}, {"Quit", "إنهاء"}, {"File", "ملف"}, {"Edit", "تحرير"},
      {"Window", "نافذة"}, {"New Audiobook…", "كتاب صوتي جديد…"}, {"Open Project…", "فتح مشروع…"},
      {"Save Project…", "حفظ المشروع…"}, {"Package Project…", "تجميع المشروع…"}, {"Export…", "تصدير…"},
      {"Listen / Pause", "استماع / إيقاف مؤقت"}, {"Close Window", "إغلاق النافذة"}, {"Undo", "تراجع"},
      {"Redo", "إعادة"}, {"Cut", "قص"}, {"Copy", "نسخ"}, {"Paste", "لصق"}, {"Select All", "تحديد الكل"},
      {"Minimize", "تصغير"}, {"Zoom", "تكبير/تصغير"},
#endif
  };
  return table;
}

#if !OV_HAVE_AUDIO
std::mutex langMutex;
std::string currentLang = "en";
#endif
}  // namespace

std::string uiLang() {
#if OV_HAVE_AUDIO
  return ov::L::lang();
#else
  std::lock_guard lock(langMutex);
  return currentLang;
#endif
}

void setUiLang(std::string lang) {
#if OV_HAVE_AUDIO
  ov::L::setLang(lang);
#else
  std::lock_guard lock(langMutex);
  currentLang = std::move(lang);
#endif
}

std::string uiText(std::string_view english) {
  if (uiLang() != "ar") return std::string(english);
  auto it = shellArabic().find(english);
  if (it != shellArabic().end()) return it->second;
#if OV_HAVE_AUDIO
  return ov::L::t(std::string(english));
#else
  return std::string(english);
#endif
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
