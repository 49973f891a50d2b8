// Texts of tens of megabytes through the page's import in headless Chromium against its
// stand-in bridge: a 50 MB text that is one word (refused with its reason), a 50 MB text of
// sentences without a line break, a 40 MB one-line text of news whose every sentence holds
// titles, short forms or list items, and a 40 MB one-line text of English and vowelled Arabic.
// For each: the time from the click until the book is open (or the refusal shown), the worst
// pause of the page's event loop meanwhile, and the peak memory of the page's process beside the
// text's own size (a JavaScript string of Latin letters takes a byte a character, of Arabic two).
// The studio's reply is in the page before the click, as one JSON text; the page parses it and
// hands the stored book back as one, as through the web view's bridge.
//
//   node huge_text_bench.mjs WEB_ROOT
// OV_PAGE_NODE: the folder whose node_modules holds playwright-core; OV_CHROMIUM: the browser.
import fs from 'node:fs';
import { pageRun } from '../../tests/page/harness.mjs';
import { printProfile, startProfile, watchEventLoop } from './page_watch.mjs';

const [webRoot] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node huge_text_bench.mjs WEB_ROOT');
  process.exit(2);
}

// The resident memory of this browser's renderer processes, in MB, by the process ids the
// browser names (other browsers may run on the machine).
async function rendererRssMB(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  let total = 0;
  for (const p of processInfo.filter((x) => x.type === 'renderer')) {
    try {
      total += Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${p.id}/status`, 'utf8'))?.[1] ?? 0) / 1024;
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

// Each text is made in the page, as the bridge's reply would bring it: [name, MB, maker's body].
const MB = 1024 * 1024;
const TEXTS = [
  ['50 MB that is one word', 50, `return "x".repeat(${50 * MB});`],
  ['50 MB of sentences without a line break', 50,
    `const s = "The clerk read the clause aloud, and the members agreed to it after a short debate; then he read the next one. ";
     return s.repeat(Math.ceil(${50 * MB} / s.length)).slice(0, ${50 * MB});`],
  ['40 MB of news on one line, thick with titles, short forms and numbered items', 40,
    `const s = "Sen. Whitlock met Lt. Col. Baines at 9 a.m. on Elm Ave. in the U.S. It rained. The Atlas Mfg. Co. Foundry paid 3 lbs. 6 oz. of tea to Acme Inc. The firm grew. Do this: 1. Read chapter 2. 2. Stop. \\"Please!\\" Ruth begged. ";
     return s.repeat(Math.ceil(${40 * MB} / s.length)).slice(0, ${40 * MB});`],
  ['40 MB on one line, English and vowelled Arabic', 40,
    `const s = "The lantern keeper climbed the stairs of the old tower with a heavy heart. وَالشَّمْسِ وَضُحَاهَا وَالْقَمَرِ إِذَا تَلَاهَا ﴿١﴾ ";
     return s.repeat(Math.ceil(${40 * MB} / s.length)).slice(0, ${40 * MB});`],
];

const run = await pageRun(webRoot, { width: 1280, height: 800 });
const cdp = await run.browser.newBrowserCDPSession();
const only = process.env.OV_BENCH_ONLY ?? '';
const results = [];
for (const [name, size, maker] of TEXTS.filter(([n]) => n.includes(only))) {
  await run.check(name, async (page) => {
    // The studio's side of the bridge as the web view has it: each call's arguments arrive as
    // one JSON text, each reply leaves as one; a stored book is kept as its size only.
    await page.addInitScript(() => {
      const replies = {
        prefsGet: { lang: 'en' }, bookList: { books: [] }, bookPaths: { ok: true, audio: '/a' }, voiceList: { voices: [] },
        engines: { 'voice-fast': { installed: true }, _groups: {} }, appInfo: { version: '0' }, ready: { ok: true },
      };
      window.__saved = [];
      window.webkit = { messageHandlers: { ot: { postMessage: async ({ op, args }) => {
        if (op === 'importDoc') return window.__replyText;
        if (op === 'bookSave') {
          window.__saved.push(args.length);
          return '{"ok":true}';
        }
        return JSON.stringify(replies[op] ?? { ok: false });
      } } } };
    });
    await page.goto(`${run.url}/index.html`);
    await page.waitForSelector('body[data-ready="true"]');
    await page.evaluate((body) => {
      window.__replyText = JSON.stringify({ ok: true, title: 'huge', file: 'huge.txt', chapters: [{ title: '', text: new Function(body)() }] });
    }, maker);
    await watchEventLoop(page, 10);
    // OV_BENCH_PROFILE=1 prints where the page spent its time.
    const profiler = await startProfile(page);
    const base = await rendererRssMB(cdp);
    let peak = base;
    const started = Date.now();
    await page.evaluate(() => { window.__start = performance.now(); document.querySelector('[data-testid="book-import"]').click(); });
    for (;;) {
      peak = Math.max(peak, await rendererRssMB(cdp));
      const over = await page.evaluate(() => {
        const open = !document.querySelector('[data-testid="book-view"]').hidden;
        const refused = !document.getElementById('library-notice').hidden;
        return open || refused ? { open, notice: document.getElementById('library-notice').textContent, ms: performance.now() - window.__start } : null;
      });
      if (over) {
        const facts = await page.evaluate(() => ({
          worst: window.__lag.worst,
          long: window.__long.sort((a, b) => b - a).slice(0, 6),
          saved: window.__saved.at(-1) ?? 0,
          lines: Number(document.querySelector('#book-progress')?.max ?? 0),
        }));
        const what = over.open ? `opened with ${facts.lines} lines (the stored book ${(facts.saved / MB).toFixed(0)} MB)` : `refused: ${over.notice}`;
        console.log(`${name}: ${what}`);
        console.log(`  click to ${over.open ? 'open book' : 'refusal'}: ${(over.ms / 1000).toFixed(1)} s (${(over.ms / size).toFixed(0)} ms a MB)`);
        console.log(`  worst pause of the page's event loop: ${facts.worst.toFixed(0)} ms (longest tasks ${facts.long.join(', ')} ms)`);
        // The text's own size in the page: a byte a character for Latin letters, two with Arabic.
        const bytes = size * (/Arabic/.test(name) ? 2 : 1);
        console.log(`  page process memory: ${base.toFixed(0)} MB before (the reply already in it), ${peak.toFixed(0)} MB at the peak: ` +
          `${(peak - base).toFixed(0)} MB more, ${((peak - base) / bytes).toFixed(1)} × the text's ${bytes} MB`);
        results.push({ name, ms: over.ms, worst: facts.worst, peak, base, size });
        await printProfile(profiler, '    ');
        break;
      }
      if (Date.now() - started > 15 * 60 * 1000) throw new Error('no book and no refusal after 15 minutes');
      await new Promise((r) => setTimeout(r, 100));
    }
  });
}
await run.finish();
