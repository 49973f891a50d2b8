// The runs of books closed while lines of theirs wait, and how a book opened takes its run up
// again: the one it had when it was closed, the one that ended while it was closed (told once),
// and its held lines (left queued by a studio that quit during the run), a run paused until the
// person resumes or cancels it.
import { t } from './i18n.js';
import { dropTakeFacts } from './book.js';
import { noteRun, endRun, runOf } from './narration_runs.js';
import { anyBusy, busy, busyLines, heldLines, inFlightHas, requestChapter, requestId, requestLang, waiting } from './narration_requests.js';
import { applyToStoredBook, takeLateTakes } from './narration_stored.js';
import { syncRun, tellEndedClosed } from './narration_report.js';
import { setStatus } from './views/book_status.js';

// The runs of closed books (book id → the open record's `narration`), while lines of theirs
// wait: opened again, the book goes on with the run it had, and its end counts what it left.
const kept = new Map();
// The runs that ended while their book was closed (book id → the run's `narration`): the book
// opened next tells once what its run did, as it would have told it open.
const endedClosed = new Map();

export function keptRun(bookId) {
  return kept.get(bookId) ?? null;
}

export function keepClosedRun(bookId, narration) {
  kept.set(bookId, narration);
}

export function forgetClosedRun(bookId) {
  kept.delete(bookId);
  endedClosed.delete(bookId);
}

// A worker's event on a line of a closed book: its run's count and place follow at once (the
// stored book learns it a moment later), and what failed is kept for the end of the run.
export function closedBookEvent(bookId, ev) {
  const run = runOf(bookId);
  if (ev.state === 'start') {
    const chapter = requestChapter(ev.id);
    if (!chapter) return;
    const narration = kept.get(bookId);
    if (narration?.run) narration.at = chapter.id;
    if (run) noteRun(bookId, { chapter: chapter.title });
    return;
  }
  if (ev.state !== 'done' && ev.state !== 'error') return;
  applyToStoredBook(ev.id, ev);
  if (ev.state === 'done' && run) noteRun(bookId, { done: run.done + 1 });
  if (ev.state === 'error') {
    const lineId = ev.id.slice(bookId.length + 1);
    kept.get(bookId)?.failures.set(lineId, { error: ev.reason || ev.error || t('engineFailed'), lang: requestLang(ev.id) });
  }
}

// The last line of a closed book's run is over: its run ends, and what it did waits for the
// book to be opened again.
export function closedRunEnded(bookId) {
  endRun(bookId);
  const narration = kept.get(bookId);
  kept.delete(bookId);
  if (narration?.run) endedClosed.set(bookId, narration);
}

// A book just opened: the takes that landed since it was stored are its own, a line still queued
// or narrating that no request stands behind waits in the book's held run, a line the studio
// still narrates waits for it whatever the stored book says (it was stored before it was asked
// for), and a line without a take keeps no facts of one.
export function settleOpenedBook(book, lineOf) {
  takeLateTakes(book, lineOf);
  for (const l of heldLines(book)) l.status = 'queued';
  for (const c of book.chapters) {
    for (const l of c.lines) {
      if (!busy(l) && inFlightHas(requestId(book, l))) l.status = 'queued';
      if (l.status !== 'done') dropTakeFacts(l);
    }
  }
}

// The book opened goes on with its run. Answers the lines a run that ended while it was closed
// left not narrated (none when it has a run still).
export function takeUpRun(record) {
  const { book } = record;
  const had = kept.get(book.id);
  kept.delete(book.id);
  const ended = endedClosed.get(book.id);
  endedClosed.delete(book.id);
  if (!anyBusy(book)) return ended ? tellEndedClosed(book, ended) : [];
  if (had) record.narration = had;
  const held = heldLines(book);
  // The lines of no run of this page's: those held, and those the page before it asked for.
  const runless = new Set(had ? held : busyLines(book));
  if (!runless.size) {
    syncRun(book, record.narration);
    return [];
  }
  const narration = record.narration;
  narration.run ??= { whole: false, chapters: new Set() };
  const chapters = book.chapters.filter((c) => c.lines.some((l) => runless.has(l)));
  for (const c of chapters) if (!narration.run.whole) narration.run.chapters.add(c.id);
  narration.at ||= chapters[0]?.id ?? '';
  if (!waiting(book)) setStatus('narrationHeld');
  syncRun(book, narration);
  return [];
}

// A book closed while lines of it wait: its run goes on (or stays held) with the counts it had,
// and the failures and the place of its run are kept for when it is opened again.
export function keepRun(record) {
  const { book } = record;
  if (book && record.endedLeaving && !anyBusy(book)) endedClosed.set(book.id, record.endedLeaving);
  if (!book) return;
  // Its last take landed just before it was closed, before the end of its run was seen.
  if (!anyBusy(book)) return endRun(book.id);
  kept.set(book.id, record.narration);
  syncRun(book, record.narration);
}
