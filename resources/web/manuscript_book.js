// A manuscript result ({title, author, file, path, link, chapters: [{title, text, file?}]}) cut
// into a book's chapters and narration lines, a step at a time: cutManuscript is a generator
// that yields how far it got, so a text of tens of megabytes is cut between the page's other
// work (cutInSteps) with its progress shown, and a short one at once (cutAtOnce).
//
// Chapters are cut at the readers' "# " heading lines (a document's own lines that begin with "#"
// come escaped, "\#") and, in plain text, at e-text headings;
// a heading with nothing under it before the next (a part's title) is left out in every form,
// as the e-book reader leaves it out. A leading block that holds only the book's title and
// author gives them instead of a chapter. Each paragraph is in the language of the script most
// of its letters are written in: a paragraph of the other script than its chapter's carries
// its own language on each of its lines.

import {
  etextHeadings, formOf, frontMatter, isEtextHeading, paragraphsOf, scriptCounts, textLinesOf, wrapWidth,
} from './manuscript_text.js';
import { LINE_BOUND, isFragment, paragraphLines } from './narration_lines.js';
import {
  BY_LINE, bookTitle, byName, chapterHeading, etextHeader, fileNamesABook, nameLine, openingTitle, readsAsName,
  readsAsTitle, subtitleLine, yearLine,
} from './book_title.js';

// Why a manuscript cannot be made a book: `reason` names the words the person is told.
export class Refusal extends Error {
  constructor(reason, detail = '') {
    super(reason);
    this.reason = reason;
    this.detail = detail;
  }
}

// Progress is reported about this often, in characters of the text.
const STEP_CHARS = 64 * 1024;

