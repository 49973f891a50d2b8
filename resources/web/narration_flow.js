// Narration of a book's lines: asking the studio for them, the events of the takes and the end of
// a run (Pause, Resume and Cancel are narration_pause.js). What the open book's run is (its
// lines, where it is, what failed) is kept in the open book's record (open_book.js), a closed
// book's in narration_takeup.js; the state of every run, and the studio's one pause for all
// narration, in narration_runs.js, which every view that tells of runs reads. The views draw;
// nothing here draws but through `onControls`.
import { call, queuedAll } from './bridge.js';
import { t } from './i18n.js';
import { showStatus, endStatus, clearDone } from './status_bar.js';
import { synthJob, chapterLang, lineLang, voiceOfLine, dropTakeFacts } from './book.js';
import { failureGroups } from './narration_failures.js';
import { openState, stillOpen, saveSoon, linesChanged } from './open_book.js';
import { endRun, otherRuns, runOf, runPaused, narrationPaused, setNarrationPaused, noteSpeaking } from './narration_runs.js';
import {
  anyBusy, bookOfRequest, busy, callOff, dropRequest, inFlightHas, requestId, requestLang, sendRequest, waiting,
  waitingId, wasCalledOff,
} from './narration_requests.js';
import { apply, applyToStoredBook } from './narration_stored.js';
import { syncRun, inRun, leftByRun, tellRunEnd, RUN_END_KEYS, RUN_OVER_KEYS } from './narration_report.js';
import { closedBookEvent, closedRunEnded, forgetClosedRun } from './narration_takeup.js';
import { setStatus } from './views/book_status.js';
import { installedVoices, voiceInstalled } from './views/tuning.js';
import { logEvent } from './views/log.js';
import { onceAFrame } from './frame.js';

// Whoever draws the run's controls: told after every change of the open book's run, at once, so
// that the controls of a click are drawn in its frame.
let controlsChanged = () => {};
export function onControls(fn) {
  controlsChanged = fn;
}

export function drawControls() {
  controlsChanged();
}

// The open book's lines by id, each with its chapter, so that a take's event finds its line
// without a search; made again for another book, after the book's lines changed (reshaped()),
// and when a request of the open book names a line it does not hold (an edit added it).
let index = { book: null, lines: null };

export function reshaped() {
  index = { book: null, lines: null };
}

function indexed(book) {
  index = { book, lines: new Map() };
  for (const c of book.chapters ?? []) for (const l of c.lines ?? []) index.lines.set(l.id, { line: l, chapter: c });
}

export function lineOf(book, id) {
  if (!book || typeof id !== 'string' || !id.startsWith(`${book.id}/`)) return null;
  const lineId = id.slice(book.id.length + 1);
  if (index.book !== book) indexed(book);
  let found = index.lines.get(lineId);
  if (!found || !found.chapter.lines.includes(found.line)) {
    indexed(book);
    found = index.lines.get(lineId);
  }
  return found ?? null;
}

// The open book's run as the run state knows it.
export function syncOpenRun() {
  const { book, narration } = openState();
  if (book) syncRun(book, narration);
}

function onVoice(ev) {
  if (typeof ev.id !== 'string') return;
  const finished = ev.state === 'done' || ev.state === 'error';
  const open = openState();
  const book = open.book;
  const bookId = ev.id.indexOf('/') > 0 ? bookOfRequest(ev.id) : '';
  if (ev.state === 'start' && bookId && !ev.id.startsWith('preview:')) noteSpeaking(bookId);
  // The late word of a request called off (an edit changed its line) moves no line: it would
  // leave the line narrating with nothing behind it.
  const asked = inFlightHas(ev.id);
  const found = asked || !wasCalledOff(ev.id) ? lineOf(book, ev.id) : null;
  if (found) {
    const { line, chapter } = found;
    apply(line, ev);
    // Where the run is: the chapter of the line it began last.
    if (ev.state === 'start' && open.narration.run) open.narration.at = chapter.id;
    linesChanged([line]);
    if (finished) saveSoon();
    if (ev.state === 'error' && asked) {
      const lang = requestLang(ev.id) ?? lineLang(book, chapter, line);
      open.narration.failures.set(line.id, { error: line.error, lang });
    }
  } else if (asked && bookId !== String(book?.id ?? '')) closedBookEvent(bookId, ev);
  if (finished && (asked || found)) {
    dropRequest(ev.id);
    if (book && bookId === String(book.id)) runEndedSoon(open);
    // The book's last take: its run is over, open or not; a closed book's held run (a take the
    // page before was told of, told again) is not, its lines still wait.
    else if (bookId && !waitingId(bookId) && !runOf(bookId)?.held) closedRunEnded(bookId);
  }
  controlsSoon();
}

