// The open book's narration controls: Narrate, Pause, Resume and Cancel of its own run, and the
// control that narrates the lines its last run left, drawn from the run state; and the wiring of
// the narration to the studio's events and to the books opened and closed. The narration itself
// is narration_flow.js and narration_pause.js (their actions are passed on from here to the views
// that use them).
import { on } from '../bridge.js';
import { t, showText } from '../i18n.js';
import { endStatus, clearDone, showStatus } from '../status_bar.js';
import { openState, onBookOpened, onBookClosing, onStoreRefused } from '../open_book.js';
import { narrationPaused } from '../narration_runs.js';
import { anyBusy, waiting } from '../narration_requests.js';
import { RUN_END_KEYS } from '../narration_report.js';
import { keepRun, settleOpenedBook as settle, takeUpRun } from '../narration_takeup.js';
import { onVoice, onControls, narrateLeftOver, leftOverLines, lineOf, reshaped } from '../narration_flow.js';
import { onDiskFull, pause, resumeNarration, cancelNarration } from '../narration_pause.js';
import { drawRunFoot, runFootSoon, wireRunFoot } from '../run_foot.js';
import { setStatus } from './book_status.js';
import { $ } from '../dom.js';

export { narrateLines, narrateNewLines, forget, reshaped, takeUpRequests } from '../narration_flow.js';
export { cancelNarration, bookTrashed, resumeNarration } from '../narration_pause.js';

// A book just opened: its lines as the studio and the takes that landed since have them.
export function settleOpenedBook(book) {
  settle(book, (id) => lineOf(book, id));
}

// The open book's own run on its controls; another book's run is not this book's (it is told
// apart, views/other_runs.js). Pause and Resume take the place of "Narrate book" in one slot,
// and Cancel has a slot of its own that keeps its room while hidden (styles.css), so no control
// moves when a run begins and the second click of a double click lands on Pause.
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
  // The lines the last run left, while the book's status line tells of them.
  const left = $('book-job-narrate');
  left.hidden = working || !RUN_END_KEYS.includes(openState().status?.[0]) || !leftOverLines().length;
}

export function wireNarration() {
  on('voice', onVoice);
  on('diskFull', onDiskFull);
  // The controls and the window's foot in the frame of the click that changed the run.
  onControls(() => {
    renderNarrationControls();
    drawRunFoot();
  });
  // What the window's foot said of the run of the book open before is not another book's.
  onBookOpened((record) => {
    // The lines of a book closed are no longer looked up: its index does not keep it alive.
    if (!record.book) reshaped();
    for (const key of RUN_END_KEYS) endStatus(key);
    clearDone();
    if (record.book) {
      const left = takeUpRun(record);
      if (left.length) record.leftOver = left;
    }
    runFootSoon();
  });
  onBookClosing(keepRun);
  // A store refused (the open book's or a closed book's takes): the foot says why, and so does
  // the book's status line while the book is open.
  onStoreRefused((doc, reason, detail) => {
    const title = (typeof doc?.title === 'string' && doc.title) || t('untitled');
    if (String(openState().book?.id ?? '') === String(doc?.id)) setStatus('bookNotStored', title, reason, detail);
    showStatus('bookNotStored', title, reason, detail);
  });
  wireRunFoot();
  // The second click of a double click on "Narrate book" finds Pause in its place: a double
  // click is no way to use these, and only its first click counts.
  const once = (fn) => (e) => (e.detail > 1 ? undefined : fn());
  $('narrate-pause').onclick = once(pause);
  $('narrate-resume').onclick = once(resumeNarration);
  $('narrate-cancel').onclick = once(cancelNarration);
  $('book-job-narrate').onclick = once(narrateLeftOver);
  renderNarrationControls();
}
