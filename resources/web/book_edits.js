// Changes a person makes to a book's text and shape, undoable one after another, newest first.
//
// A take is the file "<line id>.wav"; narrating a line writes it again. So an edit never gives
// a line the id of a take that speaks other words: new lines get ids the book never used, and a
// line whose text changes loses its "done" state (its old take stays on disk until narrated
// again). Undo puts back the state before the last change not yet taken back; a line that has
// been narrated since with other words keeps "not narrated", since its take no longer speaks the
// restored text. A line whose words come back to what its take speaks keeps the take, also while
// a narration of its other words waits in the queue (a run going on): that narration is called
// off before it replaces the take.
import { TAKE_FACTS, dropTakeFacts } from './book.js';

const copy = (v) => JSON.parse(JSON.stringify(v));

// What undo keeps of a chapter's lines: each line itself with the words, state and take facts it
// had, not a copy of the line, so a change of a long book costs a few bytes a line.
const lineStates = (lines) => lines.map((l) => ({ line: l, id: l.id, text: l.text, status: l.status, error: l.error, ...takeFactsOf(l) }));

function takeFactsOf(line) {
  const facts = {};
  for (const key of TAKE_FACTS) if (Object.hasOwn(line, key)) facts[key] = line[key];
  return facts;
}

// What undo keeps of the book's chapters: each chapter with its title and the lines it had.
const chapterShapes = (chapters) => chapters.map((c) => ({ chapter: c, id: c.id, title: c.title, lines: c.lines.slice() }));

// How many changes undo can take back.
export const UNDO_DEPTH = 100;

// The book's details a person edits and can take back. The cover is not among them: a new
// picture replaces the book's cover file.
export const DETAIL_KEYS = ['title', 'author', 'narrator', 'year', 'lang'];

// A new id for a line or chapter: "n" and a number the book has never handed out.
export function freshId(book) {
  const used = new Set();
  for (const c of book.chapters) {
    used.add(c.id);
    for (const l of c.lines) used.add(l.id);
  }
  let n = Number.isInteger(book.idSeq) && book.idSeq > 0 ? book.idSeq : 0;
  let id;
  do id = `n${++n}`;
  while (used.has(id));
  book.idSeq = n;
  return id;
}

function chapterOf(book, chapterId) {
  return book.chapters.find((c) => c.id === chapterId) ?? null;
}

function lineAt(book, chapterId, lineId) {
  const chapter = chapterOf(book, chapterId);
  const index = chapter ? chapter.lines.findIndex((l) => l.id === lineId) : -1;
  return index < 0 ? null : { chapter, index, line: chapter.lines[index] };
}

function newLine(book, text) {
  return { id: freshId(book), text, status: 'new' };
}

const inFlight = (line) => line.status === 'queued' || line.status === 'narrating';

// A line whose words changed: its take no longer speaks it.
function textChanged(line, text, abandoned) {
  if (inFlight(line)) abandoned.push(line.id);
  line.text = text;
  line.status = 'new';
  delete line.error;
  dropTakeFacts(line);
}

export class BookEditor {
  constructor(book) {
    this.book = book;
    this.undoStack = [];
    this.redoStack = [];
    this.abandoned = [];
    // The words each take on the disk speaks, by line id, as far as this book's editing knows.
    this.spoken = new Map();
    this.takesLanded(book.chapters.flatMap((c) => c.lines));
  }

  // Lines whose state changed: a narrated one has a take speaking its words now.
  takesLanded(lines) {
    for (const l of lines) if (l.status === 'done') this.spoken.set(l.id, l.text);
  }

  // The ids of lines whose narration under way speaks words they no longer have (changed or
  // deleted since), each given once.
  takeAbandoned() {
    const ids = this.abandoned;
    this.abandoned = [];
    return ids;
  }

  dropLines(lines) {
    for (const l of lines) if (inFlight(l)) this.abandoned.push(l.id);
  }

