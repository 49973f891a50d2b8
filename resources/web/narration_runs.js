// The state of every narration run, by book id, read by all that tells of runs: the open book's
// controls, another book's view, the window's foot, the library's cards and the log. A run
// belongs to its book; the studio has one pause for all narration. Kept by the narration
// (narration_flow.js) as requests go out and takes come back, for the open book and for books
// closed while their takes finish, and from the library's listing for the held runs of books
// not opened since the studio started. What a run is now (narrating, waiting or paused) is
// worked out here alone, so no two places can tell it apart.
import { t } from './i18n.js';
import { currentBook } from './open_book.js';

// id → {id, title, lines, done, chapter, held}: the book's lines, those narrated, the chapter of
// the line spoken last, and whether its lines wait with no request behind them (a run paused
// when the studio last quit, which Resume takes up again or Cancel lets go).
const runs = new Map();
const watchers = [];
// The books whose narration this page has followed: what the library listing read of them may
// be older than what the page knows. The held runs of the others are known from the listing
// (`listed`), until the page follows the book.
const followed = new Set();

// `fn()` after a run began, moved on or ended.
export function onRunsChanged(fn) {
  watchers.push(fn);
}

function changed() {
  for (const fn of watchers) fn();
}

// Narration was paused or resumed: what is said of the runs is said again.
export const runsTouched = changed;

// The studio's speech queues are paused, for every book at once.
let queuesPaused = false;

export function narrationPaused() {
  return queuesPaused;
}

export function setNarrationPaused(on) {
  if (queuesPaused === on) return;
  queuesPaused = on;
  changed();
}

// The book whose line the studio began last: its run is the one being narrated.
let speaking = null;

export function noteSpeaking(id) {
  if (id === speaking) return;
  speaking = id;
  changed();
}

// Whether a run waits paused: held (its lines wait with no request behind them: the studio quit
// during it) or in the studio's paused queues. One pause for all narration: a held run pauses
// the others as the studio's Pause does, and one Resume goes on with them all.
export function runPaused(run) {
  if (!run) return false;
  return run.held === true || queuesPaused;
}

// Whether narration is paused at all: the studio's queues, or a run held since a restart.
export function anyPaused() {
  return queuesPaused || [...runs.values()].some((r) => r.held);
}

// The run being narrated: that of the book whose line began last while it still has one, else
// the open book's, else the first begun.
export function runNow() {
  const book = currentBook();
  return (speaking && runs.get(speaking)) || (book && runs.get(String(book.id))) || runs.values().next().value || null;
}

// What a run is now: 'paused', 'narrating' (the studio speaks its lines) or 'waiting' (its
// lines wait in the queue behind another book's).
export function runState(run) {
  if (runPaused(run)) return 'paused';
  return run === runNow() ? 'narrating' : 'waiting';
}

// A run of this book begins or moves on: the facts given replace those known.
export function noteRun(id, facts) {
  followed.add(id);
  const run = runs.get(id) ?? { id, title: '', lines: 0, done: 0, chapter: '', held: false };
  let moved = !runs.has(id);
  for (const [key, value] of Object.entries(facts)) {
    if (value === undefined || run[key] === value) continue;
    run[key] = value;
    moved = true;
  }
  runs.set(id, run);
  if (moved) changed();
}

// Nothing of this book waits for its take any more.
export function endRun(id) {
  if (runs.delete(id)) changed();
}

export function runOf(id) {
  return runs.get(id) ?? null;
}

// The runs of books other than this one, in the order they began.
export function otherRuns(id) {
  return [...runs.values()].filter((r) => r.id !== id);
}

export function allRuns() {
  return [...runs.values()];
}

// The library's listing, read: a book this page has not followed whose stored lines are queued or
// being narrated (`queued`, their count) has no request behind them. Its run is held, paused at
// the studio's last quit, and told on its card, at the window's foot and in other books' views
// before the book is opened. A listed book with no such lines any more has no held run.
export function noteListedRuns(books) {
  let moved = false;
  const listed = new Map();
  for (const b of books) if (b && !b.damaged) listed.set(String(b.id), b);
  for (const run of [...runs.values()]) {
    if (!run.listed || followed.has(run.id) || listed.get(run.id)?.queued > 0) continue;
    runs.delete(run.id);
    moved = true;
  }
  for (const [id, b] of listed) {
    if (followed.has(id) || !(Number.isInteger(b.queued) && b.queued > 0)) continue;
    const lines = Number.isInteger(b.stats?.lines) ? b.stats.lines : 0;
    const done = Number.isInteger(b.stats?.done) ? b.stats.done : 0;
    const before = runs.get(id);
    const title = typeof b.title === 'string' && b.title ? b.title : t('untitled');
    if (before && before.title === title && before.lines === lines && before.done === done) continue;
    runs.set(id, { id, title, lines, done, chapter: '', held: true, listed: true });
    moved = true;
  }
  if (moved) changed();
}
