// A book opened again during its own run, in headless Chromium against a stand-in studio that
// speaks the queued lines one after the other and reads and writes the library's documents a
// moment after they are asked for, refusing (as the studio does) a save over a version the page
// has not seen: however the person leaves the book (its "← Library" or the Library tab, which
// keeps it open behind the library) and opens it again from its card, once or twice, and
// whatever they do there then (the Title field, Pause and Resume, Cancel, another chapter
// narrated), every line a take was made for is stored narrated, the card counts them and the
// end of the run counts the line that failed. A book opened again before its last store on the
// way out landed is read as that store leaves it. A run that ends while its book is closed (in
// the library, in another book, or while the book's last store is on its way) is told once,
// in both languages, when the book is opened next.
//
//   node run_reopen_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { BOOK_REPLIES, linesBook as book, openPage, pageArgs, pageRun, plain, SPEECH_REPLIES, speechQueue, STORE_REPLIES } from './harness.mjs';

const { webRoot } = pageArgs('run_reopen_test.mjs');

// The stand-in studio (window.OVStudio): the harness's speech queue (`takeMs` a line); the library's
// documents, each read or written `ioMs` after it was asked for (`saveMs[id]` for the
// writes of one book), with the version the page last read or wrote of each; `spoken` and
// `failed` list the takes made and the lines that failed (the next `failNext` lines taken fail).
function studio({ ioMs, books }) {
  const s = Object.assign(window.OVStudio, {
    conflicts: [], saveMs: {},
    docs: new Map(books.map((b) => [b.id, JSON.stringify(b)])), version: new Map(), seen: new Map(),
  });
  const later = (ms, fn) => new Promise((resolve) => setTimeout(() => resolve(fn()), ms));
  const version = (id) => s.version.get(id) ?? 0;
  s.load = (args) => later(ioMs, () => {
    s.seen.set(args.id, version(args.id));
    return s.docs.has(args.id) ? JSON.parse(s.docs.get(args.id)) : {};
  });
  s.save = (args) => later(s.saveMs[args.id] ?? ioMs, () => {
    if (!args.force && s.seen.has(args.id) && s.seen.get(args.id) !== version(args.id)) {
      s.conflicts.push(args.id);
      return { ok: false, conflict: true };
    }
    s.docs.set(args.id, args.json);
    s.version.set(args.id, version(args.id) + 1);
    s.seen.set(args.id, version(args.id));
    return { ok: true };
  });
  s.stored = (id) => JSON.parse(s.docs.get(id));
  // The listing, with the counts each stored book holds.
  s.list = () => ({ books: [...s.docs.keys()].map((id) => {
    const { title, author, stats } = s.stored(id);
    return { id, title, author, ...(stats ? { stats } : {}) };
  }) });
}

async function start(page, books, { takeMs = 5, ioMs = 20, lang = 'en' } = {}) {
  await page.addInitScript(speechQueue, { takeMs });
  await page.addInitScript(studio, { ioMs, books });
  await openPage(page, run.url, {
    ...BOOK_REPLIES,
    prefsGet: { lang },
    bookList: 'fn:return window.OVStudio.list();',
    ...STORE_REPLIES,
    ...SPEECH_REPLIES,
  }, { listed: books });
}

const made = (page, id) => page.evaluate((b) => window.OVStudio.spoken.filter((s) => s.startsWith(`${b}/`)).length, id);
const waitMade = (page, id, n) => page.waitForFunction(([b, k]) => window.OVStudio.spoken.filter((s) => s.startsWith(`${b}/`)).length >= k, [id, n], { timeout: 60000 });
const idle = (page) => page.waitForFunction(() => window.OVStudio.idle(), null, { timeout: 60000 });
const inBook = (page, t) => page.waitForFunction((x) => document.getElementById('book-title').textContent === x && !document.querySelector('[data-testid="book-view"]').hidden, t);

