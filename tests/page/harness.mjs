// Runs named checks against the page in headless Chromium: the page's folder served over local
// HTTP, each check in a fresh browser context, a page error or a console error failing the check.
//   const run = await pageRun(webRoot); await run.check(name, async (page) => …); await run.finish();
// OV_PAGE_NODE: the folder whose node_modules holds playwright-core; OV_CHROMIUM: the browser.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { startServer } from './static_server.mjs';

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

// Opens the page with the stand-in bridge answering `replies` ({op: reply or function}).
export async function openPage(page, url, replies) {
  await page.addInitScript((r) => {
    const fns = {};
    for (const [op, body] of Object.entries(r.fns)) fns[op] = new Function('args', body);
    window.OVMock = { replies: { ...r.values, ...fns }, calls: [] };
  }, splitReplies(replies));
  await page.goto(`${url}/index.html`);
  await page.waitForSelector('body[data-ready="true"]');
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
