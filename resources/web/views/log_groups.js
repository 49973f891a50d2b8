// Identical failures in the activity log are one entry: the same work failing for the same
// reason (140 lines of one chapter, each with "no arabic model") is told once, with how many
// times and which lines. The lines are named by their chapter and place in the open book. The
// reports of a book's narration run ("Narrating a line.", "A line was narrated.", two a line)
// are one entry a run, whatever other books' reports come between them; the work of a book
// (its run, its export) is named by the book.
import { t, number } from '../i18n.js';
import { openState } from '../open_book.js';
import { runOf } from '../narration_runs.js';
import { exportNamed } from './export.js';

// Whether a voice report is of a line's take (not of a voice being made).
export function isLineReport(ev) {
  return ev?.event === 'voice' && typeof ev.id === 'string' && !ev.id.startsWith('bake-') && ev.cmd !== 'bake';
}

// The book id of a line's take ("<book id>/<line id>"), or ''.
export function lineBookId(ev) {
  if (!isLineReport(ev)) return '';
  const cut = ev.id.lastIndexOf('/');
  return cut > 0 ? ev.id.slice(0, cut) : '';
}

// The book a report is of, {id, title}, when this page knows it: the book of a narration run
// under way (or of a run's entry `known` still keeps, for takes that land after their run
// ended), the book of the export under way; else null.
export function reportBook(ev, known = () => null) {
  if (ev?.event === 'export') {
    const e = exportNamed(ev);
    return e ? { id: e.id, title: e.title || t('untitled') } : null;
  }
  const id = lineBookId(ev);
  if (!id) return null;
  const run = runOf(id);
  if (run) return { id, title: run.title || t('untitled') };
  return known(id);
}

// The key of the failures an event is one of, or '' for an event told on its own. Failures of
// different books are told apart.
export function failureKey(ev, bookId = '') {
  const why = typeof ev.reason === 'string' && ev.reason ? ev.reason : typeof ev.error === 'string' ? ev.error : '';
  const what = ev.event === 'voice' ? (typeof ev.id === 'string' && ev.id.startsWith('bake-') || ev.cmd === 'bake' ? 'bake' : 'line') : ev.kind ?? '';
  return JSON.stringify([ev.event ?? '', ev.state ?? '', what, ev.group ?? '', ev.cmd ?? '', why, bookId]);
}

// Where a line of a take's id ("<book id>/<line id>") is in the open book: {chapter, title, n}
// (n counted from 1), or null for a line of another book or one gone.
export function linePlace(id) {
  const book = openState().book;
  if (!book || typeof id !== 'string' || !id.startsWith(`${book.id}/`)) return null;
  const lineId = id.slice(book.id.length + 1);
  for (const [c, chapter] of (book.chapters ?? []).entries()) {
    const at = (chapter.lines ?? []).findIndex((l) => l.id === lineId);
    if (at >= 0) return { chapter: c, title: String(chapter.title ?? ''), n: at + 1 };
  }
  return null;
}

// "1–4, 7" of line numbers, in the page's digits.
function ranges(numbers) {
  const sorted = [...new Set(numbers)].sort((a, b) => a - b);
  const parts = [];
  for (let i = 0; i < sorted.length;) {
    let j = i;
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j] + 1) j++;
    parts.push(j > i ? `${number(sorted[i])}–${number(sorted[j])}` : number(sorted[i]));
    i = j + 1;
  }
  return parts.join(t('listSep'));
}

// The lines a group covers, in words: each chapter's title and line numbers; lines of a book
// not open (or gone since) are counted.
export function linesText(places) {
  const byChapter = new Map();
  let elsewhere = 0;
  for (const p of places) {
    if (!p) {
      elsewhere++;
      continue;
    }
    if (!byChapter.has(p.chapter)) byChapter.set(p.chapter, { title: p.title, numbers: [] });
    byChapter.get(p.chapter).numbers.push(p.n);
  }
  const parts = [...byChapter.entries()].sort(([a], [b]) => a - b)
    .map(([, c]) => t('log_linesIn', `\u2068${c.title}\u2069`, ranges(c.numbers), new Set(c.numbers).size));
  if (elsewhere) parts.push(t('log_linesElsewhere', number(elsewhere), elsewhere));
  return parts.join('; ');
}
