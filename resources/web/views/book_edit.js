// Editing the open book: each line's text in place (Enter splits it at the cursor), line and
// chapter tools, the book's details and cover, undo of the changes, newest first, and the keyboard
// shortcuts of the book view.
import { call } from '../bridge.js';
import { t, keyedText, keyedTitle, keyedLabel } from '../i18n.js';
import { BookEditor } from '../book_edits.js';
import { textLines } from '../manuscript_text.js';
import { markHeard, togglePlay, isPlaying } from './player.js';
import { forget, narrateNewLines } from './narration.js';
import { $ } from '../dom.js';
import { onBookOpened, onLinesChanged } from '../open_book.js';

// The book view's side: {book(), chapterIndex(), setChapter(i), render(), save() at once,
// saveSoon() after a pause, showLine(id) (the row of a line of the chosen chapter, drawn if it
// was not yet), narrate(id) and play(id) a line of the chosen chapter}.
let view = null;
let editor = null;
let selected = '';  // the id of the chosen line
let typingIn = '';  // the line whose run of typing is the change undo takes back
let saveTimer = null;

function chapter() {
  return view.book()?.chapters[view.chapterIndex()] ?? null;
}

// Narration under way of words a line no longer has is cancelled.
function dropAbandoned() {
  const ids = editor.takeAbandoned();
  const book = view.book();
  if (!ids.length) return;
  const requests = ids.map((id) => `${book.id}/${id}`);
  call('synthCancel', { ids: requests });
  forget(requests);
}

function saveSoon() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveTimer = null;
    view.saveSoon();
  }, 400);
}

function saveNow() {
  clearTimeout(saveTimer);
  saveTimer = null;
  return view.save();
}

// After a change of the book's shape: draw it again and save it. A change typed in a line's
// text (Enter, Backspace, Delete, a paste) and a new empty line put the cursor in the text (at
// `caret`, else at the end); one made with another button, or taken back, chooses the line,
// shows it (`block` as scrollIntoView takes it) and leaves the focus off the text fields, where
// Ctrl+Z takes back the book's change and not typing in a field. The view stays where it was
// (the line edited, or the first line in sight, where it was on the screen) and moves only to
// show a line that is out of sight. Lines added or brought back while the book is narrated are
// narrated by that run when it has yet to pass their chapter.
async function changed(lineId = selected, { caret = null, typing = false, block = 'nearest' } = {}) {
  typingIn = '';
  dropAbandoned();
  const seen = rowsInSight();
  const edited = selected;
  view.render();
  narrateNewLines();
  drawUndo();
  const row = lineId ? view.showLine(lineId) : null;
  if (row && typing) focusLine(lineId, caret);
  else if (row) {
    select(lineId);
    row.focus({ preventScroll: true });
  }
  followEdit(seen, [lineId, edited], row, block);
  await saveNow();
}

function focusLine(id, caret, scroll = false) {
  const row = view.showLine(id);
  const area = row?.querySelector('textarea');
  if (!area) return;
  area.focus({ preventScroll: !scroll });
  const at = caret === null ? area.value.length : caret;
  area.setSelectionRange(at, at);
}

// The scroller of the views, and the part of it in sight: less what the player bar covers.
const scroller = () => document.querySelector('main');

function sight(main) {
  const box = main.getBoundingClientRect();
  const bar = $('player-bar')?.getBoundingClientRect();
  const bottom = bar?.height && bar.top > box.top && bar.top < box.bottom ? bar.top : box.bottom;
  return { top: box.top, bottom };
}

// The chosen chapter's rows in sight: [chapter id, [[line id, px below the view's top], …]].
function rowsInSight() {
  const main = scroller();
  const c = chapter();
  if (!main || !c || $('view-book').hidden) return [c?.id, []];
  const { top, bottom } = sight(main);
  const out = [];
  for (const row of $('book-lines').children) {
    if (!row.classList.contains('line')) continue;
    const r = row.getBoundingClientRect();
    if (r.bottom <= top) continue;
    if (r.top >= bottom) break;
    out.push([row.dataset.testid.slice('line-'.length), r.top - top]);
  }
  return [c.id, out];
}