export function* cutManuscript(m) {
  const given = (Array.isArray(m?.chapters) ? m.chapters : []).map((c) => ({
    title: typeof c?.title === 'string' ? c.title.trim() : '',
    text: typeof c?.text === 'string' ? c.text : '',
    form: formOf(c?.file ?? (typeof m?.link === 'string' && m.link ? 'page.html' : m?.path ?? m?.file)),
  }));
  const total = given.reduce((n, c) => n + c.text.length, 0);
  let done = 0;
  yield { done, total };
  yield* refuseWordless(given, total);

  // Front matter: the first file's gives the book's title and author; the file of several
  // imported as one book is titled by its own (the import heads each with its file name).
  let first = frontMatter(given[0]?.text, given[0]?.form);
  if (given[0]?.form === 'text' && !Object.keys(first.facts).length) first = etextHeader(first.body);
  if (given[0]) given[0].text = first.body;
  const facts = { ...first.facts };
  for (const [i, c] of given.entries()) {
    const named = /^# ([^\r\n]*)(?:\r\n|\r|\n)+/.exec(c.text);
    if (!named) continue;
    const own = frontMatter(c.text.slice(named[0].length), c.form);
    if (own.body.length === c.text.length - named[0].length) continue;
    if (i === 0) for (const [k, v] of Object.entries(own.facts)) facts[k] ??= v;
    c.text = `# ${own.facts.title || named[1]}\n\n${own.body}`;
  }

  // Sections: [{title, headed, paragraphs}] in order.
  const sections = [];
  for (const c of given) {
    const lines = textLinesOf(c.text);
    const width = c.form === 'text' ? wrapWidth(lines) : 0;
    const etext = c.form === 'text' ? new Map(etextHeadings(lines).map((h) => [h.at, h])) : new Map();
    let section = { title: c.title, headed: false, lines: [] };
    const close = () => {
      sections.push({ title: section.title, headed: section.headed, paragraphs: paragraphsOf(section.lines, c.form, width) });
    };
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      const heading = line.startsWith('# ') ? { title: line.slice(2).trim(), skip: 1 } : etext.get(i);
      if (heading) {
        // A part or a volume with no text of its own goes before the title of the chapter it
        // leads to ("VOLUME II — CHAPTER I"), as the document readers set it.
        const leads = section.headed && !section.lines.some((l) => l.trim()) && isEtextHeading(section.title);
        if (!leads) close();
        section = { title: leads ? `${section.title} — ${heading.title}` : heading.title, headed: true, lines: [] };
        i += heading.skip - 1;
      } else section.lines.push(c.form === 'document' ? documentLine(line) : line);
      done += line.length + 1;
      if (i % 4096 === 0) yield { done, total };
    }
    close();
  }

  // The readers choose a document's title; of a text read here, the page chooses by the same
  // rules (book_title.js): the front matter's, unless it names no book, else the title the text
  // shows first, else the file's name.
  const metaTitle = facts.title || (typeof m?.title === 'string' && m.title.trim()) || '';
  const ownText = given[0] && given[0].form !== 'document';
  let title = ownText ? bookTitle(metaTitle, fileTitle(m), shownTitle(sections, given[0].text, given[0].form, fileTitle(m))) : metaTitle || fileTitle(m);
  const kept = withLeadingHeadings(sections, title);
  let author = facts.author || (typeof m?.author === 'string' ? m.author.trim() : '');
  const block = kept.length > 1 && titleBlock(kept[0], title, author);
  if (block) {
    if (block.rest?.length) kept[0] = { ...kept[0], paragraphs: block.rest };
    else kept.shift();
    if (!facts.title && block.title) title = block.title;
    if (!author && block.author) author = block.author;
  }

  // Lines: each paragraph in its language; fragments go with the paragraph after them.
  const letters = { ar: 0, en: 0 };
  const chapters = [];
  let cut = 0;
  for (const s of kept) {
    const paragraphs = [];
    for (const text of mergedFragments(s.paragraphs)) {
      const counts = { ar: 0, en: 0 };
      for (const step of countScripts(text, counts)) yield step ?? { done, total };
      paragraphs.push({ text, counts });
    }
    const counts = paragraphs.reduce((a, p) => ({ ar: a.ar + p.counts.ar, en: a.en + p.counts.en }), { ar: 0, en: 0 });
    letters.ar += counts.ar;
    letters.en += counts.en;
    const lang = counts.ar > counts.en ? 'ar' : 'en';
    const ci = chapters.length + 1;
    const lines = [];
    for (const p of paragraphs) {
      const own = p.counts.ar + p.counts.en ? (p.counts.ar > p.counts.en ? 'ar' : 'en') : lang;
      for (const text of paragraphLines(p.text)) {
        lines.push({ id: `c${ci}l${lines.length + 1}`, text, status: 'new', ...(own !== lang ? { lang: own } : {}) });
        cut += text.length + 1;
        if (cut >= STEP_CHARS) {
          done += cut;
          cut = 0;
          yield { done: Math.min(done, total * 2), total };
        }
      }
    }
    // A chapter without a heading of its own is named after the book, never after its file.
    const named = !s.headed && title !== fileTitle(m) ? title : '';
    chapters.push({ id: `c${ci}`, title: s.title || named || `${ci}`, lang, lines });
  }
  return { title, author, lang: letters.ar > letters.en ? 'ar' : 'en', chapters };
}

// The sections that hold text. A heading with nothing under it goes before the title of the
// chapter it leads to ("The Long Night — Chapter 1" where the book is named otherwise), so that
// no word of it is lost; only a heading that repeats the book's title is left out, as it names
// the book.
function withLeadingHeadings(sections, title) {
  const kept = [];
  let lead = '';
  for (const s of sections) {
    if (s.paragraphs.length) {
      kept.push(lead ? { ...s, title: s.title ? `${lead} — ${s.title}` : lead, headed: true } : s);
      lead = '';
    } else if (s.headed && s.title && plain(s.title) !== plain(title)) {
      lead = lead ? `${lead} — ${s.title}` : s.title;
    }
  }
  return kept;
}

// A document's line as the reader wrote it: the readers escape a line of the document's own
// text that begins with "#" or "\" with a backslash, so that no command or comment in it is
// taken for a heading.
function documentLine(line) {
  return line.startsWith('\\') ? line.slice(1) : line;
}

function fileTitle(m) {
  const name = m?.file ?? (typeof m?.path === 'string' ? m.path.split('/').pop() : '');
  return name ? String(name).replace(/\.[^.]*$/, '') : '';
}

