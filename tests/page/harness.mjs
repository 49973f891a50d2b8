// Runs named checks against the page in headless Chromium: the page's folder served over local
// HTTP, each check in a fresh browser context, a page error or a console error failing the check.
//   const run = await pageRun(webRoot); await run.check(name, async (page) => …); await run.finish();
// OV_PAGE_NODE: the folder whose node_modules holds playwright-core; OV_CHROMIUM: the browser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { startServer } from './static_server.mjs';

// The page's folder given to the test script `script` on its command line, and the folder its
// screenshots go to (OV_TEST_ARTIFACTS/page, made here; '' when none is asked for).
export function pageArgs(script) {
  const [webRoot] = process.argv.slice(2);
  if (!webRoot) {
    console.error(`usage: node ${script} WEB_ROOT`);
    process.exit(2);
  }
  const artifacts = process.env.OV_TEST_ARTIFACTS ? path.join(process.env.OV_TEST_ARTIFACTS, 'page') : '';
  if (artifacts) fs.mkdirSync(artifacts, { recursive: true });
  return { webRoot, artifacts };
}

export async function pageRun(webRoot, viewport = { width: 1400, height: 1000 }) {
  const nodeDir = process.env.OV_PAGE_NODE ?? path.dirname(new URL(import.meta.url).pathname);
  let chromium;
  try {
    ({ chromium } = createRequire(path.join(nodeDir, 'package.json'))('playwright-core'));
  } catch {
    console.error(`playwright-core is not installed under ${nodeDir}: run tools/install-deps`);
    process.exit(1);
  }
  const server = await startServer(webRoot);
  const browser = await chromium.launch({
    executablePath: process.env.OV_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--enable-precise-memory-info', '--js-flags=--expose-gc'],
  });
  const failures = [];
  return {
    url: server.url,
    browser,
    // expectedConsole: patterns of console errors the check provokes on purpose.
    async check(name, fn, size = viewport, { expectedConsole = [] } = {}) {
      const context = await browser.newContext({ viewport: size });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('console', (m) => {
        if (m.type() !== 'error') return;
        const where = m.location().url ?? '';
        // Chromium cannot load the studio's own scheme (covers, takes): the stand-in bridge
        // hands out such addresses as the studio does.
        if (where.startsWith('ov:') && /ERR_UNKNOWN_URL_SCHEME/.test(m.text())) return;
        if (expectedConsole.some((re) => re.test(m.text()))) return;
        errors.push(`console: ${m.text()} at ${where}`);
      });
      try {
        await fn(page);
        assert.deepEqual(errors, [], 'the page threw or logged an error');
        console.log(`ok - ${name}`);
      } catch (err) {
        failures.push(name);
        console.log(`FAIL - ${name}\n${err.stack ?? err}`);
      } finally {
        await context.close();
      }
    },
    async finish() {
      await browser.close();
      server.close();
      if (failures.length) {
        console.log(`${failures.length} failed: ${failures.join('; ')}`);
        process.exit(1);
      }
    },
  };
}

// Opens the page with the stand-in bridge answering `replies` ({op: reply or function}); `kept`
// is more the stand-in holds (window.OVMock's other fields).
export async function openPage(page, url, replies, kept = {}) {
  await page.addInitScript(({ r, k }) => {
    const fns = {};
    for (const [op, body] of Object.entries(r.fns)) fns[op] = new Function('args', body);
    window.OVMock = { ...k, replies: { ...r.values, ...fns }, calls: [] };
  }, { r: splitReplies(replies), k: kept });
  await loadPage(page, url);
}

// Replies that are functions travel as their bodies.
function splitReplies(replies) {
  const values = {};
  const fns = {};
  for (const [op, r] of Object.entries(replies)) {
    if (typeof r === 'string' && r.startsWith('fn:')) fns[op] = r.slice(3);
    else values[op] = r;
  }
  return { values, fns };
}

