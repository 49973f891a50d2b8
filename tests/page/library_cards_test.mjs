// The library's cards under the pointer, in headless Chromium against the page's stand-in
// bridge: a listing drawn again while the pointer is over the cards (a book stored by its run
// is the most recently changed) moves no card and takes no notice away, yet counts change in
// place; a Delete pressed right after coming back to the library, while the listing arrives,
// is not lost; with the pointer elsewhere, the order follows the changes. English and Arabic.
//
//   node library_cards_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import path from 'node:path';
import { calls, frame, linesBook, openLibrary, pageArgs, pageRun, plain } from './harness.mjs';

const { webRoot, artifacts } = pageArgs('library_cards_test.mjs');

// Three books listed newest first (a, b, c) as the studio lists them: by when each was last
// changed. While OVMock.holdList is set, a listing waits until the test calls OVMock.release().
const LISTING = `fn:const list = () => ({ books: window.OVMock.listed
    .map((d) => ({ id: d.id, title: d.title, author: d.author, updated: d.updated, stats: d.stats }))
    .sort((x, y) => y.updated - x.updated) });
  if (!window.OVMock.holdList) return list();
  return new Promise((r) => { window.OVMock.release = () => r(list()); });`;

function books() {
  return [['a', 3000], ['b', 2000], ['c', 1000]].map(([id, updated]) => ({
    ...linesBook(id, 1, 4), updated, stats: { chapters: 1, lines: 4, done: 0 },
  }));
}

async function start(page, lang) {
  await openLibrary(page, run.url, books(), {
    prefsGet: { lang },
    bookList: LISTING,
    importLink: 'fn:return new Promise(() => {});',
  });
  await page.waitForSelector('[data-testid="book-c"]');
}

const order = (page) => page.$$eval('#book-cards > [data-book]', (els) => els.map((el) => el.dataset.book));
const box = (page, testid) => page.locator(`[data-testid="${testid}"]`).boundingBox();
const centre = (b) => [b.x + b.width / 2, b.y + b.height / 2];
// The card (its book) under the pointer at x, y.
const cardAt = (page, [x, y]) => page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest('[data-book]')?.dataset.book ?? '', [x, y]);

// Book `id` stored again by its run: its listing now says it changed last, with `done` takes.
const stored = (page, id, done) => page.evaluate(([i, n]) => {
  const d = window.OVMock.listed.find((b) => b.id === i);
  d.updated = Math.max(...window.OVMock.listed.map((b) => b.updated)) + 1000;
  d.stats = { ...d.stats, done: n };
}, [id, done]);

// The library drawn again on its own (as when a book comes into the books folder), and the
// drawing finished.
async function drawnAgain(page) {
  const before = (await calls(page, 'bookList')).length;
  await page.evaluate(() => window.OTB.event({ event: 'booksChanged' }));
  await page.waitForFunction((n) => window.OVMock.calls.filter((c) => c.op === 'bookList').length > n
    && !document.getElementById('book-cards').hasAttribute('aria-busy'), before);
  await frame(page);
}

const WORDS = {
  en: { count: (n) => `${n} of 4 lines narrated` },
  ar: { count: (n) => `${'٠١٢٣٤'[n]} من ٤ سطرًا مسرودًا` },
};

