// One book: its chapters, the chosen chapter's lines with their narration state, and the
// book's narration, preview and export.
import { call, on } from '../bridge.js';
import { loadVoices, renderBookVoice, renderTuningPanel, lineTuning, followEngines, installedVoices } from './tuning.js';
import { t, number } from '../i18n.js';
import { bookJob, soundsNeeded, chapterLang, storedBook, bookStats } from '../book.js';
import { narrationVoice } from '../voices.js';
import { askUnnarrated } from './unnarrated.js';
import { confirmTrash, trashBook } from './book_trash.js';
import { wireBookFiles } from './book_files.js';
import { soundLists, soundFiles, soundName, renderSoundPanel, effectControls } from './sounds.js';
import { editBook, lineEditor, lineTools, linesRendered, renderDetails, wireBookEdit, playSelected } from './book_edit.js';
import { playPath, renderPlayer, wirePlayer } from './player.js';
import { exportArgs, exportDone, renderExport, resetExport, wireExport } from './export.js';
import { narrate, renderNarrationControls, settleOpenedBook, wireNarration, reshaped, cancelNarration } from './narration.js';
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
  if (book && book !== doc) await saveBook();
  book = doc;
  settleOpenedBook(book);
  onClose = closed;
  chapterIndex = 0;
  paths = (await call('bookPaths', { id: book.id })) ?? {};
  await call('bookOpen', { open: true, id: book.id });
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
  // The player bar was first drawn before the page's language was known.
  renderPlayer();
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

// Closes the open book when it is this one: its narration stops, what changed is stored.
export async function closeBookIf(id) {
  if (!book || book.id !== id) return;
  stopListening();
  await cancelNarration();
  await saveBook();
  book = null;
  await call('bookOpen', { open: false });
}

// The book is stored a moment after the last change (a burst of narrated takes or of edits is
// one write), and at once when it is closed or the page asks.
const STORE_DELAY_MS = 1500;
const STORE_MAX_WAIT_MS = 8000;
let storeTimer = null;
let firstUnstored = 0;
let storing = Promise.resolve();

export function saveBook() {
  clearTimeout(storeTimer);
  storeTimer = null;
  firstUnstored = 0;
  if (!book) return storing;
  const doc = book;
  storing = storing.then(() => call('bookSave', { id: doc.id, json: storedBook(doc) })).catch(() => {});
  return storing;
}

export function saveSoon() {
  if (!book) return;
  const now = Date.now();
  if (!firstUnstored) firstUnstored = now;
  clearTimeout(storeTimer);
  const wait = Math.max(0, Math.min(STORE_DELAY_MS, firstUnstored + STORE_MAX_WAIT_MS - now));
  storeTimer = setTimeout(saveBook, wait);
}

function renderVoices() {
  renderBookVoice(book, () => saveSoon());
}