// At the end of a run (nothing of the open book in flight any more), the lines it leaves not
// narrated are summed up in words in the book's status line, with a control that narrates them.
function runEnded(open) {
  const { book, narration } = open;
  // Lines still wait: in the studio, or held until the person resumes them.
  if (waiting(book) || anyBusy(book)) return;
  const left = leftByRun(book, narration);
  open.narration = { run: null, at: '', failures: new Map() };
  open.leftOver = left.map((f) => f.line);
  // Ended while the book was being stored on its way out: told again when it is opened next.
  if (open.leaving && narration.run) open.endedLeaving = narration;
  if (left.length) tellRunEnd('narrationFailed', failureGroups(left));
  // The run state learns it now, of this book: the next frame's sync reads whichever book is
  // open then, and another book opened meanwhile would leave this run told as going on.
  syncRun(book, open.narration);
  controlsChanged();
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
  delete open.leftOver;
  narration.run ??= { whole: false, chapters: new Set() };
  if (scope?.whole) narration.run.whole = true;
  for (const id of scope?.chapters ?? []) narration.run.chapters.add(id);
}

// The word a line of `lang` is failed with when no installed voice speaks it: the fast worker's
// own report for a language it has no voice of, so the line, the end of the run and the
// activity log say it alike, in the page's language, whoever refused the line.
const NO_VOICE = { ar: 'no arabic model', en: 'no english model' };

// How a line is narrated: {chapter, voice}, or {error, lang} when no installed voice speaks it.
export function howToNarrate(book, line, chapter, available) {
  const lang = lineLang(book, chapter, line);
  const voice = voiceOfLine(book, line, chapter, available);
  // The voice it falls to is not installed (an Arabic book's pack voice with no Arabic pack)
  // and no other voice of its language is: its worker would only refuse it.
  const missing = !voice || (voiceInstalled(voice) === false && !available?.some((v) => v.lang === lang));
  return missing ? { error: NO_VOICE[lang], lang } : { chapter, voice };
}

