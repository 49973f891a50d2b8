// The book document and the job dictionaries built from it: the studio reads synth jobs for
// each take and one book job for previews and exports.

import { bookSettings, bedSettings, itemSettings, speechSettings } from './tuning.js';
import { narrationVoice, voiceJobKeys } from './voices.js';
import { cutAtOnce, cutInSteps } from './manuscript_book.js';

export const BOOK_VERSION = 1;

// Voices of the installed voice pack, chosen by speaker number.
export const PACK_VOICES = [0, 1, 2, 3, 4, 5, 6, 7].map((sid) => ({ sid, name: `Voice ${sid + 1}` }));

// What a new book starts with, from the person's settings.
export const newBookDefaults = { sid: 0, voice: '' };

export function newBookId() {
  return `b${Date.now().toString(36)}${Math.floor(Math.random() * 1296).toString(36)}`;
}

// A manuscript result ({title, author, chapters: [{title, text}]}) as a new book: chapters cut
// at its headings, narration lines of whole sentences or paragraphs within the line bound, each
// chapter in the language of its script (a paragraph of the other script keeps its own) and the
// book in the language most of its letters are written in (see manuscript_book.js).
// Throws a Refusal for a text no voice can read.
export function bookFromManuscript(m, id = newBookId()) {
  return manuscriptBook(m, cutAtOnce(m), id);
}

// The same, cut a slice at a time so the page keeps answering on a long text;
// `progress(fraction)` hears how far it got.
// The manuscript's texts are let go once cut: tens of megabytes of text would otherwise stay
// beside the book made of them while it is stored and opened.
export async function bookFromManuscriptInSteps(m, progress, id = newBookId()) {
  const book = manuscriptBook(m, await cutInSteps(m, progress), id);
  for (const c of Array.isArray(m?.chapters) ? m.chapters : []) if (c && typeof c === 'object') c.text = '';
  return book;
}

function manuscriptBook(m, cut, id) {
  return {
    version: BOOK_VERSION,
    id,
    title: cut.title,
    author: cut.author,
    // The manuscript's own file, kept with the book and packed with it.
    ...(typeof m?.path === 'string' && m.path.startsWith('/') ? { source: m.path } : {}),
    sid: newBookDefaults.sid,
    ...(newBookDefaults.voice ? { voice: newBookDefaults.voice } : {}),
    lang: cut.lang,
    chapters: cut.chapters,
  };
}

// A book of one chapter with one empty line, in the language of the page.
export function newBook(title, chapterTitle, lang = document.documentElement.lang === 'ar' ? 'ar' : 'en', id = newBookId()) {
  return {
    version: BOOK_VERSION,
    id,
    title,
    author: '',
    sid: newBookDefaults.sid,
    ...(newBookDefaults.voice ? { voice: newBookDefaults.voice } : {}),
    lang,
    chapters: [{ id: 'c1', title: chapterTitle, lang, lines: [{ id: 'c1l1', text: '', status: 'new' }] }],
  };
}

// The language a chapter is narrated and published in: its own, else the book's.
export function chapterLang(book, chapter) {
  const lang = chapter?.lang ?? book?.lang;
  return lang === 'ar' ? 'ar' : 'en';
}

// The language a line is narrated in: its own (a paragraph of the other script than its
// chapter's), else its chapter's.
export function lineLang(book, chapter, line) {
  return line?.lang === 'ar' || line?.lang === 'en' ? line.lang : chapterLang(book, chapter);
}

// What the library lists of a book: how many lines it has and how many are narrated.
export function bookStats(book) {
  let lines = 0;
  let done = 0;
  const chapters = book.chapters?.length ?? 0;
  for (const c of book.chapters ?? []) {
    for (const l of c.lines ?? []) {
      lines++;
      if (l.status === 'done') done++;
    }
  }
  return { lines, done, chapters };
}

// The book document as stored: with the facts the library lists ("updated", "language",
// "stats") brought up to date.
export function storedBook(book) {
  book.updated = Date.now();
  return storedBookAsIs(book);
}