// Loads the page from `url` and waits until it says it is ready.
export async function loadPage(page, url) {
  await page.goto(`${url}/index.html`);
  await page.waitForSelector('body[data-ready="true"]');
}

// What the stand-in studio answers about an open book's files and saves, the voices and a
// narration run, where a test has nothing else to say.
export const BOOK_REPLIES = {
  bookPaths: { ok: true, audio: '/books/x/audio' },
  bookSave: { ok: true },
  voiceList: { voices: [] },
  engines: { 'voice-fast': { installed: true }, _groups: {} },
  synth: { ok: true },
  synthCancel: { ok: true },
};

// Opens the page with the stand-in studio keeping a library of `books` in window.OVMock.listed
// (a test may add to it): the library lists them, a book loads as last stored or else as
// listed, and every take asked about is there. `replies` adds to or replaces these answers.
export async function openLibrary(page, url, books, replies = {}) {
  await openPage(page, url, {
    ...BOOK_REPLIES,
    bookList: 'fn:return { books: window.OVMock.listed.map((d) => ({ id: d.id, title: d.title, author: d.author })) };',
    bookLoad: `fn:const saved = window.OVMock.calls.filter((c) => c.op === 'bookSave' && c.args.id === args.id).at(-1);
      return saved ? JSON.parse(saved.args.json) : window.OVMock.listed.find((d) => d.id === args.id) ?? {};`,
    filesExist: 'fn:return Object.fromEntries(args.files.map((f) => [f, true]));',
    ...replies,
  }, { listed: books });
}

// A book of `chapters` chapters of `lines` lines each, none narrated unless `status(c, l)`
// gives a line more fields.
export function linesBook(id, chapters, lines, status = () => ({})) {
  return {
    version: 1, id, title: `Book ${id}`, author: 'A. Writer', lang: 'en', sid: 0,
    chapters: Array.from({ length: chapters }, (_, c) => ({
      id: `c${c + 1}`, title: `Chapter ${c + 1}`, lang: 'en',
      lines: Array.from({ length: lines }, (_, l) => ({
        id: `c${c + 1}l${l + 1}`, text: `Line ${l + 1} of chapter ${c + 1}, with a few words more.`, status: 'new',
        ...status(c, l),
      })),
    })),
  };
}

// Opens book `id` from its card in the library and waits for the book's view.
export async function showBook(page, id) {
  await page.click(`[data-testid="book-${id}"]`);
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
}

// Switches the page's language with its button and waits until the page speaks the other one.
export async function switchLanguage(page) {
  const before = await page.evaluate(() => document.documentElement.lang);
  await page.click('[data-testid="lang-toggle"]');
  await page.waitForFunction((b) => document.documentElement.lang !== b, before);
}

// Small probes the run and book checks share.
// The ops the page called so far with these arguments, in order.
export const calls = (page, op) => page.evaluate((o) => window.OVMock.calls.filter((c) => c.op === o).map((c) => c.args), op);
// An element's text without the direction isolates the page puts around names and paths.
export const plain = async (page, testid) => (await page.locator(`[data-testid="${testid}"]`).textContent()).replace(/[\u2066-\u2069]/g, '');
export const hidden = (page, testid) => page.isHidden(`[data-testid="${testid}"]`);
// A voice event from the studio, and a take done for request `id`.
export const voice = (page, id, state, more = {}) => page.evaluate(([i, s, m]) => window.OTB.event({ event: 'voice', id: i, state: s, ...m }), [id, state, more]);
export const done = (page, id) => voice(page, id, 'done', { samples: 24000, sr: 24000 });
// Two frames: whatever the page draws once a frame has been drawn.
// The cursor put in a line's text at `at` (the end when null).
export async function caret(page, id, at = null) {
  await page.focus(`[data-testid="line-text-${id}"]`);
  await page.evaluate(([i, a]) => {
    const area = document.querySelector(`[data-testid="line-text-${i}"]`);
    const p = a ?? area.value.length;
    area.setSelectionRange(p, p);
  }, [id, at]);
}

