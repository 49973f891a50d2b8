// What narration events do to a book's lines, and the takes of books no longer open written into
// their stored book: the write takes its turn with the open book's stores (afterStores), so it
// reads the book as the page last stored it, and the page never stores over it a version read
// before it landed.
import { call } from './bridge.js';
import { t } from './i18n.js';
import { storedBook, dropTakeFacts } from './book.js';
import { afterStores, storedBookChanged, storeRefused } from './open_book.js';
import { busy } from './narration_requests.js';

// A worker's event on the line it speaks. An answer told again to a page loaded again lands on a
// line that has no take yet and still has the words it said (the page before may have stored
// the line before it asked for it); a line changed since keeps its state.
export function apply(line, ev) {
  if (ev.replayed && (line.status === 'done' || (typeof ev.text === 'string' ? line.text !== ev.text : !busy(line)))) return;
  if (ev.state === 'start') line.status = 'narrating';
  else if (ev.state === 'done') {
    line.status = 'done';
    delete line.error;
    // The take's length times its video captions.
    if (Number.isFinite(ev.samples) && Number.isFinite(ev.sr) && ev.sr > 0) line.seconds = ev.samples / ev.sr;
    else dropTakeFacts(line);
  } else if (ev.state === 'error') {
    line.status = 'error';
    line.error = ev.reason || ev.error || t('engineFailed');
    dropTakeFacts(line);
  } else if (ev.state === 'queued' && busy(line)) {
    // The studio took the line back from its worker: it waits again.
    line.status = 'queued';
  }
}

// What the takes of closed books came to (request id → its last event), until the book is
// opened again: an opening that read the stored book before its write landed still shows them.
const late = new Map();

// The takes of books that are no longer open, by book id (line id → its last event), until their
// write: the takes that land while one is waiting its turn go in with it, so a run of many
// takes is a few writes, never a queue of them behind the open book.
const toStore = new Map();

export function applyToStoredBook(id, ev) {
  late.set(id, ev);
  const bookId = id.slice(0, id.indexOf('/'));
  const lineId = id.slice(bookId.length + 1);
  const waitingWrite = toStore.get(bookId);
  if (waitingWrite) return void waitingWrite.set(lineId, ev);
  toStore.set(bookId, new Map([[lineId, ev]]));
  afterStores(async () => {
    const events = toStore.get(bookId);
    toStore.delete(bookId);
    const doc = await call('bookLoad', { id: bookId });
    if (!Array.isArray(doc?.chapters)) return;
    let found = false;
    for (const c of doc.chapters) {
      for (const l of c.lines ?? []) {
        const e = events.get(l.id);
        if (!e) continue;
        apply(l, e);
        found = true;
      }
    }
    if (!found) return;
    // Stored as the open book is, with the counts its card shows.
    const reply = await call('bookSave', { id: bookId, json: storedBook(doc) });
    if (reply?.ok === false) return storeRefused(reply, doc);
    storedBookChanged(bookId, doc.stats);
  });
}

// A book just opened: the takes that landed since it was stored are its own (`lineOf(id)` finds
// the line of a request of it).
export function takeLateTakes(book, lineOf) {
  for (const [id, ev] of late) {
    if (!id.startsWith(`${book.id}/`)) continue;
    const found = lineOf(id);
    if (found) apply(found.line, ev);
    late.delete(id);
  }
}
