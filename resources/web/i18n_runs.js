// The texts of narration runs seen from anywhere (the window's foot, another book's view), of a
// book's own notice, and of the question about lines without a take, in English and Arabic
// (merged into i18n.js's texts). Counts come as numbers, written in the language's digits here,
// so a change of language writes them again.
import { toArabicDigits } from './digits.js';
import { LANG_AR, LANG_EN, linesAr, linesEn, noVoiceAr, noVoiceEn } from './shared_words.js';

// "Could not narrate N lines": the count as the object of the verb.
const linesArOf = (count) => (count === 2 ? 'سطرين' : linesAr(count));
const ar = (n) => toArabicDigits(n);
// A detail comes isolated in marks of direction: one with nothing inside is none.
const at = (chapter, sep) => (chapter && chapter.replace(/[\u2066-\u2069]/g, '') ? `${sep}${chapter}` : '');
// A title inside a list of runs, isolated as a single detail is.
const iso = (title) => `\u2068${title}\u2069`;
// "A, B and C".
const listEn = (items) => (items.length < 2 ? items.join('') : `${items.slice(0, -1).join(', ')} and ${items.at(-1)}`);
const listAr = (items) => (items.length < 2 ? items.join('') : `${items.slice(0, -1).join('، ')} و${items.at(-1)}`);
// The books whose lines wait in the paused queue ([title, done, lines] each), where each is.
const waitingEn = (runs) => listEn(runs.map(([title, done, lines]) => `“${iso(title)}” at ${done} of ${lines} lines`));
const waitingAr = (runs) => listAr(runs.map(([title, done, lines]) => `«${iso(title)}» عند ${ar(done)} من ${ar(lines)} سطرًا`));

// The books whose lines wait behind the run told at the foot: one by its name, several counted.
const behindEn = (waiting) => (typeof waiting === 'number' ? ` · ${waiting} more books wait`
  : waiting && at(waiting, '') ? ` · “${waiting}” waits` : '');
const behindAr = (waiting) => {
  if (typeof waiting === 'number') {
    if (waiting === 2) return ' · ينتظر كتابان آخران';
    return waiting <= 10 ? ` · تنتظر ${ar(waiting)} كتب أخرى` : ` · ينتظر ${ar(waiting)} كتابًا آخر`;
  }
  return waiting && at(waiting, '') ? ` · ينتظر «${waiting}»` : '';
};
// The narration told after an export under way ([key, ...details] of footNarrating or
// footPaused, its names isolated as the foot's own details are).
const alsoNarrating = (texts, narration) => {
  if (!Array.isArray(narration) || !texts[narration[0]]) return '';
  return ` · ${texts[narration[0]](...narration.slice(1).map((v) => (typeof v === 'string' ? iso(v) : v)))}`;
};

// Why lines failed, one group ({kind, lang, error}) in a few words.
const whyEn = ({ kind, lang, error }) => ({
  noAudio: `the ${LANG_EN[lang]} voice gave no sound`,
  noVoice: noVoiceEn(lang),
  empty: 'they have no words',
  engine: 'the voice engine stopped',
}[kind] ?? error);
const whyAr = ({ kind, lang, error }) => ({
  noAudio: `لم يُخرج صوت ${LANG_AR[lang]} أي صوت`,
  noVoice: noVoiceAr(lang),
  empty: 'لا كلمات فيها',
  engine: 'توقف محرك الصوت',
}[kind] ?? error);

// "why" alone for one group, "N: why" for each of several.
const reasons = (groups, why, count, sep) => (groups.length === 1 ? why(groups[0])
  : groups.map((g) => `${count(g.count)}: ${why(g)}`).join(sep));