// After the chapter's rows were drawn anew: one of the rows that were in sight, the first of
// `first` that was, else the first that the chapter still has, is put back where it was on the
// screen; then `row`, the line edited, is shown (`block` as scrollIntoView takes it) if it is
// not wholly in sight. Again after each of the next frames, while the rows around take their
// own heights (until then they hold a guess), unless the view was scrolled since.
const HOLD_FRAMES = 6;
function followEdit([chapterId, seen], first, row, block) {
  const main = scroller();
  const c = chapter();
  let anchor = null;
  if (main && seen.length && c?.id === chapterId) {
    const has = new Set(c.lines.map((l) => l.id));
    const wanted = first.filter((id) => id && has.has(id)).map((id) => seen.find(([s]) => s === id)).filter(Boolean);
    const [id, offset] = [...wanted, ...seen.filter(([s]) => has.has(s))][0] ?? [];
    const held = id && view.showLine(id);
    if (held) anchor = { row: held, offset };
  }
  if (!main || (!anchor && !row)) return;
  let showing = false;
  const step = (frames) => {
    if (anchor && !showing && anchor.row.isConnected)
      main.scrollTop += anchor.row.getBoundingClientRect().top - sight(main).top - anchor.offset;
    if (row?.isConnected && !wholeInSight(row)) {
      row.scrollIntoView?.({ block });
      showing = true;
    }
    const at = main.scrollTop;
    if (frames > 0) {
      requestAnimationFrame(() => {
        if (main.scrollTop === at) step(frames - 1);
      });
    }
  };
  step(HOLD_FRAMES);
}

function wholeInSight(row) {
  const main = row.closest('main');
  if (!main) return true;
  const { top, bottom } = sight(main);
  const r = row.getBoundingClientRect();
  return r.top >= top && (r.bottom <= bottom || r.height > bottom - top);
}

// The editable text of a line, in a box that grows with it: a hidden copy of the words under
// the field sets the box's height, so no row is measured when rows are drawn.
export function lineEditor(line) {
  const box = document.createElement('div');
  box.className = 'line-text-box';
  box.dataset.words = line.text;
  const area = document.createElement('textarea');
  area.className = 'line-text';
  area.dir = 'auto';
  // A paragraph of the other script than its chapter's is drawn as its own language's text.
  if (line.lang === 'ar' || line.lang === 'en') area.lang = line.lang;
  area.rows = 1;
  area.value = line.text;
  area.dataset.testid = `line-text-${line.id}`;
  // Typing here is a change of the book: Undo and Redo, the window's among them, are the book's.
  area.dataset.undo = 'book';
  keyedLabel(area, 'lineText');
  box.append(area);
  let typed = false;  // whether the field has typing of its own, for the run to narrate
  area.addEventListener('input', () => {
    typed = true;
    const c = chapter();
    if (!c) return;
    const first = typingIn !== line.id;
    if (editor.setText(c.id, line.id, area.value, first)) {
      typingIn = line.id;
      dropAbandoned();
      drawUndo();
      const row = area.closest('li');
      row.dataset.status = 'new';
      const status = row.querySelector('.line-status');
      if (status) status.textContent = t('st_new');
      // The take speaks the old words.
      const play = row.querySelector(`[data-testid="play-${CSS.escape(line.id)}"]`);
      if (play) play.disabled = true;
      saveSoon();
    }
    box.dataset.words = area.value;
  });
  // Paragraphs pasted at once become lines of their own, cut as an imported text's are.
  area.addEventListener('paste', (e) => {
    const text = e.clipboardData?.getData('text/plain') ?? '';
    const c = chapter();
    const pieces = textLines(text);
    if (!c || pieces.length < 2) return;
    e.preventDefault();
    const last = editor.pasteLines(c.id, line.id, area.value.slice(0, area.selectionStart), pieces,
                                   area.value.slice(area.selectionEnd));
    if (last) changed(last, { typing: true });
  });
  area.addEventListener('focus', () => select(line.id));
  area.addEventListener('blur', () => {
    typingIn = '';
    // New words typed in while the book is narrated.
    if (typed) narrateNewLines();
    // Words typed and not yet handed on are stored; a field only left (a click elsewhere, a
    // change of language) changed nothing to store.
    if (saveTimer) saveNow();
  });
  area.addEventListener('keydown', (e) => {
    const c = chapter();
    if (!c || e.isComposing) return;
    // Undo and redo are the book's, as its buttons: a run of typing here is one change of it,
    // and so is a split or a join made with Enter, Backspace or Delete.
    const key = e.key.toLowerCase();
    if ((e.ctrlKey || e.metaKey) && !e.altKey && (key === 'z' || key === 'y')) {
      e.preventDefault();
      if (key === 'z' && !e.shiftKey) undo();
      else redo();
      return;
    }
    const start = area.selectionStart;
    const collapsed = start === area.selectionEnd;
    if (e.key === 'Enter' && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      splitAt(line.id, start);
    } else if (e.key === 'Backspace' && collapsed && start === 0) {
      const i = c.lines.findIndex((l) => l.id === line.id);
      if (i > 0) {
        e.preventDefault();
        const prev = c.lines[i - 1];
        const caret = prev.text.trim().length + (prev.text.trim() && line.text.trim() ? 1 : 0);
        if (editor.mergeNext(c.id, prev.id)) changed(prev.id, { caret, typing: true });
      }
    } else if (e.key === 'Delete' && collapsed && start === area.value.length) {
      e.preventDefault();
      if (editor.mergeNext(c.id, line.id)) changed(line.id, { caret: start, typing: true });
    }
  });
  return box;
}

