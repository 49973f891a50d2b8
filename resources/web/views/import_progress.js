// Reading a manuscript that takes a while (OCR of a long scan): the status bar shows the page
// being read with a bar, and a button that stops the reading. The reading's result, whatever
// it is, ends the display (importEnded).
import { call, on } from '../bridge.js';
import { t, number } from '../i18n.js';
import { $ } from '../dom.js';

let last = null;  // the latest page report, told again in a new language

function draw() {
  const bar = $('import-progress');
  const stop = $('import-cancel');
  stop.textContent = t('importCancel');
  if (!last) {
    bar.hidden = stop.hidden = true;
    return;
  }
  const total = Math.max(1, Number(last.total) || 1);
  const done = Math.min(total, Math.max(0, Number(last.done) || 0));
  bar.max = total;
  bar.value = done;
  bar.hidden = stop.hidden = false;
  const status = $('status');
  // Still marked as reading, so the result's arrival puts the status back to ready.
  status.dataset.i18n = 'importing';
  status.textContent = t('importPage', String(last.name ?? ''), number(done), number(total));
}

// The reading is over (read, failed or stopped).
export function importEnded() {
  last = null;
  $('import-cancel').disabled = false;
  draw();
}

export function wireImportProgress() {
  on('importProgress', (ev) => {
    last = ev;
    draw();
  });
  $('import-cancel').onclick = () => {
    $('import-cancel').disabled = true;
    call('importCancel');
  };
  new MutationObserver(() => last && draw()).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
}
