// Settings: interface language, appearance, and what the studio reports of itself.
import { t, number } from '../i18n.js';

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

  const facts = document.getElementById('app-facts');
  facts.replaceChildren();
  const rows = [
    ['version', info.version],
    ['platform', info.platform],
    ['threads', info.threads === undefined ? undefined : number(info.threads)],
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
