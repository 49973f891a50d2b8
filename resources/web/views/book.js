// One book: its chapters, the chosen chapter's lines with their narration state, and the
// book's narration, preview and export.
import { call, on } from '../bridge.js';
import { loadVoices, renderBookVoice, renderTuningPanel, lineTuning, followEngines } from './tuning.js';
import { t, number } from '../i18n.js';
import { bookJob, soundsNeeded } from '../book.js';
import { soundLists, soundFiles, soundName, renderSoundPanel, effectControls } from './sounds.js';
import { editBook, lineEditor, lineTools, linesRendered, renderDetails, wireBookEdit, playSelected } from './book_edit.js';
import { playPath, renderPlayer, wirePlayer } from './player.js';
import { exportArgs, exportDone, renderExport, resetExport, wireExport } from './export.js';
import { narrate, renderNarrationControls, settleOpenedBook, wireNarration } from './narration.js';
import { setBackdrop } from './video.js';
import { listenToBook, stopListening, takePreview } from './listen_book.js';

let book = null;
let paths = null;
let chapterIndex = 0;
let onClose = () => {};
let previewIds = [];  // the line each take of the chapter being previewed speaks
let previewWanted = '';  // the chapter whose preview plays when it is ready

const $ = (id) => document.getElementById(id);

export async function openBook(doc, closed) {
  book = doc;
  settleOpenedBook(book);
  onClose = closed;
  chapterIndex = 0;
  paths = (await call('bookPaths', { id: book.id })) ?? {};
  await call('bookOpen', { open: true });
  await soundLists();
  await loadVoices();
  $('book-title').textContent = book.title || t('untitled');
  $('book-export-result').textContent = '';
  jobStatus = null;
  $('book-job').textContent = '';
  editBook(book);
  resetExport();
  renderVoices();
  renderChapters();
  renderLines();
  renderSounds();
  updateProgress();
}

// After a change of language.
export function renderBook() {
  if (!book) return;
  renderVoices();
  renderChapters();
  renderLines();
  renderSounds();
  updateProgress();
  renderDetails();
  renderExport();
  renderPlayer();
  if (jobStatus) setStatus(...jobStatus);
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
  // Only onto a book in sight: the person sees where the file went.
  if (!book || $('view-book').hidden || typeof path !== 'string' || !path.startsWith('/')) return false;
  const name = path.split('/').pop();
  if (dropUse(ext) === 'backdrop') {
    setBackdrop(path, name);
    setStatus('droppedMovie', name);
    return true;
  }
  if (dropUse(ext) !== 'music') return false;
  book.beds = { ...(book.beds ?? {}), music: `file:${path}` };
  renderSounds();
  saveBook();
  setStatus('droppedMusic', name);
  return true;
}

// What the video panel exports: the open book, its audio folder and the chosen chapter.
export function videoSource() {
  return book ? { book, audio: paths?.audio, chapter: book.chapters[chapterIndex], jobOf: jobAndFailedSounds } : null;
}

export function currentBook() {
  return book;
}

export async function saveBook() {
  if (!book) return;
  await call('bookSave', { id: book.id, json: JSON.stringify(book) });
}

function renderVoices() {
  renderBookVoice(book, () => saveBook());
}

function renderChapters() {
  const list = $('book-chapters');
  list.replaceChildren();
  book.chapters.forEach((c, i) => {
    const b = document.createElement('button');
    b.className = 'chapter';
    b.dataset.testid = `chapter-${i}`;
    b.dir = 'auto';
    b.textContent = c.title;
    b.setAttribute('aria-current', String(i === chapterIndex));
    b.onclick = () => {
      chapterIndex = i;
      renderChapters();
      renderLines();
      renderSounds();
    };
    list.append(b);
  });
}

