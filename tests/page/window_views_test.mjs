// What the views show a person, in headless Chromium against the page's stand-in bridge, in
// English and Arabic: a book opens at its top or where the person left it, never at another
// book's place; a change of language redraws a long book's texts in place, keeping its place,
// its chosen line and an open fold-out, and stores or asks for nothing but the preference;
// paths and names read left to right inside Arabic text; what the workers report is said in
// the page's language in the line, the foot and the activity log; identical failures are one
// log entry with their count and lines; two books of one file are told apart; Play with no
// sound output says so. Screenshots go to OV_TEST_ARTIFACTS.
//
//   node window_views_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BOOK_REPLIES, loadPage, pageArgs, pageRun, showBook, switchLanguage } from './harness.mjs';

const { webRoot, artifacts } = pageArgs('window_views_test.mjs');

const ARABIC = /[\u0600-\u06FF]/;

// A book of `chapters` chapters of `lines` lines each, in `lang`.
function book(id, { chapters = 1, lines = 3, lang = 'en', title = `Book ${id}`, status = 'new' } = {}) {
  return {
    version: 1, id, title, author: 'A. Writer', lang, sid: 0,
    chapters: Array.from({ length: chapters }, (_, c) => ({
      id: `c${c + 1}`, title: lang === 'ar' ? `الفصل ${c + 1}` : `Chapter ${c + 1}`, lang,
      lines: Array.from({ length: lines }, (_, l) => ({
        id: `c${c + 1}l${l + 1}`, status,
        text: lang === 'ar' ? `هذا السطر ${l + 1} من الفصل، وفيه بضع كلمات أخرى.` : `Line ${l + 1} of chapter ${c + 1}, with a few words more to wrap.`,
      })),
    })),
  };
}

// The stand-in studio with these books; `list` is what the library lists of them.
async function start(page, books, lang = 'en', more = {}, list = null) {
  await page.addInitScript(({ seed, l, extra, listed, base }) => {
    window.OVMock = {
      calls: [],
      replies: {
        ...base,
        prefsGet: { lang: l },
        prefsSet: { ok: true },
        appInfo: { platform: 'linux', version: '1.2.0', appleSilicon: false, threads: 8,
          booksDir: '/home/قارئ/كتب/', enginesDir: '/home/reader/engines' },
        bookList: { books: listed ?? seed.map((d) => ({ id: d.id, title: d.title, author: d.author })) },
        // The last stored form of a book is what it loads.
        bookLoad: (a) => {
          const saved = window.OVMock.calls.filter((c) => c.op === 'bookSave' && c.args.id === a.id).at(-1);
          return saved ? JSON.parse(saved.args.json) : seed.find((d) => d.id === a.id) ?? {};
        },
        engines: { 'voice-fast': { installed: true, folder: true, path: '/home/reader/engines/voice-fast', group: 'voice' },
          'voice-fast-ar': { installed: true }, _groups: { voice: { installed: true } },
          _all: { dir: '/home/reader/engines' } },
        play: { ok: true },
        stop: { ok: true },
        ...extra,
      },
    };
  }, { seed: books, l: lang, extra: more, listed: list, base: BOOK_REPLIES });
  await loadPage(page, run.url);
}

async function openBook(page, id) {
  if (await page.isHidden("#view-library")) await page.click('[data-testid="tab-library"]');
  await showBook(page, id);
}

const push = (page, event) => page.evaluate((e) => window.OTB.event(e), event);
const text = (page, testid) => page.locator(`[data-testid="${testid}"]`).first().textContent();

// Whether the text of the element drawn by `selector` that contains `run` is drawn left to
// right: its first character left of its last.
const drawnLeftToRight = (page, selector, run) => page.evaluate(([sel, r]) => {
  const root = document.querySelector(sel);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const at = node.data.indexOf(r);
    if (at < 0) continue;
    const range = document.createRange();
    const box = (i) => { range.setStart(node, i); range.setEnd(node, i + 1); return range.getBoundingClientRect(); };
    const first = box(at);
    const last = box(at + r.length - 1);
    return first.left < last.left;
  }
  return null;
}, [selector, run]);