// The stored form with the book's `updated` left as it is: what storing it unchanged would
// write (through `replacer`, when given, as JSON.stringify takes it).
export function storedBookAsIs(book, replacer = undefined) {
  book.language = book.lang === 'ar' ? 'ar' : 'en';
  book.stats = bookStats(book);
  return JSON.stringify(book, replacer);
}

// The arguments of "bookSave" for a book of many lines as the pieces of their JSON text, in
// order ({"id", "json"}: the json as storedBook makes it; call() sends the pieces as they are),
// made a slice of lines at a time between the page's other work: JSON.stringify of hundreds of
// thousands of lines at once, and again of the text it made, stalls the page for a second, and
// the pieces joined would hold the whole text twice.
export async function bookSaveArgsInSteps(book, slice = 20000) {
  book.updated = Date.now();
  book.language = book.lang === 'ar' ? 'ar' : 'en';
  book.stats = bookStats(book);
  const hole = '\u0000hole';
  const holeJson = JSON.stringify(hole);
  const around = (owner, key) => JSON.stringify(owner, (k, v) => (k === key && v === owner[key] ? hole : v)).split(holeJson);
  // A piece of the stored text as it stands inside the JSON string "json" (escaped).
  const quoted = (text) => JSON.stringify(text).slice(1, -1);
  const [head, tail] = around(book, 'chapters');
  const out = [`{"id":${JSON.stringify(book.id)},"json":"`, quoted(head), '['];
  let since = performance.now();
  for (const [ci, chapter] of book.chapters.entries()) {
    const [before, after] = around(chapter, 'lines');
    out.push(ci ? ',' : '', quoted(before), '[');
    for (let at = 0; at < chapter.lines.length; at += slice) {
      out.push(at ? ',' : '', quoted(JSON.stringify(chapter.lines.slice(at, at + slice)).slice(1, -1)));
      if (performance.now() - since > 15) {
        await new Promise((resolve) => setTimeout(resolve, 0));
        since = performance.now();
      }
    }
    out.push(']', quoted(after));
  }
  out.push(']', quoted(tail), '"}');
  return out;
}

export function takeFile(line) {
  return `${line.id}.wav`;
}

// What a line knows of its take: its length ("seconds", which times video captions). A line
// without a take (not narrated, failed, or with words its take does not speak) knows none.
export const TAKE_FACTS = ['seconds'];

export function dropTakeFacts(line) {
  for (const key of TAKE_FACTS) delete line[key];
}

// The voice a line is narrated with: its own, its chapter's, the book's for the line's
// language, ... (see narrationVoice). Narration and the export's cloned-voice mark both ask
// this one. `available`: the installed voices, as narrationVoice takes them.
export function voiceOfLine(book, line, chapter = chapterOfLine(book, line), available = null) {
  return narrationVoice(book, chapter, line, lineLang(book, chapter, line), available);
}

// The synth job of a line: the voice it is narrated with (see voiceOfLine), how the worker
// speaks it, the language of the line (see lineLang), and where the take goes.
export function synthJob(book, line, chapter = chapterOfLine(book, line), voiceKey = voiceOfLine(book, line, chapter)) {
  const lang = lineLang(book, chapter, line);
  const voice = { lang, ...(voiceJobKeys(voiceKey) ?? { engine: 'fast', voice: '', sid: 0 }) };
  return {
    id: `${book.id}/${line.id}`,
    ...voice,
    ...speechSettings(line, voice.lang),
    text: line.text,
    book: book.id,
    file: takeFile(line),
  };
}

export function chapterOfLine(book, line) {
  return book.chapters.find((c) => c.lines.includes(line)) ?? null;
}

