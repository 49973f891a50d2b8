// The books whose narration is under way, by book id: a run belongs to its book, so another
// book's view and the window's foot can say which book narrates, how far it is and where, and
// take the person to it. Kept by the narration (views/narration.js) as requests go out and takes
// come back, for the open book and for books closed while their takes finish.

// id → {id, title, lines, done, chapter, held, paused}: the book's lines, those narrated, the
// chapter of the line spoken last, and whether its lines wait with no request behind them (a run
// paused when the studio last quit, which the person resumes or cancels in the book); `paused`
// true for such a run, else null: it waits as the studio's queues do (run_paused.js).
const runs = new Map();
const watchers = [];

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
