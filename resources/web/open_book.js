// The open book and all the views draw of it: its folders, the chosen chapter, the status line
// of its jobs, its narration run, the preview and the export under way with their results, the
// video panel's picture and results. One record a book: opening another book (or none) starts a fresh
// record and tells every view, which draws from it, so nothing of the book before survives.
// The book is stored from here too, a moment after the last change or at once.
import { call } from './bridge.js';
import { storedBook, storedBookAsIs } from './book.js';

function fresh(book, paths) {
  return {
    book,
    paths: paths ?? {},
    chapterIndex: 0,
    status: null,  // [text key, ...details] of the last job report, told again in a new language
    notice: null,  // [text key, ...details] of what the person is told of this book (views/book_notice.js)
    preview: { ids: [], wanted: '' },  // the lines the waited-for chapter preview speaks, its chapter id
    export: { running: false, files: [] },
    video: { backdrop: { path: '', name: '' }, exporting: false, status: null, result: '' },
    // Its narration: the run going on (null when none; `whole` for the whole book, else the
    // ids of the chapters it narrates), where it is (the chapter of the line it began last) and
    // the lines that failed since it began (line id → {error, lang, refused}).
    narration: { run: null, at: '', failures: new Map() },
  };
}

let state = fresh(null);
const watchers = [];

// The record of the open book (its `book` is null when none is open).
export function openState() {
  return state;
}

export function currentBook() {
  return state.book;
}

// Whether this record is still the open book's: a job's late answer for a book closed since
// is not drawn over another book.
export function stillOpen(record) {
  return record === state;
}

// `fn(record)` after another book (or none) was opened, before the book view draws.
export function onBookOpened(fn) {
  watchers.push(fn);
}

// `fn(record)` before the open book's record gives way to another book's (or none).
const closingWatchers = [];

export function onBookClosing(fn) {
  closingWatchers.push(fn);
}

// Makes `book` the open one (null: none), with its folders {audio, …}. What changed in the book
// open until now since its last store began (a take that landed while it was being stored on
// its way out) is stored before its record goes: nothing else would store it.
export function setOpenBook(book, paths = {}) {
  if (state.book && state.book !== book && firstUnstored) saveBook();
  for (const fn of closingWatchers) fn(state);
  state = fresh(book, paths);
  remember(book, book && lineCount(book) <= UNCHANGED_CHECK_LINES ? comparable(book) : '');
  for (const fn of watchers) fn(state);
  return state;
}

// Lines of the open book whose state changed, for the views that draw them: `fn(lines)`.
const lineWatchers = [];

export function onLinesChanged(fn) {
  lineWatchers.push(fn);
}

export function linesChanged(lines) {
  if (state.book) for (const fn of lineWatchers) fn(lines);
}

// A book that is not open, stored again with a change (a take of it that finished after it was
// closed): `fn(id, stats)`, for its card.
const storedWatchers = [];

export function onStoredBookChanged(fn) {
  storedWatchers.push(fn);
}

export function storedBookChanged(id, stats) {
  for (const fn of storedWatchers) fn(id, stats);
}

// The book is stored a moment after the last change (a burst of narrated takes or of edits is
// one write), and at once when it is closed or the page asks.
const STORE_DELAY_MS = 1500;
const STORE_MAX_WAIT_MS = 8000;
let storeTimer = null;
let firstUnstored = 0;
let storing = Promise.resolve();
let storeConflict = async () => {};

// `fn(doc, reply)` when the studio refused to store `doc` over a version that changed on disk
// since it was read, or whose folder moved or vanished (`reply.missing`): the view asks the
// person which stays.
export function onStoreConflict(fn) {
  storeConflict = fn;
}

// The open book's stored form as it was opened: a book closed or stored with no change since
// it was opened is not written again, so its card does not say it was changed when it was
// only looked at. Once a change was stored the check ends for that book (keeping it would
// write the book out twice more at every store of a narration run). Books longer than this
// are written without the check (the text to compare costs as much as storing it).
const UNCHANGED_CHECK_LINES = 20000;
let asOpened = { book: null, text: '' };

function remember(book, text) {
  asOpened = { book, text };
}

// The text compared: the stored form less the empty sound settings the views add to a book,
// its chapters and lines as they draw them (they change nothing).
const comparable = (book) => storedBookAsIs(book, (k, v) =>
  (k === 'sound' && v && typeof v === 'object' && !Array.isArray(v) && !Object.keys(v).length ? undefined : v));

function lineCount(book) {
  return (book.chapters ?? []).reduce((n, c) => n + (c.lines?.length ?? 0), 0);
}

// `changed`: a change was announced (saveSoon) since the last store.
async function store(doc, changed) {
  const checked = !changed && asOpened.book === doc && asOpened.text;
  if (checked && comparable(doc) === asOpened.text) return;
  if (asOpened.book === doc) remember(null, '');
  const r = await call('bookSave', { id: doc.id, json: storedBook(doc) });
  if (r?.conflict) await storeConflict(doc, r);
  else if (r?.ok === false) {
    // Not on the disk: the open book is stored again at its next change or close.
    if (state.book === doc && !firstUnstored) firstUnstored = Date.now();
    storeRefused(r, doc);
  }
}

// The studio refused to store a book (`reply` {ok: false, reason, detail}; a book moved to the
// Trash meanwhile is not stored, and that is no failure): `fn(doc, reason, detail)` tells the
// person why.
let refusedWatcher = () => {};
export function onStoreRefused(fn) {
  refusedWatcher = fn;
}

export function storeRefused(reply, doc) {
  if (reply?.trashed === true) return;
  const reason = ['diskFull', 'readOnly', 'missing', 'error'].includes(reply?.reason) ? reply.reason : 'error';
  const detail = typeof reply?.detail === 'string' ? reply.detail.trim() : '';
  refusedWatcher(doc, reason, detail);
}

export function saveBook() {
  clearTimeout(storeTimer);
  storeTimer = null;
  const changed = firstUnstored !== 0;
  firstUnstored = 0;
  const doc = state.book;
  if (!doc) return storing;
  storing = storing.then(() => store(doc, changed)).catch(() => {});
  return storing;
}

// `fn()` once every store asked for before has ended, before any asked for after: the stores
// of closed books' takes (views/narration.js) and of the open book take turns, so one never
// writes a version read before the other's write landed.
export function afterStores(fn) {
  storing = storing.then(fn).catch(() => {});
  return storing;
}

// The stored book `id`, read once every store asked for before has landed: the last changes of
// the book just closed, the takes of closed books. A read that overtook them would open a copy
// without them, and store it over them.
export function loadStored(id) {
  return afterStores(() => call('bookLoad', { id }));
}

export function saveSoon() {
  if (!state.book) return;
  const now = Date.now();
  if (!firstUnstored) firstUnstored = now;
  clearTimeout(storeTimer);
  const wait = Math.max(0, Math.min(STORE_DELAY_MS, firstUnstored + STORE_MAX_WAIT_MS - now));
  storeTimer = setTimeout(saveBook, wait);
}
