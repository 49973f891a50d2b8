// The book document and the job dictionaries built from it: the studio reads synth jobs for
// each take and one book job for previews and exports.

export const BOOK_VERSION = 1;

// Voices of the installed voice pack, chosen by speaker number.
export const PACK_VOICES = [0, 1, 2, 3, 4, 5, 6, 7].map((sid) => ({ sid, name: `Voice ${sid + 1}` }));

export function newBookId() {
  return `b${Date.now().toString(36)}${Math.floor(Math.random() * 1296).toString(36)}`;
}

// A manuscript result ({title, author, chapters: [{title, text}]}) as a new book. A line that
// starts with "# " titles its chapter when the chapter has no title of its own.
export function bookFromManuscript(m, id = newBookId()) {
  const chapters = [];
  for (const [ci, c] of (Array.isArray(m?.chapters) ? m.chapters : []).entries()) {
    let title = typeof c?.title === 'string' ? c.title : '';
    const lines = [];
    for (const raw of String(c?.text ?? '').split('\n')) {
      const text = raw.trim();
      if (!text) continue;
      if (text.startsWith('# ')) {
        if (!title) title = text.slice(2).trim();
        continue;
      }
      lines.push({ id: `c${ci + 1}l${lines.length + 1}`, text, status: 'new' });
    }
    if (lines.length) chapters.push({ id: `c${ci + 1}`, title: title || `${ci + 1}`, lines });
  }
  return {
    version: BOOK_VERSION,
    id,
    title: (typeof m?.title === 'string' && m.title) || (m?.file ? String(m.file).replace(/\.[^.]*$/, '') : ''),
    author: typeof m?.author === 'string' ? m.author : '',
    sid: 0,
    lang: 'en',
    chapters,
  };
}

export function takeFile(line) {
  return `${line.id}.wav`;
}

export function synthJob(book, line) {
  return {
    id: `${book.id}/${line.id}`,
    engine: 'fast',
    voice: '',
    sid: book.sid ?? 0,
    lang: book.lang ?? 'en',
    text: line.text,
    book: book.id,
    file: takeFile(line),
  };
}

// The book job of previews and exports: the narrated takes of each chapter, in order.
// A read-along EPUB also reads, per chapter, the line each take speaks ("ids") and the
// chapter's whole text ("lines"), and the book's language.
export function bookJob(book, audioDir, chapters = book.chapters) {
  const lang = book.lang ?? 'en';
  return {
    speed: 1,
    lang,
    chapters: chapters.map((c) => {
      const done = c.lines.filter((l) => l.status === 'done');
      return {
        title: c.title,
        items: done.map((l) => ({ path: `${audioDir}/${takeFile(l)}` })),
        ids: done.map((l) => l.id),
        lines: c.lines.map((l) => ({ id: l.id, text: l.text, title: false, paraEnd: true })),
        lang,
      };
    }).filter((c) => c.items.length > 0),
    meta: { title: book.title, author: book.author },
  };
}
