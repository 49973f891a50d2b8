// Paths, file and folder names and web addresses read left to right wherever they are shown,
// also inside Arabic text: "voice-fast/" keeps its slash at its end. One helper for all of them:
// an element for the page's own text, the Unicode isolate marks for plain strings (a status
// text, a sentence of the activity log, a title handed to the window).
const LRI = '\u2066';
const PDI = '\u2069';

// `text` as a left-to-right run inside a plain string.
export function ltrText(text) {
  return `${LRI}${String(text ?? '')}${PDI}`;
}

// `text` as a left-to-right element (a bdi isolates it from the text around it).
export function ltrRun(text, tag = 'bdi') {
  const el = document.createElement(tag);
  el.dir = 'ltr';
  el.className = 'ltr';
  el.textContent = String(text ?? '');
  return el;
}

// A detail of a keyed text (showText, the status lines) that is a path, a name or an address:
// stored with the text's details, drawn left to right in every language.
export function ltrDetail(text) {
  return { ltr: String(text ?? '') };
}

export function isLtrDetail(v) {
  return !!v && typeof v === 'object' && typeof v.ltr === 'string';
}
