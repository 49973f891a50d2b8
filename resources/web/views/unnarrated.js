// Asks what to do when lines that would be heard have no take yet: narrate them first (try
// again those that failed, saying why they failed), go on without them, or neither; a line
// counts as narrated only while its take is on the disk.
import { call } from '../bridge.js';
import { t, number } from '../i18n.js';
import { takeFile, lineLang, voiceOfLine } from '../book.js';
import { failureGroups, failureKind } from '../narration_failures.js';
import { ask } from './question.js';
import { installedVoices, voiceInstalled } from './tuning.js';

// The lines of `missing` that failed, each with why and its language, as the end of a run
// groups them.
function failuresOf(book, chapters, missing) {
  const left = new Set(missing);
  const failed = [];
  for (const c of chapters) {
    for (const l of c.lines) {
      if (!left.has(l) || l.status !== 'error') continue;
      // A line no installed voice could speak carries the word that says so (narration.js).
      failed.push({ error: l.error, lang: lineLang(book, c, l), line: l, chapter: c });
    }
  }
  return failed;
}

// Resolves to 'narrate', 'anyway' or 'cancel' for the `missing` lines of these chapters. When
// `all` the lines would be missing there is nothing to go on with, and only narrating or
// cancelling is offered. `purpose` 'export' names the going on "Export without them".
export function askUnnarrated({ book, chapters, missing, all = false, purpose = 'listen' }) {
  const count = missing.length;
  const failed = failuresOf(book, chapters, missing);
  const text = failed.length
    ? t('unnarratedFailed', failureGroups(failed), failed.length, count - failed.length, all)
    : t(all ? 'unnarratedAll' : 'unnarratedLines', number(count), count);
  const onlyFailed = failed.length === count;
  // Lines that failed for want of a voice of their language, with still none installed, would
  // only fail again: trying them again is not offered, and going on without them is the answer
  // at hand.
  const available = installedVoices();
  const voiceless = (f) => {
    if (failureKind(f) !== 'noVoice' || !available) return false;
    const voice = voiceOfLine(book, f.line, f.chapter, available);
    return !voice || voiceInstalled(voice) === false;
  };
  const retryVain = onlyFailed && failed.every(voiceless);
  const anyway = all ? null : { value: 'anyway', label: purpose === 'export' ? 'unnarratedExportAnyway' : 'unnarratedAnyway' };
  return ask({
    name: 'unnarrated',
    tone: 'warn',
    text,
    answers: [
      ...(retryVain ? [] : [{ value: 'narrate', label: onlyFailed ? 'unnarratedRetry' : 'unnarratedNarrate', kind: 'primary' }]),
      ...(anyway ? [retryVain ? { ...anyway, kind: 'primary' } : anyway] : []),
      { value: 'cancel', label: 'cancel', kind: 'ghost' },
    ],
    cancel: 'cancel',
    focus: retryVain ? (anyway ? 'anyway' : 'cancel') : 'narrate',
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
