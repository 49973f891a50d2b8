// The activity log: what the studio reports while it works, each told as a sentence in the
// page's language with its time. Failures and warnings come first, newest first, and are kept
// for the whole session; then the rest, newest first, of which the last few hundred are kept
// (narration reports two a line, and would soon push a chapter's failures out). A run of
// progress reports of one job shows as one entry that keeps its latest state, and a report said
// again right after itself joins it with a count. Identical failures are one entry, with how
// many and which lines. A book's narration run is one entry with how many lines it narrated,
// and the work of a book is named by it (see log_groups.js).
import { on } from '../bridge.js';
import { t, getLang, number, sayWorker } from '../i18n.js';
import { ltrText } from '../ltr.js';
import { failureKey, isLineReport, lineBookId, linePlace, linesText, reportBook } from './log_groups.js';
import { onRunsChanged, runOf } from '../narration_runs.js';

const keep = 300;
let problems = [];  // failures and warnings, {event, at, item, count, places}, oldest first
let entries = [];   // the rest, {event, at, item}, oldest first
let failures = new Map();  // failure key → its entry in problems
// book id → the entry of its latest narration run, {event, at, run: {id, title, done, ended}}
let runEntries = new Map();

// The book of a report, also for a take that landed after its run ended.
const bookOfReport = (ev) => reportBook(ev, (id) => {
  const entry = runEntries.get(id);
  return entry ? { id, title: entry.run.title } : null;
});

function isError(ev) {
  return ev?.state === 'error' || (ev?.event === 'text' && ev.ok === false) || (ev?.event === 'voiceEngine' && !!ev.reason && ev.state !== 'crashed') ||
    (ev?.event === 'voice' && ev.ok === false) ||
    (ev?.event === 'imported' && ev.ok === false && !ev.cancelled) || ev?.event === 'refused';
}

// What went wrong without failing the work: an engine that stopped and starts again, a
// download that lost its connection, work refused while other work runs.
function isWarning(ev) {
  return (ev?.event === 'voiceEngine' && ev.state === 'crashed') || (ev?.event === 'engine' && ev.state === 'retrying') ||
    ev?.state === 'busy';
}

function percent(fraction) {
  const p = Number(fraction);
  return number(Math.round(Math.min(1, Math.max(0, Number.isFinite(p) ? p : 0)) * 100));
}

function detail(ev) {
  // A worker's code ("engine") comes with the reason in words when the studio knows it.
  if (typeof ev.reason === 'string' && ev.reason && ev.event !== 'engine') return sayWorker(ev.reason);
  return typeof ev.error === 'string' && ev.error ? sayWorker(ev.error) : t('log_noReason');
}

function engineName(ev) {
  return t(ev.engine === 'fast' ? 'log_fastEngine' : 'log_clonedEngine');
}

function groupName(group) {
  const key = `eng_${group}`;
  const name = t(key);
  return typeof group === 'string' && name !== key ? name : String(group ?? '');
}

// One event as a sentence of the page's language.
export function describeEvent(ev) {
  const state = typeof ev?.state === 'string' ? ev.state : '';
  switch (ev?.event) {
    case 'voice': {
      const bake = typeof ev.id === 'string' && ev.id.startsWith('bake-');
      const what = bake || ev.cmd === 'bake' ? 'bake' : 'line';
      if (state === 'start') return t(`log_voice_start_${what}`);
      if (isError(ev)) return t(`log_voice_error_${what}`, detail(ev));
      if (state === 'done') {
        const seconds = Number(ev.samples) / Number(ev.sr);
        return what === 'line' && Number.isFinite(seconds) && seconds > 0
          ? t('log_voice_done_lineSeconds', number(seconds.toFixed(1)))
          : t(`log_voice_done_${what}`);
      }
      break;
    }
    case 'voiceEngine':
      // A worker given up ("error": it could not start; "stopped": it kept ending) says why.
      if ((state === 'error' || state === 'stopped') && typeof ev.reason === 'string' && ev.reason) return sayWorker(ev.reason);
      if (['loading', 'ready', 'stopped', 'crashed', 'error'].includes(state)) return t(`log_voiceEngine_${state}`, engineName(ev));
      break;
    case 'engine': {
      const group = groupName(ev.group);
      if (state === 'progress') return t('log_engine_progress', group, percent(Number(ev.received) / Number(ev.total)));
      if (state === 'error') {
        const coded = ['space', 'notDownloadable'].includes(ev.reason);
        return t('log_engine_error', group, typeof ev.reason === 'string' && ev.reason && !coded ? sayWorker(ev.reason) : detail(ev));
      }
      if (['queued', 'verifying', 'retrying', 'fileDone', 'done', 'cancelled', 'removed', 'folder'].includes(state)) return t(`log_engine_${state}`, group);
      break;
    }
    case 'text':
      if (ev.kind === 'done') return ev.ok === false ? t('log_text_error', detail(ev)) : t('log_text_done');
      break;
    case 'preview':
    case 'export':
    case 'video':
      if (state === 'progress') return t(`log_${ev.event}_progress`, percent(ev.progress));
      if (state === 'error') return t(`log_${ev.event}_error`, detail(ev));
      if (['done', 'cancelled', 'busy'].includes(state)) return t(`log_${ev.event}_${state}`);
      break;
    case 'importing':
      return t('log_importing', ltrText(String(ev.name ?? '')));
    case 'importProgress':
      return t('log_importPage', ltrText(String(ev.name ?? '')), number(Number(ev.done) || 0), number(Number(ev.total) || 0));
    case 'imported':
      return t(ev.ok === false ? 'log_importFailed' : 'log_imported');
    case 'projectSaving':
      return t(ev.package ? 'log_packageSaving' : 'log_projectSaving');
    case 'projectOpened':
      return t('log_projectOpened');
    case 'refused':
      return ev.reason === 'badArgs'
        ? t('log_refused_request', ltrText(String(ev.op ?? '')))
        : t('log_refused_book', ltrText(String(ev.field ?? '')));
    case 'droppedFile':
      return t('log_droppedFile', ltrText(String(ev.path ?? '').split('/').pop()));
    default:
      break;
  }
  return t('log_other', String(ev?.event ?? '?'), state);
}

