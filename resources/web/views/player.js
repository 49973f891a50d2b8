// The player bar: one file at a time (a line's take, a chapter preview, a sound), played by
// the studio's player and followed by polling its state; the line being heard is marked.
// Outside the studio the page's own audio element stands in.
import { call } from '../bridge.js';
import { t, number } from '../i18n.js';
import { $ } from '../dom.js';
import { onBookOpened } from '../open_book.js';

const POLL_MS = 250;

let current = null;  // {path, marks, ids, label}
let state = { playing: false, pos: 0, dur: 0, ended: false, failed: '' };
let timer = null;
let seeking = false;
let heard = '';
let fallback = null;  // the page's audio element when the studio has no player

// The page's own player with the studio's op names.
const pagePlayer = {
  play(path, rate, from) {
    fallback?.pause();
    fallback = new Audio(`ov://file${encodeURI(path)}`);
    fallback.playbackRate = rate;
    if (from > 0) fallback.currentTime = from;
    fallback.play().catch(() => {});
  },
  pause: () => fallback?.pause(),
  resume: () => fallback?.play().catch(() => {}),
  stop() {
    fallback?.pause();
    fallback = null;
  },
  seek(t) {
    if (fallback) fallback.currentTime = t;
  },
  rate(r) {
    if (fallback) fallback.playbackRate = r;
  },
  state() {
    if (!fallback) return { playing: false, pos: 0, dur: 0 };
    const dur = Number.isFinite(fallback.duration) ? fallback.duration : 0;
    return { playing: !fallback.paused, pos: fallback.currentTime, dur, ended: fallback.ended };
  },
};
let usePage = false;

function rate() {
  const r = Number($('player-rate').value);
  return r > 0 ? r : 1;
}

// The index of the take heard at `pos` seconds: the last mark at or before it.
export function heardIndex(marks, pos) {
  let k = -1;
  for (let i = 0; i < marks.length; ++i) if (marks[i] <= pos + 1e-6) k = i;
  return k;
}

function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const text = `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
  return number(text);
}

// "position / length", each isolated so Arabic digits keep this order.
function times(pos, dur) {
  return `\u2066${clock(pos)}\u2069 / \u2066${clock(dur)}\u2069`;
}

// Marks the row of the line being heard (the rows are drawn again after every change).
export function markHeard() {
  for (const row of document.querySelectorAll('#book-lines li[data-heard]')) {
    if (row.dataset.testid !== `line-${heard}`) delete row.dataset.heard;
  }
  if (!heard) return;
  const row = document.querySelector(`#book-lines li[data-testid="line-${CSS.escape(heard)}"]`);
  if (row && row.dataset.heard !== 'true') {
    row.dataset.heard = 'true';
    row.scrollIntoView?.({ block: 'nearest' });
  }
}

// The line being heard now ('' when none).
export function heardLine() {
  return heard;
}

export function isLoaded() {
  return current !== null;
}

export function isPlaying() {
  return current !== null && state.playing;
}

function draw() {
  const bar = $('player-bar');
  const loaded = current !== null;
  bar.dataset.state = !loaded ? 'idle' : state.failed ? 'failed' : state.playing ? 'playing' : state.ended ? 'ended' : 'paused';
  const toggle = $('player-toggle');
  toggle.textContent = loaded && state.playing ? t('pause') : t('play');
  toggle.setAttribute('aria-pressed', String(loaded && state.playing));
  $('player-stop').disabled = !loaded;
  const seek = $('player-seek');
  seek.disabled = !loaded || !(state.dur > 0) || !!state.failed;
  seek.max = String(state.dur > 0 ? state.dur : 1);
  if (!seeking) seek.value = String(state.pos);
  $('player-time').textContent = loaded && !state.failed ? times(state.pos, state.dur) : '';
  // What could not be played says so in words, in place of a time that never moves.
  const now = $('player-now');
  now.textContent = !loaded ? t('playerIdle') : state.failed ? t(state.failed === 'output' ? 'playerNoOutput' : 'playerFileFailed') : current.label;
  now.classList.toggle('player-failed', loaded && !!state.failed);
}

