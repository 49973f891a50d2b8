// Voices: the built-in voices and the person's own cloned voices with their language, gender
// and whether each is made yet; a new voice from a recording file or from the microphone with
// a live level meter; listening to a voice's sample, renaming and deleting it. The book view
// offers the made cloned voices beside the pack voices (views/tuning.js).
import { call, on } from '../bridge.js';
import { t, number, getLang } from '../i18n.js';
import { packKey, voiceJobKeys } from '../voices.js';
import { cachedPreview } from '../preview_cache.js';
import { playPath, stopPlaying, showPlayerIn } from './player.js';
import { $ } from '../dom.js';

const MIN_SECONDS = 6;

let builtin = [];
let own = [];      // made user voices
let unmade = [];   // user voices still being made, each with its "state"
let damaged = [];  // user voice folders that are links: never used, only moved to the Trash
const baking = new Set();  // ids whose bake has started since the list was read
const listeners = new Set();
let meterTimer = null;
let status = null;  // [text key, ...arguments] of the last report, told again in a new language

export function onVoicesChanged(fn) {
  listeners.add(fn);
}

export function voiceName(v) {
  const n = v?.name;
  if (typeof n === 'string') return n;
  if (n && typeof n === 'object') return n[getLang()] || n.en || n.ar || '';
  return '';
}

export async function renderVoices() {
  const r = (await call('voiceList')) ?? {};
  const voices = Array.isArray(r.voices) ? r.voices : [];
  builtin = voices.filter((v) => v.builtin === true);
  own = voices.filter((v) => v.builtin !== true);
  unmade = Array.isArray(r.unmade) ? r.unmade : [];
  damaged = Array.isArray(r.damaged) ? r.damaged : [];
  for (const v of own) baking.delete(v.id);
  drawLists();
  if (status) setStatus(...status);
  for (const fn of listeners) fn();
}

// The lists drawn again from the voices read last, and the last report (in a new language).
export function redrawVoices() {
  drawLists();
  if (status) setStatus(...status);
}

function stateOf(v) {
  if (own.includes(v)) return 'made';
  if (baking.has(v.id)) return 'baking';
  return ['baking', 'failed', 'waiting'].includes(v.state) ? v.state : 'waiting';
}

function langText(lang) {
  return lang === 'en' || lang === 'ar' ? t(`lang_${lang}`) : typeof lang === 'string' ? lang : '';
}

function genderText(gender) {
  return gender === 'female' || gender === 'male' ? t(`gender_${gender}`) : typeof gender === 'string' ? gender : '';
}

function button(key, testid, onclick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = t(key);
  b.dataset.testid = testid;
  b.onclick = onclick;
  return b;
}

function voiceRow(v, mine) {
  const row = document.createElement('li');
  row.className = 'voice';
  row.dataset.testid = `voice-${v.id}`;
  const name = document.createElement('strong');
  name.dir = 'auto';
  name.dataset.testid = `voice-name-${v.id}`;
  name.textContent = voiceName(v) || t('untitled');
  const facts = document.createElement('span');
  facts.className = 'voice-facts';
  facts.textContent = [langText(v.lang), genderText(v.gender)].filter(Boolean).join(' · ');
  row.append(name, facts);
  if (mine) {
    const state = stateOf(v);
    row.dataset.state = state;
    const badge = document.createElement('span');
    badge.className = 'voice-state';
    badge.dataset.testid = `voice-state-${v.id}`;
    badge.textContent = t(`voiceState_${state}`);
    row.append(badge);
  }
  const actions = document.createElement('span');
  actions.className = 'actions';
  if (sampleFile(v) || sampleJob(v)) actions.append(button('voicePlay', `voice-play-${v.id}`, () => playSample(v)));
  if (mine) {
    actions.append(button('voiceRename', `voice-rename-${v.id}`, () => startRename(row, v)));
    actions.append(button('voiceDelete', `voice-delete-${v.id}`, () => askDelete(row, v)));
  }
  row.append(actions);
  return row;
}

// A file that lets the voice be heard: its shipped preview in the page's language, else its
// reference sample, else a preview in the other language.
export function sampleFile(v) {
  const lang = getLang();
  for (const key of [`preview_${lang}`, 'sample', 'preview_en', 'preview_ar']) {
    if (typeof v?.[key] === 'string' && v[key]) return v[key];
  }
  return '';
}

