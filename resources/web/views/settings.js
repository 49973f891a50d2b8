// Settings: interface language, appearance, the voice of new books, and what the studio
// reports of itself.
import { t, number } from '../i18n.js';
import { PACK_VOICES, newBookDefaults } from '../book.js';

// The voice new books start with, from the stored preferences.
export function applyVoicePref(prefs) {
  const sid = Number(prefs.voice);
  newBookDefaults.sid = PACK_VOICES.some((v) => v.sid === sid) ? sid : 0;
}

export function renderSettings(info, prefs, savePrefs, refresh) {
  const lang = document.getElementById('pref-lang');
  const theme = document.getElementById('pref-theme');
  lang.value = prefs.lang === 'ar' ? 'ar' : 'en';
  theme.value = prefs.theme === 'dark' || prefs.theme === 'light' ? prefs.theme : 'system';
  lang.onchange = async () => {
    await savePrefs({ lang: lang.value });
    await refresh();
  };
  theme.onchange = () => savePrefs({ theme: theme.value });

  const voice = document.getElementById('pref-voice');
  voice.replaceChildren();
  for (const v of PACK_VOICES) {
    const o = document.createElement('option');
    o.value = String(v.sid);
    o.textContent = `${t('voice')} ${number(v.sid + 1)}`;
    voice.append(o);
  }
  applyVoicePref(prefs);
  voice.value = String(newBookDefaults.sid);
  voice.onchange = async () => {
    await savePrefs({ voice: Number(voice.value) });
    applyVoicePref({ voice: voice.value });
  };

  const facts = document.getElementById('app-facts');
  facts.replaceChildren();
  const rows = [
    ['version', info.version],
    ['platform', info.platform],
    ['threads', info.threads === undefined ? undefined : number(info.threads)],
    ['appleSilicon', typeof info.appleSilicon === 'boolean' ? t(info.appleSilicon ? 'yes' : 'no') : undefined],
    ['booksDir', info.booksDir],
    ['enginesDir', info.enginesDir],
  ];
  for (const [key, value] of rows) {
    if (value === undefined || value === '') continue;
    const dt = document.createElement('dt');
    dt.textContent = t(key);
    const dd = document.createElement('dd');
    dd.dir = 'auto';
    dd.dataset.testid = `fact-${key}`;
    dd.textContent = String(value);
    facts.append(dt, dd);
  }
}