  // The takes of every line not in `kept` (ids) were removed from the disk (Free space): a
  // change taken back later brings such a line back as not narrated, since its take is gone.
  takesRemoved(kept) {
    for (const id of [...this.spoken.keys()]) if (!kept.has(id)) this.spoken.delete(id);
    const gone = (state) => state.status === 'done' && !kept.has(state.id);
    const forget = (state) => {
      state.status = 'new';
      delete state.error;
      dropTakeFacts(state);
    };
    for (const entry of [...this.undoStack, ...this.redoStack]) {
      // Kept words and states of a chapter's lines.
      for (const state of entry.kind === 'lines' ? entry.lines : []) if (gone(state)) forget(state);
      // Lines themselves, kept by the shape of the chapters (those deleted since among them).
      for (const shape of entry.chapters ?? []) for (const line of shape.lines) if (gone(line)) forget(line);
    }
  }

  canUndo() {
    return this.undoStack.length > 0;
  }

  // What undo would take back, as an i18n key ('' when nothing).
  undoWhat() {
    return this.undoStack.at(-1)?.what ?? '';
  }

  // A new change: what was undone before it can no longer be redone.
  remember(entry) {
    this.redoStack = [];
    this.keep(this.undoStack, entry);
  }

  keep(stack, entry) {
    stack.push(entry);
    if (stack.length > UNDO_DEPTH) stack.shift();
  }

  canRedo() {
    return this.redoStack.length > 0;
  }

  redoWhat() {
    return this.redoStack.at(-1)?.what ?? '';
  }

  // The state an entry would put back, as it is now: taking the entry back and then this one
  // leaves the book as it was.
  inverse(entry) {
    if (entry.kind === 'field') {
      const owner = entry.target === null ? this.book : chapterOf(this.book, entry.target);
      if (!owner) return null;
      return { ...entry, had: Object.hasOwn(owner, entry.key), value: copy(owner[entry.key] ?? null) };
    }
    if (entry.kind === 'lines') {
      const chapter = chapterOf(this.book, entry.chapterId);
      return chapter ? { ...entry, lines: lineStates(chapter.lines) } : null;
    }
    return { ...entry, chapters: chapterShapes(this.book.chapters) };
  }

  rememberLines(chapter, what) {
    this.remember({ what, kind: 'lines', chapterId: chapter.id, lines: lineStates(chapter.lines) });
  }

  rememberChapters(what) {
    this.remember({ what, kind: 'chapters', chapters: chapterShapes(this.book.chapters) });
  }

  // Before a change that moves lines between chapters: undo puts every chapter's lines back.
  rememberShape(what) {
    this.remember({ what, kind: 'shape', chapters: chapterShapes(this.book.chapters) });
  }

  rememberField(target, key, what) {
    const owner = target === null ? this.book : chapterOf(this.book, target);
    this.remember({ what, kind: 'field', target, key, had: Object.hasOwn(owner, key), value: copy(owner[key] ?? null) });
  }

  // Sets a line's text; `startEdit` begins one undoable change (a run of typing is one change).
  setText(chapterId, lineId, text, startEdit = true) {
    const at = lineAt(this.book, chapterId, lineId);
    if (!at || at.line.text === text) return false;
    if (startEdit) this.rememberLines(at.chapter, 'undo_edit');
    textChanged(at.line, text, this.abandoned);
    return true;
  }

  // New words for several lines of one chapter (a text tool's result) as one change; lines
  // gone since, empty texts and unchanged ones are left alone. Answers how many changed.
  setTexts(chapterId, texts) {
    const chapter = chapterOf(this.book, chapterId);
    if (!chapter) return 0;
    const changes = chapter.lines
      .map((line) => [line, typeof texts.get(line.id) === 'string' ? texts.get(line.id).trim() : ''])
      .filter(([line, text]) => text && text !== line.text);
    if (!changes.length) return 0;
    this.rememberLines(chapter, 'undo_edit');
    for (const [line, text] of changes) textChanged(line, text, this.abandoned);
    return changes.length;
  }