// The speech job that says the sample sentence in a voice that has no file to play: a voice of
// a fast voice pack, or a built-in cloned voice with only its profile. Null when neither.
export function sampleJob(v) {
  const lang = v?.lang === 'ar' || v?.lang === 'en' ? v.lang : getLang();
  let keys = null;
  if (v?.engine === 'fast' && Number.isInteger(v.sid) && v.sid >= 0) {
    keys = voiceJobKeys(packKey(typeof v.model === 'string' ? v.model : '', lang, v.sid));
  } else if (typeof v?.id === 'string' && /^[bu]:[^/\\]{1,200}$/.test(v.id) && v.engine !== 'fast') {
    keys = { engine: 'studio', voice: v.id };
  }
  if (!keys) return null;
  return { lang, ...keys, text: t(`voiceSampleText_${lang}`) };
}

let sampleAsked = 0;  // the newest "Play sample" press; an older one that finishes later stays quiet
async function playSample(v) {
  const asked = ++sampleAsked;
  let path = sampleFile(v);
  if (!path) {
    const job = sampleJob(v);
    setStatus('voiceSampleMaking');
    path = await cachedPreview({ id: v.id, lang: job.lang, style: 'sample' }, job);
    if (asked !== sampleAsked) return;
    if (!path) return setStatus('voiceSampleFailed');
    clearStatus();
  }
  await stopPlaying();
  showPlayerIn($('view-voices'));
  await playPath(path, { label: voiceName(v) || t('untitled') });
}

function drawLists() {
  const mine = $('own-voices');
  mine.replaceChildren(...own.map((v) => voiceRow(v, true)), ...unmade.map((v) => voiceRow(v, true)),
    ...damaged.map(damagedRow));
  $('own-voices-empty').hidden = own.length + unmade.length + damaged.length > 0;
  $('builtin-voices').replaceChildren(...builtin.map((v) => voiceRow(v, false)));
  $('builtin-voices-empty').hidden = builtin.length > 0;
}

// A voice folder the studio will not use, by its folder's name, with why; it can only be deleted.
function damagedRow(v) {
  const row = document.createElement('li');
  row.className = 'voice';
  row.dataset.testid = `voice-${v.id}`;
  row.dataset.state = 'damaged';
  const name = document.createElement('strong');
  name.dir = 'auto';
  name.textContent = String(v.id).slice(2);
  const badge = document.createElement('span');
  badge.className = 'voice-state';
  badge.dataset.testid = `voice-state-${v.id}`;
  badge.textContent = t('voiceState_link');
  const actions = document.createElement('span');
  actions.className = 'actions';
  actions.append(button('voiceDelete', `voice-delete-${v.id}`, () => askDelete(row, v)));
  row.append(name, badge, actions);
  return row;
}

function startRename(row, v) {
  const form = document.createElement('form');
  form.className = 'voice-rename';
  const input = document.createElement('input');
  input.dir = 'auto';
  input.value = voiceName(v);
  input.dataset.testid = `voice-rename-name-${v.id}`;
  input.setAttribute('aria-label', t('voiceNameLabel'));
  const gender = $('voice-gender').cloneNode(true);
  gender.removeAttribute('id');
  gender.dataset.testid = `voice-rename-gender-${v.id}`;
  gender.value = typeof v.gender === 'string' ? v.gender : '';
  const save = button('voiceRenameSave', `voice-rename-save-${v.id}`, null);
  save.type = 'submit';
  form.append(input, gender, save, button('cancel', `voice-rename-cancel-${v.id}`, () => drawLists()));
  form.onsubmit = async (event) => {
    event.preventDefault();
    const name = input.value.trim();
    if (!name) return input.focus();
    const r = await call('voiceRename', { id: v.id, name, gender: gender.value });
    setStatus(r?.ok ? 'voiceRenamed' : r?.damaged ? 'voiceRenameDamaged' : 'voiceRenameFailed');
    await renderVoices();
  };
  row.replaceChildren(form);
  input.focus();
}

function askDelete(row, v) {
  const actions = row.querySelector('.actions');
  const question = document.createElement('span');
  question.textContent = t('voiceDeleteAsk');
  actions.replaceChildren(
    question,
    button('voiceDeleteYes', `voice-delete-yes-${v.id}`, async () => {
      const r = await call('voiceDelete', { id: v.id });
      setStatus(r?.ok ? 'voiceDeleted' : 'voiceDeleteFailed');
      await renderVoices();
    }),
    button('cancel', `voice-delete-no-${v.id}`, () => drawLists()));
}

function clearStatus() {
  status = null;
  $('voice-status').hidden = true;
}

// How a report reads: done as asked, failed, or neither (work under way, a hint).
const DONE = new Set(['voiceAddedBaking', 'voiceAddedWaiting', 'voiceDeleted', 'voiceRenamed']);
const FAILED = new Set(['voiceTooShort', 'voiceUnreadable', 'voiceWriteFailed', 'voiceDeleteFailed', 'voiceRenameFailed', 'voiceRenameDamaged',
  'voiceSampleFailed', 'voiceNoMicrophone', 'voiceMicFailed']);

