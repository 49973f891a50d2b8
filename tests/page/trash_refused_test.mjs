// A book the studio would not move to the Trash, in headless Chromium against the stand-in
// bridge: the library's notice (Delete on a card) and the book's foot (Delete in its view) say
// why in the person's words, with what the system said where it said something, and the book
// stays. A reply with no reason says what it always said. English and Arabic.
//
//   node trash_refused_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import { calls, linesBook, openLibrary, pageArgs, pageRun, plain, showBook } from './harness.mjs';

const { webRoot } = pageArgs('trash_refused_test.mjs');

const FAILED = {
  en: 'The book could not be moved to the Trash',
  ar: 'تعذّر نقل الكتاب إلى سلة المهملات',
};

// Each refusal and the words told for it: the reason's own, and the detail where it is the
// system's (a studio sentence in English is not repeated after the person's own language).
const CASES = [
  { reply: { ok: false, reason: 'moveFailed', detail: 'Permission denied' },
    en: [': the move failed', '(Permission denied)'], ar: [': فشل النقل', '(Permission denied)'] },
  { reply: { ok: false, reason: 'unreadable', detail: 'Input/output error' },
    en: [': its folder could not be read', '(Input/output error)'], ar: [': تعذّرت قراءة مجلده', '(Input/output error)'] },
  { reply: { ok: false, reason: 'noTrash', detail: 'The volume that holds this book has no Trash.' },
    en: [': no Trash folder could be used'], ar: [': لا سلة مهملات يمكن استعمالها'], not: 'has no Trash' },
  { reply: { ok: false, reason: 'changed', detail: 'The book\'s folder changed while it was moved to the Trash; nothing was moved.' },
    en: [': its folder changed while it was being moved'], ar: [': تغيّر مجلده أثناء نقله'], not: 'nothing was moved.' },
  { reply: { ok: false, reason: 'ownedByAnother', detail: 'The folder of this book belongs to another book.' },
    en: [': its folder belongs to another book'], ar: [': مجلده يخص كتابًا آخر'], not: 'The folder of this book' },
  { reply: { ok: false, reason: 'notABook', detail: 'This is not a book\'s folder.' },
    en: [': what is in its place is not a book’s folder'], ar: [': ما في مكانه ليس مجلد كتاب'], not: 'This is not' },
  // A reason this page does not know: the general words, and the detail.
  { reply: { ok: false, reason: 'quota', detail: 'Disk quota exceeded' },
    en: ['The book could not be moved to the Trash. Check that its folder may be changed.', 'Disk quota exceeded'],
    ar: ['تعذّر نقل الكتاب إلى سلة المهملات. تأكد من إمكانية تعديل مجلده.', 'Disk quota exceeded'] },
  // The older reply, with no reason: today's words.
  { reply: { ok: false },
    en: ['The book could not be moved to the Trash. Check that its folder may be changed.'],
    ar: ['تعذّر نقل الكتاب إلى سلة المهملات. تأكد من إمكانية تعديل مجلده.'] },
];

const run = await pageRun(webRoot);

async function start(page, lang) {
  await openLibrary(page, run.url, [linesBook('b', 1, 2)], { prefsGet: { lang } });
  await page.waitForSelector('[data-testid="book-b"]');
}

function assertSaid(text, c, lang, where) {
  const label = `${where} ${lang} ${JSON.stringify(c.reply)}: ${text}`;
  assert.ok(text.startsWith(FAILED[lang]), label);
  for (const words of c[lang]) assert.ok(text.includes(words), label);
  if (c.not) assert.ok(!text.includes(c.not), label);
}

for (const lang of ['en', 'ar']) {
  await run.check(`a card's Delete refused says why in the library's notice and the book stays (${lang})`, async (page) => {
    await start(page, lang);
    for (const c of CASES) {
      await page.evaluate((r) => {
        window.OVMock.replies.bookTrash = r;
        const notice = document.querySelector('[data-testid="library-notice"]');
        notice.textContent = '';
        notice.hidden = true;
      }, c.reply);
      await page.click('[data-testid="book-delete-b"]');
      await page.click('[data-testid="delete-confirm-yes"]');
      await page.waitForSelector('[data-testid="library-notice"]:not([hidden])');
      assertSaid(await plain(page, 'library-notice'), c, lang, 'library');
      assert.equal(await page.isVisible('[data-testid="book-b"]'), true);
    }
    assert.equal((await calls(page, 'bookTrash')).length, CASES.length);
  });

  await run.check(`Delete in the book's view refused says why in its foot and the book stays open (${lang})`, async (page) => {
    await start(page, lang);
    await showBook(page, 'b');
    for (const c of CASES) {
      await page.evaluate((r) => {
        window.OVMock.replies.bookTrash = r;
        document.querySelector('[data-testid="book-job"]').textContent = '';
      }, c.reply);
      await page.click('[data-testid="book-delete"]');
      await page.click('[data-testid="delete-confirm-yes"]');
      await page.waitForFunction(() => document.querySelector('[data-testid="book-job"]').textContent !== '');
      assertSaid(await plain(page, 'book-job'), c, lang, 'book');
      assert.equal(await page.isVisible('[data-testid="book-view"]'), true);
      assert.equal(await page.textContent('[data-testid="book-title"]'), 'Book b');
    }
  });
}

await run.finish();
