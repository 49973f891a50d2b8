// The voices a line can be spoken with, in groups for one voice choice. A voice is chosen by a
// key: "fast:<pack model>:<lang>:<speaker>" for a voice of a fast voice pack,
// "<family>:<pack folder>:<lang>:<speaker>" for a voice of a Supertonic or natural pack (the
// language left empty when the voice speaks whatever its lines are written in), and "u:" or
// "b:" + folder for a cloned voice of the person's own or a built-in one.

// The fast voice packs by engine id: the model name the worker is given (empty for the two
// packs it is started with) and the language it speaks.
export const PACKS = [
  { engine: 'voice-fast', model: '', lang: 'en' },
  { engine: 'voice-fast-ar', model: '', lang: 'ar' },
  { engine: 'voice-fast-ar-ps', model: 'voice-fast-ar-ps', lang: 'ar' },
  { engine: 'voice-fast-ar-eg', model: 'voice-fast-ar-eg', lang: 'ar' },
];

// Speakers offered for a pack that no voice description names.
export const UNNAMED_SPEAKERS = 8;

export function packKey(model, lang, sid) {
  return `fast:${model}:${lang}:${sid}`;
}

// The synth job keys of a voice key, or null when the key is not a pack voice.
export function packVoice(key) {
  const m = /^fast:([A-Za-z0-9-]{0,64}):(en|ar):(\d{1,3})$/.exec(typeof key === 'string' ? key : '');
  if (!m) return null;
  const out = { engine: 'fast', voice: '', lang: m[2], sid: Number(m[3]) };
  if (m[1]) out.model = m[1];
  return out;
}

// A voice description of the voice list ("voiceList") that names a speaker of a pack:
// {"engine": "fast", "sid": n, "model": pack (optional), "lang", "gender", "name": {en, ar}}.
function describedPackVoice(v) {
  if (v?.engine !== 'fast' || !Number.isInteger(v.sid) || v.sid < 0) return null;
  if (Object.hasOwn(PACK_FAMILIES, v.family)) return null;
  const model = typeof v.model === 'string' ? v.model : '';
  const lang = v.lang === 'ar' ? 'ar' : 'en';
  const pack = PACKS.find((p) => p.model === model && p.lang === lang);
  if (!pack) return null;
  return { key: packKey(model, lang, v.sid), pack: pack.engine, sid: v.sid, lang, gender: genderOf(v.gender), name: v.name };
}

function genderOf(g) {
  return g === 'female' || g === 'male' ? g : '';
}

// The pack voice group: the voices that the voice list describes, for packs that are
// installed, then numbered speakers for an installed pack that none describes.
// `installed(engineId)` tells whether a pack is there; `voices` is the "voiceList" answer.
export function packVoices(voices, installed) {
  const out = [];
  const described = (Array.isArray(voices) ? voices : []).map(describedPackVoice).filter(Boolean);
  for (const pack of PACKS) {
    if (!installed(pack.engine)) continue;
    const own = described.filter((v) => v.pack === pack.engine);
    if (own.length) out.push(...own);
    else {
      for (let sid = 0; sid < UNNAMED_SPEAKERS; sid++) {
        out.push({ key: packKey(pack.model, pack.lang, sid), pack: pack.engine, sid, lang: pack.lang, gender: '', name: null });
      }
    }
  }
  return out;
}

// The pack kinds the fast worker tells apart by the job's "family", and the language a pack's
// voices speak when no voice description says (empty: any).
export const PACK_FAMILIES = { supertonic: 'en', natural: '' };

export function familyKey(family, model, lang, sid) {
  return `${family}:${model}:${lang}:${sid}`;
}

// The synth job keys of a Supertonic or natural voice key, or null.
export function familyVoice(key) {
  const m = /^(supertonic|natural):([A-Za-z0-9-]{1,64}):(en|ar|):(\d{1,4})$/.exec(typeof key === 'string' ? key : '');
  if (!m) return null;
  const out = { engine: 'fast', voice: '', family: m[1], model: m[2], sid: Number(m[4]) };
  if (m[3]) out.lang = m[3];
  return out;
}

// A voice description of the voice list that names a voice of a Supertonic or natural pack:
// {"engine": "fast", "family", "model": pack folder, "sid", "lang" (optional), "gender", "name"}.
function describedFamilyVoice(v) {
  if (v?.engine !== 'fast' || !Object.hasOwn(PACK_FAMILIES, v.family) || typeof v.model !== 'string') return null;
  if (!Number.isInteger(v.sid) || v.sid < 0) return null;
  const lang = v.lang === 'ar' || v.lang === 'en' ? v.lang : PACK_FAMILIES[v.family];
  const key = familyKey(v.family, v.model, lang, v.sid);
  if (!familyVoice(key)) return null;
  return { key, family: v.family, model: v.model, sid: v.sid, lang, gender: genderOf(v.gender), name: v.name };
}

