// Where the person was in each book this session: its chapter and the line at the top of the
// view. A book opens there, or at its top the first time; never at the place the book before
// was scrolled to (the views share one scroller).
import { $ } from '../dom.js';
import { onceAFrame } from '../frame.js';
import { openState, stillOpen, onBookOpened, onBookClosing } from '../open_book.js';
import { lineRowOf } from './book_lines.js';

const places = new Map();  // book id → {chapter: chapter id, line: line id, offset: px}

const scroller = () => document.querySelector('main');
let again = 0;
const KEEP_FRAMES = 30;

// The open book's place now: the first line row whose end is below the view's top.
function notePlace() {
  const { book, chapterIndex } = openState();
  const main = scroller();
  if (!book || !main) return;
  const chapter = book.chapters[chapterIndex];
  // Out of sight (the library shown over the open book) only the chapter is known.
  if ($('view-book').hidden) {
    if (places.get(book.id)?.chapter !== (chapter?.id ?? '')) places.set(book.id, { chapter: chapter?.id ?? '', line: '', offset: 0 });
    return;
  }
  const top = main.getBoundingClientRect().top;
  let line = '';
  let offset = 0;
  for (const row of $('book-lines').children) {
    if (!row.dataset.testid?.startsWith('line-')) continue;
    const r = row.getBoundingClientRect();
    if (r.bottom <= top) continue;
    line = row.dataset.testid.slice(5);
    offset = r.top - top;
    break;
  }
  // Scrolled into the room of rows not drawn yet: noted again once they are.
  if (!line && main.scrollTop > 0) {
    clearTimeout(again);
    again = setTimeout(notePlace, 100);
  }
  places.set(book.id, { chapter: chapter?.id ?? '', line, offset });
}

// The chapter the book opens at: the one it was left at, when it still has it.
export function chapterToOpen(book) {
  const place = places.get(book?.id);
  const at = place ? (book.chapters ?? []).findIndex((c) => c.id === place.chapter) : -1;
  return Math.max(0, at);
}

// The view put back where the open book was left (at its top the first time), once the book
// view is in sight.
let pending = null;  // the wait for the book view of a restore not done yet

export function restorePlace() {
  pending?.disconnect();
  pending = null;
  const open = openState();
  const place = places.get(open.book?.id);
  const go = () => {
    if (!stillOpen(open)) return;
    const main = scroller();
    const row = place?.line ? lineRowOf(place.line) : null;
    if (!row) return void (main.scrollTop = 0);
    // Rows coming into sight take their own heights over the next frames (until then they
    // hold a guess): the line is put back in place after each, unless the person scrolled.
    const keep = (frames) => {
      main.scrollTop += row.getBoundingClientRect().top - main.getBoundingClientRect().top - place.offset;
      const at = main.scrollTop;
      if (frames > 0) {
        requestAnimationFrame(() => {
          if (stillOpen(open) && row.isConnected && main.scrollTop === at) keep(frames - 1);
        });
      }
    };
    keep(KEEP_FRAMES);
  };
  const view = $('view-book');
  if (!view.hidden) return go();
  pending = new MutationObserver(() => {
    if (view.hidden) return;
    pending.disconnect();
    pending = null;
    go();
  });
  pending.observe(view, { attributes: true, attributeFilter: ['hidden'] });
}

// Follows the open book's place as the person scrolls or changes chapter, and as rows are
// drawn (rows drawn above the view move the line at its top without a scroll).
export function followPlace() {
  const soon = onceAFrame(() => notePlace());
  scroller()?.addEventListener('scroll', soon, { passive: true });
  new ResizeObserver(soon).observe($('book-lines'));
}

// The place noted before the book is left (another opened, or closed).
export function leavePlace() {
  notePlace();
}

// The book view's fold-outs ("Music and ambience", the details, the text tools…) are each book's
// own: a book opens with those open that were open when it was left, the first time with none.
const folds = new Map();  // book id → the ids of its fold-outs left open

function foldOuts() {
  return [...document.querySelectorAll('#view-book details[id]')].filter((el) => !el.closest('#book-lines'));
}

onBookClosing((record) => {
  if (record.book) folds.set(record.book.id, new Set(foldOuts().filter((el) => el.open).map((el) => el.id)));
});

onBookOpened((record) => {
  if (!record.book) return;
  const open = folds.get(record.book.id);
  for (const el of foldOuts()) {
    const wanted = open?.has(el.id) ?? false;
    if (el.open !== wanted) el.open = wanted;
  }
});
