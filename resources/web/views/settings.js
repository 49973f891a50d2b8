// Settings: interface language, appearance, the voice of new books, and what the studio
// reports of itself.
import { t, number } from '../i18n.js';
import { PACK_VOICES, newBookDefaults } from '../book.js';
import { packVoice, voiceJobKeys } from '../voices.js';
import { fillVoiceSelect, loadVoices } from './tuning.js';
import { ltrRun } from '../ltr.js';

// The voice new books start with, from the stored preferences: a voice key (a pack voice or
// one of the person's cloned voices), or the speaker number of the English pack that earlier
// versions stored. The English pack's speakers stay a book's "sid", as they always were.
export function applyVoicePref(prefs) {
  newBookDefaults.sid = 0;
  newBookDefaults.voice = '';
  const v = prefs.voice;
  const sid = typeof v === 'number' || (typeof v === 'string' && /^\d+$/.test(v)) ? Number(v) : NaN;
  if (PACK_VOICES.some((p) => p.sid === sid)) {
    newBookDefaults.sid = sid;
    return;
  }
  const pack = packVoice(v);
  if (pack && pack.lang === 'en' && !pack.model) newBookDefaults.sid = pack.sid;
  else if (voiceJobKeys(v)) newBookDefaults.voice = v;
}

function voiceOfNewBooks() {
  return newBookDefaults.voice || `fast::en:${newBookDefaults.sid}`;
}

// The choice of the voice for new books: the same voices a book offers, read again.
export async function renderVoiceOfNewBooks(prefs, savePrefs) {
  await loadVoices();
  drawVoiceOfNewBooks(prefs, savePrefs);
}

// The choice drawn from the voices read last (in a new language).
function drawVoiceOfNewBooks(prefs, savePrefs) {
  const voice = document.getElementById('pref-voice');
  applyVoicePref(prefs);
  // Before any pack is installed the English pack's speakers are offered by number: a new
  // book speaks with them once the pack arrives.
  const english = { id: 'pack', voices: PACK_VOICES.map((v) => ({ key: `fast::en:${v.sid}`, label: `${t('voice')} ${number(v.sid + 1)}` })) };
  fillVoiceSelect(voice, voiceOfNewBooks(), false, english);
  voice.onchange = async () => {
    if (!voice.value) return;
    applyVoicePref({ voice: voice.value });
    await savePrefs({ voice: voice.value });
  };
}

// The systems by the names their makers give them.
const SYSTEM_NAMES = { linux: 'Linux', mac: 'macOS' };

// `switchLanguage(lang)` is the page's change of language.
export async function renderSettings(info, prefs, savePrefs, switchLanguage) {
  await loadVoices();
  drawSettings(info, prefs, savePrefs, switchLanguage);
}

// The settings drawn from what was read last: after a change of language nothing is asked again.
export function drawSettings(info, prefs, savePrefs, switchLanguage) {
  const lang = document.getElementById('pref-lang');
  const theme = document.getElementById('pref-theme');
  lang.value = prefs.lang === 'ar' ? 'ar' : 'en';
  theme.value = prefs.theme === 'dark' || prefs.theme === 'light' ? prefs.theme : 'system';
  lang.onchange = () => switchLanguage(lang.value);
  theme.onchange = () => savePrefs({ theme: theme.value });
  drawVoiceOfNewBooks(prefs, savePrefs);

  const facts = document.getElementById('app-facts');
  facts.replaceChildren();
  const rows = [
    ['version', typeof info.version === 'string' ? number(info.version) : undefined],
    ['platform', SYSTEM_NAMES[info.platform] ?? info.platform],
    ['threads', info.threads === undefined ? undefined : number(info.threads)],
    ['appleSilicon', typeof info.appleSilicon === 'boolean' ? t(info.appleSilicon ? 'yes' : 'no') : undefined],
    ['booksDir', info.booksDir],
    ['enginesDir', info.enginesDir],
  ];
  for (const [key, value] of rows) {
    if (value === undefined || value === '') continue;
    const dt = document.createElement('dt');
    dt.textContent = t(key);
    // The value sits at the line's start in the page's direction; inside, a path or a name
    // keeps its own direction.
    const dd = document.createElement('dd');
    dd.dataset.testid = `fact-${key}`;
    const path = key === 'booksDir' || key === 'enginesDir';
    const run = path ? ltrRun(value) : document.createElement('bdi');
    if (!path) {
      run.dir = 'auto';
      run.textContent = String(value);
    }
    dd.append(run);
    facts.append(dt, dd);
  }
}