// Two reports belong to one job's run of progress when they are both progress of the same
// kind of work on the same thing.
function sameRun(a, b) {
  if (a.event === 'importProgress' && b.event === 'importProgress') return a.name === b.name;
  return a.state === 'progress' && b.state === 'progress' && a.event === b.event && a.group === b.group && a.id === b.id;
}

// What the window tells the page of its own controls (a menu item or shortcut used, a drag
// over the window) and of the books folder changing is no work of the studio's: the log
// leaves it out.
const WINDOW_ONLY = new Set(['menu', 'dragOver', 'booksChanged']);

// One time formatter per language: making one is slow, and a busy studio reports many events.
const clocks = new Map();
function timeText(at) {
  const lang = getLang() === 'ar' ? 'ar-u-nu-arab' : 'en';
  if (!clocks.has(lang)) clocks.set(lang, new Intl.DateTimeFormat(lang, { hour: '2-digit', minute: '2-digit', second: '2-digit' }));
  return clocks.get(lang).format(at);
}

function entryItem({ event, at, count = 1, places = [], run = null, book = null }) {
  if (run) return runItem(event, at, run);
  const li = document.createElement('li');
  const tone = isError(event) ? ' log-error' : isWarning(event) ? ' log-warning' : '';
  li.className = `log-entry${tone}`;
  li.dataset.testid = 'event-log-entry';
  li.dataset.event = String(event.event ?? '');
  li.dataset.state = String(event.state ?? '');
  const time = document.createElement('time');
  time.dateTime = at.toISOString();
  time.textContent = timeText(at);
  const text = document.createElement('span');
  text.dir = 'auto';
  text.textContent = describeEvent(event);
  if (book) {
    li.dataset.book = book.id;
    text.prepend(t('log_runBook', `\u2068${book.title}\u2069`));
  }
  li.append(time, text);
  // A failure that happened more than once: how many times, and the lines it covers.
  if (count > 1) {
    li.dataset.count = String(count);
    const times = document.createElement('span');
    times.className = 'log-count';
    times.dataset.testid = 'event-log-count';
    times.textContent = t(places.length === count ? 'log_countLines' : 'log_countTimes', number(count), count);
    text.append(' ', times);
  }
  if (places.length && (count > 1 || places[0])) {
    const lines = document.createElement('span');
    lines.className = 'log-lines';
    lines.dataset.testid = 'event-log-lines';
    lines.textContent = linesText(places);
    li.append(lines);
  }
  return li;
}

// A book's narration run: its book and how many lines it narrated.
function runItem(event, at, run) {
  const li = document.createElement('li');
  li.className = 'log-entry';
  li.dataset.testid = 'event-log-entry';
  li.dataset.event = 'voice';
  li.dataset.state = 'run';
  li.dataset.book = run.id;
  li.dataset.count = String(run.done.size);
  const time = document.createElement('time');
  time.dateTime = at.toISOString();
  time.textContent = timeText(at);
  const text = document.createElement('span');
  text.dir = 'auto';
  text.textContent = t('log_runLines', `\u2068${run.title}\u2069`, run.done.size);
  li.append(time, text);
  return li;
}

// An entry's item is made once for its language: a long session's failures are not written
// again each time progress is drawn.
function itemOf(entry) {
  if (!entry.item) entry.item = entryItem(entry);
  return entry.item;
}