// The title a text shows first, as the readers find a document's (shownTitle in title_block.cpp):
// its first heading, when nothing but blank lines comes before it, and it holds no text of its
// own but up to three short lines (an author, a subtitle) before the next, or it is the only
// heading (over its text, unless the file's name names a book: fileNamesABook), or every
// heading after it heads a chapter ("Preamble", "Article 1") where it does not;
// or the line its text opens with, set apart as a title (openingTitle in book_title.js); or the
// first line of a title page before the first chapter heading (up to four short lines), when
// it reads as a title ("The Long Night", "THE LONG NIGHT", "الليل الطويل"). "" for none.
function shownTitle(sections, text, form, stem) {
  const at = sections.findIndex((s) => s.headed || s.paragraphs.length);
  const first = sections[at];
  if (!first) return '';
  const later = sections.slice(at + 1).filter((s) => s.headed);
  const ps = withByLines(first.paragraphs);
  if (first.headed) {
    if (ps.length <= 3 && ps.every(nameLine)) return first.title;
    // The only heading, over its text, may be its one chapter's ("Morning" in "Two Shores.md").
    if (!later.length) return fileNamesABook(stem) ? '' : first.title;
    return !chapterHeading(first.title) && later.every((s) => chapterHeading(s.title)) ? first.title : '';
  }
  const lines = textLinesOf(String(text ?? '').slice(0, 16384));
  const opening = openingTitle(lines, form === 'text' ? wrapWidth(lines) : 0);
  if (opening || !later.length) return opening;
  const line = ps[0];
  if (ps.length > 4 || !ps.every(nameLine) || chapterHeading(line)) return '';
  return readsAsTitle(line) ? line : '';
}

// A text that is mostly runs longer than a line can be, with no space to cut them at, holds no
// words a voice can read (a file of one huge "word", an encoded blob): refused before cutting.
function* refuseWordless(given, total) {
  if (!total) return;
  let long = 0;
  let longest = 0;
  const count = (run) => {
    if (run <= LINE_BOUND) return;
    long += run;
    longest = Math.max(longest, run);
  };
  for (const c of given) {
    const s = c.text;
    // From space to space (a fast search); a stretch longer than a line is looked into for
    // other white space.
    for (let at = 0, stepped = 0; at < s.length;) {
      let next = s.indexOf(' ', at);
      if (next < 0) next = s.length;
      if (next - at > LINE_BOUND) {
        const blank = /\s/g;
        let from = at;
        const stretch = s.slice(at, next);
        for (let m; (m = blank.exec(stretch));) {
          count(at + m.index - from);
          from = at + m.index + 1;
        }
        count(next - from);
      }
      at = next + 1;
      if (at - stepped >= STEP_CHARS) {
        stepped = at;
        yield { done: 0, total };
      }
    }
  }
  if (long * 2 > total) throw new Refusal('noWords', longest);
}

// Letters of each script in a text, counted a step at a time into `counts`.
function* countScripts(text, counts) {
  for (let at = 0; at < text.length; at += STEP_CHARS * 4) {
    const part = scriptCounts(text.length <= STEP_CHARS * 4 ? text : text.slice(at, at + STEP_CHARS * 4));
    counts.ar += part.ar;
    counts.en += part.en;
    if (text.length > STEP_CHARS * 4) yield null;
  }
}

// Paragraphs with a lone number, abbreviation or punctuation put together with the one after
// them (the last with the one before); a paragraph of punctuation only (a "* * *" between
// scenes) says nothing and is left out.
function mergedFragments(paragraphs) {
  const out = [];
  let held = '';
  for (const p of paragraphs) {
    if (!/[\p{L}\p{N}]/u.test(p)) continue;
    if (p.length <= 16 && isFragment(p)) {
      held = held ? `${held} ${p}` : p;
      continue;
    }
    out.push(held ? `${held} ${p}` : p);
    held = '';
  }
  if (held) {
    if (out.length) out[out.length - 1] = `${out.at(-1)} ${held}`;
    else out.push(held);
  }
  return out;
}

