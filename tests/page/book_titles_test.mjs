// The title and author a book gets from each form a person imports it in, English and Arabic:
// Markdown, plain-text e-texts (a title in capitals, a title page, a Gutenberg header), Word,
// ODT and Rich Text made by pandoc, web pages by hand, EPUB. Each file is read by the studio's
// reader (ov-import-dump) and cut by the page in headless Chromium, as an import does. Where a
// document's properties name no book (none, the file's name, a language), its title is the
// first heading it shows unless that is a chapter's; no line of the title block is narrated; a
// subtitle ("A Novel") is never the author. The rules the page decides by for the texts it
// reads are checked against the table of cases the studio's reader is checked against.
//
//   node book_titles_test.mjs WEB_ROOT OV_IMPORT_DUMP
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pageRun } from './harness.mjs';

const [webRoot, importDump] = process.argv.slice(2);
if (!webRoot || !importDump) {
  console.error('usage: node book_titles_test.mjs WEB_ROOT OV_IMPORT_DUMP');
  process.exit(2);
}

const CASES = JSON.parse(fs.readFileSync(new URL('../../app/library/tests/fixtures/title_cases.json', import.meta.url), 'utf8'));

const P1 = 'The night came early, and the harbour lights went on one by one along the quay.';
const P2 = 'Nobody answered the knock at the keeper\'s door until the tide had turned.';
const A1 = 'جاء الليل مبكرا، وأضيئت أنوار الميناء واحدا بعد واحد على الرصيف.';
const A2 = 'لم يجب أحد على الطرق على باب الحارس حتى انقلب المد.';
const NIGHT = 'The Long Night';
const LAYL = 'الليل الطويل';
const UDHR = 'الإعلان العالمي لحقوق الإنسان';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-book-titles-'));
const write = (name, text) => {
  fs.writeFileSync(path.join(dir, name), text);
  return name;
};
const pandoc = (from, to, ...extra) => {
  execFileSync('pandoc', ['-f', 'markdown-smart', ...extra, '-o', to, from], { cwd: dir });
  return to;
};

// A Word document whose properties (not its text) give `title`, as Word keeps them.
const titledDocx = (name, title) => {
  const script = 'import sys, zipfile\n' +
    'name, title = sys.argv[1], sys.argv[2]\n' +
    'src = zipfile.ZipFile(name)\n' +
    'parts = {i.filename: src.read(i) for i in src.infolist()}\n' +
    'src.close()\n' +
    'parts["docProps/core.xml"] = (\'<?xml version="1.0" encoding="UTF-8"?><cp:coreProperties \' +\n' +
    '  \'xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" \' +\n' +
    '  \'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>\' + title + \'</dc:title></cp:coreProperties>\').encode()\n' +
    'with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED) as out:\n' +
    '    for k, v in parts.items(): out.writestr(k, v)\n';
  execFileSync('/usr/bin/python3', ['-c', script, name, title], { cwd: dir });
  return name;
};
const md = `# ${NIGHT}\n\n## Chapter 1\n\n${P1}\n\n## Chapter 2\n\n${P2}\n`;
const mdNovel = `# ${NIGHT}\n\nA Novel\n\n# Chapter 1\n\n${P1}\n\n# Chapter 2\n\n${P2}\n`;
const mdArabic = `# ${LAYL}\n\n## الفصل الأول\n\n${A1}\n\n## الفصل الثاني\n\n${A2}\n`;
const html = (title, h1, chapters, [t1, t2]) => `<!DOCTYPE html><html><head><meta charset="utf-8"><title>${title}</title></head>` +
  `<body><h1>${h1}</h1><h2>${chapters[0]}</h2><p>${t1}</p><h2>${chapters[1]}</h2><p>${t2}</p></body></html>`;

