// Pausing and resuming runs of two books, in headless Chromium against a stand-in studio that
// speaks the queued lines one after the other, honours Pause, Resume and Cancel, and reads and
// writes the library's documents a moment after they are asked for, as the studio does: every
// line a take was made for is stored narrated with its take however often the person pauses in
// one book and resumes in the other, the banners say that all narration is paused and name the
// other books that wait and how far each really is, Resume in any book (or in the statement of a
// book with no run) goes on with them all, and a run the studio quit during comes back paused,
// with Resume and Cancel. English and Arabic. Screenshots go to OV_TEST_ARTIFACTS.
//
//   node run_pause_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import path from 'node:path';
import { BOOK_REPLIES, calls, linesBook as book, openPage, pageArgs, pageRun, plain, SPEECH_REPLIES, speechQueue, STORE_REPLIES } from './harness.mjs';

const { webRoot, artifacts } = pageArgs('run_pause_test.mjs');

// The stand-in studio (window.OVStudio): the harness's speech queue (`takeMs` a line), and the library's
// documents, each read or written `ioMs` after it was asked for. `spoken` lists the
// ids of the takes made, in order, `failed` those of the lines that failed: the next `failNext`
// lines taken fail.
function studio({ ioMs, books }) {
  const s = Object.assign(window.OVStudio, {
    docs: new Map(books.map((b) => [b.id, JSON.stringify(b)])),
  });
  const later = (ms, fn) => new Promise((resolve) => setTimeout(() => resolve(fn()), ms));
  s.load = (args) => later(ioMs, () => (s.docs.has(args.id) ? JSON.parse(s.docs.get(args.id)) : {}));
  s.save = (args) => later(ioMs, () => {
    s.docs.set(args.id, args.json);
    return { ok: true };
  });
  s.stored = (id) => JSON.parse(s.docs.get(id));
}

async function start(page, books, { lang = 'en', takeMs = 6, ioMs = 5 } = {}) {
  await page.addInitScript(speechQueue, { takeMs });
  await page.addInitScript(studio, { ioMs, books });
  await openPage(page, run.url, {
    ...BOOK_REPLIES,
    prefsGet: { lang },
    // As the studio lists them: the lines each stored book holds queued or narrating, and its counts.
    bookList: `fn:return { books: window.OVMock.listed.map((d) => {
      const lines = window.OVStudio.stored(d.id).chapters.flatMap((c) => c.lines);
      const queued = lines.filter((l) => l.status === 'queued' || l.status === 'narrating').length;
      return { id: d.id, title: d.title, author: d.author, queued, stats: { lines: lines.length, done: lines.filter((l) => l.status === 'done').length } };
    }) };`,
    ...STORE_REPLIES,
    ...SPEECH_REPLIES,
  }, { listed: books });
}

const shown = (page, testid) => page.isVisible(`[data-testid="${testid}"]`);
const spoken = (page, bookId) => page.evaluate((b) => window.OVStudio.spoken.filter((id) => id.startsWith(`${b}/`)).length, bookId);
const failed = (page) => page.evaluate(() => window.OVStudio.failed);
const waitSpoken = (page, bookId, n) => page.waitForFunction(([b, k]) => window.OVStudio.spoken.filter((id) => id.startsWith(`${b}/`)).length >= k, [bookId, n]);
const title = (page, t) => page.waitForFunction((x) => document.getElementById('book-title').textContent === x && !document.querySelector('[data-testid="book-view"]').hidden, t);

// From wherever the page is, the library, then the book's card.
async function openFromLibrary(page, id) {
  if (await shown(page, 'book-back')) await page.click('[data-testid="book-back"]');
  else await page.click('[data-testid="tab-library"]');
  await page.click(`[data-testid="book-${id}"]`);
  await title(page, `Book ${id}`);
}

// Waits until the text shown under `testid` is `want`; a failure says what it was.
async function shows(page, testid, want, what) {
  try {
    await page.waitForFunction(([id, w]) => document.querySelector(`[data-testid="${id}"]`)?.textContent.replace(/[\u2066-\u2069]/g, '') === w, [testid, want], { timeout: 5000 });
  } catch {
    assert.equal(await plain(page, testid), want, what);
  }
}

