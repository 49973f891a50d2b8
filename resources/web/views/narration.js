// Narration of a book's lines: the requests in flight, Pause, Resume and Cancel, and the takes
// that finish after their book was closed, written into the stored book. What the open book's
// run is (its lines, where it is, what failed) and whether narration is paused are kept in the
// open book's store (open_book.js); a closed book's run keeps them here until it is opened
// again. Lines a book holds queued with no request behind them (the studio quit, or stopped,
// during its run) are a paused run of that book: Resume narrates them, Cancel lets them go.
import { call, on, queuedAll } from '../bridge.js';
import { t, showText } from '../i18n.js';
import { showStatus, endStatus, clearDone } from '../status_bar.js';
import { synthJob, storedBook, chapterLang, lineLang, voiceOfLine, dropTakeFacts, bookStats } from '../book.js';
import { failureGroups } from '../narration_failures.js';
import {
  openState, stillOpen, onBookOpened, onBookClosing, saveBook, saveSoon, afterStores, linesChanged,
  storedBookChanged, narrationPaused, setNarrationPaused,
} from '../open_book.js';
import { noteRun, endRun, runOf, otherRuns, runsTouched } from '../narration_runs.js';
import { drawRunFoot, runFootSoon, wireRunFoot } from '../run_foot.js';
import { setStatus } from './book_status.js';
import { installedVoices, voiceInstalled } from './tuning.js';
import { logEvent } from './log.js';
import { $ } from '../dom.js';
import { onceAFrame } from '../frame.js';

// "<book id>/<line id>" of every line this page asked for and has no answer for yet, with the
// status the line had before, which a cancel gives back.
const inFlight = new Map();
// What the takes of closed books came to, until the book is opened again: an opening that read
// the stored book before its write landed still shows them.
const late = new Map();
// The language of each request in flight, for the summary of what failed, and its chapter's id and
// title, for where the run of a closed book is.
const langOf = new Map();
const chapterOfRequest = new Map();
// The runs of closed books (book id → the open record's `narration`), while lines of theirs
// wait: opened again, the book goes on with the run it had, and its end counts what it left.
const kept = new Map();
// The runs that ended while their book was closed (book id → the run's `narration`): the book
// opened next tells once what its run did, as it would have told it open.
const endedClosed = new Map();

const busy = (line) => line.status === 'queued' || line.status === 'narrating';
const requestId = (book, line) => `${book.id}/${line.id}`;

// The open book's lines by id, each with its chapter, so that a take's event finds its line
// without a search; made again for another book or after the book's lines changed (reshaped()).
let index = { book: null, lines: null };

export function reshaped() {
  index = { book: null, lines: null };
}

function lineOf(book, id) {
  if (!book || typeof id !== 'string' || !id.startsWith(`${book.id}/`)) return null;
  if (index.book !== book) {
    index = { book, lines: new Map() };
    for (const c of book.chapters ?? []) for (const l of c.lines ?? []) index.lines.set(l.id, { line: l, chapter: c });
  }
  return index.lines.get(id.slice(book.id.length + 1)) ?? null;
}

function busyLines(book) {
  return book ? book.chapters.flatMap((c) => c.lines).filter(busy) : [];
}

function anyBusy(book) {
  return !!book && book.chapters.some((c) => c.lines.some(busy));
}

// The lines of the book that wait with no request behind them: its held run.
function heldLines(book) {
  return busyLines(book).filter((l) => !inFlight.has(requestId(book, l)));
}

// A worker's event on the line it speaks. An answer told again to a page loaded again lands on a
// line that has no take yet and still has the words it said (the page before may have stored
// the line before it asked for it); a line changed since keeps its state.
function apply(line, ev) {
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

// The takes of books that are no longer open, by book id (line id → its last event), until their
// write: the takes that land while one is waiting its turn go in with it, so a run of many
// takes is a few writes, never a queue of them behind the open book.
const toStore = new Map();

// A take of a book that is no longer open: the stored book learns its state. The write takes its
// turn with the open book's stores (afterStores), so it reads the book as the page last stored
// it when it was closed, and the page never stores over it a version read before it landed.
function applyToStoredBook(id, ev) {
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
    await call('bookSave', { id: bookId, json: storedBook(doc) });
    storedBookChanged(bookId, doc.stats);
  });
}

