// "← Library" acts on the first click, and once, in headless Chromium against the page's stand-in
// bridge, with real pointer clicks: right after a run ends and right after Pause, while the
// book's store waits its turn behind a slow store (as behind other books' takes), the library
// shows at once; a second click changes nothing; the book is stored with every take before the
// studio is told it closed, and the library's card is drawn again once it is. A book opened from
// the library meanwhile stays open, and the book left, opened again, is read as it was left.
// English and Arabic.
//
//   node leave_book_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { calls, done, frame, linesBook as book, openLibrary, pageArgs, pageRun, showBook } from './harness.mjs';

const { webRoot } = pageArgs('leave_book_test.mjs');

// The studio's stores answer only when the test lets them (window.OVMock.holdStores).
const HELD_SAVE = `fn:if (!window.OVMock.holdStores) return { ok: true };
  return new Promise((r) => window.OVMock.held.push(() => r({ ok: true })));`;
const release = (page) => page.evaluate(() => {
  window.OVMock.holdStores = false;
  for (const r of window.OVMock.held.splice(0)) r();
});
const libraryShown = (page) => page.waitForSelector('[data-testid="library"]:not([hidden])', { timeout: 10000 });

const run = await pageRun(webRoot);
try {
  for (const lang of ['en', 'ar']) {
    for (const when of ['a run ends', 'Pause']) {
      await run.check(`"← Library" acts at once and once right after ${when} (${lang})`, async (page) => {
        await openLibrary(page, run.url, [book('x1', 1, 2)], {
          prefsGet: { lang }, bookSave: HELD_SAVE, synthPause: { ok: true }, synthResume: { ok: true },
        });
        await page.evaluate(() => Object.assign(window.OVMock, { held: [], holdStores: false }));
        await showBook(page, 'x1');
        await page.click('[data-testid="narrate-book"]');
        await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
        // The book's next store waits, as behind a long chain of stores.
        await page.evaluate(() => { window.OVMock.holdStores = true; });
        await done(page, 'x1/c1l1');
        if (when === 'Pause') {
          await page.click('[data-testid="narrate-pause"]');
          await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
        } else {
          await done(page, 'x1/c1l2');
          await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
        }
        const back = await page.locator('[data-testid="book-back"]').boundingBox();
        const x = back.x + back.width / 2;
        const y = back.y + back.height / 2;
        await page.mouse.move(x, y);
        await page.mouse.down();
        await page.mouse.up();
        await libraryShown(page);
        assert.ok(await page.isHidden('[data-testid="book-view"]'));
        // Another click where the button was, while the book is still being stored.
        await page.mouse.click(x, y);
        assert.deepEqual(await calls(page, 'bookOpen').then((c) => c.filter((a) => !a.open)), [], 'told closed before it was stored');
        await release(page);
        await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookOpen' && !c.args.open));
        await page.waitForSelector('[data-testid="book-x1"]');
        const closes = (await calls(page, 'bookOpen')).filter((a) => !a.open);
        assert.equal(closes.length, 1, 'closed once');
        const saves = await calls(page, 'bookSave');
        const lines = JSON.parse(saves.at(-1).json).chapters[0].lines;
        assert.equal(lines[0].status, 'done', 'the take was stored');
        if (when === 'a run ends') assert.equal(lines[1].status, 'done');
        // The library drawn again once the book was stored.
        const listed = (await calls(page, 'bookList')).length;
        assert.ok(listed >= 2, `the library was listed ${listed} times`);
      });
    }

    await run.check(`the book left, opened again at once, is shown as it was left and stays open (${lang})`, async (page) => {
      await openLibrary(page, run.url, [book('x1', 1, 2)], { prefsGet: { lang }, bookSave: HELD_SAVE });
      await page.evaluate(() => Object.assign(window.OVMock, { held: [], holdStores: false }));
      await showBook(page, 'x1');
      await page.evaluate(() => { window.OVMock.holdStores = true; });
      // A store under way, and the book's last change waiting its turn behind it.
      await page.fill('[data-testid="line-text-c1l1"]', 'First words.');
      await page.evaluate(() => document.activeElement.blur());
      await page.waitForFunction(() => window.OVMock.held.length === 1);
      await page.fill('[data-testid="line-text-c1l1"]', 'Changed words.');
      await page.click('[data-testid="book-back"]');
      await libraryShown(page);
      await page.click('[data-testid="book-x1"]');
      await release(page);
      await page.waitForFunction(() => !document.querySelector('[data-testid="book-view"]').hidden);
      // The copy open behind the library is the one shown, and it stays open once its store lands.
      await page.waitForFunction(() => window.OVMock.held.length === 0);
      await frame(page);
      assert.ok(await page.isVisible('[data-testid="book-view"]'));
      assert.equal(await page.inputValue('[data-testid="line-text-c1l1"]'), 'Changed words.');
      assert.deepEqual((await calls(page, 'bookOpen')).filter((a) => !a.open), [], 'closed under the person');
      const x1 = (await calls(page, 'bookSave')).filter((a) => a.id === 'x1').at(-1);
      assert.equal(JSON.parse(x1.json).chapters[0].lines[0].text, 'Changed words.');
    });

    await run.check(`a book opened while the one left is being stored stays open (${lang})`, async (page) => {
      await openLibrary(page, run.url, [book('x1', 1, 2), book('y1', 1, 2)], { prefsGet: { lang }, bookSave: HELD_SAVE });
      await page.evaluate(() => Object.assign(window.OVMock, { held: [], holdStores: false }));
      await showBook(page, 'x1');
      await page.evaluate(() => { window.OVMock.holdStores = true; });
      await page.fill('[data-testid="line-text-c1l1"]', 'Changed words.');
      await page.click('[data-testid="book-back"]');
      await libraryShown(page);
      await page.click('[data-testid="book-y1"]');
      await release(page);
      await page.waitForFunction(() => document.getElementById('book-title').textContent === 'Book y1' &&
        !document.querySelector('[data-testid="book-view"]').hidden);
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookOpen' && c.args.open && c.args.id === 'y1'));
      // Nothing closes it once the book left is stored.
      await page.waitForFunction(() => window.OVMock.held.length === 0);
      await frame(page);
      assert.equal(await page.textContent('[data-testid="book-title"]'), 'Book y1');
      assert.ok(await page.isVisible('[data-testid="book-view"]'));
      const opens = (await calls(page, 'bookOpen')).map((a) => (a.open ? a.id : 'closed'));
      assert.equal(opens.at(-1), 'y1', JSON.stringify(opens));
      const x1 = (await calls(page, 'bookSave')).filter((a) => a.id === 'x1').at(-1);
      assert.equal(JSON.parse(x1.json).chapters[0].lines[0].text, 'Changed words.');
    });
  }
} finally {
  await run.finish();
}
