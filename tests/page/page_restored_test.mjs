// The page loaded again after its web process ended, in headless Chromium against the page's
// stand-in bridge: "ready" names what happened and the book that was open; that book opens
// from its stored state when it still can, and the status bar says so in the page's language.
// Narration goes on in the studio while the page is away: the page loaded again takes up the
// requests the studio still holds (a run going on shows Pause, a paused one Resume), their takes
// and those the page before it never stored land in the book, and no line is asked for twice.
//
//   node page_restored_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { linesBook, openPage, pageRun } from './harness.mjs';

const [webRoot] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node page_restored_test.mjs WEB_ROOT');
  process.exit(2);
}

const BOOK = {
  version: 1, id: 'b-back', title: 'Night ferry', author: 'R. Hale', lang: 'en', sid: 0,
  chapters: [{ id: 'c1', title: 'One', lines: [{ id: 'c1l1', text: 'The ferry left at nine.', status: 'done' }] }],
};

const cases = [
  { name: 'a crash with the book open', lang: 'en', restored: { reason: 'crashed', book: 'b-back' }, stored: BOOK,
    opens: true, status: 'The page stopped unexpectedly and was loaded again; your book is open again as it was last saved.' },
  { name: 'out of memory with the book open, in Arabic', lang: 'ar', restored: { reason: 'memory', book: 'b-back' },
    stored: BOOK, opens: true, status: 'نفدت ذاكرة الصفحة فأُعيد تحميلها، وكتابك مفتوح من جديد كما حُفظ آخر مرة.' },
  { name: 'the book is gone meanwhile', lang: 'en', restored: { reason: 'crashed', book: 'b-back' }, stored: {},
    opens: false, status: 'The page stopped unexpectedly and was loaded again.' },
  { name: 'out of memory with no book open', lang: 'en', restored: { reason: 'memory', book: '' }, stored: BOOK,
    opens: false, status: 'The page ran out of memory and was loaded again.' },
  { name: 'a normal start says Ready', lang: 'en', restored: null, stored: BOOK, opens: false, status: 'Ready' },
];

