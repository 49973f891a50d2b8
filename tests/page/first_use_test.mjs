// What a person meets in a first use, in headless Chromium against the page's stand-in bridge,
// English and Arabic: pressing "Narrate book" in a long book while another book's narration waits
// paused is refused where it can be seen (the window's foot), not only in the book's status line
// below all its lines; an export of a book whose lines failed for want of a voice of their
// language, with still none installed, is not offered to try them again; moving one of two books
// read from one file to the Trash names which copy goes; the activity log tells a report said
// again and again one after the other ("Narrating a line." for each of a chapter's lines) once.
//
//   node first_use_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { calls, openLibrary, pageRun, plain } from './harness.mjs';

const [webRoot] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node first_use_test.mjs WEB_ROOT');
  process.exit(2);
}

// A book of one chapter of `lines` lines, none narrated.
function book(id, lines) {
  return {
    version: 1, id, title: `Book ${id}`, author: 'A. Writer', lang: 'en', sid: 0,
    chapters: [{
      id: 'c1', title: 'Chapter 1', lang: 'en',
      lines: Array.from({ length: lines }, (_, l) => ({ id: `c1l${l + 1}`, text: `Line ${l + 1}, with a few words more.`, status: 'new' })),
    }],
  };
}

const REFUSED = {
  en: 'All narration is paused (“Book x1” waits). Resume it, then narrate this book.',
  ar: 'السرد كله متوقف مؤقتًا («Book x1» ينتظر). استأنفه، ثم اسرد هذا الكتاب.',
};

const run = await pageRun(webRoot);
// Whether any part of the element is inside the window.
const inSight = (page, testid) => page.evaluate((id) => {
  const r = document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth;
}, testid);

async function openBook(page, id) {
  if (await page.isVisible('[data-testid="book-back"]')) await page.click('[data-testid="book-back"]');
  else await page.click('[data-testid="tab-library"]');
  await page.click(`[data-testid="book-${id}"]`);
  await page.waitForFunction((i) => document.getElementById('book-title').textContent === `Book ${i}`, id);
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
}

