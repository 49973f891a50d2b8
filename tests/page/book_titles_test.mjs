// The title and author a book gets from each form a person imports it in, English and Arabic:
// Markdown, plain-text e-texts (a title in capitals, a title page, a Gutenberg header), Word,
// ODT and Rich Text made by pandoc, web pages by hand, EPUB. Each file is read by the studio's
// reader (ov-import-dump) and cut by the page in headless Chromium, as an import does. Where a
// document's properties name no book (none, the file's name, a language), its title is the
// first heading it shows unless that is a chapter's; no line of the title block is narrated; a
// subtitle ("A Novel") is never the author. A plain text's title is its first line set apart as
// one (in capitals, centred or underlined, perhaps over a version); a Markdown book's, its first
// heading, when nothing comes before it and it is the only one, the others stand a level below
// it ("## Morning") or the others head chapters ("Preamble", "Article 1"). Prose, a chapter's heading, dialogue or a date never titles a book. The rules the page decides by for the texts it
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
const UDHR_EN = 'Universal Declaration of Human Rights';

// A licence as its authors set it in plain text: its name centred in capitals, its version
// under it, then its text (the opening of the GNU GPL 3).
const GPL = '                    GNU GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007\n\n' +
  ' Copyright (C) 2007 Free Software Foundation, Inc. <https://fsf.org/>\n Everyone is permitted to copy and distribute verbatim copies\n' +
  ' of this license document, but changing it is not allowed.\n\n                            Preamble\n\n' +
  '  The GNU General Public License is a free, copyleft license for\nsoftware and other kinds of works.\n\n' +
  '  The licenses for most software and other practical works are designed\nto take away your freedom to share and change the works.  By contrast,\n' +
  'the GNU General Public License is intended to guarantee your freedom to\nshare and change all versions of a program--to make sure it remains free\n' +
  'software for all its users.\n';
const FDL = '\n                GNU Free Documentation License\n                 Version 1.3, 3 November 2008\n\n\n' +
  ' Copyright (C) 2000, 2001, 2002, 2007, 2008 Free Software Foundation, Inc.\n     <https://fsf.org/>\n' +
  ' Everyone is permitted to copy and distribute verbatim copies\n of this license document, but changing it is not allowed.\n\n' +
  '0. PREAMBLE\n\nThe purpose of this License is to make a manual, textbook, or other\nfunctional and useful document "free" in the sense of freedom.\n';
