// The book's files: more manuscripts added as chapters, takes no line uses any more removed,
// and the book's folder or its manuscript shown in the file manager (the manuscript found again
// by the person when it moved).
import { call } from '../bridge.js';
import { t, number } from '../i18n.js';
import { bookFromManuscriptInSteps, takeFile } from '../book.js';
import { Refusal } from '../manuscript_book.js';
import { appendChapters, takesRemoved } from './book_edit.js';
import { importEnded } from './import_progress.js';
import { $ } from '../dom.js';

// hooks: book() the open book; saved() after the book changed; report(key, detail).
export function wireBookFiles(hooks) {
  $('book-add-files').onclick = async () => {
    const book = hooks.book();
    if (!book) return;
    const r = await call('importDocs');
    importEnded();
    const docs = Array.isArray(r?.docs) ? r.docs : [];
    if (!docs.length) return;
    const chapters = [];
    const failed = docs.filter((d) => d?.ok === false).map((d) => d.file ?? '').filter(Boolean);
    for (const d of docs.filter((x) => x?.ok !== false)) {
      try {
        chapters.push(...(await bookFromManuscriptInSteps(d)).chapters);
      } catch (err) {
        if (!(err instanceof Refusal)) throw err;
        failed.push(d.file ?? '');
      }
    }
    if (chapters.length) appendChapters(chapters);
    if (failed.length) return hooks.report('filesNotRead', failed.join(t('listSep')));
    // Files read only in part name what was left out of them.
    const leftOut = docs
      .filter((d) => d?.ok !== false && Array.isArray(d.leftOut))
      .flatMap((d) => d.leftOut.map((p) => ({ ...p, file: d.file ?? '' })));
    if (leftOut.length) return hooks.report('importLeftOut', leftOut);
    hooks.report('filesAdded', number(chapters.length));
  };
  $('book-clean').onclick = async () => {
    const book = hooks.book();
    if (!book) return;
    // A take is still used by a narrated line, and by one being narrated now.
    const kept = book.chapters.flatMap((c) => c.lines).filter((l) => ['done', 'queued', 'narrating'].includes(l.status));
    const r = await call('bookClean', { id: book.id, keep: kept.map(takeFile) });
    if (r?.conflict) return hooks.report('cleanDiskNewer');
    const removed = Number.isInteger(r?.removed) ? r.removed : 0;
    if (removed > 0) takesRemoved(new Set(kept.map((l) => l.id)));
    // Takes that could not be removed (a folder that may not be changed) are told, with what to do.
    const failed = Number.isInteger(r?.failed) && r.failed > 0 ? r.failed : 0;
    if (failed) return hooks.report('takesNotRemoved', removed, failed);
    hooks.report('takesRemoved', removed);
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
