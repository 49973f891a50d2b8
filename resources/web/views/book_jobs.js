// The open book's long jobs: narration of lines, the chapter preview, listening to the book,
// the audiobook export and the phone share of its file. What is under way and what came of it
// is kept in the open book's record; an answer for a book closed since is not drawn.
import { call, on } from '../bridge.js';
import { number, showText } from '../i18n.js';
import { $ } from '../dom.js';
import { bookJob, soundsNeeded } from '../book.js';
import { openState, stillOpen, saveSoon, linesChanged } from '../open_book.js';
import { soundFiles, soundName } from './sounds.js';
import { askUnnarrated, linesWithoutTakes } from './unnarrated.js';
import { exportArgs, drawExportDone, exportStarted } from './export.js';
import { narrateLines } from './narration.js';
import { listenToBook, stopListening, takePreview } from './listen_book.js';
import { setStatus } from './book_status.js';
import { playFile } from './book_sounds.js';

// The job of these chapters with the files of the sounds it uses; no job, and the names of
// the sounds that could not be made, when one could not.
export async function jobAndFailedSounds(chapters) {
  const { book, paths } = openState();
  const open = openState();
  const { sounds, failed } = await soundFiles(soundsNeeded(book, chapters), () => setStatus('preparingSounds'));
  // The sounds are ready: the job's own report (an export's, a video's) follows, elsewhere too.
  if (stillOpen(open) && open.status?.[0] === 'preparingSounds') setStatus(null);
  if (failed.length) return { job: null, failed: failed.map(soundName) };
  return { job: bookJob(book, paths.audio, chapters, sounds), failed: [] };
}

// The job of these chapters, or null (and the reason shown) when a sound could not be made.
async function jobWithSounds(chapters) {
  const { job, failed } = await jobAndFailedSounds(chapters);
  if (!job) setStatus('soundFailed', failed.join(', '));
  return job;
}

// Before listening or exporting: lines without a take would be left out. The person narrates
// them first or goes on without them; answers whether to go on now.
async function narratedEnough(chapters, purpose = 'listen') {
  const { book } = openState();
  const missing = await linesWithoutTakes(book, chapters, (gone) => {
    linesChanged(gone);
    saveSoon();
  });
  if (!missing.length) return true;
  const heard = chapters.reduce((n, c) => n + c.lines.filter((l) => l.text.trim()).length, 0);
  const choice = await askUnnarrated({ book, chapters, missing, all: missing.length === heard, purpose });
  if (choice === 'narrate') {
    narrateLines(missing);
    setStatus('narratingMissing', number(missing.length));
  }
  return choice === 'anyway';
}

// The export part of the open book's record drawn: while one runs its button waits, Cancel and
// the progress show; once done, its files.
export function drawExport() {
  const { running, progress, files } = openState().export;
  $('export-book').disabled = running;
  $('export-cancel').hidden = !running;
  const bar = $('export-progress');
  bar.hidden = !running || progress === undefined;
  if (typeof progress === 'number') bar.value = progress;
  else bar.removeAttribute('value');
  // Each path its own left-to-right run, whatever the page's direction or the names' script.
  $('book-export-result').replaceChildren(...files.flatMap((f, i) => {
    const path = document.createElement('bdi');
    path.dir = 'ltr';
    path.textContent = f;
    return i ? [document.createElement('br'), path] : [path];
  }));
  drawExportDone();
}

function showShare(result, statusKey) {
  const link = $('phone-link');
  const qr = $('phone-qr');
  const live = !!result?.link;
  link.hidden = !live;
  // Shown as text, not as a link: following it would take the studio's own view away.
  link.textContent = live ? result.link : '';
  qr.hidden = !(live && result.ok);
  if (live && result.ok) qr.src = `ov://file${encodeURI(result.qr)}?v=${Date.now()}`; // the picture is rewritten by every share
  $('phone-share-stop').hidden = !live;
  // By its key, so a new language tells it again.
  showText($('phone-share-status'), statusKey);
}

// The last finished file is offered to the phone share; with none the share asks for a file.
async function sharePhone() {
  const r = await call('phoneShare', { path: openState().export.files[0] ?? '' });
  if (r?.cancelled) return;
  if (r?.link) showShare(r, r.ok ? 'phoneScan' : 'phoneNoQr');
  else showShare(null, r?.reason === 'network' ? 'phoneNoNetwork' : 'phoneServerFailed');
}

