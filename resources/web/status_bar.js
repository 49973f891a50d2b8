// The status bar's text at the window's foot. It is kept by its key and details (see
// showText), so a change of language draws it again; the text shown while a manuscript is read
// is marked, so that the reading's result puts the bar back to "Ready".
import { showText } from './i18n.js';
import { $ } from './dom.js';

const bar = () => $('status');

export function showStatus(key, ...details) {
  const el = bar();
  if (!el) return;
  delete el.dataset.reading;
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
