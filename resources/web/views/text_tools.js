// Text tools on the open book: proof-listen a narrated line (the words heard, their timings,
// and where they differ from the text), translate a line or a chapter, ask for a rewrite or a
// continuation of a line, and add Arabic diacritics. Each job reports through "text" events,
// can be cancelled, and says plainly when its engine is not installed.
import { call, on } from '../bridge.js';
import { t, number, sayWorker } from '../i18n.js';
import { takeFile } from '../book.js';
import { currentBook } from './book.js';
import { useTexts, addLineAfter } from './book_edit.js';
import { onEnginesChanged, engineInstalled } from './engines.js';
import { $ } from '../dom.js';

const PREFIX = 'tt/';
let serial = 0;
let running = null; // { id, kind, lines, parts, bookId, chapterId }
// What a finished tool offers to put into the book: new words for the lines it read (a
// translation, a rewrite, diacritics) or a line after the one it read (a continuation).
let result = null;

const engineOf = { proof: 'listen', translate: 'translate', translateChapter: 'translate', rewrite: 'write',
  continue: 'write', diacritics: 'tashkeel' };

function chapter() {
  const book = currentBook();
  return book?.chapters?.[Number($('tt-chapter').value) || 0] ?? null;
}

function line() {
  const c = chapter();
  return c?.lines?.find((l) => l.id === $('tt-line').value) ?? null;
}

const isArabic = (text) => /[\u0600-\u06FF]/.test(text ?? '');

// Words of the text, for comparing with what was heard.
const norm = (w) => w.toLowerCase().replace(/[\u064B-\u0652]/g, '').replace(/[^\p{L}\p{N}]/gu, '');

export function differences(text, heard) {
  const want = text.split(/\s+/).map(norm).filter(Boolean);
  const expected = new Set(want);
  return heard.map((w) => ({ word: w[0], start: w[1], end: w[2], differs: !expected.has(norm(String(w[0]))) }));
}

function show(message, kind = '') {
  const out = $('tt-result');
  out.textContent = message;
  out.dataset.kind = kind;
}

function setRunning(job) {
  running = job;
  $('tt-cancel').disabled = !job;
  $('tt-progress').hidden = !job;
  for (const b of document.querySelectorAll('#text-tools [data-tool]')) b.disabled = Boolean(job);
  result = null;
  $('tt-apply').hidden = true;
  if (job) show(t('tt_working'), 'working');
}

async function run(kind) {
  if (!line()) fillChoices();  // the book may have opened since the panel was drawn
  const book = currentBook();
  const l = line();
  if (!book || !l) return show(t('tt_noLine'), 'error');
  const id = `${PREFIX}${++serial}`;
  let job;
  let lines = [l];
  switch (kind) {
    case 'proof':
      if (l.status !== 'done') return show(t('tt_noTake'), 'error');
      job = { cmd: 'listen', id, book: book.id, file: takeFile(l), lang: book.lang ?? 'auto' };
      break;
    case 'translate':
    case 'translateChapter':
      lines = kind === 'translate' ? [l] : chapter().lines;
      job = { cmd: 'translate', id, from: book.lang ?? 'en', to: $('tt-to').value, lines: lines.map((x) => x.text) };
      break;
    case 'rewrite':
    case 'continue':
      job = { cmd: 'chat', id, prompt: kind === 'rewrite'
        ? `Rewrite this line of a book more clearly, keeping its meaning. Reply with the line only.\n\n${l.text}`
        : `Continue this line of a book with one more sentence in the same style. Reply with the sentence only.\n\n${l.text}` };
      break;
    case 'diacritics':
      if (!isArabic(l.text)) return show(t('tt_arabicOnly'), 'error');
      job = { cmd: 'tashkeel', id, lines: [l.text] };
      break;
    default:
      return;
  }
  setRunning({ id, kind, lines, parts: [], bookId: book.id, chapterId: chapter().id });
  const reply = await call('textJob', { job });
  if (!reply?.ok) {
    setRunning(null);
    const group = reply?.group || engineOf[kind];
    show(t('tt_noEngine', t(`eng_${group}`)), 'engine');
  }
}

function offerResult(job, texts) {
  const apply = $('tt-apply');
  const usable = texts.some((x) => typeof x === 'string' && x.trim());
  result = usable ? { job, texts } : null;
  apply.hidden = !usable;
  apply.dataset.i18n = job.kind === 'continue' ? 'tt_addAfter' : 'tt_use';
  apply.textContent = t(apply.dataset.i18n);
}

function useResult() {
  const r = result;
  const book = currentBook();
  if (!r || book?.id !== r.job.bookId) return;
  const { job, texts } = r;
  const done = job.kind === 'continue'
    ? addLineAfter(job.chapterId, job.lines[0].id, texts[0])
    : useTexts(job.chapterId, new Map(job.lines.map((l, i) => [l.id, texts[i]])));
  offerResult(job, []);
  show(t(done ? 'tt_used' : 'tt_notUsed'), done ? 'done' : 'error');
}

