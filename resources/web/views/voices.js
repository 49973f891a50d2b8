// Voices: the built-in voices and the person's own cloned voices with their language, gender
// and whether each is made yet; a new voice from a recording file or from the microphone with
// a live level meter; listening to a voice's sample, renaming and deleting it. The book view
// offers the made cloned voices beside the pack voices (views/tuning.js).
import { call, on } from '../bridge.js';
import { t, number, getLang } from '../i18n.js';
import { playFile } from './book.js';

const $ = (id) => document.getElementById(id);
const MIN_SECONDS = 6;

let builtin = [];
let own = [];      // made user voices
let unmade = [];   // user voices still being made, each with its "state"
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
  for (const v of own) baking.delete(v.id);
  drawLists();
  if (status) setStatus(...status);
  for (const fn of listeners) fn();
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
  if (typeof v.sample === 'string' && v.sample) actions.append(button('voicePlay', `voice-play-${v.id}`, () => playFile(v.sample)));
  if (mine) {
    actions.append(button('voiceRename', `voice-rename-${v.id}`, () => startRename(row, v)));
    actions.append(button('voiceDelete', `voice-delete-${v.id}`, () => askDelete(row, v)));
  }
  row.append(actions);
  return row;
}

function drawLists() {
  const mine = $('own-voices');
  mine.replaceChildren(...own.map((v) => voiceRow(v, true)), ...unmade.map((v) => voiceRow(v, true)));
  $('own-voices-empty').hidden = own.length + unmade.length > 0;
  $('builtin-voices').replaceChildren(...builtin.map((v) => voiceRow(v, false)));
  $('builtin-voices-empty').hidden = builtin.length > 0;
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
    setStatus(r?.ok ? 'voiceRenamed' : 'voiceRenameFailed');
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

function setStatus(key, ...args) {
  status = [key, ...args];
  const el = $('voice-status');
  el.hidden = false;
  el.dataset.key = key;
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
    if (r.baked) baking.add(r.id);
  } else if (r?.reason === 'short') setStatus('voiceTooShort', Number(r.seconds) || 0, MIN_SECONDS);
  else if (r?.reason === 'write') setStatus('voiceWriteFailed');
  else setStatus('voiceUnreadable');
  await renderVoices();
}

function recording(on) {
  $('voice-record').hidden = on;
  $('voice-add-file').disabled = on;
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
  await made(await call('voiceRecordStop', voiceArgs()));
}

export function wireVoices() {
  $('voice-add-file').onclick = async () => {
    const r = await call('voiceAddFile', voiceArgs());
    if (!r?.cancelled) await made(r);
  };
  $('voice-record').onclick = async () => {
    const r = await call('voiceRecordStart');
    if (!r?.ok) return setStatus('voiceMicFailed');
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
