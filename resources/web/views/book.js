// One book open in the book view: opening and closing it, drawing it all again (after a change
// of the voices) or only its texts (after a change of language), and files dropped onto it. Its
// parts are drawn by the book_* modules from the open book's record (open_book.js).
import { call } from '../bridge.js';
import { t } from '../i18n.js';
import { $ } from '../dom.js';
import { ltrDetail } from '../ltr.js';
import {
  openState, currentBook, setOpenBook, saveBook, saveSoon, onStoreConflict, onLinesChanged, loadStored, stillOpen,
  storeRefused,
} from '../open_book.js';
import { storedBook } from '../book.js';
import { askDiskNewer } from './disk_newer.js';
import { loadVoices, renderBookVoice, followEngines } from './tuning.js';
import { confirmTrash, trashBook } from './book_trash.js';
import { wireBookFiles } from './book_files.js';
import { soundLists } from './sounds.js';
import { editBook, renderDetails, drawUndo, wireBookEdit, playSelected } from './book_edit.js';
import { renderPlayer, wirePlayer } from './player.js';
import { renderExport, wireExport } from './export.js';
import { settleOpenedBook, wireNarration, reshaped, cancelNarration } from './narration.js';
import { setBackdrop } from './video.js';
import { stopListening } from './listen_book.js';
import { renderChapters, relabelChapters, updateProgress, progressSoon } from './book_chapters.js';
import { renderLines, relabelLines, lineRowOf, drawLineStates, narrateLine, playLine } from './book_lines.js';
import { renderSounds, soundsStale } from './book_sounds.js';
import { setStatus, drawStatus } from './book_status.js';
import { drawJobs, wireBookJobs, jobAndFailedSounds } from './book_jobs.js';
import { drawOtherRuns, wireOtherRuns } from './other_runs.js';
import { drawBookNotice } from './book_notice.js';
import { chapterToOpen, followPlace, leavePlace, restorePlace } from './book_place.js';

export { currentBook, saveBook, saveSoon, lineRowOf };

let onClose = () => {};
let onLeave = () => {};

// `closed()` once the book was closed from its view; `leave()` shows the library at once.
export async function openBook(doc, closed, leave = onLeave) {
  // The book asked for is the one open (its card chosen while the library was shown over it, or
  // while it was being stored on its way out): it is shown as it is, and stays open. A copy read
  // from disk again would lack what landed since its last store (takes of its run, edits), and
  // would be stored over them.
  if (currentBook() && currentBook().id === doc?.id) {
    openState().leaving = false;
    onClose = closed;
    onLeave = leave;
    restorePlace();
    return;
  }
  if (currentBook()) await saveBook();
  stopListening();
  settleOpenedBook(doc);
  onClose = closed;
  onLeave = leave;
  leavePlace();
  const open = setOpenBook(doc);
  open.chapterIndex = chapterToOpen(doc);
  open.paths = (await call('bookPaths', { id: doc.id })) ?? {};
  await call('bookOpen', { open: true, id: doc.id });
  await soundLists();
  await loadVoices();
  // The book's lines settled above and drawn below are tasks of their own: between them the page
  // draws and answers, however long the book.
  await new Promise((resolve) => setTimeout(resolve, 0));
  $('book-title').textContent = doc.title || t('untitled');
  editBook(doc);
  drawBook();
  restorePlace();
}

// Every part of the open book drawn from its record.
function drawBook() {
  renderBookVoice(openState().book, () => saveSoon());
  renderChapters();
  renderLines();
  renderSounds();
  updateProgress();
  drawPanels();
}

// The book's panels, which hold no rows of its lines.
function drawPanels() {
  renderDetails();
  renderExport();
  drawJobs();
  drawStatus();
  drawOtherRuns();
  drawBookNotice();
  // The player bar was first drawn before the page's language was known.
  renderPlayer();
}

// After a change of the voices.
export function renderBook() {
  if (currentBook()) drawBook();
}

// After a change of language: the texts of the open book's view in the new one. The rows of its
// lines and the chapters' list keep their elements (their texts are keyed, i18n.js), and so the
// place, the chosen line and the focus stay; nothing of the book is asked for or stored.
export function relabelBook() {
  if (!currentBook()) return;
  renderBookVoice(openState().book, () => saveSoon());
  relabelChapters();
  relabelLines();
  renderSounds();
  drawUndo();
  drawPanels();
}

// Dropped files that are not manuscripts, put to use in the open book: a sound becomes the
// book's music, a movie the video's backdrop. Answers whether the file was used.
const SOUND_EXTS = ['m4a', 'mp3', 'wav', 'aiff', 'aif', 'caf', 'flac', 'ogg', 'opus', 'aac', 'm4b'];
const MOVIE_EXTS = ['mp4', 'mov', 'm4v'];

// What a dropped file of this extension can be in a book: 'music', 'backdrop' or ''.
export function dropUse(ext) {
  if (MOVIE_EXTS.includes(ext)) return 'backdrop';
  return SOUND_EXTS.includes(ext) ? 'music' : '';
}

