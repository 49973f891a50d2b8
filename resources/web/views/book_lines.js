// The chosen chapter's lines, each a row with its text, status, narrate and play buttons and
// its sound settings. Rows are drawn a batch at a time as they scroll into sight; a row is
// drawn again only when its own line changes.
import { t } from '../i18n.js';
import { $ } from '../dom.js';
import { chapterLang } from '../book.js';
import { openState, saveSoon } from '../open_book.js';
import { lineTuning } from './tuning.js';
import { effectControls } from './sounds.js';
import { lineEditor, lineTools, linesRendered } from './book_edit.js';
import { renderNarrationControls } from './narration.js';
import { narrateLines } from './book_jobs.js';
import { playFile, soundHooks } from './book_sounds.js';

const FIRST_ROWS = 30;
const MORE_ROWS = 60;
let rows = new Map();  // line id → its row, for the rows drawn
let shownLines = [];
let drawn = 0;
let more = null;       // the marker after the last drawn row
let moreWatcher = null;

function statusText(line) {
  return line.status === 'error' && line.error ? `${t('st_error')}: ${line.error}` : t(`st_${line.status}`);
}

function lineRow(line) {
  const { book, paths } = openState();
  const row = document.createElement('li');
  row.className = 'line';
  row.dataset.testid = `line-${line.id}`;
  row.dataset.status = line.status;
  const text = lineEditor(line);
  const status = document.createElement('span');
  status.className = 'line-status';
  status.dataset.testid = `line-status-${line.id}`;
  status.textContent = statusText(line);
  const narrate = document.createElement('button');
  narrate.textContent = t('narrate');
  narrate.dataset.testid = `narrate-${line.id}`;
  narrate.onclick = () => narrateLines([line]);
  const play = document.createElement('button');
  play.textContent = t('play');
  play.dataset.testid = `play-${line.id}`;
  play.disabled = line.status !== 'done';
  play.onclick = () => playTake(line, paths);
  row.append(text, status, narrate, play, effectControls(line, soundHooks), lineTuning(book, line, () => saveSoon()));
  row.append(lineTools(line));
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

export function renderLines() {
  const { book, chapterIndex } = openState();
  const list = $('book-lines');
  list.replaceChildren();
  rows = new Map();
  drawn = 0;
  const chapter = book.chapters[chapterIndex];
  $('chapter-title').textContent = chapter?.title ?? '';
  $('chapter-title').lang = chapter ? chapterLang(book, chapter) : '';
  shownLines = chapter?.lines ?? [];
  list.lang = chapter ? chapterLang(book, chapter) : '';
  drawRows(FIRST_ROWS);
  linesRendered();
  renderNarrationControls();
}

function drawRows(count) {
  const list = $('book-lines');
  const batch = document.createDocumentFragment();
  const added = [];
  const end = Math.min(shownLines.length, drawn + count);
  for (; drawn < end; drawn++) {
    const row = lineRow(shownLines[drawn]);
    rows.set(shownLines[drawn].id, row);
    added.push(row);
    batch.append(row);
  }
  more?.remove();
  list.append(batch);
  if (drawn < shownLines.length) {
    if (!more) {
      more = document.createElement('li');
      more.className = 'lines-more';
      more.setAttribute('aria-hidden', 'true');
      moreWatcher = new IntersectionObserver((seen) => {
        if (seen.some((e) => e.isIntersecting)) drawRows(MORE_ROWS);
      }, { root: document.querySelector('main'), rootMargin: '800px' });
    }
    list.append(more);
    moreWatcher.observe(more);
  } else if (more) moreWatcher.unobserve(more);
  fitTexts(added);
}

// Every text field of a batch sized to its text with one layout, not one each.
function fitTexts(added) {
  requestAnimationFrame(() => {
    const areas = added.map((row) => row.firstChild).filter((a) => a?.isConnected);
    for (const a of areas) a.style.blockSize = 'auto';
    const heights = areas.map((a) => a.scrollHeight);
    areas.forEach((a, i) => {
      a.style.blockSize = `${heights[i]}px`;
    });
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
function drawLineState(line) {
  const row = rows.get(line.id);
  if (!row) return;
  row.dataset.status = line.status;
  const status = row.querySelector('.line-status');
  if (status) status.textContent = statusText(line);
  const play = row.querySelector(`[data-testid="play-${CSS.escape(line.id)}"]`);
  if (play) play.disabled = line.status !== 'done';
}

// These lines' states drawn again (all the chosen chapter's when not said).
export function drawLineStates(lines) {
  for (const line of lines ?? shownLines) drawLineState(line);
}
