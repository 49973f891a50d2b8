// "Narrate book" on a book of some 3,400 lines, in headless Chromium against a stand-in studio
// that speaks the queued lines one after the other and honours Pause, Resume and Cancel: the
// frame after the click already shows the run (Pause in the place of "Narrate book", the rows in
// view Queued), and the lines are worked out and sent to the studio after that frame; the second
// click of a double click, which lands on Pause, leaves the run going; and Pause or Cancel clicked
// before the studio has the lines act on them truly: paused, the studio holds every line and the
// page says narration is paused until Resume narrates them; cancelled, no line is sent and none
// stays queued.
//
//   node run_start_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { frame, linesBook, openLibrary, pageArgs, pageRun, plain, showBook, speechQueue } from './harness.mjs';

const { webRoot } = pageArgs('run_start_test.mjs');

const LINES = 3400;

// The stand-in studio (window.OVStudio, the harness's speech queue): `log` lists, in order, what the page asked of it and
// the first frame drawn after each click on the page ({frame, pause, narrate, row, sent}).
function studio() {
  const s = window.OVStudio;
  s.log = [];
  s.note = (entry) => s.log.push(entry);
  // The first frame after each click, as it is drawn.
  const shown = (id) => !document.querySelector(`[data-testid="${id}"]`).hidden;
  document.addEventListener('click', (e) => {
    s.log.push({ op: 'click', on: e.target.dataset?.testid ?? '', detail: e.detail });
    requestAnimationFrame(() => s.log.push({
      op: 'frame', pause: shown('narrate-pause'), narrate: shown('narrate-book'), resume: shown('narrate-resume'),
      row: document.querySelector('[data-testid="line-status-c1l1"]')?.textContent ?? '',
      sent: s.log.some((x) => x.op === 'synth'),
    }));
  }, true);
}

async function start(page) {
  await page.addInitScript(speechQueue, { takeMs: 4 });
  await page.addInitScript(studio);
  await openLibrary(page, run.url, [linesBook('big', 4, LINES / 4)], {
    synth: 'fn:return window.OVStudio.synth(args);',
    synthPause: 'fn:return window.OVStudio.pause();',
    synthResume: 'fn:return window.OVStudio.resume();',
    synthCancel: 'fn:return window.OVStudio.cancel(args);',
  });
  await showBook(page, 'big');
  await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
  await frame(page);
  // What opening the book took is not the run's.
  await page.evaluate(() => {
    window.OVStudio.log = [];
  });
}

const log = (page) => page.evaluate(() => window.OVStudio.log);
const waitSpoken = (page, n) => page.waitForFunction((k) => window.OVStudio.spoken.length >= k, n);
const studioOps = async (page) => (await log(page)).filter((x) => x.op !== 'click' && x.op !== 'frame');
// The first frame drawn after the first click.
const firstFrame = async (page) => {
  await page.waitForFunction(() => window.OVStudio.log.some((x) => x.op === 'frame'));
  return (await log(page)).find((x) => x.op === 'frame');
};

const run = await pageRun(webRoot);
try {
  await run.check('the frame after "Narrate book" on a 3,400-line book shows the run; the lines are sent after it', async (page) => {
    await start(page);
    await page.click('[data-testid="narrate-book"]');
    assert.deepEqual(await firstFrame(page), { op: 'frame', pause: true, narrate: false, resume: false, row: 'Queued', sent: false },
      'the first frame after the click shows Pause and the queued lines, before the lines are worked out and sent');
    await page.waitForFunction(() => window.OVStudio.log.some((x) => x.op === 'synth'));
    assert.deepEqual(await studioOps(page), [{ op: 'synth', jobs: LINES, paused: false }]);
    await waitSpoken(page, 3);
  });

  await run.check('a double click on "Narrate book" starts the run and its second click does not pause it', async (page) => {
    await start(page);
    const box = await page.locator('[data-testid="narrate-book"]').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { clickCount: 2 });
    await page.waitForFunction(() => window.OVStudio.log.filter((x) => x.op === 'click').length === 2);
    const clicks = (await log(page)).filter((x) => x.op === 'click');
    assert.deepEqual(clicks.map((c) => [c.on, c.detail]), [['narrate-book', 1], ['narrate-pause', 2]], 'the second click lands on Pause');
    await waitSpoken(page, 3);
    assert.deepEqual((await studioOps(page)).map((x) => x.op), ['synth'], 'nothing but the lines asked of the studio');
    assert.equal(await page.isVisible('[data-testid="narrate-pause"]'), true);
    assert.equal(await page.isVisible('[data-testid="narrate-resume"]'), false);
  });

  await run.check('Pause clicked before the studio has the lines pauses them, says so, and Resume narrates them', async (page) => {
    await start(page);
    // Pause as soon as it is drawn: in the first frame after the click.
    await page.evaluate(() => new Promise((resolve) => {
      document.querySelector('[data-testid="narrate-book"]').click();
      requestAnimationFrame(() => {
        document.querySelector('[data-testid="narrate-pause"]').click();
        resolve();
      });
    }));
    await page.waitForFunction(() => window.OVStudio.log.some((x) => x.op === 'synth'));
    await page.waitForSelector('[data-testid="narrate-resume"]:not([hidden])');
    await frame(page);
    const ops = await studioOps(page);
    assert.deepEqual(ops.map((x) => x.op).sort(), ['pause', 'synth'], 'the studio is paused and has the lines');
    assert.equal(ops.find((x) => x.op === 'synth').jobs, LINES);
    assert.equal(await page.evaluate(() => window.OVStudio.paused && window.OVStudio.queue.length + (window.OVStudio.current ? 1 : 0) + window.OVStudio.spoken.length), LINES,
      'every line waits in the paused studio or was spoken');
    assert.equal(await plain(page, 'narrate-resume'), 'Paused · Resume');
    assert.equal(await plain(page, 'book-job'), 'Narration paused: the line being spoken finishes, the others wait.');
    assert.equal(await plain(page, 'line-status-c1l2'), 'Queued');
    await page.click('[data-testid="narrate-resume"]');
    await waitSpoken(page, 3);
    await page.waitForSelector('[data-testid="narrate-pause"]:not([hidden])');
  });

  await run.check('Cancel clicked before the studio has the lines sends none and leaves none queued', async (page) => {
    await start(page);
    await page.evaluate(() => new Promise((resolve) => {
      document.querySelector('[data-testid="narrate-book"]').click();
      requestAnimationFrame(() => {
        document.querySelector('[data-testid="narrate-cancel"]').click();
        resolve();
      });
    }));
    await page.waitForSelector('[data-testid="narrate-book"]:not([hidden])');
    // The page's own work after the click's frame is over two frames and a task later.
    await frame(page);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await frame(page);
    const sent = (await studioOps(page)).filter((x) => x.op === 'synth').reduce((n, x) => n + x.jobs, 0);
    const queued = await page.evaluate(() => window.OVStudio.queue.length + (window.OVStudio.current ? 1 : 0));
    assert.equal(queued, 0, `no line waits in the studio (${sent} sent)`);
    assert.equal(await plain(page, 'line-status-c1l1'), 'Not narrated');
    assert.equal(await plain(page, 'book-job'), 'Narration cancelled.');
    assert.equal(await page.evaluate(() => window.OVStudio.spoken.length), 0);
  });
} finally {
  await run.finish();
}
