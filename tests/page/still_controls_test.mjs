// Controls stay under the pointer while another book's run comes and goes, in headless Chromium
// against the page's stand-in bridge: the book view has every control where it has it with no
// other run, while another book narrates, waits paused and after its run ended, nothing covers a
// control, and a view scrolled down stays where it was when the run ends; a chapter preview's
// Cancel comes and goes without moving the buttons beside it. English and Arabic (right to
// left), at a wide and a narrow window. The book's own run keeps every control in place as it
// begins, pauses ("Paused · Resume"), resumes and ends, and so do the chapters' counts as they
// change and a chapter whose title is too long for its row. The book's head has its controls in
// one place whatever the length of the book's title. In the library, the runs of books closed
// while they narrate go on, end and pause without moving a card or a button. Screenshots go to
// OV_TEST_ARTIFACTS.
//
//   node still_controls_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import path from 'node:path';
import { frame, linesBook as book, openLibrary, pageArgs, pageRun, plain, showBook } from './harness.mjs';

const { webRoot, artifacts } = pageArgs('still_controls_test.mjs');

async function openBook(page, id) {
  if (await page.isVisible('[data-testid="book-back"]')) await page.click('[data-testid="book-back"]');
  else await page.click('[data-testid="tab-library"]');
  await showBook(page, id);
  await page.waitForFunction((i) => window.OVMock.calls.some((c) => c.op === 'bookOpen' && c.args.id === i), id);
  await frame(page);
}

const done = (page, id) => page.evaluate((i) => window.OTB.event({ event: 'voice', id: i, state: 'done', samples: 24000, sr: 24000 }), id);

// Where each control of the book view (or of the view `root`) in sight is (its testid, or its
// kind and the testid around it), and whether another book's run is drawn over its middle.
function controls(page, root = '#view-book') {
  return page.evaluate((root) => {
    // Inside a closed fold (a summary opens its own).
    const folded = (el) => {
      let fold = el.parentElement?.closest('details');
      if (el.tagName === 'SUMMARY' && el.parentElement === fold) fold = fold.parentElement?.closest('details');
      for (; fold; fold = fold.parentElement?.closest('details')) if (!fold.open) return true;
      return false;
    };
    const out = {};
    const main = document.querySelector('main').getBoundingClientRect();
    for (const el of document.querySelectorAll(`${root} :is(button, select, input, textarea, summary)`)) {
      if (el.closest('.other-runs') || folded(el) || !el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
      const r = el.getBoundingClientRect();
      if (r.bottom <= main.top || r.top >= main.bottom || r.width === 0) continue;
      let name = el.dataset.testid ?? `${el.tagName}:${el.closest('[data-testid]')?.dataset.testid ?? ''}`;
      for (let n = 2; name in out; n++) name = `${name.replace(/#\d+$/, '')}#${n}`;
      const at = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      const covered = at?.closest('.other-runs') ? at.closest('[data-testid]').dataset.testid : '';
      out[name] = { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), covered };
    }
    return out;
  }, root);
}

// The library's controls, and where each card is and how tall.
async function libraryControls(page) {
  const out = await controls(page, '#view-library');
  for (const card of await page.$$('#book-cards > [data-book]')) {
    const r = await card.boundingBox();
    out[`card ${await card.getAttribute('data-book')}`] = { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height), covered: '' };
  }
  return out;
}

// The controls that moved, or are covered now, against where they were; `along` compares only
// where they are along their rows (for a view that scrolled to the line being heard).
function moved(before, after, along = false) {
  const out = [];
  for (const [name, was] of Object.entries(before)) {
    const now = after[name];
    if (!now) out.push(`${name}: gone`);
    else if (now.x !== was.x || (!along && now.y !== was.y) || now.w !== was.w || now.h !== was.h) out.push(`${name}: ${JSON.stringify(was)} → ${JSON.stringify(now)}`);
    else if (now.covered) out.push(`${name}: covered by ${now.covered}`);
  }
  return out;
}

