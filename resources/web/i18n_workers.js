// What the workers and the engine downloads report, in English and Arabic (see
// worker_words.js), and the saying of a report in one of the two languages.
import { workerWords } from './worker_words.js';
import { toArabicDigits } from './digits.js';
import { ltrText, isLtrDetail } from './ltr.js';
import { noVoiceAr, noVoiceEn } from './shared_words.js';

const workerTexts = {
  en: {
    wk_fastEngine: 'voice pack engine',
    wk_clonedEngine: 'cloned-voice engine',
    wk_textHelper: 'text tools engine',
    wk_minutes: 'minutes',
    wk_seconds: 'seconds',
    wk_empty: 'the line has no words to speak',
    wk_textTooLong: 'the line is too long for one take; split it',
    wk_noAudio: 'the voice gave no sound for it',
    wk_noArabicModel: noVoiceEn('ar'),
    wk_noEnglishModel: noVoiceEn('en'),
    wk_arabicModel: 'the Arabic voice could not be loaded; install the Arabic voices again in Engines',
    wk_badPack: 'the voice pack is damaged; install it again in Engines',
    wk_packMissing: (name) => `the voice ${name} is not installed`,
    wk_packUnreadable: (name) => `the voice ${name} could not be loaded`,
    wk_parts: 'the parts of the line do not match their files',
    wk_rate: 'the parts of the line came out at different sample rates',
    wk_cannotWrite: 'the take could not be written to the disk',
    wk_cannotWritePath: (path) => `${path} could not be written`,
    wk_diskFull: 'the disk is full',
    wk_diskFullAt: (folder) => `the disk is full: ${folder}`,
    wk_outOfMemory: 'the computer ran out of memory',
    wk_internal: 'the engine failed inside',
    wk_badRequest: 'the engine did not understand the request',
    wk_badReply: 'the engine gave an answer that could not be read',
    wk_sampleShort: 'the recording holds less than 5 seconds of speech',
    wk_sampleUnreadable: 'the recording could not be read',
    wk_sampleRate: (rate, low, high) => `the recording's sample rate (${rate} Hz) is outside ${low} to ${high} Hz`,
    wk_sampleLong: (n) => `the recording is longer than ${n} seconds`,
    wk_sampleUnreadableWhy: (why) => `the recording could not be read (${why})`,
    wk_noVoiceEncoder: 'the cloned-voice engine cannot make voices; install it again in Engines',
    wk_bakeFailed: 'the voice could not be learnt from the recording',
    wk_speechFailed: 'the cloned-voice engine failed while speaking',
    wk_voiceDamaged: 'the voice’s files are damaged; make the voice again',
    wk_langUnsupported: (lang) => `the cloned-voice engine cannot speak this language (${lang})`,
    wk_model: 'the engine for this is not installed or could not be loaded',
    wk_tooLongForTool: 'the text is too long for this tool',
    wk_template: 'the writing help engine cannot hold a conversation',
    wk_wav: 'the take could not be read',
    wk_whisper: 'the speech could not be recognised',
    wk_decode: 'the engine could not write an answer',
    wk_engineStopped: 'the voice engine stopped',
    wk_helperStopped: 'the text tools engine stopped',
    wk_noAnswer: (n, unit) => `no answer within ${n} ${unit}`,
    wk_replyTooLong: (n) => `the engine sent an answer longer than ${n} MB`,
    wk_helperSilent: (n, unit) => `The text helper sent nothing for ${n} ${unit}.`,
    wk_helperTooLong: (n) => `The text helper sent an answer longer than ${n} MB.`,
    wk_cannotLaunch: (engine) => `The ${engine} could not be started.`,
    wk_couldNotStart: (engine, why, said) => `The ${engine} could not start: ${why}.${said ? ` ${said}` : ''}`,
    wk_notReadyWithin: (n, unit) => `it was not ready within ${n} ${unit}`,
    wk_sentTooLong: (n) => `it sent an answer longer than ${n} MB`,
    wk_stoppedTwice: 'it stopped twice before it was ready',
    wk_gaveUp: (engine, n, tryAgain, said) => `The ${engine} stopped: it ended ${n} times in a row without finishing any work, so it is not started again by itself. ${tryAgain}${said ? ` ${said}` : ''}`,
    wk_tryNarrate: 'Narrate again to start it once more.',
    wk_tryAsk: 'Ask again to start it once more.',
    wk_itSaid: (text) => `It said: ${text}`,
    wk_httpStatus: (n) => `the server answered with status ${n}`,
    wk_httpShort: (got, all) => `the server sent ${got} of the ${all} bytes of a piece`,
    wk_connection: (why) => `the connection failed: ${why}`,
    wk_pieceWrite: (why) => (why ? `a piece could not be written to the disk: ${why}` : 'a piece could not be written to the disk'),
    wk_checksum: 'the downloaded file did not match its checksum',
    wk_unzip: 'the downloaded archive could not be unpacked',
    wk_move: 'the downloaded file could not be put in place',
    wk_piecesMissing: 'the list of engine files names too few pieces',
  },
  ar: {
    wk_fastEngine: 'محرك حزمة الأصوات',
    wk_clonedEngine: 'محرك الأصوات المستنسخة',
    wk_textHelper: 'محرك أدوات النص',
    wk_minutes: 'دقائق',
    wk_seconds: 'ثوانٍ',
    wk_empty: 'لا كلمات في السطر تُنطق',
    wk_textTooLong: 'السطر أطول من أن يُسرد دفعة واحدة؛ قسّمه',
    wk_noAudio: 'لم يُخرج الصوت له أي صوت',
    wk_noArabicModel: noVoiceAr('ar'),
    wk_noEnglishModel: noVoiceAr('en'),
    wk_arabicModel: 'تعذّر تحميل الصوت العربي؛ ثبّت الأصوات العربية من جديد من المحرّكات',
    wk_badPack: 'حزمة الأصوات تالفة؛ ثبّتها من جديد من المحرّكات',
    wk_packMissing: (name) => `الصوت ${name} غير مثبّت`,
    wk_packUnreadable: (name) => `تعذّر تحميل الصوت ${name}`,
    wk_parts: 'أجزاء السطر لا توافق ملفاتها',
    wk_rate: 'خرجت أجزاء السطر بمعدلات عيّنات مختلفة',
    wk_cannotWrite: 'تعذّرت كتابة التسجيل على القرص',
    wk_cannotWritePath: (path) => `تعذّرت كتابة ${path}`,
    wk_diskFull: 'القرص ممتلئ',
    wk_diskFullAt: (folder) => `القرص ممتلئ: ${folder}`,
    wk_outOfMemory: 'نفدت ذاكرة الحاسوب',
    wk_internal: 'تعطّل المحرك من الداخل',
    wk_badRequest: 'لم يفهم المحرك الطلب',
    wk_badReply: 'أعاد المحرك جوابًا لا يُقرأ',
    wk_sampleShort: 'يحوي التسجيل أقل من ٥ ثوانٍ من الكلام',
    wk_sampleUnreadable: 'تعذّرت قراءة التسجيل',
    wk_sampleRate: (rate, low, high) => `معدل عيّنات التسجيل (${toArabicDigits(rate)} هرتز) خارج المدى من ${toArabicDigits(low)} إلى ${toArabicDigits(high)} هرتز`,
    wk_sampleLong: (n) => `التسجيل أطول من ${toArabicDigits(n)} ثانية`,
    wk_sampleUnreadableWhy: (why) => `تعذّرت قراءة التسجيل (${why})`,
    wk_noVoiceEncoder: 'لا يستطيع محرك الأصوات المستنسخة صنع الأصوات؛ ثبّته من جديد من المحرّكات',
    wk_bakeFailed: 'تعذّر تعلّم الصوت من التسجيل',
    wk_speechFailed: 'تعطّل محرك الأصوات المستنسخة أثناء النطق',
    wk_voiceDamaged: 'ملفات الصوت تالفة؛ اصنع الصوت من جديد',
    wk_langUnsupported: (lang) => `لا ينطق محرك الأصوات المستنسخة هذه اللغة (${lang})`,
    wk_model: 'المحرك اللازم لهذا غير مثبّت أو تعذّر تحميله',
    wk_tooLongForTool: 'النص أطول مما تحتمله هذه الأداة',
    wk_template: 'لا يستطيع محرك المساعدة في الكتابة إجراء محادثة',
    wk_wav: 'تعذّرت قراءة التسجيل',
    wk_whisper: 'تعذّر التعرّف على الكلام',
    wk_decode: 'تعذّر على المحرك كتابة جواب',
    wk_engineStopped: 'توقف محرك الصوت',
    wk_helperStopped: 'توقف محرك أدوات النص',
    wk_noAnswer: (n, unit) => `لا جواب خلال ${toArabicDigits(n)} ${unit}`,
    wk_replyTooLong: (n) => `أرسل المحرك جوابًا أطول من ${toArabicDigits(n)} ميغابايت`,
    wk_helperSilent: (n, unit) => `لم يرسل مساعد النصوص شيئًا خلال ${toArabicDigits(n)} ${unit}.`,
    wk_helperTooLong: (n) => `أرسل مساعد النصوص جوابًا أطول من ${toArabicDigits(n)} ميغابايت.`,
    wk_cannotLaunch: (engine) => `تعذّر تشغيل ${engine}.`,
    wk_couldNotStart: (engine, why, said) => `تعذّر بدء ${engine}: ${why}.${said ? ` ${said}` : ''}`,
    wk_notReadyWithin: (n, unit) => `لم يجهز خلال ${toArabicDigits(n)} ${unit}`,
    wk_sentTooLong: (n) => `أرسل جوابًا أطول من ${toArabicDigits(n)} ميغابايت`,
    wk_stoppedTwice: 'توقف مرتين قبل أن يجهز',
    wk_gaveUp: (engine, n, tryAgain, said) => `توقف ${engine}: انتهى ${toArabicDigits(n)} مرات متتالية دون أن يُتم أي عمل، فلن يُشغَّل من جديد من تلقاء نفسه. ${tryAgain}${said ? ` ${said}` : ''}`,
    wk_tryNarrate: 'اسرد مرة أخرى لتشغيله من جديد.',
    wk_tryAsk: 'اطلب مرة أخرى لتشغيله من جديد.',
    wk_itSaid: (text) => `وقد قال: ${text}`,
    wk_httpStatus: (n) => `أجاب الخادم بالحالة ${toArabicDigits(n)}`,
    wk_httpShort: (got, all) => `أرسل الخادم ${toArabicDigits(got)} من ${toArabicDigits(all)} بايت من جزء`,
    wk_connection: (why) => `فشل الاتصال: ${why}`,
    wk_pieceWrite: (why) => (why ? `تعذّرت كتابة جزء على القرص: ${why}` : 'تعذّرت كتابة جزء على القرص'),
    wk_checksum: 'الملف المنزّل لا يطابق بصمته',
    wk_unzip: 'تعذّر فك الأرشيف المنزّل',
    wk_move: 'تعذّر وضع الملف المنزّل في مكانه',
    wk_piecesMissing: 'قائمة ملفات المحرّكات تذكر أجزاء أقل من اللازم',
  },
};

function say(lang, words) {
  const details = words.details.map((d) => {
    if (isLtrDetail(d)) return ltrText(d.ltr);
    if (d && typeof d === 'object' && typeof d.key === 'string') return say(lang, d);
    return String(d ?? '');
  });
  const text = workerTexts[lang][words.key] ?? workerTexts.en[words.key] ?? words.key;
  return typeof text === 'function' ? text(...details) : text;
}

// A report of the workers in `lang` ('en' or 'ar'); one not known is given back as it came.
export function workerSay(lang, raw) {
  const words = workerWords(raw);
  return words ? say(lang === 'ar' ? 'ar' : 'en', words) : String(raw ?? '');
}

// The key a report is said with ('' when it is not known), for the views that sort reports.
export function workerKey(raw) {
  return workerWords(raw)?.key ?? '';
}
