// A technical book and a novel, in English and in Arabic (structured_books.mjs), made into HTML,
// EPUB, Word and ODT by pandoc, read by the studio's reader (ov-import-dump) and cut by the page
// in headless Chromium. In every form: the book's chapters, no more (sections, notes, figures
// and code stay in their chapter), every word of the book in the chapter titles and lines, in
// order, once (a code line that starts with "# " is a line, not a heading), no chapter titled
// by a command, a caption, a note's title or a number alone. An EPUB whose title has an
// apostrophe written as a character reference shows the apostrophe. Prints each form's figures.
//
//   node structured_book_test.mjs WEB_ROOT OV_IMPORT_DUMP
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pageRun } from './harness.mjs';
import { badChapterTitle, figurePng, structuredBooks } from './structured_books.mjs';

const [webRoot, importDump] = process.argv.slice(2);
if (!webRoot || !importDump) {
  console.error('usage: node structured_book_test.mjs WEB_ROOT OV_IMPORT_DUMP');
  process.exit(2);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-structured-book-'));
fs.writeFileSync(path.join(dir, 'figure.png'), figurePng());
const read = (file) => {
  const m = JSON.parse(execFileSync(importDump, [file], { maxBuffer: 1 << 28 }).toString());
  assert.equal(m.error, undefined, `${path.basename(file)}: read`);
  return { ...m, ok: true, file: path.basename(file), path: file };
};
const imports = [];
for (const book of structuredBooks()) {
  const base = book.name.replace(/\s+/g, '-');
  fs.writeFileSync(path.join(dir, `${base}.md`), book.markdown);
  for (const [form, ext, extra] of [['HTML', 'html', ['-s']], ['EPUB', 'epub', ['--epub-chapter-level=2']],
    ['EPUB of one file', 'epub', []], ['Word', 'docx', []], ['ODT', 'odt', []]]) {
    const name = `${base}${extra.length || ext !== 'epub' ? '' : '-one'}.${ext}`;
    execFileSync('pandoc', ['-f', 'markdown-smart', ...extra, '-o', name, `${base}.md`], { cwd: dir });
    imports.push({ book, form, m: read(path.join(dir, name)) });
  }
}
// The apostrophe of an EPUB's title, as character references in its package document.
const quoted = path.join(dir, 'quoted.md');
fs.writeFileSync(quoted, '---\ntitle: "The Keeper\'s Log"\nauthor: "Ann O\'Neill"\n---\n\n# One\n\nThe lamp was lit at dusk and put out at dawn, every day of the year.\n');
execFileSync('pandoc', ['-f', 'markdown-smart', '-o', path.join(dir, 'quoted.epub'), quoted]);
const quotedEpub = read(path.join(dir, 'quoted.epub'));

const words = (text) => text.split(/\s+/).filter(Boolean);

const run = await pageRun(webRoot);
await run.check('each form of the structured books gives the book\'s chapters, every word once and in order, and no title that is a command, caption, note or number', async (page) => {
  await page.goto(`${run.url}/index.html`);
  const failures = [];
  for (const { book, form, m } of imports) {
    const got = await page.evaluate(async (x) => {
      const { bookFromManuscript } = await import('./book.js');
      const doc = bookFromManuscript(x, 'b1');
      return { title: doc.title, chapters: doc.chapters.map((c) => ({ title: c.title, lines: c.lines.map((l) => l.text) })) };
    }, m);
    const label = `${book.name}, ${form}`;
    const titles = got.chapters.map((c) => c.title);
    // A part's title goes before its first chapter's, with a dash between.
    const seen = got.chapters.flatMap((c) => [...words(c.title), ...c.lines.flatMap(words)]).filter((w) => w !== '—');
    console.log(`${label}: ${got.chapters.length} chapters of ${book.chapters.length} (${titles.join(' | ')}), ` +
      `${seen.length} words of ${book.words.length}`);
    try {
      assert.equal(got.title, book.title, `${label}: title`);
      assert.equal(got.chapters.length, book.chapters.length, `${label}: chapters ${titles.join(' | ')}`);
      for (const t of titles) assert.ok(!badChapterTitle(t), `${label}: chapter titled "${t}"`);
      got.chapters.forEach((c, i) => assert.ok(c.title.includes(book.chapters[i].title), `${label}: chapter ${i + 1} "${c.title}"`));
      assert.deepEqual(seen, book.words, `${label}: every word in order, once`);
      for (const code of book.chapters.flatMap((c) => c.blocks.filter((b) => b.kind === 'code').flatMap((b) => b.text))) {
        assert.ok(got.chapters.some((c) => c.lines.includes(code)), `${label}: the code line "${code}" is a line of its own`);
      }
    } catch (e) {
      failures.push(e.message);
    }
  }
  const quotedBook = await page.evaluate(async (x) => (await import('./book.js')).bookFromManuscript(x, 'b2'), quotedEpub);
  console.log(`EPUB with an apostrophe: "${quotedBook.title}" by "${quotedBook.author}"`);
  if (quotedBook.title !== 'The Keeper\'s Log' || quotedBook.author !== 'Ann O\'Neill') {
    failures.push(`EPUB title and author: "${quotedBook.title}", "${quotedBook.author}"`);
  }
  assert.deepEqual(failures, []);
});
await run.finish();
fs.rmSync(dir, { recursive: true, force: true });