// A worker's event on a line of a closed book: its run's count and place follow at once (the
// stored book learns it a moment later), and what failed is kept for the end of the run.
function closedBookEvent(bookId, ev) {
  const run = runOf(bookId);
  if (ev.state === 'start') {
    const chapter = chapterOfRequest.get(ev.id);
    if (!chapter) return;
    const narration = kept.get(bookId);
    if (narration?.run) narration.at = chapter.id;
    if (run) noteRun(bookId, { chapter: chapter.title });
    return;
  }
  if (ev.state !== 'done' && ev.state !== 'error') return;
  applyToStoredBook(ev.id, ev);
  if (ev.state === 'done' && run) noteRun(bookId, { done: run.done + 1 });
  if (ev.state === 'error') {
    const lineId = ev.id.slice(bookId.length + 1);
    kept.get(bookId)?.failures.set(lineId, { error: ev.reason || ev.error || t('engineFailed'), lang: langOf.get(ev.id) });
  }
}

function onVoice(ev) {
  if (typeof ev.id !== 'string') return;
  const finished = ev.state === 'done' || ev.state === 'error';
  const open = openState();
  const book = open.book;
  const found = lineOf(book, ev.id);
  if (found) {
    const { line, chapter } = found;
    apply(line, ev);
    // Where the run is: the chapter of the line it began last.
    if (ev.state === 'start' && open.narration.run) open.narration.at = chapter.id;
    linesChanged([line]);
    if (finished) saveSoon();
    if (ev.state === 'error' && inFlight.has(ev.id)) {
      const lang = langOf.get(ev.id) ?? lineLang(book, chapter, line);
      open.narration.failures.set(line.id, { error: line.error, lang });
    }
  } else if (inFlight.has(ev.id)) closedBookEvent(ev.id.slice(0, ev.id.indexOf('/')), ev);
  if (finished) {
    inFlight.delete(ev.id);
    langOf.delete(ev.id);
    chapterOfRequest.delete(ev.id);
    if (book && ev.id.startsWith(`${book.id}/`)) runEndedSoon(open);
    // The book's last take: its run is over, open or not.
    const bookId = ev.id.slice(0, ev.id.indexOf('/'));
    if (bookId && !waitingId(bookId) && bookId !== book?.id) closedRunEnded(bookId);
  }
  controlsSoon();
}

// Whether any line of this book still waits for its take.
function waiting(book) {
  return waitingId(book.id);
}

function waitingId(bookId) {
  for (const id of inFlight.keys()) if (id.startsWith(`${bookId}/`)) return true;
  return false;
}

// The open book's run as the other views and the window's foot know it: its counts, the chapter
// it is in while a line of it waits, and whether it is held; none once nothing waits.
function syncOpenRun() {
  const { book, narration } = openState();
  if (book) syncRun(book, narration);
}

function syncRun(book, narration) {
  if (!anyBusy(book)) return endRun(book.id);
  const { lines, done } = bookStats(book);
  const chapter = book.chapters.find((c) => c.id === narration.at);
  noteRun(book.id, {
    title: book.title || t('untitled'), lines, done, chapter: chapter?.title ?? runOf(book.id)?.chapter ?? '',
    held: !waiting(book), paused: !waiting(book) || null,
  });
}

function inRun(run, chapter) {
  return run.whole || run.chapters.has(chapter.id);
}

// What the run leaves not narrated, as the book has it now: the lines that failed, and the lines
// of the chapters it narrated that have no take (added, changed or brought back after their
// chapter was narrated), so that the numbers told are those of the book.
function leftByRun(book, narration) {
  const left = [];
  for (const c of book.chapters) {
    for (const l of c.lines) {
      if (l.status === 'done') continue;
      const failed = narration.failures.get(l.id);
      if (failed && l.status === 'error') left.push(failed);
      else if (!narration.run || !inRun(narration.run, c)) continue;
      else if (l.status === 'error') left.push({ error: l.error, lang: lineLang(book, c, l) });
      else left.push({ left: true, empty: !l.text.trim(), lang: lineLang(book, c, l) });
    }
  }
  return left;
}