const run = await pageRun(webRoot);
try {
  for (const c of cases) {
    await run.check(c.name, async (page) => {
      const replies = {
        prefsGet: { lang: c.lang },
        ready: c.restored ? { ok: true, restored: c.restored } : { ok: true },
        bookList: { books: [{ id: BOOK.id, title: BOOK.title, author: BOOK.author }] },
        bookLoad: c.stored,
        bookPaths: { ok: true, audio: '/books/b-back/audio' },
        bookSave: { ok: true },
        voiceList: { voices: [] },
      };
      await page.addInitScript((r) => { window.OVMock = { replies: r, calls: [] }; }, replies);
      await page.goto(`${run.url}/index.html`);
      await page.waitForSelector('body[data-ready="true"]');
      assert.equal(await page.textContent('[data-testid="status"]'), c.status);
      assert.equal(await page.isVisible('[data-testid="book-view"]'), c.opens);
      if (c.opens) {
        assert.equal(await page.textContent('#book-title'), BOOK.title);
        const opened = await page.evaluate(() => window.OVMock.calls.filter((x) => x.op === 'bookOpen').map((x) => x.args));
        assert.deepEqual(opened.at(-1), { open: true, id: BOOK.id }, 'the studio learns which book is open');
      }
    });
  }
// The stand-in studio, in the test's own process so that it outlives the page: a speech queue
  // that takes `takeMs` a line and honours Pause, Resume and Cancel, the library's documents
  // (each read or written `ioMs` after it was asked for), and the page's events held from the
  // page's end until the page loaded again says "ready", as the studio holds them. `asked` lists
  // the id of every line ever sent to be narrated. Every way a line ends is kept in `answers`
  // for the page loaded again, as the studio keeps them: a take, an engine stopped under the
  // lines (stop), a request refused for want of an engine (`refusing`; its reply reaches a
  // page that has ended). While `unstored`, what the page stores never reaches the disk (a page
  // that ends before its store lands).
  class Studio {
    constructor(page, books, { takeMs = 30, ioMs = 5 } = {}) {
      Object.assign(this, { page, takeMs, ioMs, queue: [], current: null, paused: false, asked: [], answers: [] });
      this.refusing = false;
      this.unstored = false;
      this.failed = [];  // the ids of the lines failed by a stop or a refusal
      this.docs = new Map(books.map((b) => [b.id, JSON.stringify(b)]));
      this.life = 0;
      this.ready = false;
      this.held = [];
      this.restored = null;
      this.delivering = Promise.resolve();
    }
    tell(ev) {
      ev = { event: 'voice', engine: 'fast', ...ev };
        if (!this.ready) return void this.held.push(ev);
      const life = this.life;
      this.delivering = this.delivering
        .then(() => (life === this.life ? this.page.evaluate((e) => window.OTB.event(e), ev) : null))
        .catch(() => {});
    }
    pump() {
      if (this.paused || this.current || !this.queue.length) return;
      const job = this.current = this.queue.shift();
      this.tell({ id: job.id, state: 'start' });
      setTimeout(() => {
        if (this.current !== job) return;
        this.current = null;
        this.tell({ id: job.id, state: 'done', ok: true, samples: 24000, sr: 24000 });
      this.answers.push({ id: job.id, state: 'done', samples: 24000, sr: 24000, text: job.text });
        this.pump();
      }, this.takeMs);
    }
    idle() {
      return !this.current && !this.queue.length;
    }
    // The engine stops under the lines it holds: each fails with the reason.
    stop() {
      const jobs = [this.current, ...this.queue].filter(Boolean);
      this.current = null;
      this.queue = [];
      for (const job of jobs) {
        this.failed.push(job.id);
        this.tell({ id: job.id, state: 'error', error: 'engine stopped', stopped: true });
        this.answers.push({ id: job.id, state: 'error', error: 'engine stopped', text: job.text });
      }
    }
    stored(id) {
      return JSON.parse(this.docs.get(id));
    }
    later(fn) {
      return new Promise((resolve) => setTimeout(() => resolve(fn()), this.ioMs));
    }
    async call(op, args) {
      switch (op) {
        case 'ready': {
          this.ready = true;
          for (const ev of this.held.splice(0)) this.tell(ev);
          const restored = this.restored;
          this.restored = null;
          return restored ? { ok: true, restored } : { ok: true };
        }
        case 'synth':
          this.asked.push(...args.jobs.map((j) => j.id));
          if (this.refusing) {
            this.failed.push(...args.jobs.map((j) => j.id));
            for (const j of args.jobs) this.answers.push({ id: j.id, state: 'error', error: 'engine', refused: true, text: j.text });
            return new Promise(() => {});
          }
          this.queue.push(...args.jobs);
          setTimeout(() => this.pump(), 0);
          return { ok: true, queued: args.jobs.length };
        case 'synthPause':
          this.paused = true;
          return { ok: true, busy: this.current?.id ?? '' };
        case 'synthResume':
          this.paused = false;
          setTimeout(() => this.pump(), 0);
          return { ok: true };
        case 'synthCancel': {
          const ids = new Set(args.ids ?? []);
          this.queue = this.queue.filter((j) => !ids.has(j.id));
          if (this.current && ids.has(this.current.id)) this.current = null;
          setTimeout(() => this.pump(), 0);
          return { ok: true };
        }
        case 'synthInFlight': {
          const ids = [this.current, ...this.queue].filter(Boolean).map((j) => j.id);
          const answers = new Map(this.answers.filter((a) => !ids.includes(a.id)).map((a) => [a.id, a]));
          return { ok: true, ids, answers: [...answers.values()], paused: this.paused };
        }
        case 'bookLoad':
          return this.later(() => (this.docs.has(args.id) ? this.stored(args.id) : {}));
        case 'bookSave':
          return this.later(() => {
            if (!this.unstored) this.docs.set(args.id, args.json);
            return { ok: true };
          });
        default:
          return null;
      }
    }
    // The page's web process ends with `book` open: events wait, and the page is loaded again.
    async crash(book) {
      this.ready = false;
      this.life++;
      this.unstored = false;
      this.refusing = false;
      this.restored = { reason: 'crashed', book };
      await this.page.reload();
      await this.page.waitForSelector('body[data-ready="true"]');
    }
  }

  // The page with the stand-in studio answering its narration and its library.
  async function startStudio(page, books, options) {
    const studio = new Studio(page, books, options);
    await page.exposeFunction('ovStudio', (op, args) => studio.call(op, args));
    const ops = ['ready', 'synth', 'synthPause', 'synthResume', 'synthCancel', 'synthInFlight', 'bookLoad', 'bookSave'];
    await openPage(page, run.url, {
      ...Object.fromEntries(ops.map((op) => [op, `fn:return window.ovStudio(${JSON.stringify(op)}, args);`])),
      bookList: `fn:return { books: ${JSON.stringify(books.map((b) => ({ id: b.id, title: b.title, author: b.author })))} };`,
      bookPaths: { ok: true, audio: '/books/x/audio' },
      filesExist: 'fn:return Object.fromEntries(args.files.map((f) => [f, true]));',
      voiceList: { voices: [] },
      engines: { 'voice-fast': { installed: true }, _groups: {} },
    });
    return studio;
  }

  const visible = (page, testid) => page.isVisible(`[data-testid="${testid}"]`);
  const statuses = (page) => page.evaluate(() => [...document.querySelectorAll('#book-lines li.line')].map((li) => li.dataset.status));
  // Every line drawn shows its take (the stand-in's events reach the page one by one, a moment
  // behind the studio).
  const drawnDone = async (page) => {
    const all = () => [...document.querySelectorAll('#book-lines li.line')].every((li) => li.dataset.status === 'done');
    await page.waitForFunction(all, null, { timeout: 20000 }).catch(() => {});
    const shown = await statuses(page);
    assert.ok(shown.length >= 20 && shown.every((x) => x === 'done'), `the lines in sight are narrated: ${shown.join()}`);
  };
  const until = async (what, test, ms = 30000) => {
    for (const end = Date.now() + ms; !(await test());) {
      if (Date.now() > end) assert.fail(`timed out: ${what}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };

  // After the run: every line asked for once, spoken, and stored narrated with its take's length.
  async function wholeRun(page, studio, id, lines) {
    await until('the run ends', () => studio.idle() && !studio.paused);
    const twice = studio.asked.filter((x, i) => studio.asked.indexOf(x) !== i);
    assert.deepEqual(twice, [], 'lines asked for twice');
    assert.equal(studio.asked.length, lines, 'every line is asked for');
    await until('every take is stored', () => studio.stored(id).chapters.every((c) => c.lines.every((l) => l.status === 'done' && l.seconds === 1)));
    await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
  }

  const RUN = linesBook('r1', 2, 40);
  // The stand-in studio, the book r1 open and its whole narration asked for.
  async function narrateRun(page, options, before = () => {}) {
    const studio = await startStudio(page, [RUN], options);
    before(studio);
    await page.click('[data-testid="book-r1"]');
    await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
    await page.click('[data-testid="narrate-book"]');
    return studio;
  }
  const reloads = [
    { name: 'a run going on when the page ends shows as running when it comes back, and no line is asked for twice', pause: false },
    { name: 'a run paused when the page ends comes back paused, and Resume asks for no line again', pause: true },
  ];
  for (const c of reloads) {
    await run.check(c.name, async (page) => {
      const studio = await narrateRun(page, { takeMs: 100 });
      await until('some lines are spoken', () => studio.answers.length >= 10);
      if (c.pause) {
        await page.click('[data-testid="narrate-pause"]');
        await until('the line in the worker finishes', () => !studio.current);
      }
      const before = studio.asked.length;
      await studio.crash('r1');
      assert.equal(await page.textContent('[data-testid="status"]'),
        'The page stopped unexpectedly and was loaded again; your book is open again as it was last saved.');
      assert.ok(!studio.idle(), 'lines still wait in the studio');
      // The lines the studio holds wait for it, as the page before showed them; none is held.
      const shown = await statuses(page);
      assert.ok(!shown.includes('new'), `no line waits without its request: ${shown.join()}`);
      assert.equal(await visible(page, 'narrate-cancel'), true);
      assert.equal(await visible(page, 'narrate-pause'), !c.pause, 'Pause shows while the run goes on');
      assert.equal(await visible(page, 'narrate-resume'), c.pause, 'Resume shows only for a paused run');
      assert.notEqual(await page.textContent('[data-testid="book-job"]'),
        'Narration paused: the lines marked Queued wait. Resume narrates them; Cancel leaves them not narrated.');
      if (c.pause) {
        await page.click('[data-testid="narrate-resume"]');
        await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      }
      await wholeRun(page, studio, 'r1', 80);
      assert.equal(studio.asked.length, before, 'the page loaded again asked for nothing');
      await drawnDone(page);
    });
  }

  // Lines that ended while the page was there but before it stored them, in no worker's answer,
  // come back failed with their reason after a crash, never held for a Resume: those of an
  // engine that stopped under them, and those the studio refused for want of an engine (its
  // refusal never reached the page before). A line the page before had stored stays as it was.
  const STOPPED = 'the voice engine stopped';
  const NO_ENGINE = 'No voice engine is installed. Install the voice pack from the engines page.';
  const ended = [
    { name: 'lines failed by an engine that stopped come back failed with the reason', why: STOPPED,
      end: async (studio) => {
        await until('some lines are spoken', () => studio.answers.length >= 3);
        studio.unstored = true;
        studio.stop();
        await studio.delivering;
      } },
    { name: 'lines the studio refused before the page heard it come back failed for want of an engine', why: NO_ENGINE,
      refusing: true,
      end: (studio) => until('the studio is asked', () => studio.asked.length > 0) },
  ];
  for (const c of ended) {
    await run.check(c.name, async (page) => {
      const studio = await narrateRun(page, { takeMs: 60 }, (st) => { st.refusing = c.refusing === true; });
      await c.end(studio);
      const failed = studio.failed.map((id) => id.slice(3));
      assert.ok(failed.length > 0, 'some lines failed');
      const asked = studio.asked.length;
      await studio.crash('r1');
      assert.ok(studio.idle(), 'nothing waits in the studio');
      const row = (id) => `[data-testid="line-${id}"]`;
      await page.waitForSelector(row(failed[0]));
      await page.waitForFunction((s) => document.querySelector(s)?.dataset.status === 'error', row(failed[0]), { timeout: 20000 })
        .catch(() => {});
      const shown = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#book-lines li.line')]
        .map((li) => [li.dataset.testid.slice(5), { status: li.dataset.status, why: li.querySelector('.line-why')?.textContent }])));
      for (const id of failed.filter((x) => shown[x])) assert.deepEqual(shown[id], { status: 'error', why: c.why }, id);
      assert.deepEqual(Object.values(shown).filter((l) => l.status !== 'done' && l.status !== 'error'), [], 'no line is held');
      assert.equal(await visible(page, 'narrate-resume'), false, 'no held run to resume');
      await until('the failures are stored', () => studio.stored('r1').chapters.every((ch) => ch.lines.every((l) =>
        l.status === 'done' || (l.status === 'error' && l.error === (c.why === STOPPED ? 'engine stopped' : NO_ENGINE)))));
      assert.equal(studio.asked.length, asked, 'the page loaded again asked for nothing');
    });
  }

  // With the library in sight when the page ends, the run goes on in the studio: its takes, and
  // those the page before never stored, land in the stored book, and the book opened afterwards
  // shows it narrated.
  await run.check('takes made while the page was away land in their book, open or not', async (page) => {
    const studio = await narrateRun(page, { takeMs: 15 });
    await until('some lines are spoken', () => studio.answers.length >= 5);
    await page.click('[data-testid="book-back"]');
    await studio.crash('');
    assert.equal(await visible(page, 'book-view'), false);
    await until('the run ends', () => studio.idle());
    await until('every take is stored', () => studio.stored('r1').chapters.every((c) => c.lines.every((l) => l.status === 'done')));
    await page.click('[data-testid="book-r1"]');
    await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
    await drawnDone(page);
    assert.equal(new Set(studio.asked).size, studio.asked.length, 'lines asked for twice');
  });

  // A run held since the studio last quit (its stored lines queued, no request behind them) stays
  // paused, and named at the foot, when the studio tells the page loaded again the last answers
  // the page before had of that book.
  for (const [lang, foot] of [
    ['en', 'Narration paused · “Book h1”: 2 of 4 lines narrated'],
    ['ar', 'السرد متوقف مؤقتًا · «Book h1»: سُرد ٢ من ٤ سطرًا'],
  ]) {
    await run.check(`a held run stays paused when answers of its book are told again (${lang})`, async (page) => {
      const held = linesBook('h1', 1, 4, (c, l) => ({ status: l ? 'queued' : 'done' }));
      const replies = {
        prefsGet: { lang },
        ready: { ok: true },
        bookList: { books: [{ id: 'h1', title: 'Book h1', author: '', queued: 3, stats: { lines: 4, done: 1 } }] },
        bookLoad: held,
        bookSave: { ok: true },
        voiceList: { voices: [] },
        synthInFlight: { ok: true, ids: [], paused: false, answers: [
          { event: 'voice', id: 'h1/c1l2', state: 'done', samples: 24000, sr: 24000, text: held.chapters[0].lines[1].text },
        ] },
      };
      await page.addInitScript((r) => { window.OVMock = { replies: r, calls: [] }; }, replies);
      await page.goto(`${run.url}/index.html`);
      await page.waitForSelector('body[data-ready="true"]');
      await page.waitForFunction((f) => document.getElementById('status').textContent.replace(/[\u2066-\u2069]/g, '') === f, foot, { timeout: 5000 })
        .catch(() => {});
      assert.equal((await page.textContent('[data-testid="status"]')).replace(/[\u2066-\u2069]/g, ''), foot);
    });
  }
} finally {
  await run.finish();
}
