// The export panel: the choices the studio's export reads (format, one file or one per
// chapter, bit rate, the tags and the cover) and, once done, the files with "show in folder".
import { call, on } from '../bridge.js';
import { t, number } from '../i18n.js';
import { voiceJobKeys } from '../voices.js';
import { voiceOfLine } from '../book.js';
import { installedVoices } from './tuning.js';
import { $ } from '../dom.js';
import { openState } from '../open_book.js';

// The export under way, whichever book is open: {id, title, format, progress} of the book it
// writes (progress a fraction, or null before the studio tells one), or null. The window's foot
// and the activity log name it; the studio's reports of an export do not say whose it is.
let running = null;
let ended = null;  // {record, event}: the export the latest report ended
const exportWatchers = [];

export function exportUnderWay() {
  return running;
}

// The export a report of the studio's is of: the one under way, or the one this report ended.
export function exportNamed(ev) {
  return running ?? (ended && ended.event === ev ? ended.record : null);
}

// `fn()` after an export began, moved on or ended.
export function onExportChanged(fn) {
  exportWatchers.push(fn);
}

function exportChanged() {
  for (const fn of exportWatchers) fn();
}

// The studio took this book's export (its reply came): it is under way.
export function exportStarted(book, format) {
  running = { id: String(book.id), title: String(book.title ?? ''), format: String(format || 'm4b'), progress: null };
  exportChanged();
}

// A report of the studio's export: its progress, or its end ("busy" tells of another one
// refused, not of this one).
function exportReport(ev) {
  if (!running) return;
  if (ev.state === 'progress') {
    const p = typeof ev.fraction === 'number' ? ev.fraction : typeof ev.progress === 'number' ? ev.progress : null;
    if (p === running.progress) return;
    running.progress = p;
  } else if (ev.state === 'busy') return;
  else {
    ended = { record: running, event: ev };
    running = null;
  }
  exportChanged();
}

// Formats whose encoder takes a bit rate, with the rate the studio uses when none is given.
const BITRATE_DEFAULT = { m4b: 96, m4a: 96, mp3: 192 };
// Which of the tags each format's file carries.
const TAGS_HINT = { m4b: 'all', m4a: 'all', mp3: 'mp3', wav: 'none', flac: 'none', epub: 'epub' };
export const BITRATES = [64, 96, 128, 192, 256, 320];

function format() {
  return $('export-format').value;
}

// Whether any line the job exports is spoken by a cloned voice (one the cloned-voice engine
// speaks), whichever choice gave the line that voice (its own, its chapter's, its language's or
// the book's): such an audiobook says so in its comment tag.
export function spokenByClonedVoice(job, book, available = installedVoices()) {
  const lines = new Map();
  for (const c of book?.chapters ?? []) for (const l of c.lines ?? []) lines.set(l.id, [l, c]);
  for (const chapter of job?.chapters ?? []) {
    for (const id of chapter.ids ?? []) {
      const [line, of] = lines.get(id) ?? [];
      if (line && voiceJobKeys(voiceOfLine(book, line, of, available))?.engine === 'studio') return true;
    }
  }
  return false;
}

// The export request: the book job with the panel's choices. The tags come from the book
// (the panel edits the book's own details); the name proposes the file name.
export function exportArgs(job, book) {
  const f = format();
  const args = { ...job, format: f, name: book.title ?? '' };
  const meta = { ...(job.meta ?? {}), title: book.title ?? '', author: book.author ?? '' };
  for (const key of ['narrator', 'year']) if (book[key]) meta[key] = book[key];
  if (book.cover && $('export-cover-on').checked) meta.cover = book.cover;
  if (spokenByClonedVoice(job, book)) meta.clonedVoice = true;
  args.meta = meta;
  if (f !== 'epub') args.perChapter = $('export-split').value === 'chapters';
  if (f in BITRATE_DEFAULT) args.kbps = Number($('export-kbps').value) || BITRATE_DEFAULT[f];
  return args;
}

// Only the choices the chosen format reads can be changed.
function drawChoices(formatChanged = false) {
  const f = format();
  const kbps = $('export-kbps');
  kbps.disabled = !(f in BITRATE_DEFAULT);
  if (formatChanged && f in BITRATE_DEFAULT) kbps.value = String(BITRATE_DEFAULT[f]);
  $('export-split').disabled = f === 'epub';
  $('export-tags-hint').textContent = t(`tagsIn_${TAGS_HINT[f] ?? 'all'}`);
}

export function renderExport() {
  const kbps = $('export-kbps');
  const chosen = kbps.value || '96';
  kbps.replaceChildren();
  for (const rate of BITRATES) {
    const o = document.createElement('option');
    o.value = String(rate);
    o.textContent = t('kbps', number(rate));
    kbps.append(o);
  }
  kbps.value = chosen;
  drawChoices();
}

// The open book's finished export, and the way to its files.
export function drawExportDone() {
  $('export-show').hidden = openState().export.files.length === 0;
}

export function wireExport() {
  $('export-format').addEventListener('change', () => drawChoices(true));
  $('export-show').onclick = () => {
    const [first] = openState().export.files;
    if (first) call('reveal', { path: first });
  };
  renderExport();
  on('export', exportReport);
}