// At the end of a run (nothing of the open book in flight any more), the lines it leaves not
// narrated are summed up in words in the book's status line.
function runEnded(open) {
  const { book, narration } = open;
  // Lines still wait: in the studio, or held until the person resumes them.
  if (waiting(book) || anyBusy(book)) return;
  const left = leftByRun(book, narration);
  open.narration = { run: null, at: '', failures: new Map() };
  // Ended while the book was being stored on its way out: told again when it is opened next.
  if (open.leaving && narration.run) open.endedLeaving = narration;
  if (left.length) tellRunEnd('narrationFailed', failureGroups(left));
}

// The last line of a closed book's run is over: its run ends, and what it did waits for the
// book to be opened again.
function closedRunEnded(bookId) {
  endRun(bookId);
  const narration = kept.get(bookId);
  kept.delete(bookId);
  if (narration?.run) endedClosed.set(bookId, narration);
}

// The book opened after its run ended while it was closed: its status line and the window's
// foot say once how many of its lines are narrated, and what the run could not narrate, as the
// end of the run says it in an open book (the book's lines, with the takes that landed, are
// those it had at the end).
function tellEndedClosed(book, narration) {
  const { lines, done } = bookStats(book);
  tellRunEnd('narrationEndedClosed', done, lines, failureGroups(leftByRun(book, narration)));
}

// What ended a run badly (or what a run that ended while its book was closed did), in the
// book's status line and at the window's foot, where "Ready" would otherwise say all went well;
// the next run, or another book, takes it away.
const RUN_END_KEYS = ['narrationFailed', 'noEngine', 'narrationEndedClosed'];
// What the book's status line says of a run that is over.
const RUN_OVER_KEYS = [...RUN_END_KEYS, 'narrationCancelled'];
function tellRunEnd(key, ...details) {
  setStatus(key, ...details);
  showStatus(key, ...details);
}

// Takes end many a second: the check waits for the events delivered together.
let endTimer = null;
function runEndedSoon(open) {
  clearTimeout(endTimer);
  endTimer = setTimeout(() => {
    endTimer = null;
    if (stillOpen(open)) runEnded(open);
  }, 0);
}

// A run begins, or one going on takes more lines: `scope` {whole} for the whole book, {chapters:
// [ids]} for chapters, nothing for single lines.
function joinRun(open, scope) {
  const narration = open.narration;
  // A run that ended while the book was being left is over: this one is told in its place.
  delete open.endedLeaving;
  narration.run ??= { whole: false, chapters: new Set() };
  if (scope?.whole) narration.run.whole = true;
  for (const id of scope?.chapters ?? []) narration.run.chapters.add(id);
}

// The word a line of `lang` is failed with when no installed voice speaks it: the fast worker's
// own report for a language it has no voice of, so the line, the end of the run and the
// activity log say it alike, in the page's language, whoever refused the line.
const NO_VOICE = { ar: 'no arabic model', en: 'no english model' };

// Each line with the voice of its language (its own, else its chapter's); a line no installed
// voice speaks is told so instead of being sent. `scope` as joinRun takes it: lines added to the
// chapters of a run while it goes on are narrated by it (see narrateNewLines).
export function narrateLines(lines, scope = null) {
  const open = openState();
  const { book } = open;
  // The studio's narration is paused with another book's lines in its queue: this book's would
  // wait behind them. The person resumes it first (the view's statement of the paused queue
  // offers Resume). (A held run has nothing in the studio's queue: it is in no one's way.)
  const pausedFor = narrationPaused() && !waiting(book) ? otherRuns(book.id).find((r) => !r.held) ?? null : null;
  if (pausedFor) {
    // The book's status line sits below its lines, out of sight in a long chapter: the foot
    // says it too, so the click is never met by nothing.
    setStatus('runPausedElsewhere', pausedFor.title);
    return showStatus('runPausedElsewhere', pausedFor.title);
  }
  // Paused with no run left to resume (its last line ended while paused): the studio goes on.
  if (narrationPaused() && !pausedFor && !waiting(book)) {
    call('synthResume');
    setNarrationPaused(false);
  }
  const chapterOf = new Map();
  for (const c of book.chapters) for (const l of c.lines) chapterOf.set(l, c);
  const available = installedVoices();
  joinRun(open, scope);
  return narrate(open, lines, (line) => {
    const chapter = chapterOf.get(line);
    const lang = lineLang(book, chapter, line);
    const voice = voiceOfLine(book, line, chapter, available);
    // The voice it falls to is not installed (an Arabic book's pack voice with no Arabic pack)
    // and no other voice of its language is: its worker would only refuse it.
    const missing = !voice || (voiceInstalled(voice) === false && !available?.some((v) => v.lang === lang));
    return missing ? { error: NO_VOICE[lang], lang } : { chapter, voice };
  }, chapterOf);
}

