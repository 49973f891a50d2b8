// A line edited while the book narrates is drawn with its words and its controls in the frame
// after the edit, in headless Chromium against the page's stand-in bridge: Backspace at a line's
// start joins it to the line before, Enter splits one, Delete joins the next, then a click goes
// into another line. The rows the edit did not touch keep their elements (they are not built
// and drawn again), so nothing of the chapter in sight waits to be drawn. English and Arabic.
//
//   node edited_rows_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { caret, frame, openLibrary, pageArgs, pageRun, showBook } from './harness.mjs';

const { webRoot } = pageArgs('edited_rows_test.mjs');

const WORDS = {
  en: 'The harbour woke before the sun and the fishermen called to each other across the water',
  ar: 'استيقظ الميناء قبل الشمس ونادى الصيادون بعضهم بعضًا عبر الماء',
};
function book(lang) {
  return {
    version: 1, id: `r-${lang}`, title: 'Harbour', author: '', lang, sid: 0,
    chapters: [{
      id: 'c1', title: 'One', lang,
      lines: Array.from({ length: 150 }, (_, i) => ({
        id: `c1l${i + 1}`, text: `${i + 1}. ${Array.from({ length: 1 + (i % 3) }, () => WORDS[lang]).join('، ')}.`, status: 'new',
      })),
    }],
  };
}

// An English and an Arabic voice pack installed.
const ENGINES = { 'voice-fast': { installed: true }, 'voice-fast-ar-ps': { installed: true }, _groups: {} };

// The view scrolled until line `id`'s row is near the scroller's top, as a person scrolling
// would leave it.
async function scrollTo(page, id) {
  for (let i = 0; i < 40; i++) {
    const done = await page.evaluate((l) => {
      const main = document.querySelector('main');
      const row = document.querySelector(`[data-testid="line-${l}"]`);
      const off = row ? row.getBoundingClientRect().top - main.getBoundingClientRect().top - 120 : 600;
      main.scrollTop += off;
      return row && Math.abs(off) <= 1;
    }, id);
    if (done) return;
    await frame(page);
  }
  assert.fail(`line ${id} never came into sight`);
}

// The rows in sight, each as the element it is, kept by the page under window.seenRows.
const noteRows = (page) => page.evaluate(() => {
  const main = document.querySelector('main').getBoundingClientRect();
  window.seenRows = new Map([...document.querySelectorAll('#book-lines > li.line')]
    .filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > main.top && b.top < main.bottom; })
    .map((r) => [r.dataset.testid, r]));
});

// What is wrong, in the frame after the edit, with the row of line `id` and the rows in sight
// before it: a row whose content is not drawn, its words not those of the line, a control of it
// not drawn, or a row the edit did not touch built again.
const faults = (page, id, words, touched) => page.evaluate(([i, w, t]) => new Promise((resolve) => requestAnimationFrame(() => {
  const out = [];
  const row = document.querySelector(`[data-testid="line-${i}"]`);
  if (!row) return resolve([`line ${i} has no row`]);
  if (!row.checkVisibility({ contentVisibilityAuto: true })) out.push(`line ${i}: its content is not drawn`);
  const area = row.querySelector('textarea');
  if (area?.value !== w) out.push(`line ${i} says ${JSON.stringify(area?.value)}`);
  for (const part of [area, ...row.querySelectorAll('button')]) {
    if (!part.checkVisibility({ contentVisibilityAuto: true }) || !part.getBoundingClientRect().width) {
      out.push(`line ${i}: ${part.dataset.testid} is not drawn`);
    }
  }
  for (const [testid, was] of window.seenRows) {
    if (t.includes(testid.slice('line-'.length))) continue;
    const now = document.querySelector(`[data-testid="${testid}"]`);
    if (now && now !== was) out.push(`${testid} was built again`);
  }
  resolve(out);
})), [id, words, touched]);

const run = await pageRun(webRoot);
try {
  for (const lang of ['en', 'ar']) {
    const lines = book(lang).chapters[0].lines;
    const text = (n) => lines[n - 1].text;
    await run.check(`a line joined, split or joined to during a run is drawn with its words and controls in the next frame (${lang})`, async (page) => {
      await openLibrary(page, run.url, [book(lang)], { prefsGet: { lang }, engines: ENGINES });
      await showBook(page, `r-${lang}`);
      await page.click('[data-testid="narrate-book"]');
      await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      await scrollTo(page, 'c1l80');
      await frame(page);

      // Backspace at the start of line 81 joins it to line 80; a click goes into line 82.
      await noteRows(page);
      await caret(page, 'c1l81', 0);
      await page.keyboard.press('Backspace');
      await page.waitForFunction(() => !document.querySelector('[data-testid="line-c1l81"]'));
      const joined = `${text(80)} ${text(81)}`;
      assert.deepEqual(await faults(page, 'c1l80', joined, ['c1l80', 'c1l81']), []);
      await page.click('[data-testid="line-text-c1l82"]');
      assert.deepEqual(await faults(page, 'c1l80', joined, ['c1l80', 'c1l81']), []);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.testid), 'line-text-c1l82');

      // Enter in the middle of line 83 splits it; the new line and the first half are drawn.
      await noteRows(page);
      const cut = text(83).indexOf(' ') + 1;
      await caret(page, 'c1l83', cut);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement?.closest('li')?.dataset.testid === 'line-n1');
      assert.deepEqual(await faults(page, 'c1l83', text(83).slice(0, cut).trim(), ['c1l83', 'n1']), []);
      assert.deepEqual(await faults(page, 'n1', text(83).slice(cut).trim(), ['c1l83', 'n1']), []);

      // Delete at the end of line 84 joins line 85 to it; a click goes into line 86.
      await noteRows(page);
      await caret(page, 'c1l84');
      await page.keyboard.press('Delete');
      await page.waitForFunction(() => !document.querySelector('[data-testid="line-c1l85"]'));
      await page.click('[data-testid="line-text-c1l86"]');
      assert.deepEqual(await faults(page, 'c1l84', `${text(84)} ${text(85)}`, ['c1l84', 'c1l85']), []);
    });
  }
} finally {
  await run.finish();
}
