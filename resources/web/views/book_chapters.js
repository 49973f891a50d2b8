// The open book's chapters in the side list, each with its narrated share, the chosen one
// marked; and the book's progress bar.
import { number, t } from '../i18n.js';
import { $ } from '../dom.js';
import { chapterLang, bookStats } from '../book.js';
import { openState } from '../open_book.js';
import { progressDrawn } from '../run_foot.js';
import { renderLines } from './book_lines.js';
import { renderSounds } from './book_sounds.js';

let chapterButtons = [];

export function renderChapters() {
  const { book, chapterIndex } = openState();
  const list = $('book-chapters');
  list.replaceChildren();
  chapterButtons = book.chapters.map((c, i) => {
    const b = document.createElement('button');
    b.className = 'chapter';
    b.dataset.testid = `chapter-${i}`;
    const name = document.createElement('span');
    name.className = 'chapter-name';
    name.dataset.testid = `chapter-title-${i}`;
    name.dir = 'auto';
    name.textContent = c.title;
    const done = document.createElement('span');
    done.className = 'chapter-done';
    done.dataset.testid = `chapter-done-${i}`;
    b.append(name, done);
    b.setAttribute('aria-current', String(i === chapterIndex));
    b.onclick = () => showChapter(i);
    list.append(b);
    return b;
  });
  drawChapterProgress();
  const lang = $('chapter-lang');
  lang.value = chapterLang(book, book.chapters[chapterIndex]);
  lang.disabled = !book.chapters[chapterIndex];
}

export function showChapter(i) {
  const open = openState();
  if (i === open.chapterIndex) return;
  open.chapterIndex = i;
  chapterButtons.forEach((b, n) => b.setAttribute('aria-current', String(n === i)));
  $('chapter-lang').value = chapterLang(open.book, open.book.chapters[i]);
  renderLines();
  renderSounds();
}

// After a change of language: the counts in its digits; the chapters' buttons stay.
export function relabelChapters() {
  drawChapterProgress();
  updateProgress();
}

// Each chapter's narrated share, in the side list (a text is written only when it changed).
function drawChapterProgress() {
  openState().book.chapters.forEach((c, i) => {
    const badge = chapterButtons[i]?.lastChild;
    if (!badge) return;
    let done = 0;
    for (const l of c.lines) if (l.status === 'done') done++;
    const complete = done === c.lines.length && done > 0;
    const text = complete ? '✓' : `${number(done)}/${number(c.lines.length)}`;
    if (badge.textContent !== text) badge.textContent = text;
    // The badge keeps the room of its longest count, so that a count changing during a run
    // rewraps no chapter's name (styles.css).
    const room = `${number(c.lines.length)}/${number(c.lines.length)}`;
    if (badge.dataset.room !== room) badge.dataset.room = room;
    if (chapterButtons[i].dataset.complete !== String(complete)) chapterButtons[i].dataset.complete = String(complete);
  });
}

export function updateProgress() {
  const { book } = openState();
  const { lines, done } = bookStats(book);
  const bar = $('book-progress');
  if (bar.max !== (lines || 1)) bar.max = lines || 1;
  if (bar.value !== done) bar.value = done;
  const label = t('progress', number(done), number(lines));
  if ($('book-progress-label').textContent !== label) $('book-progress-label').textContent = label;
  // The window's foot counts the open book's run as its page does.
  progressDrawn(book, lines, done);
}

// The progress of the book and of its chapters follows narration a few times a second: takes
// can finish many a second, and a person reads no faster.
const PROGRESS_EVERY_MS = 250;
let progressTimer = null;
export function progressSoon() {
  if (progressTimer) return;
  progressTimer = setTimeout(() => {
    progressTimer = null;
    if (!openState().book) return;
    updateProgress();
    drawChapterProgress();
  }, PROGRESS_EVERY_MS);
}
