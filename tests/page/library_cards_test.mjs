// The library's cards under the pointer, in headless Chromium against the page's stand-in
// bridge: a listing drawn again while the pointer is over the cards (a book stored by its run
// is the most recently changed) moves no card and takes no notice away, yet counts change in
// place; a Delete pressed right after coming back to the library, while the listing arrives,
// is not lost; with the pointer elsewhere, the order follows the changes. Every card has one
// height whatever its book's state and title: a run paused, going on or ended, a file found
// damaged or a long new title moves no card and no button of the library, the text that changed
// cut to its row with the whole of it in its tooltip. English and Arabic.
//
//   node library_cards_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import path from 'node:path';
import { calls, frame, linesBook, openLibrary, pageArgs, pageRun, plain } from './harness.mjs';

const { webRoot, artifacts } = pageArgs('library_cards_test.mjs');

// Three books listed newest first (a, b, c) as the studio lists them: by when each was last
// changed. While OVMock.holdList is set, a listing waits until the test calls OVMock.release().
// A book may be listed damaged, or with lines stored queued (a run held paused).
const LISTING = `fn:const list = () => ({ books: window.OVMock.listed
    .map((d) => d.damaged ? { id: d.id, damaged: d.damaged, updated: d.updated }
      : { id: d.id, title: d.title, author: d.author, updated: d.updated, stats: d.stats, ...(d.queued ? { queued: d.queued } : {}) })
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

const arDigits = (s) => String(s).replace(/\d/g, (d) => '٠١٢٣٤٥٦٧٨٩'[d]);
const WORDS = {
  en: {
    count: (n) => `${n} of 4 lines narrated`,
    counts: (done, lines) => `${done} of ${lines} lines narrated`,
    paused: (done, lines) => `Paused at ${done} of ${lines}`,
    notJson: "This book's file is damaged (it is not valid JSON); it was left as it is for you to mend in a text editor.",
  },
  ar: {
    count: (n) => `${'٠١٢٣٤'[n]} من ٤ سطرًا مسرودًا`,
    counts: (done, lines) => `${arDigits(done)} من ${arDigits(lines)} سطرًا مسرودًا`,
    paused: (done, lines) => `متوقف مؤقتًا عند ${arDigits(done)} من ${arDigits(lines)}`,
    notJson: 'ملف هذا الكتاب تالف (ليس JSON صالحًا)؛ وقد تُرك كما هو لتصلحه في محرر نصوص.',
  },
};

// Eight books in two rows of the narrowest cards (180 pixels, 1226 pixels wide); among them a
// book whose run waits paused, a damaged one and one of a long title. Book b, in the first row,
// has 7460 lines, 9 of them narrated, and changes as `from` and then `to` say.
const LONG_TITLE = 'The Long Night at the Harbour: Being the True Account of What the Fishermen Saw Before the Sun Rose, in Six Parts';
function stateBooks(from) {
  const counts = (done) => ({ chapters: 1, lines: 7460, done });
  return [
    { ...linesBook('a', 1, 2), updated: 8000, stats: counts(100) },
    { ...linesBook('b', 1, 2), updated: 7000, stats: counts(9), ...from },
    { ...linesBook('p', 1, 2), updated: 6000, stats: counts(115), queued: 7345 },
    { id: 'd', damaged: 'notJson', updated: 5000 },
    { ...linesBook('l', 1, 2), updated: 4000, stats: counts(0), title: LONG_TITLE },
    { ...linesBook('f', 1, 2), updated: 3000, stats: counts(7460) },
    { ...linesBook('g', 1, 2), updated: 2000 },
    { ...linesBook('h', 1, 2), updated: 1000, stats: counts(1) },
  ];
}
// What happens to book b, and the text of its card that says so ([testid, words], or a testid
// whose text is gone; `cut`: a reason cut to its rows rather than said shorter).
const STATE_CASES = [
  { name: 'its run waits paused', from: {}, to: { queued: 7451 }, says: (w) => ['book-paused-b', w.paused(9, 7460)] },
  { name: 'its paused run no longer waits', from: { queued: 7451 }, to: { queued: 0 }, gone: 'book-paused-b' },
  { name: 'its run goes on to thousands of lines narrated', from: {}, to: { stats: { chapters: 1, lines: 7460, done: 7459 } },
    says: (w) => ['book-progress-b', w.counts(7459, 7460)] },
  { name: 'its paused run ended', from: { queued: 1 }, to: { queued: 0, stats: { chapters: 1, lines: 7460, done: 7460 } },
    says: (w) => ['book-progress-b', w.counts(7460, 7460)], gone: 'book-paused-b' },
  { name: 'its file is found damaged', from: {}, to: { damaged: 'notJson' }, says: (w) => ['book-damaged-b', w.notJson], cut: true },
  { name: 'it is given a long title', from: {}, to: { title: LONG_TITLE }, says: () => ['book-b', null] },
];

// Where each card of the library is, and each of its buttons and fields in sight.
const libraryLayout = (page) => page.evaluate(() => {
  const at = (el) => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map(Math.round).join(','); };
  const out = {};
  for (const card of document.querySelectorAll('#book-cards > [data-book]')) out[`card ${card.dataset.book}`] = at(card);
  for (const el of document.querySelectorAll('#view-library :is(button, input)')) {
    if (el.getClientRects().length) out[el.dataset.testid ?? el.id] = at(el);
  }
  return out;
});
// What moved or went, against where it was.
const movedIn = (before, after) => Object.entries(before).filter(([k, v]) => after[k] !== v).map(([k, v]) => `${k}: ${v} → ${after[k]}`);
// The heights of the cards, by book.
const cardHeights = async (page) => new Set(Object.entries(await libraryLayout(page))
  .filter(([k]) => k.startsWith('card ')).map(([, v]) => v.split(',')[3]));
// What a card's text row shows, and its tooltip; a title is told by the card's heading.
const row = (page, testid) => page.evaluate((id) => {
  let el = document.querySelector(`[data-testid="${id}"]`);
  if (el.matches('[data-book]')) el = el.querySelector('.card-title');
  else if (el.matches('.card-progress')) el = el.querySelector('.progress-label');
  const strip = (s) => s.replace(/[\u2066-\u2069]/g, '');
  return { text: strip(el.textContent), tip: strip(el.title), shown: !!el.getClientRects().length,
           fits: el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight };
}, testid);

const run = await pageRun(webRoot);
try {
  for (const lang of ['en', 'ar']) {
    const w = WORDS[lang];

    await run.check(`the card under the pointer stays while the library is drawn again, its counts change in place, and the order follows once the pointer is elsewhere (${lang})`, async (page) => {
      await start(page, lang);
      assert.deepEqual(await order(page), ['a', 'b', 'c']);
      // A book of none narrated shows an empty bar, never one busy with no end (position -1).
      const bars = () => page.$$eval('#book-cards progress', (els) => els.map((b) => b.position));
      assert.deepEqual(await bars(), [0, 0, 0]);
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
        assert.deepEqual(await bars(), [0, 0, done / 4]);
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

    await run.check(`the order held back while the pointer is over the cards or a press is under way is taken once they are let go (${lang})`, async (page) => {
      await start(page, lang);
      const at = centre(await box(page, 'book-b'));
      await page.mouse.move(...at);
      await stored(page, 'c', 1);
      await drawnAgain(page);
      assert.deepEqual(await order(page), ['a', 'b', 'c']);
      // The pointer leaves the cards: the listing's order, with no drawing of its own.
      await page.mouse.move(5, 5);
      await page.waitForFunction(() => document.querySelector('#book-cards > [data-book]').dataset.book === 'c');
      assert.deepEqual(await order(page), ['c', 'a', 'b']);
      // A press on a card, dragged off the cards: held until it is released.
      await page.mouse.move(...centre(await box(page, 'book-b')));
      await page.mouse.down();
      await stored(page, 'b', 1);
      await drawnAgain(page);
      await page.mouse.move(5, 5);
      await frame(page);
      assert.deepEqual(await order(page), ['c', 'a', 'b']);
      await page.mouse.up();
      await page.waitForFunction(() => document.querySelector('#book-cards > [data-book]').dataset.book === 'b');
      assert.deepEqual(await order(page), ['b', 'c', 'a']);
      assert.equal(await page.isVisible('[data-testid="library"]'), true, 'no card was opened');
    });

    await run.check(`a click on the cards while a chosen book is being read and opened lands on none of them (${lang})`, async (page) => {
      await start(page, lang);
      // The studio takes its time to read book a (a long book, a busy studio).
      await page.evaluate(() => {
        const load = window.OVMock.replies.bookLoad;
        window.OVMock.replies.bookLoad = (args) => new Promise((r) => { window.OVMock.release = () => r(load(args)); });
      });
      await page.click('[data-testid="book-a"]');
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookLoad'));
      // A click meant for the book's view lands where another card's Delete still is.
      await page.mouse.click(...centre(await box(page, 'book-delete-b')));
      await page.mouse.click(...centre(await box(page, 'book-c')));
      await frame(page);
      assert.equal(await page.isVisible('[data-testid="delete-confirm"]'), false, 'the Delete of book b was pressed');
      await page.evaluate(() => window.OVMock.release());
      await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
      assert.equal(await page.textContent('[data-testid="book-title"]'), 'Book a');
      assert.equal((await calls(page, 'bookLoad')).length, 1, 'no other book was read');
      // Back in the library, the cards take clicks again.
      await page.click('[data-testid="book-back"]');
      await page.click('[data-testid="book-delete-b"]');
      await page.waitForSelector('[data-testid="delete-confirm"]', { state: 'visible' });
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

    await run.check(`every text of the narrowest cards fits its row at the widest counts, with the whole in its tooltip (${lang})`, async (page) => {
      await page.setViewportSize({ width: 1226, height: 1000 });
      // Counts of every width up to a book of hundreds of thousands of lines, a run paused near
      // its end, copies of one file added and changed on the widest date of the year.
      const widest = new Date(2026, 8, 30, 12, 59).getTime();
      const counts = [[9635, 36964], [36963, 36964], [7, 8], [123455, 123457], [999998, 999999]];
      // Ids of books made in the page, which carry when each was added.
      const id = (i) => `b${widest.toString(36)}${i}`;
      const listed = counts.map(([done, lines], i) => ({
        ...linesBook(id(i), 1, 2), updated: widest + i, source: '/m/harbour.txt',
        stats: { chapters: 1000 + i * 2000, lines, done }, queued: lines - done,
      }));
      await openLibrary(page, run.url, listed, {
        prefsGet: { lang },
        bookList: `fn:return { books: window.OVMock.listed.map((d) => ({ id: d.id, title: d.title, author: d.author,
          updated: d.updated, stats: d.stats, queued: d.queued, source: d.source })) };`,
      });
      await page.waitForSelector(`[data-testid="book-${id(4)}"]`);
      await frame(page);
      assert.ok((await box(page, `book-${id(0)}`)).width <= 182, 'the cards are the narrowest');
      const texts = await page.$$eval('#book-cards .card :is(.card-facts, .progress-label, .card-paused, .card-delete)', (els) => els
        .filter((el) => el.getClientRects().length)
        .map((el) => ({ text: el.textContent, tip: el.title || el.textContent, counts: !el.matches('.card-facts, .card-delete'),
                        fits: el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight })));
      assert.ok(texts.length >= counts.length * 4, `the facts, counts, pause and Delete of every card (${texts.length})`);
      assert.deepEqual(texts.filter((x) => !x.fits).map((x) => x.text), [], 'texts cut by their rows');
      const strip = (x) => x.replace(/[\u2066-\u2069]/g, '');
      const tips = texts.map((x) => strip(x.tip));
      for (const [done, lines] of counts) {
        assert.ok(tips.includes(w.counts(done, lines)), `the whole count ${done} of ${lines} in a tooltip`);
        assert.ok(tips.includes(w.paused(done, lines)), `the whole pause at ${done} of ${lines} in a tooltip`);
      }
      // A shorter form of a count or a pause has no number the whole has not.
      const numbers = (x) => strip(x).match(/[0-9\u0660-\u0669]+/g) ?? [];
      for (const x of texts.filter((x) => x.counts)) {
        assert.ok(numbers(x.text).every((n) => numbers(x.tip).includes(n)), `${x.text} is a form of ${x.tip}`);
      }
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `cards-widest-${lang}.png`) });
    });

    for (const c of STATE_CASES) {
      await run.check(`book b's card keeps its size and no card or button of the library moves when ${c.name} (${lang})`, async (page) => {
        await page.setViewportSize({ width: 1226, height: 1000 });
        await openLibrary(page, run.url, stateBooks(c.from), { prefsGet: { lang }, bookList: LISTING });
        await page.waitForSelector('[data-testid="book-h"]');
        await frame(page);
        // The pointer on the Delete of a card of the second row.
        await page.mouse.move(...centre(await box(page, 'book-delete-h')));
        const before = await libraryLayout(page);
        assert.ok((await box(page, 'book-h')).y > (await box(page, 'book-b')).y + 100, 'two rows of cards');
        assert.equal((await cardHeights(page)).size, 1, 'the cards have one height whatever their state and title');

        await page.evaluate(([to]) => Object.assign(window.OVMock.listed.find((d) => d.id === 'b'), to), [c.to]);
        await drawnAgain(page);
        assert.deepEqual(movedIn(before, await libraryLayout(page)), []);
        if (c.says) {
          const [testid, words] = c.says(w);
          const now = await row(page, testid);
          assert.equal(now.shown, true);
          // A count or a state is shown whole, or in a shorter form that fits its row, with the
          // whole in its tooltip; a title is cut to its rows, whole in its tooltip.
          if (words !== null && !c.cut) {
            assert.equal(now.tip, words, 'the whole text is in its tooltip');
            assert.equal(now.fits, true, `${JSON.stringify(now.text)} fits its row`);
          } else {
            if (words !== null) assert.equal(now.text, words);
            assert.equal(now.tip, now.text, 'the whole text is in its tooltip');
          }
        }
        if (c.gone) assert.equal(await page.isHidden(`[data-testid="${c.gone}"]`), true);
        assert.equal((await cardHeights(page)).size, 1, 'the cards have one height whatever their state and title');
        if (artifacts) await page.screenshot({ path: path.join(artifacts, `cards-state-${STATE_CASES.indexOf(c)}-${lang}.png`) });
      });
    }
  }
} finally {
  await run.finish();
}