const LICENCE = 'The Free Software Licence';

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
// The title over text of its own, then sections a level below it.
const mdSections = `# ${NIGHT}\n\n${P1}\n\n## Morning\n\n${P2}\n\n## Evening\n\n${P1}\n`;
const mdArabicSections = `# ${LAYL}\n\n${A1}\n\n## الصباح\n\n${A2}\n\n## المساء\n\n${A1}\n`;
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
    'Harbour Lights', '', [`${NIGHT} — Chapter 1`, 'Chapter 2'], enLines],
  ['Markdown of chapters only', write('the-long-night-chapters.md', `# Chapter 1\n\n${P1}\n\n# Chapter 2\n\n${P2}\n`),
    'the-long-night-chapters', '', en, enLines],
  ['Arabic Markdown', write('al-layl.md', mdArabic), LAYL, '', ar, arLines],
  ['Markdown, its title over text of its own and sections a level below', write('night-sections.md', mdSections), NIGHT, '',
    [NIGHT, 'Morning', 'Evening'], [P1, P2, P1]],
  ['Arabic Markdown, its title over text of its own and sections a level below', write('layl-sections.md', mdArabicSections),
    LAYL, '', [LAYL, 'الصباح', 'المساء'], [A1, A2, A1]],
  ['Markdown whose front matter names the author only, its title over sections', write('night-author.md',
    `---\nauthor: Mira Haddad\n---\n\n${mdSections}`), NIGHT, 'Mira Haddad', [NIGHT, 'Morning', 'Evening'], [P1, P2, P1]],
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
  ['Markdown whose one heading stands over a licence', write('free-software.md', `# ${LICENCE}\n\n${GPL}`), LICENCE, '', null, null],
  ['Markdown whose one heading heads its one chapter, its file named as a book', write('Two Shores.md', `# Morning\n\n${P1}\n\n${P2}\n`),
    'Two Shores', '', ['Morning'], enLines],
  ['Markdown whose heading comes after prose', write('harbour-notes.md', `${P1}\n\n# ${NIGHT}\n\n${P2}\n`), 'harbour-notes', '', null, null],
  ['Markdown whose one heading is a chapter\'s', write('preamble-only.md', `# Preamble\n\n${P1}\n\n${P2}\n`), 'preamble-only', '',
    ['Preamble'], enLines],
  ['Markdown, its title over a preamble and articles', write('udhr.md', `# ${UDHR_EN}\n\n${P1}\n\n# Preamble\n\n${P2}\n\n# Article 1\n\n${P1}\n`),
    UDHR_EN, '', [UDHR_EN, 'Preamble', 'Article 1'], [P1, P2, P1]],
  ['Arabic Markdown, its title over a preamble and articles', write('udhr-ar.md', `# ${UDHR}\n\n${A1}\n\n# الديباجة\n\n${A2}\n\n# المادة ١\n\n${A1}\n`),
    UDHR, '', [UDHR, 'الديباجة', 'المادة ١'], [A1, A2, A1]],
  ['an e-text whose first line is a licence\'s name in capitals', write('gpl3.txt', GPL), 'GNU GENERAL PUBLIC LICENSE', '', null, null],
  ['an e-text, its title centred in small letters', write('fdl.txt', FDL), 'GNU Free Documentation License', '', null, null],
  ['an e-text opening with prose in capitals', write('stormy.txt', `IT WAS A DARK AND STORMY NIGHT.\n\n${P1}\n\n${P2}\n`), 'stormy', '', null, null],
  ['an Arabic e-text, its title centred', write('layl-centred.txt', `                          ${LAYL}\n\n${A1}\n${A2}\n`), LAYL, '', null, null],
  ['an Arabic e-text opening with a line of prose', write('layl-prose.txt', `${A1}\n\n${A2}\n`), 'layl-prose', '', null, [A1, A2]],
  ['Word whose one heading stands over a licence', pandoc('free-software.md', 'free-software.docx'), LICENCE, '', null, null],
  ['Word whose heading comes after prose', pandoc('harbour-notes.md', 'harbour-notes.docx'), 'harbour-notes', '', null, null],
  ['Arabic Word, its title over a preamble and articles', pandoc('udhr-ar.md', 'udhr-ar.docx'), UDHR, '', null, null],
  ['Word, its title the first Heading 1', pandoc('the-long-night.md', 'the-long-night.docx'), NIGHT, '', en, enLines],
  ['Word, its title over text of its own and sections a level below', pandoc('night-sections.md', 'night-sections.docx'),
    NIGHT, '', [NIGHT, 'Morning', 'Evening'], [P1, P2, P1]],
  ['Word, a subtitle under the title', pandoc('the-long-night-novel.md', 'the-long-night-novel.docx'), NIGHT, '', en, enLines],
  ['Word titled by its file\'s name', titledDocx(pandoc('the-long-night.md', 'the-long-night-named.docx'), 'the-long-night-named'), NIGHT, '', en, enLines],
  ['Word titled Microsoft Word - …', titledDocx(pandoc('the-long-night.md', 'night-word.docx'), 'Microsoft Word - night.doc'), NIGHT, '', en, enLines],
  ['Arabic Word', pandoc('al-layl.md', 'al-layl.docx'), LAYL, '', ar, arLines],
  ['ODT', pandoc('the-long-night.md', 'the-long-night.odt'), NIGHT, '', en, enLines],
  ['Arabic ODT', pandoc('al-layl.md', 'al-layl.odt'), LAYL, '', ar, arLines],
  ['Rich Text', pandoc('the-long-night.md', 'the-long-night.rtf', '-s'), NIGHT, '', en, enLines],
  ['a web page titled by a language', write('page-en.html', html('English', NIGHT, en, enLines)), NIGHT, '', en, enLines],
  ['a web page titled by its file\'s name', write('the-long-night-page.html', html('the-long-night-page', NIGHT, en, enLines)), NIGHT, '', en, enLines],
  ['a web page with a title of its own', write('page-own.html', html('Harbour Lights', NIGHT, en, enLines)), 'Harbour Lights', '',
    [`${NIGHT} — Chapter 1`, 'Chapter 2'], enLines],
  ['an Arabic web page titled by its language', write('udhr-ar.html', html('العربية', UDHR, ['الديباجة', 'المادة 1'], arLines)), UDHR, '',
    ['الديباجة', 'المادة 1'], arLines],
  ['EPUB, its title as its package names it', pandoc('the-long-night.md', 'night.epub', '-M', `title=${NIGHT}`, '-M', 'author=Mira Haddad'),
    NIGHT, 'Mira Haddad', null, null],
  ['EPUB whose title is its file\'s name keeps it', pandoc('the-long-night.md', 'the-long-night-book.epub', '-M', 'title=the-long-night-book'),
    'the-long-night-book', '', null, null],
  ['a web page titled by a language with a qualifier', write('udhr-ar-std.html', html('Arabic, Standard', UDHR, ['الديباجة', 'المادة 1'], arLines)),
    UDHR, '', ['الديباجة', 'المادة 1'], arLines],
  ['a web page titled by a language and its region', write('udhr-us.html', html('English (United States)', UDHR_EN, ['Preamble', 'Article 1'], enLines)),
    UDHR_EN, '', ['Preamble', 'Article 1'], enLines],
  ['a web page titled by a language in Arabic with a qualifier', write('udhr-fusha.html', html('العربية الفصحى', UDHR, ['الديباجة', 'المادة 1'], arLines)),
    UDHR, '', ['الديباجة', 'المادة 1'], arLines],
  ['Arabic Word whose Title paragraph and property name a language with a qualifier', pandoc('udhr-ar.md', 'udhr-ar-std.docx', '-M', 'title=Arabic, Standard'),
    UDHR, '', [UDHR, 'الديباجة', 'المادة ١'], ['Arabic, Standard', A1, A2, A1]],
  ['Word whose Title paragraph and property name a language and its region', pandoc('udhr.md', 'udhr-us.docx', '-M', 'title=English (United States)'),
    UDHR_EN, '', [UDHR_EN, 'Preamble', 'Article 1'], ['English (United States)', P1, P2, P1]],
  ['a plain text whose first line is its title over chapters', write('novel.txt', `${NIGHT}\n\nChapter 1\n\n${P1}\n\nChapter 2\n\n${P2}\n`),
    NIGHT, '', en, enLines],
  ['an Arabic plain text whose first line is its title over chapters', write('riwaya.txt', `${LAYL}\n\nالفصل الأول\n\n${A1}\n\nالفصل الثاني\n\n${A2}\n`),
    LAYL, '', ar, arLines],
  ['a plain text whose line ends in a hyphen before a heading', write('providing.txt',
    `The Congress shall have the power to make all laws for carrying into execution the foregoing powers, providing-\nARTICLE I.\n\n${P1}\n`),
    'providing', '', ['1'], ['The Congress shall have the power to make all laws for carrying into execution the foregoing powers, providing- ARTICLE I.', P1]],
  ['an Arabic plain text whose line ends in a hyphen before a heading', write('asas.txt', `أعلنت الجمعية العامة هذا الإعلان على أساس-\nالمادة ١\n\n${A1}\n`),
    'asas', '', ['1'], ['أعلنت الجمعية العامة هذا الإعلان على أساس- المادة ١', A1]],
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
    const { textLinesOf, wrapWidth } = await import('./manuscript_text.js');
    const out = [];
    for (const [line, want] of cases.chapterHeading) if (t.chapterHeading(line) !== want) out.push(`chapterHeading ${line}`);
    for (const [line, want] of cases.readsAsName) if (t.readsAsName(line) !== want) out.push(`readsAsName ${line}`);
    for (const [line, want] of cases.byName) if (t.byName(line) !== want) out.push(`byName ${line}: "${t.byName(line)}"`);
    for (const [line, want] of cases.dateLine) if (t.dateLine(line) !== want) out.push(`dateLine ${line}`);
    for (const [line, want] of cases.nameLine) if (t.nameLine(line) !== want) out.push(`nameLine ${line}`);
    for (const [stem, want] of cases.fileNamesABook) if (t.fileNamesABook(stem) !== want) out.push(`fileNamesABook ${stem}`);
    for (const [line, want] of cases.readsAsTitle) if (t.readsAsTitle(line) !== want) out.push(`readsAsTitle ${line}`);
    for (const [title, stem, want] of cases.notATitle) if (t.notATitle(title, stem) !== want) out.push(`notATitle ${title} (${stem})`);
    for (const [name, given, stem, heading, want] of cases.bookTitle) {
      const got = t.bookTitle(given, stem, heading);
      if (got !== want) out.push(`bookTitle, ${name}: "${got}"`);
    }
    for (const [name, text, want] of cases.openingTitle) {
      const lines = textLinesOf(text);
      const got = t.openingTitle(lines, wrapWidth(lines));
      if (got !== want) out.push(`openingTitle, ${name}: "${got}"`);
    }
    return out;
  }, CASES);
  assert.deepEqual(wrong, []);
});

// The Markdown cases as an import hands them to the page, the reader's own choice of title left
// out: the page decides by its rules alone.
const markdownCases = CASES.markdownTitle.map(([name, text, stem, want], i) => {
  const sub = path.join(dir, `md${i}`);
  fs.mkdirSync(sub);
  const file = path.join(sub, `${stem}.md`);
  fs.writeFileSync(file, text);
  const m = JSON.parse(execFileSync(importDump, [file]).toString());
  return [name, { ...m, title: '', ok: true, file: `${stem}.md`, path: file }, want];
});

await run.check('the page titles each Markdown case of the shared table as the studio\'s reader does', async (page) => {
  await page.goto(`${run.url}/index.html`);
  const wrong = await page.evaluate(async (cases) => {
    const { bookFromManuscript } = await import('./book.js');
    return cases.filter(([, m, want]) => bookFromManuscript(m, 'b1').title !== want)
      .map(([name, m]) => `${name}: "${bookFromManuscript(m, 'b1').title}"`);
  }, markdownCases);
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