// Each line with the voice of its language (its own, else its chapter's); a line no installed
// voice speaks is told so instead of being sent. `scope` as joinRun takes it: lines added to the
// chapters of a run while it goes on are narrated by it (see narrateNewLines).
export function narrateLines(lines, scope = null) {
  const open = openState();
  const { book } = open;
  // All narration is paused with another book's run in it: this book's would wait behind it,
  // or resume it. The person resumes it first (the view's statement of the paused runs offers
  // Resume).
  const pausedFor = waiting(book) ? null : otherRuns(book.id).find(runPaused) ?? null;
  if (pausedFor) {
    // The book's status line sits below its lines, out of sight in a long chapter: the foot
    // says it too, so the click is never met by nothing.
    setStatus('runPausedElsewhere', pausedFor.title);
    return showStatus('runPausedElsewhere', pausedFor.title);
  }
  // Paused with no run left to resume (its last line ended while paused): the studio goes on.
  if (narrationPaused() && !waiting(book)) {
    call('synthResume');
    setNarrationPaused(false);
  }
  const chapterOf = new Map();
  for (const c of book.chapters) for (const l of c.lines) chapterOf.set(l, c);
  const available = installedVoices();
  joinRun(open, scope);
  return narrate(open, lines, (line) => howToNarrate(book, line, chapterOf.get(line), available), chapterOf);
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

export function chapterFacts(chapter) {
  return { id: chapter?.id ?? '', title: chapter?.title ?? '' };
}

// A big request's run shown at once: its lines queued in flight, the controls and the foot
// drawn. `was` keeps each line's status before, which a cancel gives back.
function showRunStarting(open, lines, chapterOf, token) {
  const { book, narration } = open;
  for (const key of RUN_END_KEYS) endStatus(key);
  if ([...RUN_OVER_KEYS, 'narrationHeld'].includes(open.status?.[0])) setStatus(null);
  for (const l of lines) {
    const id = requestId(book, l);
    token.was.set(l, l.status === 'done' ? 'done' : 'new');
    sendRequest(id, { was: token.was.get(l), chapter: chapterFacts(chapterOf.get(l)) });
    starting.set(id, token);
    l.status = 'queued';
    delete l.error;
  }
  linesChanged(lines);
  clearDone();
  if (!narration.at) narration.at = chapterOf.get(lines[0])?.id ?? '';
  syncOpenRun();
  controlsChanged();
}

// Queues these lines, except those already queued or being narrated. `voiceOf(line)` answers
// {chapter, voice} (the voice key it is narrated with) or {error, lang} when no voice of the
// line's language can speak it. Pause, Resume and Cancel act on a big request while it is
// being prepared as on one the studio has: Pause pauses the studio, which then keeps the lines
// waiting; a line cancelled is not sent.
async function narrate(open, lines, voiceOf, chapterOf) {
  const { book, narration } = open;
  let asked = lines.filter((l) => !(busy(l) && inFlightHas(requestId(book, l))));
  const token = asked.length > DRAWN_FIRST ? { was: new Map() } : null;
  if (token) {
    showRunStarting(open, asked, chapterOf, token);
    await afterFrame();
    const ours = (l) => starting.get(requestId(book, l)) === token;
    const still = asked.filter((l) => ours(l) && inFlightHas(requestId(book, l)) && l.status === 'queued');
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
      dropRequest(requestId(book, l));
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
    return controlsChanged();
  }
  // What was said of a run before is over, and a held run is held no more.
  if (!token) {
    for (const key of RUN_END_KEYS) endStatus(key);
    if ([...RUN_OVER_KEYS, 'narrationHeld'].includes(open.status?.[0])) setStatus(null);
  }
  const jobs = todo.map(([l, how]) => synthJob(book, l, how.chapter, how.voice));
  todo.forEach(([l, how], i) => {
    const was = token?.was.get(l) ?? (l.status === 'done' ? 'done' : 'new');
    // Asked for here: a big request still being drawn does not send it a second time.
    if (!token) starting.delete(requestId(book, l));
    sendRequest(requestId(book, l), { was, lang: jobs[i].lang, chapter: chapterFacts(how.chapter) });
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
    controlsChanged();
  }
  const reply = await call('synth', { jobs });
  if (!queuedAll(reply, jobs.length)) {
    // Lines the studio did not take (a request it could not read) wait for nothing.
    const why = reply?.ok === true || reply?.reason === 'badArgs' ? t('requestNotRead') : t('noEngine');
    for (const l of queued) {
      dropRequest(requestId(book, l));
      l.status = 'error';
      l.error = why;
      dropTakeFacts(l);
    }
    if (stillOpen(open)) open.narration = { run: null, at: '', failures: new Map() };
    else forgetClosedRun(book.id);
    if (!waiting(book)) endRun(book.id);
    linesChanged(queued);
    if (stillOpen(open)) tellRunEnd('noEngine');
    controlsChanged();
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
  let from = chapters.findIndex((c) => c.lines.some((l) => busy(l) && inFlightHas(requestId(book, l))));
  const at = chapters.findIndex((c) => c.id === narration.at);
  if (at >= 0 && (from < 0 || at < from)) from = at;
  const lines = [];
  chapters.forEach((c, i) => {
    if (i < Math.max(0, from) || !inRun(narration.run, c)) return;
    for (const l of c.lines) if (l.status === 'new' && l.text.trim() && !inFlightHas(requestId(book, l))) lines.push(l);
  });
  if (lines.length) narrateLines(lines);
}

// The lines the open book's last run left not narrated that can be narrated now: as they are
// now, those still in the book with words and no take.
export function leftOverLines() {
  const { book, leftOver } = openState();
  if (!book || !leftOver?.length) return [];
  const present = new Set(book.chapters.flatMap((c) => c.lines));
  return leftOver.filter((l) => present.has(l) && l.text.trim() && l.status !== 'done' && !busy(l));
}

// "Narrate them now": exactly the lines the run's end counted that still need it.
export function narrateLeftOver() {
  const lines = leftOverLines();
  if (lines.length) narrateLines(lines);
}

// Lines whose narration the editor cancelled: they need narrating anew, nothing to give back.
export function forget(ids) {
  for (const id of ids) {
    callOff(id);
    starting.delete(id);
  }
  const open = openState();
  if (open.book) {
    runEndedSoon(open);
    syncOpenRun();
  }
  controlsChanged();
}

// Before the page says "ready": what the studio holds of the narration of the page that was
// here before this one (its process ended, or it was loaded again). The lines of its requests
// (`ids`) are in flight here too, so their takes land as this page's own and Resume never asks
// for them again; the last answers it was given (`answers`, which it may not have stored) land
// as they would have there, on lines still waiting for them; narration is paused when the
// studio's is. A line no request stands behind is left to the book's held run.
export function takeUpRequests({ ids, answers, paused }) {
  const lineRequest = (id) => typeof id === 'string' && !id.startsWith('preview:') && id.indexOf('/') > 0;
  for (const id of Array.isArray(ids) ? ids : []) if (lineRequest(id) && !inFlightHas(id)) sendRequest(id, { was: 'new' });
  for (const ev of Array.isArray(answers) ? answers : []) {
    if (!lineRequest(ev?.id) || inFlightHas(ev.id) || (ev.state !== 'done' && ev.state !== 'error')) continue;
    sendRequest(ev.id, { was: 'new' });
    onVoice({ ...ev, replayed: true });
  }
  if (paused) setNarrationPaused(true);
}


// Drawn at most once a frame: a take's events come many a second.
const controlsSoon = onceAFrame(() => {
  syncOpenRun();
  controlsChanged();
});

export { onVoice };
