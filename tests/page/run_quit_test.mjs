// A quit during a run, in headless Chromium against a stand-in studio whose reads and writes of
// the library's documents land a moment after they are asked for: the page's part of the quit
// handshake (the script the studio runs) ends only once every take whose event came before it is
// in its stored book, those of a closed book too, with no book open or with another one open.
//
//   node run_quit_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BOOK_REPLIES, done, linesBook as book, openBook, openPage, pageArgs, pageRun, STORE_REPLIES } from './harness.mjs';

const { webRoot } = pageArgs('run_quit_test.mjs');

// The script the studio runs on the page when it quits, as the shell holds it.
const header = fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '../../app/shell/close_quit.h'), 'utf8');
const quitScript = [...header.match(/kQuitScript =([^;]*(?:;[^;]*)*?);\n/)[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)]
  .map((m) => JSON.parse(`"${m[1]}"`)).join('');

// The library's documents, each read or written `ioMs` after it was asked for.
function studio({ ioMs, books }) {
  const docs = new Map(books.map((b) => [b.id, JSON.stringify(b)]));
  const later = (fn) => new Promise((resolve) => setTimeout(() => resolve(fn()), ioMs));
  window.OVStudio = {
    load: (args) => later(() => (docs.has(args.id) ? JSON.parse(docs.get(args.id)) : {})),
    save: (args) => later(() => (docs.set(args.id, args.json), { ok: true })),
    list: () => ({ books: [...docs.keys()].map((id) => ({ id, title: JSON.parse(docs.get(id)).title })) }),
    stored: (id) => JSON.parse(docs.get(id)),
  };
}

const statuses = (page, id) => page.evaluate((b) => window.OVStudio.stored(b).chapters.flatMap((c) => c.lines.map((l) => l.status)), id);

const run = await pageRun(webRoot);
try {
  const cases = [
    { name: 'no book open', leave: (page) => page.click('[data-testid="book-back"]') },
    { name: 'another book open', leave: (page) => openBook(page, 't2') },
  ];
  for (const { name, leave } of cases) {
    await run.check(`the takes of a closed book that land just before a quit are in its stored book after it (${name})`, async (page) => {
      await page.addInitScript(studio, { ioMs: 250, books: [book('t1', 1, 4), book('t2', 1, 2)] });
      await openPage(page, run.url, {
        ...BOOK_REPLIES,
        prefsGet: { lang: 'en' },
        bookList: 'fn:return window.OVStudio.list();',
        ...STORE_REPLIES,
      });
      await openBook(page, 't1');
      await page.click('[data-testid="narrate-book"]');
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
      await leave(page);
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookOpen' && c.args.open === false));
      // The first take's write is under way when the next two land; the quit comes right after.
      await done(page, 't1/c1l1');
      await done(page, 't1/c1l2');
      await done(page, 't1/c1l3');
      const start = Date.now();
      assert.equal(await page.evaluate((s) => new Function(`return (async () => { ${s} })();`)(), quitScript), 1);
      assert.ok(Date.now() - start < 3000, 'the page answers the quit within its limit');
      assert.deepEqual(await statuses(page, 't1'), ['done', 'done', 'done', 'queued']);
    });
  }
} finally {
  await run.finish();
}
