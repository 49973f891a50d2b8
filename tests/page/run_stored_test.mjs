// What the page shows of a run is what is stored, in headless Chromium against the page's
// stand-in bridge, in English and Arabic: a line edited while the studio is about to speak it
// is narrated anew, whatever late word of its cancelled request comes in; the end of a run
// counts the lines the stored book has not narrated and offers a control that narrates exactly
// those; a take that lands while Cancel is on its way keeps its state; a store the studio refuses
// is told with why, and a book whose folder moved or vanished is asked about as such.
//
//   node run_stored_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  BOOK_REPLIES, calls, done, frame, linesBook as book, openLibrary, openPage, pageArgs, pageRun, plain, showBook, SPEECH_REPLIES, speechQueue, voice,
} from './harness.mjs';

const { webRoot, artifacts } = pageArgs('run_stored_test.mjs');

const WORDS = {
  en: {
    left: '2 lines are not narrated. 2 lines: added, changed or brought back after the narration had passed their chapter.',
    narrateLeft: 'Narrate them now',
    readOnly: '“Book s1” could not be stored: its folder is read-only (Read-only file system). What this window shows of it is not on the disk yet; it is stored again at the next change.',
    unknown: '“Book s1” could not be stored: the system refused the write. What this window shows of it is not on the disk yet; it is stored again at the next change.',
    missing: '“Book s1” was moved or deleted outside this window since it was opened. Your changes since then are not stored.',
    keep: 'Store this version again',
  },
  ar: {
    left: 'لم يُسرد سطران. سطران: أُضيفت أو تغيّرت أو أُعيدت بعد أن تجاوز السرد فصلها.',
    narrateLeft: 'اسردها الآن',
    readOnly: 'تعذّر حفظ «Book s1»: مجلده للقراءة فقط (Read-only file system). ما تعرضه هذه النافذة منه ليس على القرص بعد؛ سيُحفظ مع التغيير التالي.',
    unknown: 'تعذّر حفظ «Book s1»: رفض النظام الكتابة. ما تعرضه هذه النافذة منه ليس على القرص بعد؛ سيُحفظ مع التغيير التالي.',
    missing: 'نُقل «Book s1» أو حُذف خارج هذه النافذة منذ فتحه. تغييراتك منذ ذلك الحين لم تُحفظ.',
    keep: 'احفظ هذه النسخة من جديد',
  },
};

const status = (page, id) => page.getAttribute(`[data-testid="line-${id}"]`, 'data-status');
const lastStored = (page, id) => page.evaluate((b) => {
  const saved = window.OVMock.calls.filter((c) => c.op === 'bookSave' && c.args.id === b).at(-1);
  return saved ? JSON.parse(saved.args.json) : null;
}, id);
const shows = (page, testid, want) => page.waitForFunction(([id, w]) => document.querySelector(`[data-testid="${id}"]`)?.textContent.replace(/[\u2066-\u2069]/g, '') === w, [testid, want], { timeout: 5000 })
  .catch(async () => assert.equal(await plain(page, testid), want));

