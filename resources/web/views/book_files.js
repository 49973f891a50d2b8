// The book's files: more manuscripts added as chapters, takes no line uses any more removed,
// and the book's folder or its manuscript shown in the file manager (the manuscript found again
// by the person when it moved).
import { call } from '../bridge.js';
import { t, number } from '../i18n.js';
import { bookFromManuscript, takeFile } from '../book.js';
import { appendChapters } from './book_edit.js';
import { $ } from '../dom.js';

// hooks: book() the open book; saved() after the book changed; report(key, detail).
export function wireBookFiles(hooks) {
  $('book-add-files').onclick = async () => {
    const book = hooks.book();
    if (!book) return;
    const r = await call('importDocs');
    const docs = Array.isArray(r?.docs) ? r.docs : [];
    if (!docs.length) return;
    const chapters = docs.filter((d) => d?.ok !== false).flatMap((d) => bookFromManuscript(d).chapters);
    const failed = docs.filter((d) => d?.ok === false).map((d) => d.file ?? '').filter(Boolean);
    if (chapters.length) appendChapters(chapters);
    hooks.report(failed.length ? 'filesNotRead' : 'filesAdded', failed.length ? failed.join(t('listSep')) : number(chapters.length));
  };
  $('book-clean').onclick = async () => {
    const book = hooks.book();
    if (!book) return;
    // A take is still used by a narrated line, and by one being narrated now.
    const keep = book.chapters.flatMap((c) => c.lines)
      .filter((l) => ['done', 'queued', 'narrating'].includes(l.status)).map(takeFile);
    const r = await call('bookClean', { id: book.id, keep });
    const removed = Number.isInteger(r?.removed) ? r.removed : 0;
    hooks.report('takesRemoved', number(removed), removed);
  };
  $('book-reveal').onclick = () => {
    const book = hooks.book();
    if (book) call('bookReveal', { id: book.id });
  };
  $('book-reveal-source').onclick = async () => {
    const book = hooks.book();
    if (!book) return;
    const r = book.source ? await call('revealSources', { id: book.id, paths: [book.source] }) : null;
    if (r?.found > 0) return;
    // Neither the file nor a kept copy: the person shows where it went.
    hooks.report('sourceMissing');
    const chosen = await call('locateSource');
    if (typeof chosen?.path === 'string' && chosen.path.startsWith('/')) {
      book.source = chosen.path;
      hooks.saved();
      call('keepSource', { id: book.id, path: chosen.path });
      hooks.report('sourceFound');
    }
  };
}
