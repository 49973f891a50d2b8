// Words shared by the texts of several views: the names of the two languages as each language
// writes them, and a count of lines in English and in Arabic (in Arabic digits, with the
// number's own form of the noun).
import { toArabicDigits } from './digits.js';

export const LANG_EN = { en: 'English', ar: 'Arabic' };
export const LANG_AR = { en: 'الإنجليزية', ar: 'العربية' };

export const linesEn = (count) => (count === 1 ? '1 line' : `${count} lines`);
export const linesAr = (count) => {
  if (count === 1) return 'سطر واحد';
  if (count === 2) return 'سطران';
  const n = toArabicDigits(count);
  return count >= 3 && count <= 10 ? `${n} أسطر` : `${n} سطرًا`;
};

// Why a line of a language no installed voice speaks is not narrated, and how to get such a
// voice: the one sentence the line, the end of its run and the activity log all say.
export const noVoiceEn = (lang) => `no ${LANG_EN[lang]} voice is installed; add one in Engines or Voices`;
export const noVoiceAr = (lang) => `لا يوجد صوت مثبّت باللغة ${LANG_AR[lang]}؛ أضف صوتًا من المحرّكات أو الأصوات`;
