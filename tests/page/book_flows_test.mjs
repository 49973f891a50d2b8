// What a person does with whole books, in headless Chromium against the stand-in bridge: a new
// empty book to type or paste into, a book moved to the Trash from its card or from its own
// view, and an export or a chapter preview given up while it runs.
//
//   node book_flows_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { BOOK_REPLIES, calls, linesBook, openLibrary, openPage, pageArgs, pageRun, showBook } from './harness.mjs';

const { webRoot } = pageArgs('book_flows_test.mjs');

// The library the stand-in keeps: every stored book, less those moved to the Trash.
const LIBRARY = {
  bookList: `fn:const docs = new Map();
    for (const c of window.OVMock.calls) {
      if (c.op === 'bookSave') docs.set(c.args.id, JSON.parse(c.args.json));
      if (c.op === 'bookTrash') docs.delete(c.args.id);
    }
    for (const d of window.OVMock.seed ?? []) if (!docs.has(d.id) && !window.OVMock.calls.some((c) => c.op === 'bookTrash' && c.args.id === d.id)) docs.set(d.id, d);
    return { books: [...docs.values()].map((d) => ({ id: d.id, title: d.title, author: d.author, updated: d.updated ?? 0, stats: d.stats, source: d.source })) };`,
  bookLoad: `fn:const saved = window.OVMock.calls.filter((c) => c.op === 'bookSave' && c.args.id === args.id).at(-1);
    return saved ? JSON.parse(saved.args.json) : (window.OVMock.seed ?? []).find((d) => d.id === args.id) ?? {};`,
  ...BOOK_REPLIES,
  bookTrash: { ok: true },
  export: { ok: true },
  studioCancel: { ok: true },
  previewChapter: { ok: true },
  prefsGet: { lang: 'en' },
};

const NARRATED = {
  version: 1, id: 'b-old', title: 'Old Tales', author: 'A. Teller', lang: 'en', sid: 0,
  chapters: [{ id: 'c1', title: 'One', lang: 'en', lines: [
    { id: 'c1l1', text: 'Once there was a lamp.', status: 'done' },
    { id: 'c1l2', text: 'It burned all night.', status: 'done' },
  ] }],
};

const run = await pageRun(webRoot);
async function start(page, seed = []) {
  await page.addInitScript((s) => { window.__seed = s; }, seed);
  await openPage(page, run.url, LIBRARY);
  await page.evaluate(() => { window.OVMock.seed = window.__seed; });
  await page.click('[data-testid="tab-library"]');
}