// A request of more lines than this is drawn first and sent after: the run's controls (Pause
// in the place of "Narrate book") and the rows in view show it in the frame of the click, and
// the voices, settings and jobs of thousands of lines are worked out after that frame.
const DRAWN_FIRST = 200;

// The lines of a request drawn first, until it is sent: request id → the request's token, so
// that a line cancelled (or asked for anew) meanwhile is not sent by the first request.
const starting = new Map();

// Resolves once the page has drawn what it changed (a page out of sight draws no frames: it
// goes on after a while all the same).
function afterFrame() {
  return new Promise((resolve) => {
    const late = setTimeout(resolve, 500);
    requestAnimationFrame(() => setTimeout(() => {
      clearTimeout(late);
      resolve();
    }, 0));
  });
}

// A big request's run shown at once: its lines queued in flight, the controls and the foot
// drawn. `was` keeps each line's status before, which a cancel gives back.
function showRunStarting(open, lines, chapterOf, token) {
  const { book, narration } = open;
  for (const key of RUN_END_KEYS) endStatus(key);
  if ([...RUN_OVER_KEYS, 'narrationHeld'].includes(open.status?.[0])) setStatus(null);
  for (const l of lines) {
    const id = requestId(book, l);
    const chapter = chapterOf.get(l);
    token.was.set(l, l.status === 'done' ? 'done' : 'new');
    inFlight.set(id, token.was.get(l));
    chapterOfRequest.set(id, { id: chapter?.id ?? '', title: chapter?.title ?? '' });
    starting.set(id, token);
    l.status = 'queued';
    delete l.error;
  }
  linesChanged(lines);
  clearDone();
  if (!narration.at) narration.at = chapterOf.get(lines[0])?.id ?? '';
  syncOpenRun();
  renderNarrationControls();
  drawRunFoot();
}

