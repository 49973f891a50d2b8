// The texts of a real book's chapters, languages, narration and library, in English and Arabic
// (merged into i18n.js's texts). Numbers come already written in the page's digits.

const arabicLines = (n, count) => {
  if (count === 1) return 'سطر واحد';
  if (count === 2) return 'سطران';
  if (count >= 3 && count <= 10) return `${n} أسطر`;
  return `${n} سطرًا`;
};

export const bookTexts = {
  en: {
    chapterLang: 'Language',
    undo_chapterLang: 'the chapter’s language',
    undo_paste: 'the pasted lines',
    newBookTitle: 'Title of the new book',
    newBookCreate: 'Create',
    deleteBook: 'Delete book…',
    trashQuestion: (title) => `Move “${title}” to the Trash? Its lines, takes and settings go with it; you can take it back from the Trash.`,
    moveToTrash: 'Move to Trash',
    keepBook: 'Keep it',
    trashFailed: 'The book could not be moved to the Trash. Check that its folder may be changed.',
    previewStopped: 'Stopped waiting for the chapter.',
    undo_addFiles: 'the added files',
    addFiles: 'Add files to this book…',
    freeSpace: 'Free space',
    showBookFolder: 'Show in Files',
    showManuscript: 'Show the manuscript',
    filesAdded: (n) => `Added ${n} chapters at the end of the book.`,
    filesNotRead: (names) => `These files could not be read: ${names}`,
    takesRemoved: (n, count) => (count === 1 ? 'Removed 1 take no line uses any more.' : `Removed ${n} takes no line uses any more.`),
    sourceMissing: 'The manuscript is not where it was. Choose where it is now.',
    sourceFound: 'The book will find its manuscript there from now on.',
    voiceFor: (lang) => `${lang} voice`,
    voiceFirstOfLang: 'First installed voice',
    noVoiceOfLang: (lang) => `No ${lang} voice is installed. Add one in Engines or Voices, or choose another voice for this line.`,
    unnarratedLines: (n, count) => (count === 1
      ? '1 line is not narrated yet and would be left out.'
      : `${n} lines are not narrated yet and would be left out.`),
    unnarratedAll: (n, count) => (count === 1
      ? 'The line is not narrated yet: there is nothing to hear.'
      : `None of the ${n} lines is narrated yet: there is nothing to hear.`),
    unnarratedNarrate: 'Narrate them first',
    unnarratedAnyway: 'Go on without them',
    diskNewer: (title) => `“${title}” was changed outside this window since it was opened. Your changes since then are not stored yet.`,
    diskNewerOpen: 'Open the version on disk',
    diskNewerKeep: 'Store this version over it',
    cleanDiskNewer: 'This book was changed outside this window since it was opened, so no take was removed. Open it again, then free space.',
    narratingMissing: (n) => `Narrating ${n} lines. Try again when they are done.`,
    changedOn: (date) => `Changed ${date}`,
    chaptersCount: (n, count) => (count === 1 ? '1 chapter' : `${n} chapters`),
    cutting: (percent) => `Cutting the text into chapters and lines… ${percent}%`,
    importWhy_noWords: (longest) => `This text holds no words a voice can read: most of it runs on without a space (${longest} characters at a stretch), and a narration line cannot hold that.`,
  },
  ar: {
    chapterLang: 'اللغة',
    undo_chapterLang: 'لغة الفصل الجديدة',
    undo_paste: 'الأسطر الملصقة',
    newBookTitle: 'عنوان الكتاب الجديد',
    newBookCreate: 'أنشئ',
    deleteBook: 'احذف الكتاب…',
    trashQuestion: (title) => `أتنقل «${title}» إلى سلة المهملات؟ تذهب معه أسطره وتسجيلاته وإعداداته، ويمكنك استعادته من السلة.`,
    moveToTrash: 'انقله إلى السلة',
    keepBook: 'أبقِه',
    trashFailed: 'تعذّر نقل الكتاب إلى سلة المهملات. تأكد من إمكانية تعديل مجلده.',
    previewStopped: 'توقف انتظار الفصل.',
    undo_addFiles: 'الملفات المضافة',
    addFiles: 'أضف ملفات إلى هذا الكتاب…',
    freeSpace: 'وفّر مساحة',
    showBookFolder: 'اعرض في الملفات',
    showManuscript: 'اعرض المخطوطة',
    filesAdded: (n) => `أُضيفت فصول عددها ${n} في آخر الكتاب.`,
    filesNotRead: (names) => `تعذّرت قراءة هذه الملفات: ${names}`,
    takesRemoved: (n, count) => (count === 1 ? 'حُذف تسجيل واحد لم يعد يستخدمه أي سطر.' : `حُذفت تسجيلات عددها ${n} لم يعد يستخدمها أي سطر.`),
    sourceMissing: 'المخطوطة ليست في مكانها السابق. اختر مكانها الآن.',
    sourceFound: 'سيجد الكتاب مخطوطته هناك من الآن.',
    voiceFor: (lang) => `صوت ${lang}`,
    voiceFirstOfLang: 'أول صوت مثبّت',
    noVoiceOfLang: (lang) => `لا يوجد صوت مثبّت باللغة ${lang}. أضف صوتًا من المحرّكات أو الأصوات، أو اختر صوتًا آخر لهذا السطر.`,
    unnarratedLines: (n, count) => `${arabicLines(n, count)} لم ${count === 1 ? 'يُسرد' : 'تُسرد'} بعد و${count === 1 ? 'سيُترك' : 'ستُترك'} خارج الملف.`,
    unnarratedAll: (n, count) => (count === 1
      ? 'لم يُسرد السطر بعد: لا شيء يُسمع.'
      : `لم يُسرد بعدُ أيٌّ من ${count === 2 ? 'السطرين' : `الأسطر (${n})`}: لا شيء يُسمع.`),
    unnarratedNarrate: 'اسردها أولًا',
    unnarratedAnyway: 'تابع دونها',
    diskNewer: (title) => `عُدّل «${title}» خارج هذه النافذة منذ فتحه. تغييراتك منذ ذلك الحين لم تُحفظ بعد.`,
    diskNewerOpen: 'افتح النسخة المحفوظة على القرص',
    diskNewerKeep: 'احفظ هذه النسخة فوقها',
    cleanDiskNewer: 'عُدّل هذا الكتاب خارج هذه النافذة منذ فتحه، فلم يُحذف أي تسجيل. افتحه من جديد ثم وفّر المساحة.',
    narratingMissing: (n) => `جارٍ سرد ${n} من الأسطر. أعد المحاولة عند انتهائها.`,
    changedOn: (date) => `عُدّل في ${date}`,
    chaptersCount: (n, count) => (count === 1 ? 'فصل واحد' : count === 2 ? 'فصلان' : count <= 10 ? `${n} فصول` : `${n} فصلًا`),
    cutting: (percent) => `جارٍ تقسيم النص إلى فصول وأسطر… ${percent}٪`,
    importWhy_noWords: (longest) => `لا يحوي هذا النص كلمات يقرؤها صوت: معظمه متصل بلا مسافات (${longest} حرفًا دفعة واحدة)، ولا يتسع سطر السرد لذلك.`,
  },
};
