// Sound settings and voices: the book's and the chapter's settings in the book view's sound
// settings panel, a line's own settings (its take in the chapter and how the fast worker
// speaks it) in a fold-out of its row, and the voice choices. A control left empty keeps the
// default, shown as its placeholder.
import { call } from '../bridge.js';
import { t, number, keyedText } from '../i18n.js';
import { BOOK_SETTINGS, CHAPTER_SETTINGS, LINE_SETTINGS, SPEECH_SETTINGS, setSetting } from '../tuning.js';
import { packVoices, familyVoices, builtinClonedVoices, bookVoiceKey, clonedVoice } from '../voices.js';
import { voiceName } from './voices.js';
import { onEnginesChanged } from './engines.js';
import { onBookOpened } from '../open_book.js';

// The groups of the voice choice, in order. Each maker answers {id, voices: [{key, label}]}
// for the voices of its kind (a group without voices is left out); a new kind of voice adds
// its maker here.
export const voiceGroupMakers = [packVoiceGroup, supertonicVoiceGroup, naturalVoiceGroup, clonedVoiceGroup, builtinVoiceGroup];

let groups = [];
let clonedListed = false;  // whether the last reading of the cloned voices succeeded
let loaded = false;

// An arrived or removed voice pack changes the voices offered: `redraw` draws the choices again.
export function followEngines(redraw) {
  onEnginesChanged(async () => {
    await loadVoices();
    redraw();
  });
}

async function packVoiceGroup() {
  const [list, engines] = await Promise.all([call('voiceList'), call('engines')]);
  const installed = (id) => engines?.[id]?.installed === true;
  return { id: 'pack', voices: packVoices(list?.voices, installed).map((v) => ({ key: v.key, voice: v })) };
}

// The voices of the installed Supertonic and of the installed natural packs.
async function familyVoiceGroup(family) {
  const [list, packs] = await Promise.all([call('voiceList'), call('voicePacks')]);
  const voices = familyVoices(list?.voices, packs?.packs).filter((v) => v.family === family);
  return { id: family, voices: voices.map((v) => ({ key: v.key, voice: v })) };
}
function supertonicVoiceGroup() {
  return familyVoiceGroup('supertonic');
}
function naturalVoiceGroup() {
  return familyVoiceGroup('natural');
}

// The cloned voices that come with the studio.
async function builtinVoiceGroup() {
  const list = await call('voiceList');
  return { id: 'builtin', voices: builtinClonedVoices(list?.voices).map((v) => ({ key: v.id, label: voiceName(v) || v.id.slice(2) })) };
}

// The person's own cloned voices that are made (the voice list's "voices" without the built-in ones).
async function clonedVoiceGroup() {
  const list = await call('voiceList');
  const own = (Array.isArray(list?.voices) ? list.voices : [])
    .filter((v) => v.builtin !== true && typeof v.id === 'string' && clonedVoice(v.id));
  return { id: 'cloned', voices: own.map((v) => ({ key: v.id, label: voiceName(v) || v.id })) };
}

// Reads the voices again (after an engine arrived or a voice was added).
export async function loadVoices() {
  const made = await Promise.all(voiceGroupMakers.map((make) => make().catch(() => null)));
  clonedListed = made.some((g) => g?.id === 'cloned');
  groups = made.filter((g) => g && Array.isArray(g.voices) && g.voices.length);
  loaded = true;
  return groups;
}

// The text of a voice: its name in the page's language (or its pack and number), its
// language and, when known, its gender.
export function voiceLabel(entry) {
  if (typeof entry.label === 'string') return entry.label;
  const v = entry.voice;
  const own = v.name && typeof v.name === 'object' ? v.name[document.documentElement.lang] ?? v.name.en : v.name;
  const numbered = v.mixed ? t('packVoice_mixed', v.model, number(v.mixed))
    : v.family ? t(`packVoice_${v.family}`, v.model, number(v.sid + 1)) : t(`pack_${v.pack}`, number(v.sid + 1));
  const name = typeof own === 'string' && own ? own : numbered;
  const facts = v.lang ? [t(`lang_${v.lang}`)] : [];
  if (v.gender) facts.push(t(`gender_${v.gender}`));
  return facts.length ? `${name} (${facts.join(t('listSep'))})` : name;
}

function option(value, text) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  return o;
}

// Fills a voice select with the groups; `inherit` adds a first choice that keeps the book's
// voice (its text, when not the book's voice); `packsMissing` is the pack group shown while no pack is installed. A chosen key no
// group offers (a pack since removed) stays listed as it is.
export function fillVoiceSelect(select, chosen, inherit = false, packsMissing = null) {
  select.replaceChildren();
  if (inherit) select.append(option('', typeof inherit === 'string' ? inherit : t('voiceOfBook')));
  const shown = packsMissing && !groups.some((g) => g.id === 'pack') ? [packsMissing, ...groups] : groups;
  for (const g of shown) {
    const box = document.createElement('optgroup');
    box.label = t(`voiceGroup_${g.id}`);
    box.dataset.group = g.id;
    box.dataset.testid = `${select.dataset.testid ?? select.id}-${g.id}`;
    for (const v of g.voices) box.append(option(v.key, voiceLabel(v)));
    select.append(box);
  }
  const keys = shown.flatMap((g) => g.voices.map((v) => v.key));
  if (chosen && !keys.includes(chosen)) select.append(option(chosen, t('voiceMissing')));
  if (!inherit && !keys.length && !chosen) select.append(option('', t('noVoices')));
  select.value = chosen ?? '';
}