await run.check('a new book opens with its title, one chapter and an empty line; pasted paragraphs become lines', async (page) => {
  await start(page);
  await page.click('[data-testid="book-new"]');
  await page.fill('[data-testid="new-book-title"]', 'My Memoir');
  await page.click('[data-testid="new-book-create"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  assert.equal(await page.textContent('[data-testid="book-title"]'), 'My Memoir');
  assert.equal(await page.locator('#book-chapters .chapter').count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'line-text-c1l1');
  await page.keyboard.type('Before: ');
  // A paste of two wrapped paragraphs into the line makes lines of whole sentences.
  await page.evaluate(() => {
    const area = document.querySelector('[data-testid="line-text-c1l1"]');
    const data = new DataTransfer();
    data.setData('text/plain', 'I was born in a small town by\nthe sea.\n\nMy father kept the light.');
    area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => document.querySelectorAll('#book-lines li.line').length === 2);
  const texts = await page.$$eval('#book-lines textarea', (as) => as.map((a) => a.value));
  assert.deepEqual(texts, ['Before: I was born in a small town by the sea.', 'My father kept the light.']);
  // One change: undo takes the paste back whole.
  await page.evaluate(() => document.activeElement.blur());
  await page.click('[data-testid="book-undo"]');
  assert.deepEqual(await page.$$eval('#book-lines textarea', (as) => as.map((a) => a.value)), ['Before: ']);
  await page.click('[data-testid="tab-library"]');
  await page.waitForSelector('#book-cards .card');
  assert.match(await page.textContent('#book-cards .card'), /My Memoir/);
});

await run.check('a book goes to the Trash from its card only when the person confirms', async (page) => {
  await start(page, [NARRATED]);
  await page.waitForSelector('[data-testid="book-b-old"]');
  await page.click('[data-testid="book-delete-b-old"]');
  assert.match(await page.textContent('[data-testid="delete-confirm-text"]'), /Old Tales/);
  await page.click('[data-testid="delete-confirm-no"]');
  assert.deepEqual(await calls(page, 'bookTrash'), []);
  assert.equal(await page.isVisible('[data-testid="book-view"]'), false, 'deleting does not open the book');
  await page.click('[data-testid="book-delete-b-old"]');
  await page.click('[data-testid="delete-confirm-yes"]');
  await page.waitForFunction(() => !document.querySelector('[data-testid="book-b-old"]'));
  assert.deepEqual(await calls(page, 'bookTrash'), [{ id: 'b-old' }]);
});

await run.check('a book whose document the studio would not read is shown with why, never opened, and can be deleted', async (page) => {
  await openPage(page, run.url, { ...LIBRARY, bookList: { books: [
    { id: 'b-old', title: 'Old Tales', author: 'A. Teller', updated: 2 },
    { id: 'huge', damaged: 'tooLarge', bytes: 3221225472 },
  ] } });
  await page.click('[data-testid="tab-library"]');
  await page.waitForSelector('[data-testid="book-huge"]');
  assert.equal(await page.textContent('[data-testid="book-damaged-huge"]'),
    "This book's file is too large to open (3.2 GB); it was left as it is.");
  await page.click('[data-testid="book-huge"]');
  await page.waitForTimeout(200);
  assert.deepEqual(await calls(page, 'bookLoad'), [], 'a damaged book is not loaded');
  assert.equal(await page.isVisible('[data-testid="book-view"]'), false);
  await page.click('[data-testid="book-delete-huge"]');
  await page.click('[data-testid="delete-confirm-yes"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookTrash'));
  assert.deepEqual(await calls(page, 'bookTrash'), [{ id: 'huge' }]);
});

await run.check('each damaged book says why in words and offers its folder and the Trash, never opening', async (page) => {
  const reasons = {
    link: "This book's folder or file is a link to somewhere else. The studio does not follow it and left it as it is.",
    notJson: "This book's file is damaged (it is not valid JSON); it was left as it is for you to mend in a text editor.",
    notAnObject: "This book's file holds no book (its top level is not an object); it was left as it is.",
    empty: "This book's file is empty; it was left as it is.",
    someday: "This book's file cannot be read; it was left as it is.",
  };
  await openPage(page, run.url, { ...LIBRARY, bookList: { books: [
    ...Object.keys(reasons).map((why) => ({ id: `d-${why}`, damaged: why })),
    { id: 'caf\uFFFD', damaged: 'name' },
  ] } });
  await page.click('[data-testid="tab-library"]');
  for (const [why, text] of Object.entries(reasons)) {
    await page.waitForSelector(`[data-testid="book-d-${why}"]`);
    assert.equal(await page.textContent(`[data-testid="book-damaged-d-${why}"]`), text, why);
    assert.equal(await page.isVisible(`[data-testid="book-delete-d-${why}"]`), true, why);
  }
  await page.click('[data-testid="book-reveal-d-notJson"]');
  await page.click('[data-testid="book-d-link"]');
  await page.waitForTimeout(200);
  assert.deepEqual(await calls(page, 'bookReveal'), [{ id: 'd-notJson' }]);
  assert.deepEqual(await calls(page, 'bookLoad'), [], 'a damaged book is not loaded');
  // A folder name that is not text names no folder: nothing is offered but the reason.
  assert.match(await page.textContent('[data-testid="book-damaged-caf\uFFFD"]'), /Rename the folder/);
  assert.equal(await page.isVisible('[data-testid="book-delete-caf\uFFFD"]'), false);
  assert.equal(await page.isVisible('[data-testid="book-reveal-caf\uFFFD"]'), false);
});

await run.check('one bad value shows its own card as damaged, with where, and the rest of the library draws', async (page) => {
  await openPage(page, run.url, { ...LIBRARY, bookList: { books: [
    { id: 'b-good', title: 'Good Tales', author: 'A. Teller', updated: 1700000000000, stats: { chapters: 2, lines: 4, done: 1 } },
    { id: 'b-future', title: 'Future', updated: 8640000000000001 },
    { id: 'b-float', title: 'Float', updated: 1e16 },
    { id: 'b-title', title: { text: 'x' } },
    { id: 'b-lines', title: 'Lines', stats: { lines: 'many' } },
    { id: 'b-null', damaged: 'badValue', field: 'chapters[0]' },
    null, 5, { title: 'no id' },
    { id: 'b-last', title: 'Last Tales', updated: 2 },
  ] } });
  await page.click('[data-testid="tab-library"]');
  await page.waitForSelector('[data-testid="book-b-last"]');
  assert.equal(await page.getAttribute('#book-cards', 'aria-busy'), null, 'the library is drawn, not busy');
  assert.equal(await page.textContent('[data-testid="book-b-good"] .card-title'), 'Good Tales');
  assert.match(await page.textContent('[data-testid="book-facts-b-good"]'), /2023/);
  const where = { 'b-future': 'updated', 'b-float': 'updated', 'b-title': 'title', 'b-lines': 'stats.lines', 'b-null': 'chapters[0]' };
  for (const [id, field] of Object.entries(where)) {
    assert.equal(await page.textContent(`[data-testid="book-damaged-${id}"]`),
      `This book's file holds a value the studio cannot show or open (${field}); it was left as it is for you to mend in a text editor.`, id);
  }
  assert.equal(await page.locator('#book-cards > article').count(), 7);
  await page.click('[data-testid="book-b-future"]');
  await page.waitForTimeout(200);
  assert.deepEqual(await calls(page, 'bookLoad'), [], 'a damaged book is not loaded');
});

await run.check('a book that cannot be opened says why and stays closed', async (page) => {
  const line = { id: 'l1', text: 'Hi', status: 'new' };
  await openPage(page, run.url, { ...LIBRARY,
    bookList: { books: ['b-null-line', 'b-flat', 'b-told', 'b-good'].map((id) => ({ id, title: id, updated: 1 })) },
    bookLoad: `fn:return {
      'b-null-line': { id: 'b-null-line', chapters: [{ id: 'c1', lines: [${JSON.stringify(line)}, null] }] },
      'b-flat': { id: 'b-flat', chapters: 'one' },
      'b-told': { damaged: 'badValue', field: 'chapters[3].lines[0].text' },
      'b-good': { id: 'b-good', title: 'b-good', lang: 'en', chapters: [{ id: 'c1', title: 'One', lines: [${JSON.stringify(line)}] }] },
    }[args.id];` });
  await page.click('[data-testid="tab-library"]');
  const said = { 'b-null-line': 'chapters[0].lines[1]', 'b-flat': 'chapters', 'b-told': 'chapters[3].lines[0].text' };
  for (const [id, field] of Object.entries(said)) {
    await page.click(`[data-testid="book-${id}"]`);
    await page.waitForFunction((f) => document.querySelector('[data-testid="library-notice"]').textContent.includes(`(${f})`), field);
    assert.match(await page.textContent('[data-testid="library-notice"]'), new RegExp(`^${id}: This book's file holds a value`));
    assert.equal(await page.isVisible('[data-testid="book-view"]'), false, id);
  }
  await page.click('[data-testid="book-b-good"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
});

await run.check('the open book, deleted from its own view, stops narrating, closes and leaves the library without it', async (page) => {
  await start(page, [NARRATED, { ...NARRATED, id: 'b-other', title: 'Other' }]);
  await page.click('[data-testid="book-b-old"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  await page.click('[data-testid="narrate-c1l1"]');
  await page.click('[data-testid="book-delete"]');
  await page.click('[data-testid="delete-confirm-yes"]');
  await page.waitForSelector('[data-testid="library"]:not([hidden])');
  assert.deepEqual((await calls(page, 'synthCancel')).at(-1), { ids: ['b-old/c1l1'] });
  assert.deepEqual(await calls(page, 'bookTrash'), [{ id: 'b-old' }]);
  await page.waitForFunction(() => !document.querySelector('[data-testid="book-b-old"]') && document.querySelector('[data-testid="book-b-other"]'));
  // A refusal keeps the book and says so.
  await page.evaluate(() => { window.OVMock.replies.bookTrash = { ok: false }; });
  await page.click('[data-testid="book-b-other"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  await page.click('[data-testid="book-delete"]');
  await page.click('[data-testid="delete-confirm-yes"]');
  await page.waitForFunction(() => /could not be moved/.test(document.querySelector('[data-testid="book-job"]').textContent));
  assert.equal(await page.isVisible('[data-testid="book-view"]'), true);
});

await run.check('an export under way can be cancelled and cannot be started twice; a preview can be given up', async (page) => {
  await start(page, [NARRATED]);
  await page.click('[data-testid="book-b-old"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  await page.click('[data-testid="export-book"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'export'));
  assert.equal(await page.isDisabled('[data-testid="export-book"]'), true);
  await page.evaluate(() => window.OTB.event({ event: 'export', state: 'progress', progress: 0.3 }));
  await page.click('[data-testid="export-cancel"]');
  assert.equal((await calls(page, 'studioCancel')).length, 1);
  await page.evaluate(() => window.OTB.event({ event: 'export', state: 'cancelled' }));
  assert.equal(await page.textContent('[data-testid="book-job"]'), 'Export cancelled.');
  assert.equal(await page.isDisabled('[data-testid="export-book"]'), false);
  assert.equal(await page.isVisible('[data-testid="export-cancel"]'), false);

  await page.click('[data-testid="preview-chapter"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'previewChapter'));
  await page.click('[data-testid="preview-cancel"]');
  await page.evaluate(() => window.OTB.event({ event: 'preview', state: 'done', token: 'c1', path: '/support/p.wav', marks: [0] }));
  await page.waitForTimeout(200);
  assert.deepEqual(await calls(page, 'play'), [], 'a preview given up does not play');
});

await run.check('more files become chapters at the end, takes no line uses are freed, a moved manuscript is found again', async (page) => {
  await start(page, [{ ...NARRATED, source: '/docs/old.md', chapters: [{ ...NARRATED.chapters[0], lines: [
    ...NARRATED.chapters[0].lines, { id: 'c1l3', text: 'Not yet.', status: 'new' }, { id: 'c1l4', text: 'Busy.', status: 'error', error: 'x' }] }] }]);
  await page.evaluate(() => {
    window.OVMock.replies.importDocs = { docs: [
      { ok: true, title: 'More', file: 'more.md', path: '/docs/more.md', chapters: [{ title: '', text: '# Two\n\nA new line.\n\n# Three\n\nAnother.\n' }] },
      { ok: false, file: 'broken.pdf', path: '/docs/broken.pdf' },
    ] };
    window.OVMock.replies.bookClean = { removed: 2 };
    window.OVMock.replies.revealSources = { found: 0, copies: 0 };
    window.OVMock.replies.locateSource = { path: '/elsewhere/old.md' };
    window.OVMock.replies.keepSource = { ok: true };
  });
  await page.click('[data-testid="book-b-old"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  await page.click('[data-testid="book-details"] summary');
  await page.click('[data-testid="book-add-files"]');
  await page.waitForFunction(() => document.querySelectorAll('#book-chapters .chapter').length === 3);
  assert.deepEqual(await page.$$eval('#book-chapters .chapter-name', (els) => els.map((e) => e.textContent)), ['One', 'Two', 'Three']);
  assert.match(await page.textContent('[data-testid="book-job"]'), /broken\.pdf/);
  assert.equal(await page.getAttribute('[data-testid="chapter-1"]', 'aria-current'), 'true');
  const ids = await page.$$eval('#book-lines li.line', (els) => els.map((e) => e.dataset.testid));
  assert.equal(ids.length, 1);
  assert.ok(!['line-c1l1', 'line-c1l2', 'line-c1l3', 'line-c1l4'].includes(ids[0]), 'new lines get new ids');
  await page.click('[data-testid="book-undo"]');
  await page.waitForFunction(() => document.querySelectorAll('#book-chapters .chapter').length === 1);

  await page.click('[data-testid="book-clean"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookClean'));
  assert.deepEqual((await calls(page, 'bookClean'))[0], { id: 'b-old', keep: ['c1l1.wav', 'c1l2.wav'] });
  assert.equal(await page.textContent('[data-testid="book-job"]'), 'Removed 2 takes no line uses any more.');

  await page.click('[data-testid="book-reveal-source"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'keepSource'));
  assert.deepEqual((await calls(page, 'revealSources'))[0], { id: 'b-old', paths: ['/docs/old.md'] });
  assert.deepEqual((await calls(page, 'keepSource'))[0], { id: 'b-old', path: '/elsewhere/old.md' });
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'bookSave').some((c) => JSON.parse(c.args.json).source === '/elsewhere/old.md'), null, { timeout: 10000 });
});

await run.check('a manuscript read only in part opens with the parts left out named, and so do files added in part', async (page) => {
  await start(page);
  await page.evaluate(() => {
    window.OVMock.replies.keepSource = { ok: true };
    window.OTB.event({
      event: 'imported', ok: true, title: 'Partly', author: '', file: 'partly.epub', path: '/docs/partly.epub',
      chapters: [{ title: 'Two', text: 'The second chapter was read in full.' }],
      leftOut: [{ file: 'partly.epub', part: 'OEBPS/one.xhtml', reason: 'tooLarge' }, { part: 'OEBPS/three.xhtml', reason: 'link' },
        { file: 'gone.txt', reason: 'missing' }],
    });
  });
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  assert.equal(await page.textContent('[data-testid="book-title"]'), 'Partly');
  const plain = async () => (await page.textContent('[data-testid="book-job"]')).replace(/[\u2068\u2069]/g, '');
  const said = await plain();
  assert.match(said, /partly\.epub › OEBPS\/one\.xhtml \(it unpacks too large\)/);
  assert.match(said, /OEBPS\/three\.xhtml \(it is a link, not a document\)/);
  assert.match(said, /gone\.txt \(it is no longer there\)/);

  await page.evaluate(() => {
    window.OVMock.replies.importDocs = { docs: [
      { ok: true, title: 'Deep', file: 'deep.html', path: '/docs/deep.html', chapters: [{ title: '', text: '# Deep\n\nThe part that was read.\n' }],
        leftOut: [{ part: '', reason: 'tooDeep' }] },
    ] };
  });
  await page.click('[data-testid="book-details"] summary');
  await page.click('[data-testid="book-add-files"]');
  await page.waitForFunction(() => document.querySelectorAll('#book-chapters .chapter').length === 2);
  assert.match(await plain(), /deep\.html › part of the text \(it is nested too deeply to read\)/);
});

await run.check('Delete asks every time: after Keep it, Escape, a tab switch, a library redraw and a book deleted', async (page) => {
  await start(page, [NARRATED, { ...NARRATED, id: 'b-other', title: 'Other' }, { ...NARRATED, id: 'b-third', title: 'Third' }]);
  await page.waitForSelector('[data-testid="book-b-old"]');
  const asked = async (card, title) => {
    await page.click(`[data-testid="book-delete-${card}"]`);
    await page.waitForSelector('[data-testid="delete-confirm"]:not([hidden])');
    assert.match(await page.textContent('[data-testid="delete-confirm-text"]'), new RegExp(title));
  };
  const gone = (id) => page.waitForFunction((i) => !document.querySelector(`[data-testid="book-${i}"]`), id);
  const answers = [
    ['keep', () => page.click('[data-testid="delete-confirm-no"]')],
    ['escape', () => page.keyboard.press('Escape')],
    ['tab switch', async () => {
      await page.click('[data-testid="delete-confirm-no"]');
      await page.click('[data-testid="tab-voices"]');
      await page.click('[data-testid="tab-library"]');
      await page.waitForSelector('[data-testid="book-b-old"]');
    }],
  ];
  for (const [name, answer] of answers) {
    await asked('b-old', 'Old Tales');
    await answer();
    await page.waitForSelector('[data-testid="delete-confirm"]', { state: 'hidden' });
    assert.deepEqual(await calls(page, 'bookTrash'), [], name);
  }
  // Two books in a row, each after the library was drawn again.
  await asked('b-other', 'Other');
  await page.click('[data-testid="delete-confirm-yes"]');
  await gone('b-other');
  await asked('b-old', 'Old Tales');
  await page.click('[data-testid="delete-confirm-yes"]');
  await gone('b-old');
  assert.deepEqual(await calls(page, 'bookTrash'), [{ id: 'b-other' }, { id: 'b-old' }]);
  // And from the book's own view, kept once, then deleted.
  await page.click('[data-testid="book-b-third"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  await page.click('[data-testid="book-delete"]');
  await page.click('[data-testid="delete-confirm-no"]');
  await page.click('[data-testid="book-delete"]');
  await page.click('[data-testid="delete-confirm-yes"]');
  await page.waitForSelector('[data-testid="library"]:not([hidden])');
  await gone('b-third');
  assert.deepEqual((await calls(page, 'bookTrash')).at(-1), { id: 'b-third' });
});

await run.check('quick clicks on the Library tab draw each card once; Escape closes the New book form', async (page) => {
  await start(page, [NARRATED, { ...NARRATED, id: 'b-other', title: 'Other' }]);
  await page.waitForSelector('[data-testid="book-b-other"]');
  // The studio answers the list a moment later, as it does for a large library.
  await page.evaluate(() => {
    const list = window.OVMock.replies.bookList;
    window.OVMock.replies.bookList = (args) => new Promise((resolve) => setTimeout(() => resolve(list(args)), 150));
  });
  for (let i = 0; i < 3; i++) await page.click('[data-testid="tab-library"]');
  await page.waitForTimeout(600);
  assert.deepEqual(await page.$$eval('#book-cards .card', (els) => els.map((e) => e.dataset.testid)), ['book-b-old', 'book-b-other']);

  await page.click('[data-testid="book-new"]');
  await page.fill('[data-testid="new-book-title"]', 'Half');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('[data-testid="new-book-form"]'), false);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'book-new');
  assert.deepEqual(await calls(page, 'bookSave'), [], 'nothing was made');
});

await run.check('a card tells the file its book came from; a press and release on it land though the library is drawn between them', async (page) => {
  await start(page, [{ ...NARRATED, source: '/home/a/Old Tales.epub' }, { ...NARRATED, id: 'b-word', source: '/home/a/Old Tales v2.DOCX' },
    { ...NARRATED, id: 'b-typed' }]);
  await page.waitForSelector('[data-testid="book-b-typed"]');
  const sources = () => page.$$eval('#book-cards .card', (els) => els.map((e) => {
    const p = e.querySelector('.card-source');
    return p.hidden ? '' : p.textContent.replace(/[\u2066\u2068\u2069]/g, '');
  }));
  assert.deepEqual(await sources(), ['From Old Tales.epub (EPUB e-book)', 'From Old Tales v2.DOCX (Word document)', '']);
  await page.click('[data-testid="lang-toggle"]');
  await page.waitForFunction(() => document.documentElement.lang === 'ar');
  await page.click('[data-testid="tab-library"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="book-source-b-old"]')?.textContent.startsWith('من'));
  assert.deepEqual(await sources(), ['من Old Tales.epub (كتاب EPUB إلكتروني)', 'من Old Tales v2.DOCX (مستند وورد)', '']);

  // Pressed on the second card's title; the library is drawn again (a tab switch, a take of
  // a closed book) before the button comes up.
  const title = page.locator('[data-testid="book-b-word"] h3');
  const box = await title.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  const listed = (await calls(page, 'bookList')).length;
  await page.evaluate(() => document.querySelector('[data-testid="tab-library"]').click());
  await page.waitForFunction((n) => window.OVMock.calls.filter((c) => c.op === 'bookList').length > n &&
    !document.getElementById('book-cards').hasAttribute('aria-busy'), listed);
  await page.mouse.up();
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  assert.deepEqual((await calls(page, 'bookLoad')).map((a) => a.id), ['b-word']);
});

await run.check('a book only looked at is not stored again on closing; an edited one is', async (page) => {
  await start(page, [{ ...NARRATED, updated: 5 }]);
  for (let round = 0; round < 2; round++) {
    await page.click('[data-testid="book-b-old"]');
    await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
    await page.click('[data-testid="book-back"]');
    await page.waitForSelector('[data-testid="book-b-old"]');
  }
  await page.waitForTimeout(2000);  // past the delay of a store after a change
  assert.deepEqual(await calls(page, 'bookSave'), [], 'looked at twice, stored never');

  await page.click('[data-testid="book-b-old"]');
  await page.fill('[data-testid="line-text-c1l1"]', 'Once there was a small lamp.');
  await page.click('[data-testid="book-back"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookSave'));
  const stored = JSON.parse((await calls(page, 'bookSave')).at(-1).json);
  assert.equal(stored.chapters[0].lines[0].text, 'Once there was a small lamp.');
  assert.ok(stored.updated > 5, 'the edit is dated');

  // An edit made while the studio is still writing the one before is stored too.
  await page.evaluate(() => {
    window.OVMock.replies.bookSave = () => new Promise((resolve) => setTimeout(() => resolve({ ok: true }), 800));
  });
  await page.click('[data-testid="book-b-old"]');
  await page.fill('[data-testid="line-text-c1l1"]', 'A lamp, then a candle.');
  const before = (await calls(page, 'bookSave')).length;
  await page.waitForFunction((n) => window.OVMock.calls.filter((c) => c.op === 'bookSave').length > n, before, { timeout: 10000 });
  await page.fill('[data-testid="line-text-c1l1"]', 'A lamp, then a torch.');
  await page.waitForTimeout(1000);  // the first write answers
  await page.click('[data-testid="book-back"]');
  await page.waitForFunction(() => /A lamp, then a torch\./.test(window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1).args.json), null, { timeout: 10000 });
});