// [form, file, title, author, chapters, lines]
const en = ['Chapter 1', 'Chapter 2'];
const enLines = [P1, P2];
const ar = ['الفصل الأول', 'الفصل الثاني'];
const arLines = [A1, A2];
const FORMS = [
  ['Markdown, its title the top heading', write('the-long-night.md', md), NIGHT, '', en, enLines],
  ['Markdown, a subtitle under the title', write('the-long-night-novel.md', mdNovel), NIGHT, '', en, enLines],
  ['Markdown, the author under the title', write('night-by.md', `# ${NIGHT}\n\nMira Haddad\n\n# Chapter 1\n\n${P1}\n\n# Chapter 2\n\n${P2}\n`),
    NIGHT, 'Mira Haddad', en, enLines],
  ['Markdown whose front matter names the book', write('the-long-night-meta.md', `---\ntitle: Harbour Lights\n---\n\n${md}`),
    'Harbour Lights', '', en, enLines],
  ['Markdown of chapters only', write('the-long-night-chapters.md', `# Chapter 1\n\n${P1}\n\n# Chapter 2\n\n${P2}\n`),
    'the-long-night-chapters', '', en, enLines],
  ['Arabic Markdown', write('al-layl.md', mdArabic), LAYL, '', ar, arLines],
  ['an e-text, its title in capitals', write('the-long-night.txt', `THE LONG NIGHT\n\nMira Haddad\n\n\nCHAPTER I\n\n${P1}\n\nCHAPTER II\n\n${P2}\n`),
    'THE LONG NIGHT', 'Mira Haddad', ['CHAPTER I', 'CHAPTER II'], enLines],
  ['an e-text, its title in capitals and a subtitle', write('the-long-night-novel.txt', `THE LONG NIGHT\n\nA Novel\n\n\nCHAPTER I\n\n${P1}\n\nCHAPTER II\n\n${P2}\n`),
    'THE LONG NIGHT', '', ['CHAPTER I', 'CHAPTER II'], enLines],
  ['an e-text with a Gutenberg header', write('the-long-night-pg.txt', `Title: ${NIGHT}\n\nAuthor: Mira Haddad\n\n\nCHAPTER I\n\n${P1}\n\nCHAPTER II\n\n${P2}\n`),
    NIGHT, 'Mira Haddad', ['CHAPTER I', 'CHAPTER II'], enLines],
  ['a Project Gutenberg e-text', write('pg1234.txt', `The Project Gutenberg eBook of The Long Night\n\nThis ebook is for the use of anyone anywhere at no cost.\n\n` +
    `Title: ${NIGHT}\n\nAuthor: Mira Haddad\n\nRelease date: May 1, 2020 [eBook #1234]\n\n*** START OF THE PROJECT GUTENBERG EBOOK THE LONG NIGHT ***\n\n\n` +
    `CHAPTER I\n\n${P1}\n\nCHAPTER II\n\n${P2}\n`), NIGHT, 'Mira Haddad', null, null],
  ['an Arabic e-text, its title and author on its title page', write('al-layl.txt', `${LAYL}\n\nليلى حداد\n\n\nالفصل الأول\n\n${A1}\n\nالفصل الثاني\n\n${A2}\n`),
    LAYL, 'ليلى حداد', ar, arLines],
  ['Word, its title the first Heading 1', pandoc('the-long-night.md', 'the-long-night.docx'), NIGHT, '', en, enLines],
  ['Word, a subtitle under the title', pandoc('the-long-night-novel.md', 'the-long-night-novel.docx'), NIGHT, '', en, enLines],
  ['Word titled by its file\'s name', titledDocx(pandoc('the-long-night.md', 'the-long-night-named.docx'), 'the-long-night-named'), NIGHT, '', en, enLines],
  ['Word titled Microsoft Word - …', titledDocx(pandoc('the-long-night.md', 'night-word.docx'), 'Microsoft Word - night.doc'), NIGHT, '', en, enLines],
  ['Arabic Word', pandoc('al-layl.md', 'al-layl.docx'), LAYL, '', ar, arLines],
  ['ODT', pandoc('the-long-night.md', 'the-long-night.odt'), NIGHT, '', en, enLines],
  ['Arabic ODT', pandoc('al-layl.md', 'al-layl.odt'), LAYL, '', ar, arLines],
  ['Rich Text', pandoc('the-long-night.md', 'the-long-night.rtf', '-s'), NIGHT, '', en, enLines],
  ['a web page titled by a language', write('page-en.html', html('English', NIGHT, en, enLines)), NIGHT, '', en, enLines],
  ['a web page titled by its file\'s name', write('the-long-night-page.html', html('the-long-night-page', NIGHT, en, enLines)), NIGHT, '', en, enLines],
  ['a web page with a title of its own', write('page-own.html', html('Harbour Lights', NIGHT, en, enLines)), 'Harbour Lights', '', en, enLines],
  ['an Arabic web page titled by its language', write('udhr-ar.html', html('العربية', UDHR, ['الديباجة', 'المادة 1'], arLines)), UDHR, '',
    ['الديباجة', 'المادة 1'], arLines],
  ['EPUB, its title as its package names it', pandoc('the-long-night.md', 'night.epub', '-M', `title=${NIGHT}`, '-M', 'author=Mira Haddad'),
    NIGHT, 'Mira Haddad', null, null],
  ['EPUB whose title is its file\'s name keeps it', pandoc('the-long-night.md', 'the-long-night-book.epub', '-M', 'title=the-long-night-book'),
    'the-long-night-book', '', null, null],
];