// Every line of the stored book: "id status seconds".
const storedLines = (page, id) => page.evaluate((i) => window.OVStudio.stored(i).chapters.flatMap((c) => c.lines.map((l) => `${l.id} ${l.status} ${l.seconds}`)), id);

// The books that wait in the paused queue, [title, done, lines] each.
const waitingEn = (runs) => {
  const items = runs.map(([t, done, all]) => `“${t}” at ${done} of ${all} lines`);
  return items.length < 2 ? items.join('') : `${items.slice(0, -1).join(', ')} and ${items.at(-1)}`;
};
const waitingAr = (runs) => {
  const items = runs.map(([t, done, all]) => `«${t}» عند ${ar(done)} من ${ar(all)} سطرًا`);
  return items.length < 2 ? items.join('') : `${items.slice(0, -1).join('، ')} و${items.at(-1)}`;
};

const WORDS = {
  en: {
    pausedWith: (runs) => `All narration is paused: this book waits, and so ${runs.length === 1 ? 'does' : 'do'} ${waitingEn(runs)}. Resume goes on with ${runs.length === 1 ? 'both' : 'all of them'}.`,
    pausedAll: (runs) => `All narration is paused: ${waitingEn(runs)} ${runs.length === 1 ? 'waits' : 'wait'}. Resume goes on with ${runs.length === 1 ? 'it' : 'all of them'}.`,
    resumeAll: 'Resume narration',
    refused: (t) => `All narration is paused (“${t}” waits). Resume it, then narrate this book.`,
    narrating: (t, done, all) => `“${t}” is being narrated: ${done} of ${all} lines narrated.`,
    waiting: (t, done, all) => `“${t}” waits its turn to be narrated: ${done} of ${all} lines narrated.`,
    footWaits: (t, other) => new RegExp(`^Narrating “${t}”: \\d+ of \\d+ lines narrated · Chapter \\d · “${other}” waits$`),
    footHeld: (t, done, all, chapter, more) => `Narration paused · “${t}”: ${done} of ${all} lines narrated · ${chapter} · ${more} more books wait`,
    heldJob: 'Narration paused: the lines marked Queued wait. Resume narrates them; Cancel leaves them not narrated.',
    resume: 'Paused · Resume',
    oneFailed: '1 line could not be narrated. 1 line in English: the voice gave no sound for them. Choose another English voice for the book or the chapter, or give those lines their phonemes in each line’s settings.',
    queued: 'Queued',
    notNarrated: 'Not narrated',
    ready: 'Ready',
  },
  ar: {
    pausedWith: (runs) => `السرد كله متوقف مؤقتًا: ينتظر هذا الكتاب و${waitingAr(runs)}. الاستئناف يواصل سردها ${runs.length === 1 ? 'معًا' : 'كلها'}.`,
    pausedAll: (runs) => `السرد كله متوقف مؤقتًا: ${runs.length === 1 ? 'ينتظر' : 'تنتظر'} ${waitingAr(runs)}. الاستئناف يواصل ${runs.length === 1 ? 'سرده' : 'سردها كلها'}.`,
    resumeAll: 'استأنف السرد',
    refused: (t) => `السرد كله متوقف مؤقتًا («${t}» ينتظر). استأنفه، ثم اسرد هذا الكتاب.`,
    narrating: (t, done, all) => `يُسرد «${t}» الآن: سُرد ${ar(done)} من ${ar(all)} سطرًا.`,
    waiting: (t, done, all) => `ينتظر «${t}» دوره في السرد: سُرد ${ar(done)} من ${ar(all)} سطرًا.`,
    footWaits: (t, other) => new RegExp(`^جارٍ سرد «${t}»: سُرد [٠-٩]+ من [٠-٩]+ سطرًا · Chapter [٠-٩\\d] · ينتظر «${other}»$`),
    footHeld: (t, done, all, chapter, more) => `السرد متوقف مؤقتًا · «${t}»: سُرد ${ar(done)} من ${ar(all)} سطرًا · ${chapter} · ينتظر ${more === 2 ? 'كتابان آخران' : `${ar(more)} كتب أخرى`}`,
    heldJob: 'السرد متوقف مؤقتًا: الأسطر الموسومة «في الانتظار» تنتظر. الاستئناف يسردها، والإلغاء يتركها دون سرد.',
    resume: 'متوقف · استئناف',
    oneFailed: 'تعذّر سرد سطر واحد. سطر واحد باللغة الإنجليزية: لم يُخرج الصوت لها أي صوت. اختر صوتًا آخر باللغة الإنجليزية للكتاب أو للفصل، أو اكتب لتلك الأسطر نطقها الصوتي (الفونيمات) في إعدادات كل سطر.',
    queued: 'في الانتظار',
    notNarrated: 'لم يُسرد',
    ready: 'جاهز',
  },
};
function ar(n) {
  return String(n).replace(/\d/g, (d) => '٠١٢٣٤٥٦٧٨٩'[d]);
}