// Queues these lines, except those already queued or being narrated. `voiceOf(line)` answers
// {chapter, voice} (the voice key it is narrated with) or {error, lang} when no voice of the
// line's language can speak it. Pause, Resume and Cancel act on a big request while it is
// being prepared as on one the studio has: Pause pauses the studio, which then keeps the lines
// waiting; a line cancelled is not sent.
async function narrate(open, lines, voiceOf, chapterOf) {
  const { book, narration } = open;
  let asked = lines.filter((l) => !(busy(l) && inFlight.has(requestId(book, l))));
  const token = asked.length > DRAWN_FIRST ? { was: new Map() } : null;
  if (token) {
    showRunStarting(open, asked, chapterOf, token);
    await afterFrame();
    const ours = (l) => starting.get(requestId(book, l)) === token;
    const still = asked.filter((l) => ours(l) && inFlight.has(requestId(book, l)) && l.status === 'queued');
    for (const l of asked) if (ours(l)) starting.delete(requestId(book, l));
    asked = still;
    if (!asked.length) return;
  }
  // The open book's lines and run are drawn; a book closed meanwhile keeps its run (keepRun).
  const shown = () => !token || stillOpen(open);
  const todo = [];
  const refused = [];
  for (const l of asked) {
    const how = voiceOf(l) ?? {};
    if (how.error) {
      inFlight.delete(requestId(book, l));
      chapterOfRequest.delete(requestId(book, l));
      l.status = 'error';
      l.error = how.error;
      dropTakeFacts(l);
      refused.push(l);
      narration.failures.set(l.id, { refused: true, error: l.error, lang: how.lang ?? chapterLang(book, chapterOf.get(l)) });
    } else todo.push([l, how]);
  }
  if (refused.length) {
    if (shown()) {
      linesChanged(refused);
      saveSoon();
    } else for (const l of refused) applyToStoredBook(requestId(book, l), { state: 'error', error: l.error });
    for (const l of refused) logEvent({ event: 'voice', state: 'error', id: requestId(book, l), error: l.error });
  }
  if (!todo.length) {
    if (!token) return runEnded(open);
    if (!stillOpen(open)) {
      if (!waiting(book)) closedRunEnded(book.id);
      return;
    }
    runEnded(open);
    syncOpenRun();
    renderNarrationControls();
    return drawRunFoot();
  }
  // What was said of a run before is over, and a held run is held no more.
  if (!token) {
    for (const key of RUN_END_KEYS) endStatus(key);
    if ([...RUN_OVER_KEYS, 'narrationHeld'].includes(open.status?.[0])) setStatus(null);
  }
  const jobs = todo.map(([l, how]) => synthJob(book, l, how.chapter, how.voice));
  todo.forEach(([l, how], i) => {
    inFlight.set(requestId(book, l), token?.was.get(l) ?? (l.status === 'done' ? 'done' : 'new'));
    langOf.set(requestId(book, l), jobs[i].lang);
    chapterOfRequest.set(requestId(book, l), { id: how.chapter?.id ?? '', title: how.chapter?.title ?? '' });
    narration.failures.delete(l.id);
    l.status = 'queued';
    delete l.error;
  });
  const queued = todo.map(([l]) => l);
  if (!token) {
    linesChanged(queued);
    // A new action: what the foot said of the last one goes, and the run's progress shows there.
    clearDone();
    if (!narration.at) narration.at = chapterOf.get(queued[0])?.id ?? '';
  }
  if (shown()) {
    syncOpenRun();
    renderNarrationControls();
    drawRunFoot();
  }
  const reply = await call('synth', { jobs });
  if (!queuedAll(reply, jobs.length)) {
    // Lines the studio did not take (a request it could not read) wait for nothing.
    const why = reply?.ok === true || reply?.reason === 'badArgs' ? t('requestNotRead') : t('noEngine');
    for (const l of queued) {
      inFlight.delete(requestId(book, l));
      langOf.delete(requestId(book, l));
      chapterOfRequest.delete(requestId(book, l));
      l.status = 'error';
      l.error = why;
      dropTakeFacts(l);
    }
    if (stillOpen(open)) open.narration = { run: null, at: '', failures: new Map() };
    else kept.delete(book.id);
    if (!waiting(book)) endRun(book.id);
    linesChanged(queued);
    if (stillOpen(open)) tellRunEnd('noEngine');
    renderNarrationControls();
  }
}

// After an edit while the open book's run goes on: the lines with words and no take in the
// chapters it still has to narrate, or is narrating (from the one it is in, or the first with a
// line still waiting), are narrated by it too. Those of chapters it has passed are left to the
// end of the run, which counts them.
export function narrateNewLines() {
  const open = openState();
  const { book, narration } = open;
  if (!book || !narration.run || !waiting(book)) return;
  const chapters = book.chapters;
  let from = chapters.findIndex((c) => c.lines.some((l) => busy(l) && inFlight.has(requestId(book, l))));
  const at = chapters.findIndex((c) => c.id === narration.at);
  if (at >= 0 && (from < 0 || at < from)) from = at;
  const lines = [];
  chapters.forEach((c, i) => {
    if (i < Math.max(0, from) || !inRun(narration.run, c)) return;
    for (const l of c.lines) if (l.status === 'new' && l.text.trim() && !inFlight.has(requestId(book, l))) lines.push(l);
  });
  if (lines.length) narrateLines(lines);
}

// Lines whose narration the editor cancelled: they need narrating anew, nothing to give back.
export function forget(ids) {
  for (const id of ids) {
    inFlight.delete(id);
    langOf.delete(id);
    chapterOfRequest.delete(id);
  }
  const open = openState();
  if (open.book) {
    runEndedSoon(open);
    syncOpenRun();
  }
  renderNarrationControls();
}

// A book just opened: the takes that landed since it was stored are its own, a line still queued
// or narrating that no request stands behind (left so by a studio that quit during the run)
// waits in the book's held run (see takeUpRun), a line the studio still narrates waits for it
// whatever the stored book says (it was stored before it was asked for), and a line without a
// take keeps no facts of one.
export function settleOpenedBook(book) {
  for (const [id, ev] of late) {
    const found = lineOf(book, id);
    if (found) apply(found.line, ev);
    if (id.startsWith(`${book.id}/`)) late.delete(id);
  }
  for (const l of heldLines(book)) l.status = 'queued';
  for (const c of book.chapters) {
    for (const l of c.lines) {
      if (!busy(l) && inFlight.has(requestId(book, l))) l.status = 'queued';
      if (l.status !== 'done') dropTakeFacts(l);
    }
  }
}

