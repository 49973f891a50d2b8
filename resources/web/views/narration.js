// Narration of a book's lines: the requests in flight, Pause, Resume and Cancel, and the takes
// that finish after their book was closed, written into the stored book. What the open book's
// run is (its lines, where it is, what failed) and whether narration is paused are kept in the
// open book's store (open_book.js).
import { call, on, queuedAll } from '../bridge.js';
import { t, showText } from '../i18n.js';
import { showStatus, endStatus, clearDone } from '../status_bar.js';
import { synthJob, storedBook, chapterLang, lineLang, voiceOfLine, dropTakeFacts, bookStats } from '../book.js';
import { failureGroups } from '../narration_failures.js';
import {
  openState, stillOpen, onBookOpened, saveBook, saveSoon, linesChanged, storedBookChanged,
  narrationPaused, setNarrationPaused,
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
let storedWrites = Promise.resolve();
// What the takes of closed books came to, until the book is opened again: an opening that read
// the stored book before its write landed still shows them.
const late = new Map();
// The language of each request in flight, for the summary of what failed.
const langOf = new Map();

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

// A worker's event on the line it speaks.
function apply(line, ev) {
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
    storedBookChanged(bookId, doc.stats);
    const chapter = doc.chapters.find((c) => (c.lines ?? []).includes(line));
    if (waitingId(bookId)) noteRun(bookId, { lines: doc.stats.lines, done: doc.stats.done, chapter: chapter?.title ?? '' });
  }).catch(() => {});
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
    if (ev.state === 'error' && inFlight.has(ev.id)) open.narration.failures.set(line.id, { error: line.error, lang: langOf.get(ev.id) });
  } else if (inFlight.has(ev.id) && finished) applyToStoredBook(ev.id, ev);
  if (finished) {
    inFlight.delete(ev.id);
    langOf.delete(ev.id);
    if (book && ev.id.startsWith(`${book.id}/`)) runEndedSoon(open);
    // The book's last take: its run is over, open or not.
    const bookId = ev.id.slice(0, ev.id.indexOf('/'));
    if (bookId && !waitingId(bookId)) endRun(bookId);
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

// The open book's run as the other views and the window's foot know it: its counts and the
// chapter it is in while a line of it waits; none once nothing does.
function syncOpenRun() {
  const { book, narration } = openState();
  if (!book) return;
  if (!waiting(book)) return endRun(book.id);
  const { lines, done } = bookStats(book);
  const chapter = book.chapters.find((c) => c.id === narration.at);
  noteRun(book.id, { title: book.title || t('untitled'), lines, done, chapter: chapter?.title ?? runOf(book.id)?.chapter ?? '' });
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
  if (waiting(book)) return;
  const left = leftByRun(book, narration);
  open.narration = { run: null, at: '', failures: new Map() };
  if (left.length) tellRunEnd('narrationFailed', failureGroups(left));
}

// What ended a run badly, in the book's status line and at the window's foot, where "Ready"
// would otherwise say all went well; the next run, or another book, takes it away.
const RUN_END_KEYS = ['narrationFailed', 'noEngine'];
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
  // The studio's narration is paused for another book: this book's lines would wait behind it,
  // and resuming here would resume that book too. The person goes there first.
  const pausedFor = narrationPaused() && !waiting(book) ? otherRuns(book.id)[0] : null;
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

// Queues these lines, except those already queued or being narrated. `voiceOf(line)` answers
// {chapter, voice} (the voice key it is narrated with) or {error, lang} when no voice of the
// line's language can speak it.
async function narrate(open, lines, voiceOf, chapterOf) {
  const { book, narration } = open;
  const todo = [];
  const refused = [];
  for (const l of lines) {
    if (busy(l)) continue;
    const how = voiceOf(l) ?? {};
    if (how.error) {
      l.status = 'error';
      l.error = how.error;
      dropTakeFacts(l);
      refused.push(l);
      narration.failures.set(l.id, { refused: true, error: l.error, lang: how.lang ?? chapterLang(book, chapterOf.get(l)) });
    } else todo.push([l, how]);
  }
  if (refused.length) {
    linesChanged(refused);
    saveSoon();
    for (const l of refused) logEvent({ event: 'voice', state: 'error', id: requestId(book, l), error: l.error });
  }
  if (!todo.length) return runEnded(open);
  // What was said of a run before is over.
  for (const key of RUN_END_KEYS) endStatus(key);
  if (RUN_OVER_KEYS.includes(open.status?.[0])) setStatus(null);
  const jobs = todo.map(([l, how]) => synthJob(book, l, how.chapter, how.voice));
  todo.forEach(([l], i) => {
    inFlight.set(requestId(book, l), l.status === 'done' ? 'done' : 'new');
    langOf.set(requestId(book, l), jobs[i].lang);
    narration.failures.delete(l.id);
    l.status = 'queued';
    delete l.error;
  });
  const queued = todo.map(([l]) => l);
  linesChanged(queued);
  // A new action: what the foot said of the last one goes, and the run's progress shows there.
  clearDone();
  if (!narration.at) narration.at = chapterOf.get(queued[0])?.id ?? '';
  syncOpenRun();
  renderNarrationControls();
  drawRunFoot();
  const reply = await call('synth', { jobs });
  if (!queuedAll(reply, jobs.length)) {
    // Lines the studio did not take (a request it could not read) wait for nothing.
    const why = reply?.ok === true || reply?.reason === 'badArgs' ? t('requestNotRead') : t('noEngine');
    for (const l of queued) {
      inFlight.delete(requestId(book, l));
      langOf.delete(requestId(book, l));
      l.status = 'error';
      l.error = why;
      dropTakeFacts(l);
    }
    if (stillOpen(open)) open.narration = { run: null, at: '', failures: new Map() };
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
  }
  const open = openState();
  if (open.book) {
    runEndedSoon(open);
    syncOpenRun();
  }
  renderNarrationControls();
}

// A book just opened: a line still queued or narrating that this page never asked for (left so
// by a studio that quit or crashed) has no request behind it any more, and a line without a
// take keeps no facts of one.
export function settleOpenedBook(book) {
  for (const [id, ev] of late) {
    const found = lineOf(book, id);
    if (found) apply(found.line, ev);
    if (id.startsWith(`${book.id}/`)) late.delete(id);
  }
  for (const l of busyLines(book)) if (!inFlight.has(requestId(book, l))) l.status = 'new';
  for (const c of book.chapters) for (const l of c.lines) if (l.status !== 'done') dropTakeFacts(l);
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
  // Only this book's requests: a voice being made for the person goes on.
  await call('synthCancel', { ids: lines.map((l) => requestId(book, l)) });
  if (narrationPaused()) await call('synthResume');
  setNarrationPaused(false);
  for (const l of lines) {
    l.status = inFlight.get(requestId(book, l)) ?? 'new';
    if (l.status !== 'done') dropTakeFacts(l);
    inFlight.delete(requestId(book, l));
    langOf.delete(requestId(book, l));
  }
  open.narration = { run: null, at: '', failures: new Map() };
  if (!waiting(book)) endRun(book.id);
  runsTouched();
  linesChanged(lines);
  saveBook();
  if (stillOpen(open)) setStatus('narrationCancelled');
  renderNarrationControls();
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
  await call('synthResume');
  setNarrationPaused(false);
  setStatus(null);
  endStatus('narrationDiskFull');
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
  const working = !!book && book.chapters.some((c) => c.lines.some(busy));
  const paused = working && narrationPaused();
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
    runFootSoon();
  });
  wireRunFoot();
  // The second click of a double click on "Narrate book" finds Pause in its place: a double
  // click is no way to use these, and only its first click counts.
  const once = (fn) => (e) => (e.detail > 1 ? undefined : fn());
  $('narrate-pause').onclick = once(pause);
  $('narrate-resume').onclick = once(resume);
  $('narrate-cancel').onclick = once(cancel);
  renderNarrationControls();
}