function splitAt(lineId, offset) {
  const c = chapter();
  const second = editor.split(c.id, lineId, offset);
  if (second) return changed(second, { caret: 0, typing: true });
  // At the very end of a line (or before its first word) a new empty line follows it.
  const added = editor.addLine(c.id, lineId);
  return changed(added, { caret: 0, typing: true });
}

function toolButton(key, testid, action, disabled = false) {
  const b = document.createElement('button');
  b.disabled = disabled;
  b.className = 'ghost line-tool';
  keyedTitle(keyedText(b, key), `${key}Hint`);
  b.dataset.testid = testid;
  // A click keeps the cursor where it was in the line's text, so "split" knows where.
  b.addEventListener('mousedown', (e) => e.preventDefault());
  b.onclick = action;
  return b;
}

// Split, join, add and delete for one line.
export function lineTools(line) {
  const tools = document.createElement('span');
  tools.className = 'line-tools';
  tools.append(
    toolButton('splitLine', `split-${line.id}`, () => {
      const area = document.querySelector(`[data-testid="line-text-${CSS.escape(line.id)}"]`);
      const at = area && document.activeElement === area ? area.selectionStart : Math.floor(line.text.length / 2);
      const c = chapter();
      const second = editor.split(c.id, line.id, wordBoundary(line.text, at));
      if (second) changed(second);
    }),
    toolButton('mergeLine', `merge-${line.id}`, () => {
      if (editor.mergeNext(chapter().id, line.id)) changed(line.id);
    }, chapter()?.lines.at(-1) === line),
    toolButton('addLine', `add-after-${line.id}`, () => {
      const added = editor.addLine(chapter().id, line.id);
      if (added) changed(added, { typing: true });
    }),
    toolButton('splitChapter', `split-chapter-${line.id}`, () => {
      const c = chapter();
      const book = view.book();
      if (!editor.splitChapter(c.id, line.id, t('newChapter', book.chapters.length + 1))) return;
      view.setChapter(view.chapterIndex() + 1);
      selected = line.id;
      changed(line.id);
    }, chapter()?.lines[0] === line),
    ...acrossButtons(line),
    toolButton('deleteLine', `delete-${line.id}`, () => {
      const c = chapter();
      const i = c.lines.findIndex((l) => l.id === line.id);
      if (!editor.deleteLine(c.id, line.id)) return;
      const next = c.lines[Math.min(i, c.lines.length - 1)];
      selected = next?.id ?? '';
      changed(selected);
    }),
  );
  return tools;
}

// A chapter's first line can go to the end of the chapter before, its last to the start of
// the chapter after.
function acrossButtons(line) {
  const c = chapter();
  const i = view.chapterIndex();
  const chapters = view.book()?.chapters ?? [];
  const buttons = [];
  const move = (step) => () => {
    if (!editor.moveLineAcross(c.id, line.id, step)) return;
    view.setChapter(i + step);
    selected = line.id;
    changed(line.id);
  };
  if (c?.lines.length > 1 && c.lines[0] === line && i > 0) buttons.push(toolButton('lineToPrevChapter', `to-prev-chapter-${line.id}`, move(-1)));
  if (c?.lines.length > 1 && c.lines.at(-1) === line && i + 1 < chapters.length) {
    buttons.push(toolButton('lineToNextChapter', `to-next-chapter-${line.id}`, move(1)));
  }
  return buttons;
}

