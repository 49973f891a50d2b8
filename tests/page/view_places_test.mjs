// Each view opens at its own place, in headless Chromium against the page's stand-in bridge: the
// library comes up at its top, or where it was itself left, never where a book was scrolled to
// (a click meant for a card would land on another's Delete); another tab's view likewise; and a
// book's fold-outs ("Music and ambience", the details) open as that book left them, never as
// another book did. English and Arabic.
//
//   node view_places_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { linesBook, openLibrary, pageArgs, pageRun, showBook, frame } from './harness.mjs';

const { webRoot } = pageArgs('view_places_test.mjs');

// Thirty books, so that the library runs well below the window; the first has a long chapter.
const books = () => Array.from({ length: 30 }, (_, i) => linesBook(`b${i + 1}`, 1, i === 0 ? 200 : 3));

const scrollTop = (page) => page.evaluate(() => Math.round(document.querySelector('main').scrollTop));
const scrollBy = (page, px) => page.evaluate((p) => { document.querySelector('main').scrollTop += p; }, px);
const isOpen = (page, testid) => page.evaluate((t) => document.querySelector(`[data-testid="${t}"]`).open, testid);

// The book's view scrolled down to its export section, as a person would reach it.
async function toExport(page) {
  for (let i = 0; i < 40; i++) {
    const there = await page.evaluate(() => {
      const main = document.querySelector('main');
      const bar = document.querySelector('[data-testid="export-format"]');
      const off = bar.getBoundingClientRect().top - main.getBoundingClientRect().top - 200;
      const was = main.scrollTop;
      main.scrollTop += off;
      // At its place, or as near as the view's end lets it come.
      return Math.abs(off) <= 1 || (main.scrollTop === was && bar.getBoundingClientRect().bottom < innerHeight);
    });
    if (there) return;
    await frame(page);
  }
  assert.fail('the export section never came into sight');
}

const run = await pageRun(webRoot);
try {
  for (const lang of ['en', 'ar']) {
    await run.check(`the library and the other views open at their own place, never where a book was scrolled to (${lang})`, async (page) => {
      await openLibrary(page, run.url, books(), { prefsGet: { lang } });
      await page.waitForSelector('[data-testid="book-b30"]');

      // A book scrolled down to its export section, then the Library tab: the library's top.
      await showBook(page, 'b1');
      await toExport(page);
      assert.ok(await scrollTop(page) > 1000, 'the book was scrolled well down');
      await page.click('[data-testid="tab-library"]');
      await page.waitForSelector('[data-testid="library"]:not([hidden])');
      await frame(page);
      assert.equal(await scrollTop(page), 0);

      // The library scrolled by the person, another view, and back: each where it was left.
      await scrollBy(page, 250);
      const left = await scrollTop(page);
      assert.ok(left > 200, `the library scrolls (${left})`);
      await page.click('[data-testid="tab-voices"]');
      await frame(page);
      assert.equal(await scrollTop(page), 0, 'the voices view opens at its top');
      await page.click('[data-testid="tab-library"]');
      await frame(page);
      assert.equal(await scrollTop(page), left);

      // From the book by "← Library": the library where it was left, not where the book was.
      await page.evaluate(() => { document.querySelector('main').scrollTop = 0; });
      await showBook(page, 'b1');
      await toExport(page);
      await page.click('[data-testid="book-back"]');
      await page.waitForSelector('[data-testid="library"]:not([hidden])');
      await frame(page);
      assert.equal(await scrollTop(page), 0);
      // And the card under a point of the library is the one drawn there, with no Delete of
      // another book beneath it.
      const cover = await page.locator('[data-testid="book-b1"] .cover').boundingBox();
      await page.mouse.click(cover.x + cover.width / 2, cover.y + cover.height / 2);
      await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
      assert.equal(await page.textContent('[data-testid="book-title"]'), 'Book b1');
    });

    await run.check(`a fold-out opened in one book is not open in another, and is again in its own (${lang})`, async (page) => {
      await openLibrary(page, run.url, books(), { prefsGet: { lang } });
      await showBook(page, 'b2');
      for (const fold of ['sound-panel', 'book-details']) await page.click(`[data-testid="${fold}"] > summary`);
      assert.equal(await isOpen(page, 'sound-panel'), true);
      await page.click('[data-testid="book-back"]');
      await showBook(page, 'b3');
      await page.waitForFunction(() => document.querySelector('[data-testid="book-title"]').textContent === 'Book b3');
      assert.equal(await isOpen(page, 'sound-panel'), false);
      assert.equal(await isOpen(page, 'book-details'), false);
      await page.click('[data-testid="book-back"]');
      await showBook(page, 'b2');
      await page.waitForFunction(() => document.querySelector('[data-testid="book-title"]').textContent === 'Book b2');
      assert.equal(await isOpen(page, 'sound-panel'), true);
      assert.equal(await isOpen(page, 'book-details'), true);
      assert.equal(await scrollTop(page), 0, 'the book opens at its top');
    });
  }
} finally {
  await run.finish();
}