// The library by the book's "← Library" (the book closes) or by the Library tab (it stays open
// behind the library).
async function toLibrary(page, id, how) {
  await page.click(how === 'tab' ? '[data-testid="tab-library"]' : '[data-testid="book-back"]');
  await page.waitForSelector(`[data-testid="book-${id}"]`);
}

async function fromCard(page, id) {
  await page.click(`[data-testid="book-${id}"]`);
  await inBook(page, `Book ${id}`);
}

// The stored book's lines that are not narrated, as "id status"; `all` the number of lines.
async function storedNotDone(page, id) {
  const lines = await page.evaluate((i) => window.OVStudio.stored(i).chapters.flatMap((c) => c.lines.map((l) => `${l.id} ${l.status}`)), id);
  return { all: lines.length, left: lines.filter((l) => !l.endsWith(' done')) };
}

// Waits until the stored book has no line queued or narrating (its last store landed), then
// checks it holds exactly these lines not narrated.
async function storedAs(page, id, want, what) {
  let got = null;
  for (let tries = 0; tries < 100; tries++) {
    got = await storedNotDone(page, id);
    if (got.left.length === want.length && got.left.every((l, i) => l === want[i])) break;
    await page.waitForTimeout(100);
  }
  assert.deepEqual(got.left, want, `${what}: the stored lines not narrated`);
}

// The card of a book, as it counts its lines narrated.
async function cardSays(page, id, done, all, what) {
  const want = `${done} of ${all} lines narrated`;
  try {
    await page.waitForFunction(([i, w]) => document.querySelector(`[data-testid="book-progress-${i}"]`)?.textContent === w, [id, want], { timeout: 10000 });
  } catch {
    assert.equal(await plain(page, `book-progress-${id}`), want, `${what}: the card`);
  }
}

const ONE_FAILED = /^1 line could not be narrated\. 1 line in English/;

