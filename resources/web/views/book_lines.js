// The chosen chapter's lines, each a row with its text, status, narrate and play buttons and
// its sound settings. Rows are drawn a batch at a time as they scroll into sight; a row is
// drawn again only when its own line changes. The rows not drawn yet keep their room (a marker
// as tall as they would be), so the scrollbar spans the whole chapter, and a view that reaches
// into that room (the scrollbar dragged, a jump to the end) draws every row up to there at once.
import { t, sayWorker, keyedText } from '../i18n.js';
import { $ } from '../dom.js';
import { chapterLang } from '../book.js';
import { openState, saveSoon, onBookOpened } from '../open_book.js';
import { lineTuning, redrawLineForms } from './tuning.js';
import { effectControls } from './sounds.js';
import { lineEditor, lineTools, linesRendered } from './book_edit.js';
import { renderNarrationControls, narrateLines } from './narration.js';
import { playFile, soundHooks } from './book_sounds.js';

const FIRST_ROWS = 30;
const MORE_ROWS = 60;
const AHEAD_PX = 800;  // rows are drawn this far beyond the view
let rows = new Map();  // line id → its row, for the rows drawn
let shownLines = [];
let drawn = 0;
let more = null;       // the marker after the last drawn row, as tall as the rows not drawn
let moreWatcher = null;
let rowHeight = 100;   // a drawn row's room with the gap after it, on average

// A failed line's reason goes under its row, not beside its text: the text keeps its width.
// The line keeps the worker's own report; it is said in the page's language.
function whyText(line) {
  return line.status === 'error' && line.error ? sayWorker(line.error) : '';
}

function lineRow(line) {
  const { book, paths } = openState();
  const row = document.createElement('li');
  row.className = 'line';
  row.dataset.testid = `line-${line.id}`;
  row.dataset.status = line.status;
  row.tabIndex = -1;
  const text = lineEditor(line);
  const status = document.createElement('span');
  status.className = 'line-status';
  status.dataset.testid = `line-status-${line.id}`;
  status.textContent = t(`st_${line.status}`);
  const why = document.createElement('p');
  why.className = 'line-why';
  why.dataset.testid = `line-why-${line.id}`;
  why.textContent = whyText(line);
  const narrate = keyedText(document.createElement('button'), 'narrate');
  narrate.dataset.testid = `narrate-${line.id}`;
  narrate.onclick = () => narrateLines([line]);
  const play = keyedText(document.createElement('button'), 'play');
  play.dataset.testid = `play-${line.id}`;
  play.disabled = line.status !== 'done';
  play.onclick = () => playTake(line, paths);
  row.append(text, status, narrate, play, effectControls(line, soundHooks), lineTuning(book, line, () => saveSoon()));
  row.append(lineTools(line), why);
  rowLine.set(row, line);
  row.dataset.place = toolsPlace(line);
  return row;
}

// What a line's tools depend on: whether it is its chapter's first or last line, and which of
// the book's chapters that is.
function toolsPlace(line) {
  const { book, chapterIndex } = openState();
  return `${shownLines[0] === line}${shownLines.at(-1) === line}${chapterIndex}/${book.chapters.length}`;
}

// A row kept through an edit, drawn as its line is now: its words, its state, and its tools (a
// line's place among the chapter's decides which it has).
function redrawRow(row, line) {
  const area = row.querySelector('textarea.line-text');
  if (area && area.value !== line.text) area.value = line.text;
  if (area) area.parentElement.dataset.words = line.text;
  drawLineState(line, row);
  const place = toolsPlace(line);
  if (row.dataset.place !== place) {
    row.dataset.place = place;
    row.querySelector('.line-tools')?.replaceWith(lineTools(line));
  }
  return row;
}

function playTake(line, paths) {
  return playFile(`${paths.audio}/${line.id}.wav`, { ids: [line.id], marks: [0], label: line.text });
}

// A line of the chosen chapter narrated, or its take played when it has one (its row drawn).
export function narrateLine(id) {
  const line = shownLines.find((l) => l.id === id);
  if (line) narrateLines([line]);
}

export async function playLine(id) {
  const line = shownLines.find((l) => l.id === id);
  if (line?.status !== 'done' || !lineRowOf(id)) return;
  await playTake(line, openState().paths);
}

// A closed book's rows go with it (each keeps its line and the book in its handlers).
onBookOpened((record) => {
  if (record.book) return;
  rows = new Map();
  shownLines = [];
  shownChapter = null;
  drawn = 0;
  $('book-lines')?.replaceChildren();
});

// The chosen chapter's rows drawn anew. After an edit (`edited`) of the chapter shown, the rows
// of its lines keep their elements, drawn in place with their new words, state and tools, and
// only the rows of lines new to it are built: a row edited is drawn with the frame after the
// edit, never left to wait as a box whose content was not drawn yet.
let shownChapter = null;