// The voices of the installed Supertonic and natural packs (`packs`: the "voicePacks" answer's
// list): those the voice list describes, else every voice of the pack, named as the pack
// names it or by number; then the voices the worker mixes from a Supertonic pack's own
// ("mixed" of them, speakers after the pack's own), those the voice list does not describe
// by number.
export function familyVoices(voices, packs) {
  const out = [];
  const described = (Array.isArray(voices) ? voices : []).map(describedFamilyVoice).filter(Boolean);
  for (const pack of Array.isArray(packs) ? packs : []) {
    if (!Object.hasOwn(PACK_FAMILIES, pack?.family) || !Number.isInteger(pack.voices)) continue;
    const mixed = pack.family === 'supertonic' && Number.isInteger(pack.mixed) && pack.mixed > 0 ? pack.mixed : 0;
    const all = pack.voices + mixed;
    const own = described.filter((v) => v.family === pack.family && v.model === pack.model && v.sid < all);
    const lang = PACK_FAMILIES[pack.family];
    const numbered = (sid, name, isMixed) => {
      const key = familyKey(pack.family, pack.model, lang, sid);
      if (!familyVoice(key)) return false;
      out.push({ key, family: pack.family, model: pack.model, sid, lang, gender: '', name, ...(isMixed ? { mixed: sid - pack.voices + 1 } : {}) });
      return true;
    };
    if (own.some((v) => v.sid < pack.voices)) out.push(...own.filter((v) => v.sid < pack.voices));
    else {
      for (let sid = 0; sid < pack.voices; sid++) {
        const named = Array.isArray(pack.names) && typeof pack.names[sid] === 'string' && pack.names[sid].trim();
        if (!numbered(sid, named ? pack.names[sid].trim() : null, false)) break;
      }
    }
    for (let sid = pack.voices; sid < all; sid++) {
      const known = own.find((v) => v.sid === sid);
      if (known) out.push(known);
      else if (!numbered(sid, null, true)) break;
    }
  }
  return out;
}

// The built-in voice folders that are cloned voices: those not describing a pack voice.
export function builtinClonedVoices(voices) {
  return (Array.isArray(voices) ? voices : []).filter((v) => v?.builtin === true && v.engine !== 'fast' && clonedVoice(v.id));
}

// The book's voice; a book from before voices were chosen by key speaks with speaker `sid` of
// the pack of its language.
export function bookVoiceKey(book) {
  if (typeof book?.voice === 'string' && book.voice) return book.voice;
  return packKey('', book?.lang === 'ar' ? 'ar' : 'en', Number.isInteger(book?.sid) ? book.sid : 0);
}

// The readers of voice keys, one for each kind of voice, each answering the synth job keys of
// a key of its kind or null; a new kind of voice adds its reader here.
export const voiceReaders = [packVoice, familyVoice, clonedVoice];

// A cloned voice, the person's own ("u:" + its folder) or a built-in one ("b:" + its folder),
// spoken by the cloned-voice worker.
export function clonedVoice(key) {
  return typeof key === 'string' && /^[ub]:[^/\\]{1,200}$/.test(key) ? { engine: 'studio', voice: key } : null;
}

export function voiceJobKeys(key) {
  for (const read of voiceReaders) {
    const keys = read(key);
    if (keys) return keys;
  }
  return null;
}

export function lineVoiceKey(book, line) {
  return typeof line?.voice === 'string' && line.voice ? line.voice : bookVoiceKey(book);
}

// The language a voice key speaks, when the key says: a pack voice speaks its pack's language;
// a cloned voice, and a pack voice of no set language, speaks whatever its lines are written
// in (null).
export function voiceLang(key) {
  return packVoice(key)?.lang ?? familyVoice(key)?.lang ?? null;
}

// The voice a line is narrated with: its own, else its chapter's (when it speaks the line's
// language `lang`), else the book's voice for that language (the book's main voice when that
// speaks the language), else the first of the installed voices (`available`: [{key, lang}]) of
// that language. Null when no voice of the language is there; `available` null (not known yet) keeps the book's pack voice of the language.
export function narrationVoice(book, chapter, line, lang, available) {
  if (typeof line?.voice === 'string' && line.voice) return line.voice;
  // A chapter's voice speaks its lines of the chapter's language, not a paragraph of the other.
  if (typeof chapter?.voice === 'string' && chapter.voice && (voiceLang(chapter.voice) ?? lang) === lang) return chapter.voice;
  const chosen = book?.voices?.[lang];
  if (typeof chosen === 'string' && chosen) return chosen;
  const main = bookVoiceKey(book);
  const mainLang = voiceLang(main);
  if (mainLang === null || mainLang === lang) return main;
  if (!Array.isArray(available)) return packKey('', lang, 0);
  return available.find((v) => v.lang === lang)?.key ?? null;
}
