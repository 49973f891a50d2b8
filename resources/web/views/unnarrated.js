// Asks what to do when lines that would be heard have no take yet: narrate them first, go on
// without them, or neither; a line counts as narrated only while its take is on the disk.
import { call } from '../bridge.js';
import { t, number } from '../i18n.js';
import { takeFile } from '../book.js';
import { ask } from './question.js';

// Resolves to 'narrate', 'anyway' or 'cancel'. When `all` the lines would be missing there is
// nothing to go on with, and only narrating or cancelling is offered.
export function askUnnarrated(count, all = false) {
  return ask({
    name: 'unnarrated',
    tone: 'warn',
    text: t(all ? 'unnarratedAll' : 'unnarratedLines', number(count), count),
    answers: [
      { value: 'narrate', label: 'unnarratedNarrate', kind: 'primary' },
      ...(all ? [] : [{ value: 'anyway', label: 'unnarratedAnyway' }]),
      { value: 'cancel', label: 'cancel', kind: 'ghost' },
    ],
    cancel: 'cancel',
    focus: 'narrate',
  });
}

// The lines of these chapters that would be heard and have no take: those not narrated, and
// those marked narrated whose take file is gone (removed by hand, or by Free space before an
// undo brought the line back), which are marked not narrated again and passed to
// `changed(lines)`.
export async function linesWithoutTakes(book, chapters, changed) {
  const lines = chapters.flatMap((c) => c.lines).filter((l) => l.text.trim());
  const done = lines.filter((l) => l.status === 'done');
  const have = done.length ? await call('filesExist', { book: book.id, files: done.map(takeFile) }) : null;
  const gone = have && typeof have === 'object' ? done.filter((l) => have[takeFile(l)] === false) : [];
  for (const l of gone) {
    l.status = 'new';
    delete l.error;
  }
  if (gone.length) changed(gone);
  return lines.filter((l) => l.status !== 'done');
}