export const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Goes back to the library and opens book `id` again, waiting for the page to ask the studio
// for it once more.
export async function openBook(page, id) {
  const before = await page.evaluate((i) => window.OVMock.calls.filter((c) => c.op === 'bookOpen' && c.args.id === i).length, id);
  if (await page.isVisible('[data-testid="book-back"]')) await page.click('[data-testid="book-back"]');
  else await page.click('[data-testid="tab-library"]');
  await showBook(page, id);
  await page.waitForFunction(([i, n]) => window.OVMock.calls.filter((c) => c.op === 'bookOpen' && c.args.id === i).length > n, [id, before]);
}

// A stand-in studio's speech queue, as an init script (page.addInitScript(speechQueue, {takeMs})),
// put in window.OVStudio for the test's own stand-in to add to: each line takes `takeMs`, is told
// "start" and then "done" ("error" for the next `failNext` lines), and lands in `spoken` or
// `failed`; `note(entry)` hears each request ({op, jobs, paused}, {op}, {op, ids}).
export function speechQueue({ takeMs }) {
  // `allowed`: how many takes may end; the take after them stays in the worker until allow()
  // lets it end, so a check can hold a line in the worker however slow the machine is.
  const s = { queue: [], current: null, paused: false, spoken: [], failed: [], failNext: 0, allowed: Infinity, note: () => {} };
  const tell = (ev) => window.OTB.event({ event: 'voice', engine: 'fast', ...ev });
  let parked = null;
  const pump = () => {
    if (s.paused || s.current || !s.queue.length) return;
    const job = s.current = s.queue.shift();
    tell({ id: job.id, state: 'start' });
    const end = () => {
      if (s.current !== job) return;
      if (s.spoken.length + s.failed.length >= s.allowed) return void (parked = end);
      s.current = null;
      if (s.failNext > 0) {
        s.failNext--;
        s.failed.push(job.id);
        tell({ id: job.id, state: 'error', ok: false, error: 'no audio' });
      } else {
        s.spoken.push(job.id);
        tell({ id: job.id, state: 'done', ok: true, samples: 24000, sr: 24000 });
      }
      pump();
    };
    setTimeout(end, takeMs);
  };
  s.allow = (n) => {
    s.allowed += n;
    const end = parked;
    parked = null;
    end?.();
  };
  s.idle = () => !s.current && !s.queue.length;
  s.synth = (args) => {
    s.note({ op: 'synth', jobs: args.jobs.length, paused: s.paused });
    s.queue.push(...args.jobs);
    setTimeout(pump, 0);
    return { ok: true, queued: args.jobs.length };
  };
  s.pause = () => {
    s.note({ op: 'pause' });
    s.paused = true;
    return { ok: true, busy: s.current?.id ?? '' };
  };
  s.resume = () => {
    s.note({ op: 'resume' });
    s.paused = false;
    setTimeout(pump, 0);
    return { ok: true };
  };
  s.cancel = (args) => {
    const ids = new Set(args.ids ?? []);
    s.note({ op: 'cancel', ids: ids.size });
    s.queue = s.queue.filter((j) => !ids.has(j.id));
    if (s.current && ids.has(s.current.id)) s.current = null;
    setTimeout(pump, 0);
    return { ok: true };
  };
  window.OVStudio = s;
}

// The replies that send a test's stand-in studio (window.OVStudio) the library's reads and writes,
// and its speech queue's requests.
export const STORE_REPLIES = {
  bookLoad: 'fn:return window.OVStudio.load(args);',
  bookSave: 'fn:return window.OVStudio.save(args);',
  filesExist: 'fn:return Object.fromEntries(args.files.map((f) => [f, true]));',
};
export const SPEECH_REPLIES = {
  synth: 'fn:return window.OVStudio.synth(args);',
  synthPause: 'fn:return window.OVStudio.pause();',
  synthResume: 'fn:return window.OVStudio.resume();',
  synthCancel: 'fn:return window.OVStudio.cancel(args);',
};