const plain = (s) => String(s ?? '').toLowerCase().replace(/[^\p{L}\p{N}]+/gu, '');

// The leading section as a title block ({title, author, rest}), or null when it holds more than
// the book's title and author: short lines only, the title first (or as its heading) and the
// author in a "by …" line, as the reader named it, or (under a heading that is the book's title)
// the one line there is; `rest`, the lines after a "by …" line, stays narration.
function titleBlock(section, title, author) {
  const ps = withByLines(section.paragraphs);
  if (ps.length > 4 || !ps.every(nameLine)) {
    // A title page and the text after it in one section (a preface without a heading): the
    // title, perhaps a subtitle, and a "by …" line naming someone open it.
    const by = ps.findIndex((p, i) => i > 0 && i < 3 && byName(p));
    if (section.headed || by < 0 || !ps.slice(0, by + 1).every(nameLine)) return null;
    return { title: ps[0], author: byName(ps[by]), rest: afterAuthor(ps.slice(by + 1)) };
  }
  if (section.headed) {
    if (plain(section.title) !== plain(title)) return null;
    const under = underTitle(ps, title, author);
    return under && { title: section.title, author: under.author };
  }
  // A title, perhaps a subtitle, then "by …"; or the book's title alone, perhaps with its author.
  // What follows the author's line, or a "by …" line that names no one (an epigraph), is narrated.
  const at = ps.findIndex((p) => BY_LINE.test(p));
  if (at > 0) return { title: ps[0], author: byName(ps[at]), rest: byName(ps[at]) ? afterAuthor(ps.slice(at + 1)) : ps.slice(at) };
  const under = plain(ps[0]) === plain(title) && underTitle(ps.slice(1), title, author);
  return under ? { title: ps[0], author: under.author } : null;
}

// The lines under a book's title on its title page, as the readers take them from a document's
// title block (title_block.cpp): up to three, each the author's ("by …", the author the book
// names, or, where it names none, a line that reads as a name), a subtitle ("A Novel"), the
// edition's date or the title again. {author} (the author they name, "" for none), or null
// when another line is among them: the section is narration.
function underTitle(ps, title, author) {
  if (ps.length > 3) return null;
  const isAuthor = (p) => !!byName(p) || (!!author && plain(p) === plain(author));
  const fits = (p) => isAuthor(p) || plain(p) === plain(title) || yearLine(p) || subtitleLine(p) || (!author && readsAsName(p));
  if (!ps.every(fits)) return null;
  const named = ps.map(byName).find(Boolean) ?? (author ? '' : ps.filter((p) => !byName(p) && readsAsName(p)).at(-1) ?? '');
  return { author: named };
}

// The paragraphs of a title block with a "by" printed on a line of its own joined to the name
// on the next ("Persuasion" "by" "Jane Austen"), as e-texts set their title pages.
function withByLines(ps) {
  const out = [];
  for (let i = 0; i < ps.length; i++) {
    if (/^(?:by|BY|By|تأليف|بقلم)\s*:?$/u.test(ps[i]) && i + 1 < ps.length) out.push(`${ps[i]} ${ps[++i]}`);
    else out.push(ps[i]);
  }
  return out;
}

// What follows the author's line: the year of the edition under it ("(1818)") belongs to the
// title block as a subtitle does; anything else is narrated.
function afterAuthor(ps) {
  const rest = [...ps];
  while (rest.length && yearLine(rest[0])) rest.shift();
  return rest;
}

// Runs a cut to its end at once.
export function cutAtOnce(m) {
  const steps = cutManuscript(m);
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

// Runs a cut a few milliseconds at a time, letting the page draw and answer between the slices;
// `progress(fraction)` hears how far it got.
export async function cutInSteps(m, progress = () => {}, sliceMs = 15) {
  const steps = cutManuscript(m);
  let sliceStart = performance.now();
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
    if (performance.now() - sliceStart < sliceMs) continue;
    const { done, total } = r.value;
    progress(total ? Math.min(done / (total * 2), 1) : 0);
    await nextTask();
    sliceStart = performance.now();
  }
}

function nextTask() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(0);
  });
}
