// Where a person looks while the studio works, in headless Chromium against the page's stand-in
// bridge: File › Export in a long chapter brings the export bar into view and it stays there
// while the chapter's rows are drawn; paused narration shows in the status bar and on the
// narrate controls; the status bar's texts follow a change of language; the Settings view
// names the system and writes the version in the page's digits. Screenshots go to
// OV_TEST_ARTIFACTS.
//
//   node window_status_test.mjs WEB_ROOT
// OV_PAGE_NODE: the folder whose node_modules holds playwright-core; OV_CHROMIUM: the browser.
import assert from 'node:assert/strict';
import path from 'node:path';
import { BOOK_REPLIES, loadPage, pageArgs, pageRun, showBook, switchLanguage } from './harness.mjs';

const { webRoot, artifacts } = pageArgs('window_status_test.mjs');

// A book of one long chapter: 900 lines (or as many as asked), the first few narrated.
function longBook(count = 900) {
  const lines = Array.from({ length: count }, (_, i) => ({
    id: `l${i + 1}`, text: `Line ${i + 1} of a long chapter, with a few words more to wrap.`, status: i < 3 ? 'done' : 'new',
  }));
  return { version: 1, id: 'b-long', title: 'The Long Road', author: 'A. Writer', lang: 'en', sid: 0,
    chapters: [{ id: 'c1', title: 'One', lines }] };
}

function replies(lang, book) {
  return {
    ...BOOK_REPLIES,
    prefsGet: { lang },
    prefsSet: { ok: true },
    appInfo: { platform: 'linux', version: '1.2.0', appleSilicon: false,
      threads: 8, booksDir: '/home/reader/Books', enginesDir: '/home/reader/engines' },
    bookList: { books: [{ id: book.id, title: book.title, author: book.author }] },
    bookLoad: book,
    bookPaths: { ok: true, audio: `/books/${book.id}/audio` },
    synthPause: { ok: true },
    synthResume: { ok: true },
  };
}

// `init`: a script run after the stand-in bridge is set up (for replies that are functions).
async function start(page, lang, book = longBook(), more = {}, init = null) {
  await page.addInitScript((r) => { window.OVMock = { replies: r, calls: [] }; }, { ...replies(lang, book), ...more });
  if (init) await page.addInitScript(init);
  await loadPage(page, server.url);
}

const openBook = (page, id = 'b-long') => showBook(page, id);

const push = (page, event) => page.evaluate((e) => window.OTB.event(e), event);
const text = (page, testid) => page.locator(`[data-testid="${testid}"]`).textContent();
const inView = (page, testid) => page.evaluate((id) => {
  const r = document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect();
  return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
}, testid);

const run = await pageRun(webRoot);
const { check } = run;
const server = { url: run.url };

