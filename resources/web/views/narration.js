// Narration of a book's lines: the requests in flight, Pause, Resume and Cancel, and the takes
// that finish after their book was closed, written into the stored book.
import { call, on } from '../bridge.js';
import { t, showText } from '../i18n.js';
import { showStatus, endStatus } from '../status_bar.js';
import { synthJob, storedBook, chapterLang } from '../book.js';
import { failureGroups } from '../narration_failures.js';
import { updateCard } from './library.js';
import { $ } from '../dom.js';

// "<book id>/<line id>" of every line this page asked for and has no answer for yet, with the
// status the line had before, which a cancel gives back.
const inFlight = new Map();
let paused = false;
let view = { book: () => null, changed: () => {}, report: () => {} };
let storedWrites = Promise.resolve();
// What the takes of closed books came to, until the book is opened again: an opening that read
// the stored book before its write landed still shows them.
const late = new Map();
// The lines of the open book that failed since its narration last had nothing in flight,
// {error, lang, refused}; and the language of each request in flight, for that summary.
let failures = [];
const langOf = new Map();

const busy = (line) => line.status === 'queued' || line.status === 'narrating';
const requestId = (book, line) => `${book.id}/${line.id}`;

// The open book's lines by id, so that a take's event finds its line without a search; made
// again for another book or after the book's lines changed (reshaped()).
let index = { book: null, lines: null };

export function reshaped() {
  index = { book: null, lines: null };
}

function lineOf(book, id) {
  if (!book || typeof id !== 'string' || !id.startsWith(`${book.id}/`)) return null;
  if (index.book !== book) {
    index = { book, lines: new Map() };
    for (const c of book.chapters ?? []) for (const l of c.lines ?? []) index.lines.set(l.id, l);
  }
  return index.lines.get(id.slice(book.id.length + 1)) ?? null;
}

function busyLines(book) {
  return book ? book.chapters.flatMap((c) => c.lines).filter(busy) : [];
}

// A worker's event on the line it speaks.
function apply(line, ev) {
  if (ev.state === 'start') line.status = 'narrating';
  else if (ev.state === 'done') {
    line.status = 'done';
    delete line.error;
    // The take's length times its video captions.
    if (Number.isFinite(ev.samples) && Number.isFinite(ev.sr) && ev.sr > 0) line.seconds = ev.samples / ev.sr;
  } else if (ev.state === 'error') {
    line.status = 'error';
    line.error = ev.reason || ev.error || t('engineFailed');
  }
}

// A take of a book that is no longer open: the stored book learns its state, one write at a time.
function applyToStoredBook(id, ev) {
  late.set(id, ev);
  const bookId = id.slice(0, id.indexOf('/'));
  storedWrites = storedWrites.then(async () => {
    const doc = await call('bookLoad', { id: bookId });
    const lineId = id.slice(bookId.length + 1);
    const line = (doc?.chapters ?? []).flatMap((c) => c.lines ?? []).find((l) => l.id === lineId) ?? null;
    if (!line) return;
    apply(line, ev);
    // Stored as the open book is, with the counts its card shows.
    await call('bookSave', { id: bookId, json: storedBook(doc) });
    updateCard(bookId, doc.stats);
  }).catch(() => {});
}

function onVoice(ev) {
  if (typeof ev.id !== 'string') return;
  const finished = ev.state === 'done' || ev.state === 'error';
  const book = view.book();
  const line = lineOf(book, ev.id);
  if (line) {
    apply(line, ev);
    view.changed(finished, [line]);
    if (ev.state === 'error' && inFlight.has(ev.id)) failures.push({ error: line.error, lang: langOf.get(ev.id) });
  } else if (inFlight.has(ev.id) && finished) applyToStoredBook(ev.id, ev);
  if (finished) {
    inFlight.delete(ev.id);
    langOf.delete(ev.id);
    if (book && ev.id.startsWith(`${book.id}/`)) runEndedSoon(book);
  }
  controlsSoon();
}

// Whether any line of this book still waits for its take.
function waiting(book) {
  for (const id of inFlight.keys()) if (id.startsWith(`${book.id}/`)) return true;
  return false;
}

// At the end of a run (nothing of the open book in flight any more), the lines that failed
// are summed up in words in the book's status line.
function runEnded(book) {
  if (waiting(book) || !failures.length) return;
  const groups = failureGroups(failures);
  failures = [];
  tellRunEnd('narrationFailed', groups);
}

// What ended a run badly, in the book's status line and at the window's foot, where "Ready"
// would otherwise say all went well; the next run takes it away.
const RUN_END_KEYS = ['narrationFailed', 'noEngine'];
function tellRunEnd(key, ...details) {
  view.report(key, ...details);
  showStatus(key, ...details);
}

// Takes end many a second: the check waits for the events delivered together.
let endTimer = null;
function runEndedSoon(book) {
  clearTimeout(endTimer);
  endTimer = setTimeout(() => {
    endTimer = null;
    if (view.book() === book) runEnded(book);
  }, 0);
}

