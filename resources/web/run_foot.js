// The window's foot while the studio works for a book: an export under way (which book, in
// which format, how far), else the books that narrate: which book, how many of its lines are
// narrated, the chapter it is in, or that its narration is paused; "Ready" again once nothing
// runs, and never while something does. The run told is the one the studio narrates now: that of
// the book whose line began last (the open book's or the first begun until a line begins); the
// other books whose lines wait behind it are named, or counted when several. An export and a
// narration under way at once are both told. The open book's run is told with the counts its
// page shows (drawn with them: one count in two places). What else the foot says is left in
// sight a moment, and how a run ended stays until the next action or book.
import { statusShown, showStatus, whileWorking } from './status_bar.js';
import { allRuns, runOf, runNow, runPaused, onRunsChanged } from './narration_runs.js';
import { openState } from './open_book.js';
import { t } from './i18n.js';
import { exportUnderWay, onExportChanged } from './views/export.js';

const RUN_KEYS = new Set(['footNarrating', 'footPaused', 'footExporting']);
const HOLD_MS = 4000;
const KEPT = new Set(['narrationFailed', 'narrationEndedClosed', 'noEngine', 'narrationDiskFull', 'diskFull', 'runPausedElsewhere', 'bookNotStored']);

// The open book's counts as its page last drew them.
let drawn = { book: null, lines: 0, done: 0 };

// What the foot says of the narration, as [key, ...details]; null when no book narrates. The
// chapter is not named where it only repeats the book's name; the books waiting behind the run
// or paused with it (held since a restart among them) come as a name (one) or a count (several),
// null when none waits.
function narrationWords() {
  const run = runNow();
  if (!run) return null;
  const book = openState().book;
  const counts = book && drawn.book === book && runOf(book.id) === run ? drawn : run;
  const title = run.title || t('untitled');
  const chapter = (run.chapter ?? '').trim() === title.trim() ? '' : run.chapter;
  const others = allRuns().filter((r) => r !== run);
  const waiting = others.length === 1 ? others[0].title || t('untitled') : others.length || null;
  return [runPaused(run) ? 'footPaused' : 'footNarrating', title, counts.done, counts.lines, chapter, waiting];
}

// What the foot says of the work under way, as [key, ...details]; null when none goes on.
function footWords() {
  const narration = narrationWords();
  const exporting = exportUnderWay();
  if (!exporting) return narration;
  const percent = typeof exporting.progress === 'number' ? Math.round(Math.min(1, Math.max(0, exporting.progress)) * 100) : -1;
  return ['footExporting', exporting.title || t('untitled'), exporting.format.toUpperCase(), percent, narration];
}

export function drawRunFoot() {
  const next = footWords();
  const { key, ongoing, age } = statusShown();
  const ours = RUN_KEYS.has(key) || key === 'ready' || !key;
  if (!next) {
    if (RUN_KEYS.has(key)) showStatus('ready');
    return;
  }
  if (!ours && (KEPT.has(key) || ongoing || age < HOLD_MS)) return;
  const el = document.getElementById('status');
  if (el?.dataset.i18n === next[0] && el.dataset.i18nArgs === JSON.stringify(next.slice(1))) return;
  showStatus(...next);
}

// The open book's page drew its progress: the foot says the same counts at once.
export function progressDrawn(book, lines, done) {
  drawn = { book, lines, done };
  drawRunFoot();
}

// Drawn at most once a frame: takes finish many a second.
let frame = 0;
export function runFootSoon() {
  if (frame) return;
  frame = requestAnimationFrame(() => {
    frame = 0;
    drawRunFoot();
  });
}

export function wireRunFoot() {
  onRunsChanged(runFootSoon);
  onExportChanged(runFootSoon);
  whileWorking(footWords);
}
