// Other books' narration, told in the open book's view: which book narrates, waits or is paused,
// how far it is, and a button that takes the person there, all as the run state has it
// (narration_runs.js), which the window's foot and the cards read too. The studio has one pause
// for all narration: while it is paused (the studio's queues, or runs held since a restart), one
// statement names every other book that waits paused, with where each is, and says that Resume
// goes on with them all: the open book's own Resume when its run is paused too, else the Resume
// of the statement itself. The open book's own controls show only its own run
// (views/narration.js).
import { showText } from '../i18n.js';
import { $ } from '../dom.js';
import { onceAFrame } from '../frame.js';
import { openState } from '../open_book.js';
import { otherRuns, runOf, runPaused, runState, onRunsChanged } from '../narration_runs.js';
import { resumeNarration } from '../narration_pause.js';

let goTo = async () => {};

// A row of one book's run, or (`id` null) the statement of the paused queue.
function row(id) {
  const p = document.createElement('p');
  p.className = 'other-run';
  const key = id === null ? 'runs-paused' : `run-${id}`;
  p.dataset.key = key;
  p.dataset.testid = id === null ? 'other-runs-paused' : `other-run-${id}`;
  const words = document.createElement('span');
  words.dataset.testid = id === null ? 'other-runs-paused-text' : `other-run-text-${id}`;
  const go = document.createElement('button');
  go.className = 'ghost';
  if (id === null) {
    go.dataset.testid = 'other-runs-resume';
    go.onclick = () => resumeNarration();
  } else {
    go.dataset.testid = `other-run-go-${id}`;
    go.onclick = () => goTo(id);
  }
  p.append(words, ' ', go);
  return p;
}

// A keyed text written only when it changed.
function show(el, key, ...details) {
  if (el.dataset.i18n === key && el.dataset.i18nArgs === JSON.stringify(details)) return;
  showText(el, key, ...details);
}

export function drawOtherRuns() {
  const holder = $('other-runs');
  const book = openState().book;
  const runs = book ? otherRuns(book.id) : [];
  const rows = new Map([...holder.children].map((el) => [el.dataset.key, el]));
  // The runs paused with all narration.
  const queued = runs.filter(runPaused);
  const wanted = [];
  if (queued.length) {
    const el = rows.get('runs-paused') ?? row(null);
    const [words, , resume] = el.childNodes;
    const ownWaits = runPaused(runOf(book.id));
    show(words, ownWaits ? 'runsPausedWithThis' : 'runsPaused', queued.map((r) => [r.title, r.done, r.lines]));
    show(resume, 'resumeRuns');
    // The open book's own Resume is there: the statement sends the person nowhere else.
    resume.hidden = ownWaits;
    wanted.push(el);
  }
  for (const run of runs) {
    if (queued.includes(run)) continue;
    const el = rows.get(`run-${run.id}`) ?? row(run.id);
    const [words, , go] = el.childNodes;
    show(words, runState(run) === 'narrating' ? 'otherRunNarrating' : 'otherRunWaiting', run.title, run.done, run.lines);
    show(go, 'goToRun', run.title);
    wanted.push(el);
  }
  if (wanted.length !== holder.children.length || wanted.some((el, i) => holder.children[i] !== el)) holder.replaceChildren(...wanted);
  holder.hidden = !wanted.length;
}

const drawSoon = onceAFrame(() => drawOtherRuns());

// `go(id)` opens the book of that id.
export function wireOtherRuns(go) {
  goTo = go;
  onRunsChanged(drawSoon);
}
