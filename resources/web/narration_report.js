// What a run tells: its counts and place noted in the run state (narration_runs.js) for every
// view that tells of it, and how it ended, in the book's status line and at the window's foot.
import { t } from './i18n.js';
import { showStatus } from './status_bar.js';
import { bookStats, lineLang } from './book.js';
import { failureGroups } from './narration_failures.js';
import { noteRun, endRun, runOf } from './narration_runs.js';
import { anyBusy, waiting } from './narration_requests.js';
import { setStatus } from './views/book_status.js';

// The book's run as the run state holds it: its counts, the chapter it is in while a line of it
// waits, and whether it is held (its lines wait with no request behind them); none once nothing
// waits.
export function syncRun(book, narration) {
  if (!anyBusy(book)) return endRun(book.id);
  const { lines, done } = bookStats(book);
  const chapter = book.chapters.find((c) => c.id === narration.at);
  noteRun(book.id, {
    title: book.title || t('untitled'), lines, done, chapter: chapter?.title ?? runOf(book.id)?.chapter ?? '',
    held: !waiting(book),
  });
}

export function inRun(run, chapter) {
  return run.whole || run.chapters.has(chapter.id);
}

// What the run leaves not narrated, as the book has it now: the lines that failed, and the lines
// of the chapters it narrated that have no take (added, changed or brought back after their
// chapter was narrated), so that the numbers told are those of the book. Each with its line.
export function leftByRun(book, narration) {
  const left = [];
  for (const c of book.chapters) {
    for (const l of c.lines) {
      if (l.status === 'done') continue;
      const failed = narration.failures.get(l.id);
      if (failed && l.status === 'error') left.push({ ...failed, line: l });
      else if (!narration.run || !inRun(narration.run, c)) continue;
      else if (l.status === 'error') left.push({ error: l.error, lang: lineLang(book, c, l), line: l });
      else left.push({ left: true, empty: !l.text.trim(), lang: lineLang(book, c, l), line: l });
    }
  }
  return left;
}

// What ended a run badly (or what a run that ended while its book was closed did), in the
// book's status line and at the window's foot, where "Ready" would otherwise say all went well;
// the next run, or another book, takes it away.
export const RUN_END_KEYS = ['narrationFailed', 'noEngine', 'narrationEndedClosed'];
// What the book's status line says of a run that is over.
export const RUN_OVER_KEYS = [...RUN_END_KEYS, 'narrationCancelled'];

export function tellRunEnd(key, ...details) {
  setStatus(key, ...details);
  showStatus(key, ...details);
}

// The book opened after its run ended while it was closed: its status line and the window's
// foot say once how many of its lines are narrated, and what the run could not narrate, as the
// end of the run says it in an open book (the book's lines, with the takes that landed, are
// those it had at the end). Answers the lines left.
export function tellEndedClosed(book, narration) {
  const { lines, done } = bookStats(book);
  const left = leftByRun(book, narration);
  tellRunEnd('narrationEndedClosed', done, lines, failureGroups(left));
  return left.map((f) => f.line);
}