  // Splits a line at a character offset into two lines; both need narrating again. Answers
  // the id of the second line, or null when either half would be empty.
  split(chapterId, lineId, offset) {
    const at = lineAt(this.book, chapterId, lineId);
    if (!at) return null;
    const first = at.line.text.slice(0, offset).trim();
    const second = at.line.text.slice(offset).trim();
    if (!first || !second) return null;
    this.rememberLines(at.chapter, 'undo_split');
    textChanged(at.line, first, this.abandoned);
    const added = newLine(this.book, second);
    at.chapter.lines.splice(at.index + 1, 0, added);
    return added.id;
  }

  // Several lines pasted into a line at its cursor, as one change: the text before the cursor
  // and the first pasted line stay in the line, the last pasted line and the text after the
  // cursor make the last of the lines added after it. Answers the id of that last line.
  pasteLines(chapterId, lineId, before, texts, after) {
    const at = lineAt(this.book, chapterId, lineId);
    const pieces = texts.map((x) => x.trim()).filter(Boolean);
    if (!at || !pieces.length) return null;
    pieces[0] = `${before.trimEnd()} ${pieces[0]}`.trim();
    pieces[pieces.length - 1] = `${pieces.at(-1)} ${after.trimStart()}`.trim();
    this.rememberLines(at.chapter, 'undo_paste');
    textChanged(at.line, pieces[0], this.abandoned);
    const added = pieces.slice(1).map((text) => newLine(this.book, text));
    at.chapter.lines.splice(at.index + 1, 0, ...added);
    return (added.at(-1) ?? at.line).id;
  }

  // Joins a line with the one after it; the joined line needs narrating again.
  mergeNext(chapterId, lineId) {
    const at = lineAt(this.book, chapterId, lineId);
    if (!at || at.index + 1 >= at.chapter.lines.length) return false;
    this.rememberLines(at.chapter, 'undo_merge');
    const next = at.chapter.lines[at.index + 1];
    const joined = [at.line.text.trim(), next.text.trim()].filter(Boolean).join(' ');
    at.chapter.lines.splice(at.index + 1, 1);
    this.dropLines([next]);
    textChanged(at.line, joined, this.abandoned);
    return true;
  }

  // Adds an empty line after `lineId` (at the chapter's start when null); its id.
  addLine(chapterId, lineId = null, text = '') {
    const chapter = chapterOf(this.book, chapterId);
    if (!chapter) return null;
    const index = lineId === null ? -1 : chapter.lines.findIndex((l) => l.id === lineId);
    if (lineId !== null && index < 0) return null;
    this.rememberLines(chapter, 'undo_addLine');
    const added = newLine(this.book, text);
    chapter.lines.splice(index + 1, 0, added);
    return added.id;
  }

  deleteLine(chapterId, lineId) {
    const at = lineAt(this.book, chapterId, lineId);
    if (!at) return false;
    this.rememberLines(at.chapter, 'undo_deleteLine');
    this.dropLines(at.chapter.lines.splice(at.index, 1));
    return true;
  }

  renameChapter(chapterId, title) {
    const chapter = chapterOf(this.book, chapterId);
    if (!chapter || chapter.title === title) return false;
    this.rememberField(chapterId, 'title', 'undo_renameChapter');
    chapter.title = title;
    return true;
  }

  // The language a chapter is narrated and published in ('en' or 'ar').
  setChapterLang(chapterId, lang) {
    const chapter = chapterOf(this.book, chapterId);
    if (!chapter || chapter.lang === lang) return false;
    this.rememberField(chapterId, 'lang', 'undo_chapterLang');
    chapter.lang = lang;
    return true;
  }

  // Moves a chapter by `step` places (-1 earlier, +1 later); false at either end.
  moveChapter(chapterId, step) {
    const from = this.book.chapters.findIndex((c) => c.id === chapterId);
    const to = from + step;
    if (from < 0 || to < 0 || to >= this.book.chapters.length) return false;
    this.rememberChapters('undo_moveChapter');
    const [moved] = this.book.chapters.splice(from, 1);
    this.book.chapters.splice(to, 0, moved);
    return true;
  }