function setStatus(key, ...args) {
  status = [key, ...args];
  const el = $('voice-status');
  el.hidden = false;
  el.dataset.key = key;
  el.dataset.tone = DONE.has(key) ? 'ok' : FAILED.has(key) ? 'error' : '';
  el.textContent = t(key, ...args.map((a) => (typeof a === 'number' ? number(Number.isInteger(a) ? a : a.toFixed(1)) : a)));
}

// What the person filled in for the new voice.
function voiceArgs() {
  return {
    name: $('voice-name').value.trim(),
    gender: $('voice-gender').value,
    lang: $('voice-lang').value,
    consent: $('voice-consent').checked,
    full: $('voice-full').checked,
  };
}

async function made(r) {
  if (r?.cancelled) return;
  if (r?.ok) {
    setStatus(r.baked ? 'voiceAddedBaking' : 'voiceAddedWaiting');
    $('voice-name').value = '';
    // The next voice is someone else's: their agreement is asked anew.
    $('voice-consent').checked = false;
    drawConsent();
    if (r.baked) baking.add(r.id);
  } else if (r?.reason === 'consent') setStatus('voiceConsentNeeded');
  else if (r?.reason === 'short') setStatus('voiceTooShort', Number(r.seconds) || 0, MIN_SECONDS);
  else if (r?.reason === 'write') setStatus('voiceWriteFailed');
  else setStatus('voiceUnreadable');
  await renderVoices();
}

let isRecording = false;

// A voice is made only with the speaker's agreement: without the box ticked the buttons that
// make one are off, and the reason shows beside them.
function drawConsent() {
  const agreed = $('voice-consent').checked;
  $('voice-add-file').disabled = isRecording || !agreed;
  $('voice-record').disabled = !agreed;
  $('voice-record-stop').disabled = !agreed;
  $('voice-consent-needed').hidden = agreed;
}

function recording(on) {
  isRecording = on;
  drawConsent();
  $('voice-record').hidden = on;
  $('voice-record-stop').hidden = !on;
  $('voice-record-discard').hidden = !on;
  $('voice-meter-box').hidden = !on;
  if (!on && meterTimer) {
    clearInterval(meterTimer);
    meterTimer = null;
  }
}

function seconds(s) {
  const whole = Math.floor(s);
  return number(`${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`);
}

async function readLevel() {
  const level = await call('voiceRecordLevel');
  if (!level?.recording) return;
  const db = Number(level.db);
  // -60 dB and below shows empty; 0 dB full.
  $('voice-meter').value = Number.isFinite(db) ? Math.min(1, Math.max(0, (db + 60) / 60)) : 0;
  $('voice-meter').dataset.db = String(db);
  $('voice-meter-time').textContent = seconds(Number(level.seconds) || 0);
  $('voice-meter-time').dataset.seconds = String(Number(level.seconds) || 0);
}

async function stopRecording(discard) {
  recording(false);
  if (discard) {
    await call('voiceRecordStop', { discard: true });
    setStatus('voiceRecordingDiscarded');
    return;
  }
  setStatus('voiceMaking');
  const r = await call('voiceRecordStop', voiceArgs());
  // Refused for want of consent, the recording goes on: nothing said so far is lost.
  if (r?.reason === 'consent') {
    recording(true);
    meterTimer ??= setInterval(readLevel, 100);
  }
  await made(r);
}

export function wireVoices() {
  $('voice-consent').addEventListener('change', drawConsent);
  drawConsent();
  $('voice-add-file').onclick = async () => {
    if (!$('voice-consent').checked) return setStatus('voiceConsentNeeded');
    const r = await call('voiceAddFile', voiceArgs());
    if (!r?.cancelled) await made(r);
  };
  $('voice-record').onclick = async () => {
    if (!$('voice-consent').checked) return setStatus('voiceConsentNeeded');
    const r = await call('voiceRecordStart');
    if (!r?.ok) return setStatus(r?.reason === 'noInput' ? 'voiceNoMicrophone' : 'voiceMicFailed');
    setStatus('voiceRecordingHint', MIN_SECONDS);
    $('voice-meter').value = 0;
    $('voice-meter-time').textContent = seconds(0);
    recording(true);
    meterTimer = setInterval(readLevel, 100);
  };
  $('voice-record-stop').onclick = () => stopRecording(false);
  $('voice-record-discard').onclick = () => stopRecording(true);

  // A bake's progress: its start marks the voice as being made, its end reads the list again.
  on('voice', (ev) => {
    if (typeof ev.id !== 'string' || !ev.id.startsWith('bake-u:')) return;
    const id = ev.id.slice(5);
    if (ev.state === 'start') {
      baking.add(id);
      drawLists();
    } else if (ev.state === 'done' || ev.state === 'error') {
      baking.delete(id);
      renderVoices();
    }
  });
}
