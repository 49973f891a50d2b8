// Other books' narration, told in the open book's view: which book narrates or waits paused, how
// far it is, and a button that takes the person there. The open book's own controls show only
// its own run (views/narration.js).
import { showText } from '../i18n.js';
import { $ } from '../dom.js';
import { onceAFrame } from '../frame.js';
import { openState } from '../open_book.js';
import { otherRuns, onRunsChanged } from '../narration_runs.js';
import { runPaused } from '../run_paused.js';

let goTo = async () => {};

function row(id) {
  const p = document.createElement('p');
  p.className = 'other-run';
  p.dataset.testid = `other-run-${id}`;
  const words = document.createElement('span');
  words.dataset.testid = `other-run-text-${id}`;
  const go = document.createElement('button');
  go.className = 'ghost';
  go.dataset.testid = `other-run-go-${id}`;
  go.onclick = () => goTo(id);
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
  const rows = new Map([...holder.children].map((el) => [el.dataset.testid.slice('other-run-'.length), el]));
  const wanted = runs.map((run) => {
    const el = rows.get(run.id) ?? row(run.id);
    const [words, , go] = el.childNodes;
    // A held run is in no one's way; a run in the studio's paused queue holds up every other.
    const key = run.held ? 'otherRunHeld' : runPaused(run) ? 'otherRunPaused' : 'otherRunNarrating';
    show(words, key, run.title, run.done, run.lines);
    show(go, 'goToRun', run.title);
    return el;
  });
  if (wanted.length !== holder.children.length || wanted.some((el, i) => holder.children[i] !== el)) holder.replaceChildren(...wanted);
  holder.hidden = !runs.length;
}

const drawSoon = onceAFrame(() => drawOtherRuns());

// `go(id)` opens the book of that id.
export function wireOtherRuns(go) {
  goTo = go;
  onRunsChanged(drawSoon);
}