const run = await pageRun(webRoot);
try {
  for (const lang of ['en', 'ar']) {
    const w = WORDS[lang];

    await run.check(`a line edited just ahead of the run is narrated anew, and the lines the run's end counts are those stored not narrated, with a control that narrates them (${lang})`, async (page) => {
      await openLibrary(page, run.url, [book('r1', 2, 3)], { prefsGet: { lang } });
      await showBook(page, 'r1');
      await page.click('[data-testid="narrate-book"]');
      await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      await voice(page, 'r1/c1l1', 'start');
      await done(page, 'r1/c1l1');
      // Words typed at the start of the next line call its request off; the studio's word that
      // it began that request, sent before the cancel reached it, comes in after.
      await page.focus('[data-testid="line-text-c1l2"]');
      await page.evaluate(() => document.querySelector('[data-testid="line-text-c1l2"]').setSelectionRange(0, 0));
      await page.keyboard.type('So ');
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synthCancel'));
      await voice(page, 'r1/c1l2', 'start');
      await frame(page);
      assert.equal(await status(page, 'c1l2'), 'new');
      // Left, the line is asked for again by the run.
      await page.focus('[data-testid="line-text-c1l3"]');
      await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'synth').length === 2);
      assert.deepEqual((await calls(page, 'synth'))[1].jobs.map((j) => j.id), ['r1/c1l2']);
      assert.equal(await status(page, 'c1l2'), 'queued');
      for (const id of ['r1/c1l3', 'r1/c1l2']) await done(page, id);
      await voice(page, 'r1/c2l1', 'start');
      // The run is in the next chapter: a line split in the chapter it passed is left to its end.
      await page.evaluate(() => {
        const area = document.querySelector('[data-testid="line-text-c1l1"]');
        area.focus();
        area.setSelectionRange(7, 7);
      });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 4);
      for (const id of ['r1/c2l1', 'r1/c2l2', 'r1/c2l3']) await done(page, id);
      await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
      await shows(page, 'book-job', w.left);
      await page.waitForFunction(() => {
        const saved = window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1);
        return saved && JSON.parse(saved.args.json).chapters[1].lines.every((l) => l.status === 'done');
      });
      const stored = await lastStored(page, 'r1');
      const notNarrated = stored.chapters.flatMap((c) => c.lines).filter((l) => l.status !== 'done').map((l) => `r1/${l.id}`);
      assert.equal(notNarrated.length, 2, 'the count told is that of the stored book');
      assert.equal(await plain(page, 'book-job-narrate'), w.narrateLeft);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `run-left-lines-${lang}.png`) });
      await page.click('[data-testid="book-job-narrate"]');
      await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'synth').length === 3);
      assert.deepEqual((await calls(page, 'synth'))[2].jobs.map((j) => j.id).sort(), notNarrated.sort());
      assert.equal(await page.isHidden('[data-testid="book-job-narrate"]'), true);
    });

    await run.check(`lines split, typed in and merged ahead of the run are all narrated by it, none left queued (${lang})`, async (page) => {
      // A studio that speaks its queue, holding its third line in the worker until allowed.
      await page.addInitScript(speechQueue, { takeMs: 5 });
      await page.addInitScript(() => { window.OVStudio.allowed = 2; });
      await openPage(page, run.url, {
        ...BOOK_REPLIES,
        prefsGet: { lang },
        bookList: 'fn:return { books: [{ id: "q1", title: "Book q1", author: "" }] };',
        bookLoad: `fn:return ${JSON.stringify(book('q1', 1, 12))};`,
        filesExist: 'fn:return Object.fromEntries(args.files.map((f) => [f, true]));',
        ...SPEECH_REPLIES,
      });
      await showBook(page, 'q1');
      await page.click('[data-testid="narrate-book"]');
      await page.waitForFunction(() => window.OVStudio.spoken.length === 2 && !!window.OVStudio.current);
      const at = async (id, offset) => {
        await page.focus(`[data-testid="line-text-${id}"]`);
        await page.evaluate(([i, o]) => document.querySelector(`[data-testid="line-text-${i}"]`).setSelectionRange(o, o), [id, offset]);
      };
      // Each edit calls the line's request off; the studio's word that it began it comes after.
      await at('c1l6', 7);
      await page.keyboard.press('Enter');
      await voice(page, 'q1/c1l6', 'start');
      await at('c1l8', 0);
      await page.keyboard.type('So ');
      await voice(page, 'q1/c1l8', 'start');
      await at('c1l10', 0);
      await page.keyboard.press('Backspace');
      await voice(page, 'q1/c1l10', 'start');
      await page.focus('[data-testid="line-text-c1l1"]');
      await page.evaluate(() => window.OVStudio.allow(Infinity));
      await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])', { timeout: 20000 });
      const rows = await page.evaluate(() => [...document.querySelectorAll('#book-lines li.line')].map((li) => li.dataset.status));
      assert.deepEqual(rows, Array(12).fill('done'), 'every line narrated, none left queued');
      assert.equal(await plain(page, 'book-job'), '');
      await page.waitForFunction(() => {
        const saved = window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1);
        return saved && JSON.parse(saved.args.json).chapters[0].lines.every((l) => l.status === 'done');
      });
    });

    await run.check(`a take that lands while Cancel is on its way keeps its state (${lang})`, async (page) => {
      await openLibrary(page, run.url, [book('k1', 1, 3)], {
        prefsGet: { lang },
        // The take of the first line comes in while the studio is told of the cancel.
        synthCancel: "fn:window.OTB.event({ event: 'voice', id: 'k1/c1l1', state: 'done', samples: 48000, sr: 24000 }); return new Promise((r) => setTimeout(() => r({ ok: true }), 50));",
      });
      await showBook(page, 'k1');
      await page.click('[data-testid="narrate-book"]');
      await voice(page, 'k1/c1l1', 'start');
      await page.click('[data-testid="narrate-cancel"]');
      await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
      assert.deepEqual([await status(page, 'c1l1'), await status(page, 'c1l2'), await status(page, 'c1l3')], ['done', 'new', 'new']);
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookSave'));
      const lines = (await lastStored(page, 'k1')).chapters[0].lines;
      assert.deepEqual(lines.map((l) => [l.status, l.seconds]), [['done', 2], ['new', undefined], ['new', undefined]]);
    });

    await run.check(`a store the studio refuses is told with why; a book that moved or vanished is asked about as such (${lang})`, async (page) => {
      await openLibrary(page, run.url, [book('s1', 1, 2)], { prefsGet: { lang } });
      await showBook(page, 's1');
      const refuse = (reply) => page.evaluate((r) => { window.OVMock.replies.bookSave = r; }, reply);
      const type = async (text) => {
        await page.fill('[data-testid="line-text-c1l1"]', text);
        await page.focus('[data-testid="line-text-c1l2"]');
      };
      await refuse({ ok: false, reason: 'readOnly', detail: 'Read-only file system', folder: '/books/s1' });
      await type('A first change.');
      await shows(page, 'status', w.readOnly);
      await shows(page, 'book-job', w.readOnly);
      // The reply of today's studio, with no reason: told all the same.
      await refuse({ ok: false, trashed: false });
      await type('A second change.');
      await shows(page, 'status', w.unknown);
      // Stored at last: the change not stored before is what is written.
      await refuse({ ok: true });
      const before = (await calls(page, 'bookSave')).length;
      await page.click('[data-testid="book-back"]');
      await page.waitForFunction((n) => window.OVMock.calls.filter((c) => c.op === 'bookSave').length > n, before);
      assert.equal((await lastStored(page, 's1')).chapters[0].lines[0].text, 'A second change.');
      // A folder gone: the question says so, and offers to store this version again.
      await showBook(page, 's1');
      await refuse({ ok: false, conflict: true, missing: true });
      await type('A third change.');
      await page.waitForSelector('[data-testid="disk-newer"]:not([hidden])', { timeout: 10000 });
      await shows(page, 'disk-newer-text', w.missing);
      assert.equal(await plain(page, 'disk-newer-mine'), w.keep);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `book-missing-${lang}.png`) });
      await refuse({ ok: true });
      await page.click('[data-testid="disk-newer-mine"]');
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookSave' && c.args.force));
    });
  }
} finally {
  await run.finish();
}
