// The video panel of a book: the look (design, colours, shape, quality, captions, a picture
// or movie behind), design thumbnails, a live still, and the export of the open chapter
// with its progress, Cancel and the finished file. The picture behind, the export under way
// and its result belong to the open book (its record in open_book.js): another book opens
// with none of them.
import { call, on } from '../bridge.js';
import { t, sayWorker } from '../i18n.js';
import { captionLines } from '../book.js';
import { $ } from '../dom.js';
import { openState, onBookOpened, stillOpen } from '../open_book.js';

const fileUrl = (path) => `ov://file${encodeURI(path)}`;

let source = () => null;
let design = 'aurora';
let stillTimer = null;
let exportOf = null;  // the open book's record whose video is being made

// The book's own cover picture, which the "cover" design shows.
function bookCover() {
  const cover = source()?.book?.cover;
  return typeof cover === 'string' ? cover : '';
}

// A time into the chapter as a person writes it: seconds ("90", "12.5") or minutes and
// seconds ("1:30"), in either kind of digits. The empty text is null; anything else NaN.
export function clipSeconds(text) {
  const s = String(text ?? '').trim().replace(/[٠-٩]/g, (d) => String('٠١٢٣٤٥٦٧٨٩'.indexOf(d))).replace('٫', '.');
  if (!s) return null;
  let m = /^(\d+(?:\.\d+)?)$/.exec(s);
  if (m) return Number(m[1]);
  m = /^(\d+):([0-5]?\d(?:\.\d+)?)$/.exec(s);
  if (m) return Number(m[1]) * 60 + Number(m[2]);
  return NaN;
}

// The part of the chapter the video shows, {clipFrom, clipTo} (a clipTo of 0 runs to the
// chapter's end), or null when the times cannot be read or the end is not after the start.
export function clipRange(fromText, toText) {
  const from = clipSeconds(fromText);
  const to = clipSeconds(toText);
  if (Number.isNaN(from) || Number.isNaN(to)) return null;
  if (to !== null && !(to > (from ?? 0))) return null;
  return { clipFrom: from ?? 0, clipTo: to ?? 0 };
}

// The colour themes' and designs' names in the page's language.
function themeName(name) {
  const key = `videoTheme_${name}`;
  const text = t(key);
  return text === key ? name : text;
}

export function designName(name) {
  const key = `videoDesign_${name}`;
  const text = t(key);
  return text === key ? name : text;
}

function nameThemes() {
  for (const o of $('video-theme').options) o.textContent = themeName(o.value);
  for (const b of $('video-thumbs').children) {
    const name = b.dataset.design;
    b.title = designName(name);
    b.querySelector('img')?.setAttribute('alt', designName(name));
    const label = b.querySelector('.thumb-name');
    if (label) label.textContent = designName(name);
  }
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
    backdropPath: openState().video.backdrop.path,
    cover: bookCover(),
  };
}

function setStatus(key, detail = '') {
  openState().video.status = [key, detail];
  drawStatus();
}

function drawStatus() {
  const [key, detail] = openState().video.status ?? [];
  $('video-status').textContent = !key ? '' : detail ? `${t(key)} ${sayWorker(detail)}` : t(key);
}

// The open book's part of the panel: its picture behind, its export under way, its result.
function drawVideo() {
  const { backdrop, exporting, result } = openState().video;
  $('video-media-name').textContent = backdrop.name;
  $('video-media-clear').hidden = !backdrop.path;
  $('video-cancel').hidden = !exporting;
  $('video-progress').hidden = !exporting;
  $('video-export').disabled = exporting;
  $('video-result').textContent = result;
  $('video-result-show').hidden = !result;
  drawStatus();
}

// Another book: its own look, still and clip; the designs again, with its cover.
function bookOpened() {
  clearTimeout(stillTimer);
  const still = $('video-still');
  still.hidden = true;
  still.removeAttribute('src');
  $('video-clip-from').value = '';
  $('video-clip-to').value = '';
  drawVideo();
  if (openState().book && $('video-panel').open) loadThumbs().then(updateStill);
}

