// The books whose narration is under way, by book id: a run belongs to its book, so another
// book's view and the window's foot can say which book narrates, how far it is and where, and
// take the person to it. Kept by the narration (views/narration.js) as requests go out and takes
// come back, for the open book and for books closed while their takes finish, and from the
// library's listing for the held runs of books not opened since the studio started.
import { t } from './i18n.js';

// id → {id, title, lines, done, chapter, held, paused}: the book's lines, those narrated, the
// chapter of the line spoken last, and whether its lines wait with no request behind them (a run
// paused when the studio last quit, which the person resumes or cancels in the book); `paused`
// true for such a run, else null: it waits as the studio's queues do (run_paused.js).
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

// A run of this book begins or moves on: the facts given replace those known.
export function noteRun(id, facts) {
  followed.add(id);
  const run = runs.get(id) ?? { id, title: '', lines: 0, done: 0, chapter: '', held: false, paused: null };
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
    runs.set(id, { id, title, lines, done, chapter: '', held: true, paused: true, listed: true });
    moved = true;
  }
  if (moved) changed();
}