// What an import hands the page: the reader's result with the file's name and path.
const manuscripts = FORMS.map(([form, name]) => {
  const file = path.join(dir, name);
  const m = JSON.parse(execFileSync(importDump, [file], { maxBuffer: 1 << 28 }).toString());
  assert.equal(m.error, undefined, `${form}: read`);
  return { ...m, ok: true, file: name, path: file };
});

const run = await pageRun(webRoot);
await run.check('the page\'s rules that name a book hold on the cases the studio\'s reader is checked against', async (page) => {
  await page.goto(`${run.url}/index.html`);
  const wrong = await page.evaluate(async (cases) => {
    const t = await import('./book_title.js');
    const out = [];
    for (const [line, want] of cases.chapterHeading) if (t.chapterHeading(line) !== want) out.push(`chapterHeading ${line}`);
    for (const [line, want] of cases.readsAsName) if (t.readsAsName(line) !== want) out.push(`readsAsName ${line}`);
    for (const [line, want] of cases.byName) if (t.byName(line) !== want) out.push(`byName ${line}: "${t.byName(line)}"`);
    for (const [title, stem, want] of cases.notATitle) if (t.notATitle(title, stem) !== want) out.push(`notATitle ${title} (${stem})`);
    for (const [name, given, stem, heading, want] of cases.bookTitle) {
      const got = t.bookTitle(given, stem, heading);
      if (got !== want) out.push(`bookTitle, ${name}: "${got}"`);
    }
    return out;
  }, CASES);
  assert.deepEqual(wrong, []);
});

await run.check('each form in each language gives the title the document shows where its properties name no book, the author only where a line names one, and narrates no title line', async (page) => {
  await page.goto(`${run.url}/index.html`);
  const failures = [];
  for (const [i, [form, , title, author, chapters, lines]] of FORMS.entries()) {
    const got = await page.evaluate(async (m) => {
      const doc = (await import('./book.js')).bookFromManuscript(m, 'b1');
      return { title: doc.title, author: doc.author, chapters: doc.chapters.map((c) => c.title), lines: doc.chapters.flatMap((c) => c.lines.map((l) => l.text)) };
    }, manuscripts[i]);
    console.log(`${form}: "${got.title}" by "${got.author}" (the reader said "${manuscripts[i].title}"); ${got.chapters.join(' | ')}`);
    try {
      assert.equal(got.title, title, `${form}: title`);
      assert.equal(got.author, author, `${form}: author`);
      if (chapters) assert.deepEqual(got.chapters, chapters, `${form}: chapters`);
      if (lines) assert.deepEqual(got.lines, lines, `${form}: lines`);
      else assert.deepEqual(got.lines.filter((l) => /^(?:Title|Author):/.test(l)), [], `${form}: the header's title and author are not narrated`);
    } catch (e) {
      failures.push(e.message);
    }
  }
  assert.deepEqual(failures, []);
});

await run.finish();