try {
  for (const lang of ['en', 'ar']) {
    await check(`File › Export in a long chapter brings the export bar into view, and it stays there (${lang})`, async (page) => {
      await start(page, lang);
      // As in the studio's web view, which keeps no scroll anchor while rows are drawn above.
      await page.evaluate(() => {
        for (const el of [document.documentElement, document.body, document.querySelector('main')]) el.style.overflowAnchor = 'none';
      });
      await openBook(page);
      for (let time = 0; time < 2; time++) {
        await page.evaluate(() => document.querySelector('main').scrollTo(0, 0));
        await push(page, { event: 'menu', action: 'export' });
        // The rows drawn as the bar comes into view settle, and the bar is still in view.
        let last = -1;
        for (let settled = 0; settled < 5;) {
          await page.waitForTimeout(150);
          const rows = await page.locator('[data-testid="book-lines"] > li.line').count();
          settled = rows === last ? settled + 1 : 0;
          last = rows;
        }
        assert.ok(await inView(page, 'export-format'), `the export bar is out of view (time ${time + 1})`);
        assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'export-format');
      }
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `export-bar-long-chapter-${lang}.png`) });
    });
  }

  await check('paused narration shows in the status bar and on the narrate controls, in either language', async (page) => {
    await start(page, 'en');
    await openBook(page);
    await page.click('[data-testid="narrate-chapter"]');
    await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
    await page.click('[data-testid="narrate-pause"]');
    await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
    // The foot says which book is paused and how far it came.
    const foot = async () => (await text(page, 'status')).replace(/[\u2068\u2069]/g, '');
    // Counted as the page's progress draws it (a moment after the click): the chapter's lines,
    // the three narrated before among them, are all queued again.
    await page.waitForFunction(() => /: 0 of/.test(document.querySelector('[data-testid="status"]').textContent), null, { timeout: 10000 }).catch(() => {});
    assert.match(await foot(), /^Narration paused · “The Long Road”: 0 of \d+ lines narrated · One$/);
    assert.equal(await text(page, 'narrate-resume'), 'Paused · Resume');
    assert.match(await page.getAttribute('[data-testid="narrate-resume"]', 'class'), /\bprimary\b/);
    assert.ok(await page.isHidden('[data-testid="narrate-pause"]'));
    await switchLanguage(page);
    assert.match(await foot(), /^السرد متوقف مؤقتًا · «The Long Road»: سُرد ٠ من [٠-٩]+ سطرًا · One$/);
    assert.equal(await text(page, 'narrate-resume'), 'متوقف · استئناف');
    if (artifacts) await page.screenshot({ path: path.join(artifacts, 'narration-paused-ar.png') });
    await page.click('[data-testid="narrate-resume"]');
    await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
    assert.match(await foot(), /^جارٍ سرد «The Long Road»: سُرد ٠ من/);
    assert.doesNotMatch(await page.getAttribute('[data-testid="narrate-resume"]', 'class') ?? '', /\bprimary\b/);
    // Paused again and then cancelled: the bar no longer says paused.
    await page.click('[data-testid="narrate-pause"]');
    await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
    await page.click('[data-testid="narrate-cancel"]');
    await page.waitForSelector('[data-testid="narrate-resume"]', { state: 'hidden' });
    assert.equal(await text(page, 'status'), 'جاهز');
  });

  await check('status texts written before a change of language are written again in the new one', async (page) => {
    await start(page, 'en');
    // [event, English text, Arabic text]
    const cases = [
      [{ event: 'projectOpened', ok: true, id: 'b-long', name: 'Tales.ovab' },
        'Opened the project \u2066Tales.ovab\u2069.', 'فُتح المشروع \u2066Tales.ovab\u2069.'],
      [{ event: 'projectSaving', package: true }, 'Making the package folder…', null],
      [{ event: 'importing', name: 'Notes.docx' }, 'Reading \u2066Notes.docx\u2069…', 'جارٍ قراءة \u2066Notes.docx\u2069…'],
    ];
    // File names read left to right (U+2066 … U+2069) in either language. The notice above the views, too.
    await push(page, { event: 'droppedFile', path: '/home/reader/notes.xyz', ext: 'xyz' });
    assert.equal(await text(page, 'project-notice'),
      '\u2066notes.xyz\u2069 is not a manuscript or a project file, so the studio cannot open it here.');
    await switchLanguage(page);
    assert.match(await text(page, 'project-notice'), /^\u2066notes\.xyz\u2069 [\u0600-\u06FF]/);
    await switchLanguage(page);
    for (const [event, english, arabic] of cases) {
      if ((await page.evaluate(() => document.documentElement.lang)) !== 'en') await switchLanguage(page);
      await push(page, event);
      await page.waitForFunction(() => document.querySelector('[data-testid=status]').dataset.i18n !== 'ready');
      if (english) assert.equal(await text(page, 'status'), english);
      const key = await page.evaluate(() => document.querySelector('[data-testid=status]').dataset.i18n);
      await switchLanguage(page);
      const shown = await text(page, 'status');
      if (arabic) assert.equal(shown, arabic);
      assert.match(shown, /[\u0600-\u06FF]/, `${key} stayed in English: ${shown}`);
    }
  });

  await check('"Preparing the music and sounds…" goes once a video\'s sounds are made; the phone share\'s word follows the language', async (page) => {
    const book = longBook(5);  // rows drawn while the page scrolls to a button would move it
    book.beds = { music: 'sound:calm' };
    await start(page, 'en', book, {
      videoExport: { ok: true },
      phoneShare: { ok: true, link: 'http://192.168.1.5:8080/', qr: '/support/share-qr.png' },
      phoneShareStop: { ok: true },
      soundPath: { ok: true, path: '/support/sounds/calm.m4a' },
    });
    await openBook(page);
    // Every text the book's job line shows.
    await page.evaluate(() => {
      const line = document.querySelector('[data-testid=book-job]');
      window.jobTexts = [];
      new MutationObserver(() => window.jobTexts.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
    });
    await page.click('[data-testid="video-panel"] summary');
    await page.click('[data-testid="video-export"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'videoExport'));
    assert.ok((await page.evaluate(() => window.jobTexts)).includes('Preparing the music and sounds…'));
    await push(page, { event: 'video', state: 'progress', progress: 0.5 });
    await push(page, { event: 'video', state: 'done', path: '/out/The Long Road - One.mp4' });
    assert.equal(await text(page, 'book-job'), '');
    assert.match(await text(page, 'video-status'), /Video ready/);

    await page.click('[data-testid="phone-share"]');
    await page.waitForSelector('[data-testid="phone-share-stop"]:not([hidden])');
    await page.click('[data-testid="phone-share-stop"]');
    await page.waitForFunction(() => document.querySelector('[data-testid=phone-share-status]').textContent === 'Sharing stopped.');
    await switchLanguage(page);
    assert.equal(await text(page, 'phone-share-status'), 'توقفت المشاركة.');
  });

  await check('the export bar moves with the export\'s progress and goes at its end; Cancel asks the studio to stop', async (page) => {
    const book = longBook(5);
    for (const l of book.chapters[0].lines) l.status = 'done';
    await start(page, 'en', book, { export: { ok: true }, studioCancel: { ok: true } });
    await openBook(page);
    await page.click('[data-testid="export-book"]');
    await page.waitForSelector('[data-testid="export-cancel"]:not([hidden])');
    const bar = () => page.$eval('[data-testid="export-progress"]', (p) => (p.hidden ? null : p.value));
    for (const progress of [0, 0.2, 0.45, 0.92, 0.97]) {
      await push(page, { event: 'export', state: 'progress', progress, chapter: 0 });
      assert.equal(await bar(), progress);
    }
    await page.click('[data-testid="export-cancel"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'studioCancel'));
    await push(page, { event: 'export', state: 'cancelled' });
    assert.equal(await bar(), null);
    assert.ok(await page.isHidden('[data-testid="export-cancel"]'));
    assert.equal(await page.isDisabled('[data-testid="export-book"]'), false);
  });

  for (const lang of ['en', 'ar']) {
    await check(`Settings names the system and writes the version in the page's digits (${lang})`, async (page) => {
      await start(page, lang);
      await page.click('[data-testid="tab-settings"]');
      assert.equal(await text(page, 'fact-platform'), 'Linux');
      assert.equal(await text(page, 'fact-version'), lang === 'ar' ? '١.٢.٠' : '1.2.0');
      assert.equal(await text(page, 'version'), lang === 'ar' ? 'الإصدار ١.٢.٠' : 'Version 1.2.0');
      // Each value sits in the value column, at the same edge as the others.
      const edges = await page.$$eval('[data-testid^="fact-"]', (dds) => dds.map((dd) => {
        const r = dd.firstChild.getBoundingClientRect();
        return Math.round(document.documentElement.dir === 'rtl' ? r.right : r.left);
      }));
      assert.equal(new Set(edges).size, 1, `values start at ${edges}`);
      // A path keeps its own direction: its first character is drawn first (leftmost).
      assert.ok(await page.$eval('[data-testid="fact-booksDir"]', (dd) => {
        const range = document.createRange();
        const node = dd.firstChild.firstChild;
        const at = (i) => { range.setStart(node, i); range.setEnd(node, i + 1); return range.getBoundingClientRect().left; };
        return at(0) < at(node.length - 1);
      }), 'the books folder is drawn out of order');
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `settings-facts-${lang}.png`) });
    });
  }
} finally {
  await run.finish();
}
