// The video panel of a book: the look (design, colours, shape, quality, captions, a picture
// or movie behind), design thumbnails, a live still, and the export of the open chapter
// with its progress, Cancel and the finished file.
import { call, on } from '../bridge.js';
import { t } from '../i18n.js';
import { captionLines } from '../book.js';

const $ = (id) => document.getElementById(id);
const fileUrl = (path) => `ov://file${encodeURI(path)}`;

let source = () => null;
let backdrop = { path: '', name: '' };
let design = 'aurora';
let stillTimer = null;
let exporting = false;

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
  // The same job as the chapter's audiobook export, with its effects and beds.
  const { job, failed } = await ctx.jobOf([ctx.chapter]);
  if (!job) return setStatus('soundFailed', failed.join(', '));
  if (!job.chapters.length) return setStatus('nothingNarrated');
  $('video-result').textContent = '';
  const r = await call('videoExport', {
    ...job,
    ...look(),
    captionLines: captionLines(ctx.chapter, job.chapters[0]),
    name: ctx.chapter.title ? `${ctx.book.title} - ${ctx.chapter.title}` : ctx.book.title,
  });
  if (r?.ok) {
    showExporting(true);
    $('video-progress').value = 0;
    setStatus('videoExporting');
  }
}

// A picture or movie behind the video's captions.
export function setBackdrop(path, name) {
  backdrop = { path, name };
  $('video-media-name').textContent = name;
  $('video-media-clear').hidden = false;
  updateStill();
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
    if (r?.path) setBackdrop(r.path, r.name);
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
