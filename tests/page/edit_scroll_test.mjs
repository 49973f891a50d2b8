// The view stays where the person is while a chapter is edited, in headless Chromium against the
// page's stand-in bridge, with the keys a person uses in a line: Enter splits the line, Ctrl+Z
// takes the split back and Ctrl+Shift+Z makes it again, and the line being edited does not move
// on the screen; only when the line edited would leave the view does the view follow it. A long
// chapter of lines of many lengths, scrolled well down, in English and Arabic.
//
//   node edit_scroll_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { frame, openLibrary, pageArgs, pageRun, showBook } from './harness.mjs';

const { webRoot } = pageArgs('edit_scroll_test.mjs');

// Lines of one to four rows of text, so that rows drawn anew above the view are not all the
// height the page guesses for them.
const WORDS = 'The harbour woke before the sun and the fishermen called to each other across the water';
const lineText = (i) => `Line ${i + 1}. ${Array.from({ length: 1 + ((i * 7) % 5) }, () => WORDS).join(', ')}.`;
const BOOK = {
  version: 1, id: 'k1', title: 'Harbour', author: '', lang: 'en', sid: 0,
  chapters: [{
    id: 'c1', title: 'One', lang: 'en',
    lines: Array.from({ length: 120 }, (_, i) => ({ id: `c1l${i + 1}`, text: lineText(i), status: 'new' })),
  }],
};

// Where a line's row is in the view (px below the scroller's top; null when it is not drawn),
// and whether it is wholly in sight.
const place = (page, id) => page.evaluate((i) => {
  const main = document.querySelector('main').getBoundingClientRect();
  const row = document.querySelector(`[data-testid="line-${i}"]`);
  if (!row) return null;
  const r = row.getBoundingClientRect();
  return { top: Math.round(r.top - main.top), inSight: r.top >= main.top && r.bottom <= main.bottom };
}, id);

// The view scrolled until line `id`'s row is `offset` px below the scroller's top, as a person
// scrolling would leave it (the rows it passed drawn and laid out).
async function scrollTo(page, id, offset) {
  for (let i = 0; i < 40; i++) {
    const at = await place(page, id);
    if (at && Math.abs(at.top - offset) <= 1) return;
    await page.evaluate(([i, o]) => {
      const main = document.querySelector('main');
      const row = document.querySelector(`[data-testid="line-${i}"]`);
      main.scrollTop += row ? row.getBoundingClientRect().top - main.getBoundingClientRect().top - o : 600;
    }, [id, offset]);
    await frame(page);
  }
  assert.fail(`line ${id} never came to ${offset}px`);
}

// The same place on the screen, give or take the pixel a scroll position rounds to.
function samePlace(now, was, what) {
  assert.ok(now && now.inSight === was.inSight && Math.abs(now.top - was.top) <= 1, `${what}: ${JSON.stringify(was)} → ${JSON.stringify(now)}`);
}

// The view once the page has settled after a key: a few frames for rows laid out late.
async function settled(page) {
  for (let i = 0; i < 4; i++) await frame(page);
}

const run = await pageRun(webRoot);
try {
  for (const lang of ['en', 'ar']) {
    await run.check(`a split, its undo and its redo leave the line edited where it is on the screen (${lang})`, async (page) => {
      await page.setViewportSize({ width: 1400, height: 900 });
      await openLibrary(page, run.url, [BOOK], { prefsGet: { lang } });
      await showBook(page, 'k1');
      await page.waitForSelector('[data-testid="line-c1l1"]');
      // Lines above the view, below it and at several heights in it.
      for (const [id, offset] of [['c1l52', 260], ['c1l61', 120], ['c1l45', 420]]) {
        await scrollTo(page, id, offset);
        await settled(page);
        const before = await place(page, id);
        const area = `[data-testid="line-text-${id}"]`;
        await page.click(area);
        await page.evaluate((sel) => {
          const a = document.querySelector(sel);
          const at = a.value.indexOf(', ') + 2;
          a.setSelectionRange(at, at);
        }, area);
        const whole = await page.inputValue(area);
        const textIs = (want) => page.waitForFunction(([sel, w]) => document.querySelector(sel)?.value === w, [area, want]);
        await page.keyboard.press('Enter');
        await page.waitForFunction(([sel, w]) => document.querySelector(sel)?.value !== w, [area, whole]);
        const first = await page.inputValue(area);
        await settled(page);
        samePlace(await place(page, id), before, `the split moved line ${id}`);
        await page.keyboard.press('Control+z');
        await textIs(whole);
        await settled(page);
        samePlace(await place(page, id), before, `Ctrl+Z moved line ${id}`);
        await page.keyboard.press('Control+Shift+z');
        await textIs(first);
        await settled(page);
        samePlace(await place(page, id), before, `Ctrl+Shift+Z moved line ${id}`);
        await page.keyboard.press('Control+z');
        await textIs(whole);
        await settled(page);
        samePlace(await place(page, id), before, `the second Ctrl+Z moved line ${id}`);
        await page.evaluate(() => document.activeElement?.blur());
      }
    });

    await run.check(`a split at the foot of the view brings the new line into sight (${lang})`, async (page) => {
      await page.setViewportSize({ width: 1400, height: 900 });
      await openLibrary(page, run.url, [BOOK], { prefsGet: { lang } });
      await showBook(page, 'k1');
      await page.waitForSelector('[data-testid="line-c1l1"]');
      await scrollTo(page, 'c1l40', 40);
      await settled(page);
      // The last line wholly in sight.
      const last = await page.evaluate(() => {
        const main = document.querySelector('main').getBoundingClientRect();
        const rows = [...document.querySelectorAll('#book-lines li.line')].filter((r) => r.getBoundingClientRect().bottom <= main.bottom);
        return rows.at(-1).dataset.testid.slice('line-'.length);
      });
      const area = `[data-testid="line-text-${last}"]`;
      await page.focus(area);
      await page.evaluate((sel) => {
        const a = document.querySelector(sel);
        a.setSelectionRange(a.value.length - 20, a.value.length - 20);
      }, area);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement?.tagName === 'TEXTAREA' &&
        document.activeElement.value.length < 25);
      await settled(page);
      const id = await page.evaluate(() => document.activeElement.closest('li').dataset.testid.slice('line-'.length));
      assert.notEqual(id, last);
      assert.ok((await place(page, id)).inSight, `the new line ${id} is out of sight`);
    });
  }
} finally {
  await run.finish();
}