try {
  for (const lang of ['en', 'ar']) {
    await run.check(`narrating a long book while another waits paused says why where it is seen (${lang})`, async (page) => {
      const books = [book('x1', 3), book('y1', 120)];
      await openLibrary(page, run.url, books, { prefsGet: { lang }, synthPause: { ok: true }, synthResume: { ok: true } });
      await openBook(page, 'x1');
      await page.click('[data-testid="narrate-book"]');
      await page.evaluate(() => window.OTB.event({ event: 'voice', id: 'x1/c1l1', state: 'done', samples: 24000, sr: 24000 }));
      await page.click('[data-testid="narrate-pause"]');
      await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
      await openBook(page, 'y1');
      const sent = (await calls(page, 'synth')).length;
      await page.click('[data-testid="narrate-book"]');
      // The book's own status line is below its 120 lines; the foot is always in sight.
      assert.equal(await inSight(page, 'book-job'), false, 'the test wants a book whose status line is out of sight');
      assert.equal(await inSight(page, 'status'), true);
      assert.equal(await plain(page, 'status'), REFUSED[lang]);
      assert.equal((await calls(page, 'synth')).length, sent);
      assert.deepEqual(await calls(page, 'synthResume'), []);
      // It is not taken back by the paused run's progress a moment later.
      await page.waitForTimeout(4500);
      assert.equal(await plain(page, 'status'), REFUSED[lang]);
      // Another book opened: the refusal goes.
      await openBook(page, 'x1');
      await page.waitForFunction((w) => document.getElementById('status').textContent.replace(/[\u2066-\u2069]/g, '') !== w, REFUSED[lang]);
    });

    await run.check(`lines that failed for want of a voice are not offered to be tried again (${lang})`, async (page) => {
      // An Arabic book whose lines the voice pack refused ("no arabic model"), and an English one
      // whose lines gave no sound: only the second is worth trying again.
      const arabic = { ...book('a1', 3), lang: 'ar' };
      arabic.chapters[0].lang = 'ar';
      arabic.chapters[0].lines = arabic.chapters[0].lines.map((l, i) => (i === 0 ? { ...l, text: 'سطر أول.', status: 'done' } : { ...l, text: `سطر ${i + 1}.`, status: 'error', error: 'no arabic model' }));
      const english = book('e1', 3);
      english.chapters[0].lines = english.chapters[0].lines.map((l, i) => (i === 0 ? { ...l, status: 'done' } : { ...l, status: 'error', error: 'no audio' }));
      await openLibrary(page, run.url, [arabic, english], { prefsGet: { lang }, export: { ok: true } });
      await openBook(page, 'a1');
      await page.click('[data-testid="export-book"]');
      await page.waitForSelector('[data-testid="unnarrated"]:not([hidden])');
      assert.equal(await page.isVisible('[data-testid="unnarrated-narrate"]'), false, 'a retry that would fail again is offered');
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'unnarrated-anyway');
      await page.click('[data-testid="unnarrated-anyway"]');
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'export'));
      assert.deepEqual(await calls(page, 'synth'), []);
      // Lines that gave no sound may well speak the next time: trying again is offered first.
      await openBook(page, 'e1');
      await page.click('[data-testid="export-book"]');
      await page.waitForSelector('[data-testid="unnarrated"]:not([hidden])');
      assert.equal(await page.isVisible('[data-testid="unnarrated-narrate"]'), true);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'unnarrated-narrate');
    });

    await run.check(`the Trash question names which copy of one source goes (${lang})`, async (page) => {
      const listed = [
        { id: 'k1', title: 'Licences', author: '', source: 'Licences.txt', updated: 1765990000000 },
        { id: 'k2', title: 'Licences', author: '', source: 'Licences.txt', updated: 1765990060000 },
      ];
      await page.addInitScript(({ list, l }) => {
        window.OVMock = { calls: [], replies: { prefsGet: { lang: l }, bookList: { books: list }, bookTrash: { ok: true } } };
      }, { list: listed, l: lang });
      await page.goto(`${run.url}/index.html`);
      await page.waitForSelector('body[data-ready="true"]');
      await page.click('[data-testid="book-delete-k2"]');
      await page.waitForSelector('[data-testid="delete-confirm"]:not([hidden])');
      const said = await plain(page, 'delete-confirm-text');
      assert.match(said, lang === 'en' ? /“Licences”, copy 2,/ : /«Licences»، النسخة ٢،/);
      await page.click('[data-testid="delete-confirm-no"]');
      // The first of them, and a book of a file of its own, are asked about by title alone.
      await page.click('[data-testid="book-delete-k1"]');
      await page.waitForSelector('[data-testid="delete-confirm"]:not([hidden])');
      assert.doesNotMatch(await plain(page, 'delete-confirm-text'), /copy|النسخة/);
      await page.click('[data-testid="delete-confirm-no"]');
      assert.deepEqual(await calls(page, 'bookTrash'), []);
    });

    await run.check(`one failure said again and again is one log entry with its count and lines (${lang})`, async (page) => {
      await openLibrary(page, run.url, [book('g1', 8)], { prefsGet: { lang } });
      await openBook(page, 'g1');
      await page.click('[data-testid="narrate-book"]');
      await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      // Six lines fail alike, one is narrated between them, then two more fail alike: the run is
      // one entry, and so is each reason, with how often and which lines.
      const send = (events) => page.evaluate((es) => es.forEach((e) => window.OTB.event(e)), events);
      const failed = (n) => ({ event: 'voice', id: `g1/c1l${n}`, state: 'error', error: 'the take could not be written' });
      await send([1, 2, 3, 4, 5, 6].map(failed));
      await send([{ event: 'voice', id: 'g1/c1l7', state: 'done', samples: 24000, sr: 24000 }]);
      await send([8].map(failed));
      await page.click('[data-testid="tab-log"]');
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=event-log-entry][data-state=error]').length >= 1);
      const shown = await page.$$eval('[data-testid=event-log-entry]', (es) => es.map((e) => ({
        state: e.dataset.state, count: e.dataset.count ?? '1', lines: e.querySelector('[data-testid=event-log-lines]')?.textContent.replace(/[\u2066-\u2069]/g, '') ?? '',
      })));
      const errors = shown.filter((e) => e.state === 'error');
      assert.deepEqual(errors.map((e) => e.count), ['7']);
      assert.match(errors[0].lines, lang === 'en' ? /Chapter 1: lines 1–6, 8/ : /Chapter 1: الأسطر ١–٦، ٨/);
      assert.deepEqual(shown.filter((e) => e.state === 'run').map((e) => e.count), ['1']);
    });
  }
} finally {
  await run.finish();
}
