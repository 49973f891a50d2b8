// Whole books in and out: open a project file, save the open book as one, make a package
// folder; and the files that reach the studio from outside (drops, the desktop).
import { call, on } from '../bridge.js';
import { showText } from '../i18n.js';
import { showStatus, showReading } from '../status_bar.js';
import { setBookNotice } from './book_notice.js';
import { onBookOpened } from '../open_book.js';
import { currentBook, saveBook, useDroppedFile, dropUse } from './book.js';
import { BED_KINDS, bedPath } from '../book.js';
import { $ } from '../dom.js';
import { ltrDetail } from '../ltr.js';
import { bookFault } from '../book_check.js';

// The notice above the views, by its key so a new language tells it again; no key hides it.
function notice(key, ...details) {
  const el = $('project-notice');
  showText(el, key, ...details);
  el.hidden = !key;
}

const isPath = (v) => typeof v === 'string' && v.startsWith('/');

// What of the book lives outside its folder: the person's cloned voices ("u:" keys) the book
// and its lines speak with, the music and ambience files of their own that the book and its
// chapters play, and the manuscript file the book was made from.
export function projectRefs(book) {
  const voices = new Set();
  const media = new Set();
  const voice = (key) => {
    if (typeof key === 'string' && key.startsWith('u:')) voices.add(key);
  };
  const beds = (holder) => {
    for (const kind of BED_KINDS) {
      const path = bedPath(holder?.beds?.[kind]);
      if (isPath(path)) media.add(path);
    }
  };
  voice(book?.voice);
  beds(book);
  for (const c of book?.chapters ?? []) {
    beds(c);
    for (const l of c?.lines ?? []) voice(l?.voice);
  }
  return { voices: [...voices], media: [...media], sources: isPath(book?.source) ? [book.source] : [] };
}

async function openProject(show) {
  notice('');
  const result = await call('projectOpen');
  if (result?.cancelled) return;
  await opened(result, show);
}

async function opened(result, show) {
  if (!result?.ok) {
    showStatus('ready');
    notice('projectOpenFailed', ltrDetail(result?.name ?? ''));
    return;
  }
  const doc = await call('bookLoad', { id: result.id });
  if (!bookFault(doc)) await show(doc);
  // Said once the book is open (opening a book takes away what the foot said before). A file
  // opened again makes a second book: the person is told, in that book, that it is a copy.
  if (result.copyOf) {
    showStatus('projectOpenedCopy', ltrDetail(result.name ?? ''));
    setBookNotice('projectOpenedCopy', ltrDetail(result.name ?? ''));
  } else showStatus('projectOpenedAs', ltrDetail(result.name ?? ''));
}

async function saveProject() {
  const book = currentBook();
  if (!book) return notice('projectNoBook');
  await saveBook();
  const refs = projectRefs(book);
  const result = await call('projectSave', { id: book.id, name: book.title ?? '', voices: refs.voices, media: refs.media });
  if (result?.cancelled) return;
  if (result?.ok) showStatus('projectSaved', ltrDetail(result.path));
  else showStatus('projectSaveFailed');
  if (!result?.ok) notice('projectSaveFailed');
}

async function packageProject() {
  const book = currentBook();
  if (!book) return notice('projectNoBook');
  await saveBook();
  const refs = projectRefs(book);
  const voices = refs.voices.map((id) => [id, id.slice(2)]);
  const result = await call('projectPackage', {
    id: book.id, name: book.title ?? '', sources: refs.sources, media: refs.media, voices, cover: book.cover ?? '',
  });
  if (result?.cancelled) return;
  if (result?.ok) showStatus('packageMade', ltrDetail(result.path));
  else showStatus('packageFailed');
  if (!result?.ok) notice('packageFailed');
}

// show(doc) opens a book; library() shows the library view.
export function wireProject(show, library) {
  // What the notice said was of the moment: another book (or none) opened, it goes.
  onBookOpened(() => notice(''));
  $('project-open').onclick = () => openProject(show);
  $('project-save').onclick = () => saveProject();
  $('project-package').onclick = () => packageProject();
  on('menu', (ev) => {
    if (ev.action === 'openProject') openProject(show);
    if (ev.action === 'saveProject') saveProject();
    if (ev.action === 'packageProject') packageProject();
  });
  on('importing', (ev) => {
    notice('');
    const name = String(ev.name ?? '');
    // Marked as reading, so the result's arrival puts the status back to ready.
    showReading(/\.ovab$/i.test(name) ? 'projectOpening' : 'importingName', ltrDetail(name));
  });
  on('projectSaving', (ev) => showStatus(ev.package ? 'packaging' : 'projectSaving'));
  on('projectOpened', (ev) => opened(ev, show));
  on('droppedFile', (ev) => {
    const ext = typeof ev.ext === 'string' ? ev.ext.toLowerCase() : '';
    if (useDroppedFile(ev.path, ext)) return;
    library();
    const name = String(ev.path ?? '').split('/').pop();
    notice(dropUse(ext) ? 'droppedNeedsBook' : 'droppedUnknown', ltrDetail(name));
  });
}