const run = await pageRun(webRoot);
try {
  for (const lang of ['en', 'ar']) {
    const w = WORDS[lang];

    await run.check(`pausing in a second book and resuming in the first, again and again, loses no take (${lang})`, async (page) => {
      await start(page, [book('a1', 3, 200), book('b1', 1, 40)], { lang });
      // The stand-in ends only the takes the check allows, holding the next line in the worker:
      // each pause comes with a line there, and the runs last however slow the machine is.
      await page.evaluate(() => { window.OVStudio.allowed = 20; });
      await openFromLibrary(page, 'a1');
      await page.click('[data-testid="narrate-book"]');
      await waitSpoken(page, 'a1', 20);
      for (let time = 1; time <= 4; time++) {
        const at = `time ${time}`;
        // The second book, its lines queued behind the first's, paused there.
        await openFromLibrary(page, 'b1');
        if (time === 1) {
          await page.click('[data-testid="narrate-book"]');
          await page.waitForFunction(() => document.querySelector('[data-testid="line-c1l1"]').dataset.status === 'queued');
        }
        // Once, the first book's line in the worker fails while that book is closed.
        if (time === 2) await page.evaluate(() => { window.OVStudio.failNext = 1; });
        await page.click('[data-testid="narrate-pause"]');
        await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
        // Once the line in the worker has its take, the banner says all narration is paused and
        // where the first book stopped; the book's own Resume goes on with both, and the banner
        // sends the person nowhere else.
        assert.ok(await page.evaluate(() => !!window.OVStudio.current), `${at}: a line is in the worker at the pause`);
        await page.evaluate(() => window.OVStudio.allow(1));
        await page.waitForFunction(() => !window.OVStudio.current);
        const a = await spoken(page, 'a1');
        await shows(page, 'other-runs-paused-text', w.pausedWith([['Book a1', a, 600]]), at);
        assert.equal(await shown(page, 'other-runs-resume'), false, at);
        assert.equal(await page.locator('[data-testid="other-run-go-a1"]').count(), 0, at);
        if (time === 1 && artifacts) await page.screenshot({ path: path.join(artifacts, `pause-second-book-${lang}.png`) });
        // There, the same is said the other way round: the second book waits, where it is.
        await openFromLibrary(page, 'a1');
        await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
        await shows(page, 'other-runs-paused-text', w.pausedWith([['Book b1', await spoken(page, 'b1'), 40]]), at);
        assert.equal(await shown(page, 'other-runs-resume'), false, at);
        await page.click('[data-testid="narrate-resume"]');
        // The first book goes on, the second waits behind it: the view says so as the foot does,
        // and still says so once the first book's takes come in.
        await shows(page, 'other-run-text-b1', w.waiting('Book b1', await spoken(page, 'b1'), 40), at);
        await page.evaluate(() => window.OVStudio.allow(2));
        await waitSpoken(page, 'a1', a + 2);
        await shows(page, 'other-run-text-b1', w.waiting('Book b1', await spoken(page, 'b1'), 40), at);
        await page.waitForFunction((re) => new RegExp(re).test(document.getElementById('status').textContent.replace(/[\u2066-\u2069]/g, '')), w.footWaits('Book a1', 'Book b1').source);
        await page.evaluate(() => window.OVStudio.allow(28));
        await waitSpoken(page, 'a1', a + 30);
      }
      // The rest of both runs, the first book open.
      await page.evaluate(() => window.OVStudio.allow(Infinity));
      await page.waitForFunction(() => window.OVStudio.idle() && window.OVStudio.spoken.length + window.OVStudio.failed.length === 640, null, { timeout: 60000 });
      const lost = await failed(page);
      assert.equal(lost.length, 1);
      assert.match(lost[0], /^a1\//);
      await page.waitForSelector('[data-testid="other-runs"]', { state: 'hidden' });
      // The end of the run counts the line that failed while its book was closed.
      await shows(page, 'book-job', w.oneFailed, 'the end of the run');
      await shows(page, 'status', w.oneFailed, 'the foot at the end of the run');
      // Every take made is stored, with its length, in its book; the failed line as failed.
      await page.click('[data-testid="book-back"]');
      await page.waitForSelector('[data-testid="book-a1"]');
      for (const [id, n] of [['a1', 600], ['b1', 40]]) {
        const want = lost.filter((f) => f.startsWith(`${id}/`)).map((f) => `${f.slice(id.length + 1)} error undefined`);
        let lines = [];
        const others = async () => {
          lines = await storedLines(page, id);
          return lines.filter((l) => !l.endsWith(' done 1'));
        };
        for (let tries = 0; tries < 50 && (await others()).length !== want.length; tries++) await page.waitForTimeout(100);
        assert.deepEqual(await others(), want, `${id}: the lines stored as other than narrated`);
        assert.equal(lines.length, n);
      }
      assert.equal(await spoken(page, 'a1'), 599, 'every other line was spoken once');
    });

    await run.check(`while narration is paused, a book with no run names every book that waits, and its Resume goes on with them all (${lang})`, async (page) => {
      await start(page, [book('a2', 1, 300), book('b2', 1, 5), book('c2', 1, 3)], { lang, takeMs: 15 });
      await openFromLibrary(page, 'a2');
      await page.click('[data-testid="narrate-book"]');
      await waitSpoken(page, 'a2', 2);
      await openFromLibrary(page, 'b2');
      await page.click('[data-testid="narrate-book"]');
      await page.click('[data-testid="narrate-pause"]');
      await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
      await page.waitForFunction(() => !window.OVStudio.current);
      const a = await spoken(page, 'a2');
      await openFromLibrary(page, 'c2');
      await shows(page, 'other-runs-paused-text', w.pausedAll([['Book a2', a, 300], ['Book b2', 0, 5]]));
      assert.equal(await plain(page, 'other-runs-resume'), w.resumeAll);
      assert.equal(await shown(page, 'other-runs-resume'), true);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `paused-queue-from-a-third-book-${lang}.png`) });
      // Narrating this book waits for the person to resume, and says so.
      await page.click('[data-testid="narrate-book"]');
      await shows(page, 'book-job', w.refused('Book a2'));
      assert.equal((await calls(page, 'synth')).length, 2);
      // Resumed here, both books go on; then this one narrates.
      await page.click('[data-testid="other-runs-resume"]');
      await page.waitForFunction(() => !document.querySelector('[data-testid="other-runs-paused"]'));
      assert.equal((await calls(page, 'synthResume')).length, 1);
      await page.waitForFunction(() => window.OVStudio.idle(), null, { timeout: 30000 });
      assert.equal(await spoken(page, 'a2') + await spoken(page, 'b2'), 305);
      assert.equal(await plain(page, 'book-job'), '');
      await page.click('[data-testid="narrate-book"]');
      await page.waitForFunction(() => window.OVStudio.spoken.filter((id) => id.startsWith('c2/')).length === 3);
    });

    await run.check(`runs the studio quit during come back paused as one: the foot names every one, Resume in one book goes on with all, Cancel lets one go, and other books wait for the Resume (${lang})`, async (page) => {
      // As the studio left them: three books with lines queued, one of them in the worker.
      const state = (c, l) => ({ status: c === 0 && l < 2 ? 'done' : c === 0 && l === 2 ? 'narrating' : 'queued' });
      const held = book('h1', 2, 4, state);
      const paused = (id) => book(id, 1, 3, (c, l) => ({ status: l ? 'queued' : 'done' }));
      await start(page, [held, book('o1', 1, 3), paused('h2'), paused('h3')], { lang });
      await openFromLibrary(page, 'h1');
      await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
      assert.equal(await shown(page, 'narrate-cancel'), true);
      assert.equal(await shown(page, 'narrate-book'), false);
      assert.equal(await shown(page, 'narrate-pause'), false);
      assert.equal(await plain(page, 'narrate-resume'), w.resume);
      const statuses = await page.evaluate(() => [...document.querySelectorAll('#book-lines li.line')].map((li) => li.dataset.status));
      assert.deepEqual(statuses, ['done', 'done', 'queued', 'queued']);
      assert.equal(await plain(page, 'line-status-c1l3'), w.queued);
      assert.equal(await plain(page, 'book-job'), w.heldJob);
      // The foot names the other books paused with it.
      await shows(page, 'status', w.footHeld('Book h1', 2, 8, 'Chapter 1', 2));
      // So does the book's view: all narration is paused, and its own Resume goes on with them.
      await shows(page, 'other-runs-paused-text', w.pausedWith([['Book h2', 1, 3], ['Book h3', 1, 3]]));
      assert.equal(await shown(page, 'other-runs-resume'), false);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `run-held-after-restart-${lang}.png`) });
      assert.deepEqual(await calls(page, 'synth'), [], 'nothing is narrated before the person resumes');

      // Another book names them all, and narrating there waits for the Resume, as before a quit.
      await openFromLibrary(page, 'o1');
      await shows(page, 'other-runs-paused-text', w.pausedAll([['Book h1', 2, 8], ['Book h2', 1, 3], ['Book h3', 1, 3]]));
      await page.click('[data-testid="narrate-book"]');
      await shows(page, 'book-job', w.refused('Book h1'));
      assert.deepEqual(await calls(page, 'synth'), []);

      // Cancelled, a book's held lines are not narrated, and stored so; the others stay paused.
      await openFromLibrary(page, 'h2');
      await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
      await page.click('[data-testid="narrate-cancel"]');
      await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
      assert.equal(await plain(page, 'line-status-c1l2'), w.notNarrated);
      await page.click('[data-testid="book-back"]');
      await page.waitForFunction(() => window.OVStudio.stored('h2').chapters[0].lines.map((l) => l.status).join() === 'done,new,new');

      // One Resume, in the first book, narrates the lines each paused book held, and only those.
      await openFromLibrary(page, 'h1');
      await page.click('[data-testid="narrate-resume"]');
      await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'synth').length === 2);
      const asked = (await calls(page, 'synth')).map((c) => c.jobs.map((j) => j.id));
      assert.deepEqual(asked, [['h1/c1l3', 'h1/c1l4', 'h1/c2l1', 'h1/c2l2', 'h1/c2l3', 'h1/c2l4'], ['h3/c1l2', 'h3/c1l3']]);
      await page.waitForFunction(() => window.OVStudio.idle());
      await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
      assert.equal(await plain(page, 'book-job'), '');
      await shows(page, 'status', w.ready);
      await page.click('[data-testid="book-back"]');
      for (const id of ['h1', 'h3']) await page.waitForFunction((b) => window.OVStudio.stored(b).chapters.every((c) => c.lines.every((l) => l.status === 'done')), id);

      // Nothing is paused any more: the other book narrates.
      await openFromLibrary(page, 'o1');
      await page.click('[data-testid="narrate-book"]');
      await page.waitForFunction(() => [...document.querySelectorAll('#book-lines li.line')].every((li) => li.dataset.status === 'done'));
    });
  }
} finally {
  await run.finish();
}