export function renderLines({ edited = false } = {}) {
  const { book, chapterIndex } = openState();
  const list = $('book-lines');
  const chapter = book.chapters[chapterIndex];
  const lang = chapter ? chapterLang(book, chapter) : '';
  const keep = edited && chapter && chapter === shownChapter && list.lang === lang ? rows : new Map();
  const wanted = keep.size ? Math.max(FIRST_ROWS, drawn) : FIRST_ROWS;
  if (!keep.size) list.replaceChildren();
  rows = new Map();
  drawn = 0;
  shownChapter = chapter ?? null;
  $('chapter-title').textContent = chapter?.title ?? '';
  $('chapter-title').lang = lang;
  shownLines = chapter?.lines ?? [];
  list.lang = lang;
  drawRows(wanted, keep);
  for (const [id, row] of keep) if (rows.get(id) !== row) row.remove();
  linesRendered();
  renderNarrationControls();
}

const rowLine = new WeakMap();  // a row → the line it was built for

// The next `count` rows drawn; those of `keep` (line id → row) whose line is the same are kept
// in their places and drawn again in place.
function drawRows(count, keep = null) {
  const list = $('book-lines');
  const batch = document.createDocumentFragment();
  const end = Math.min(shownLines.length, drawn + count);
  let at = keep?.size ? list.firstElementChild : null;
  for (; drawn < end; drawn++) {
    const line = shownLines[drawn];
    const kept = keep?.get(line.id);
    const row = kept && rowLine.get(kept) === line ? redrawRow(kept, line) : lineRow(line);
    rows.set(line.id, row);
    if (!keep?.size) batch.append(row);
    else if (row === at) at = at.nextElementSibling;
    else list.insertBefore(row, at);
  }
  more?.remove();
  list.append(batch);
  if (drawn < shownLines.length) {
    if (!more) {
      more = document.createElement('li');
      more.className = 'lines-more';
      more.setAttribute('aria-hidden', 'true');
      moreWatcher = new IntersectionObserver((seen) => {
        if (seen.some((e) => e.isIntersecting)) moreInSight();
      }, { root: scroller(), rootMargin: `${AHEAD_PX}px` });
    }
    sizeMore();
    list.append(more);
    // Watched anew: a marker still in sight after this batch is told again, and more is drawn.
    moreWatcher.unobserve(more);
    moreWatcher.observe(more);
  } else if (more) moreWatcher.unobserve(more);
  measureRowsSoon();
}

function scroller() {
  return document.querySelector('main');
}

function sizeMore() {
  if (more) more.style.blockSize = `${Math.max(1, (shownLines.length - drawn) * rowHeight)}px`;
}

// The room of the rows not drawn yet is in sight: the rows up to the view's end drawn, all of
// them when the view reaches past the chapter's end (what follows the lines stays in place).
function moreInSight() {
  if (!more?.isConnected) return;
  const reach = scroller().getBoundingClientRect().bottom + AHEAD_PX - more.getBoundingClientRect().top;
  if (reach < more.offsetHeight) return drawRows(Math.max(MORE_ROWS, Math.ceil(reach / rowHeight)));
  drawAllKeeping(() => $('book-lines').getBoundingClientRect().bottom);
}

// Every row drawn, with the scroll moved so that the point `at()` gives stays on screen where
// it was.
function drawAllKeeping(at) {
  const was = at();
  drawRows(shownLines.length - drawn);
  scroller().scrollTop += at() - was;
}

// The room a drawn row takes, measured once a frame for the marker of those not drawn.
let measureFrame = 0;
function measureRowsSoon() {
  if (measureFrame) return;
  measureFrame = requestAnimationFrame(() => {
    measureFrame = 0;
    if (!more?.isConnected || !drawn) return;
    rowHeight = Math.max(24, ($('book-lines').offsetHeight - more.offsetHeight) / drawn);
    sizeMore();
  });
}

// The row of a line of the chosen chapter, drawn first when it is not yet.
export function lineRowOf(id) {
  if (!rows.has(id)) {
    const at = shownLines.findIndex((l) => l.id === id);
    if (at < 0) return null;
    drawRows(at + 1 - drawn);
    linesRendered();
  }
  return rows.get(id) ?? null;
}

// One line's state drawn again in its row, if the row is drawn.
function drawLineState(line, row = rows.get(line.id)) {
  if (!row) return;
  row.dataset.status = line.status;
  const status = row.querySelector('.line-status');
  if (status) status.textContent = t(`st_${line.status}`);
  const why = row.querySelector('.line-why');
  if (why) why.textContent = whyText(line);
  const play = row.querySelector(`[data-testid="play-${CSS.escape(line.id)}"]`);
  if (play) play.disabled = line.status !== 'done';
}

// These lines' states drawn again (all the chosen chapter's when not said).
export function drawLineStates(lines) {
  for (const line of lines ?? shownLines) drawLineState(line);
}

// After a change of language: the drawn rows keep their elements, and with them the scroll,
// the chosen line and the focus. Their fixed texts are keyed and were drawn again with the rest
// of the page (i18n.js); their states and their open fold-outs are drawn here.
export function relabelLines() {
  drawLineStates();
  redrawLineForms($('book-lines'));
}