// Before the page says "ready": what the studio holds of the narration of the page that was
// here before this one (its process ended, or it was loaded again). The lines of its requests
// (`ids`) are in flight here too, so their takes land as this page's own and Resume never asks
// for them again; the last answers it was given (`answers`, which it may not have stored) land
// as they would have there, on lines still waiting for them; narration is paused when the
// studio's is. A line no request stands behind is left to the book's held run.
export function takeUpRequests({ ids, answers, paused }) {
  const lineRequest = (id) => typeof id === 'string' && !id.startsWith('preview:') && id.indexOf('/') > 0;
  for (const id of Array.isArray(ids) ? ids : []) if (lineRequest(id) && !inFlight.has(id)) inFlight.set(id, 'new');
  for (const ev of Array.isArray(answers) ? answers : []) {
    if (!lineRequest(ev?.id) || inFlight.has(ev.id) || (ev.state !== 'done' && ev.state !== 'error')) continue;
    inFlight.set(ev.id, 'new');
    onVoice({ ...ev, replayed: true });
  }
  if (paused) setNarrationPaused(true);
}

// The book opened goes on with its run: the one it had when it was closed while lines of it
// still waited, and its held lines, which are a run paused until the person resumes or cancels
// it.
function takeUpRun(record) {
  const { book } = record;
  const had = kept.get(book.id);
  kept.delete(book.id);
  const ended = endedClosed.get(book.id);
  endedClosed.delete(book.id);
  if (!anyBusy(book)) return void (ended && tellEndedClosed(book, ended));
  if (had) record.narration = had;
  const held = heldLines(book);
  // The lines of no run of this page's: those held, and those the page before it asked for.
  const runless = new Set(had ? held : busyLines(book));
  if (!runless.size) return syncRun(book, record.narration);
  const narration = record.narration;
  narration.run ??= { whole: false, chapters: new Set() };
  const chapters = book.chapters.filter((c) => c.lines.some((l) => runless.has(l)));
  for (const c of chapters) if (!narration.run.whole) narration.run.chapters.add(c.id);
  narration.at ||= chapters[0]?.id ?? '';
  if (!waiting(book)) setStatus('narrationHeld');
  syncRun(book, narration);
}

// A book closed while lines of it wait: its run goes on (or stays held) with the counts it had,
// and the failures and the place of its run are kept for when it is opened again.
function keepRun(record) {
  const { book } = record;
  if (book && record.endedLeaving && !anyBusy(book)) endedClosed.set(book.id, record.endedLeaving);
  if (!book || !anyBusy(book)) return;
  kept.set(book.id, record.narration);
  syncRun(book, record.narration);
}

// The open book's narration cancelled (before it is closed for good).
export function cancelNarration() {
  return cancel();
}

async function cancel() {
  const open = openState();
  const lines = busyLines(open.book);
  if (!lines.length) return;
  const { book } = open;
  // Only this book's requests: a voice being made for the person goes on. The studio is paused
  // no more when it was paused for this run; a held run leaves another book's pause alone.
  const resume = narrationPaused() && (waiting(book) || !otherRuns(book.id).some((r) => !r.held));
  await call('synthCancel', { ids: lines.map((l) => requestId(book, l)) });
  if (resume) {
    await call('synthResume');
    setNarrationPaused(false);
  }
  for (const l of lines) {
    l.status = inFlight.get(requestId(book, l)) ?? 'new';
    if (l.status !== 'done') dropTakeFacts(l);
    inFlight.delete(requestId(book, l));
    langOf.delete(requestId(book, l));
    chapterOfRequest.delete(requestId(book, l));
  }
  open.narration = { run: null, at: '', failures: new Map() };
  if (!waiting(book)) endRun(book.id);
  runsTouched();
  linesChanged(lines);
  saveBook();
  if (stillOpen(open)) setStatus('narrationCancelled');
  renderNarrationControls();
}

