// A novel through the page in headless Chromium against its stand-in bridge: a Markdown book of
// 40 chapters and about 6,000 sentences, hard-wrapped at 72 columns, imported and opened; every
// line narrated by a stand-in worker that reports takes at a steady rate (start and done events,
// as the voice worker sends them) while the page's event loop, a click on Pause and the memory
// of the page's process are watched; then opening the book from the library, scrolling its
// longest chapter, editing a line and undoing it. Prints each figure beside its goal.
//
//   node book_bench.mjs WEB_ROOT [takes-per-second=40]
// OV_PAGE_NODE: the folder whose node_modules holds playwright-core; OV_CHROMIUM: the browser.
import { pageRun, openPage } from '../../tests/page/harness.mjs';
import { novel } from './novel.mjs';
import { rendererRssMB } from './renderer_memory.mjs';
import { printProfile, startProfile, watchEventLoop } from './page_watch.mjs';

const [webRoot, rateArg] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node book_bench.mjs WEB_ROOT [takes-per-second]');
  process.exit(2);
}
const RATE = Number(rateArg) || 40;

const { text, sentences } = novel();
const manuscript = { ok: true, title: 'long-night', author: '', chapters: [{ title: '', text }] };
const saved = `const docs = new Map();
  for (const c of window.OVMock.calls) if (c.op === 'bookSave') docs.set(c.args.id, c.args.json);
  window.OVMock.calls = window.OVMock.calls.filter((c) => c.op !== 'bookSave' && c.op !== 'synth');
  for (const [id, json] of docs) window.OVMock.calls.push({ op: 'bookSave', args: { id, json } });
  return { books: [...docs.values()].map((j) => JSON.parse(j)).map((d) => ({ id: d.id, title: d.title, updated: d.updated, stats: d.stats })) };`;
const load = `const c = window.OVMock.calls.filter((x) => x.op === 'bookSave' && x.args.id === args.id).at(-1);
  return c ? JSON.parse(c.args.json) : {};`;
const results = [];
const report = (what, value, goal, unit) => {
  const ok = value <= goal;
  results.push(ok);
  console.log(`${what}: ${value.toFixed(unit === 'ms' ? 0 : 1)} ${unit} (goal under ${goal} ${unit}) ${ok ? 'met' : 'NOT met'}`);
};

