// The texts that name the parts of a manuscript its reading left out (a chapter that unpacks
// too large, a link inside an e-book, text nested too deep, a web page's letters not in the
// character set it names), in English and Arabic (merged into
// i18n.js's texts). The studio sends each part as {file, part, reason}.
const WHY_EN = {
  tooLarge: 'it unpacks too large',
  tooDeep: 'it is nested too deeply to read',
  link: 'it is a link, not a document',
  damaged: 'it is damaged',
  missing: 'it is missing from the file',
  outside: 'it lies outside the file',
  charset: 'some of its letters: the page is not in the character set it names',
};
const WHY_AR = {
  tooLarge: 'حجمه بعد فكّه أكبر مما يُقرأ',
  tooDeep: 'متداخل إلى عمق لا يُقرأ',
  link: 'رابط وليس مستندًا',
  damaged: 'تالف',
  missing: 'غير موجود في الملف',
  outside: 'يقع خارج الملف',
  charset: 'بعض حروفه: الصفحة ليست بترميز الأحرف الذي تعلنه',
};

// A whole file of several that could not be read (it has no part).
const WHOLE_EN = { missing: 'it is no longer there', notAFile: 'it is not a file', tooLarge: 'it is too large', noText: 'it holds no text' };
const WHOLE_AR = { missing: 'لم يعد موجودًا', notAFile: 'ليس ملفًا', tooLarge: 'حجمه أكبر مما يُقرأ', noText: 'لا يحوي أي نص' };

// Hostile files name their parts: only a few are listed, each cut short.
const SHOWN = 5;
const NAME_CHARS = 80;

// "file › part", the file alone when the whole file was left out, "part of the text" for a
// document's own text.
function partName(p, text) {
  const part = typeof p?.part === 'string' ? p.part || text : '';
  const names = [p?.file, part].filter((s) => typeof s === 'string' && s);
  const name = names.join(' › ') || text;
  // A name is a run of its own: its script and punctuation do not move the text around it.
  return `\u2068${name.length > NAME_CHARS ? `${name.slice(0, NAME_CHARS)}…` : name}\u2069`;
}

function listed(parts, [why, whole], text, unreadable, sep, more) {
  const list = Array.isArray(parts) ? parts : [];
  const pick = (table, r) => (typeof r === 'string' && Object.hasOwn(table, r) ? table[r] : undefined);
  const reason = (p) => (typeof p?.part === 'string' ? pick(why, p?.reason) : pick(whole, p?.reason) ?? pick(why, p?.reason)) ?? unreadable;
  const shown = list.slice(0, SHOWN).map((p) => `${partName(p, text)} (${reason(p)})`);
  if (list.length > SHOWN) shown.push(more(list.length - SHOWN));
  return shown.join(sep);
}

export const leftOutTexts = {
  en: {
    importLeftOut: (parts) =>
      `Not all of this manuscript could be read; left out: ${listed(parts, [WHY_EN, WHOLE_EN], 'part of the text', 'it could not be read', '; ', (n) => `${n} more`)}.`,
  },
  ar: {
    importLeftOut: (parts) =>
      `تعذّرت قراءة المخطوطة كلها، وتُرك منها: ${listed(parts, [WHY_AR, WHOLE_AR], 'جزء من النص', 'تعذّرت قراءته', '؛ ', (n) => `و${n} غيرها`)}.`,
  },
};
