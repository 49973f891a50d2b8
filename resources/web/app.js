// The page's start: preferences, language and appearance, the views, then "ready" so the
// studio delivers the events it has been holding.
import { call, on } from './bridge.js';
import { setLang, getLang, t, number } from './i18n.js';
import { renderLibrary, relabelLibrary, importResult, showNewBookForm } from './views/library.js';
import { openBook, wireBookView, currentBook, saveBook, renderBook, relabelBook, videoSource, closeBookIf } from './views/book.js';
import { wireQuestion } from './views/question.js';
import { wireImportProgress } from './views/import_progress.js';
import { wireVideoPanel } from './views/video.js';
import { startLog } from './views/log.js';
import { renderSettings, drawSettings, renderVoiceOfNewBooks, applyVoicePref } from './views/settings.js';
import { renderEngines, drawEngines, wireEngines } from './views/engines.js';
import { renderTextTools, relabelTextTools, wireTextTools } from './views/text_tools.js';
import { wireProject } from './views/project.js';
import { renderVoices, redrawVoices, wireVoices, onVoicesChanged } from './views/voices.js';
import { loadVoices } from './views/tuning.js';
import { wireWindowEvents } from './views/window_events.js';
import { showView } from './views/view_switch.js';
import { showStatus, showReading } from './status_bar.js';
import { pageRestored, takeUpNarration } from './views/page_restored.js';
import { onStoredBookChanged, afterStores } from './open_book.js';
import { ltrDetail } from './ltr.js';

let prefs = {};
let info = {};  // what the studio reports of itself, read once

// The studio asks the page to save and close its open book before the window closes or the
// application quits, and waits for the promise (at most a few seconds). Every store asked for
// by then lands first, the takes of closed books among them: a take whose event came before
// the quit is in its stored book after it.
window.OVApp = {
  async closeBook() {
    if (currentBook()) {
      await saveBook();
      await call('bookOpen', { open: false });
    }
    await afterStores(() => {});
  },
  // A manuscript read by the studio (a drop, a path) becomes a new book.
  async importPath(path) {
    return importResult(await call('importPath', { path }), showBook);
  },
};

// The change shows at once; the studio stores it meanwhile.
export async function savePrefs(change) {
  prefs = { ...prefs, ...change };
  applyPrefs();
  await call('prefsSet', prefs);
}

function applyPrefs() {
  setLang(typeof prefs.lang === 'string' ? prefs.lang : getLang());
  const theme = prefs.theme === 'dark' || prefs.theme === 'light' ? prefs.theme : 'system';
  document.documentElement.dataset.theme = theme;
  const toggle = document.getElementById('lang-toggle');
  toggle.textContent = t('langToggle');
  toggle.title = t('langToggle');
}

async function showBook(doc) {
  await openBook(doc, async () => {
    showView('library');
    await renderLibrary(showBook, closeBookIf);
    renderBook();
  }, () => showView('library'));
  showView('book');
}

async function start() {
  startLog();
  wireBookView();
  wireQuestion();
  wireImportProgress();
  wireVideoPanel(videoSource);
  wireEngines();
  wireTextTools();
  wireVoices();
  wireWindowEvents(showBook);
  onVoicesChanged(async () => {
    await loadVoices();
    renderBook();
  });
  prefs = (await call('prefsGet')) ?? {};
  if (typeof prefs.lang !== 'string') {
    prefs.lang = (navigator.language || 'en').toLowerCase().startsWith('ar') ? 'ar' : 'en';
  }
  applyPrefs();
  applyVoicePref(prefs);

  for (const tab of document.querySelectorAll('.tab')) {
    tab.addEventListener('click', () => {
      showView(tab.dataset.view);
      if (tab.dataset.view === 'library') renderLibrary(showBook, closeBookIf);
      if (tab.dataset.view === 'engines') renderEngines();
      if (tab.dataset.view === 'voices') renderVoices();
      if (tab.dataset.view === 'settings') renderVoiceOfNewBooks(prefs, savePrefs);
    });
  }
  document.getElementById('lang-toggle').addEventListener('click', () => switchLanguage(getLang() === 'ar' ? 'en' : 'ar'));
  on('imported', (ev) => importResult(ev, showBook));
  // A book came into the books folder or left it (brought back from the Trash, moved by hand):
  // the library in sight lists it at once.
  on('booksChanged', () => {
    if (!document.getElementById('view-library').hidden) renderLibrary(showBook, closeBookIf, { ownAccord: true });
  });
  on('importing', () => showReading('importing'));
  // A write found no room (a save, a preview, an export); paused narration says so itself.
  on('diskFull', (ev) => {
    if (!ev.paused) showStatus('diskFull', ltrDetail(ev.folder ?? ''));
  });
  wireProject(showBook, () => showView('library'));
  on('menu', (ev) => {
    if (ev.action === 'new') {
      showView('library');
      renderLibrary(showBook, closeBookIf);
      showNewBookForm();
    }
  });

  await refresh();
  await takeUpNarration();
  const started = await call('ready');
  showStatus('ready');
  // The page was loaded again after its process ended: the book that was open comes back.
  if (started?.restored) await pageRestored(started.restored, showBook);
  document.body.dataset.ready = 'true';
}

// Every view drawn from what the studio answers, at the start.
async function refresh() {
  info = (await call('appInfo')) ?? {};
  drawVersion();
  await renderLibrary(showBook, closeBookIf);
  renderBook();
  await renderSettings(info, prefs, savePrefs, switchLanguage);
  // The engines list is drawn when its view is shown.
  if (!document.getElementById('view-engines').hidden) await renderEngines();
  renderTextTools();
  await renderVoices();
}

function drawVersion() {
  document.getElementById('version').textContent = info.version ? `${t('version')} ${number(info.version)}` : '';
}

// A change of language: the preference stored, the direction and every text drawn again in
// place from what the views hold. Nothing else is asked of the studio, no view's rows are
// built anew, and the open book stays as it is: its place, its chosen line, unstored.
async function switchLanguage(lang) {
  const stored = savePrefs({ lang });
  drawVersion();
  relabelLibrary();
  relabelBook();
  drawSettings(info, prefs, savePrefs, switchLanguage);
  if (!document.getElementById('view-engines').hidden) drawEngines();
  relabelTextTools();
  redrawVoices();
  await stored;
}

start();