  // Adds a chapter with one empty line after `afterId` (at the end when null); its id.
  addChapter(title, afterId = null) {
    this.rememberChapters('undo_addChapter');
    const chapter = { id: freshId(this.book), title, lines: [] };
    chapter.lines.push(newLine(this.book, ''));
    const index = afterId === null ? -1 : this.book.chapters.findIndex((c) => c.id === afterId);
    this.book.chapters.splice(index < 0 ? this.book.chapters.length : index + 1, 0, chapter);
    return chapter.id;
  }

  // Chapters of more manuscripts added at the end of the book as one change; each chapter and
  // line gets an id the book never used. Answers the id of the first chapter added.
  appendChapters(chapters) {
    if (!chapters.length) return null;
    this.rememberChapters('undo_addFiles');
    const added = chapters.map((c) => {
      const id = freshId(this.book);
      const lines = c.lines.map((l) => {
        const line = { ...l, id: freshId(this.book), status: 'new' };
        dropTakeFacts(line);
        return line;
      });
      return { ...c, id, lines };
    });
    this.book.chapters.push(...added);
    return added[0].id;
  }

  // A book keeps at least one chapter.
  deleteChapter(chapterId) {
    const index = this.book.chapters.findIndex((c) => c.id === chapterId);
    if (index < 0 || this.book.chapters.length < 2) return false;
    this.rememberChapters('undo_deleteChapter');
    const [gone] = this.book.chapters.splice(index, 1);
    this.dropLines(gone.lines);
    return true;
  }

  // Starts a new chapter, titled `title`, at a line that is not its chapter's first: that line
  // and the ones after it move to it. Answers the new chapter's id, or null.
  splitChapter(chapterId, lineId, title) {
    const at = lineAt(this.book, chapterId, lineId);
    if (!at || at.index === 0) return null;
    this.rememberShape('undo_splitChapter');
    const chapter = { id: freshId(this.book), title, lines: at.chapter.lines.splice(at.index) };
    const index = this.book.chapters.indexOf(at.chapter);
    this.book.chapters.splice(index + 1, 0, chapter);
    return chapter.id;
  }

  // Joins the chapter after this one to it: its lines follow; its title and settings go.
  joinNextChapter(chapterId) {
    const index = this.book.chapters.findIndex((c) => c.id === chapterId);
    if (index < 0 || index + 1 >= this.book.chapters.length) return false;
    this.rememberShape('undo_joinChapters');
    const [next] = this.book.chapters.splice(index + 1, 1);
    this.book.chapters[index].lines.push(...next.lines);
    return true;
  }

  // Moves a chapter's first line to the end of the chapter before (step -1), or its last line
  // to the start of the chapter after (step +1). A chapter keeps at least one line; the line
  // keeps its take. Answers the id of the chapter it went to, or null.
  moveLineAcross(chapterId, lineId, step) {
    const at = lineAt(this.book, chapterId, lineId);
    if (!at || at.chapter.lines.length < 2) return null;
    const edge = step < 0 ? 0 : at.chapter.lines.length - 1;
    const to = this.book.chapters[this.book.chapters.indexOf(at.chapter) + (step < 0 ? -1 : 1)];
    if (at.index !== edge || !to) return null;
    this.rememberShape('undo_moveLine');
    at.chapter.lines.splice(at.index, 1);
    if (step < 0) to.lines.push(at.line);
    else to.lines.unshift(at.line);
    return to.id;
  }

  // One of the book's details (DETAIL_KEYS).
  setDetail(key, value) {
    if (!DETAIL_KEYS.includes(key) || (this.book[key] ?? '') === value) return false;
    this.rememberField(null, key, 'undo_details');
    this.book[key] = value;
    return true;
  }

  // Takes back the last change: answers {chapterId} of the chapter it touched (null for the
  // book's details or the list of chapters) and, for a change of a chapter's lines, {lineId}
  // of the first line it changed back (the one after, or the last, for a line that went), or
  // null when there was nothing to take back.
  undo() {
    return this.step(this.undoStack, this.redoStack);
  }

  // Makes the last undone change again: answers like undo.
  redo() {
    return this.step(this.redoStack, this.undoStack);
  }