function finish(ev) {
  const job = running;
  setRunning(null);
  if (!ev.ok) {
    if (ev.error === 'helper stopped' || ev.error === 'cancelled') return show(t('tt_cancelled'), 'cancelled');
    return show(t('tt_failed', sayWorker(ev.error ?? '')), 'error');
  }
  const out = $('tt-result');
  out.replaceChildren();
  out.dataset.kind = 'done';
  if (job.kind === 'proof') {
    const words = differences(job.lines[0].text, Array.isArray(ev.words) ? ev.words : []);
    const list = document.createElement('ol');
    list.className = 'tt-words';
    for (const w of words) {
      const li = document.createElement('li');
      li.textContent = `${w.word} (${number(Number(w.start).toFixed(2))}–${number(Number(w.end).toFixed(2))})`;
      if (w.differs) {
        li.className = 'tt-differs';
        li.title = t('tt_differs');
      }
      list.append(li);
    }
    const summary = document.createElement('p');
    summary.textContent = words.some((w) => w.differs) ? t('tt_differs') : t('tt_same');
    const heard = document.createElement('p');
    heard.dir = 'auto';
    heard.textContent = `${t('tt_heard')}: ${ev.text ?? ''}`;
    out.append(heard, list, summary);
  } else if (job.kind === 'translate' || job.kind === 'translateChapter') {
    out.textContent = job.parts.join('\n');
    offerResult(job, job.lines.map((_, i) => job.parts[i]));
  } else if (job.kind === 'diacritics') {
    const lines = Array.isArray(ev.lines) ? ev.lines : [];
    out.textContent = lines.join('\n');
    offerResult(job, [lines[0]]);
  } else {
    out.textContent = ev.text ?? '';
    offerResult(job, [typeof ev.text === 'string' ? ev.text : '']);
  }
}

// A chapter by its title, or by its number in the page's digits.
const chapterName = (c, i) => c.title || `${number(i + 1)}`;

function fillChoices() {
  const book = currentBook();
  const chapters = $('tt-chapter');
  const keep = chapters.value;
  chapters.replaceChildren();
  for (const [i, c] of (book?.chapters ?? []).entries()) {
    const o = document.createElement('option');
    o.value = String(i);
    o.textContent = chapterName(c, i);
    chapters.append(o);
  }
  if (keep && [...chapters.options].some((o) => o.value === keep)) chapters.value = keep;
  fillLines();
}

// After a change of language only the chapters named by number read otherwise: the lines are
// the book's own words (a chapter of thousands of lines is not listed again for it).
export function relabelTextTools() {
  if (!$('text-tools')) return;
  const chapters = currentBook()?.chapters ?? [];
  for (const o of $('tt-chapter').options) {
    const c = chapters[Number(o.value)];
    if (c && o.textContent !== chapterName(c, Number(o.value))) o.textContent = chapterName(c, Number(o.value));
  }
}

function fillLines() {
  const select = $('tt-line');
  const keep = select.value;
  select.replaceChildren();
  for (const l of chapter()?.lines ?? []) {
    const o = document.createElement('option');
    o.value = l.id;
    o.textContent = l.text.length > 80 ? `${l.text.slice(0, 80)}…` : l.text;
    select.append(o);
  }
  if (keep && [...select.options].some((o) => o.value === keep)) select.value = keep;
}

export function renderTextTools() {
  if (!$('text-tools')) return;
  fillChoices();
  // An engine that is not installed shows on its button; it works as soon as it arrives.
  for (const b of document.querySelectorAll('#text-tools [data-tool]')) {
    b.dataset.engine = engineInstalled(engineOf[b.dataset.tool]) ? 'installed' : 'missing';
  }
}

export function wireTextTools() {
  if (!$('text-tools')) return;
  for (const b of document.querySelectorAll('#text-tools [data-tool]')) b.onclick = () => run(b.dataset.tool);
  $('tt-chapter').onchange = fillLines;
  $('tt-apply').onclick = useResult;
  $('tt-cancel').onclick = async () => {
    if (!running) return;
    const id = running.id;
    setRunning(null);
    show(t('tt_cancelled'), 'cancelled');
    await call('textCancel', { prefix: id });
  };
  $('text-tools').addEventListener('toggle', renderTextTools);
  setRunning(null);
  onEnginesChanged(renderTextTools);
  on('text', (ev) => {
    if (!running || ev.id !== running.id) return;
    if (ev.kind === 'line' && typeof ev.text === 'string') {
      running.parts[ev.index ?? running.parts.length] = ev.text;
      const bar = $('tt-progress');
      bar.max = running.lines.length || 1;
      bar.value = running.parts.filter((p) => p !== undefined).length;
      show(running.parts.join('\n'), 'working');
    } else if (ev.kind === 'progress') {
      const bar = $('tt-progress');
      bar.max = ev.max || 1;
      bar.value = ev.tokens || 0;
    } else if (ev.kind === 'done') {
      finish(ev);
    }
  });
}
