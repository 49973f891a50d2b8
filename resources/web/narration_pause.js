// Pause, Resume and Cancel: the studio has one pause for all narration, and a run held since a
// restart is paused with it, so one Resume goes on with every run, those of closed books among
// them; Cancel ends the open book's run and gives its lines back the state they had.
import { call, queuedAll } from './bridge.js';
import { t } from './i18n.js';
import { showStatus, endStatus } from './status_bar.js';
import { synthJob, dropTakeFacts } from './book.js';
import { openState, stillOpen, currentBook, saveBook, linesChanged, loadStored } from './open_book.js';
import { noteRun, endRun, otherRuns, runsTouched, narrationPaused, setNarrationPaused } from './narration_runs.js';
import {
  busy, busyLines, callOff, dropBookRequests, dropRequest, heldLines, inFlightHas, requestId, sendRequest,
  statusBefore, waiting, waitingId,
} from './narration_requests.js';
import { applyToStoredBook } from './narration_stored.js';
import { closedRunEnded, forgetClosedRun, keepClosedRun } from './narration_takeup.js';
import { chapterFacts, drawControls, howToNarrate, narrateLines, syncOpenRun } from './narration_flow.js';
import { setStatus } from './views/book_status.js';
import { installedVoices } from './views/tuning.js';

// The open book's narration cancelled (before it is closed for good). The lines are those
// waiting when it was pressed; a take that lands while the studio is told keeps its state.
export async function cancelNarration() {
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
  const stopped = [];
  for (const l of lines) {
    const id = requestId(book, l);
    // Its take or its failure landed meanwhile: that is what it is now.
    if (!busy(l)) continue;
    l.status = statusBefore(id) ?? 'new';
    if (l.status !== 'done') dropTakeFacts(l);
    callOff(id);
    stopped.push(l);
  }
  if (stillOpen(open)) open.narration = { run: null, at: '', failures: new Map() };
  if (!waiting(book)) endRun(book.id);
  runsTouched();
  if (!stillOpen(open)) return;
  linesChanged(stopped);
  saveBook();
  setStatus('narrationCancelled');
  drawControls();
}

// A book moved to the Trash: the studio dropped its requests, so none of its lines waits for a
// take here any more (brought back and opened, its lines left queued are a held run), its run is
// over, and a pause made for its run is lifted as its Cancel lifts it. The takes that landed
// before stay known for when it is opened again.
export async function bookTrashed(bookId) {
  const had = dropBookRequests(bookId);
  forgetClosedRun(bookId);
  endRun(bookId);
  if (narrationPaused() && (had || !otherRuns(bookId).some((r) => !r.held))) {
    await call('synthResume');
    setNarrationPaused(false);
  }
  runsTouched();
  drawControls();
}

export async function pause() {
  const r = await call('synthPause');
  if (!r?.ok) return;
  setNarrationPaused(true);
  setStatus('narrationPaused');
  syncOpenRun();
  runsTouched();
  drawControls();
}

// A take found the disk full: the studio paused the narration with the line kept queued, so
// it goes on once the person has freed space and resumes.
export function onDiskFull(ev) {
  if (!ev.paused) return;
  setNarrationPaused(true);
  const folder = String(ev.folder ?? '');
  setStatus('narrationDiskFull', folder);
  showStatus('narrationDiskFull', folder);
  runsTouched();
  drawControls();
}

// The held run of a closed book (its lines queued in its stored book, no request behind them)
// goes on: its lines are asked for again as its run, which it keeps until it is opened.
async function takeUpClosedRun(bookId) {
  const doc = await loadStored(bookId);
  // Opened meanwhile, its own view took its run up; unreadable, it stays held.
  if (String(currentBook()?.id ?? '') === bookId) return;
  if (!Array.isArray(doc?.chapters)) return void noteRun(bookId, { held: true });
  const available = installedVoices();
  const jobs = [];
  const narration = { run: { whole: false, chapters: new Set() }, at: '', failures: new Map() };
  for (const c of doc.chapters) {
    for (const l of c.lines ?? []) {
      const id = requestId(doc, l);
      if (!busy(l) || inFlightHas(id)) continue;
      narration.run.chapters.add(c.id);
      narration.at ||= c.id;
      const how = howToNarrate(doc, l, c, available);
      if (how.error) {
        narration.failures.set(l.id, { refused: true, error: how.error, lang: how.lang });
        applyToStoredBook(id, { state: 'error', error: how.error });
        continue;
      }
      const job = synthJob(doc, l, c, how.voice);
      sendRequest(id, { was: 'new', lang: job.lang, chapter: chapterFacts(c) });
      jobs.push(job);
    }
  }
  keepClosedRun(bookId, narration);
  if (!jobs.length) return closedRunEnded(bookId);
  noteRun(bookId, { held: false });
  const reply = await call('synth', { jobs });
  if (queuedAll(reply, jobs.length)) return;
  const why = reply?.ok === true || reply?.reason === 'badArgs' ? t('requestNotRead') : t('noEngine');
  for (const job of jobs) {
    dropRequest(job.id);
    applyToStoredBook(job.id, { state: 'error', error: why });
  }
  if (!waitingId(bookId)) closedRunEnded(bookId);
}

// Resume: all narration goes on, as one pause held it: the studio's queues, the open book's held
// lines and the held runs of closed books (a restart keeps the one pause for all). The open
// book's own Resume and that of the statement of the paused runs in another book's view.
export async function resumeNarration() {
  const book = currentBook();
  const closedHeld = otherRuns(book?.id ?? '').filter((r) => r.held).map((r) => r.id);
  // Held no more: the lines asked for below are not held up by them.
  for (const id of closedHeld) noteRun(id, { held: false });
  if (narrationPaused()) {
    await call('synthResume');
    setNarrationPaused(false);
  }
  if (['narrationPaused', 'narrationDiskFull', 'runPausedElsewhere'].includes(openState().status?.[0])) setStatus(null);
  endStatus('narrationDiskFull');
  endStatus('runPausedElsewhere');
  const held = book && currentBook() === book ? heldLines(book) : [];
  if (held.length) narrateLines(held);
  runsTouched();
  drawControls();
  for (const id of closedHeld) await takeUpClosedRun(id);
}