function renderChapters() {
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

function showChapter(i) {
  if (i === chapterIndex) return;
  chapterIndex = i;
  chapterButtons.forEach((b, n) => b.setAttribute('aria-current', String(n === i)));
  $('chapter-lang').value = chapterLang(book, book.chapters[i]);
  renderLines();
  renderSounds();
}

let chapterButtons = [];

// Each chapter's narrated share, in the side list (a text is written only when it changed).
function drawChapterProgress() {
  book.chapters.forEach((c, i) => {
    const badge = chapterButtons[i]?.lastChild;
    if (!badge) return;
    let done = 0;
    for (const l of c.lines) if (l.status === 'done') done++;
    const complete = done === c.lines.length && done > 0;
    const text = complete ? '✓' : `${number(done)}/${number(c.lines.length)}`;
    if (badge.textContent !== text) badge.textContent = text;
    if (chapterButtons[i].dataset.complete !== String(complete)) chapterButtons[i].dataset.complete = String(complete);
  });
}

function statusText(line) {
  return line.status === 'error' && line.error ? `${t('st_error')}: ${line.error}` : t(`st_${line.status}`);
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
  status.textContent = statusText(line);
  const narrate = document.createElement('button');
  narrate.textContent = t('narrate');
  narrate.dataset.testid = `narrate-${line.id}`;
  narrate.onclick = () => narrateLines([line]);
  const play = document.createElement('button');
  play.textContent = t('play');
  play.dataset.testid = `play-${line.id}`;
  play.disabled = line.status !== 'done';
  play.onclick = () => playFile(`${paths.audio}/${line.id}.wav`, { ids: [line.id], marks: [0], label: line.text });
  row.append(text, status, narrate, play, effectControls(line, soundHooks), lineTuning(book, line, () => saveSoon()));
  row.append(lineTools(line));
  return row;
}

// The chosen chapter's rows are drawn a batch at a time as they scroll into sight; a row is
// drawn again only when its own line changes.
const FIRST_ROWS = 30;
const MORE_ROWS = 60;
let rows = new Map();  // line id → its row, for the rows drawn
let shownLines = [];
let drawn = 0;
let more = null;       // the marker after the last drawn row
let moreWatcher = null;

function renderLines() {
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

function updateProgress() {
  const { lines, done } = bookStats(book);
  const bar = $('book-progress');
  if (bar.max !== (lines || 1)) bar.max = lines || 1;
  if (bar.value !== done) bar.value = done;
  const label = t('progress', number(done), number(lines));
  if ($('book-progress-label').textContent !== label) $('book-progress-label').textContent = label;
}

// The progress of the book and of its chapters follows narration a few times a second: takes
// can finish many a second, and a person reads no faster.
const PROGRESS_EVERY_MS = 250;
let progressTimer = null;
function progressSoon() {
  if (progressTimer) return;
  progressTimer = setTimeout(() => {
    progressTimer = null;
    if (!book) return;
    updateProgress();
    drawChapterProgress();
  }, PROGRESS_EVERY_MS);
}

// Each line with the voice of its chapter's language; a line no installed voice speaks is
// told so instead of being sent.
function narrateLines(lines) {
  const chapterOf = new Map();
  for (const c of book.chapters) for (const l of c.lines) chapterOf.set(l, c);
  const available = installedVoices();
  return narrate(book, lines, (line) => {
    const chapter = chapterOf.get(line);
    const lang = chapterLang(book, chapter);
    const voice = narrationVoice(book, chapter, line, lang, available);
    return voice ? { chapter, voice } : { error: t('noVoiceOfLang', t(`lang_${lang}`)) };
  });
}

// Plays through the player bar; `timing` says which lines the file speaks and from when.
export function playFile(path, timing = {}) {
  stopListening();
  return playPath(path, timing);
}

let jobStatus = null;  // [text key, detail] of the last job report, told again in a new language

const soundHooks = { changed: () => saveSoon(), play: (path) => playFile(path), report: (key, detail) => setStatus(key, detail) };

let soundsOf = null;  // the chapter whose settings the sound panels show

function renderSounds() {
  if (!book) return;
  soundsOf = book.chapters[chapterIndex];
  renderSoundPanel(book, book.chapters[chapterIndex], soundHooks);
  renderTuningPanel(book, book.chapters[chapterIndex], () => saveSoon());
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

// A status text by its key: a text made from the details when it takes them, else the text
// with the detail after it.
function setStatus(key, ...details) {
  if (!key) {
    jobStatus = null;
    $('book-job').textContent = '';
    return;
  }
  jobStatus = [key, ...details];
  const plain = t(key);
  const made = details.length ? t(key, ...details) : plain;
  if (made !== plain || !details[0]) return void ($('book-job').textContent = made);
  // A detail (a file name, an engine's message) is a run of its own: its script and its
  // punctuation do not move the text around it.
  const detail = document.createElement('bdi');
  detail.textContent = details[0];
  $('book-job').replaceChildren(`${plain} `, detail);
}

// Before listening or exporting: lines without a take would be left out. The person narrates
// them first or goes on without them; answers whether to go on now.
async function narratedEnough(chapters) {
  const missing = chapters.flatMap((c) => c.lines).filter((l) => l.status !== 'done' && l.text.trim());
  if (!missing.length) return true;
  const choice = await askUnnarrated(missing.length);
  if (choice === 'narrate') {
    narrateLines(missing);
    setStatus('narratingMissing', number(missing.length));
  }
  return choice === 'anyway';
}

// While an export runs its button waits and Cancel shows.
function exportRunning(running) {
  $('export-book').disabled = running;
  $('export-cancel').hidden = !running;
}

export function wireBookView() {
  wireBookEdit({
    book: () => book,
    chapterIndex: () => chapterIndex,
    setChapter: (i) => {
      chapterIndex = Math.max(0, i);
    },
    // After an edit: the chapter list and the chosen chapter's rows; its sound panels only when
    // another chapter is shown now.
    render: () => {
      reshaped();
      renderChapters();
      renderLines();
      if (soundsOf !== book.chapters[chapterIndex]) renderSounds();
      updateProgress();
    },
    save: saveSoon,
    saveSoon,
    showLine: lineRowOf,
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
  $('book-delete').onclick = async () => {
    const doc = book;
    if (!doc || !(await confirmTrash($('book-delete').closest('.view-head'), doc.title))) return;
    await closeBookIf(doc.id);
    if (await trashBook(doc.id)) return onClose();
    await openBook(doc, onClose);
    setStatus('trashFailed');
  };
  wireBookFiles({ book: () => book, saved: saveSoon, report: setStatus });
  followEngines(renderBook);
  $('narrate-chapter').onclick = () => narrateLines(book.chapters[chapterIndex].lines);
  // The whole book: every line that has no take yet.
  $('narrate-book').onclick = () => narrateLines(book.chapters.flatMap((c) => c.lines).filter((l) => l.status !== 'done'));
  wireNarration({
    book: () => book,
    // Lines whose state changed (all of the chapter's when not said): their rows drawn again.
    changed: (finished, lines) => {
      if (!book) return;
      for (const line of lines ?? shownLines) drawLineState(line);
      progressSoon();
      if (finished) saveSoon();
    },
    storeNow: saveBook,
    report: (key) => setStatus(key),
  });
  $('preview-book').onclick = async () => {
    if (!(await narratedEnough(book.chapters.slice(chapterIndex)))) return;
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
    if (!(await narratedEnough(chapters))) return;
    if (!bookJob(book, paths.audio, chapters).chapters.length) return setStatus('nothingNarrated');
    const job = await jobWithSounds(chapters);
    if (!job) return;
    setStatus('previewing');
    previewIds = job.chapters.flatMap((c) => c.ids ?? []);
    previewWanted = book.chapters[chapterIndex].id;
    $('preview-cancel').hidden = false;
    await call('previewChapter', { ...job, token: previewWanted });
  };
  $('export-book').onclick = async () => {
    if (!(await narratedEnough(book.chapters))) return;
    if (!bookJob(book, paths.audio).chapters.length) return setStatus('nothingNarrated');
    const job = await jobWithSounds(book.chapters);
    if (!job) return;
    $('book-export-result').textContent = '';
    resetExport();
    exportRunning(true);
    const r = await call('export', exportArgs(job, book));
    if (r?.ok) setStatus('exporting');
    else {
      exportRunning(false);
      if (!r?.cancelled) setStatus('exportFailed');
    }
  };
  // Every export under way ends as "cancelled".
  $('export-cancel').onclick = () => call('studioCancel');
  // The studio goes on making a preview nobody waits for; it is not played.
  $('preview-cancel').onclick = () => {
    previewWanted = '';
    stopListening();
    $('preview-cancel').hidden = true;
    setStatus('previewStopped');
  };

  $('phone-share').onclick = () => sharePhone(lastExported);
  $('phone-share-stop').onclick = async () => {
    await call('phoneShareStop');
    showShare(null, 'phoneStopped');
  };

  on('preview', (ev) => {
    if (!book || takePreview(ev) || ev.token !== previewWanted) return;
    if (ev.state !== 'progress') {
      previewWanted = '';
      $('preview-cancel').hidden = true;
    }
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
      exportRunning(false);
      if (ev.state === 'done') {
        setStatus('exported');
        // Each path its own left-to-right run, whatever the page's direction or the names' script.
        $('book-export-result').replaceChildren(...(ev.files ?? []).flatMap((f, i) => {
          const path = document.createElement('bdi');
          path.dir = 'ltr';
          path.textContent = f;
          return i ? [document.createElement('br'), path] : [path];
        }));
        lastExported = (ev.files ?? [])[0] ?? '';
        exportDone(ev.files);
      } else if (ev.state === 'cancelled') setStatus('exportCancelled');
      else setStatus('exportFailed', ev.error ?? '');
    }
  });
}
