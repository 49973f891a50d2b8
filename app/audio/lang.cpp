/*
 * Looks up Arabic wording for the application's English texts, with the English text itself
 * serving as the key. The language is one process-wide string behind a mutex, which setLang
 * replaces and lang copies out. Each t call reads that string first and goes to the table only for
 * Arabic, so a change of language affects later calls and not strings already handed out. The
 * table is constant once built, so looking things up in it needs no lock.
 */
#include "lang.h"

#include <mutex>
#include <unordered_map>

namespace ov::L {

namespace {

// Guards gLang alone. Assigning a std::string while another thread copies it is a data race, so
// both accessors take this lock, and code here that needs the language goes through lang() instead
// of reading gLang directly.
std::mutex gLangMutex;
std::string gLang = "en";

// Built on the first call, which C++ makes safe even when several threads arrive together, and
// never changed afterwards, so the returned reference stays good without a lock. Keys must match
// the caller's text byte for byte, including the single character "…", final full stops and
// leading spaces: " - Package" is found, "- Package" is not. Rewording an English text at its call
// site therefore needs the same edit here, or it silently shows in English. Keep "{0}" and "{1}"
// in both forms, since callers fill them in after the lookup.
const std::unordered_map<std::string, std::string>& table() {
  // The application's name stays in Latin letters inside the Arabic texts.
  static const std::unordered_map<std::string, std::string> ar = {
      {"About", "حول Orvane استوديو الكتب الصوتية"},
      {"Hide Others", "إخفاء الآخرين"},
      {"Show All", "إظهار الكل"},
      {"Quit", "إنهاء Orvane استوديو الكتب الصوتية"},
      {"File", "ملف"},
      {"New Audiobook…", "كتاب صوتي جديد…"},
      {"Export…", "تصدير…"},
      {"Close Window", "إغلاق النافذة"},
      {"Edit", "تحرير"},
      {"Undo", "تراجع"},
      {"Redo", "إعادة"},
      {"Cut", "قص"},
      {"Copy", "نسخ"},
      {"Paste", "لصق"},
      {"Select All", "تحديد الكل"},
      {"The library is in use", "المكتبة قيد الاستخدام"},
      {"Another Orvane Audiobook Studio is already working with the books in this folder:",
       "نسخة أخرى من Orvane استوديو الكتب الصوتية تعمل بالفعل على الكتب في هذا المجلد:"},
      {"Use that window, or quit it and start the studio again. Two studios on one library would store over "
       "each other's work.",
       "استخدم تلك النافذة، أو أنهِها ثم شغّل الاستوديو من جديد. استوديوان على مكتبة واحدة يكتب كل منهما فوق عمل "
       "الآخر."},
      {"The library cannot be locked", "تعذّر قفل المكتبة"},
      {"The studio locks its library so that two studios never store over each other's work. It could not take "
       "that lock, so it does not start:",
       "يقفل الاستوديو مكتبته كي لا يكتب استوديوان أحدهما فوق عمل الآخر. تعذّر أخذ هذا القفل، لذا لن يبدأ:"},
      {"It is a link, not the lock file.", "هذا رابط، وليس ملف القفل."},
      {"It is a link to nothing, not the lock file.", "هذا رابط لا يشير إلى شيء، وليس ملف القفل."},
      {"It is a folder, not the lock file.", "هذا مجلد، وليس ملف القفل."},
      {"It is a named pipe, not the lock file.", "هذا أنبوب مسمّى، وليس ملف القفل."},
      {"It is a socket, not the lock file.", "هذا مقبس، وليس ملف القفل."},
      {"It is a device, not the lock file.", "هذا جهاز، وليس ملف القفل."},
      {"Remove it, then start the studio again.", "احذفه، ثم شغّل الاستوديو من جديد."},
      {"Mend that, then start the studio again.", "أصلح ذلك، ثم شغّل الاستوديو من جديد."},
      {"Window", "نافذة"},
      {"Minimize", "تصغير"},
      {"A file with this name already exists. Replace it?", "يوجد ملف بهذا الاسم. أتريد استبداله؟"},
      {"Cancel", "إلغاء"},
      {"Replace", "استبدال"},
      {"An export is still running. Quit anyway?", "ما زال التصدير جاريًا. أتريد الخروج مع ذلك؟"},
      {"Quitting stops the export; the file it is writing is not made.",
       "الخروج يوقف التصدير، ولن يُنشأ الملف الذي يكتبه."},
      {"Keep Exporting", "متابعة التصدير"},
      {"Quit during the export?", "أتخرج أثناء التصدير؟"},
      {"Replace the file?", "أتستبدل الملف؟"},
      {"Save the audiobook", "احفظ الكتاب الصوتي"},
      {"Save the read-along e-book", "احفظ كتاب القراءة مع الصوت"},
      {"Save the video", "احفظ الفيديو"},
      {"Save the project file", "احفظ ملف المشروع"},
      {"About Orvane Audiobook Studio", "حول Orvane استوديو الكتب الصوتية"},
      {"Quit Now", "اخرج الآن"},
      {"Zoom", "تكبير/تصغير"},
      {"Choose a manuscript", "اختر مخطوطة"},
      {"Choose a voice recording", "اختر تسجيلًا صوتيًا"},
      {"Choose music or ambience", "اختر موسيقى أو صوتًا محيطيًا"},
      {"Choose a cover picture", "اختر صورة للغلاف"},
      {"Choose a folder for the chapter files", "اختر مجلدًا لملفات الفصول"},
      {"Choose", "اختيار"},
      {"Listen / Pause", "استماع / إيقاف مؤقت"},
      {"Choose a manuscript, or several files (photos of pages too) to make one book",
       "اختر مخطوطة، أو عدة ملفات (وصور الصفحات أيضًا) لتكوين كتاب واحد"},
      {"Package Project…", "تجميع المشروع…"},
      {"Choose where to put the package folder", "اختر مكان مجلد التجميع"},
      {"Choose the audiobook, video or e-book to send to your phone",
       "اختر الكتاب الصوتي أو الفيديو أو الكتاب الإلكتروني لإرساله إلى هاتفك"},
      {"Open Project…", "فتح مشروع…"},
      {"Save Project…", "حفظ المشروع…"},
      {"Add", "إضافة"},
      {"Save the whole book as one project file, to open later or on another computer",
       "احفظ الكتاب كله في ملف مشروع واحد، لتفتحه لاحقًا أو على حاسوب آخر"},
      {"Open a project file", "افتح ملف مشروع"},
      {"Choose the original file of this book", "اختر الملف الأصلي لهذا الكتاب"},
      {"Choose one or more files to add to this book", "اختر ملفًا أو أكثر لإضافته إلى هذا الكتاب"},
      {"Choose a picture or a video for the backdrop", "اختر صورة أو فيديو للخلفية"},
      {"Orvane Audiobook Studio", "Orvane استوديو الكتب الصوتية"},
      {" - Package", " - التجميع"},
      {"Original files", "الملفات الأصلية"},
      {"Music and sound effects", "الموسيقى والمؤثرات الصوتية"},
      {"Voice samples", "عينات الأصوات"},
      {"Original", "الأصل"},
      {"Sound", "مقطع صوتي"},
      {"Cover", "الغلاف"},
      {"Voice", "صوت"},
      {"MISSING", "غير موجود"},
      {"from", "من"},
      {"Packaged by Orvane Audiobook Studio {0} on {1}", "جمّعه Orvane استوديو الكتب الصوتية {0} في {1}"},
      {"Project file: {0}  (open it in Orvane Audiobook Studio to carry on)",
       "ملف المشروع: {0}  (افتحه في Orvane استوديو الكتب الصوتية لتكمل العمل)"},
      {"Works on this computer only. Nothing you make is uploaded.",
       "يعمل على هذا الحاسوب فقط. لا يُرفع شيء مما تصنعه."},
  };
  return ar;
}

}  // namespace

// Returns a copy, made before the lock is released, so the caller's string can't change under a
// later setLang.
std::string lang() {
  std::lock_guard<std::mutex> lock(gLangMutex);
  return gLang;
}

// Stores whatever it is given, without checking or normalising: "AR" or "ar-EG" is kept and
// returned by lang(), yet t then answers in English.
void setLang(const std::string& value) {
  std::lock_guard<std::mutex> lock(gLangMutex);
  gLang = value;
}

std::string t(const std::string& text) {
  // The lock is held only inside lang(), not during the lookup. In English this returns at once
  // and never builds the table.
  if (lang() != "ar") return text;
  const auto& ar = table();
  auto it = ar.find(text);
  // A text without an entry comes back as it was, so a missing translation shows as English and
  // not as a blank or an error.
  return it == ar.end() ? text : it->second;
}

// Independent of the current language. The order is the hash map's and so unspecified; sort the
// result before comparing or printing it. The strings are copies.
std::vector<std::string> englishTexts() {
  std::vector<std::string> keys;
  for (const auto& [english, arabic] : table()) keys.push_back(english);
  return keys;
}

}  // namespace ov::L
