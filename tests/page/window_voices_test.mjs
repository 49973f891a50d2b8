// The Voices view, the export's cloned-voice mark, the Activity view and the video panel in
// headless Chromium against the page's stand-in bridge: consent gates the making of a voice, a
// missing microphone is told at once, samples play in the player bar and come from the preview
// cache, exports of lines spoken by a cloned voice say so, events read as sentences with the
// errors first, and videos carry the book's cover, a clip, and named colours and designs.
// Screenshots of the views in both languages go to OV_TEST_ARTIFACTS.
//
//   node window_voices_test.mjs WEB_ROOT
// OV_PAGE_NODE: the folder whose node_modules holds playwright-core; OV_CHROMIUM: the browser.
import assert from 'node:assert/strict';
import path from 'node:path';
import { calls, loadPage, pageArgs, pageRun, showBook } from './harness.mjs';

const { webRoot, artifacts } = pageArgs('window_voices_test.mjs');

// A book of one chapter, all narrated: the book speaks with a pack voice; `lineVoice` gives the
// second line a voice of its own.
function makeBook(lineVoice = '') {
  return {
    version: 1,
    id: 'b-page',
    title: 'The Lantern',
    author: 'A. Writer',
    lang: 'en',
    sid: 0,
    cover: '/books/b-page/cover.jpg',
    chapters: [{
      id: 'c1',
      title: 'One',
      lines: [
        { id: 'c1l1', text: 'The night was long and quiet.', status: 'done' },
        { id: 'c1l2', text: 'A small light moved on the hill.', status: 'done', ...(lineVoice ? { voice: lineVoice } : {}) },
        { id: 'c1l3', text: 'Nobody saw it but the dog.', status: 'new', voice: 'u:anna-1' },
      ],
    }],
  };
}

const VOICES = {
  voices: [
    { id: 'b:maple', builtin: true, engine: 'fast', sid: 3, lang: 'en', gender: 'female', name: { en: 'Maple', ar: 'ميبل' } },
    { id: 'b:narrator', builtin: true, lang: 'en', gender: 'male', name: { en: 'Narrator', ar: 'الراوي' },
      sample: '/voices/narrator/sample.wav', preview_ar: '/voices/narrator/preview-ar.m4a' },
    { id: 'u:anna-1', builtin: false, lang: 'en', gender: 'female', name: { en: 'Anna', ar: 'Anna' }, sample: '/me/voices/anna-1/sample.wav' },
  ],
  unmade: [],
};

function replies(lang, book) {
  return {
    prefsGet: { lang },
    bookList: { books: [{ id: book.id, title: book.title, author: book.author }] },
    bookLoad: book,
    bookPaths: { ok: true, audio: '/books/b-page/audio' },
    bookSave: { ok: true },
    voiceList: VOICES,
    engines: { 'voice-fast': { installed: true }, _groups: {} },
    play: { ok: true },
    stop: { ok: true },
    playState: { playing: true, pos: 0.5, dur: 4, ended: false },
  };
}

async function openPage(page, lang, { book = makeBook(), more = {} } = {}) {
  await page.addInitScript((r) => { window.OVMock = { replies: r, calls: [] }; }, { ...replies(lang, book), ...more });
  // The studio's name for a preview's cache file.
  await page.addInitScript(() => {
    window.OVMock.replies.previewPath = (a) => ({ path: `/support/previews/${a.id.replace(/:/g, '-')}-${a.lang}-${a.style}.wav` });
  });
  await loadPage(page, server.url);
}

const openBook = (page) => showBook(page, 'b-page');

const text = (page, testid) => page.locator(`[data-testid="${testid}"]`).textContent();
const shown = (page, testid) => page.locator(`[data-testid="${testid}"]`).isVisible();

const run = await pageRun(webRoot);
const { browser, check } = run;
const server = { url: run.url };