// A split asked for with the mouse away from the text falls between words, not inside one.
function wordBoundary(text, at) {
  if (at <= 0 || at >= text.length || /\s/.test(text[at]) || /\s/.test(text[at - 1])) return at;
  const after = text.indexOf(' ', at);
  return after < 0 ? text.lastIndexOf(' ', at) : after;
}

function select(id) {
  selected = id;
  for (const row of document.querySelectorAll('#book-lines li[aria-selected="true"]')) row.setAttribute('aria-selected', 'false');
  document.querySelector(`#book-lines li[data-testid="line-${CSS.escape(id)}"]`)?.setAttribute('aria-selected', 'true');
}

// After the lines are drawn: the chosen and the heard line marked, the chapter tools current.
export function linesRendered() {
  if (!view?.book()) return;
  const c = chapter();
  if (c && !c.lines.some((l) => l.id === selected)) selected = c.lines[0]?.id ?? '';
  for (const row of document.querySelectorAll('#book-lines li')) {
    row.tabIndex = -1;
    row.setAttribute('aria-selected', String(row.dataset.testid === `line-${selected}`));
  }
  markHeard();
  drawChapterTools();
}

function drawChapterTools() {
  const book = view.book();
  const c = chapter();
  const i = view.chapterIndex();
  const name = $('chapter-name');
  if (document.activeElement !== name) name.value = c?.title ?? '';
  name.disabled = !c;
  $('chapter-up').disabled = !c || i <= 0;
  $('chapter-down').disabled = !c || i >= book.chapters.length - 1;
  $('chapter-delete').disabled = !c || book.chapters.length < 2;
  $('chapter-join').disabled = !c || i >= book.chapters.length - 1;
  $('line-add-first').disabled = !c;
}

// Undo and Redo, their tips saying what they take back (in the page's language).
export function drawUndo() {
  const button = $('book-undo');
  const can = !!editor?.canUndo();
  button.disabled = !can;
  button.title = can ? `${t('undo')}: ${t(editor.undoWhat())}` : t('undo');
  const again = $('book-redo');
  const canRedo = !!editor?.canRedo();
  again.disabled = !canRedo;
  again.title = canRedo ? `${t('redo')}: ${t(editor.redoWhat())}` : t('redo');
}

// The book's details, in the details panel and the export panel alike.
const DETAIL_FIELDS = [
  ['title', ['detail-title', 'export-title']],
  ['author', ['detail-author', 'export-author']],
  ['narrator', ['detail-narrator', 'export-narrator']],
  ['year', ['detail-year', 'export-year']],
  ['lang', ['detail-lang']],
];

export function renderDetails() {
  const book = view?.book();
  if (!book) return;
  for (const [key, ids] of DETAIL_FIELDS) {
    for (const id of ids) {
      const field = $(id);
      if (field && document.activeElement !== field) field.value = book[key] ?? (key === 'lang' ? 'en' : '');
    }
  }
  $('book-title').textContent = book.title || t('untitled');
  for (const id of ['detail-cover-img', 'export-cover-img']) {
    const img = $(id);
    img.hidden = !book.cover;
    // The cover file keeps its name when it is replaced: a new address shows the new picture.
    if (book.cover) img.src = `ov://file${encodeURI(book.cover)}?v=${book.coverStamp ?? 0}`;
    else img.removeAttribute('src');
  }
}

function setDetail(key, value) {
  if (!editor.setDetail(key, value)) return;
  drawUndo();
  renderDetails();
  saveNow();
}

async function chooseCover() {
  const book = view.book();
  const r = await call('bookCover', { id: book.id });
  if (!r?.path) return;
  // Not undoable: the new picture has replaced the book's cover file.
  book.cover = r.path;
  book.coverStamp = Date.now();
  renderDetails();
  await saveNow();
}