export const runTexts = {
  en: {
    footNarrating: (title, done, lines, chapter, waiting) => `Narrating “${title}”: ${done} of ${lines} lines narrated${at(chapter, ' · ')}${behindEn(waiting)}`,
    footPaused: (title, done, lines, chapter, waiting) => `Narration paused · “${title}”: ${done} of ${lines} lines narrated${at(chapter, ' · ')}${behindEn(waiting)}`,
    footExporting: (title, format, percent, narration) => `Exporting “${title}” as ${format}…${percent >= 0 ? ` ${percent}%` : ''}${alsoNarrating(runTexts.en, narration)}`,
    cardPaused: (done, lines) => `Paused at ${done} of ${lines}`,
    log_runLines: (title, done) => (done ? `Narrating “${title}”: ${linesEn(done)} narrated.` : `Narrating “${title}”.`),
    log_runBook: (title) => `“${title}”: `,
    otherRunNarrating: (title, done, lines) => `“${title}” is being narrated: ${done} of ${lines} lines narrated.`,
    otherRunWaiting: (title, done, lines) => `“${title}” waits its turn to be narrated: ${done} of ${lines} lines narrated.`,
    goToRun: (title) => `Go to “${title}”`,
    // The studio has one pause for all narration: where the open book's own lines wait too, its
    // own Resume goes on with every book; else the banner's Resume does.
    runsPausedWithThis: (runs) => `All narration is paused: this book waits, and so ${runs.length === 1 ? 'does' : 'do'} ${waitingEn(runs)}. Resume goes on with ${runs.length === 1 ? 'both' : 'all of them'}.`,
    runsPaused: (runs) => `All narration is paused: ${waitingEn(runs)} ${runs.length === 1 ? 'waits' : 'wait'}. Resume goes on with ${runs.length === 1 ? 'it' : 'all of them'}.`,
    resumeRuns: 'Resume narration',
    narrateLeftNow: 'Narrate them now',
    runPausedElsewhere: (title) => `All narration is paused (“${title}” waits). Resume it, then narrate this book.`,
    narrationHeld: 'Narration paused: the lines marked Queued wait. Resume narrates them; Cancel leaves them not narrated.',
    unnarratedFailed: (groups, failed, notYet, all) => [
      `${failed === 1 ? '1 line' : `${failed} lines`} failed (${reasons(groups, whyEn, linesEn, '; ')}).`,
      ...(notYet ? [`${notYet === 1 ? '1 more line is' : `${notYet} more lines are`} not narrated yet.`] : []),
      all ? 'There is nothing to hear yet.' : 'They would be left out.',
    ].join(' '),
    unnarratedRetry: 'Try them again',
    cancelNarration: 'Cancel narration',
    unnarratedExportAnyway: 'Export without them',
  },
  ar: {
    footNarrating: (title, done, lines, chapter, waiting) => `جارٍ سرد «${title}»: سُرد ${ar(done)} من ${ar(lines)} سطرًا${at(chapter, ' · ')}${behindAr(waiting)}`,
    footPaused: (title, done, lines, chapter, waiting) => `السرد متوقف مؤقتًا · «${title}»: سُرد ${ar(done)} من ${ar(lines)} سطرًا${at(chapter, ' · ')}${behindAr(waiting)}`,
    footExporting: (title, format, percent, narration) => `جارٍ تصدير «${title}» بصيغة ${format}…${percent >= 0 ? ` ${ar(percent)}٪` : ''}${alsoNarrating(runTexts.ar, narration)}`,
    cardPaused: (done, lines) => `متوقف مؤقتًا عند ${ar(done)} من ${ar(lines)}`,
    log_runLines: (title, done) => (done ? `جارٍ سرد «${title}»: سُرد ${linesAr(done)}.` : `جارٍ سرد «${title}».`),
    log_runBook: (title) => `«${title}»: `,
    otherRunNarrating: (title, done, lines) => `يُسرد «${title}» الآن: سُرد ${ar(done)} من ${ar(lines)} سطرًا.`,
    otherRunWaiting: (title, done, lines) => `ينتظر «${title}» دوره في السرد: سُرد ${ar(done)} من ${ar(lines)} سطرًا.`,
    goToRun: (title) => `اذهب إلى «${title}»`,
    runsPausedWithThis: (runs) => `السرد كله متوقف مؤقتًا: ينتظر هذا الكتاب و${waitingAr(runs)}. الاستئناف يواصل سردها ${runs.length === 1 ? 'معًا' : 'كلها'}.`,
    runsPaused: (runs) => `السرد كله متوقف مؤقتًا: ${runs.length === 1 ? 'ينتظر' : 'تنتظر'} ${waitingAr(runs)}. الاستئناف يواصل ${runs.length === 1 ? 'سرده' : 'سردها كلها'}.`,
    resumeRuns: 'استأنف السرد',
    narrateLeftNow: 'اسردها الآن',
    runPausedElsewhere: (title) => `السرد كله متوقف مؤقتًا («${title}» ينتظر). استأنفه، ثم اسرد هذا الكتاب.`,
    narrationHeld: 'السرد متوقف مؤقتًا: الأسطر الموسومة «في الانتظار» تنتظر. الاستئناف يسردها، والإلغاء يتركها دون سرد.',
    unnarratedFailed: (groups, failed, notYet, all) => [
      `تعذّر سرد ${linesArOf(failed)} (${reasons(groups, whyAr, linesAr, '؛ ')}).`,
      ...(notYet ? [`ولم يُسرد بعدُ ${notYet === 1 ? 'سطر آخر' : notYet === 2 ? 'سطران آخران' : `${linesAr(notYet)} أخرى`}.`] : []),
      all ? 'لا شيء يُسمع بعد.' : (failed + notYet === 1 ? 'وسيُترك خارج الملف.' : 'وستُترك خارج الملف.'),
    ].join(' '),
    unnarratedRetry: 'أعد المحاولة',
    cancelNarration: 'ألغِ السرد',
    unnarratedExportAnyway: 'صدّر دونها',
  },
};
