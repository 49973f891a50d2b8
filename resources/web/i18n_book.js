// The texts of a real book's chapters, languages, narration and library, in English and Arabic
// (merged into i18n.js's texts). Numbers come already written in the page's digits, but for the
// counts of texts told again after a change of language, written here.
import { toArabicDigits } from './digits.js';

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
    trashQuestionCopy: (title, n) => `Move “${title}”, copy ${n}, to the Trash? Its lines, takes and settings go with it; you can take it back from the Trash.`,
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
    takesRemoved: (count) => (count === 1 ? 'Removed 1 take no line uses any more.' : `Removed ${count} takes no line uses any more.`),
    // Some takes stayed: how many were removed, how many could not be, and what to do.
    takesNotRemoved: (removed, failed) => `${removed === 0
      ? (failed === 1 ? '1 take no line uses any more could not be removed' : `${failed} takes no line uses any more could not be removed`)
      : `${removed === 1 ? 'Removed 1 take no line uses any more' : `Removed ${removed} takes no line uses any more`}; ${failed === 1 ? '1 other' : `${failed} others`} could not be removed`}. Check that the book’s folder may be changed, then free space again.`,
    sourceMissing: 'The manuscript is not where it was. Choose where it is now.',
    sourceFound: 'The book will find its manuscript there from now on.',
    voiceFor: (lang) => `${lang} voice`,
    voiceFirstOfLang: 'First installed voice',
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
    addedOn: (date) => `Added ${date}`,
    cardCopy: (n) => `Copy ${n}`,
    chaptersCount: (n, count) => (count === 1 ? '1 chapter' : `${n} chapters`),
    // A card's counts and pause, shorter, for a row too narrow for the whole (its tooltip).
    progressShort: (done, total) => `${done} of ${total} narrated`,
    progressShortest: (done, total) => `${done} of ${total}`,
    cardPausedAt: (done) => `Paused at ${done}`,
    cardPausedShort: 'Paused',
    // The file's name is set apart, so a name in the other script keeps its own direction.
    cardSource: (name, kind) => `From \u2066${name}\u2069 (${kind})`,
    sourceKind_text: 'plain text',
    sourceKind_markdown: 'Markdown',
    sourceKind_rtf: 'RTF document',
    sourceKind_word: 'Word document',
    sourceKind_odt: 'OpenDocument text',
    sourceKind_html: 'web page',
    sourceKind_pdf: 'PDF',
    sourceKind_epub: 'EPUB e-book',
    sourceKind_webarchive: 'web archive',
    sourceKind_picture: 'photo of pages',
    sourceKind_other: 'document',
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
    trashQuestionCopy: (title, n) => `أتنقل «${title}»، النسخة ${n}، إلى سلة المهملات؟ تذهب معه أسطره وتسجيلاته وإعداداته، ويمكنك استعادته من السلة.`,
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
    takesRemoved: (count) => (count === 1 ? 'حُذف تسجيل واحد لم يعد يستخدمه أي سطر.' : `حُذفت تسجيلات عددها ${toArabicDigits(count)} لم يعد يستخدمها أي سطر.`),
    takesNotRemoved: (removed, failed) => `${removed === 0
      ? (failed === 1 ? 'تعذّر حذف تسجيل واحد لم يعد يستخدمه أي سطر' : `تعذّر حذف تسجيلات عددها ${toArabicDigits(failed)} لم يعد يستخدمها أي سطر`)
      : `${removed === 1 ? 'حُذف تسجيل واحد لم يعد يستخدمه أي سطر' : `حُذفت تسجيلات عددها ${toArabicDigits(removed)} لم يعد يستخدمها أي سطر`}، وتعذّر حذف ${failed === 1 ? 'تسجيل آخر' : `تسجيلات أخرى عددها ${toArabicDigits(failed)}`}`}. تأكد من إمكانية تعديل مجلد الكتاب، ثم وفّر المساحة من جديد.`,
    sourceMissing: 'المخطوطة ليست في مكانها السابق. اختر مكانها الآن.',
    sourceFound: 'سيجد الكتاب مخطوطته هناك من الآن.',
    voiceFor: (lang) => `صوت ${lang}`,
    voiceFirstOfLang: 'أول صوت مثبّت',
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
    addedOn: (date) => `أُضيف في ${date}`,
    cardCopy: (n) => `النسخة ${n}`,
    chaptersCount: (n, count) => (count === 1 ? 'فصل واحد' : count === 2 ? 'فصلان' : count <= 10 ? `${n} فصول` : `${n} فصلًا`),
    progressShort: (done, total) => `سُرد ${done} من ${total}`,
    progressShortest: (done, total) => `${done} من ${total}`,
    cardPausedAt: (done) => `متوقف مؤقتًا عند ${done}`,
    cardPausedShort: 'متوقف مؤقتًا',
    cardSource: (name, kind) => `من \u2066${name}\u2069 (${kind})`,
    sourceKind_text: 'نص عادي',
    sourceKind_markdown: 'ماركداون',
    sourceKind_rtf: 'مستند RTF',
    sourceKind_word: 'مستند وورد',
    sourceKind_odt: 'نص OpenDocument',
    sourceKind_html: 'صفحة ويب',
    sourceKind_pdf: 'ملف PDF',
    sourceKind_epub: 'كتاب EPUB إلكتروني',
    sourceKind_webarchive: 'أرشيف ويب',
    sourceKind_picture: 'صور صفحات',
    sourceKind_other: 'مستند',
    cutting: (percent) => `جارٍ تقسيم النص إلى فصول وأسطر… ${percent}٪`,
    importWhy_noWords: (longest) => `لا يحوي هذا النص كلمات يقرؤها صوت: معظمه متصل بلا مسافات (${longest} حرفًا دفعة واحدة)، ولا يتسع سطر السرد لذلك.`,
  },
};