const run = await pageRun(webRoot);
try {
  // What the person does in the book opened again, before the rest of the run: `then(page)`;
  // `failed`: the ids of the lines the run leaves not narrated, as stored.
  const FOLLOW_UPS = [
    {
      name: 'opens "Title, author and cover" and clicks the Title field',
      then: async (page) => {
        await page.click('[data-testid="book-details"] summary');
        await page.click('#detail-title');
      },
    },
    {
      name: 'opens it a second time',
      then: async (page, how) => {
        await waitMade(page, 'r1', 150);
        await toLibrary(page, 'r1', how);
        await waitMade(page, 'r1', 170);
        await fromCard(page, 'r1');
      },
    },
    {
      name: 'pauses and resumes it',
      then: async (page) => {
        await page.click('[data-testid="narrate-pause"]');
        await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
        await page.waitForFunction(() => !window.OVStudio.current);
        await page.click('[data-testid="narrate-resume"]');
        await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      },
    },
  ];
  for (const how of ['tab', 'back']) {
    for (const follow of FOLLOW_UPS) {
      await run.check(`a book opened again during its run (by the ${how === 'tab' ? 'Library tab' : '"← Library"'}) that ${follow.name} keeps every take`, async (page) => {
        await start(page, [book('r1', 1, 675)]);
        await page.click('[data-testid="book-r1"]');
        await inBook(page, 'Book r1');
        await page.click('[data-testid="narrate-book"]');
        await waitMade(page, 'r1', 60);
        await toLibrary(page, 'r1', how);
        // A line fails while the book is out of sight.
        await page.evaluate(() => { window.OVStudio.failNext = 1; });
        await waitMade(page, 'r1', 100);
        await fromCard(page, 'r1');
        await follow.then(page, how);
        await toLibrary(page, 'r1', how);
        await idle(page);
        const failed = await page.evaluate(() => window.OVStudio.failed);
        assert.equal(failed.length, 1);
        assert.equal(await made(page, 'r1'), 674, 'every other line was spoken once');
        await cardSays(page, 'r1', 674, 675, follow.name);
        await storedAs(page, 'r1', [`${failed[0].slice(3)} error`], follow.name);
        assert.deepEqual(await page.evaluate(() => window.OVStudio.conflicts), [], 'no save was refused');
        // Opened once more, the book counts the line that failed (the book kept open behind the
        // library said so at the end of its run, in its status line and at the window's foot).
        await fromCard(page, 'r1');
        await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
        if (how === 'tab') {
          assert.match(await plain(page, 'book-job'), ONE_FAILED);
          assert.match(await plain(page, 'status'), ONE_FAILED);
        }
        await page.waitForFunction(() => document.querySelector('[data-testid="book-progress-label"]').textContent === '674 of 675 lines narrated');
      });
    }

    await run.check(`a book opened again during its run (by the ${how === 'tab' ? 'Library tab' : '"← Library"'}) and cancelled there keeps the takes made and lets the rest go`, async (page) => {
      await start(page, [book('r1', 1, 675)]);
      await page.click('[data-testid="book-r1"]');
      await inBook(page, 'Book r1');
      await page.click('[data-testid="narrate-book"]');
      await waitMade(page, 'r1', 60);
      await toLibrary(page, 'r1', how);
      await waitMade(page, 'r1', 100);
      await fromCard(page, 'r1');
      await page.click('[data-testid="narrate-cancel"]');
      await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
      await idle(page);
      const spoken = await page.evaluate(() => window.OVStudio.spoken.map((id) => id.slice(3)));
      await toLibrary(page, 'r1', how);
      const want = book('r1', 1, 675).chapters[0].lines.map((l) => l.id).filter((id) => !spoken.includes(id)).map((id) => `${id} new`);
      await storedAs(page, 'r1', want, 'cancelled');
      await cardSays(page, 'r1', spoken.length, 675, 'cancelled');
    });

    await run.check(`a book opened again during its run (by the ${how === 'tab' ? 'Library tab' : '"← Library"'}) narrates another chapter with it`, async (page) => {
      await start(page, [book('r1', 2, 300)]);
      await page.click('[data-testid="book-r1"]');
      await inBook(page, 'Book r1');
      await page.click('[data-testid="narrate-chapter"]');
      await waitMade(page, 'r1', 60);
      await toLibrary(page, 'r1', how);
      await waitMade(page, 'r1', 100);
      await fromCard(page, 'r1');
      await page.click('[data-testid="chapter-1"]');
      await page.click('[data-testid="narrate-chapter"]');
      await waitMade(page, 'r1', 150);
      await toLibrary(page, 'r1', how);
      await idle(page);
      assert.equal(await made(page, 'r1'), 600);
      await storedAs(page, 'r1', [], 'two chapters');
      await cardSays(page, 'r1', 600, 600, 'two chapters');
    });
  }

  // A run that ends while its book is closed (the person in the library, or in another book):
  // the book opened next says once, in its status line and at the window's foot, how many of
  // its lines are narrated and what failed, with the same words as an open book's run end.
  const FAILED_EN = '1 line could not be narrated. 1 line in English: the voice gave no sound for them. Choose another English voice'
    + ' for the book or the chapter, or give those lines their phonemes in each line’s settings.';
  const FAILED_AR = 'تعذّر سرد سطر واحد. سطر واحد باللغة الإنجليزية: لم يُخرج الصوت لها أي صوت. اختر صوتًا آخر باللغة الإنجليزية'
    + ' للكتاب أو للفصل، أو اكتب لتلك الأسطر نطقها الصوتي (الفونيمات) في إعدادات كل سطر.';
  const ENDED_CLOSED = [
    { lang: 'en', away: 'library', fail: 1, says: `While this book was closed, its narration ended: 299 of 300 lines narrated. ${FAILED_EN}` },
    { lang: 'ar', away: 'library', fail: 1, says: `انتهى سرد هذا الكتاب وهو مغلق: سُرد ٢٩٩ من ٣٠٠ سطرًا. ${FAILED_AR}` },
    { lang: 'en', away: 'another book', fail: 0, says: 'While this book was closed, its narration ended: 300 of 300 lines narrated.' },
    { lang: 'ar', away: 'another book', fail: 1, says: `انتهى سرد هذا الكتاب وهو مغلق: سُرد ٢٩٩ من ٣٠٠ سطرًا. ${FAILED_AR}` },
    // The run ends while the book's store on its way out is slow to land (the book is still
    // open behind the library).
    { lang: 'en', away: 'its last store', fail: 1, says: `While this book was closed, its narration ended: 299 of 300 lines narrated. ${FAILED_EN}` },
  ];
  for (const c of ENDED_CLOSED) {
    await run.check(`a run that ends while its book is closed (in ${c.away}, ${c.lang}, ${c.fail} failed) is told once when the book is opened`, async (page) => {
      await start(page, [book('r1', 1, 300), book('r2', 1, 5)], { takeMs: 10, lang: c.lang });
      await fromCard(page, 'r1');
      await page.click('[data-testid="narrate-book"]');
      if (c.away === 'its last store') {
        await waitMade(page, 'r1', 260);
        await page.evaluate(() => { window.OVStudio.saveMs.r1 = 4000; });
      } else await waitMade(page, 'r1', 30);
      await toLibrary(page, 'r1', 'back');
      await page.evaluate((n) => { window.OVStudio.failNext = n; }, c.fail);
      if (c.away === 'another book') await fromCard(page, 'r2');
      assert.ok(await made(page, 'r1') < 300 - c.fail, 'the run goes on after its book was left');
      await idle(page);
      if (c.away === 'its last store') {
        assert.equal(await page.evaluate(() => window.OVMock.calls.filter((x) => x.op === 'bookOpen' && x.args.open === false).length), 0, 'the book is still open');
        await page.evaluate(() => { window.OVStudio.saveMs.r1 = 20; });
      }
      await storedAs(page, 'r1', (await page.evaluate(() => window.OVStudio.failed)).map((id) => `${id.slice(3)} error`), 'ended closed');
      if (c.away === 'another book') {
        assert.equal(await plain(page, 'book-job'), '', 'the other book does not tell the run');
        await toLibrary(page, 'r2', 'back');
      }
      await fromCard(page, 'r1');
      await page.waitForFunction((w) => document.querySelector('[data-testid="book-job"]').textContent.replace(/[\u2066-\u2069]/g, '') === w, c.says, { timeout: 10000 })
        .catch(async () => assert.equal(await plain(page, 'book-job'), c.says, 'the status line'));
      assert.equal(await plain(page, 'status'), c.says, 'the foot');
      // Told once: opened again, the book says nothing of it.
      await toLibrary(page, 'r1', 'back');
      await fromCard(page, 'r1');
      await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
      assert.equal(await plain(page, 'book-job'), '', 'the status line, opened again');
      assert.notEqual(await plain(page, 'status'), c.says, 'the foot, opened again');
    });
  }

  await run.check('a book opened again at once, while its last store on the way out has yet to land, keeps every take', async (page) => {
    await start(page, [book('r1', 1, 400)], { takeMs: 3 });
    await page.click('[data-testid="book-r1"]');
    await inBook(page, 'Book r1');
    await page.click('[data-testid="narrate-book"]');
    await waitMade(page, 'r1', 50);
    // Its stores are slow from now on (in the studio, another book's write goes first): takes
    // land during the store on its way out, and a second store follows with them.
    await page.evaluate(() => { window.OVStudio.saveMs.r1 = 600; });
    await toLibrary(page, 'r1', 'back');
    await fromCard(page, 'r1');
    await page.evaluate(() => { window.OVStudio.saveMs.r1 = 20; });
    await idle(page);
    await toLibrary(page, 'r1', 'back');
    assert.equal(await made(page, 'r1'), 400);
    await storedAs(page, 'r1', [], 'opened at once');
    await cardSays(page, 'r1', 400, 400, 'opened at once');
  });
} finally {
  await run.finish();
}
