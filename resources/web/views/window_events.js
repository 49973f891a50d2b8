// What the window around the page asks of it: File › Export… and Listen / Pause, Edit › Undo
// and Redo when no text field has the focus (the studio keeps a field's own undo to the
// field), and the highlight while a file from the desktop is over the window.
import { on } from '../bridge.js';
import { t, showText } from '../i18n.js';
import { $ } from '../dom.js';
import { listenOrPause as playerListenOrPause } from './player.js';
import { undoBookEdit, redoBookEdit } from './book_edit.js';
import { openState, stillOpen } from '../open_book.js';

function bookShown() {
  const view = $('view-book');
  return !!view && !view.hidden;
}

// Said where it is seen, however far down the view in sight was scrolled.
function notice(key) {
  const el = $('project-notice');
  showText(el, key);
  el.hidden = false;
  el.scrollIntoView?.({ block: 'nearest' });
}

// The open book's view shown again when another view is over it (views/book.js).
let showOpenBook = null;

// The open book's export panel, brought into view with its first control focused; the book is
// shown first when another view (the library) is over it.
async function openExport() {
  if (!bookShown()) {
    const open = openState();
    if (!open.book || open.leaving || !showOpenBook) return notice('menuExportNoBook');
    await showOpenBook(open.book);
    if (!bookShown() || !stillOpen(open)) return;
  }
  const first = $('export-format');
  const bar = first.closest('.export-bar');
  first.focus({ preventScroll: true });
  if (bar) keepInView(bar);
}

// A long chapter's rows are drawn as they come near the view, so bringing the export bar (below
// them) into view draws more rows above it, which push it out of view again: it is brought back
// each time the rows grow, until they stop growing for a moment or the person scrolls, clicks
// or types.
const SETTLED_MS = 1200;
function keepInView(el) {
  const bring = () => el.scrollIntoView({ block: 'center' });
  const personal = ['wheel', 'pointerdown', 'keydown', 'touchstart'];
  let quiet = 0;
  const stop = () => {
    clearTimeout(quiet);
    grown.disconnect();
    for (const kind of personal) window.removeEventListener(kind, stop, true);
  };
  const grown = new ResizeObserver(() => {
    bring();
    clearTimeout(quiet);
    quiet = setTimeout(stop, SETTLED_MS);
  });
  for (const kind of personal) window.addEventListener(kind, stop, true);
  grown.observe($('book-lines'));
  quiet = setTimeout(stop, SETTLED_MS);
  bring();
}

// As the player bar's own button: pauses what plays, goes on with what is paused, or plays the
// chosen line.
function listenOrPause() {
  if (!bookShown()) return notice('menuListenNoBook');
  playerListenOrPause();
}

function dropZone() {
  let zone = $('drop-zone');
  if (!zone) {
    zone = document.createElement('div');
    zone.id = 'drop-zone';
    zone.className = 'drop-zone';
    zone.dataset.testid = 'drop-zone';
    zone.setAttribute('aria-live', 'polite');
    zone.hidden = true;
    const text = document.createElement('p');
    zone.append(text);
    document.body.append(zone);
  }
  return zone;
}

function showDropZone(over) {
  const zone = dropZone();
  zone.firstChild.textContent = over ? t('dropHere') : '';
  zone.hidden = !over;
  if (over) document.body.dataset.dropping = 'true';
  else delete document.body.dataset.dropping;
}

export function wireWindowEvents(showBook) {
  showOpenBook = showBook;
  on('menu', (ev) => {
    if (ev.action === 'export') openExport();
    else if (ev.action === 'play') listenOrPause();
    else if (ev.action === 'undo' && bookShown()) undoBookEdit();
    else if (ev.action === 'redo' && bookShown()) redoBookEdit();
  });
  on('dragOver', (ev) => showDropZone(ev.on === true));
}
