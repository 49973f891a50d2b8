// The open book's status line: what its jobs last reported, kept in the open book's record so
// a new language tells it again and another book starts without it.
import { t, sayWorker } from '../i18n.js';
import { $ } from '../dom.js';
import { openState } from '../open_book.js';
import { clearDone } from '../status_bar.js';
import { ltrText, ltrRun, isLtrDetail } from '../ltr.js';

// A status text by its key: a text made from the details when it takes them, else the text
// with the detail after it. No key clears the line.
export function setStatus(key, ...details) {
  openState().status = key ? [key, ...details] : null;
  // Something new happens in the book: what the foot said of an action finished before goes.
  if (key) clearDone();
  drawStatus();
}

export function drawStatus() {
  const line = $('book-job');
  const said = openState().status;
  if (!said) return void (line.textContent = '');
  const [key, ...given] = said;
  // A path or a name ({ltr}) reads left to right; an engine's report in the page's language.
  const details = given.map((d) => (isLtrDetail(d) ? ltrText(d.ltr) : d));
  const plain = t(key);
  const made = details.length ? t(key, ...details) : plain;
  if (made !== plain || !details[0]) return void (line.textContent = made);
  // A detail (a file name, an engine's message) is a run of its own: its script and its
  // punctuation do not move the text around it.
  const detail = isLtrDetail(given[0]) ? ltrRun(given[0].ltr) : document.createElement('bdi');
  if (!isLtrDetail(given[0])) detail.textContent = sayWorker(String(given[0]));
  line.replaceChildren(`${plain} `, detail);
}