async function previewBook() {
  const { book, paths, chapterIndex } = openState();
  if (!(await narratedEnough(book.chapters.slice(chapterIndex)))) return;
  const chapters = book.chapters.slice(chapterIndex).filter((c) => bookJob(book, paths.audio, [c]).chapters.length);
  if (!chapters.length) return setStatus('nothingNarrated');
  openState().preview.wanted = '';
  listenToBook(chapters.map((c) => ({ id: c.id, title: c.title })), {
    jobOf: (id) => jobWithSounds(book.chapters.filter((c) => c.id === id)),
    report: (key, detail) => setStatus(key, detail),
  });
}

async function previewChapter() {
  stopListening();
  const open = openState();
  const { book, paths, chapterIndex } = open;
  const chapters = [book.chapters[chapterIndex]];
  if (!(await narratedEnough(chapters))) return;
  if (!bookJob(book, paths.audio, chapters).chapters.length) return setStatus('nothingNarrated');
  const job = await jobWithSounds(chapters);
  if (!job || !stillOpen(open)) return;
  setStatus('previewing');
  open.preview = { ids: job.chapters.flatMap((c) => c.ids ?? []), wanted: book.chapters[chapterIndex].id };
  $('preview-cancel').hidden = false;
  await call('previewChapter', { ...job, token: open.preview.wanted });
}

async function exportBook() {
  const open = openState();
  const { book, paths } = open;
  if (!(await narratedEnough(book.chapters, 'export'))) return;
  if (!bookJob(book, paths.audio).chapters.length) return setStatus('nothingNarrated');
  const job = await jobWithSounds(book.chapters);
  if (!job || !stillOpen(open)) return;
  open.export = { running: true, progress: undefined, files: [] };
  drawExport();
  const args = exportArgs(job, book);
  const r = await call('export', args);
  if (r?.ok) exportStarted(book, args.format);
  if (!stillOpen(open)) return;
  if (r?.ok) setStatus('exporting');
  else {
    open.export.running = false;
    drawExport();
    if (!r?.cancelled) setStatus('exportFailed');
  }
}

// An export event, drawn when the open book is the one exporting.
function onExport(ev) {
  const open = openState();
  if (!open.book || !open.export.running) return;
  if (ev.state === 'progress') {
    const f = typeof ev.fraction === 'number' ? ev.fraction : typeof ev.progress === 'number' ? ev.progress : null;
    open.export.progress = f;
    return drawExport();
  }
  open.export.running = false;
  if (ev.state === 'done') {
    open.export.files = (ev.files ?? []).filter((f) => typeof f === 'string');
    setStatus('exported');
  } else if (ev.state === 'cancelled') setStatus('exportCancelled');
  else setStatus('exportFailed', ev.error ?? '');
  drawExport();
}

function onPreview(ev) {
  const open = openState();
  if (!open.book || takePreview(ev) || ev.token !== open.preview.wanted) return;
  if (ev.state !== 'progress') {
    open.preview.wanted = '';
    $('preview-cancel').hidden = true;
  }
  if (ev.state === 'done' && ev.path) {
    setStatus('previewReady');
    const chapter = open.book.chapters.find((c) => c.id === ev.token);
    playFile(ev.path, { ids: open.preview.ids, marks: Array.isArray(ev.marks) ? ev.marks : [], label: chapter?.title ?? '' });
  } else if (ev.state === 'error') setStatus('previewFailed');
}

// The jobs of the open book as its record has them (nothing under way for a book just opened).
export function drawJobs() {
  drawExport();
  $('preview-cancel').hidden = !openState().preview.wanted;
}

export function wireBookJobs() {
  const book = () => openState().book;
  $('narrate-chapter').onclick = () => {
    const chapter = book().chapters[openState().chapterIndex];
    narrateLines(chapter.lines, { chapters: [chapter.id] });
  };
  // The whole book: every line that has no take yet.
  $('narrate-book').onclick = () => narrateLines(book().chapters.flatMap((c) => c.lines).filter((l) => l.status !== 'done'), { whole: true });
  $('preview-book').onclick = previewBook;
  $('preview-chapter').onclick = previewChapter;
  $('export-book').onclick = exportBook;
  // Every export under way ends as "cancelled".
  $('export-cancel').onclick = () => call('studioCancel');
  // The studio goes on making a preview nobody waits for; it is not played.
  $('preview-cancel').onclick = () => {
    openState().preview.wanted = '';
    stopListening();
    $('preview-cancel').hidden = true;
    setStatus('previewStopped');
  };
  $('phone-share').onclick = sharePhone;
  $('phone-share-stop').onclick = async () => {
    await call('phoneShareStop');
    showShare(null, 'phoneStopped');
  };
  on('preview', onPreview);
  on('export', onExport);
}
