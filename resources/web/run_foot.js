// The window's foot while the studio works for a book: an export under way (which book, in
// which format, how far), else the books that narrate: which book, how many of its lines are
// narrated, the chapter it is in, or that its narration is paused; "Ready" again once nothing
// runs, and never while something does. The open book's run is told first, with the counts its
// page shows (drawn with them: one count in two places). What else the foot says is left in
// sight a moment, and how a run ended stays until the next action or book.
import { statusShown, showStatus, whileWorking } from './status_bar.js';
import { allRuns, runOf, onRunsChanged } from './narration_runs.js';
import { openState } from './open_book.js';
import { t } from './i18n.js';
import { runPaused } from './run_paused.js';
import { exportUnderWay, onExportChanged } from './views/export.js';

const RUN_KEYS = new Set(['footNarrating', 'footPaused', 'footExporting']);
const HOLD_MS = 4000;
const KEPT = new Set(['narrationFailed', 'noEngine', 'narrationDiskFull', 'diskFull', 'runPausedElsewhere']);

// The open book's counts as its page last drew them.
let drawn = { book: null, lines: 0, done: 0 };

// What the foot says of the work under way, as [key, ...details]; null when none goes on.
function footWords() {
  const book = openState().book;
  const run = (book && runOf(book.id)) || allRuns()[0];
  const exporting = exportUnderWay();
  if (!run && !exporting) return null;
  if (exporting) {
    const percent = typeof exporting.progress === 'number' ? Math.round(Math.min(1, Math.max(0, exporting.progress)) * 100) : -1;
    return ['footExporting', exporting.title || t('untitled'), exporting.format.toUpperCase(), percent];
  }
  const counts = book && drawn.book === book && runOf(book.id) === run ? drawn : run;
  return [runPaused(run) ? 'footPaused' : 'footNarrating', run.title || t('untitled'), counts.done, counts.lines, run.chapter];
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
