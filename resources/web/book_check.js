// What the page draws of a book, checked before it is drawn: one bad value (a date past any
// calendar, a null chapter) shows that one book as damaged, with where, and hides nothing else.

// A date holds 8.64e15 ms either side of 1970; past it there is no date to show.
const MAX_TIME = 8.64e15;

const isCount = (v) => Number.isSafeInteger(v) && v >= 0;
const textOrNone = (v) => v === undefined || typeof v === 'string';

// The first fact of a library card that cannot be drawn ('' when none): its title, author,
// cover, time or counts.
export function cardFault(book) {
  for (const key of ['title', 'author', 'cover']) if (!textOrNone(book[key])) return key;
  const u = book.updated;
  if (u !== undefined && !(typeof u === 'number' && Number.isFinite(u) && Math.abs(u) <= MAX_TIME)) return 'updated';
  const s = book.stats;
  if (s === undefined) return '';
  if (!s || typeof s !== 'object' || Array.isArray(s)) return 'stats';
  for (const key of ['chapters', 'lines', 'done']) if (s[key] !== undefined && !isCount(s[key])) return `stats.${key}`;
  return '';
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The first part of a loaded book that cannot be opened ('' when none): its chapters, a
// chapter, a chapter's lines, a line or a line's id and text.
export function bookFault(doc) {
  if (!isObject(doc)) return 'book';
  for (const key of ['title', 'author']) if (!textOrNone(doc[key])) return key;
  if (!Array.isArray(doc.chapters)) return 'chapters';
  for (const [ci, chapter] of doc.chapters.entries()) {
    const at = `chapters[${ci}]`;
    if (!isObject(chapter)) return at;
    for (const key of ['id', 'title']) if (!textOrNone(chapter[key])) return `${at}.${key}`;
    if (!Array.isArray(chapter.lines)) return `${at}.lines`;
    for (const [li, line] of chapter.lines.entries()) {
      if (!isObject(line)) return `${at}.lines[${li}]`;
      for (const key of ['id', 'text']) if (typeof line[key] !== 'string') return `${at}.lines[${li}].${key}`;
    }
  }
  return '';
}
