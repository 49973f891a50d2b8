// What the page holds of a book once it is closed, in headless Chromium against its stand-in
// bridge: the page's JavaScript heap (after a full collection) and its process's resident size
// at rest, with a novel imported, narrated and edited, after closing it, and after the same
// again a few times (a page that keeps closed books grows with each). The stand-in keeps the
// stored book's text, as the studio's disk would; that part is the same whatever the page holds.
//
//   node close_memory_bench.mjs WEB_ROOT [rounds=3]
// OV_PAGE_NODE: the folder whose node_modules holds playwright-core; OV_CHROMIUM: the browser.
import { pageRun, openPage } from '../../tests/page/harness.mjs';
import { novel } from './novel.mjs';
import { rendererRssMB } from './renderer_memory.mjs';

const [webRoot, roundsArg] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node close_memory_bench.mjs WEB_ROOT [rounds]');
  process.exit(2);
}
const ROUNDS = Number(roundsArg) || 3;

const { text } = novel();
const manuscript = { ok: true, title: 'long-night', author: '', chapters: [{ title: '', text }] };
// Only the last stored form of each book is kept by the stand-in, as on disk.
const saved = `const docs = new Map();
  for (const c of window.OVMock.calls) if (c.op === 'bookSave') docs.set(c.args.id, c.args.json);
  window.OVMock.calls = window.OVMock.calls.filter((c) => c.op !== 'bookSave');
  for (const [id, json] of docs) window.OVMock.calls.push({ op: 'bookSave', args: { id, json } });
  return { books: [...docs.values()].map((j) => JSON.parse(j)).map((d) => ({ id: d.id, title: d.title, updated: d.updated, stats: d.stats })) };`;
const load = `const c = window.OVMock.calls.filter((x) => x.op === 'bookSave' && x.args.id === args.id).at(-1);
  return c ? JSON.parse(c.args.json) : {};`;

const run = await pageRun(webRoot, { width: 1280, height: 800 });
await run.check('bench', async (page) => {
  await openPage(page, run.url, {
    prefsGet: { lang: 'en' },
    bookList: `fn:${saved}`,
    bookLoad: `fn:${load}`,
    bookPaths: { ok: true, audio: '/books/x/audio' },
    voiceList: { voices: [] },
    engines: { 'voice-fast': { installed: true }, _groups: {} },
    synth: { ok: true },
    synthCancel: { ok: true },
    importDoc: manuscript,
  });
  // The stand-in's record of calls other than the stored books goes: it is no part of the page.
  const atRest = async () => {
    await page.evaluate(async () => {
      const last = new Map();
      for (const c of window.OVMock.calls) if (c.op === 'bookSave') last.set(c.args.id, c);
      window.OVMock.calls = [...last.values()];
      for (let i = 0; i < 3; i++) {
        window.gc();
        await new Promise((r) => setTimeout(r, 100));
      }
    });
    await page.waitForTimeout(500);
    const heap = await page.evaluate(() => performance.memory.usedJSHeapSize / 1048576);
    const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    return { heap, rss: rendererRssMB(process.pid), nodes };
  };
  const say = (what, m) => console.log(`${what.padEnd(34)} heap ${m.heap.toFixed(1).padStart(6)} MB  process ${m.rss.toFixed(0).padStart(5)} MB  ${String(m.nodes).padStart(6)} elements`);
  say('at rest, no book', await atRest());
  for (let round = 1; round <= ROUNDS; round++) {
    if (round === 1) {
      await page.click('[data-testid="book-import"]');
    } else {
      await page.click('#book-cards .card');
    }
    await page.waitForFunction(() => document.querySelectorAll('#book-chapters .chapter').length === 40 && !!document.querySelector('#book-lines li.line'));
    // A chapter narrated, scrolled to its end, a line edited.
    await page.click('[data-testid="narrate-chapter"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
    await page.evaluate(() => {
      const ids = window.OVMock.calls.filter((c) => c.op === 'synth').flatMap((c) => c.args.jobs.map((j) => j.id));
      for (const id of ids) {
        window.OTB.event({ event: 'voice', id, state: 'start' });
        window.OTB.event({ event: 'voice', id, state: 'done', samples: 48000, sr: 24000 });
      }
    });
    await page.evaluate(async () => {
      const main = document.querySelector('main');
      for (let i = 0; i < 60; i++) {
        main.scrollTop = main.scrollHeight;
        await new Promise((r) => requestAnimationFrame(r));
      }
      const area = document.querySelector('#book-lines li.line textarea');
      area.value += ' Edited.';
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
    say(`round ${round}: the book open`, await atRest());
    await page.click('[data-testid="book-back"]');
    await page.waitForSelector('#book-cards .card');
    say(`round ${round}: after closing it`, await atRest());
  }
});
await run.finish();
