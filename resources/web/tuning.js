// The sound settings of a book, a chapter and a line, and the fast worker's per-line controls:
// what each one is called in the document, where it goes in the job the studio reads, its
// range and its default. The job builders (book.js) and the settings views read these tables,
// so a control and the key it sends cannot drift apart.
//
// `id` names the value in the document (book.sound, chapter.sound, line.sound, line.speech)
// and the control (data-testid "tune-<scope>-<id>"); `key` is the key the studio reads; `to`
// says where the key goes: 'job' (the book job itself), 'tone' (its "tone" dictionary),
// 'music' and 'ambience' (the bed dictionaries), 'item' (every take of the chapter) or
// 'synth' (the synth job of the line).

const range = (id, key, to, min, max, step, def, unit = '') => ({ id, key, to, min, max, step, def, unit, kind: 'number' });
const flag = (id, key, to) => ({ id, key, to, def: false, kind: 'flag' });

// The book: the chapter assembly's book-wide processing, the beds' levels and fades, and
// what every take of the book gets unless its chapter or line says otherwise.
export const BOOK_SETTINGS = [
  range('speed', 'speed', 'job', 0.5, 2, 0.05, 1, '×'),
  range('warmth', 'warmth', 'tone', -1, 1, 0.05, 0),
  range('clarity', 'clarity', 'tone', -1, 1, 0.05, 0),
  range('room', 'room', 'tone', 0, 1, 0.05, 0),
  range('loudness', 'loudness', 'job', -30, -10, 0.5, -19, 'LUFS'),
  range('ceiling', 'ceiling', 'job', -12, 0, 0.5, -3, 'dB'),
  range('headMs', 'headMs', 'job', 0, 10000, 50, 700, 'ms'),
  range('tailMs', 'tailMs', 'job', 0, 10000, 50, 2000, 'ms'),
  range('pitch', 'pitch', 'item', -1200, 1200, 10, 0, 'cents'),
  flag('tidy', 'tidy', 'item'),
  flag('keepGaps', 'keepGaps', 'item'),
  range('musicVolumeDB', 'volumeDB', 'music', -60, 0, 1, -24, 'dB'),
  range('musicDuckDB', 'duckDB', 'music', -30, 0, 1, -9, 'dB'),
  range('musicFadeIn', 'fadeIn', 'music', 0, 30, 0.5, 3, 's'),
  range('musicFadeOut', 'fadeOut', 'music', 0, 30, 0.5, 4, 's'),
  range('ambienceVolumeDB', 'volumeDB', 'ambience', -60, 0, 1, -26, 'dB'),
  range('ambienceFadeIn', 'fadeIn', 'ambience', 0, 30, 0.5, 3, 's'),
  range('ambienceFadeOut', 'fadeOut', 'ambience', 0, 30, 0.5, 4, 's'),
];

// A chapter: what its takes get unless a line says otherwise. Its warmth and clarity colour
// each take (the book's tone colours the whole chapter after it is put together).
export const CHAPTER_SETTINGS = [
  range('gapMs', 'gapMs', 'item', 0, 10000, 50, 400, 'ms'),
  range('pitch', 'pitch', 'item', -1200, 1200, 10, 0, 'cents'),
  range('warmth', 'warmth', 'item', -1, 1, 0.05, 0),
  range('clarity', 'clarity', 'item', -1, 1, 0.05, 0),
  flag('tidy', 'tidy', 'item'),
  flag('keepGaps', 'keepGaps', 'item'),
];

// A line's take in the chapter.
export const LINE_SETTINGS = [
  range('gapMs', 'gapMs', 'item', 0, 10000, 50, 400, 'ms'),
  range('overlapMs', 'overlapMs', 'item', 0, 5000, 50, 0, 'ms'),
  range('gainDB', 'gainDB', 'item', -20, 20, 0.5, 0, 'dB'),
  range('rate', 'rate', 'item', 0.5, 2, 0.05, 1, '×'),
  range('pitch', 'pitch', 'item', -1200, 1200, 10, 0, 'cents'),
];

