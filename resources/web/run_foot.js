// The window's foot while books narrate: which book, how many of its lines are narrated, the
// chapter it is in, or that its narration is paused; "Ready" again once no run is left. The open
// book's run is told first. What else the foot says is left in sight a moment, and how a run
// ended stays until the next action or book.
import { statusShown, showStatus } from './status_bar.js';
import { allRuns, runOf, onRunsChanged } from './narration_runs.js';
import { openState } from './open_book.js';
import { t } from './i18n.js';
import { runPaused } from './run_paused.js';

const RUN_KEYS = new Set(['footNarrating', 'footPaused']);
const HOLD_MS = 4000;
const KEPT = new Set(['narrationFailed', 'noEngine', 'narrationDiskFull', 'diskFull', 'runPausedElsewhere']);

export function drawRunFoot() {
  const book = openState().book;
  const run = (book && runOf(book.id)) || allRuns()[0];
  const { key, ongoing, age } = statusShown();
  const ours = RUN_KEYS.has(key) || key === 'ready' || !key;
  if (!run) {
    if (RUN_KEYS.has(key)) showStatus('ready');
    return;
  }
  if (!ours && (KEPT.has(key) || ongoing || age < HOLD_MS)) return;
  const next = [runPaused(run) ? 'footPaused' : 'footNarrating', run.title || t('untitled'), run.done, run.lines, run.chapter];
  const el = document.getElementById('status');
  if (el?.dataset.i18n === next[0] && el.dataset.i18nArgs === JSON.stringify(next.slice(1))) return;
  showStatus(...next);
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
}
