// The texts that name the parts of a manuscript its reading left out (a chapter that unpacks
// too large, a link inside an e-book, text nested too deep), in English and Arabic (merged into
// i18n.js's texts). The studio sends each part as {file, part, reason}.
const WHY_EN = {
  tooLarge: 'it unpacks too large',
  tooDeep: 'it is nested too deeply to read',
  link: 'it is a link, not a document',
  damaged: 'it is damaged',
  missing: 'it is missing from the file',
  outside: 'it lies outside the file',
};
const WHY_AR = {
  tooLarge: 'حجمه بعد فكّه أكبر مما يُقرأ',
  tooDeep: 'متداخل إلى عمق لا يُقرأ',
  link: 'رابط وليس مستندًا',
  damaged: 'تالف',
  missing: 'غير موجود في الملف',
  outside: 'يقع خارج الملف',
};

// Hostile files name their parts: only a few are listed, each cut short.
const SHOWN = 5;
const NAME_CHARS = 80;

function partName(p, textEn) {
  const names = [p?.file, p?.part].filter((s) => typeof s === 'string' && s);
  const name = names.join(' › ') || textEn;
  return name.length > NAME_CHARS ? `${name.slice(0, NAME_CHARS)}…` : name;
}

function listed(parts, why, text, unreadable, sep, more) {
  const list = Array.isArray(parts) ? parts : [];
  const shown = list.slice(0, SHOWN).map((p) => `${partName(p, text)} (${why[p?.reason] ?? unreadable})`);
  if (list.length > SHOWN) shown.push(more(list.length - SHOWN));
  return shown.join(sep);
}

export const leftOutTexts = {
  en: {
    importLeftOut: (parts) =>
      `Not all of this manuscript could be read; left out: ${listed(parts, WHY_EN, 'part of the text', 'it could not be read', '; ', (n) => `${n} more`)}.`,
  },
  ar: {
    importLeftOut: (parts) =>
      `تعذّرت قراءة المخطوطة كلها، وتُرك منها: ${listed(parts, WHY_AR, 'جزء من النص', 'تعذّرت قراءته', '؛ ', (n) => `و${n} غيرها`)}.`,
  },
};