const run = await pageRun(webRoot);
try {
  for (const lang of ['en', 'ar']) {
    for (const width of [1400, 1000]) {
      await run.check(`another book's run and a preview come and go without moving or covering a control (${lang}, ${width}px)`, async (page) => {
        await page.setViewportSize({ width, height: 900 });
        await openLibrary(page, run.url, [book('x1', 2, 2), book('y1', 2, 3), book('p1', 1, 2, () => ({ status: 'done' }))], {
          prefsGet: { lang },
          synthPause: { ok: true },
          synthResume: { ok: true },
          previewChapter: { ok: true },
          play: { ok: true },
          playState: { playing: true, pos: 0.5, dur: 4, ended: false },
        });
        assert.equal(await page.evaluate(() => document.documentElement.dir), lang === 'ar' ? 'rtl' : 'ltr');
        // The book with no other run: where its controls are.
        await openBook(page, 'y1');
        const alone = await controls(page);
        assert.ok(Object.keys(alone).length > 20, JSON.stringify(alone));
        assert.ok('narrate-book' in alone && 'book-undo' in alone && 'book-voice' in alone);
        assert.deepEqual(moved(alone, alone), []);

        // Another book narrates: it is named there, and nothing moved or is covered.
        await openBook(page, 'x1');
        await page.click('[data-testid="narrate-book"]');
        await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
        await done(page, 'x1/c1l1');
        await openBook(page, 'y1');
        await page.waitForSelector('[data-testid="other-run-go-x1"]');
        assert.deepEqual(moved(alone, await controls(page)), [], 'while another book narrates');
        if (artifacts) await page.screenshot({ path: path.join(artifacts, `other-run-in-place-${lang}-${width}.png`) });

        // Paused there: its longer words take the same room.
        await openBook(page, 'x1');
        await page.click('[data-testid="narrate-pause"]');
        await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
        await openBook(page, 'y1');
        await page.waitForSelector('[data-testid="other-runs-resume"]');
        assert.deepEqual(moved(alone, await controls(page)), [], 'while another book waits paused');
        if (artifacts) await page.screenshot({ path: path.join(artifacts, `other-run-paused-in-place-${lang}-${width}.png`) });

        // Resumed, and its run ends while this book is scrolled a little down: the view stays.
        await openBook(page, 'x1');
        await page.click('[data-testid="narrate-resume"]');
        await openBook(page, 'y1');
        await page.waitForSelector('[data-testid="other-run-go-x1"]');
        await page.evaluate(() => { document.querySelector('main').scrollTop = 120; });
        await frame(page);
        const scrolled = await page.evaluate(() => document.querySelector('main').scrollTop);
        assert.ok(scrolled > 0, 'the view can scroll');
        const before = await controls(page);
        for (const id of ['x1/c1l2', 'x1/c2l1', 'x1/c2l2']) await done(page, id);
        await page.waitForSelector('[data-testid="other-runs"]', { state: 'hidden' });
        await frame(page);
        assert.equal(await page.evaluate(() => document.querySelector('main').scrollTop), scrolled, 'the view scrolled by itself');
        assert.deepEqual(moved(before, await controls(page)), [], 'when the run ended');

        // A chapter preview being made, and made: its Cancel comes and goes in a room of its own,
        // and Play turns into Pause as it starts to play, in the room Play had. (The view follows
        // the line being heard.)
        await openBook(page, 'p1');
        const idle = await controls(page);
        await page.click('[data-testid="preview-chapter"]');
        await page.waitForSelector('[data-testid="preview-cancel"]:not([hidden])');
        assert.deepEqual(moved(idle, await controls(page)), [], 'while a preview is made');
        await page.evaluate(() => window.OTB.event({ event: 'preview', state: 'done', token: 'c1', path: '/support/p.wav', marks: [0] }));
        await page.waitForSelector('[data-testid="preview-cancel"]', { state: 'hidden' });
        await page.waitForSelector('[data-testid="player-bar"][data-state="playing"]');
        assert.deepEqual(moved(idle, await controls(page), true), [], 'once the preview is made and plays');
      });
    }
  }

  // The book's own run: Pause, "Paused · Resume", Resume and the run's end take turns in one
  // place and leave every other control where it was, and so does a chapter whose title is too
  // long for its row (the chapter's head keeps one row; the title is cut there, not wrapped).
  const longTitles = [
    'Tide',
    'In Which the Fishermen Count Their Nets by Lantern Light, the Harbour Master Tells Them What He Saw on the Water Before Dawn, and the Youngest of Them Resolves to Sail Out Alone Against the Advice of Everyone in the Village',
    'وفيه يعدّ الصيادون شباكهم على ضوء الفوانيس، ويحكي لهم مدير الميناء ما رآه على الماء قبل أن يطلع الفجر، ويعزم أصغرهم على أن يبحر وحده على الرغم من نصيحة كل من في القرية',
  ];
  const runBook = () => {
    const b = book('r1', longTitles.length, 2);
    b.chapters.forEach((c, i) => { c.title = longTitles[i]; });
    return b;
  };
  // Narrate book, Pause and Resume are one control to the hand; a line's controls are named by
  // its place in its chapter.
  const slots = async (page) => {
    const out = {};
    for (const [name, at] of Object.entries(await controls(page)))
      out[name.replace(/^narrate-(book|pause|resume)$/, 'narrate-run').replace(/-c\d+l(\d+)$/, '-line$1')] = at;
    return out;
  };
  // Leaves out the lines' own controls (the first and the last line of a chapter have their own).
  const outsideChapter = (at) => Object.fromEntries(Object.entries(at).filter(([name]) => !/-line\d+$/.test(name)));
  const chapterHead = (page) => page.evaluate(() => {
    const title = document.getElementById('chapter-title');
    const head = title.parentElement.getBoundingClientRect();
    return { head: Math.round(head.height), cut: title.scrollWidth > title.clientWidth };
  });
  // The widths of the chapters' counts ("0/2", "1/2", "✓").
  const counts = (page) => page.evaluate(() =>
    [...document.querySelectorAll('.chapter-done')].map((c) => Math.round(c.getBoundingClientRect().width)));
  for (const lang of ['en', 'ar']) {
    for (const width of [1400, 1000]) {
      await run.check(`the book's own run and a long chapter title leave its controls in place (${lang}, ${width}px)`, async (page) => {
        await page.setViewportSize({ width, height: 900 });
        await openLibrary(page, run.url, [runBook()],
          { prefsGet: { lang }, synthPause: { ok: true }, synthResume: { ok: true } });
        await openBook(page, 'r1');
        const idle = await slots(page);
        const idleHead = await chapterHead(page);
        const idleCounts = await counts(page);
        assert.ok('narrate-run' in idle && 'narrate-chapter' in idle && 'preview-book' in idle, JSON.stringify(idle));

        await page.click('[data-testid="narrate-book"]');
        await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
        await done(page, 'r1/c1l1');
        await frame(page);
        const running = await slots(page);
        assert.ok('narrate-cancel' in running);
        assert.deepEqual(moved(idle, running), [], 'once the run began');
        if (artifacts) await page.screenshot({ path: path.join(artifacts, `own-run-${lang}-${width}.png`) });

        await page.click('[data-testid="narrate-pause"]');
        await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
        await frame(page);
        const paused = await slots(page);
        assert.deepEqual(moved(running, paused), [], 'once paused');
        assert.deepEqual(moved(paused, running), [], 'once paused');
        if (artifacts) await page.screenshot({ path: path.join(artifacts, `own-run-paused-${lang}-${width}.png`) });

        await page.click('[data-testid="narrate-resume"]');
        await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
        await frame(page);
        assert.deepEqual(moved(running, await slots(page)), [], 'once resumed');

        // Another chapter, its title longer than its row, while the run goes on and after.
        for (const i of [1, 2]) {
          await page.$eval(`[data-testid="chapter-${i}"]`, (b) => b.click());
          await page.waitForFunction((t) => document.getElementById('chapter-title').textContent === t, longTitles[i]);
          await frame(page);
          const now = outsideChapter(await slots(page));
          assert.deepEqual(moved(outsideChapter(running), now), [], `on the chapter "${longTitles[i]}"`);
          const head = await chapterHead(page);
          assert.equal(head.head, idleHead.head, `the chapter's head keeps its height with "${longTitles[i]}"`);
          assert.ok(head.cut, `"${longTitles[i]}" is cut to its row`);
          if (artifacts) await page.screenshot({ path: path.join(artifacts, `own-run-chapter-${i}-${lang}-${width}.png`) });
        }
        const lastChapter = await slots(page);

        // The run ends: Narrate book is back where Pause was, Cancel's room stays.
        for (const c of [1, 2, 3]) for (const l of [1, 2]) if (c > 1 || l > 1) await done(page, `r1/c${c}l${l}`);
        await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
        await frame(page);
        const ended = await slots(page);
        assert.ok(!('narrate-cancel' in ended));
        assert.deepEqual(moved(ended, lastChapter), [], 'once the run ended');
        assert.deepEqual(await counts(page), idleCounts, "the chapters' counts keep their width");
        await page.$eval('[data-testid="chapter-0"]', (b) => b.click());
        await page.waitForFunction((t) => document.getElementById('chapter-title').textContent === t, longTitles[0]);
        await frame(page);
        assert.deepEqual(moved(outsideChapter(idle), outsideChapter(await slots(page))), [], 'back on the first chapter');
      });
    }
  }

  // The book's head keeps its controls in their places whatever the length of the title, and a
  // title too long for its row is cut, not wrapped onto more rows.
  const titled = (id, title) => ({ ...book(id, 1, 3), title });
  const titles = [
    ['s1', 'Tide'],
    ['m1', 'Freedom to Share and Change'],
    ['l1', 'The Long Night at the Harbour: Being the True Account of What the Fishermen Saw Before the Sun Rose, in Six Parts'],
    ['a1', 'الليلة الطويلة في الميناء: وهي الرواية الصادقة لما رآه الصيادون قبل أن تشرق الشمس على البحر والقرية والسفن الراسية عند الرصيف القديم، في ستة أجزاء'],
  ];
  for (const lang of ['en', 'ar']) {
    for (const width of [1400, 1000]) {
      await run.check(`the book's head keeps its controls in place whatever the title's length (${lang}, ${width}px)`, async (page) => {
        await page.setViewportSize({ width, height: 900 });
        await openLibrary(page, run.url, titles.map(([id, title]) => titled(id, title)), { prefsGet: { lang } });
        const head = () => page.evaluate(() => {
          const title = document.getElementById('book-title');
          const r = title.getBoundingClientRect();
          return { height: Math.round(r.height), cut: title.scrollWidth > title.clientWidth, lines: title.getClientRects().length };
        });
        await openBook(page, 's1');
        const short = await controls(page);
        const shortHead = await head();
        for (const [id, title] of titles.slice(1)) {
          await openBook(page, id);
          assert.equal(await page.textContent('[data-testid="book-title"]'), title);
          assert.deepEqual(moved(short, await controls(page)), [], `with the title "${title}"`);
          const now = await head();
          assert.equal(now.height, shortHead.height, `the title's row keeps its height with "${title}"`);
          if (title.length > 60) assert.ok(now.cut, `"${title}" is cut to its row`);
          if (artifacts) await page.screenshot({ path: path.join(artifacts, `head-${id}-${lang}-${width}.png`) });
        }
      });
    }
  }

  // The library, its pointer on a card of the second row, while two books closed during their
  // runs narrate on: one run's counts go on and it ends, the other's is paused (the disk filled
  // up), and neither moves a card, a card's button or the library's own controls.
  const shelf = () => [book('x1', 1, 3), book('x2', 1, 3), ...['c', 'd', 'e', 'f', 'g', 'h'].map((id) => book(id, 1, 2))];
  for (const lang of ['en', 'ar']) {
    await run.check(`the runs of closed books go on, end and pause without moving the library's cards or buttons (${lang})`, async (page) => {
      await page.setViewportSize({ width: 1226, height: 1300 });
      await openLibrary(page, run.url, shelf(), { prefsGet: { lang }, synthPause: { ok: true }, synthResume: { ok: true } });
      for (const id of ['x1', 'x2']) {
        await openBook(page, id);
        await page.click('[data-testid="narrate-book"]');
        await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
      }
      await page.click('[data-testid="book-back"]');
      await page.waitForFunction(() => !document.getElementById('book-cards').hasAttribute('aria-busy'));
      await frame(page);
      const lower = await page.locator('[data-testid="book-delete-h"]').boundingBox();
      assert.ok(lower.y > (await page.locator('[data-testid="book-x1"]').boundingBox()).y + 200, 'two rows of cards');
      await page.mouse.move(lower.x + lower.width / 2, lower.y + lower.height / 2);
      const before = await libraryControls(page);
      assert.ok('book-delete-h' in before && 'book-new' in before && 'card x2' in before, JSON.stringify(before));

      const steps = [
        ['x1 narrates on', () => done(page, 'x1/c1l1')],
        ['x1 ends its run', async () => { await done(page, 'x1/c1l2'); await done(page, 'x1/c1l3'); }],
        ['x2 is paused', () => page.evaluate(() => window.OTB.event({ event: 'diskFull', paused: true, folder: '/books' }))],
      ];
      for (const [what, step] of steps) {
        await step();
        await frame(page);
        assert.deepEqual(moved(before, await libraryControls(page)), [], `once ${what}`);
      }
      assert.equal(await page.isHidden('[data-testid="book-paused-x2"]'), false, "x2's card says it waits paused");
      assert.equal(await page.isHidden('[data-testid="book-paused-x1"]'), true);
      assert.equal(await plain(page, 'book-progress-x1'), lang === 'ar' ? '٣ من ٣ سطرًا مسرودًا' : '3 of 3 lines narrated');
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `library-runs-in-place-${lang}.png`) });
    });
  }
} finally {
  await run.finish();
}