function lineRow(line) {
  const row = document.createElement('li');
  row.className = 'line';
  row.dataset.testid = `line-${line.id}`;
  row.dataset.status = line.status;
  const text = lineEditor(line);
  const status = document.createElement('span');
  status.className = 'line-status';
  status.dataset.testid = `line-status-${line.id}`;
  status.textContent = line.status === 'error' && line.error ? `${t('st_error')}: ${line.error}` : t(`st_${line.status}`);
  const narrate = document.createElement('button');
  narrate.textContent = t('narrate');
  narrate.dataset.testid = `narrate-${line.id}`;
  narrate.onclick = () => narrateLines([line]);
  const play = document.createElement('button');
  play.textContent = t('play');
  play.dataset.testid = `play-${line.id}`;
  play.disabled = line.status !== 'done';
  play.onclick = () => playFile(`${paths.audio}/${line.id}.wav`, { ids: [line.id], marks: [0], label: line.text });
  row.append(text, status, narrate, play, effectControls(line, soundHooks), lineTuning(book, line, () => saveBook()));
  row.append(lineTools(line));
  return row;
}

function renderLines() {
  const list = $('book-lines');
  list.replaceChildren();
  const chapter = book.chapters[chapterIndex];
  $('chapter-title').textContent = chapter?.title ?? '';
  for (const line of chapter?.lines ?? []) list.append(lineRow(line));
  linesRendered();
  renderNarrationControls();
}

function updateProgress() {
  const all = book.chapters.flatMap((c) => c.lines);
  const done = all.filter((l) => l.status === 'done').length;
  const bar = $('book-progress');
  bar.max = all.length || 1;
  bar.value = done;
  $('book-progress-label').textContent = t('progress', number(done), number(all.length));
}

function narrateLines(lines) {
  return narrate(book, lines);
}

// Plays through the player bar; `timing` says which lines the file speaks and from when.
export function playFile(path, timing = {}) {
  stopListening();
  return playPath(path, timing);
}

let jobStatus = null;  // [text key, detail] of the last job report, told again in a new language

const soundHooks = { changed: () => saveBook(), play: (path) => playFile(path), report: (key, detail) => setStatus(key, detail) };

function renderSounds() {
  if (!book) return;
  renderSoundPanel(book, book.chapters[chapterIndex], soundHooks);
  renderTuningPanel(book, book.chapters[chapterIndex], () => saveBook());
}

// The job of these chapters with the files of the sounds it uses; no job, and the names of
// the sounds that could not be made, when one could not.
async function jobAndFailedSounds(chapters) {
  const { sounds, failed } = await soundFiles(soundsNeeded(book, chapters), () => setStatus('preparingSounds'));
  if (failed.length) return { job: null, failed: failed.map(soundName) };
  return { job: bookJob(book, paths.audio, chapters, sounds), failed: [] };
}

// The job of these chapters, or null (and the reason shown) when a sound could not be made.
async function jobWithSounds(chapters) {
  const { job, failed } = await jobAndFailedSounds(chapters);
  if (!job) setStatus('soundFailed', failed.join(', '));
  return job;
}

// The last finished file, offered to the phone share; with none the share asks for a file.
let lastExported = '';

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
  $('phone-share-status').textContent = statusKey ? t(statusKey) : '';
}

async function sharePhone(path) {
  const r = await call('phoneShare', { path });
  if (r?.cancelled) return;
  if (r?.link) showShare(r, r.ok ? 'phoneScan' : 'phoneNoQr');
  else showShare(null, r?.reason === 'network' ? 'phoneNoNetwork' : 'phoneServerFailed');
}

function setStatus(key, detail = '') {
  if (!key) {
    jobStatus = null;
    $('book-job').textContent = '';
    return;
  }
  jobStatus = [key, detail];
  $('book-job').textContent = detail ? `${t(key)} ${detail}` : t(key);
}

