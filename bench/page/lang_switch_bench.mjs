// A change of the page's language with a long book open, in headless Chromium against the
// stand-in bridge: a book of 700 lines in five chapters, its first chapter (170 lines) chosen and
// scrolled down to a line with its text being edited, switched English → Arabic → English a
// few rounds from Settings. Prints the median of each way beside its goal, the longest task,
// and what the page asked the studio for during the switches. The stand-in studio answers each
// request after `answer-ms` (the studio reads its disk for many of them).
//
//   node lang_switch_bench.mjs WEB_ROOT [rounds=5] [answer-ms=0]
// OV_PAGE_NODE: the folder whose node_modules holds playwright-core; OV_CHROMIUM: the browser.
// OV_BENCH_PROFILE=1 prints where the page spent its time during the switches.
import { pageRun, openLibrary, showBook } from '../../tests/page/harness.mjs';
import { printProfile, startProfile, watchEventLoop } from './page_watch.mjs';

const [webRoot, roundsArg, answerArg] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node lang_switch_bench.mjs WEB_ROOT [rounds]');
  process.exit(2);
}
const ROUNDS = Number(roundsArg) || 5;
const ANSWER_MS = Number(answerArg) || 0;
const GOAL_MS = 500;
const CHAPTERS = [170, 140, 130, 130, 130];

// Sentences of 8–22 words from a small list, the same on every run.
function longBook() {
  let seed = 11;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const words = ('the lantern keeper climbed stairs of old tower with heavy heart wind said otherwise sea below was ' +
    'black and restless light above turned slowly as it had every night for forty years harbour woke').split(' ');
  const sentence = () => {
    const ws = Array.from({ length: 8 + rand(15) }, () => words[rand(words.length)]);
    ws[0] = ws[0][0].toUpperCase() + ws[0].slice(1);
    return `${ws.join(' ')}.`;
  };
  return {
    version: 1, id: 'night', title: 'The Long Night', author: 'Bench Writer', lang: 'en', sid: 0,
    chapters: CHAPTERS.map((n, c) => ({
      id: `c${c + 1}`, title: `Chapter ${c + 1}`, lang: 'en',
      lines: Array.from({ length: n }, (_, l) => ({
        id: `c${c + 1}l${l + 1}`, text: sentence(), status: l % 3 === 0 ? 'done' : 'new',
      })),
    })),
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = [];
const report = (what, value) => {
  const ok = value <= GOAL_MS;
  results.push(ok);
  console.log(`${what}: ${value.toFixed(0)} ms (goal under ${GOAL_MS} ms) ${ok ? 'met' : 'NOT met'}`);
};

const run = await pageRun(webRoot, { width: 1280, height: 800 });
await run.check('bench', async (page) => {
  const book = longBook();
  await openLibrary(page, run.url, [book], {
    prefsGet: { lang: 'en' },
    prefsSet: { ok: true },
    appInfo: { platform: 'linux', version: '1.0', threads: 8, booksDir: '/books', enginesDir: '/engines' },
  });
  await showBook(page, 'night');
  // Down to line 120 of the first chapter, its text being edited.
  await page.evaluate(async () => {
    const { lineRowOf } = await import('./views/book.js');
    lineRowOf('c1l120').scrollIntoView();
    lineRowOf('c1l120').querySelector('textarea').focus();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
  const rows = await page.evaluate(() => document.querySelectorAll('#book-lines li.line').length);
  console.log(`book: ${CHAPTERS.reduce((a, b) => a + b)} lines in ${CHAPTERS.length} chapters; ` +
    `the chosen one ${CHAPTERS[0]} lines, ${rows} rows drawn`);

  // From here on every answer takes its time, and the answers awaited are counted.
  await page.evaluate((ms) => {
    const replies = window.OVMock.replies;
    window.__awaited = 0;
    for (const [op, r] of Object.entries(replies)) {
      replies[op] = async (args) => {
        window.__awaited++;
        await new Promise((done) => setTimeout(done, ms));
        window.__awaited--;
        return typeof r === 'function' ? r(args) : r;
      };
    }
  }, ANSWER_MS);
  await watchEventLoop(page, 50);
  await page.evaluate(() => { window.OVMock.calls = []; });
  const profiler = await startProfile(page);
  // From the change in Settings until the page is done with it: its handler ended, no answer
  // of the studio is awaited, and a frame was drawn with nothing asked since the one before
  // (the time of that frame before is taken).
  const switchTo = (lang) => page.evaluate(async (l) => {
    const select = document.getElementById('pref-lang');
    const start = performance.now();
    select.value = l;
    await select.onchange();
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
    let asked = -1;
    let end = performance.now();
    for (;;) {
      await frame();
      const now = window.OVMock.calls.length;
      if (window.__awaited === 0 && now === asked) break;
      asked = window.__awaited === 0 ? now : -1;
      end = performance.now();
    }
    if (document.documentElement.lang !== l) throw new Error(`the page did not switch to ${l}`);
    return end - start;
  }, lang);
  const toArabic = [];
  const toEnglish = [];
  for (let i = 0; i < ROUNDS; i++) {
    toArabic.push(await switchTo('ar'));
    toEnglish.push(await switchTo('en'));
  }
  await printProfile(profiler);
  console.log(`English → Arabic: ${toArabic.map((x) => x.toFixed(0)).join(', ')} ms`);
  console.log(`Arabic → English: ${toEnglish.map((x) => x.toFixed(0)).join(', ')} ms`);
  report('switch to Arabic, median', median(toArabic));
  report('switch to English, median', median(toEnglish));
  const long = await page.evaluate(() => Math.max(0, ...window.__long));
  console.log(`longest task during the switches: ${long} ms`);
  const asked = await page.evaluate(() => {
    const n = {};
    for (const c of window.OVMock.calls) n[c.op] = (n[c.op] ?? 0) + 1;
    return n;
  });
  console.log(`asked of the studio in ${ROUNDS * 2} switches: ${Object.entries(asked).map(([op, k]) => `${op} ${k}`).join(', ')}`);
});
await run.finish();
console.log(results.every(Boolean) ? 'every goal met' : 'some goals not met');
