// The texts of a narration run's end, the question box, the reading of long scans and of
// project files opened twice, in English and Arabic (merged into i18n.js's texts).
import { toArabicDigits } from './digits.js';
import { LANG_AR, LANG_EN, linesAr, linesEn, noVoiceAr, noVoiceEn } from './shared_words.js';
import { workerSay } from './i18n_workers.js';

// One group of failed lines ({kind, lang, error, count}) as a sentence: why, and what to do.
const groupEn = ({ kind, lang, error, count }) => {
  const lines = linesEn(count);
  const name = LANG_EN[lang];
  switch (kind) {
    case 'noAudio':
      return `${lines} in ${name}: the voice gave no sound for them. Choose another ${name} voice for the book or the chapter, or give those lines their phonemes in each line’s settings.`;
    case 'noVoice':
      return `${lines} in ${name}: ${noVoiceEn(lang)}.`;
    case 'empty':
      return `${lines}: no words to speak. Write their text or delete them.`;
    case 'engine':
      return `${lines}: the voice engine stopped. Narrate them again.`;
    case 'left':
      return `${lines}: added, changed or brought back after the narration had passed their chapter.`;
    default:
      return `${lines}: ${workerSay('en', error)}. Narrate them again; if they fail again, choose another voice.`;
  }
};

const groupAr = ({ kind, lang, error, count }) => {
  const lines = linesAr(count);
  const name = LANG_AR[lang];
  switch (kind) {
    case 'noAudio':
      return `${lines} باللغة ${name}: لم يُخرج الصوت لها أي صوت. اختر صوتًا آخر باللغة ${name} للكتاب أو للفصل، أو اكتب لتلك الأسطر نطقها الصوتي (الفونيمات) في إعدادات كل سطر.`;
    case 'noVoice':
      return `${lines} باللغة ${name}: ${noVoiceAr(lang)}.`;
    case 'empty':
      return `${lines}: لا كلمات فيها تُنطق. اكتب نصها أو احذفها.`;
    case 'engine':
      return `${lines}: توقف محرك الصوت. اسردها مرة أخرى.`;
    case 'left':
      return `${lines}: أُضيفت أو تغيّرت أو أُعيدت بعد أن تجاوز السرد فصلها.`;
    default:
      return `${lines}: ${workerSay('ar', error)}. اسردها مرة أخرى، وإن فشلت ثانيةً فاختر صوتًا آخر.`;
  }
};

// Why the studio refused to store a book, by the reason it gives.
const STORE_WHY_EN = { diskFull: 'the disk is full', readOnly: 'its folder is read-only', missing: 'its folder was moved or deleted', error: 'the system refused the write' };
const STORE_WHY_AR = { diskFull: 'القرص ممتلئ', readOnly: 'مجلده للقراءة فقط', missing: 'نُقل مجلده أو حُذف', error: 'رفض النظام الكتابة' };
const STORE_WHY = { en: STORE_WHY_EN, ar: STORE_WHY_AR };
// The reason comes as a detail, which the foot isolates in marks of direction: one with nothing
// inside is none.
const said = (detail) => !!detail && !!String(detail).replace(/[\u2066-\u2069]/g, '');
const storeWhy = (lang, reason) => STORE_WHY[lang][String(reason).replace(/[\u2066-\u2069]/g, '')] ?? STORE_WHY[lang].error;

const total = (groups) => groups.reduce((n, g) => n + g.count, 0);
// Lines the run never narrated are not among those it could not narrate.
const allFailed = (groups) => groups.every((g) => g.kind !== 'left');

export const flowTexts = {
  en: {
    narrationFailed: (groups = []) => {
      const n = total(groups);
      const head = !allFailed(groups) ? (n === 1 ? '1 line is not narrated.' : `${n} lines are not narrated.`)
        : n === 1 ? '1 line could not be narrated.' : `${n} lines could not be narrated.`;
      return [head, ...groups.map(groupEn)].join(' ');
    },
    // A run that ended while its book was closed, told when the book is opened: the book's
    // count, then what failed as the end of the run tells it in an open book.
    narrationEndedClosed: (done, lines, groups = []) => [
      `While this book was closed, its narration ended: ${done} of ${lines} lines narrated.`,
      ...(groups.length ? [flowTexts.en.narrationFailed(groups)] : []),
    ].join(' '),
    narrationDiskFull: (folder) => `Narration paused: the disk is full (${folder}). Free some space, then resume.`,
    diskFull: (folder) => `The disk is full: ${folder}. Nothing stored was lost; free some space, then try again.`,
    bookNotStored: (title, reason, detail) => `“${title}” could not be stored: ${storeWhy('en', reason)}${said(detail) ? ` (${detail})` : ''}. What this window shows of it is not on the disk yet; it is stored again at the next change.`,
    diskMissing: (title) => `“${title}” was moved or deleted outside this window since it was opened. Your changes since then are not stored.`,
    diskMissingKeep: 'Store this version again',
    notNow: 'Not now',
    importPage: (name, done, all) => `Reading ${name}: page ${done} of ${all}…`,
    importCancel: 'Stop reading',
    log_importPage: (name, done, all) => `Reading ${name}: page ${done} of ${all}.`,
    projectOpenedCopy: (name) => `Opened the project ${name} as a copy: your library already had this book, and it stays as it was.`,
  },
  ar: {
    narrationFailed: (groups = []) => {
      const n = total(groups);
      const head = !allFailed(groups) ? `لم يُسرد ${linesAr(n)}.`
        : n === 1 ? 'تعذّر سرد سطر واحد.' : `تعذّر سرد ${linesAr(n)}.`;
      return [head, ...groups.map(groupAr)].join(' ');
    },
    narrationEndedClosed: (done, lines, groups = []) => [
      `انتهى سرد هذا الكتاب وهو مغلق: سُرد ${toArabicDigits(done)} من ${toArabicDigits(lines)} سطرًا.`,
      ...(groups.length ? [flowTexts.ar.narrationFailed(groups)] : []),
    ].join(' '),
    narrationDiskFull: (folder) => `توقف السرد مؤقتًا: القرص ممتلئ (${folder}). أفرغ بعض المساحة ثم تابع.`,
    diskFull: (folder) => `القرص ممتلئ: ${folder}. لم يُفقد شيء مما حُفظ؛ أفرغ بعض المساحة ثم أعد المحاولة.`,
    bookNotStored: (title, reason, detail) => `تعذّر حفظ «${title}»: ${storeWhy('ar', reason)}${said(detail) ? ` (${detail})` : ''}. ما تعرضه هذه النافذة منه ليس على القرص بعد؛ سيُحفظ مع التغيير التالي.`,
    diskMissing: (title) => `نُقل «${title}» أو حُذف خارج هذه النافذة منذ فتحه. تغييراتك منذ ذلك الحين لم تُحفظ.`,
    diskMissingKeep: 'احفظ هذه النسخة من جديد',
    notNow: 'ليس الآن',
    importPage: (name, done, all) => `جارٍ قراءة ${name}: الصفحة ${toArabicDigits(done)} من ${toArabicDigits(all)}…`,
    importCancel: 'أوقف القراءة',
    log_importPage: (name, done, all) => `جارٍ قراءة ${name}: الصفحة ${done} من ${all}.`,
    projectOpenedCopy: (name) => `فُتح المشروع ${name} نسخةً: كان هذا الكتاب في مكتبتك من قبل، وبقي كما هو.`,
  },
};
