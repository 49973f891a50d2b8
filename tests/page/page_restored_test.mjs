// The page loaded again after its web process ended, in headless Chromium against the page's
// stand-in bridge: "ready" names what happened and the book that was open; that book opens
// from its stored state when it still can, and the status bar says so in the page's language.
//
//   node page_restored_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { pageRun } from './harness.mjs';

const [webRoot] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node page_restored_test.mjs WEB_ROOT');
  process.exit(2);
}

const BOOK = {
  version: 1, id: 'b-back', title: 'Night ferry', author: 'R. Hale', lang: 'en', sid: 0,
  chapters: [{ id: 'c1', title: 'One', lines: [{ id: 'c1l1', text: 'The ferry left at nine.', status: 'done' }] }],
};

const cases = [
  { name: 'a crash with the book open', lang: 'en', restored: { reason: 'crashed', book: 'b-back' }, stored: BOOK,
    opens: true, status: 'The page stopped unexpectedly and was loaded again; your book is open again as it was last saved.' },
  { name: 'out of memory with the book open, in Arabic', lang: 'ar', restored: { reason: 'memory', book: 'b-back' },
    stored: BOOK, opens: true, status: 'نفدت ذاكرة الصفحة فأُعيد تحميلها، وكتابك مفتوح من جديد كما حُفظ آخر مرة.' },
  { name: 'the book is gone meanwhile', lang: 'en', restored: { reason: 'crashed', book: 'b-back' }, stored: {},
    opens: false, status: 'The page stopped unexpectedly and was loaded again.' },
  { name: 'out of memory with no book open', lang: 'en', restored: { reason: 'memory', book: '' }, stored: BOOK,
    opens: false, status: 'The page ran out of memory and was loaded again.' },
  { name: 'a normal start says Ready', lang: 'en', restored: null, stored: BOOK, opens: false, status: 'Ready' },
];

const run = await pageRun(webRoot);
try {
  for (const c of cases) {
    await run.check(c.name, async (page) => {
      const replies = {
        prefsGet: { lang: c.lang },
        ready: c.restored ? { ok: true, restored: c.restored } : { ok: true },
        bookList: { books: [{ id: BOOK.id, title: BOOK.title, author: BOOK.author }] },
        bookLoad: c.stored,
        bookPaths: { ok: true, audio: '/books/b-back/audio' },
        bookSave: { ok: true },
        voiceList: { voices: [] },
      };
      await page.addInitScript((r) => { window.OVMock = { replies: r, calls: [] }; }, replies);
      await page.goto(`${run.url}/index.html`);
      await page.waitForSelector('body[data-ready="true"]');
      assert.equal(await page.textContent('[data-testid="status"]'), c.status);
      assert.equal(await page.isVisible('[data-testid="book-view"]'), c.opens);
      if (c.opens) {
        assert.equal(await page.textContent('#book-title'), BOOK.title);
        const opened = await page.evaluate(() => window.OVMock.calls.filter((x) => x.op === 'bookOpen').map((x) => x.args));
        assert.deepEqual(opened.at(-1), { open: true, id: BOOK.id }, 'the studio learns which book is open');
      }
    });
  }
} finally {
  await run.finish();
}