  step(from, to) {
    while (from.length) {
      const entry = from.pop();
      const back = this.inverse(entry);
      const busy = back ? this.book.chapters.flatMap((c) => c.lines.filter(inFlight)) : [];
      const done = back ? this.takeBack(entry) : null;
      if (done) {
        // Lines the change takes away: their narration under way is called off.
        const left = new Set(this.book.chapters.flatMap((c) => c.lines.map((l) => l.id)));
        this.dropLines(busy.filter((l) => !left.has(l.id)));
        this.keep(to, back);
        return done;
      }
    }
    return null;
  }

  // One remembered change put back, or null when what it touched is gone (a chapter deleted
  // since): then the change before it is taken back instead.
  takeBack(entry) {
    if (entry.kind === 'field') {
      const owner = entry.target === null ? this.book : chapterOf(this.book, entry.target);
      if (!owner) return null;
      if (entry.had) owner[entry.key] = entry.value;
      else delete owner[entry.key];
      return { chapterId: entry.target };
    }
    const current = new Map();
    for (const c of this.book.chapters) for (const l of c.lines) current.set(l.id, l);
    if (entry.kind === 'lines') {
      const chapter = chapterOf(this.book, entry.chapterId);
      if (!chapter) return null;
      const before = chapter.lines;
      chapter.lines = entry.lines.map((l) => restoredLine(l, current.get(l.id), this.spoken, this.abandoned));
      return { chapterId: chapter.id, lineId: firstChanged(before, chapter.lines) };
    }
    // The lines a chapter had, as they are now (a line deleted since comes back as it went).
    const linesOf = (shape) => shape.lines.map((l) => {
      const now = current.get(l.id);
      if (now) return now;
      // Its narration was cancelled when it went.
      if (inFlight(l)) {
        l.status = 'new';
        dropTakeFacts(l);
      }
      return l;
    });
    const live = new Map(this.book.chapters.map((c) => [c.id, c]));
    if (entry.kind === 'shape') {
      this.book.chapters = entry.chapters.map((shape) => {
        const chapter = live.get(shape.id) ?? shape.chapter;
        chapter.lines = linesOf(shape);
        if (chapter.title !== shape.title) chapter.title = shape.title;
        return chapter;
      });
      return { chapterId: null };
    }
    this.book.chapters = entry.chapters.map((shape) => {
      const chapter = live.get(shape.id);
      if (chapter) return chapter;
      shape.chapter.lines = linesOf(shape);
      return shape.chapter;
    });
    return { chapterId: null };
  }
}

// The id of the first line of `after` that is not the line `before` had there (the last line
// when only lines at the end went), or null when the lines are the same.
function firstChanged(before, after) {
  const at = after.findIndex((line, i) => line !== before[i]);
  if (at >= 0) return after[at].id;
  return after.length < before.length ? after.at(-1)?.id ?? null : null;
}

// A line as it was (a kept state: the line, its words, state and error then), with what has
// happened to its take since: the same words keep the state they have now (narrated since, or
// narrating); a take that still speaks the words it had is kept, unless a narration of other
// words has begun (it replaces the take); other words narrated since need narrating again. A
// narration under way of the words it no longer has is called off. A line deleted since comes
// back as it went, except that narration it was waiting for was dropped with it.
function restoredLine(was, now, spoken, abandoned) {
  const line = now ?? was.line;
  if (now && now.text === was.text) return now;
  if (now && inFlight(now)) abandoned.push(now.id);
  const restored = { ...line, text: was.text, status: was.status };
  if (was.error) restored.error = was.error;
  else delete restored.error;
  // The take facts of the take it had then (a line with other words now has none).
  dropTakeFacts(restored);
  Object.assign(restored, takeFactsOf(was));
  if (!now && !inFlight(was)) return restored;
  const takeKept = now && was.status === 'done' && spoken.get(was.id) === was.text &&
    (now.status === 'new' || now.status === 'queued');
  if (takeKept) return restored;
  // Narrated again since, or its narration was dropped when its words changed or it went.
  if (!now || now.status !== 'new' || inFlight(was) || was.status === 'done') {
    restored.status = 'new';
    delete restored.error;
    dropTakeFacts(restored);
  }
  return restored;
}