// Queues these lines, except those already queued or being narrated. `voiceOf(line)` answers
// {chapter, voice} (the voice key it is narrated with) or {error, lang} when no voice of the
// line's language can speak it.
export async function narrate(book, lines, voiceOf = () => ({})) {
  const todo = [];
  const refused = [];
  const refusedLang = new Map();
  let chapterOf = null;
  for (const l of lines) {
    if (busy(l)) continue;
    const how = voiceOf(l) ?? {};
    if (how.error) {
      l.status = 'error';
      l.error = how.error;
      refused.push(l);
      if (how.lang) refusedLang.set(l, how.lang);
    } else todo.push([l, how]);
  }
  if (refused.length) {
    view.changed(false, refused);
    if (!chapterOf) {
      chapterOf = new Map();
      for (const c of book.chapters) for (const l of c.lines) chapterOf.set(l, c);
    }
    for (const l of refused) failures.push({ refused: true, error: l.error, lang: refusedLang.get(l) ?? chapterLang(book, chapterOf.get(l)) });
  }
  if (!todo.length) return runEnded(book);
  for (const key of RUN_END_KEYS) endStatus(key);
  const jobs = todo.map(([l, how]) => synthJob(book, l, how.chapter, how.voice));
  todo.forEach(([l], i) => {
    inFlight.set(requestId(book, l), l.status === 'done' ? 'done' : 'new');
    langOf.set(requestId(book, l), jobs[i].lang);
    l.status = 'queued';
    delete l.error;
  });
  const queued = todo.map(([l]) => l);
  view.changed(false, queued);
  renderNarrationControls();
  const reply = await call('synth', { jobs });
  if (!reply?.ok) {
    for (const l of queued) {
      inFlight.delete(requestId(book, l));
      langOf.delete(requestId(book, l));
      l.status = 'error';
      l.error = t('noEngine');
    }
    failures = [];
    view.changed(false, queued);
    tellRunEnd('noEngine');
    renderNarrationControls();
  }
}

// Lines whose narration the editor cancelled: they need narrating anew, nothing to give back.
export function forget(ids) {
  for (const id of ids) inFlight.delete(id);
  renderNarrationControls();
}

// A book just opened: a line still queued or narrating that this page never asked for (left so
// by a studio that quit or crashed) has no request behind it any more.
export function settleOpenedBook(book) {
  // What failed in the book open before is not this book's to tell.
  failures = [];
  for (const [id, ev] of late) {
    const line = lineOf(book, id);
    if (line) apply(line, ev);
    if (id.startsWith(`${book.id}/`)) late.delete(id);
  }
  for (const l of busyLines(book)) if (!inFlight.has(requestId(book, l))) l.status = 'new';
}

// The open book's narration cancelled (before it is closed for good).
export function cancelNarration() {
  return cancel();
}

async function cancel() {
  const book = view.book();
  const lines = busyLines(book);
  if (!lines.length) return;
  // Only this book's requests: a voice being made for the person goes on.
  await call('synthCancel', { ids: lines.map((l) => requestId(book, l)) });
  if (paused) await call('synthResume');
  paused = false;
  for (const l of lines) {
    l.status = inFlight.get(requestId(book, l)) ?? 'new';
    inFlight.delete(requestId(book, l));
    langOf.delete(requestId(book, l));
  }
  failures = [];
  view.changed(true, lines);
  view.storeNow?.();
  view.report('narrationCancelled');
  endStatus('narrationPausedBar');
  renderNarrationControls();
}

async function pause() {
  const r = await call('synthPause');
  if (!r?.ok) return;
  paused = true;
  view.report('narrationPaused');
  showStatus('narrationPausedBar');
  renderNarrationControls();
}

// A take found the disk full: the studio paused the narration with the line kept queued, so
// it goes on once the person has freed space and resumes.
function onDiskFull(ev) {
  if (!ev.paused) return;
  paused = true;
  const folder = String(ev.folder ?? '');
  view.report('narrationDiskFull', folder);
  showStatus('narrationDiskFull', folder);
  renderNarrationControls();
}

async function resume() {
  await call('synthResume');
  paused = false;
  view.report('');
  endStatus('narrationPausedBar');
  endStatus('narrationDiskFull');
  renderNarrationControls();
}

// Drawn at most once a frame: a take's events come many a second.
let controlsFrame = 0;
function controlsSoon() {
  if (controlsFrame) return;
  controlsFrame = requestAnimationFrame(() => {
    controlsFrame = 0;
    renderNarrationControls();
  });
}

export function renderNarrationControls() {
  const book = view.book();
  const working = !!book && book.chapters.some((c) => c.lines.some(busy));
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

// hooks: book() the open book or null; changed(finished, lines) after these lines' states
// changed (finished: a take ended, worth saving); report(key) the narration's state in the book's status line.
export function wireNarration(hooks) {
  view = hooks;
  on('voice', onVoice);
  on('diskFull', onDiskFull);
  $('narrate-pause').onclick = pause;
  $('narrate-resume').onclick = resume;
  $('narrate-cancel').onclick = cancel;
  renderNarrationControls();
}