// The controls whose keys are their own: fields that take text, lists to choose from, sliders.
// A tick box, a button, a chapter of the list or the page itself leave the keys to the book.
const OWN_KEYS_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'color', 'file', 'image']);
function takesKeys(el) {
  if (!(el instanceof HTMLElement)) return false;
  if (el.isContentEditable || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  return el.tagName === 'INPUT' && !OWN_KEYS_INPUTS.has(el.type);
}

// Space plays or pauses, the arrows choose the next or the previous line, N narrates the
// chosen line, Ctrl+Z takes back the last change; none of them while typing in a field, and
// all of them wherever else the focus rests in the book view.
function onKey(e) {
  if ($('view-book').hidden || !view.book()) return;
  const target = e.target;
  // While a question is asked its keys are its own.
  if (target instanceof Element && target.closest('dialog[open]')) return;
  const typing = takesKeys(target);
  if (typing) {
    if (e.key === 'Escape') target.blur();
    return;
  }
  const key = e.key.toLowerCase();
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (key === 'y' || (key === 'z' && e.shiftKey))) {
    e.preventDefault();
    redo();
    return;
  }
  if ((e.ctrlKey || e.metaKey) && !e.altKey && key === 'z') {
    e.preventDefault();
    undo();
    return;
  }
  // End and Ctrl+End: the chapter's last line, however long the chapter.
  if (e.key === 'End' && !e.altKey && !e.metaKey && !e.shiftKey) {
    const last = chapter()?.lines.at(-1);
    if (!last) return;
    e.preventDefault();
    chooseLine(last.id, 'end');
    return;
  }
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  // Space presses the button or ticks the box it rests on.
  const onButton = target instanceof HTMLElement && ['BUTTON', 'SUMMARY', 'A', 'INPUT'].includes(target.tagName);
  if (e.key === ' ' && !onButton) {
    e.preventDefault();
    togglePlay().then((had) => had || playSelected());
  } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    step(e.key === 'ArrowDown' ? 1 : -1);
  } else if (e.key === 'n' || e.key === 'N') {
    e.preventDefault();
    if (selected) view.narrate(selected);
  }
}

// Plays the chosen line's take, when it has one.
export async function playSelected() {
  if (selected) await view.play(selected);
}

function step(by) {
  const lines = chapter()?.lines ?? [];
  if (!lines.length) return;
  const i = lines.findIndex((l) => l.id === selected);
  chooseLine(lines[Math.max(0, Math.min(lines.length - 1, i < 0 ? 0 : i + by))].id);
  // While lines are being listened to, the next one plays.
  if (isPlaying()) playSelected();
}

// A line of the chosen chapter chosen, its row drawn (with every row before it), focused and
// shown.
function chooseLine(id, block = 'nearest') {
  const row = view.showLine(id);
  if (!row) return;
  select(id);
  row.focus({ preventScroll: true });
  keepInView(row, block);
}

// Rows that come into sight for the first time take their own heights a frame or two later
// (until then they hold a guess): the row is shown again after each of the next frames, unless
// the view was scrolled since.
function keepInView(row, block, frames = 3) {
  row.scrollIntoView?.({ block });
  const main = row.closest('main');
  const at = main?.scrollTop;
  if (frames > 0) {
    requestAnimationFrame(() => {
      if (row.isConnected && main?.scrollTop === at) keepInView(row, block, frames - 1);
    });
  }
}

function undo() {
  return stepBook(editor?.undo());
}

function redo() {
  return stepBook(editor?.redo());
}

// Edit › Undo and Redo of the window, as the book's own buttons.
export function undoBookEdit() {
  if (view?.book()) undo();
}

export function redoBookEdit() {
  if (view?.book()) redo();
}

// The first line's text, ready for typing (a new, empty book).
export function focusFirstLine() {
  const first = chapter()?.lines[0];
  if (first) focusLine(first.id, null, true);
}

// After an undo or a redo: the chapter it touched is shown again.
async function stepBook(undone) {
  if (!undone) return;
  const book = view.book();
  // The chapter the change was made in is shown again.
  const touched = book.chapters.findIndex((c) => c.id === undone.chapterId);
  view.setChapter(touched >= 0 ? touched : Math.min(view.chapterIndex(), book.chapters.length - 1));
  renderDetails();
  // The line it changed back is brought into view, wherever in a long chapter it is.
  await changed(undone.lineId ?? null, { block: 'center' });
}

// A new book, or the same book again after it was reloaded.
export function editBook(book) {
  editor = new BookEditor(book);
  selected = book.chapters[0]?.lines[0]?.id ?? '';
  typingIn = '';
  drawUndo();
  renderDetails();
}

// The title, author, narrator and year fields, the same in the details and the export panel:
// "<prefix>-title" and so on, before what the panel has of its own.
const TAG_FIELDS = [['title', 'bookTitle'], ['author', 'author'], ['narrator', 'narrator'], ['year', 'year']];