export function wireBookView() {
  wireBookEdit({
    book: () => book,
    chapterIndex: () => chapterIndex,
    setChapter: (i) => {
      chapterIndex = Math.max(0, i);
    },
    render: () => {
      renderChapters();
      renderLines();
      renderSounds();
      updateProgress();
    },
    save: saveBook,
  });
  wirePlayer(playSelected);
  wireExport();
  $('book-back').onclick = async () => {
    stopListening();
    await saveBook();
    book = null;
    await call('bookOpen', { open: false });
    onClose();
  };
  followEngines(renderBook);
  $('narrate-chapter').onclick = () => narrateLines(book.chapters[chapterIndex].lines);
  // The whole book: every line that has no take yet.
  $('narrate-book').onclick = () => narrateLines(book.chapters.flatMap((c) => c.lines).filter((l) => l.status !== 'done'));
  wireNarration({
    book: () => book,
    changed: (finished) => {
      renderLines();
      updateProgress();
      if (finished) saveBook();
    },
    report: (key) => setStatus(key),
  });
  $('preview-book').onclick = () => {
    const chapters = book.chapters.slice(chapterIndex).filter((c) => bookJob(book, paths.audio, [c]).chapters.length);
    if (!chapters.length) return setStatus('nothingNarrated');
    previewWanted = '';
    listenToBook(chapters.map((c) => ({ id: c.id, title: c.title })), {
      jobOf: (id) => jobWithSounds(book.chapters.filter((c) => c.id === id)),
      report: (key, detail) => setStatus(key, detail),
    });
  };
  $('preview-chapter').onclick = async () => {
    stopListening();
    const chapters = [book.chapters[chapterIndex]];
    if (!bookJob(book, paths.audio, chapters).chapters.length) return setStatus('nothingNarrated');
    const job = await jobWithSounds(chapters);
    if (!job) return;
    setStatus('previewing');
    previewIds = job.chapters.flatMap((c) => c.ids ?? []);
    previewWanted = book.chapters[chapterIndex].id;
    await call('previewChapter', { ...job, token: previewWanted });
  };
  $('export-book').onclick = async () => {
    if (!bookJob(book, paths.audio).chapters.length) return setStatus('nothingNarrated');
    const job = await jobWithSounds(book.chapters);
    if (!job) return;
    $('book-export-result').textContent = '';
    resetExport();
    const r = await call('export', exportArgs(job, book));
    if (r?.ok) setStatus('exporting');
    else if (!r?.cancelled) setStatus('exportFailed');
  };

  $('phone-share').onclick = () => sharePhone(lastExported);
  $('phone-share-stop').onclick = async () => {
    await call('phoneShareStop');
    showShare(null, 'phoneStopped');
  };

  on('preview', (ev) => {
    if (!book || takePreview(ev) || ev.token !== previewWanted) return;
    if (ev.state !== 'progress') previewWanted = '';
    if (ev.state === 'done' && ev.path) {
      setStatus('previewReady');
      const chapter = book.chapters.find((c) => c.id === ev.token);
      playFile(ev.path, { ids: previewIds, marks: Array.isArray(ev.marks) ? ev.marks : [], label: chapter?.title ?? '' });
    } else if (ev.state === 'error') setStatus('previewFailed');
  });
  on('export', (ev) => {
    if (!book) return;
    const bar = $('export-progress');
    if (ev.state === 'progress') {
      bar.hidden = false;
      const f = typeof ev.fraction === 'number' ? ev.fraction : typeof ev.progress === 'number' ? ev.progress : null;
      if (f !== null) bar.value = f;
      else bar.removeAttribute('value');
    } else {
      bar.hidden = true;
      if (ev.state === 'done') {
        setStatus('exported');
        $('book-export-result').textContent = (ev.files ?? []).join('\n');
        lastExported = (ev.files ?? [])[0] ?? '';
        exportDone(ev.files);
      } else if (ev.state === 'cancelled') setStatus('exportCancelled');
      else setStatus('exportFailed', ev.error ?? '');
    }
  });
}
