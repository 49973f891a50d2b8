// The cache of voice previews: one file per voice, language and style in the studio's
// previews folder ("previewPath"). A preview already there ("filesExist") is played as it is;
// only a missing one is made, once, and then kept for the next time.
import { call, on, queuedAll } from './bridge.js';

// The cache file of a preview: {id, lang, style} name it.
export async function previewFile(key) {
  const r = await call('previewPath', { id: String(key?.id ?? ''), lang: String(key?.lang ?? ''), style: String(key?.style ?? '') });
  return typeof r?.path === 'string' ? r.path : '';
}

function base64(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let text = '';
  for (let i = 0; i < view.length; i += 0x8000) text += String.fromCharCode(...view.subarray(i, i + 0x8000));
  return btoa(text);
}

// Keeps audio the page holds (the bytes of a WAV file) as the preview at `path`.
export async function savePreview(path, bytes) {
  if (!bytes || !(bytes.byteLength > 0)) return false;
  const r = await call('audioSave', { path, b64: base64(bytes) });
  return r?.ok === true;
}

// Has a speech job (the keys of a synth job without "id" and "out": engine, voice, lang, sid,
// text…) spoken into `path`; true once the engine reports the file written.
export function speakInto(job, path) {
  const id = `preview:${path}`;
  return new Promise((resolve) => {
    const off = on('voice', (ev) => {
      if (ev.id !== id || (ev.state !== 'done' && ev.state !== 'error')) return;
      off();
      resolve(ev.state === 'done' && ev.ok !== false);
    });
    call('synth', { jobs: [{ ...job, id, out: path }], front: true }).then((r) => {
      if (queuedAll(r, 1)) return;
      off();
      resolve(false);
    });
  });
}

// The preview's file: the cached one, or one made now. `make` is a speech job for
// speakInto, or a function given the cache path that writes the file there itself (and
// answers true) or answers the WAV bytes to keep. The empty text when it could not be made.
export async function cachedPreview(key, make) {
  const path = await previewFile(key);
  if (!path) return '';
  const have = await call('filesExist', { files: [path] });
  if (have?.[path] === true) return path;
  let made;
  if (typeof make === 'function') {
    made = await make(path);
    if (made && typeof made === 'object') made = await savePreview(path, made);
  } else if (make && typeof make === 'object') made = await speakInto(make, path);
  return made === true ? path : '';
}