try {
  await check('a voice is made only with the speaker\'s agreement ticked, and a refusal is told', async (page) => {
    await openPage(page, 'en', { more: { voiceAddFile: { ok: false, reason: 'consent', seconds: 0 }, voiceRecordStart: { ok: true } } });
    await page.click('[data-testid="tab-voices"]');
    const buttons = () => page.evaluate(() => ['voice-add-file', 'voice-record'].map((id) => document.getElementById(id).disabled));
    assert.deepEqual(await buttons(), [true, true], 'unticked, neither way of making a voice can be used');
    assert.ok(await shown(page, 'voice-consent-needed'));
    assert.match(await text(page, 'voice-consent-needed'), /agreement/);
    // Forced past the disabled button, nothing is asked of the studio.
    await page.evaluate(() => document.getElementById('voice-add-file').onclick());
    assert.deepEqual(await calls(page, 'voiceAddFile'), []);
    assert.equal(await text(page, 'voice-status'), await text(page, 'voice-consent-needed'));

    await page.check('[data-testid="voice-consent"]');
    assert.deepEqual(await buttons(), [false, false]);
    assert.ok(!(await shown(page, 'voice-consent-needed')));
    await page.fill('[data-testid="voice-name"]', 'Mira');
    await page.click('[data-testid="voice-add-file"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'voiceAddFile'));
    assert.equal((await calls(page, 'voiceAddFile'))[0].consent, true);
    // The studio's own refusal reads the same.
    await page.waitForFunction(() => document.querySelector('[data-testid="voice-status"]').dataset.key === 'voiceConsentNeeded');

    // A voice added reads as done, not as a failure, and the next voice's speaker is asked anew.
    await page.evaluate(() => { window.OVMock.replies.voiceAddFile = { ok: true, id: 'u:mira', baked: false }; });
    await page.click('[data-testid="voice-add-file"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="voice-status"]').dataset.key === 'voiceAddedWaiting');
    assert.equal(await page.getAttribute('[data-testid="voice-status"]', 'data-tone'), 'ok');
    assert.equal(await page.isChecked('[data-testid="voice-consent"]'), false);
    assert.deepEqual(await buttons(), [true, true]);
    await page.check('[data-testid="voice-consent"]');

    // Unticked while recording: keeping the recording waits for the box again.
    await page.click('[data-testid="voice-record"]');
    await page.waitForSelector('[data-testid="voice-record-stop"]:not([hidden])');
    await page.uncheck('[data-testid="voice-consent"]');
    assert.equal(await page.evaluate(() => document.getElementById('voice-record-stop').disabled), true);
    assert.equal(await page.evaluate(() => document.getElementById('voice-record-discard').disabled), false);
  });

  await check('a linked voice folder is shown as such with Delete only; a damaged description is not renamed over', async (page) => {
    const damaged = [{ id: 'u:linked-1', dir: '/me/voices/linked-1', damaged: 'link' }];
    await openPage(page, 'en', { more: { voiceList: { ...VOICES, damaged }, voiceRename: { ok: false, damaged: 'notJson' } } });
    await page.click('[data-testid="tab-voices"]');
    await page.waitForSelector('[data-testid="voice-u:linked-1"]');
    assert.match(await text(page, 'voice-state-u:linked-1'), /link to a folder elsewhere/);
    const buttons = await page.locator('[data-testid="voice-u:linked-1"] button').evaluateAll((bs) => bs.map((b) => b.dataset.testid));
    assert.deepEqual(buttons, ['voice-delete-u:linked-1']);
    await page.click('[data-testid="voice-rename-u:anna-1"]');
    await page.fill('[data-testid="voice-rename-name-u:anna-1"]', 'Ann');
    await page.click('[data-testid="voice-rename-save-u:anna-1"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="voice-status"]').dataset.key === 'voiceRenameDamaged');
    assert.match(await text(page, 'voice-status'), /voice\.json/);
  });

  await check('no microphone input is told at once, apart from a microphone that would not start', async (page) => {
    await openPage(page, 'en', { more: { voiceRecordStart: { ok: false, reason: 'noInput' } } });
    await page.click('[data-testid="tab-voices"]');
    await page.check('[data-testid="voice-consent"]');
    for (const [reason, key] of [['noInput', 'voiceNoMicrophone'], ['failed', 'voiceMicFailed'], ['access', 'voiceMicFailed']]) {
      await page.evaluate((r) => { window.OVMock.replies.voiceRecordStart = { ok: false, reason: r }; }, reason);
      await page.click('[data-testid="voice-record"]');
      await page.waitForFunction((k) => document.querySelector('[data-testid="voice-status"]').dataset.key === k, key);
      assert.ok(!(await shown(page, 'voice-meter-box')), `${reason}: no meter is shown`);
      assert.ok(await shown(page, 'voice-record'), `${reason}: Record is offered again`);
    }
    assert.match(await text(page, 'voice-status'), /microphone/i);
    await page.evaluate(() => { window.OVMock.replies.voiceRecordStart = { ok: false, reason: 'noInput' }; });
    await page.click('[data-testid="voice-record"]');
    assert.equal(await text(page, 'voice-status'), 'No microphone input was found. Connect a microphone, or add the voice from a recording file.');
    assert.deepEqual(await calls(page, 'voiceRecordLevel'), [], 'no meter is read');
  });

  await check('a sample plays in the player bar with Stop, from the voice\'s file or from the preview cache', async (page) => {
    await openPage(page, 'en', { more: { filesExist: {}, synth: { ok: true, queued: 1 } } });
    await page.click('[data-testid="tab-voices"]');
    // A voice with a reference sample plays it; the bar shows here with the voice's name.
    await page.click('[data-testid="voice-play-u:anna-1"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'play'));
    assert.equal((await calls(page, 'play'))[0].path, '/me/voices/anna-1/sample.wav');
    assert.ok(await page.locator('[data-testid="voices-view"] [data-testid="player-bar"]').isVisible());
    await page.waitForFunction(() => document.getElementById('player-now').textContent === 'Anna');
    assert.equal(await page.evaluate(() => document.getElementById('player-stop').disabled), false);
    await page.click('[data-testid="player-bar"] #player-stop');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'stop'));

    // A built-in voice with a preview in the page's language (Arabic here only): English plays
    // its sample.
    await page.click('[data-testid="voice-play-b:narrator"]');
    await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'play').length === 2);
    assert.equal((await calls(page, 'play'))[1].path, '/voices/narrator/sample.wav');

    // A pack voice has no file: its sample is spoken once into the preview cache...
    await page.click('[data-testid="voice-play-b:maple"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'synth'));
    const cached = '/support/previews/b-maple-en-sample.wav';
    assert.deepEqual(await calls(page, 'previewPath'), [{ id: 'b:maple', lang: 'en', style: 'sample' }]);
    assert.deepEqual(await calls(page, 'filesExist'), [{ files: [cached] }]);
    const [synth] = await calls(page, 'synth');
    assert.equal(synth.jobs.length, 1);
    const job = synth.jobs[0];
    assert.deepEqual({ engine: job.engine, sid: job.sid, lang: job.lang, out: job.out }, { engine: 'fast', sid: 3, lang: 'en', out: cached });
    assert.ok(job.text.length > 10, 'a sentence is spoken');
    assert.equal((await calls(page, 'play')).length, 2, 'nothing plays before the sample is made');
    await page.evaluate((id) => window.OTB.event({ event: 'voice', state: 'done', ok: true, id }), job.id);
    await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'play').length === 3);
    assert.equal((await calls(page, 'play'))[2].path, cached);
    await page.waitForFunction(() => document.getElementById('player-now').textContent === 'Maple');

    // ...and played from there the next time, without being made again.
    await page.evaluate((p) => { window.OVMock.replies.filesExist = { [p]: true }; }, cached);
    await page.click('[data-testid="voice-play-b:maple"]');
    await page.waitForFunction(() => window.OVMock.calls.filter((c) => c.op === 'play').length === 4);
    assert.equal((await calls(page, 'play'))[3].path, cached);
    assert.equal((await calls(page, 'synth')).length, 1);

    // A sample that cannot be made says so and plays nothing.
    await page.evaluate(() => {
      window.OVMock.replies.filesExist = {};
      window.OVMock.replies.synth = { ok: false, reason: 'engine' };
    });
    await page.click('[data-testid="voice-play-b:maple"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="voice-status"]').dataset.key === 'voiceSampleFailed');
    assert.equal((await calls(page, 'play')).length, 4);

    // Back in the book view, the bar is back in its place.
    await page.click('[data-testid="tab-library"]');
    await openBook(page);
    assert.ok(await page.locator('[data-testid="book-view"] [data-testid="player-bar"]').isVisible());
    assert.equal(await page.locator('[data-testid="voices-view"] [data-testid="player-bar"]').count(), 0);
  });

  await check('an export says a cloned voice narrated it exactly when an exported line was spoken by one', async (page) => {
    // The voices of the exported lines come from every kind of choice: a line's own, its
    // chapter's, the book's voice for the chapter's language, the book's.
    const cases = [
      // the pack voice throughout; the unnarrated line's cloned voice does not count
      { marked: false },
      { line: 'u:anna-1', marked: true },                    // one exported line by a cloned voice
      { book: 'u:anna-1', marked: true },                    // the book's own voice is cloned
      { line: 'fast::en:3', book: 'u:anna-1', marked: true }, // the first line still speaks with it
      { chapter: 'u:anna-1', marked: true },                 // the chapter's voice
      { chapter: 'u:anna-1', first: 'fast::en:1', line: 'fast::en:2', marked: false }, // every line its own
      { langVoices: { en: 'u:anna-1' }, marked: true },      // the book's voice for English
      { langVoices: { ar: 'u:anna-1' }, marked: false },     // ... for a language the book does not speak
    ];
    for (const c of cases) {
      const context = await browser.newContext();
      const p = await context.newPage();
      const book = makeBook(c.line ?? '');
      if (c.book) book.voice = c.book;
      if (c.chapter) book.chapters[0].voice = c.chapter;
      if (c.first) book.chapters[0].lines[0].voice = c.first;
      if (c.langVoices) book.voices = c.langVoices;
      await openPage(p, 'en', { book, more: { export: { ok: true, path: '/out/The Lantern.m4b' } } });
      await openBook(p);
      await p.click('[data-testid="export-book"]');
      // The book's unnarrated line is left out on the person's word.
      await p.click('[data-testid="unnarrated-anyway"]');
      await p.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'export'));
      const [args] = await calls(p, 'export');
      assert.equal(args.meta.clonedVoice === true, c.marked, JSON.stringify(c));
      if (!c.marked) assert.ok(!('clonedVoice' in args.meta));
      await context.close();
    }
  });

  await check('the Activity view tells events as sentences with times, errors first, in either language', async (page) => {
    await openPage(page, 'en');
    await page.click('[data-testid="tab-log"]');
    await page.evaluate(() => {
      const events = [
        { event: 'voiceEngine', state: 'ready', engine: 'fast' },
        { event: 'voice', state: 'done', ok: true, id: 'b-page/c1l1', samples: 36000, sr: 24000, engine: 'fast' },
        { event: 'export', state: 'error', error: 'disk full' },
        { event: 'engine', state: 'progress', group: 'voice', received: 10, total: 100 },
        { event: 'engine', state: 'progress', group: 'voice', received: 50, total: 100 },
        { event: 'voice', state: 'error', ok: false, id: 'bake-u:anna-1', error: 'sample too short', engine: 'studio' },
        { event: 'export', state: 'done', files: ['/out/a.m4b'] },
        { event: 'mystery', state: 'odd' },
      ];
      for (const e of events) window.OTB.event(e);
    });
    // The log is drawn a moment after the events.
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="event-log-entry"]').length === 7);
    const entries = () => page.$$eval('[data-testid="event-log-entry"]', (els) => els.map((e) => ({
      text: e.querySelector('span').textContent, time: e.querySelector('time').textContent, error: e.classList.contains('log-error') })));
    const en = await entries();
    assert.deepEqual(en.map((e) => e.text), [
      'A voice could not be made: sample too short.',
      'The export failed: the disk is full.',
      'The studio reported “mystery” (odd).',
      'The export is finished.',
      'Downloading Voices (fast and cloned): 50%.',  // one entry for a run of progress
      'A line was narrated (1.5 seconds).',
      'The voice pack engine is ready.',
    ]);
    assert.deepEqual(en.map((e) => e.error), [true, true, false, false, false, false, false]);
    for (const e of en) assert.match(e.time, /^\d{1,2}:\d{2}:\d{2}/, 'a time of day');
    assert.equal(await page.$$eval('[data-testid="event-log"] code', (els) => els.length), 0, 'no raw JSON');
    if (artifacts) await page.locator('[data-testid="event-log-view"]').screenshot({ path: path.join(artifacts, 'activity-en.png') });

    await page.click('[data-testid="lang-toggle"]');
    await page.waitForFunction(() => document.documentElement.lang === 'ar');
    const ar = await entries();
    assert.equal(ar[0].text, 'تعذّر صنع صوت: sample too short.');
    assert.equal(ar[4].text, 'جارٍ تنزيل الأصوات (السريعة والمستنسخة): ٥٠٪.');
    for (const e of ar) assert.match(e.time, /[٠-٩]{1,2}:[٠-٩]{2}:[٠-٩]{2}/, `Arabic digits in ${e.time}`);
    if (artifacts) await page.locator('[data-testid="event-log-view"]').screenshot({ path: path.join(artifacts, 'activity-ar.png') });
    await page.click('[data-testid="log-clear"]');
    assert.equal(await page.$$eval('[data-testid="event-log-entry"]', (els) => els.length), 0);
  });

  await check('the Activity view keeps a session\'s failures and warnings first, however much progress follows', async (page) => {
    await openPage(page, 'en');
    await page.click('[data-testid="tab-log"]');
    await page.evaluate(() => {
      const ev = (e) => window.OTB.event(e);
      ev({ event: 'voice', state: 'error', ok: false, id: 'b-page/c1l1', error: 'first failure', engine: 'fast' });
      ev({ event: 'voiceEngine', state: 'crashed', engine: 'fast' });
      ev({ event: 'imported', ok: false, reason: 'damaged' });
      ev({ event: 'imported', ok: false, cancelled: true, reason: 'cancelled' });
      // A chapter narrated after them: two reports a line, far more than the progress kept.
      for (let i = 0; i < 400; i++) {
        ev({ event: 'voice', state: 'start', id: `b-page/c2l${i}`, engine: 'fast' });
        ev({ event: 'voice', state: 'done', ok: true, id: `b-page/c2l${i}`, samples: 24000, sr: 24000, engine: 'fast' });
      }
      ev({ event: 'engine', state: 'retrying', group: 'voice' });
      ev({ event: 'voice', state: 'error', ok: false, id: 'b-page/c3l1', error: 'last failure', engine: 'fast' });
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="event-log-entry"]')?.textContent.includes('last failure'));
    const entries = await page.$$eval('[data-testid="event-log-entry"]', (els) => els.map((e) => ({
      text: e.querySelector('span').textContent, tone: e.classList.contains('log-error') ? 'error' : e.classList.contains('log-warning') ? 'warning' : '' })));
    assert.deepEqual(entries.slice(0, 6), [
      { text: 'A line could not be narrated: last failure.', tone: 'error' },
      { text: 'A manuscript could not be read.', tone: 'error' },
      { text: 'A line could not be narrated: first failure.', tone: 'error' },
      { text: 'The connection was lost while downloading Voices (fast and cloned); trying again.', tone: 'warning' },
      { text: 'The voice pack engine stopped unexpectedly.', tone: 'warning' },
      { text: 'A line was narrated (1.0 seconds).', tone: '' },
    ]);
    assert.equal(entries.filter((e) => e.tone === '').length, 300, 'the latest progress is kept, the oldest let go');
  });

  await check('a video shows the book\'s cover, can be a clip, and names its colours and designs', async (page) => {
    const thumbs = {
      designs: ['aurora', 'cover', 'minimal'],
      themes: ['tangerine', 'midnight', 'mono'],
      thumbs: { aurora: '/t/aurora.jpg', cover: '/t/cover.jpg', minimal: '/t/minimal.jpg' },
    };
    await openPage(page, 'en', { more: { videoThumbs: thumbs, videoStill: { ok: false }, videoExport: { ok: true } } });
    await openBook(page);
    await page.click('[data-testid="video-panel"] summary');
    await page.waitForSelector('[data-testid="video-design-cover"]');
    assert.equal((await calls(page, 'videoThumbs'))[0].cover, '/books/b-page/cover.jpg');
    const names = () => page.evaluate(() => ({
      themes: [...document.getElementById('video-theme').options].map((o) => [o.value, o.textContent]),
      designs: [...document.querySelectorAll('#video-thumbs .thumb')].map((b) => [b.title, b.querySelector('.thumb-name').textContent]),
    }));
    assert.deepEqual(await names(), {
      themes: [['tangerine', 'Tangerine'], ['midnight', 'Midnight'], ['mono', 'Grey']],
      designs: [['Northern lights', 'Northern lights'], ['Book cover', 'Book cover'], ['Plain', 'Plain']],
    });
    await page.click('[data-testid="video-design-cover"]');
    await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'videoStill' && c.args.design === 'cover'));
    assert.equal((await calls(page, 'videoStill')).at(-1).cover, '/books/b-page/cover.jpg');
    if (artifacts) await page.locator('[data-testid="video-panel"]').screenshot({ path: path.join(artifacts, 'video-en.png') });

    // [start, end, what reaches the export: its clip, or null when nothing is exported]
    const clips = [
      ['', '', { clipFrom: 0, clipTo: 0 }],
      ['1:30', '', { clipFrom: 90, clipTo: 0 }],
      ['12.5', '1:00.5', { clipFrom: 12.5, clipTo: 60.5 }],
      ['', '٩٠', { clipFrom: 0, clipTo: 90 }],
      ['30', '20', null],
      ['10', '10', null],
      ['a minute', '', null],
      ['1:75', '', null],
    ];
    for (const [from, to, want] of clips) {
      await page.fill('[data-testid="video-clip-from"]', from);
      await page.fill('[data-testid="video-clip-to"]', to);
      const before = (await calls(page, 'videoExport')).length;
      await page.evaluate(() => window.OTB.event({ event: 'video', state: 'cancelled' }));  // ready for the next
      await page.click('[data-testid="video-export"]');
      if (want) {
        await page.waitForFunction((n) => window.OVMock.calls.filter((c) => c.op === 'videoExport').length > n, before);
        const job = (await calls(page, 'videoExport')).at(-1);
        assert.deepEqual({ clipFrom: job.clipFrom, clipTo: job.clipTo }, want, `${from}..${to}`);
        assert.equal(job.cover, '/books/b-page/cover.jpg');
        assert.equal(job.design, 'cover');
      } else {
        await page.waitForFunction(() => document.getElementById('video-status').textContent.includes('could not be read'));
        assert.equal((await calls(page, 'videoExport')).length, before, `${from}..${to} is not exported`);
        await page.evaluate(() => { document.getElementById('video-status').textContent = ''; });
      }
    }

    await page.click('[data-testid="lang-toggle"]');
    await page.waitForFunction(() => document.documentElement.lang === 'ar');
    assert.deepEqual(await names(), {
      themes: [['tangerine', 'يوسفي'], ['midnight', 'منتصف الليل'], ['mono', 'رمادي']],
      designs: [['الشفق القطبي', 'الشفق القطبي'], ['غلاف الكتاب', 'غلاف الكتاب'], ['بسيط', 'بسيط']],
    });
    if (artifacts) await page.locator('[data-testid="video-panel"]').screenshot({ path: path.join(artifacts, 'video-ar.png') });
  });

  for (const lang of ['en', 'ar']) {
    await check(`the Voices view reads in ${lang}`, async (page) => {
      await openPage(page, lang);
      await page.click('[data-testid="tab-voices"]');
      await page.waitForSelector('[data-testid="voice-u:anna-1"]');
      assert.equal(await page.evaluate(() => document.documentElement.dir), lang === 'ar' ? 'rtl' : 'ltr');
      assert.equal(await text(page, 'voice-consent-needed'),
                   lang === 'ar' ? 'لا يُصنع صوت إلا بموافقة صاحبه: ضع علامة في المربع أعلاه أولًا.'
                                 : 'A voice is made only with its speaker’s agreement: tick the box above first.');
      // In Arabic the narrator's Arabic preview is its sample.
      await page.click('[data-testid="voice-play-b:narrator"]');
      await page.waitForFunction(() => window.OVMock.calls.some((c) => c.op === 'play'));
      assert.equal((await calls(page, 'play'))[0].path, lang === 'ar' ? '/voices/narrator/preview-ar.m4a' : '/voices/narrator/sample.wav');
      await page.waitForFunction((n) => document.getElementById('player-now').textContent === n, lang === 'ar' ? 'الراوي' : 'Narrator');
      if (artifacts) await page.locator('[data-testid="voices-view"]').screenshot({ path: path.join(artifacts, `voices-${lang}.png`) });
    });
  }
} finally {
  await run.finish();
}
