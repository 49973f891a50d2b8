// A notice that belongs to the open book ("Opened the project … as a copy"): kept in the open
// book's record, drawn above its view, so it goes when the person opens another book or the
// library, and a new language tells it again.
import { showText } from '../i18n.js';
import { $ } from '../dom.js';
import { openState } from '../open_book.js';

export function setBookNotice(key, ...details) {
  if (!openState().book) return;
  openState().notice = key ? [key, ...details] : null;
  drawBookNotice();
}

export function drawBookNotice() {
  const el = $('book-notice');
  const said = openState().notice;
  showText(el, ...(said ?? ['']));
  el.hidden = !said;
}
