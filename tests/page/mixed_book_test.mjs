// One mixed book (mixed_book.mjs) in every form a person imports it in: Markdown, a plain-text
// e-text, and the Markdown made into Word and EPUB by pandoc, each read by the studio's own
// manuscript reader (ov-import-dump) and cut by the page in headless Chromium. Every form must
// give the same chapters and lines; no line may be longer than the bound; no English line may
// end mid-sentence unless it was cut for length; every word of the book must be in the lines,
// in order, once; every Arabic paragraph's lines go out with "ar" and every English one's with
// "en". Prints the figures of each form.
//
//   node mixed_book_test.mjs WEB_ROOT OV_IMPORT_DUMP
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pageRun } from './harness.mjs';
import { mixedBook } from './mixed_book.mjs';

const [webRoot, importDump] = process.argv.slice(2);
if (!webRoot || !importDump) {
  console.error('usage: node mixed_book_test.mjs WEB_ROOT OV_IMPORT_DUMP');
  process.exit(2);
}

const book = mixedBook();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-mixed-book-'));
const files = { Markdown: 'Two Shores.md', 'plain text': 'Two Shores.txt', Word: 'Two Shores.docx', EPUB: 'Two Shores.epub' };
fs.writeFileSync(path.join(dir, files.Markdown), book.markdown);
fs.writeFileSync(path.join(dir, files['plain text']), book.etext);
for (const form of ['Word', 'EPUB']) {
  execFileSync('pandoc', ['-f', 'markdown', '-o', path.join(dir, files[form]), path.join(dir, files.Markdown)]);
}
// What the studio's reader hands the page, with the file's name and path as an import adds them.
const manuscripts = Object.entries(files).map(([form, name]) => {
  const file = path.join(dir, name);
  const m = JSON.parse(execFileSync(importDump, [file], { maxBuffer: 1 << 28 }).toString());
  assert.equal(m.error, undefined, `${form}: read`);
  return [form, { ...m, ok: true, file: name, path: file }];
});

const words = (text) => text.split(/\s+/).filter(Boolean);
const sourceWords = book.chapters.flatMap((c) => c.paragraphs.flatMap((p) => words(p.text)));

const run = await pageRun(webRoot);
await run.check('the mixed book gives the same chapters and lines from every form, within the bound, in whole sentences and in each paragraph\'s language', async (page) => {
  await page.goto(`${run.url}/index.html`);
  const cut = [];
  for (const [form, m] of manuscripts) {
    const got = await page.evaluate(async (x) => {
      const { bookFromManuscript, synthJob } = await import('./book.js');
      const { narrationVoice } = await import('./voices.js');
      const { LINE_BOUND, lineLength } = await import('./narration_lines.js');
      const { scriptLang } = await import('./manuscript_text.js');
      const doc = bookFromManuscript(x, 'b1');
      const available = [{ key: 'fast::en:0', lang: 'en' }, { key: 'fast::ar:0', lang: 'ar' }];
      return {
        title: doc.title,
        author: doc.author,
        bound: LINE_BOUND,
        chapters: doc.chapters.map((c) => ({
          title: c.title,
          lines: c.lines.map((l) => {
            const lang = l.lang ?? c.lang;
            const job = synthJob(doc, l, c, narrationVoice(doc, c, l, lang, available));
            return { text: l.text, length: lineLength(l.text), script: scriptLang(l.text), sent: job.lang };
          }),
        })),
      };
    }, m);
    cut.push([form, got]);
  }
  const [, reference] = cut[0];
  for (const [form, got] of cut) {
    assert.equal(got.title.toLowerCase(), book.title.toLowerCase(), `${form}: title`);
    assert.equal(got.author, book.author, `${form}: author`);
    // The same chapters: their titles (an e-text's heading line holds the title too) and lines.
    assert.equal(got.chapters.length, book.chapters.length, `${form}: ${got.chapters.map((c) => c.title).join(' | ')}`);
    got.chapters.forEach((c, i) => {
      assert.ok(c.title.toLowerCase().includes(book.chapters[i].title.toLowerCase()), `${form}: chapter ${c.title}`);
      assert.deepEqual(c.lines.map((l) => l.text), reference.chapters[i].lines.map((l) => l.text), `${form}: lines of ${c.title}`);
    });
    const lines = got.chapters.flatMap((c) => c.lines);
    const longest = Math.max(...lines.map((l) => l.length));
    assert.ok(longest <= got.bound, `${form}: a line of ${longest} characters`);
    assert.deepEqual(lines.flatMap((l) => words(l.text)), sourceWords, `${form}: every word in order, once`);
    // A sentence is whole in a line, or cut for length: the lines up to its end run past the bound.
    let sentence = [];
    let cuts = 0;
    for (const l of lines.filter((x) => x.script === 'en')) {
      sentence.push(l);
      if (/[.!?…”’]$/.test(l.text)) {
        if (sentence.length > 1) {
          cuts += sentence.length - 1;
          assert.ok(sentence.reduce((n, x) => n + x.length + 1, 0) > got.bound, `${form}: cut mid-sentence: ${sentence[0].text}`);
        }
        sentence = [];
      }
    }
    assert.deepEqual(sentence, [], `${form}: the last English line ends its sentence`);
    for (const l of lines) assert.equal(l.sent, l.script, `${form}: sent as "${l.sent}": ${l.text}`);
    const ar = lines.filter((l) => l.script === 'ar').length;
    console.log(`${form}: ${got.chapters.length} chapters, ${lines.length} lines (${ar} Arabic, all sent with "ar"), ` +
      `longest ${longest} of ${got.bound} characters, ${cuts} English lines cut for length, ${sourceWords.length} words in order`);
  }
});
await run.finish();
fs.rmSync(dir, { recursive: true, force: true });
