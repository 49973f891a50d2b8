// Opening a long book from the library in headless Chromium against the page's stand-in bridge:
// books of 7,226 lines (30 chapters, and one chapter) and of 37,000 lines. For each: the time
// from the click on its card to the first frame that shows the book, to the first frame after
// which the page answers a click at once (the end of the last long task of the opening), and
// the longest task of the opening. Prints each figure beside its goal.
//
//   node open_bench.mjs WEB_ROOT
// OV_PAGE_NODE: the folder whose node_modules holds playwright-core; OV_CHROMIUM: the browser.
import { pageRun, openLibrary } from '../../tests/page/harness.mjs';
import { printProfile, startProfile } from './page_watch.mjs';

const [webRoot] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node open_bench.mjs WEB_ROOT');
  process.exit(2);
}

const WORDS = 'the lantern keeper climbed the stairs of the old tower with a heavy heart and the wind said otherwise'.split(' ');
function book(id, chapters, lines) {
  let n = 0;
  const per = Math.ceil(lines / chapters);
  return {
    version: 1, id, title: `Long ${id}`, author: 'Bench Writer', lang: 'en', sid: 0,
    chapters: Array.from({ length: chapters }, (_, c) => ({
      id: `c${c + 1}`, title: `Chapter ${c + 1}`, lang: 'en',
      lines: Array.from({ length: Math.min(per, lines - c * per) }, (_, l) => {
        n++;
        const words = Array.from({ length: 8 + ((n * 7) % 15) }, (_, w) => WORDS[(n + w * 3) % WORDS.length]).join(' ');
        return { id: `c${c + 1}l${l + 1}`, text: `${words[0].toUpperCase()}${words.slice(1)}.`, status: n % 3 ? 'done' : 'new', seconds: 3 };
      }),
    })),
  };
}

const BOOKS = [['7,226 lines in 30 chapters', book('a', 30, 7226)], ['7,226 lines in one chapter', book('b', 1, 7226)],
               ['37,000 lines in 60 chapters', book('c', 60, 37000)]];
const results = [];
const report = (what, value, goal) => {
  const ok = value <= goal;
  results.push(ok);
  console.log(`  ${what}: ${value.toFixed(0)} ms (goal under ${goal} ms) ${ok ? 'met' : 'NOT met'}`);
};

const run = await pageRun(webRoot, { width: 1280, height: 800 });
for (const [name, doc] of BOOKS) {
  await run.check(name, async (page) => {
    await openLibrary(page, run.url, [doc], { prefsGet: { lang: 'en' } });
    await page.waitForSelector(`[data-testid="book-${doc.id}"]`);
    const profiler = await startProfile(page);
    const figures = await page.evaluate(async (id) => {
      const long = [];
      const watch = new PerformanceObserver((list) => long.push(...list.getEntries().map((e) => [e.startTime, e.duration])));
      watch.observe({ type: 'longtask' });
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const start = performance.now();
      document.querySelector(`[data-testid="book-${id}"]`).click();
      while (document.getElementById('view-book').hidden || !document.querySelector('#book-lines li.line')) await frame();
      const shown = performance.now() - start;
      // Quiet for a second: the opening's work is done.
      await new Promise((r) => setTimeout(r, 1500));
      watch.disconnect();
      const after = long.filter(([t]) => t >= start);
      const interactive = Math.max(shown, ...after.map(([t, d]) => t + d - start));
      return { shown, interactive, longest: Math.max(0, ...after.map(([, d]) => d)) };
    }, doc.id);
    console.log(name);
    report('first frame of the book', figures.shown, 500);
    report('answers a click from', figures.interactive, 500);
    report('longest task of the opening', figures.longest, 100);
    await printProfile(profiler);
  });
}
await run.finish();
process.exit(results.every(Boolean) ? 0 : 1);