function addTagFields() {
  for (const form of document.querySelectorAll('.tag-fields')) {
    const first = form.firstChild;
    for (const [key, label] of TAG_FIELDS) {
      const id = `${form.dataset.prefix}-${key}`;
      const l = document.createElement('label');
      l.htmlFor = id;
      l.dataset.i18n = label;
      l.textContent = t(label);
      const input = document.createElement('input');
      input.id = id;
      input.dataset.testid = id;
      input.autocomplete = 'off';
      if (key === 'year') {
        input.dir = 'ltr';
        input.inputMode = 'numeric';
        input.maxLength = 10;
      } else input.dir = 'auto';
      form.insertBefore(l, first);
      form.insertBefore(input, first);
    }
  }
}

export function wireBookEdit(bookView) {
  view = bookView;
  addTagFields();
  $('book-undo').onclick = undo;
  $('book-redo').onclick = redo;
  for (const [key, ids] of DETAIL_FIELDS) {
    for (const id of ids) {
      const field = $(id);
      if (!field) continue;
      field.addEventListener('change', () => setDetail(key, field.value.trim()));
    }
  }
  for (const id of ['detail-cover', 'export-cover']) $(id).onclick = chooseCover;
  $('chapter-name').addEventListener('change', () => {
    const c = chapter();
    if (c && editor.renameChapter(c.id, $('chapter-name').value.trim())) changed(null);
  });
  $('chapter-lang').addEventListener('change', () => {
    const c = chapter();
    if (c && editor.setChapterLang(c.id, $('chapter-lang').value === 'ar' ? 'ar' : 'en')) changed(null);
  });
  $('chapter-join').onclick = () => {
    const c = chapter();
    if (c && editor.joinNextChapter(c.id)) changed(null);
  };
  $('chapter-up').onclick = () => moveChapter(-1);
  $('chapter-down').onclick = () => moveChapter(1);
  $('chapter-delete').onclick = () => {
    const c = chapter();
    if (!c || !editor.deleteChapter(c.id)) return;
    view.setChapter(Math.min(view.chapterIndex(), view.book().chapters.length - 1));
    changed(null);
  };
  $('chapter-add').onclick = () => {
    const book = view.book();
    const c = chapter();
    editor.addChapter(t('newChapter', book.chapters.length + 1), c?.id ?? null);
    view.setChapter(c ? view.chapterIndex() + 1 : book.chapters.length - 1);
    const added = chapter().lines[0].id;
    selected = added;
    changed(added, { typing: true });
  };
  $('line-add-first').onclick = () => {
    const c = chapter();
    const added = c ? editor.addLine(c.id, null) : null;
    if (added) changed(added, { typing: true });
  };
  document.addEventListener('keydown', onKey);
  // A closed book's changes are no longer undone: its editor (the book and its undo steps) goes.
  onBookOpened((record) => {
    if (record.book) return;
    editor = null;
    selected = '';
    typingIn = '';
  });
  // A take that lands speaks its line's words: undo that brings those words back keeps it.
  onLinesChanged((lines) => editor?.takesLanded(lines));
}

// A text tool's result written into the book: new words for lines of a chapter, or a line
// added after one. Undoable like any edit; the lines need narrating again.
export function useTexts(chapterId, texts) {
  if (!editor.setTexts(chapterId, texts)) return false;
  changed(null);
  return true;
}

// Chapters of more manuscripts added at the end of the book; the first of them is shown.
// The takes of the lines not in `kept` (ids) are gone from the disk: undo and redo bring
// those lines back as not narrated.
export function takesRemoved(kept) {
  editor?.takesRemoved(kept);
}

export function appendChapters(chapters) {
  const first = editor.appendChapters(chapters);
  if (!first) return false;
  view.setChapter(view.book().chapters.findIndex((c) => c.id === first));
  changed(null);
  return true;
}

export function addLineAfter(chapterId, lineId, text) {
  const words = text.trim();
  const added = words ? editor.addLine(chapterId, lineId, words) : null;
  if (added) changed(added);
  return Boolean(added);
}

function moveChapter(by) {
  const c = chapter();
  if (!c || !editor.moveChapter(c.id, by)) return;
  view.setChapter(view.chapterIndex() + by);
  changed(null);
}