// A book moved to the Trash: the studio dropped its requests, so none of its lines waits for a
// take here any more (brought back and opened, its lines left queued are a held run), its run is
// over, and a pause made for its run is lifted as its Cancel lifts it. The takes that landed
// before stay known (late) for when it is opened again.
export async function bookTrashed(bookId) {
  const prefix = `${bookId}/`;
  const had = waitingId(bookId);
  for (const map of [inFlight, langOf, chapterOfRequest]) {
    for (const id of [...map.keys()]) if (id.startsWith(prefix)) map.delete(id);
  }
  kept.delete(bookId);
  endedClosed.delete(bookId);
  endRun(bookId);
  if (narrationPaused() && (had || !otherRuns(bookId).some((r) => !r.held))) {
    await call('synthResume');
    setNarrationPaused(false);
  }
  runsTouched();
  renderNarrationControls();
  drawRunFoot();
}

async function pause() {
  const r = await call('synthPause');
  if (!r?.ok) return;
  setNarrationPaused(true);
  setStatus('narrationPaused');
  syncOpenRun();
  runsTouched();
  renderNarrationControls();
  drawRunFoot();
}

// A take found the disk full: the studio paused the narration with the line kept queued, so
// it goes on once the person has freed space and resumes.
function onDiskFull(ev) {
  if (!ev.paused) return;
  setNarrationPaused(true);
  const folder = String(ev.folder ?? '');
  setStatus('narrationDiskFull', folder);
  showStatus('narrationDiskFull', folder);
  runsTouched();
  renderNarrationControls();
}

async function resume() {
  // A held run: its lines are asked for again (narrateLines says so when another book's paused
  // run is in the way).
  const held = heldLines(openState().book);
  if (held.length) return narrateLines(held);
  await resumeNarration();
}

// The studio's narration goes on, for every book whose lines wait in its queue (the open book's
// Resume, or that of the statement of the paused queue in another book's view).
export async function resumeNarration() {
  await call('synthResume');
  setNarrationPaused(false);
  if (['narrationPaused', 'narrationDiskFull', 'runPausedElsewhere'].includes(openState().status?.[0])) setStatus(null);
  endStatus('narrationDiskFull');
  endStatus('runPausedElsewhere');
  runsTouched();
  renderNarrationControls();
  drawRunFoot();
}

// Drawn at most once a frame: a take's events come many a second.
const controlsSoon = onceAFrame(() => {
  syncOpenRun();
  renderNarrationControls();
});

// The open book's own run on its controls; another book's paused run is not this book's (it is
// told apart, views/other_runs.js). Pause and Resume take the place of "Narrate book" in one
// slot, and Cancel has a slot of its own that keeps its room while hidden (styles.css), so no
// control moves when a run begins and the second click of a double click lands on Pause.
export function renderNarrationControls() {
  const book = openState().book;
  const working = anyBusy(book);
  // Paused: the studio's queue waits, or the book's lines are held with nothing in flight.
  const paused = working && (narrationPaused() || !waiting(book));
  $('narrate-book').hidden = working;
  $('narrate-pause').hidden = !working || paused;
  // Paused narration shows on the narrate controls themselves, not only in the job line.
  const resume = $('narrate-resume');
  resume.hidden = !paused;
  resume.classList.toggle('primary', paused);
  if (resume.dataset.i18n !== (paused ? 'narrateResumePaused' : 'narrateResume'))
    showText(resume, paused ? 'narrateResumePaused' : 'narrateResume');
  $('narrate-chapter').classList.toggle('primary', !paused);
  $('narrate-cancel').hidden = !working;
}

export function wireNarration() {
  on('voice', onVoice);
  on('diskFull', onDiskFull);
  // What the window's foot said of the run of the book open before is not another book's.
  onBookOpened((record) => {
    // The lines of a book closed are no longer looked up: its index does not keep it alive.
    if (!record.book) reshaped();
    for (const key of RUN_END_KEYS) endStatus(key);
    clearDone();
    if (record.book) takeUpRun(record);
    runFootSoon();
  });
  onBookClosing(keepRun);
  wireRunFoot();
  // The second click of a double click on "Narrate book" finds Pause in its place: a double
  // click is no way to use these, and only its first click counts.
  const once = (fn) => (e) => (e.detail > 1 ? undefined : fn());
  $('narrate-pause').onclick = once(pause);
  $('narrate-resume').onclick = once(resume);
  $('narrate-cancel').onclick = once(cancel);
  renderNarrationControls();
}
