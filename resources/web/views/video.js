// The video panel of a book: the look (design, colours, shape, quality, captions, a picture
// or movie behind), design thumbnails, a live still, and the export of the open chapter
// with its progress, Cancel and the finished file.
import { call, on } from '../bridge.js';
import { t } from '../i18n.js';
import { bookJob } from '../book.js';

const $ = (id) => document.getElementById(id);
const fileUrl = (path) => `ov://file${encodeURI(path)}`;

let source = () => null;
let backdrop = { path: '', name: '' };
let design = 'aurora';
let stillTimer = null;
let exporting = false;

// About 2.6 spoken words a second: the page does not know a take's length, so a line's
// caption is spread over that estimate, word by word.
const WORDS_PER_SECOND = 2.6;

export function captionLines(chapter) {
  const done = chapter.lines.filter((l) => l.status === 'done');
  return done.map((line, item) => {
    const words = line.text.split(/\s+/).filter(Boolean);
    const e = Math.max(words.length / WORDS_PER_SECOND, 0.5);
    const step = e / Math.max(words.length, 1);
    return { item, b: 0, e, text: line.text, words: words.map((w, i) => [w, i * step, (i + 1) * step]) };
  });
}

function look() {
  const caps = $('video-caps').value;
  const ctx = source();
  return {
    design,
    theme: $('video-theme').value || 'tangerine',
    size: $('video-size').value,
    quality: $('video-quality').value,
    captions: caps !== 'none',
    capStyle: caps === 'none' ? 'karaoke' : caps,
    showTitle: true,
    title: ctx?.book?.title ?? '',
    subtitle: ctx?.chapter?.title ?? '',
    backdropPath: backdrop.path,
  };
}

function setStatus(key, detail = '') {
  $('video-status').textContent = detail ? `${t(key)} ${detail}` : t(key);
}

async function loadThumbs() {
  const r = await call('videoThumbs', { theme: $('video-theme').value || 'tangerine', cover: '' });
  if (!r || !Array.isArray(r.designs)) return;
  const themeSelect = $('video-theme');
  if (!themeSelect.options.length && Array.isArray(r.themes)) {
    for (const name of r.themes) themeSelect.add(new Option(name, name, name === 'tangerine', name === 'tangerine'));
  }
  const box = $('video-thumbs');
  box.replaceChildren();
  for (const name of r.designs) {
    const b = document.createElement('button');
    b.className = 'thumb';
    b.dataset.testid = `video-design-${name}`;
    b.setAttribute('aria-pressed', String(name === design));
    b.title = name;
    if (r.thumbs?.[name]) {
      const img = document.createElement('img');
      img.src = fileUrl(r.thumbs[name]);
      img.alt = name;
      b.append(img);
    } else b.textContent = name;
    b.onclick = () => {
      design = name;
      for (const other of box.children) other.setAttribute('aria-pressed', String(other === b));
      updateStill();
    };
    box.append(b);
  }
}

function updateStill() {
  clearTimeout(stillTimer);
  stillTimer = setTimeout(async () => {
    const sample = source()?.chapter?.lines?.[0]?.text ?? '';
    const r = await call('videoStill', { ...look(), sample });
    const img = $('video-still');
    if (r?.ok) {
      img.src = `${fileUrl(r.path)}?${Date.now()}`;
      img.hidden = false;
    }
  }, 200);
}

function showExporting(on) {
  exporting = on;
  $('video-cancel').hidden = !on;
  $('video-progress').hidden = !on;
  $('video-export').disabled = on;
}

async function exportVideo() {
  const ctx = source();
  if (!ctx?.chapter) return setStatus('nothingNarrated');
  const job = bookJob(ctx.book, ctx.audio, [ctx.chapter]);
  if (!job.chapters.length) return setStatus('nothingNarrated');
  $('video-result').textContent = '';
  const r = await call('videoExport', {
    ...job,
    ...look(),
    captionLines: captionLines(ctx.chapter),
    name: ctx.chapter.title ? `${ctx.book.title} - ${ctx.chapter.title}` : ctx.book.title,
  });
  if (r?.ok) {
    showExporting(true);
    $('video-progress').value = 0;
    setStatus('videoExporting');
  }
}

export function wireVideoPanel(getSource) {
  source = getSource;
  const panel = $('video-panel');
  panel.addEventListener('toggle', () => {
    if (panel.open) loadThumbs().then(updateStill);
  });
  $('video-theme').onchange = () => loadThumbs().then(updateStill);
  for (const id of ['video-size', 'video-quality', 'video-caps']) $(id).onchange = updateStill;
  $('video-media').onclick = async () => {
    const r = await call('chooseMedia');
    if (!r?.path) return;
    backdrop = { path: r.path, name: r.name };
    $('video-media-name').textContent = r.name;
    $('video-media-clear').hidden = false;
    updateStill();
  };
  $('video-media-clear').onclick = () => {
    backdrop = { path: '', name: '' };
    $('video-media-name').textContent = '';
    $('video-media-clear').hidden = true;
    updateStill();
  };
  $('video-export').onclick = exportVideo;
  $('video-cancel').onclick = () => call('videoCancel');
  $('video-result-show').onclick = () => {
    const path = $('video-result').textContent;
    if (path) call('reveal', { path });
  };

  on('video', (ev) => {
    if (ev.state === 'busy') return setStatus('videoBusy');
    if (ev.state === 'progress') {
      if (!exporting) showExporting(true);
      $('video-progress').value = typeof ev.progress === 'number' ? ev.progress : 0;
      return;
    }
    showExporting(false);
    if (ev.state === 'done') {
      setStatus('videoDone');
      $('video-result').textContent = ev.path ?? '';
      $('video-result-show').hidden = !ev.path;
    } else if (ev.state === 'cancelled') setStatus('videoCancelled');
    else if (ev.state === 'error') setStatus('videoFailed', ev.error ?? '');
  });
}