function draw() {
  const list = document.getElementById('event-log');
  if (!entries.length && !problems.length) {
    const li = document.createElement('li');
    li.className = 'log-empty';
    li.dataset.i18n = 'logEmpty';
    li.textContent = t('logEmpty');
    list.replaceChildren(li);
    return;
  }
  const newest = (list) => list.map(itemOf).reverse();
  list.replaceChildren(...newest(problems.filter((e) => isError(e.event))),
                       ...newest(problems.filter((e) => !isError(e.event))), ...newest(entries));
}

export function startLog() {
  problems = [];
  entries = [];
  draw();
  document.getElementById('log-clear').addEventListener('click', () => {
    problems = [];
    entries = [];
    failures = new Map();
    runEntries = new Map();
    draw();
  });
  // A run that ended takes no new line: the book's next run is an entry of its own.
  onRunsChanged(() => {
    for (const [id, entry] of runEntries) if (!runOf(id)) entry.run.ended = true;
  });
  // The sentences and times follow the page's language.
  new MutationObserver(() => {
    for (const e of [...problems, ...entries]) e.item = null;
    draw();
  }).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
  on('*', logEvent);
}

// A report of the studio's, or one the page makes of its own work as the studio would (a line
// narration does not send to a worker fails as the worker's report of it would). The log is
// drawn a few times a second at most: narration reports two events a line, hundreds a minute.
export function logEvent(event) {
  if (WINDOW_ONLY.has(event.event)) return;
  if (isError(event)) {
    addFailure(event);
  } else if (isWarning(event)) {
    problems.push({ event, at: new Date() });
  } else if (isLineReport(event) && bookOfReport(event)) {
    addRunReport(event);
  } else {
    const last = entries.at(-1)?.run ? null : entries.at(-1);
    if (last && sameRun(last.event, event)) entries.pop();
    else if (last && sameReport(last.event, event)) {
      joinEntry(last, event);
      drawSoon();
      return;
    }
    entries.push({ event, at: new Date(), book: event.event === 'export' ? bookOfReport(event) : null });
    trimEntries();
  }
  drawSoon();
}

function trimEntries() {
  if (entries.length > keep) entries.splice(0, entries.length - keep);
}

// A line's report of a book's run joins the run's entry, which becomes the newest; the first
// line begun after the book's run ended starts the entry of its next run. A take that lands
// after its run ended is still counted with that run.
function addRunReport(event) {
  const book = bookOfReport(event);
  let entry = runEntries.get(book.id);
  if (entry && entry.run.ended && event.state === 'start' && runOf(book.id)) entry = null;
  if (entry) {
    const at = entries.indexOf(entry);
    if (at >= 0) entries.splice(at, 1);
  } else {
    entry = { event, at: new Date(), run: { id: book.id, title: book.title, done: new Set(), ended: !runOf(book.id) } };
    runEntries.set(book.id, entry);
  }
  if (event.state === 'done') entry.run.done.add(event.id);
  if (runOf(book.id)) entry.run.title = book.title;
  entry.at = new Date();
  entry.item = null;
  entries.push(entry);
  trimEntries();
}

// Two reports that say the same words one after the other ("Narrating a line." for each line
// of a chapter) are one entry with how many times, and the lines they cover.
function sameReport(a, b) {
  return a.event === b.event && a.state === b.state && describeEvent(a) === describeEvent(b);
}

function joinEntry(entry, event) {
  if (!entry.count) {
    entry.count = 1;
    entry.ids = new Set(isLineReport(entry.event) ? [entry.event.id] : []);
    entry.places = isLineReport(entry.event) ? [linePlace(entry.event.id)] : [];
  }
  entry.count++;
  entry.at = new Date();
  entry.item = null;
  if (isLineReport(event) && entry.places.length && !entry.ids.has(event.id)) {
    entry.ids.add(event.id);
    entry.places.push(linePlace(event.id));
  }
}

// A failure joins the entry of the same failures, which becomes the newest; a take's failure
// adds its line.
function addFailure(event) {
  // Keyed by the book a take is of even when its name is not known here (the run it ended
  // with is over before the log hears of it): it joins the entry of its book's failures.
  const book = bookOfReport(event);
  const key = failureKey(event, book?.id ?? lineBookId(event));
  const voiceLine = isLineReport(event);
  const place = voiceLine ? linePlace(event.id) : undefined;
  let entry = failures.get(key);
  if (entry) {
    problems.splice(problems.indexOf(entry), 1);
    entry.count++;
    entry.at = new Date();
    entry.item = null;
    entry.book ??= book;
    if (voiceLine && !entry.ids.has(event.id)) {
      entry.ids.add(event.id);
      entry.places.push(place);
    }
  } else {
    entry = { event, at: new Date(), count: 1, places: voiceLine ? [place] : [], ids: new Set(voiceLine ? [event.id] : []), book };
    failures.set(key, entry);
  }
  problems.push(entry);
}

let drawTimer = null;
function drawSoon() {
  if (drawTimer) return;
  drawTimer = setTimeout(() => {
    drawTimer = null;
    draw();
  }, 250);
}
