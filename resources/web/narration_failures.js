// The lines a narration run could not narrate, grouped by why, so the end of the run can say
// in words how many failed, why, and what to do about it.
import { workerKey } from './i18n_workers.js';

// The workers' reports that are one of the kinds below.
const KIND_OF_REPORT = {
  wk_noAudio: 'noAudio', wk_noArabicModel: 'noVoice', wk_noEnglishModel: 'noVoice', wk_packMissing: 'noVoice', wk_empty: 'empty', wk_engineStopped: 'engine',
};

// Why a line failed, from the reason it carries: the voice gave no sound, no voice of its
// language is installed, it has no words, the engine stopped, or something else; or why a line
// was left ({left, empty}): it came after the run had passed its chapter, or it has no words.
export function failureKind(failure) {
  if (failure.left) return failure.empty ? 'empty' : 'left';
  if (failure.refused) return 'noVoice';
  const error = String(failure.error ?? '').trim();
  const known = KIND_OF_REPORT[workerKey(error)];
  if (known) return known;
  if (/^no audio/i.test(error)) return 'noAudio';
  if (error === 'empty') return 'empty';
  if (!error || /engine (stopped|crashed)|helper stopped/i.test(error)) return 'engine';
  return 'other';
}

// failures: [{error, lang, refused, left, empty}] → [{kind, lang, error, count}], the largest group first.
// Lines of one kind and language are one group; an unknown reason is its own group.
export function failureGroups(failures) {
  const groups = new Map();
  for (const f of failures) {
    const kind = failureKind(f);
    // A worker that has no Arabic voice says so of an Arabic line, whatever its chapter.
    const lang = f.lang === 'ar' || workerKey(f.error) === 'wk_noArabicModel' ? 'ar' : 'en';
    const error = kind === 'other' ? String(f.error).trim() : '';
    const key = `${kind}\u0000${lang}\u0000${error}`;
    const group = groups.get(key) ?? { kind, lang, error, count: 0 };
    group.count++;
    groups.set(key, group);
  }
  return [...groups.values()].sort((a, b) => b.count - a.count);
}