// How the fast worker speaks a line: speed and pitch (semitones), the pitch range, and the
// steps of its finishing chain (end fall, drop and calm, spectral lines, low cut, treble,
// de-noise, gate, longest pause).
export const SPEECH_SETTINGS = [
  range('speed', 'speed', 'synth', 0.5, 2, 0.05, 1, '×'),
  range('pitch', 'pitch', 'synth', -8, 8, 0.5, 0, 'st'),
  range('range', 'range', 'synth', 0.7, 1.4, 0.05, 1, '×'),
  range('fall', 'fall', 'synth', 0, 6, 0.5, 0, 'st'),
  range('drop', 'drop', 'synth', 0, 6, 0.5, 0, 'st'),
  range('calm', 'calm', 'synth', 0, 0.5, 0.05, 0),
  range('lines', 'lines', 'synth', 0, 24, 1, 8, 'dB'),
  range('lowcut', 'lowcut', 'synth', 0, 300, 10, 20, 'Hz'),
  range('treble', 'treble', 'synth', -40, 0, 1, 0, 'dB'),
  range('denoise', 'denoise', 'synth', 0, 30, 1, 0, 'dB'),
  range('gate', 'gate', 'synth', 0, 60, 1, 26, 'dB'),
  range('pauseMax', 'pauseMax', 'synth', 0, 3000, 50, 0, 'ms'),
];

// The value a holder keeps for a setting, brought into its range; undefined when it keeps
// none (or keeps something else than a number or a flag), so the studio's default applies.
export function settingValue(spec, holder) {
  const v = holder?.[spec.id];
  if (spec.kind === 'flag') return typeof v === 'boolean' ? v : undefined;
  if (typeof v !== 'number' || !Number.isFinite(v)) return undefined;
  return Math.min(spec.max, Math.max(spec.min, v));
}

// Keeps a value given as control text: '' forgets it; anything that is not a number is refused
// (false) and leaves the holder as it was.
export function setSetting(spec, holder, value) {
  if (spec.kind === 'flag') {
    if (value === '' || value === null || value === undefined) delete holder[spec.id];
    else holder[spec.id] = !!value;
    return true;
  }
  if (value === '' || value === null || value === undefined) {
    delete holder[spec.id];
    return true;
  }
  const n = Number(value);
  if (!Number.isFinite(n)) return false;
  holder[spec.id] = Math.min(spec.max, Math.max(spec.min, n));
  return true;
}

function place(specs, holder, to, out = {}) {
  for (const spec of specs) {
    if (spec.to !== to) continue;
    const v = settingValue(spec, holder);
    if (v !== undefined) out[spec.key] = v;
  }
  return out;
}

// The book job's own keys: "speed", "loudness", "ceiling", "headMs", "tailMs" and "tone".
export function bookSettings(book) {
  const out = place(BOOK_SETTINGS, book?.sound, 'job');
  const tone = place(BOOK_SETTINGS, book?.sound, 'tone');
  if (Object.keys(tone).length) out.tone = tone;
  return out;
}

// A bed's levels and fades ("volumeDB", "duckDB" for the music, "fadeIn", "fadeOut").
export function bedSettings(book, kind) {
  return place(BOOK_SETTINGS, book?.sound, kind);
}

// The keys of one take: the book's, then its chapter's, then its line's, the nearer winning.
export function itemSettings(book, chapter, line) {
  const out = place(BOOK_SETTINGS, book?.sound, 'item');
  place(CHAPTER_SETTINGS, chapter?.sound, 'item', out);
  place(LINE_SETTINGS, line?.sound, 'item', out);
  return out;
}

// The fast worker's keys of one line, and its exact phoneme line ("ph") for an Arabic voice.
export function speechSettings(line, lang) {
  const out = place(SPEECH_SETTINGS, line?.speech, 'synth');
  const ph = line?.speech?.ph;
  if (lang === 'ar' && typeof ph === 'string' && ph.trim()) out.ph = ph.trim();
  return out;
}
