// The status bar's text at the window's foot. It is kept by its key and details (see
// showText), so a change of language draws it again; the text shown while a manuscript is read
// is marked, so that the reading's result puts the bar back to "Ready". What a finished action
// said ("Project saved: …") goes when the next action starts or another book is opened.
import { showText } from './i18n.js';
import { $ } from './dom.js';

const bar = () => $('status');

// What the foot says in place of "Ready" while work goes on ([key, ...details], or null when
// none does): a run or an export under way is never told as "Ready".
let working = () => null;
export function whileWorking(fn) {
  working = fn;
}

export function showStatus(key, ...details) {
  const el = bar();
  if (!el) return;
  if (key === 'ready') {
    const instead = working();
    if (instead) [key, ...details] = instead;
  }
  delete el.dataset.reading;
  el.dataset.since = String(Date.now());
  showText(el, key, ...details);
}

export function showReading(key, ...details) {
  showStatus(key, ...details);
  const el = bar();
  if (el) el.dataset.reading = 'true';
}

export function readingDone() {
  if (bar()?.dataset.reading) showStatus('ready');
}

// The bar back to "Ready" when it still shows this text.
export function endStatus(key) {
  if (bar()?.dataset.i18n === key) showStatus('ready');
}

// What the bar shows now: its key, whether it tells of work still going on (a reading, a
// project being written, a narration run, a narration waiting for room on the disk), and how
// long it has shown.
const ONGOING = new Set(['ready', 'starting', 'importing', 'importingName', 'projectOpening', 'projectSaving', 'packaging', 'cutting',
  'narrationDiskFull', 'footNarrating', 'footPaused', 'footExporting']);
export function statusShown() {
  const el = bar();
  const key = el?.dataset.i18n ?? '';
  return { key, ongoing: !!el?.dataset.reading || ONGOING.has(key), age: Date.now() - Number(el?.dataset.since ?? 0) };
}

// A new action starts, or another book is opened: what a finished one said goes.
export function clearDone(keep = () => false) {
  const { key, ongoing } = statusShown();
  if (key && !ongoing && !keep(key)) showStatus('ready');
}