function follow(next) {
  const failed = next?.failed === 'output' || next?.failed === 'file' ? next.failed : '';
  state = { playing: !!next?.playing && !failed, pos: Number(next?.pos) || 0, dur: Number(next?.dur) || 0, ended: !!next?.ended, failed };
  let id = '';
  if (current && !state.ended) {
    const k = heardIndex(current.marks, state.pos);
    id = k >= 0 ? current.ids[k] ?? '' : '';
  }
  if (id !== heard) {
    heard = id;
    markHeard();
  }
  if (state.failed) stopPolling();
  if (state.ended) {
    stopPolling();
    // Told once per playing: a listener moves on to what comes next.
    if (current?.onEnded && !current.endTold) {
      current.endTold = true;
      queueMicrotask(current.onEnded);
    }
  }
  draw();
}

async function poll() {
  if (!current) return;
  const next = usePage ? pagePlayer.state() : await call('playState');
  if (current) follow(next);
}

function startPolling() {
  stopPolling();
  timer = setInterval(poll, POLL_MS);
}

function stopPolling() {
  if (timer !== null) clearInterval(timer);
  timer = null;
}

// Plays a file; `ids` and `marks` say which line each take is and where it starts (seconds);
// `onEnded` is called when it has played to its end, `onStop` when the person stops it.
export async function playPath(path, { ids = [], marks = [], label = '', onEnded = null, onStop = null } = {}) {
  current = { path, ids, marks, label, onEnded, onStop };
  state = { playing: true, pos: 0, dur: 0, ended: false };
  const r = await call('play', { path, rate: rate(), from: 0 });
  usePage = !r?.ok;
  if (usePage) pagePlayer.play(path, rate(), 0);
  follow({ playing: true, pos: 0, dur: 0 });
  startPolling();
}

export async function togglePlay() {
  if (!current) return false;
  if (state.ended || state.failed) {
    await playPath(current.path, current);
    return true;
  }
  if (state.playing) {
    if (usePage) pagePlayer.pause();
    else await call('pause');
    stopPolling();
  } else {
    if (usePage) pagePlayer.resume();
    else await call('resume');
    startPolling();
  }
  await poll();
  return true;
}

export async function stopPlaying() {
  current?.onStop?.();
  if (usePage) pagePlayer.stop();
  else await call('stop');
  stopPolling();
  current = null;
  heard = '';
  markHeard();
  follow({ playing: false, pos: 0, dur: 0 });
}

async function seekTo(seconds) {
  if (!current) return;
  if (usePage) pagePlayer.seek(seconds);
  else await call('seek', { t: seconds });
  await poll();
}

export function renderPlayer() {
  draw();
}

let playChosen = async () => {};

// The bar's own button: pauses what plays, goes on with what is paused, or plays the chosen line.
export async function listenOrPause() {
  if (!(await togglePlay())) await playChosen();
}

// The player bar lives in the book view; while a voice's sample plays in the Voices view it is
// shown at the foot of that view, and it goes back as soon as the book view is shown again.
let barHome = null;
export function showPlayerIn(view) {
  const bar = $('player-bar');
  if (!bar || !view || bar.parentElement === view) return;
  barHome ??= { parent: bar.parentElement, next: bar.nextSibling };
  view.append(bar);
  const book = $('view-book');
  const back = new MutationObserver(() => {
    if (book.hidden) return;
    back.disconnect();
    barHome.parent.insertBefore(bar, barHome.next);
  });
  back.observe(book, { attributes: true, attributeFilter: ['hidden'] });
}

// What plays belongs to the book that was open: another book (or none) starts with an idle bar.
function bookOpened() {
  if (current) stopPlaying();
}

// `playSelected()` plays the chosen line when the bar's button is pressed with nothing loaded.
export function wirePlayer(playSelected) {
  playChosen = playSelected;
  onBookOpened(bookOpened);
  $('player-toggle').onclick = listenOrPause;
  $('player-stop').onclick = stopPlaying;
  const seek = $('player-seek');
  seek.addEventListener('input', () => {
    seeking = true;
    $('player-time').textContent = times(Number(seek.value), state.dur);
  });
  seek.addEventListener('change', async () => {
    seeking = false;
    await seekTo(Number(seek.value));
  });
  $('player-rate').onchange = async () => {
    if (usePage) pagePlayer.rate(rate());
    else await call('setRate', { rate: rate() });
  };
  draw();
}