export function useDroppedFile(path, ext) {
  const book = currentBook();
  // Only onto a book in sight: the person sees where the file went.
  if (!book || $('view-book').hidden || typeof path !== 'string' || !path.startsWith('/')) return false;
  const name = path.split('/').pop();
  if (dropUse(ext) === 'backdrop') {
    setBackdrop(path, name);
    setStatus('droppedMovie', ltrDetail(name));
    return true;
  }
  if (dropUse(ext) !== 'music') return false;
  book.beds = { ...(book.beds ?? {}), music: `file:${path}` };
  renderSounds();
  saveBook();
  setStatus('droppedMusic', ltrDetail(name));
  return true;
}

// Closes the book: its listening stops, what changed is stored, the studio is told. A book
// opened in its place while it was being stored stays open. Answers whether it closed.
async function closeBook(record = openState()) {
  stopListening();
  await saveBook();
  // Opened again from its card while it was being stored: it stays open.
  if (!stillOpen(record) || record.leaving === false) return false;
  leavePlace();
  setOpenBook(null);
  await call('bookOpen', { open: false });
  return true;
}

// Closes the open book when it is this one: its narration stops, what changed is stored.
export async function closeBookIf(id) {
  if (currentBook()?.id !== id) return;
  await cancelNarration();
  await closeBook();
}

// The book changed on disk since this window read it: the person keeps this version (stored
// over it) or opens the one on disk in its place, which this version is not stored over.
async function bookChangedOnDisk(doc, reply) {
  const missing = reply?.missing === true;
  if ((await askDiskNewer(doc.title, { missing })) === 'mine') {
    const r = await call('bookSave', { id: doc.id, json: storedBook(doc), force: true });
    if (r?.ok === false) storeRefused(r, doc);
    return;
  }
  // Nothing on disk to open: what this window shows is not stored, and the person is told.
  if (missing) return storeRefused({ ok: false, reason: 'missing' }, doc);
  if (currentBook() !== doc) return;
  const fresh = await call('bookLoad', { id: doc.id });
  if (currentBook() !== doc || !fresh || !Array.isArray(fresh.chapters)) return;
  setOpenBook(null);
  openBook(fresh, onClose);
}

export function wireBookView() {
  onStoreConflict(bookChangedOnDisk);
  wireBookEdit({
    book: currentBook,
    chapterIndex: () => openState().chapterIndex,
    setChapter: (i) => {
      openState().chapterIndex = Math.max(0, i);
    },
    // After an edit: the chapter list and the chosen chapter's rows; its sound panels only when
    // another chapter is shown now.
    render: () => {
      reshaped();
      renderChapters();
      renderLines({ edited: true });
      if (soundsStale()) renderSounds();
      updateProgress();
    },
    save: saveSoon,
    saveSoon,
    showLine: lineRowOf,
    narrate: narrateLine,
    play: playLine,
  });
  wirePlayer(playSelected);
  wireExport();
  wireBookJobs();
  // "← Library" shows the library at once, and once: the book is stored and closed behind it
  // (its store takes its turn after the stores of other books' takes, which can take a while
  // after a run or a pause), and the library is drawn again, with its counts, once it is.
  // A book opened again from its card while it was being stored is left anew by the next click.
  let leaving = null;
  $('book-back').onclick = () => {
    if (!currentBook() || (leaving && openState().leaving)) return;
    const record = openState();
    record.leaving = true;
    stopListening();
    leavePlace();
    onLeave();
    const left = closeBook(record)
      .then((closed) => (closed && !$('view-library').hidden ? onClose() : undefined))
      .finally(() => {
        if (leaving === left) leaving = null;
      });
    leaving = left;
  };
  $('book-delete').onclick = async () => {
    const doc = currentBook();
    if (!doc || !(await confirmTrash(doc.title))) return;
    await closeBookIf(doc.id);
    const refused = await trashBook(doc.id);
    if (!refused) return onClose();
    await openBook(doc, onClose);
    setStatus(...refused);
  };
  wireBookFiles({ book: currentBook, saved: saveSoon, report: setStatus });
  followEngines(renderBook);
  // Lines whose state changed (narrated, failed, found without their take): their rows drawn
  // again, and the progress.
  onLinesChanged((lines) => {
    drawLineStates(lines);
    progressSoon();
  });
  wireNarration();
  // Another book's run, told here, takes the person to that book.
  wireOtherRuns(async (id) => {
    const doc = await loadStored(id);
    if (doc && Array.isArray(doc.chapters)) await openBook(doc, onClose);
  });
  followPlace();
}

// What the video panel exports: the open book, its audio folder and the chosen chapter.
export function videoSource() {
  const { book, paths, chapterIndex } = openState();
  return book ? { book, audio: paths.audio, chapter: book.chapters[chapterIndex], jobOf: jobAndFailedSounds } : null;
}