const run = await pageRun(webRoot, { width: 1280, height: 800 });
await run.check('bench', async (page) => {
  page.on('console', (m) => process.env.OV_BENCH_LOG && console.log('page:', m.text()));
  await openPage(page, run.url, {
    prefsGet: { lang: 'en' },
    bookList: `fn:${saved}`,
    bookLoad: `fn:${load}`,
    bookPaths: { ok: true, audio: '/books/x/audio' },
    voiceList: { voices: [] },
    engines: { 'voice-fast': { installed: true }, _groups: {} },
    synth: { ok: true },
    synthPause: { ok: true },
    synthResume: { ok: true },
    importDoc: manuscript,
  });

  // Times in the page from a click until the page shows its effect (checked every frame).
  const timed = (selector, shown) => page.evaluate(async ([sel, done]) => {
    const until = new Function(`return (${done})`);
    const start = performance.now();
    document.querySelector(sel).click();
    while (!until()) await new Promise((r) => requestAnimationFrame(r));
    return performance.now() - start;
  }, [selector, shown]);

  // Import and open.
  const importMs = await timed('[data-testid="book-import"]',
    "document.querySelectorAll('#book-chapters .chapter').length === 40 && document.querySelector('#book-lines li.line')");
  const lines = await page.evaluate(() => JSON.parse(window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1).args.json)
    .chapters.reduce((n, c) => n + c.lines.length, 0));
  console.log(`novel: ${sentences} sentences, ${text.length} characters; the book has 40 chapters and ${lines} lines`);
  report('import and open', importMs, 2000, 'ms');

  // Narrate the whole book while the event loop is watched; Pause halfway.
  await watchEventLoop(page, 50);
  // OV_BENCH_PROFILE=1 prints where the page spent its time while narrating.
  const profiler = await startProfile(page);
  await page.click('[data-testid="narrate-book"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
  await page.evaluate((rate) => {
    const ids = window.OVMock.calls.filter((c) => c.op === 'synth').flatMap((c) => c.args.jobs.map((j) => j.id));
    window.__left = ids.length;
    let i = 0;
    const tick = 1000 / rate;
    let next = performance.now();
    const step = () => {
      if (window.__paused) return setTimeout(step, 20);
      const now = performance.now();
      while (next <= now && i < ids.length) {
        window.OTB.event({ event: 'voice', id: ids[i], state: 'start' });
        window.OTB.event({ event: 'voice', id: ids[i], state: 'done', samples: 48000, sr: 24000 });
        i++;
        window.__left = ids.length - i;
        next += tick;
      }
      if (i < ids.length) setTimeout(step, Math.max(0, next - performance.now()));
    };
    window.OVMock.replies.synthPause = () => { window.__paused = true; return { ok: true }; };
    window.OVMock.replies.synthResume = () => { window.__paused = false; return { ok: true }; };
    step();
  }, RATE);
  let peakMB = 0;
  let pauseMs = -1;
  const startLeft = await page.evaluate(() => window.__left);
  for (;;) {
    peakMB = Math.max(peakMB, rendererRssMB(run.browser.process?.()?.pid));
    const left = await page.evaluate(() => window.__left);
    if (pauseMs < 0 && left < startLeft / 2) {
      pauseMs = await timed('[data-testid="narrate-pause"]', "!document.querySelector('[data-testid=narrate-resume]').hidden");
      await page.waitForTimeout(500);
      await page.click('[data-testid="narrate-resume"]');
    }
    if (left === 0) break;
    await page.waitForTimeout(250);
  }
  await page.waitForFunction(() => document.querySelector('[data-testid="narrate-pause"]').hidden);
  await printProfile(profiler);
  const lag = await page.evaluate(() => window.__lag.worst);
  const long = await page.evaluate(() => window.__long.sort((a, b) => b - a).slice(0, 5));
  console.log(`narration: ${lines} takes at ${RATE} a second; longest tasks ${long.join(', ') || 'none'} ms`);
  report('worst event-loop delay while narrating', lag, 250, 'ms');
  report('click on Pause until it took effect', pauseMs, 250, 'ms');
  report('page process memory, peak', peakMB, 800, 'MB');

  // Back to the library, open the book again, scroll, edit and undo.
  await page.click('[data-testid="book-back"]');
  await page.waitForSelector('#book-cards .card');
  report('open from the library', await timed('#book-cards .card',
    "!document.querySelector('[data-testid=book-view]').hidden && document.querySelector('#book-lines li.line')"), 100, 'ms');
  // A jump to the bottom, until the chapter's last line is drawn and painted.
  const scroll = await page.evaluate(async () => {
    const start = performance.now();
    const main = document.querySelector('main');
    const { openState } = await import('./open_book.js');
    const lines = openState().book.chapters[openState().chapterIndex].lines.length;
    main.scrollTop = main.scrollHeight;
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    for (let i = 0; i < 600; i++) {
      await frame();
      const rows = document.querySelectorAll('#book-lines li.line').length;
      if (rows === lines) break;
    }
    await frame();
    return performance.now() - start;
  });
  report('jump to the end of a chapter', scroll, 500, 'ms');
  const edit = await page.evaluate(async () => {
    const area = document.querySelector('#book-lines li.line textarea');
    const start = performance.now();
    area.value += ' Edited.';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    await new Promise((r) => requestAnimationFrame(r));
    return performance.now() - start;
  });
  report('edit a line', edit, 100, 'ms');
  const undo = await page.evaluate(async () => {
    document.activeElement?.blur?.();
    const start = performance.now();
    document.querySelector('[data-testid="book-undo"]').click();
    await new Promise((r) => requestAnimationFrame(r));
    const ok = !document.querySelector('#book-lines li.line textarea').value.endsWith(' Edited.');
    return ok ? performance.now() - start : Infinity;
  });
  report('undo the edit', undo, 100, 'ms');
});
await run.finish();
console.log(results.every(Boolean) ? 'every goal met' : 'some goals not met');