// Whether a voice of this key is installed: true, false, or null before the voices are read.
export function voiceInstalled(key) {
  if (!loaded) return null;
  return groups.some((g) => g.voices.some((v) => v.key === key));
}

// The installed voices that say their language ([{key, lang}]), or null before they are read.
export function installedVoices() {
  if (!loaded) return null;
  return groups.flatMap((g) => g.voices).filter((v) => v.voice?.lang).map((v) => ({ key: v.key, lang: v.voice.lang }));
}

// The book's voice, and for a book with chapters in another language the voice of that language
// ("book-voice-<lang>": left at "As available", the first installed voice of the language).
export function renderBookVoice(book, changed) {
  const select = document.getElementById('book-voice');
  // A cloned voice deleted since it was chosen: the book goes back to its pack voice rather
  // than sending takes to a voice that is gone.
  if (clonedVoice(book.voice) && clonedListed && !groups.some((g) => g.voices.some((v) => v.key === book.voice))) {
    delete book.voice;
    changed();
  }
  fillVoiceSelect(select, bookVoiceKey(book));
  select.onchange = () => {
    if (select.value) book.voice = select.value;
    changed();
  };
  const others = document.getElementById('book-voices-other');
  others.replaceChildren();
  const main = book.lang === 'ar' ? 'ar' : 'en';
  const langs = new Set((book.chapters ?? []).map((c) => (c.lang ?? main) === 'ar' ? 'ar' : 'en'));
  for (const lang of ['en', 'ar']) {
    if (lang === main || !langs.has(lang)) continue;
    const label = document.createElement('label');
    label.htmlFor = `book-voice-${lang}`;
    label.textContent = t('voiceFor', t(`lang_${lang}`));
    const other = document.createElement('select');
    other.id = other.dataset.testid = `book-voice-${lang}`;
    fillVoiceSelect(other, book.voices?.[lang] ?? '', t('voiceFirstOfLang'));
    other.onchange = () => {
      book.voices = { ...(book.voices ?? {}) };
      if (other.value) book.voices[lang] = other.value;
      else delete book.voices[lang];
      changed();
    };
    others.append(label, other);
  }
}

// A closed book's voice choices go with it (their handlers keep the book).
onBookOpened((record) => {
  if (record.book) return;
  const select = document.getElementById('book-voice');
  if (select) select.onchange = null;
  document.getElementById('book-voices-other')?.replaceChildren();
});

// One control of a setting: a number field (empty: the default) or, for a flag, a choice of
// the default, on and off.
function control(scope, spec, holder, changed, inheritText) {
  const id = `tune-${scope}-${spec.id}`;
  const label = document.createElement('label');
  label.htmlFor = id;
  label.textContent = t(`${scope === 'speech' ? 'speech' : 'tune'}_${spec.id}`);
  let input;
  if (spec.kind === 'flag') {
    input = document.createElement('select');
    input.append(option('', inheritText), option('true', t('tuneOn')), option('false', t('tuneOff')));
    input.value = typeof holder[spec.id] === 'boolean' ? String(holder[spec.id]) : '';
    input.onchange = () => {
      setSetting(spec, holder, input.value === '' ? '' : input.value === 'true');
      changed();
    };
  } else {
    input = document.createElement('input');
    input.type = 'number';
    input.dir = 'ltr';
    input.min = String(spec.min);
    input.max = String(spec.max);
    input.step = String(spec.step);
    input.placeholder = String(spec.def);
    input.value = typeof holder[spec.id] === 'number' ? String(holder[spec.id]) : '';
    input.onchange = () => {
      const ok = setSetting(spec, holder, input.value.trim());
      input.setAttribute('aria-invalid', String(!ok));
      if (!ok) return;
      input.value = typeof holder[spec.id] === 'number' ? String(holder[spec.id]) : '';
      changed();
    };
  }
  input.id = id;
  input.dataset.testid = id;
  const unit = document.createElement('span');
  unit.className = 'tune-unit';
  unit.textContent = spec.unit ? t(`unit_${spec.unit}`) : '';
  return [label, input, unit];
}

function fillGrid(grid, scope, specs, holder, changed, inheritText) {
  grid.replaceChildren();
  for (const spec of specs) grid.append(...control(scope, spec, holder, changed, inheritText));
}