const run = await pageRun(webRoot);
try {
  for (const lang of ['en', 'ar']) {
    const w = WORDS[lang];

    await run.check(`the card under the pointer stays while the library is drawn again, its counts change in place, and the order follows once the pointer is elsewhere (${lang})`, async (page) => {
      await start(page, lang);
      assert.deepEqual(await order(page), ['a', 'b', 'c']);
      const at = centre(await box(page, 'book-c'));
      await page.mouse.move(...at);
      const place = await box(page, 'book-c');
      for (const done of [1, 2]) {
        await stored(page, 'c', done);
        await drawnAgain(page);
        assert.equal(await cardAt(page, at), 'c', `after store ${done}`);
        assert.deepEqual(await box(page, 'book-c'), place);
        assert.deepEqual(await order(page), ['a', 'b', 'c']);
        assert.equal(await plain(page, 'book-progress-c'), w.count(done));
      }
      // A notice the person brought up (a link being read) stays through a drawing of its own.
      await page.fill('[data-testid="link-url"]', 'https://example.org/book.html');
      await page.click('[data-testid="link-go"]');
      await page.waitForSelector('[data-testid="library-notice"]:not([hidden])');
      const notice = await plain(page, 'library-notice');
      const under = centre(await box(page, 'book-b'));
      await page.mouse.move(...under);
      const placeB = await box(page, 'book-b');
      await stored(page, 'b', 1);
      await drawnAgain(page);
      assert.equal(await cardAt(page, under), 'b');
      assert.deepEqual(await box(page, 'book-b'), placeB);
      assert.equal(await plain(page, 'library-notice'), notice);
      assert.equal(await page.isVisible('[data-testid="library-notice"]'), true);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `cards-held-${lang}.png`) });
      // The pointer away from the cards: the next drawing puts the last changed first.
      await page.mouse.move(5, 5);
      await drawnAgain(page);
      assert.deepEqual(await order(page), ['b', 'c', 'a']);
      assert.equal(await plain(page, 'book-progress-b'), w.count(1));
      // A press on a card's counts as new counts arrive is still a click on that card (the
      // window's web view drops a click whose pressed element left the page before the release).
      await page.evaluate(() => { window.pressedCounts = document.querySelector('[data-testid="book-progress-b"] .progress-label'); });
      await page.mouse.move(...centre(await page.locator('[data-testid="book-progress-b"] .progress-label').boundingBox()));
      await page.mouse.down();
      await stored(page, 'b', 2);
      await drawnAgain(page);
      assert.equal(await plain(page, 'book-progress-b'), w.count(2));
      assert.equal(await page.evaluate(() => window.pressedCounts.isConnected), true, 'the counts pressed were replaced');
      await page.mouse.up();
      await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
      assert.equal(await page.textContent('[data-testid="book-title"]'), 'Book b');
    });

    await run.check(`a first click on a card's Delete right after coming back to the library opens its question, while the listing arrives (${lang})`, async (page) => {
      await start(page, lang);
      await page.click('[data-testid="book-c"]');
      await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
      // Back to the library: the cards shown are those of the last listing until the new one
      // (where book c, stored on the way out, comes first) arrives.
      await page.evaluate(() => { window.OVMock.holdList = true; });
      const listings = (await calls(page, 'bookList')).length;
      await page.click('[data-testid="book-back"]');
      await page.waitForFunction((n) => window.OVMock.calls.filter((c) => c.op === 'bookList').length > n, listings);
      await page.waitForSelector('[data-testid="book-delete-b"]:visible');
      await page.mouse.move(...centre(await box(page, 'book-delete-b')));
      await page.mouse.down();
      await stored(page, 'c', 0);
      await page.evaluate(() => { window.OVMock.holdList = false; window.OVMock.release(); });
      await page.waitForFunction(() => !document.getElementById('book-cards').hasAttribute('aria-busy'));
      await frame(page);
      await page.mouse.up();
      await page.waitForSelector('[data-testid="delete-confirm"]', { state: 'visible', timeout: 3000 });
      assert.match(await plain(page, 'delete-confirm-text'), /Book b/);
      // Drawn again under the question: the card asked about is where it was when it is answered.
      const place = await box(page, 'book-b');
      await drawnAgain(page);
      assert.deepEqual(await order(page), ['a', 'b', 'c']);
      assert.deepEqual(await box(page, 'book-b'), place);
      await page.click('[data-testid="delete-confirm-no"]');
      assert.deepEqual(await calls(page, 'bookTrash'), []);
      // Coming to the library with the pointer on its tab: the book stored last comes first.
      await page.click('[data-testid="tab-voices"]');
      await page.click('[data-testid="tab-library"]');
      await page.waitForFunction(() => document.querySelector('#book-cards > [data-book]')?.dataset.book === 'c');
      assert.deepEqual(await order(page), ['c', 'a', 'b']);
    });
  }
} finally {
  await run.finish();
}
