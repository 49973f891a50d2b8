// Every visible text of the page, in English and Arabic.

const texts = {
  en: {
    appName: 'Orvane Audiobook Studio',
    library: 'Library',
    activity: 'Activity',
    settings: 'Settings',
    newBook: 'New book',
    import: 'Import…',
    emptyTitle: 'No books yet',
    emptyText: 'Start with a manuscript: a document, an e-book, photos of pages or a web link. The studio splits it into chapters and lines, ready to narrate.',
    clear: 'Clear',
    logHint: 'Everything the studio reports while it works shows here, newest first.',
    logEmpty: 'Nothing has happened yet.',
    language: 'Language',
    theme: 'Appearance',
    themeSystem: 'Follow the system',
    themeLight: 'Light',
    themeDark: 'Dark',
    about: 'About this studio',
    starting: 'Starting…',
    ready: 'Ready',
    version: 'Version',
    threads: 'Voice threads',
    booksDir: 'Books folder',
    enginesDir: 'Engines folder',
    platform: 'System',
    langToggle: 'العربية',
    notYet: 'This part of the studio is still being built.',
    libraryDenied: 'The studio may not read the books folder. Allow access to it, then try again.',
    untitled: 'Untitled',
    unknownAuthor: 'Unknown author',
    progress: (done, total) => `${done} of ${total} lines narrated`,
    back: '← Library',
    voice: 'Voice',
    narrate: 'Narrate',
    play: 'Play',
    narrateChapter: 'Narrate chapter',
    cancel: 'Cancel',
    previewChapter: 'Listen to chapter',
    exportAs: 'Export as',
    export: 'Export…',
    st_new: 'Not narrated',
    st_queued: 'Queued',
    st_narrating: 'Narrating…',
    st_done: 'Done',
    st_error: 'Failed',
    noEngine: 'No voice engine is installed. Install the voice pack from the engines page.',
    engineFailed: 'the voice engine stopped',
    nothingNarrated: 'Narrate some lines first.',
    previewing: 'Preparing the chapter…',
    previewReady: 'Playing the chapter.',
    previewFailed: 'The chapter could not be prepared.',
    exporting: 'Exporting…',
    exported: 'Exported:',
    exportCancelled: 'Export cancelled.',
    exportFailed: 'Export failed.',
    epubOption: 'EPUB (read-along)',
    sendToPhone: 'Send to phone…',
    stopSharing: 'Stop sharing',
    phoneScan: 'Scan the code with the phone, or open the link in its browser. Both must be on the same network.',
    phoneNoQr: 'Open this link in the phone’s browser. Both must be on the same network.',
    phoneNoNetwork: 'No local network was found. Connect to Wi-Fi or a network cable and try again.',
    phoneServerFailed: 'The file could not be shared. Try again.',
    phoneStopped: 'Sharing stopped.',
    importFailed: 'This file could not be read. Try another format.',
    importing: 'Reading the manuscript…',
  },
  ar: {
    appName: 'Orvane استوديو الكتب الصوتية',
    library: 'المكتبة',
    activity: 'النشاط',
    settings: 'الإعدادات',
    newBook: 'كتاب جديد',
    import: 'استيراد…',
    emptyTitle: 'لا توجد كتب بعد',
    emptyText: 'ابدأ بمخطوطة: مستند أو كتاب إلكتروني أو صور صفحات أو رابط ويب. يقسمها الاستوديو إلى فصول وأسطر جاهزة للسرد.',
    clear: 'مسح',
    logHint: 'كل ما يبلغ عنه الاستوديو أثناء عمله يظهر هنا، الأحدث أولاً.',
    logEmpty: 'لم يحدث شيء بعد.',
    language: 'اللغة',
    theme: 'المظهر',
    themeSystem: 'حسب النظام',
    themeLight: 'فاتح',
    themeDark: 'داكن',
    about: 'عن هذا الاستوديو',
    starting: 'جارٍ البدء…',
    ready: 'جاهز',
    version: 'الإصدار',
    threads: 'خيوط الأصوات',
    booksDir: 'مجلد الكتب',
    enginesDir: 'مجلد المحركات',
    platform: 'النظام',
    langToggle: 'English',
    notYet: 'هذا الجزء من الاستوديو قيد الإنشاء.',
    libraryDenied: 'لا يُسمح للاستوديو بقراءة مجلد الكتب. اسمح بالوصول إليه ثم حاول مرة أخرى.',
    untitled: 'بلا عنوان',
    unknownAuthor: 'مؤلف غير معروف',
    progress: (done, total) => `${toArabicDigits(done)} من ${toArabicDigits(total)} سطرًا مسرودًا`,
    back: 'المكتبة →',
    voice: 'الصوت',
    narrate: 'اسرد',
    play: 'تشغيل',
    narrateChapter: 'اسرد الفصل',
    cancel: 'إلغاء',
    previewChapter: 'استمع إلى الفصل',
    exportAs: 'تصدير بصيغة',
    export: 'تصدير…',
    st_new: 'لم يُسرد',
    st_queued: 'في الانتظار',
    st_narrating: 'جارٍ السرد…',
    st_done: 'تم',
    st_error: 'فشل',
    noEngine: 'لا يوجد محرك صوت مثبت. ثبّت حزمة الأصوات من صفحة المحركات.',
    engineFailed: 'توقف محرك الصوت',
    nothingNarrated: 'اسرد بعض الأسطر أولاً.',
    previewing: 'جارٍ تجهيز الفصل…',
    previewReady: 'يجري تشغيل الفصل.',
    previewFailed: 'تعذر تجهيز الفصل.',
    exporting: 'جارٍ التصدير…',
    exported: 'تم التصدير:',
    exportCancelled: 'أُلغي التصدير.',
    exportFailed: 'فشل التصدير.',
    epubOption: 'EPUB (قراءة مع الصوت)',
    sendToPhone: 'إرسال إلى الهاتف…',
    stopSharing: 'إيقاف المشاركة',
    phoneScan: 'امسح الرمز بالهاتف أو افتح الرابط في متصفحه. يجب أن يكون الجهازان على الشبكة نفسها.',
    phoneNoQr: 'افتح هذا الرابط في متصفح الهاتف. يجب أن يكون الجهازان على الشبكة نفسها.',
    phoneNoNetwork: 'لم يُعثر على شبكة محلية. اتصل بشبكة Wi-Fi أو بكابل شبكة ثم أعد المحاولة.',
    phoneServerFailed: 'تعذرت مشاركة الملف. أعد المحاولة.',
    phoneStopped: 'توقفت المشاركة.',
    importFailed: 'تعذرت قراءة هذا الملف. جرّب صيغة أخرى.',
    importing: 'جارٍ قراءة المخطوطة…',
  },
};

let lang = 'en';

export function setLang(next) {
  lang = next === 'ar' ? 'ar' : 'en';
  document.documentElement.lang = lang;
  document.documentElement.dir = lang === 'ar' ? 'rtl' : 'ltr';
  for (const el of document.querySelectorAll('[data-i18n]')) {
    const value = t(el.dataset.i18n);
    if (typeof value === 'string') el.textContent = value;
  }
  document.title = t('appName');
}

export function getLang() {
  return lang;
}

export function t(key, ...args) {
  const value = texts[lang][key] ?? texts.en[key] ?? key;
  return typeof value === 'function' ? value(...args) : value;
}

export function toArabicDigits(n) {
  return String(n).replace(/[0-9]/g, (d) => '٠١٢٣٤٥٦٧٨٩'[d]);
}

export function number(n) {
  return lang === 'ar' ? toArabicDigits(n) : String(n);
}