await run.check('a take that ends after its book was closed is stored with the counts its card shows', async (page) => {
  const book = { ...NARRATED, chapters: [{ ...NARRATED.chapters[0], lines: [...NARRATED.chapters[0].lines, { id: 'c1l3', text: 'And went out.', status: 'new' }] }] };
  await start(page, [book]);
  await page.click('[data-testid="book-b-old"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  await page.click('[data-testid="narrate-c1l3"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
  await page.click('[data-testid="book-back"]');
  await page.waitForSelector('[data-testid="book-b-old"]');
  assert.match(await page.textContent('[data-testid="book-b-old"]'), /2 of 3 lines narrated/);
  await page.evaluate(() => window.OTB.event({ event: 'voice', id: 'b-old/c1l3', state: 'done', samples: 24000, sr: 24000 }));
  await page.waitForFunction(() => /3 of 3 lines narrated/.test(document.querySelector('[data-testid="book-b-old"]').textContent));
  const stored = await page.evaluate(() => JSON.parse(window.OVMock.calls.filter((c) => c.op === 'bookSave').at(-1).args.json));
  assert.deepEqual(stored.stats, { lines: 3, done: 3, chapters: 1 });
  assert.equal(stored.chapters[0].lines[2].status, 'done');
});

await run.check('a line whose take is gone is not narrated: after Free space and Undo, and before an export', async (page) => {
  const book = { ...NARRATED, chapters: [{ ...NARRATED.chapters[0], lines: [...NARRATED.chapters[0].lines, { id: 'c1l3', text: 'Then it dimmed.', status: 'done' }] }] };
  await start(page, [book]);
  await page.evaluate(() => { window.OVMock.replies.bookClean = { removed: 1 }; });
  await page.click('[data-testid="book-b-old"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  await page.click('[data-testid="delete-c1l2"]');
  await page.waitForFunction(() => !document.querySelector('[data-testid="line-c1l2"]'));
  await page.click('[data-testid="book-details"] summary');
  await page.click('[data-testid="book-clean"]');
  await page.waitForFunction(() => /Removed 1 take/.test(document.querySelector('[data-testid="book-job"]').textContent));
  await page.click('[data-testid="book-undo"]');
  await page.waitForSelector('[data-testid="line-c1l2"]');
  assert.equal(await page.getAttribute('[data-testid="line-c1l2"]', 'data-status'), 'new');
  assert.equal(await page.isDisabled('[data-testid="play-c1l2"]'), true);

  // A take removed by other means: the export asks about its line and leaves it out.
  await page.evaluate(() => { window.OVMock.replies.filesExist = (a) => Object.fromEntries(a.files.map((f) => [f, f !== 'c1l3.wav'])); });
  await page.click('[data-testid="export-book"]');
  await page.waitForSelector('[data-testid="unnarrated"]:not([hidden])');
  assert.equal(await page.textContent('[data-testid="unnarrated-text"]'), '2 lines are not narrated yet and would be left out.');
  assert.deepEqual((await calls(page, 'filesExist')).at(-1), { book: 'b-old', files: ['c1l1.wav', 'c1l3.wav'] });
  assert.equal(await page.getAttribute('[data-testid="line-c1l3"]', 'data-status'), 'new');
  await page.click('[data-testid="unnarrated-anyway"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'export'));
  const job = (await calls(page, 'export'))[0];
  assert.deepEqual(job.chapters.flatMap((c) => c.ids ?? []), ['c1l1']);
});

await run.check('Free space tells how many takes could not be removed and what to do, in either language', async (page) => {
  await start(page, [NARRATED]);
  await page.click('[data-testid="book-b-old"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  await page.click('[data-testid="book-details"] summary');
  const check = ' Check that the book’s folder may be changed, then free space again.';
  const checkAr = ' تأكد من إمكانية تعديل مجلد الكتاب، ثم وفّر المساحة من جديد.';
  const cases = [
    { reply: { removed: 2, failed: 1 }, en: `Removed 2 takes no line uses any more; 1 other could not be removed.${check}`,
      ar: `حُذفت تسجيلات عددها ٢ لم يعد يستخدمها أي سطر، وتعذّر حذف تسجيل آخر.${checkAr}` },
    { reply: { removed: 1, failed: 3 }, en: `Removed 1 take no line uses any more; 3 others could not be removed.${check}`,
      ar: `حُذف تسجيل واحد لم يعد يستخدمه أي سطر، وتعذّر حذف تسجيلات أخرى عددها ٣.${checkAr}` },
    { reply: { removed: 0, failed: 1 }, en: `1 take no line uses any more could not be removed.${check}`,
      ar: `تعذّر حذف تسجيل واحد لم يعد يستخدمه أي سطر.${checkAr}` },
    { reply: { removed: 0, failed: 4 }, en: `4 takes no line uses any more could not be removed.${check}`,
      ar: `تعذّر حذف تسجيلات عددها ٤ لم يعد يستخدمها أي سطر.${checkAr}` },
    // All removed: the line says so alone.
    { reply: { removed: 3 }, en: 'Removed 3 takes no line uses any more.', ar: 'حُذفت تسجيلات عددها ٣ لم يعد يستخدمها أي سطر.' },
  ];
  const said = () => page.textContent('[data-testid="book-job"]');
  for (const lang of ['en', 'ar']) {
    for (const c of cases) {
      await page.evaluate((r) => { window.OVMock.replies.bookClean = r; }, c.reply);
      // The line is cleared first, so the answer read is this click's.
      await page.evaluate(() => { document.querySelector('[data-testid="book-job"]').textContent = ''; });
      await page.click('[data-testid="book-clean"]');
      await page.waitForFunction(() => document.querySelector('[data-testid="book-job"]').textContent !== '');
      assert.equal(await said(), c[lang], JSON.stringify(c.reply));
    }
    if (lang === 'en') {
      // The last answer is told again in the other language.
      await page.evaluate((r) => { window.OVMock.replies.bookClean = r; }, cases[0].reply);
      await page.click('[data-testid="book-clean"]');
      await page.waitForFunction((s) => document.querySelector('[data-testid="book-job"]').textContent === s, cases[0].en);
      await page.click('#lang-toggle');
      await page.waitForFunction((s) => document.querySelector('[data-testid="book-job"]').textContent === s, cases[0].ar);
    }
  }
});

await run.check('a narration run ends by saying how many lines failed, why and what to do; a line narrated again loses its failure', async (page) => {
  const book = { ...NARRATED, chapters: [
    { id: 'c1', title: 'One', lang: 'en', lines: [
      { id: 'e1', text: 'A lamp.', status: 'new' }, { id: 'e2', text: 'A long night.', status: 'new' }, { id: 'e3', text: 'Dawn.', status: 'new' },
      { id: 'e4', text: 'وصلت الرسالة في الصباح.', status: 'new', lang: 'ar' }] },
    { id: 'c2', title: 'اثنان', lang: 'ar', lines: [{ id: 'a1', text: 'كان الليل طويلا.', status: 'new' }, { id: 'a2', text: 'ثم جاء الفجر.', status: 'new' }] }] };
  await start(page, [book]);
  await page.click('[data-testid="book-b-old"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  await page.click('[data-testid="narrate-book"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
  const events = [['e1', 'done'], ['e2', 'error', 'no audio'], ['e3', 'error', 'no audio']];
  for (const [id, state, error] of events) {
    await page.evaluate(([i, st, er]) => window.OTB.event({ event: 'voice', id: `b-old/${i}`, state: st, error: er }), [id, state, error]);
  }
  await page.waitForFunction(() => /could not be narrated/.test(document.querySelector('[data-testid="book-job"]').textContent));
  const said = await page.textContent('[data-testid="book-job"]');
  assert.match(said, /^5 lines could not be narrated\./);
  assert.match(said, /2 lines in English: the voice gave no sound for them\. Choose another English voice .* phonemes/);
  // The Arabic paragraph of the English chapter counts with the Arabic lines.
  assert.match(said, /3 lines in Arabic: no Arabic voice is installed; add one in Engines or Voices\./);
  // The window's foot says it too, instead of "Ready".
  assert.equal((await page.textContent('#status')).replace(/[\u2068\u2069]/g, ''), said);
  // The failed line shows its reason under its text, which keeps its width.
  assert.equal(await page.textContent('[data-testid="line-status-e2"]'), 'Failed');
  // The worker's "no audio" in the page's words.
  assert.equal(await page.textContent('[data-testid="line-why-e2"]'), 'the voice gave no sound for it');
  const width = () => page.evaluate(() => document.querySelector('[data-testid="line-text-e2"]').getBoundingClientRect().width);
  const failedWidth = await width();
  // Narrated again: the failure goes; the run ends without one.
  await page.click('[data-testid="narrate-e2"]');
  assert.equal(await page.isVisible('[data-testid="line-why-e2"]'), false);
  // The foot follows the new run instead, with the counts of the book's next drawn frame.
  const foot = 'Narrating “Old Tales”: 1 of 6 lines narrated · One';
  await page.waitForFunction((f) => document.getElementById('status').textContent.replace(/[\u2068\u2069]/g, '') === f, foot, { timeout: 5000 }).catch(() => {});
  assert.equal((await page.textContent('#status')).replace(/[\u2068\u2069]/g, ''), foot);
  await page.evaluate(() => window.OTB.event({ event: 'voice', id: 'b-old/e2', state: 'done', samples: 24000, sr: 24000 }));
  await page.waitForFunction(() => document.querySelector('[data-testid="line-e2"]').dataset.status === 'done');
  assert.equal(await page.textContent('[data-testid="line-status-e2"]'), 'Done');
  assert.equal(await page.isVisible('[data-testid="line-why-e2"]'), false);
  assert.equal(await width(), failedWidth);
  // Told again in Arabic after a switch of language.
  await page.click('[data-testid="narrate-e3"]');
  await page.evaluate(() => window.OTB.event({ event: 'voice', id: 'b-old/e3', state: 'error', error: 'no audio' }));
  await page.waitForFunction(() => /^1 line could not/.test(document.querySelector('[data-testid="book-job"]').textContent));
  await page.click('#lang-toggle');
  await page.waitForFunction(() => /^تعذّر سرد سطر واحد\. سطر واحد باللغة الإنجليزية/.test(document.querySelector('[data-testid="book-job"]').textContent));
});

await run.check('a run that finds no voice engine says so in the book and at the window\'s foot, until the next run', async (page) => {
  await start(page, [NARRATED]);
  await page.evaluate(() => { window.OVMock.replies.synth = { ok: false }; });
  await page.click('[data-testid="book-b-old"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  await page.click('[data-testid="narrate-c1l1"]');
  const said = 'No voice engine is installed. Install the voice pack from the engines page.';
  await page.waitForFunction((s) => document.getElementById('status').textContent === s, said);
  assert.equal(await page.textContent('[data-testid="book-job"]'), said);
  assert.equal(await page.textContent('[data-testid="line-why-c1l1"]'), said);
  await page.evaluate(() => { window.OVMock.replies.synth = { ok: true }; });
  await page.click('[data-testid="narrate-c1l1"]');
  await page.waitForFunction(() => /^Narrating /.test(document.getElementById('status').textContent));
});

await run.check('a link being read shows a button that stops it, in either language', async (page) => {
  await start(page);
  await page.evaluate(() => {
    window.OVMock.replies.importLink = () => new Promise((resolve) => { window.__endLink = resolve; });
    window.OVMock.replies.importCancel = () => {
      window.__endLink({ ok: false, cancelled: true, reason: 'cancelled' });
      return { ok: true };
    };
  });
  assert.equal(await page.isVisible('[data-testid="link-stop"]'), false);
  await page.fill('[data-testid="link-url"]', 'https://example.org/slow-page');
  await page.click('[data-testid="link-go"]');
  await page.waitForSelector('[data-testid="link-stop"]:not([hidden])');
  assert.equal(await page.textContent('[data-testid="link-stop"]'), 'Stop reading');
  await page.click('#lang-toggle');
  await page.waitForFunction(() => document.querySelector('[data-testid="link-stop"]').textContent === 'أوقف القراءة');
  await page.click('[data-testid="link-stop"]');
  await page.waitForSelector('[data-testid="link-stop"]', { state: 'hidden' });
  assert.equal((await calls(page, 'importCancel')).length, 1);
  assert.equal(await page.isDisabled('[data-testid="link-url"]'), false);
  assert.equal(await page.textContent('[data-testid="library-notice"]'), 'أُلغيت القراءة.');
});

await run.check('an empty file is named and said to hold no text; a page read with lost letters says so, in either language', async (page) => {
  await start(page);
  const SAID = {
    en: ['The file “\u2068empty.txt\u2069” holds no text.', 'left out: \u2068part of the text\u2069 (some of its letters: the page is not in the character set it names)'],
    ar: ['لا يحوي الملف «\u2068empty.txt\u2069» أي نص.', 'وتُرك منها: \u2068جزء من النص\u2069 (بعض حروفه: الصفحة ليست بترميز الأحرف الذي تعلنه)'],
  };
  for (const lang of ['en', 'ar']) {
    if (lang === 'ar') await page.click('#lang-toggle');
    await page.evaluate(() => window.OTB.event({ event: 'imported', ok: false, reason: 'noText', file: 'empty.txt' }));
    await page.waitForSelector('[data-testid="library-notice"]:not([hidden])');
    assert.equal(await page.textContent('[data-testid="library-notice"]'), SAID[lang][0]);

    await page.evaluate(() => {
      window.OVMock.replies.importLink = { ok: true, title: 'Le café', author: '', link: 'https://example.org/cafe',
        chapters: [{ title: '', text: 'Le caf\uFFFD du coin, na\uFFFDve et plein de r\uFFFDsum\uFFFDs.' }],
        leftOut: [{ part: '', reason: 'charset' }] };
    });
    await page.fill('[data-testid="link-url"]', 'https://example.org/cafe');
    await page.click('[data-testid="link-go"]');
    await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
    await page.waitForFunction((s) => document.querySelector('[data-testid="book-job"]').textContent.includes(s), SAID[lang][1]);
    await page.click('[data-testid="tab-library"]');
  }
});

await run.check('reading a long scan shows its pages and can be stopped; menus and shortcuts leave no Activity entry', async (page) => {
  await start(page);
  await page.evaluate(() => {
    window.OVMock.replies.importCancel = { ok: true };
    window.OTB.event({ event: 'importing', name: 'scan.pdf' });
    for (let done = 1; done <= 3; done++) window.OTB.event({ event: 'importProgress', name: 'scan.pdf', done, total: 12 });
  });
  assert.equal(await page.textContent('[data-testid="status"]'), 'Reading scan.pdf: page 3 of 12…');
  assert.deepEqual(await page.evaluate(() => { const p = document.querySelector('[data-testid="import-progress"]'); return [p.hidden, p.value, p.max]; }), [false, 3, 12]);
  await page.click('[data-testid="import-cancel"]');
  assert.equal((await calls(page, 'importCancel')).length, 1);
  await page.evaluate(() => window.OTB.event({ event: 'imported', ok: false, cancelled: true, reason: 'cancelled' }));
  await page.waitForSelector('[data-testid="import-progress"]', { state: 'hidden' });
  assert.equal(await page.isVisible('[data-testid="import-cancel"]'), false);
  assert.equal(await page.textContent('[data-testid="status"]'), 'Ready');
  assert.equal(await page.textContent('[data-testid="library-notice"]'), 'Reading was cancelled.');

  await page.evaluate(() => {
    window.OTB.event({ event: 'menu', action: 'undo' });
    window.OTB.event({ event: 'dragOver', on: true });
  });
  await page.click('[data-testid="tab-log"]');
  await page.waitForTimeout(400);
  const entries = await page.$$eval('[data-testid="event-log-entry"]', (els) => els.map((e) => e.textContent));
  assert.ok(!entries.some((e) => /reported/.test(e)), entries.join(' | '));
  assert.equal(entries.filter((e) => /page \d+ of 12/.test(e)).length, 1, 'the pages read are one entry');
});

await run.check('a project file opened again says the new book is a copy', async (page) => {
  await start(page, [NARRATED, { ...NARRATED, id: 'b-copy' }]);
  const CASES = [
    [{ ok: true, id: 'b-old', name: 'Old Tales' }, 'Opened the project Old Tales.', ''],
    [{ ok: true, id: 'b-copy', name: 'Old Tales', copyOf: 'b-old' },
      'Opened the project Old Tales as a copy: your library already had this book, and it stays as it was.',
      'Opened the project Old Tales as a copy: your library already had this book, and it stays as it was.'],
  ];
  for (const [event, status, notice] of CASES) {
    await page.evaluate((ev) => window.OTB.event({ event: 'projectOpened', ...ev }), event);
    await page.waitForFunction((id) => window.OVMock.calls.some((c) => c.op === 'bookLoad' && c.args.id === id), event.id);
    await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
    // File names stand in their own left-to-right runs (U+2066 … U+2069) inside the sentence.
    const plain = async (id) => (await page.textContent(`[data-testid="${id}"]`)).replace(/[\u2066\u2068\u2069]/g, '');
    assert.equal(await plain('status'), status);
    // The notice is the copy's own, shown in its view only.
    assert.equal(await page.isVisible('[data-testid="book-notice"]'), !!notice);
    assert.equal(await page.isVisible('[data-testid="project-notice"]'), false);
    if (notice) assert.equal(await plain('book-notice'), notice);
  }
  await page.click('#lang-toggle');
  await page.waitForFunction(() => /^فُتح المشروع .*نسخةً/.test(document.querySelector('[data-testid="book-notice"]').textContent));
  await page.click('#lang-toggle');
  // It goes once the person moves on: to the library, to another book, and back to the copy.
  await page.click('[data-testid="tab-library"]');
  assert.equal(await page.isVisible('[data-testid="book-notice"]'), false);
  assert.equal(await page.isVisible('[data-testid="project-notice"]'), false);
  await page.click('[data-testid="book-b-old"]');
  await page.waitForFunction(() => document.getElementById('book-title').textContent === 'Old Tales' && !document.getElementById('view-book').hidden);
  assert.equal(await page.isVisible('[data-testid="book-notice"]'), false);
  await page.click('[data-testid="book-back"]');
  await page.click('[data-testid="book-b-copy"]');
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'bookOpen' && c.args.id === 'b-copy').length === 2);
  assert.equal(await page.isVisible('[data-testid="book-notice"]'), false);
  // What the foot said of the opening went with the first book change.
  assert.equal(await page.textContent('[data-testid="status"]'), 'Ready');
});

await run.check('a book changed on disk since it was opened is stored over only when the person says so', async (page) => {
  await start(page, [NARRATED]);
  await page.click('[data-testid="book-b-old"]');
  await page.waitForSelector('[data-testid="book-view"]:not([hidden])');
  // Another program stored the book meanwhile: the studio refuses a plain store.
  await page.evaluate((elsewhere) => {
    window.OVMock.replies.bookSave = (a) => (a.force ? { ok: true } : { ok: false, conflict: true });
    window.OVMock.replies.bookLoad = () => elsewhere;
  }, { ...NARRATED, chapters: [{ ...NARRATED.chapters[0], lines: [{ id: 'c1l1', text: 'Changed elsewhere.', status: 'done' }] }] });
  const forced = () => page.evaluate(() => window.OVMock.calls.filter((c) => c.op === 'bookSave' && c.args.force).map((c) => JSON.parse(c.args.json)));

  await page.fill('[data-testid="line-text-c1l1"]', 'Once there was a candle.');
  await page.waitForSelector('[data-testid="disk-newer"]:not([hidden])', { timeout: 10000 });
  assert.match(await page.textContent('[data-testid="disk-newer-text"]'), /Old Tales/);
  assert.deepEqual(await forced(), [], 'nothing is stored over it before the answer');
  await page.click('[data-testid="disk-newer-mine"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookSave' && c.args.force));
  assert.equal((await forced())[0].chapters[0].lines[0].text, 'Once there was a candle.');
  assert.equal(await page.isHidden('[data-testid="disk-newer"]'), true);

  // Asked again: this time the version on disk is opened, and this one is not stored.
  await page.fill('[data-testid="line-text-c1l1"]', 'Once there was a torch.');
  await page.waitForSelector('[data-testid="disk-newer"]:not([hidden])', { timeout: 10000 });
  await page.click('[data-testid="disk-newer-disk"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="line-text-c1l1"]')?.value === 'Changed elsewhere.');
  assert.equal((await forced()).length, 1);
});

// A narration the studio did not take (a reply that queued none of the lines sent, or a request
// refused unread) fails its lines at once, saying why; a request refused unread and a book the
// studio would not store are told in the activity log.
await run.check('lines the studio did not queue fail at once, and refusals are told in the log', async (page) => {
  await openLibrary(page, run.url, [linesBook('b-new', 1, 2)], { synth: { ok: true, queued: 0 } });
  await showBook(page, 'b-new');
  const failed = () => page.waitForFunction(() => ['c1l1', 'c1l2'].every((id) => document.querySelector(`[data-testid="line-${id}"]`)?.dataset.status === 'error'));
  const why = (id) => page.evaluate((i) => document.querySelector(`[data-testid="line-why-${i}"]`)?.textContent.replace(/[\u2066-\u2069]/g, '').trim(), id);
  const NOT_READ = 'The studio could not read this request; nothing was done.';
  await page.click('[data-testid="narrate-book"]');
  await failed();
  assert.deepEqual([await why('c1l1'), await why('c1l2')], [NOT_READ, NOT_READ]);

  await page.evaluate(() => {
    window.OVMock.replies.synth = { ok: false, reason: 'badArgs', error: 'The request\'s arguments could not be read.' };
    window.OVMock.replies.bookSave = { ok: false, refused: 'badValue', field: 'chapters[0].lines' };
  });
  await page.click('[data-testid="narrate-book"]');
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'synth').length === 2);
  await failed();
  assert.equal(await why('c1l1'), NOT_READ);
  await page.fill('[data-testid="line-text-c1l1"]', 'A line changed, to be stored.');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookSave' && c.args.json.includes('to be stored')), null, { timeout: 15000 });
  await page.click('[data-testid="tab-log"]');
  const logged = () => page.$$eval('[data-testid=event-log-entry].log-error', (es) => es.map((e) => e.textContent.replace(/[\u2066-\u2069]/g, '')));
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=event-log-entry].log-error').length >= 2);
  const entries = (await logged()).join(' | ');
  assert.ok(entries.includes('The studio could not read a request (synth); nothing was done.'), entries);
  assert.ok(entries.includes('The book was not stored: it holds a value the studio could not open again (chapters[0].lines).'), entries);
});

await run.finish();
