// Lines of a language no installed voice speaks, in headless Chromium against the page's
// stand-in bridge: an Arabic book, and an Arabic paragraph of an English book, with only the
// English voice pack installed. Such lines are never sent to a worker; each fails at once with
// one reason that names the missing voice and how to add it, said alike by the line, the
// window's foot (which counts them) and the activity log, in the page's language; once an
// Arabic voice is installed, narrating sends them. English and Arabic.
//
//   node no_voice_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import path from 'node:path';
import { linesBook, openLibrary, pageArgs, pageRun, showBook, switchLanguage } from './harness.mjs';

const { webRoot, artifacts } = pageArgs('no_voice_test.mjs');
const run = await pageRun(webRoot);

const REASON = {
  en: 'no Arabic voice is installed; add one in Engines or Voices',
  ar: 'لا يوجد صوت مثبّت باللغة العربية؛ أضف صوتًا من المحرّكات أو الأصوات',
};
// How the end of the run counts five lines.
const FIVE = { en: '5 lines in Arabic: ', ar: '٥ أسطر باللغة العربية: ' };

const ARABIC_LINES = ['كان الليل طويلا.', 'ثم جاء الفجر.', 'وصلت الرسالة في الصباح.', 'فتح الباب ببطء.', 'وقال: أهلا وسهلا.'];

function arabicBook() {
  const doc = linesBook('ar1', 1, ARABIC_LINES.length);
  doc.lang = 'ar';
  doc.title = 'حكايات';
  doc.chapters[0].lang = 'ar';
  doc.chapters[0].lines.forEach((l, i) => (l.text = ARABIC_LINES[i]));
  return doc;
}

// An English book with an Arabic paragraph in the middle of its chapter.
function mixedBook() {
  const doc = linesBook('mix', 1, 3);
  Object.assign(doc.chapters[0].lines[1], { text: ARABIC_LINES[0], lang: 'ar' });
  return doc;
}

const ENGLISH_ONLY = { 'voice-fast': { installed: true }, _groups: {} };
const WITH_ARABIC = { 'voice-fast': { installed: true }, 'voice-fast-ar': { installed: true }, _groups: {} };

const plain = async (page, testid) => (await page.locator(`[data-testid="${testid}"]`).first().textContent()).replace(/[\u2066-\u2069]/g, '').trim();
const synthJobs = (page) => page.evaluate(() => window.OVMock.calls.filter((c) => c.op === 'synth').flatMap((c) => c.args.jobs));

async function start(page, lang) {
  await openLibrary(page, run.url, [arabicBook(), mixedBook()], { prefsGet: { lang }, engines: ENGLISH_ONLY });
}

// The Arabic pack arrives (downloaded, or placed in the engines folder): the studio's engines
// answer says so, and the page reads the voices again as it does after any engine event.
async function installArabic(page) {
  await page.evaluate((engines) => {
    window.OVMock.replies.engines = engines;
    window.OTB.event({ event: 'engine', group: 'arvoices', state: 'done' });
  }, WITH_ARABIC);
  await page.waitForFunction(() => [...document.querySelectorAll('#book-voice optgroup[data-group="pack"] option')].some((o) => o.value === 'fast::ar:0'));
}

for (const lang of ['en', 'ar']) {
  await run.check(`an Arabic book with no Arabic voice fails at once with one reason, then narrates once one is installed (${lang})`, async (page) => {
    await start(page, lang);
    await showBook(page, 'ar1');
    await page.click('[data-testid="narrate-book"]');
    const ids = arabicBook().chapters[0].lines.map((l) => l.id);
    await page.waitForFunction((last) => document.querySelector(`[data-testid="line-${last}"]`)?.dataset.status === 'error', ids.at(-1));
    assert.deepEqual(await synthJobs(page), [], 'lines no installed voice speaks were sent to a worker');
    for (const id of ids) assert.equal(await plain(page, `line-why-${id}`), REASON[lang], `the reason of ${id}`);
    // The end of the run counts them under that one reason, in the book and at the window's foot.
    await page.waitForFunction(() => document.querySelector('[data-testid=status]').dataset.i18n === 'narrationFailed');
    const foot = await plain(page, 'status');
    assert.ok(foot.includes(`${FIVE[lang]}${REASON[lang]}.`), `the foot says: ${foot}`);
    assert.equal(foot.split(REASON[lang]).length, 2, 'the reason is said once');
    assert.equal(await plain(page, 'book-job'), foot);
    if (artifacts) await page.screenshot({ path: path.join(artifacts, `no-voice-${lang}.png`) });
    // The activity log: one failure entry for the five lines, with the same reason.
    await page.click('[data-testid="tab-log"]');
    await page.waitForSelector('[data-testid=event-log-entry].log-error');
    const logged = await page.$$eval('[data-testid=event-log-entry].log-error', (es) => es.map((e) => e.textContent.replace(/[\u2066-\u2069]/g, '')));
    assert.equal(logged.length, 1, `the log says: ${logged.join(' | ')}`);
    assert.ok(logged[0].includes(REASON[lang]), `the log says: ${logged[0]}`);
    assert.equal(await page.getAttribute('[data-testid=event-log-entry].log-error', 'data-count'), '5');
    if (lang === 'ar') {
      // Switched to English, the line and the log say it in English; the book keeps the word,
      // not the sentence, so opened again it says it in English too.
      await switchLanguage(page);
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookSave' && c.args.json.includes('no arabic model')));
      assert.ok((await page.textContent('[data-testid=event-log-entry].log-error')).includes(REASON.en));
      await page.click('[data-testid="tab-library"]');
      await showBook(page, 'ar1');
      assert.equal(await plain(page, `line-why-${ids[0]}`), REASON.en);
    } else {
      await page.click('[data-testid="tab-library"]');
      await showBook(page, 'ar1');
    }
    // An Arabic voice installed: narrating again sends every line, to the Arabic pack.
    await installArabic(page);
    await page.click('[data-testid="narrate-book"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
    const jobs = await synthJobs(page);
    assert.deepEqual(jobs.map((j) => j.id), ids.map((id) => `ar1/${id}`));
    assert.ok(jobs.every((j) => j.lang === 'ar' && j.engine === 'fast'), JSON.stringify(jobs[0]));
    assert.equal(await page.getAttribute(`[data-testid="line-${ids[0]}"]`, 'data-status'), 'queued');
  });
}

await run.check('an Arabic paragraph of an English book is not sent while no Arabic voice is installed, and is once one is', async (page) => {
  await start(page, 'en');
  await showBook(page, 'mix');
  await page.click('[data-testid="narrate-book"]');
  await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
  assert.deepEqual((await synthJobs(page)).map((j) => j.id), ['mix/c1l1', 'mix/c1l3']);
  assert.equal(await plain(page, 'line-why-c1l2'), REASON.en);
  // The English lines narrated: the run ends counting the paragraph under the one reason.
  for (const id of ['c1l1', 'c1l3']) {
    await page.evaluate((i) => window.OTB.event({ event: 'voice', id: `mix/${i}`, state: 'done', samples: 24000, sr: 24000 }), id);
  }
  await page.waitForFunction(() => document.querySelector('[data-testid=status]').dataset.i18n === 'narrationFailed');
  assert.ok((await plain(page, 'status')).includes(`1 line in Arabic: ${REASON.en}.`));
  await installArabic(page);
  await page.click('[data-testid="narrate-c1l2"]');
  await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'synth').length === 2);
  const job = (await synthJobs(page)).at(-1);
  assert.deepEqual([job.id, job.lang], ['mix/c1l2', 'ar']);
});

await run.finish();
