// What a library card says of its book's narration, as it is now: the open book's own counts as
// takes land and lines change (it is stored only a moment later), and for a closed book the
// counts it was closed with, or those of a later write of its takes by this page (a listing
// read before it landed is older). Another opening of a book takes over from what was noted.
import { bookStats } from '../book.js';
import { onceAFrame } from '../frame.js';
import { openState, onBookOpened, onBookClosing, onLinesChanged, onStoredBookChanged } from '../open_book.js';
import { runOf, runPaused } from '../narration_runs.js';
import { t, number } from '../i18n.js';

const written = new Map();  // book id → the stats of the last write of its takes by this page

// The counts a card of this book shows; `listed` are those the library listing read.
export function cardStats(id, listed) {
  const book = openState().book;
  if (book && String(book.id) === String(id)) return bookStats(book);
  return written.get(String(id)) ?? listed;
}

// "Paused at 115 of 746" for a book whose narration run waits paused, then shorter forms of it
// for a card too narrow for the whole; none for a book whose run does not wait paused.
export function pausedCardTexts(id) {
  const run = runOf(String(id));
  if (!run || !runPaused(run)) return [];
  return [t('cardPaused', run.done, run.lines), t('cardPausedAt', number(run.done)), t('cardPausedShort')];
}

// `update(id, stats)` draws a card's counts.
export function wireCardCounts(update) {
  const openCardSoon = onceAFrame(() => {
    const book = openState().book;
    if (book) update(String(book.id), bookStats(book));
  });
  onLinesChanged(openCardSoon);
  onBookOpened((record) => {
    if (record.book) written.delete(String(record.book.id));
    openCardSoon();
  });
  // A book closed: its counts as its store on the way out writes them (a listing read before
  // that store landed is older; the takes that land after it are told as they are stored).
  onBookClosing((record) => {
    if (record.book) written.set(String(record.book.id), bookStats(record.book));
  });
  onStoredBookChanged((id, stats) => {
    written.set(String(id), stats);
    update(String(id), stats);
  });
}