async function loadThumbs() {
  const asked = openState();
  const r = await call('videoThumbs', { theme: $('video-theme').value || 'tangerine', cover: bookCover() });
  if (!r || !Array.isArray(r.designs) || !stillOpen(asked)) return;
  const themeSelect = $('video-theme');
  if (!themeSelect.options.length && Array.isArray(r.themes)) {
    for (const name of r.themes) themeSelect.add(new Option(themeName(name), name, name === 'tangerine', name === 'tangerine'));
  }
  const box = $('video-thumbs');
  box.replaceChildren();
  for (const name of r.designs) {
    const b = document.createElement('button');
    b.className = 'thumb';
    b.dataset.testid = `video-design-${name}`;
    b.dataset.design = name;
    b.setAttribute('aria-pressed', String(name === design));
    b.title = designName(name);
    if (r.thumbs?.[name]) {
      const img = document.createElement('img');
      img.src = fileUrl(r.thumbs[name]);
      img.alt = designName(name);
      b.append(img);
    }
    const label = document.createElement('span');
    label.className = 'thumb-name';
    label.textContent = designName(name);
    b.append(label);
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
    const asked = openState();
    const sample = source()?.chapter?.lines?.[0]?.text ?? '';
    const r = await call('videoStill', { ...look(), sample });
    const img = $('video-still');
    if (r?.ok && stillOpen(asked)) {
      img.src = `${fileUrl(r.path)}?${Date.now()}`;
      img.hidden = false;
    }
  }, 200);
}

function showExporting(on) {
  openState().video.exporting = on;
  drawVideo();
}

async function exportVideo() {
  const ctx = source();
  if (!ctx?.chapter) return setStatus('nothingNarrated');
  // The same job as the chapter's audiobook export, with its effects and beds.
  const { job, failed } = await ctx.jobOf([ctx.chapter]);
  if (!job) return setStatus('soundFailed', failed.join(', '));
  if (!job.chapters.length) return setStatus('nothingNarrated');
  const clip = clipRange($('video-clip-from').value, $('video-clip-to').value);
  if (!clip) return setStatus('videoClipBad');
  openState().video.result = '';
  drawVideo();
  exportOf = openState();
  const r = await call('videoExport', {
    ...job,
    ...look(),
    ...clip,
    captionLines: captionLines(ctx.chapter, job.chapters[0]),
    name: ctx.chapter.title ? `${ctx.book.title} - ${ctx.chapter.title}` : ctx.book.title,
  });
  if (r?.ok && stillOpen(exportOf)) {
    showExporting(true);
    $('video-progress').value = 0;
    setStatus('videoExporting');
  }
}

// A picture or movie behind the video's captions.
export function setBackdrop(path, name) {
  openState().video.backdrop = { path, name };
  drawVideo();
  updateStill();
}

export function wireVideoPanel(getSource) {
  source = getSource;
  const panel = $('video-panel');
  panel.addEventListener('toggle', () => {
    if (panel.open) loadThumbs().then(updateStill);
  });
  $('video-theme').onchange = () => loadThumbs().then(updateStill);
  new MutationObserver(() => {
    nameThemes();
    drawStatus();
  }).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
  for (const id of ['video-size', 'video-quality', 'video-caps']) $(id).onchange = updateStill;
  $('video-media').onclick = async () => {
    const r = await call('chooseMedia');
    if (r?.path) setBackdrop(r.path, r.name);
  };
  $('video-media-clear').onclick = () => setBackdrop('', '');
  $('video-export').onclick = exportVideo;
  $('video-cancel').onclick = () => call('videoCancel');
  $('video-result-show').onclick = () => {
    const path = openState().video.result;
    if (path) call('reveal', { path });
  };

  onBookOpened(bookOpened);
  // Only a video asked for here, and only in the panel of the book it was asked for in.
  on('video', (ev) => {
    if (!exportOf) return;
    if (!stillOpen(exportOf)) {
      if (ev.state !== 'busy' && ev.state !== 'progress') exportOf = null;
      return;
    }
    if (ev.state === 'busy') return setStatus('videoBusy');
    if (ev.state === 'progress') {
      if (!openState().video.exporting) showExporting(true);
      $('video-progress').value = typeof ev.progress === 'number' ? ev.progress : 0;
      return;
    }
    exportOf = null;
    if (ev.state === 'done') openState().video.result = ev.path ?? '';
    showExporting(false);
    if (ev.state === 'done') setStatus('videoDone');
    else if (ev.state === 'cancelled') setStatus('videoCancelled');
    else if (ev.state === 'error') setStatus('videoFailed', ev.error ?? '');
  });
}