// The book's and the chosen chapter's settings in the book view's panel.
export function renderTuningPanel(book, chapter, changed) {
  book.sound = book.sound && typeof book.sound === 'object' ? book.sound : {};
  fillGrid(document.getElementById('tuning-book'), 'book', BOOK_SETTINGS, book.sound, changed, t('tuneDefault'));
  const grid = document.getElementById('tuning-chapter');
  if (!chapter) return grid.replaceChildren();
  chapter.sound = chapter.sound && typeof chapter.sound === 'object' ? chapter.sound : {};
  fillGrid(grid, 'chapter', CHAPTER_SETTINGS, chapter.sound, changed, t('tuneAsBook'));
  grid.prepend(...chapterVoice(chapter, changed));
}

// The chapter's own voice, for its lines that have none ("The book's voice": none).
function chapterVoice(chapter, changed) {
  const label = document.createElement('label');
  label.textContent = t('chapterVoice');
  const select = document.createElement('select');
  select.id = label.htmlFor = select.dataset.testid = 'chapter-voice';
  fillVoiceSelect(select, typeof chapter.voice === 'string' ? chapter.voice : '', true);
  select.onchange = () => {
    if (select.value) chapter.voice = select.value;
    else delete chapter.voice;
    changed();
  };
  // Its names are longer than a setting's value: the select takes the value and unit columns.
  select.className = 'tune-wide';
  return [label, select];
}

const lineForms = new WeakMap();  // a line's fold-out → what draws its form

// A line's fold-out: its voice, its take's settings and how the worker speaks it (with the
// exact phoneme line for an Arabic voice).
export function lineTuning(book, line, changed) {
  const box = document.createElement('details');
  box.className = 'line-tuning';
  box.dataset.testid = `line-tuning-${line.id}`;
  const summary = keyedText(document.createElement('summary'), 'lineSound');
  summary.dataset.testid = `line-tuning-open-${line.id}`;
  box.append(summary);
  const form = () => lineForm(book, line, changed);
  lineForms.set(box, form);
  box.addEventListener('toggle', () => {
    if (box.open && box.children.length === 1) box.append(...form());
  });
  return box;
}

// The forms of the lines' fold-outs under `root` that were opened, drawn again (in a new
// language); the others are drawn when they are first opened.
export function redrawLineForms(root) {
  for (const box of root?.querySelectorAll('details.line-tuning') ?? []) {
    if (box.children.length === 1) continue;
    while (box.children.length > 1) box.lastElementChild.remove();
    box.append(...lineForms.get(box)());
  }
}

function lineForm(book, line, changed) {
  line.sound = line.sound && typeof line.sound === 'object' ? line.sound : {};
  line.speech = line.speech && typeof line.speech === 'object' ? line.speech : {};
  const voiceRow = document.createElement('div');
  voiceRow.className = 'tune-grid';
  const label = document.createElement('label');
  label.textContent = t('voice');
  const select = document.createElement('select');
  select.id = label.htmlFor = `line-voice-${line.id}`;
  select.dataset.testid = `line-voice-${line.id}`;
  fillVoiceSelect(select, typeof line.voice === 'string' ? line.voice : '', true);
  select.onchange = () => {
    if (select.value) line.voice = select.value;
    else delete line.voice;
    changed();
  };
  voiceRow.append(label, select, document.createElement('span'));

  const take = document.createElement('fieldset');
  const takeTitle = document.createElement('legend');
  takeTitle.textContent = t('lineTake');
  take.append(takeTitle);
  const takeGrid = document.createElement('div');
  takeGrid.className = 'tune-grid';
  const lineChanged = () => changed();
  for (const spec of LINE_SETTINGS) takeGrid.append(...control(`line-${line.id}`, spec, line.sound, lineChanged, t('tuneAsChapter')));
  take.append(takeGrid);

  const speech = document.createElement('fieldset');
  const speechTitle = document.createElement('legend');
  speechTitle.textContent = t('lineSpeech');
  const speechGrid = document.createElement('div');
  speechGrid.className = 'tune-grid';
  for (const spec of SPEECH_SETTINGS) {
    const [l, input, unit] = control('speech', spec, line.speech, lineChanged, '');
    input.id = l.htmlFor = input.dataset.testid = `speech-${line.id}-${spec.id}`;
    speechGrid.append(l, input, unit);
  }
  const phLabel = document.createElement('label');
  phLabel.textContent = t('speech_ph');
  const ph = document.createElement('input');
  ph.type = 'text';
  ph.dir = 'ltr';
  ph.id = phLabel.htmlFor = ph.dataset.testid = `speech-${line.id}-ph`;
  ph.placeholder = t('speech_phHint');
  ph.value = typeof line.speech.ph === 'string' ? line.speech.ph : '';
  ph.onchange = () => {
    if (ph.value.trim()) line.speech.ph = ph.value.trim();
    else delete line.speech.ph;
    changed();
  };
  speechGrid.append(phLabel, ph);
  speech.append(speechTitle, speechGrid);
  const body = document.createElement('div');
  body.className = 'line-tuning-body';
  body.append(take, speech);
  return [voiceRow, body];
}