// The book job of previews and exports: the narrated takes of each chapter, in order, each
// followed by its effect, and the music and ambience beds. `sounds` maps the names of the
// studio's sounds to their files (see soundsNeeded); a sound without a file is left out.
// A read-along EPUB also reads, per chapter, the line each take speaks ("ids") and the
// chapter's whole text ("lines"), and the book's language.
export function bookJob(book, audioDir, chapters = book.chapters, sounds = {}) {
  const lang = book.lang ?? 'en';
  const job = {
    speed: 1,
    ...bookSettings(book),
    lang,
    chapters: chapters.map((c) => {
      const done = c.lines.filter((l) => l.status === 'done');
      const items = [];
      const ids = [];
      for (const l of done) {
        items.push({ path: `${audioDir}/${takeFile(l)}`, ...itemSettings(book, c, l) });
        ids.push(l.id);
        const effect = typeof l.effect === 'string' ? sounds[l.effect] : '';
        if (effect) {
          items.push({ path: effect });
          ids.push('');  // an effect speaks no line of the page
        }
      }
      return {
        title: c.title,
        items,
        ids,
        lines: c.lines.map((l) => ({ id: l.id, text: l.text, title: false, paraEnd: true })),
        lang: chapterLang(book, c),
      };
    }).filter((c) => c.items.length > 0),
    meta: { title: book.title, author: book.author },
  };
  const beds = jobBeds(book, chapters);
  for (const kind of BED_KINDS) {
    const path = bedPath(beds[kind], sounds);
    if (path) job[kind] = { path, ...bedSettings(book, kind) };
  }
  return job;
}

// About 2.6 spoken words a second: the length assumed for a take whose length was never
// reported (one narrated before the page kept it).
const WORDS_PER_SECOND = 2.6;

// The caption lines of a video of one chapter, from that chapter's part of the book job: a
// line names the item that speaks it by its place among the job's items (an effect after a
// line is an item too) and carries that item's rate. A line's words share its take's own
// length in proportion to their letters.
export function captionLines(chapter, chapterJob) {
  const byId = new Map(chapter.lines.map((l) => [l.id, l]));
  const out = [];
  (chapterJob?.ids ?? []).forEach((id, item) => {
    const line = byId.get(id);
    if (!line) return;
    const words = line.text.split(/\s+/).filter(Boolean);
    const known = Number.isFinite(line.seconds) && line.seconds > 0;
    const e = known ? line.seconds : Math.max(words.length / WORDS_PER_SECOND, 0.5);
    const weights = words.map((w) => [...w].length + 1);
    const total = weights.reduce((a, b) => a + b, 0) || 1;
    let at = 0;
    const timed = words.map((w, i) => {
      const from = at;
      at += weights[i];
      return [w, (e * from) / total, (e * at) / total];
    });
    const rate = chapterJob.items[item]?.rate;
    out.push({ item, rate: typeof rate === 'number' ? rate : 1, b: 0, e, text: line.text, words: timed });
  });
  return out;
}

// A bed choice is '' (none), 'sound:<name>' (a sound of the studio's library) or
// 'file:<path>' (the person's own file). A chapter without a choice of its own takes the book's.
export const BED_KINDS = ['music', 'ambience'];

export function bedChoice(book, chapter, kind) {
  const own = chapter?.beds?.[kind];
  if (typeof own === 'string') return own;
  const chosen = book?.beds?.[kind];
  return typeof chosen === 'string' ? chosen : '';
}

// A job of one chapter carries that chapter's beds; a job of several carries the book's.
export function jobBeds(book, chapters) {
  const one = chapters.length === 1 ? chapters[0] : null;
  return Object.fromEntries(BED_KINDS.map((kind) => [kind, bedChoice(book, one, kind)]));
}

export function bedPath(choice, sounds = {}) {
  if (typeof choice !== 'string') return '';
  if (choice.startsWith('sound:')) return sounds[choice.slice(6)] ?? '';
  if (choice.startsWith('file:')) return choice.slice(5);
  return '';
}

// The names of the studio's sounds a job of these chapters uses: its beds and the effects
// after narrated lines.
export function soundsNeeded(book, chapters) {
  const names = new Set();
  for (const choice of Object.values(jobBeds(book, chapters))) {
    if (choice.startsWith('sound:')) names.add(choice.slice(6));
  }
  for (const c of chapters) {
    for (const l of c.lines) if (l.status === 'done' && typeof l.effect === 'string' && l.effect) names.add(l.effect);
  }
  return [...names];
}