const run = await pageRun(webRoot);
const { check } = run;

try {
  await check('a book opens at its top, or where the person left it, never at the place of the book before', async (page) => {
    const long = book('bLong', { chapters: 2, lines: 120 });
    const other = book('bOther', { lines: 120 });
    await start(page, [long, other]);
    const main = () => page.evaluate(() => document.querySelector('main').scrollTop);
    // The first line row whose end is below the view's top.
    const topLine = () => page.evaluate(() => {
      const top = document.querySelector('main').getBoundingClientRect().top;
      return [...document.querySelectorAll('#book-lines > li.line')].find((r) => r.getBoundingClientRect().bottom > top)?.dataset.testid;
    });
    await openBook(page, 'bLong');
    await page.click('[data-testid="chapter-1"]');
    await page.evaluate(() => document.querySelector('[data-testid="line-c2l40"]')?.scrollIntoView({ block: 'start' }) ??
      document.querySelector('main').scrollTo(0, 4000));
    // The rows drawn into the view settle first.
    let left = '';
    for (let same = 0; same < 3;) {
      await page.waitForTimeout(150);
      const now = await topLine();
      same = now === left ? same + 1 : 0;
      left = now;
    }
    assert.ok(await main() > 1000, 'the long book was not scrolled');
    for (let time = 0; time < 2; time++) {
      await page.click('[data-testid="tab-library"]');
      await openBook(page, 'bOther');
      await page.waitForTimeout(100);
      assert.equal(await main(), 0, `the other book opened at the place of the one before (time ${time + 1})`);
      assert.equal(await topLine(), 'line-c1l1');
      // Back to the first book: its chapter and its line at the top.
      await page.click('[data-testid="tab-library"]');
      await openBook(page, 'bLong');
      await page.waitForFunction(() => document.querySelector('main').scrollTop > 1000);
      assert.equal(await page.getAttribute('[data-testid="chapter-1"]', 'aria-current'), 'true');
      assert.equal(await topLine(), left);
    }
    // Closed with its own button (which is at the view's top) and opened again: at that top.
    await page.click('[data-testid="book-back"]');
    await openBook(page, 'bOther');
    await page.waitForTimeout(100);
    assert.equal(await main(), 0);
  });

  await check('a change of language with a long book open draws its texts in the other language in place: the chapter, the line at the top, the chosen line and an open fold-out stay, and nothing but the preference is stored or asked for', async (page) => {
    const doc = book('bBig', { chapters: 4, lines: 170 });
    Object.assign(doc.chapters[1].lines[4], { status: 'error', error: 'no audio' });
    doc.chapters[3].title = '';
    await start(page, [doc]);
    await openBook(page, 'bBig');
    await page.click('[data-testid="chapter-1"]');
    // The text tools list the first chapter's lines; a chapter with no title goes by its number.
    await page.evaluate(() => { document.getElementById('text-tools').open = true; });
    await page.waitForFunction(() => document.getElementById('tt-line').options.length === 170);
    const topLine = () => page.evaluate(() => {
      const top = document.querySelector('main').getBoundingClientRect().top;
      const row = [...document.querySelectorAll('#book-lines > li.line')].find((r) => r.getBoundingClientRect().bottom > top);
      return [row?.dataset.testid, Math.round(row?.getBoundingClientRect().top - top)];
    });
    // Every text a drawn row of these lines shows, but its words: own texts, tips and names,
    // element by element (the fold-out's form apart).
    const rowTexts = (ids) => page.evaluate((list) => list.map((id) => {
      const row = document.querySelector(`[data-testid="line-${id}"]`);
      return [...row.querySelectorAll('*')].filter((el) => !el.closest('.line-tuning-body, .tune-grid')).map((el) => [
        el.dataset.testid ?? el.tagName,
        el.tagName === 'TEXTAREA' ? '' : [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data).join(''),
        el.title, el.getAttribute('aria-label') ?? '']);
    }), ids);
    const panelTexts = () => page.evaluate(() => ['book-chapters', 'book-progress-label', 'book-undo']
      .map((id) => { const el = document.getElementById(id); return [el.textContent, el.title]; }));
    const shown = ['c2l1', 'c2l5', 'c2l99', 'c2l100', 'c2l101', 'c2l170'];
    for (const lang of ['ar', 'en']) {
      // Far down the chapter, a line's text chosen, the next line's fold-out open.
      await page.evaluate(async () => {
        const { lineRowOf } = await import('./views/book.js');
        lineRowOf('c2l170');
        lineRowOf('c2l100').scrollIntoView({ block: 'start' });
      });
      await page.click('[data-testid="line-text-c2l100"]');
      await page.click('[data-testid="line-tuning-open-c2l101"]');
      await page.waitForSelector('[data-testid="line-tuning-c2l101"] legend');
      await page.waitForTimeout(200);
      const place = await topLine();
      assert.ok(Number(place[0].slice('line-c2l'.length)) > 90, `the view is at ${place[0]}`);
      await page.evaluate((list) => {
        window.OVMock.calls = [];
        // The rows as they are: drawn again in place, they are the same elements after the change.
        window.__rows = list.map((id) => document.querySelector(`[data-testid="line-${id}"]`));
        window.__toolLines = [...document.getElementById('tt-line').options];
      }, shown);
      await switchLanguage(page);
      // A store would follow a field left with a change after its delay.
      await page.waitForTimeout(1800);
      assert.equal(await page.evaluate(() => document.documentElement.dir), lang === 'ar' ? 'rtl' : 'ltr');
      assert.deepEqual(await page.evaluate(() => window.OVMock.calls), [{ op: 'prefsSet', args: { lang } }],
        'the change of language stored the book or asked the studio for more than the preference');
      assert.deepEqual(await page.evaluate((list) => list.map((id, i) => window.__rows[i] === document.querySelector(`[data-testid="line-${id}"]`)), shown),
        shown.map(() => true), 'the rows were drawn anew');
      assert.deepEqual(await topLine(), place);
      assert.equal(await page.getAttribute('[data-testid="chapter-1"]', 'aria-current'), 'true');
      assert.equal(await page.getAttribute('[data-testid="line-c2l100"]', 'aria-selected'), 'true');
      assert.equal(await page.evaluate(() => document.querySelector('[data-testid="line-tuning-c2l101"]').open), true);
      const form = await page.$$eval('[data-testid="line-tuning-c2l101"] :is(legend, label)', (es) => es.map((e) => e.textContent));
      assert.ok(form.length > 2);
      for (const words of form) assert.equal(ARABIC.test(words), lang === 'ar', `the fold-out says "${words}"`);
      assert.equal(ARABIC.test(await text(page, 'narrate-c2l100')), lang === 'ar');
      assert.equal(ARABIC.test(await text(page, 'line-why-c2l5')), lang === 'ar');
      // The text tools' lines are the book's words: kept as they were, not listed again.
      assert.equal(await page.evaluate(() => {
        const now = [...document.getElementById('tt-line').options];
        return now.length === window.__toolLines.length && now.every((o, i) => o === window.__toolLines[i]);
      }), true, 'the text tools listed their lines again');
      assert.equal(await page.evaluate(() => document.getElementById('tt-chapter').options[3].textContent), lang === 'ar' ? '٤' : '4');
      // Every text as the view draws it anew in this language.
      const texts = [await rowTexts(shown), await panelTexts()];
      await page.evaluate(async (list) => {
        const { renderBook, lineRowOf } = await import('./views/book.js');
        renderBook();
        for (const id of list) lineRowOf(id);
      }, shown);
      assert.deepEqual([await rowTexts(shown), await panelTexts()], texts);
    }
  });

  for (const lang of ['en', 'ar']) {
    await check(`paths, file and folder names read left to right (${lang})`, async (page) => {
      await start(page, [book('b1')], lang, {
        projectSave: { ok: true, path: '/home/reader/كتب/Tales.ovab' },
      });
      // The Engines view: a pack folder keeps its slash at its end, the engines folder reads in order.
      await page.click('[data-testid="tab-engines"]');
      await page.waitForSelector('[data-testid="engine-file-voice-fast"]');
      assert.equal((await text(page, 'engine-file-voice-fast')).startsWith('voice-fast/'), true);
      assert.equal(await drawnLeftToRight(page, '[data-testid="engine-file-voice-fast"]', 'voice-fast/'), true);
      assert.equal(await drawnLeftToRight(page, '[data-testid="engine-dir"]', '/home/reader/engines'), true);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `engines-paths-${lang}.png`) });
      // Settings: a books folder of Arabic names still reads from its root.
      await page.click('[data-testid="tab-settings"]');
      assert.equal(await drawnLeftToRight(page, '[data-testid="fact-booksDir"]', '/home/قارئ/كتب/'), true);
      // The foot: a saved project's path, isolated left to right in the status text.
      await page.click('[data-testid="tab-library"]');
      await openBook(page, 'b1');
      await page.click('[data-testid="project-save"]');
      await page.waitForFunction(() => document.querySelector('[data-testid=status]').dataset.i18n === 'projectSaved');
      assert.match(await text(page, 'status'), /\u2066\/home\/reader\/كتب\/Tales\.ovab\u2069/);
      assert.equal(await drawnLeftToRight(page, '[data-testid="status"]', '/home'), true);
      // A notice and the activity log: a dropped file's name.
      await push(page, { event: 'droppedFile', path: '/home/reader/notes.v2.xyz', ext: 'xyz' });
      assert.match(await text(page, 'project-notice'), /\u2066notes\.v2\.xyz\u2069/);
      await page.click('[data-testid="tab-log"]');
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=event-log-entry]')].some((e) => e.textContent.includes('notes.v2.xyz')));
      const logged = await page.$$eval('[data-testid=event-log-entry]', (es) => es.map((e) => e.textContent).find((t) => t.includes('notes.v2.xyz')));
      assert.match(logged, /\u2066notes\.v2\.xyz\u2069/);
      if (lang === 'ar') {
        await switchLanguage(page);
        await switchLanguage(page);
        assert.match(await text(page, 'project-notice'), /\u2066notes\.v2\.xyz\u2069/);
      }
    });
  }

  await check('every report of the workers and the engine downloads is said in either language', async (page) => {
    await start(page, [book('b1')]);
    // Each report as the workers and the studio's clients word it (see workers/ and app/engines).
    const reports = [
      'empty', 'text too long', 'no audio', 'no audio produced', 'no arabic model', 'arabic model', 'bad pack',
      'pack ar_JO-kareem-medium missing', 'pack ar_JO-kareem-medium', 'parts', 'rate', 'cannot write the file',
      'cannot write /books/b1/audio/c1l1.wav', 'disk full', 'The disk is full: /books/b1', 'out of memory', 'internal error',
      'bad json', 'unknown cmd', 'missing out', 'bake needs audio and dir', 'bad reply',
      'voice sample shorter than 5 seconds', 'cannot read the voice sample', 'voice sample rate 4000 Hz is outside 8000 to 192000 Hz',
      'voice sample longer than 600 seconds',
      'T3 GGUF has no voice encoder', 'voice encoder failed', 'speech tokenizer failed', 'speaker embedding failed',
      'prompt features failed', 'prompt eval failed', 'step eval failed', 'vocoder failed',
      'voice speaker_emb has the wrong size', 'voice cond_prompt_speech_tokens is empty', 'voice prompt_token has the wrong element type',
      'empty text', 'language not supported: xx', 'model', 'too long', 'template', 'wav', 'whisper', 'decode',
      'engine stopped', 'engine', 'helper stopped', 'no answer within 10 minutes', 'no answer within 1 second',
      'a reply longer than 16 MB', 'The fast voice engine program could not be started.', 'The text helper could not be started.',
      'The cloned voice engine could not start: it was not ready within 5 minutes.',
      'The cloned voice engine could not start: it sent a line longer than 16 MB.',
      'The text helper sent nothing for 2 minutes.', 'The text helper sent a line longer than 16 MB.',
      'The fast voice engine could not start: it stopped twice before it was ready. It said: ovfast: cannot open pack',
      'The text helper stopped: it ended 5 times in a row without finishing any work, so it is not started again by itself. Ask again to start it once more.',
      'The fast voice engine stopped: it ended 3 times in a row without finishing any work, so it is not started again by itself. Narrate again to start it once more. It said: killed',
      'the server answered with status 404', 'the server sent 10 of the 20 bytes of a piece', 'the connection failed: Could not resolve host',
      'the piece could not be written to disk', 'the piece could not be written to disk: No space left on device',
      'the downloaded file did not match its checksum', 'the downloaded archive could not be unpacked',
      'the downloaded file could not be put in place', 'the list of engine files names too few pieces',
    ];
    const said = await page.evaluate(async (all) => {
      const { workerSay } = await import('./i18n_workers.js');
      return all.map((r) => [r, workerSay('en', r), workerSay('ar', r)]);
    }, reports);
    for (const [raw, en, ar] of said) {
      assert.match(ar, ARABIC, `not said in Arabic: ${raw}`);
      // What is left in the worker's own words (a library's message) is set apart, left to right.
      const ours = ar.replace(/\u2066[^\u2069]*\u2069/g, '');
      assert.doesNotMatch(ours, /\b(the|could|not|engine|voice)\b/i, `English left in the Arabic of "${raw}": ${ar}`);
      assert.doesNotMatch(en, ARABIC, raw);
      assert.ok(en.length > 0 && en !== 'undefined');
    }
    // Every fixed report in the workers' and the clients' sources is one the page knows: a
    // report added there without its words here fails this.
    const root = path.resolve(webRoot, '..', '..');
    const read = (dir, pick) => fs.readdirSync(path.join(root, dir)).filter(pick)
      .map((f) => fs.readFileSync(path.join(root, dir, f), 'utf8')).join('\n');
    const found = (text, re) => [...text.matchAll(re)].map((m) => m.at(-1));
    const fixed = [
      ...found(read('workers/fast/src', (f) => f.endsWith('.cpp')), /(?:error_reply\(id, |(?:message|failure|msg) = )"([^"]*[^" ])"/g),
      ...found(read('workers/text/src', (f) => f.endsWith('.cpp')), /writeError\(id, "([^"]+)"\)/g),
      ...found(read('workers/text/src', (f) => f === 'request_loop.cpp'), /return "([^"]+)";/g),
      ...found(read('workers/voice/src', (f) => f.startsWith('serve_') && f.endsWith('.cpp')), /runtime_error\("([^"]+)"\)/g),
      ...found(read('app/engines', (f) => /^(voice|text)_engine\.cpp$/.test(f)), /(?:failCurrent|giveUp)\("([^"]+)"\)|\{"error", "(engine stopped|helper stopped)"\}/g),
      ...found(read('app/engines', (f) => f === 'engine_downloads.cpp'), /return "(the [^"]*[^" :])";/g),
    ].filter(Boolean);
    assert.ok(fixed.length > 40, `only ${fixed.length} reports found in the sources`);
    const unknown = await page.evaluate(async (all) => {
      const { workerWords } = await import('./worker_words.js');
      return all.filter((r) => !workerWords(r));
    }, fixed);
    assert.deepEqual(unknown, [], 'reports of the workers the page cannot say in words');
    // A path in a report reads left to right; an unknown report is shown as it came.
    assert.match(said.find(([r]) => r.startsWith('cannot write /'))[2], /\u2066\/books\/b1\/audio\/c1l1\.wav\u2069/);
    assert.equal(await page.evaluate(async () => (await import('./i18n_workers.js')).workerSay('ar', 'tensor x has shape [1]')), 'tensor x has shape [1]');
  });

  await check('"no arabic model" is said in Arabic in the line, the foot and the activity log', async (page) => {
    const doc = book('bAr', { lang: 'ar', lines: 3, title: 'حكايات' });
    await start(page, [doc], 'ar');
    await openBook(page, 'bAr');
    await page.click('[data-testid="narrate-chapter"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
    for (const l of doc.chapters[0].lines) await push(page, { event: 'voice', state: 'error', id: `bAr/${l.id}`, error: 'no arabic model' });
    await page.waitForFunction(() => document.querySelector('[data-testid=line-status-c1l3]').textContent === 'فشل');
    const why = await text(page, 'line-why-c1l1');
    assert.match(why, ARABIC);
    assert.doesNotMatch(why, /arabic model/i);
    await page.waitForFunction(() => document.querySelector('[data-testid=status]').dataset.i18n === 'narrationFailed');
    const foot = await text(page, 'status');
    assert.match(foot, /العربية/);
    assert.doesNotMatch(foot, /arabic model/i);
    if (artifacts) await page.screenshot({ path: path.join(artifacts, 'no-arabic-model-ar.png') });
    await page.click('[data-testid="tab-log"]');
    await page.waitForSelector('[data-testid=event-log-entry].log-error');
    const logged = await page.$$eval('[data-testid=event-log-entry].log-error', (es) => es.map((e) => e.textContent));
    assert.equal(logged.length, 1, 'the three failures are one entry');
    assert.doesNotMatch(logged[0], /arabic model/i);
    assert.match(logged[0], ARABIC);
    // In English the same reports read in English.
    await switchLanguage(page);
    assert.match(await text(page, 'event-log-entry'), /no Arabic voice is installed/);
    // Stored with the worker's words, the book opened again says them in English.
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'bookSave' && c.args.json.includes('no arabic model')));
    await page.click('[data-testid="tab-library"]');
    await openBook(page, 'bAr');
    assert.match(await text(page, 'line-why-c1l1'), /^no Arabic voice is installed/);
  });

  for (const lang of ['en', 'ar']) {
    await check(`identical failures are one log entry with their count and lines (${lang})`, async (page) => {
      const doc = book('bMany', { chapters: 2, lines: 150 });
      await start(page, [doc], lang);
      await openBook(page, 'bMany');
      // 140 lines of chapter 1 fail for one reason, two of chapter 2 for another, one of them twice.
      for (let i = 1; i <= 140; i++) await push(page, { event: 'voice', state: 'error', id: `bMany/c1l${i}`, error: 'no audio' });
      await push(page, { event: 'voice', state: 'error', id: 'bMany/c2l7', error: 'out of memory' });
      await push(page, { event: 'voice', state: 'error', id: 'bMany/c2l9', error: 'out of memory' });
      await push(page, { event: 'voice', state: 'error', id: 'bMany/c2l9', error: 'out of memory' });
      await push(page, { event: 'text', kind: 'done', ok: false, error: 'model' });
      await push(page, { event: 'text', kind: 'done', ok: false, error: 'model' });
      await page.click('[data-testid="tab-log"]');
      // The log draws at most once a frame: wait for the last failure to be told too.
      await page.waitForFunction(() => {
        const es = document.querySelectorAll('[data-testid=event-log-entry].log-error');
        return es.length === 3 && es[0].dataset.count === '2';
      });
      const entries = await page.$$eval('[data-testid=event-log-entry].log-error', (es) => es.map((e) => ({
        text: e.textContent, count: e.dataset.count, lines: e.querySelector('[data-testid=event-log-lines]')?.textContent ?? '',
      })));
      // Newest first: the text tool's failures, then chapter 2's, then chapter 1's.
      assert.deepEqual(entries.map((e) => e.count), ['2', '3', '140']);
      const digits = (s) => (lang === 'ar' ? s.replace(/[0-9]/g, (d) => '٠١٢٣٤٥٦٧٨٩'[d]) : s);
      assert.match(entries[2].lines, new RegExp(`Chapter 1\\u2069?: .*${digits('1')}–${digits('140')}$`));
      assert.match(entries[1].lines, new RegExp(`Chapter 2\\u2069?: .*${digits('7')}، ?${digits('9')}$|Chapter 2\\u2069?: .*${digits('7')}, ${digits('9')}$`));
      assert.equal(entries[0].lines, '');
      if (lang === 'ar') for (const e of entries) assert.match(e.text, ARABIC);
      else assert.match(entries[2].text, /\(140 lines\)/);
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `log-groups-${lang}.png`) });
      // Cleared, the next failure starts a new entry.
      await page.click('[data-testid="log-clear"]');
      await push(page, { event: 'voice', state: 'error', id: 'bMany/c1l1', error: 'no audio' });
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=event-log-entry].log-error').length === 1);
      assert.equal(await page.getAttribute('[data-testid=event-log-entry].log-error', 'data-count'), null);
    });
  }

  for (const lang of ['en', 'ar']) {
    await check(`two books of one source file are told apart on their cards (${lang})`, async (page) => {
      // Ids made by the page carry the time they were made.
      const first = Date.UTC(2026, 2, 3, 10, 0);
      const second = Date.UTC(2026, 2, 5, 18, 30);
      const id = (ms) => `b${ms.toString(36)}a`;
      const card = (ms, done) => ({ id: id(ms), title: 'Tales', author: 'A. Writer', source: '/home/reader/Tales.docx',
        updated: Date.UTC(2026, 2, 6), stats: { lines: 10, done, chapters: 2 } });
      const other = { id: id(first + 5000), title: 'Notes', author: '', source: '/home/reader/Notes.txt', updated: 1, stats: { lines: 3, done: 0 } };
      await start(page, [], lang, {}, [card(second, 4), card(first, 9), other]);
      const facts = (ms) => text(page, `book-facts-${id(ms)}`);
      assert.doesNotMatch(await facts(first), /Copy|النسخة/);
      assert.match(await facts(second), lang === 'ar' ? /النسخة ٢/ : /Copy 2/);
      for (const ms of [first, second]) assert.match(await facts(ms), lang === 'ar' ? /أُضيف في/ : /Added/);
      // A book of a file of its own says neither.
      assert.doesNotMatch(await text(page, `book-facts-${other.id}`), /Copy|Added|النسخة|أُضيف/);
      // And each says how far it is narrated.
      assert.notEqual(await text(page, `book-progress-${id(first)}`), await text(page, `book-progress-${id(second)}`));
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `cards-copies-${lang}.png`) });
    });
  }

  for (const lang of ['en', 'ar']) {
    await check(`Play with no sound output says so instead of 0:00 / 0:00 (${lang})`, async (page) => {
      await start(page, [book('b1', { status: 'done' })], lang, { playState: { playing: false, pos: 0, dur: 0, failed: 'output' } });
      await openBook(page, 'b1');
      for (let time = 0; time < 2; time++) {
        await page.click('[data-testid="play-c1l1"]');
        await page.waitForFunction(() => document.querySelector('[data-testid=player-bar]').dataset.state === 'failed');
        const now = await text(page, 'player-now');
        assert.match(now, lang === 'ar' ? /تعذّر فتح مخرج للصوت/ : /^No sound output could be opened/);
        assert.equal(await text(page, 'player-time'), '');
        assert.equal(await page.isDisabled('[data-testid="player-seek"]'), true);
      }
      if (artifacts) await page.screenshot({ path: path.join(artifacts, `player-no-output-${lang}.png`) });
    });
  }
} finally {
  await run.finish();
}
