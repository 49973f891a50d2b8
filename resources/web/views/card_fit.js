// A text in a row of fixed size, given as forms from the whole to the shortest: the longest
// form that fits its row is shown, and the whole is its tooltip. Forms are chosen once a frame
// for all the texts given since (their rows measured together, not one by one), and again when
// a row's size changes (the view shown, the window resized).
import { onceAFrame } from '../frame.js';

const formsOf = new WeakMap();  // an element → its forms, the whole first
const waiting = new Set();      // elements whose form is to be chosen
const sized = new ResizeObserver((entries) => {
  for (const e of entries) waiting.add(e.target);
  fitWaiting();
});

// `forms`: the whole text first, then shorter ones; none hides the element.
export function setFitted(el, forms) {
  const whole = forms[0] ?? '';
  const was = formsOf.get(el);
  formsOf.set(el, forms);
  if (el.title !== whole) el.title = whole;
  el.hidden = !whole;
  if (!was) sized.observe(el);
  if (was && was.length === forms.length && was.every((f, i) => f === forms[i])) return;
  if (el.textContent !== whole) el.textContent = whole;
  waiting.add(el);
  fitSoon();
}

const fitSoon = onceAFrame(() => fitWaiting());

// Each text from its whole, a shorter form each round for those still too long: the rows are
// read together and written together, a layout a round.
function fitWaiting() {
  let round = [...waiting].filter((el) => el.isConnected && formsOf.has(el));
  waiting.clear();
  for (const el of round) {
    const whole = formsOf.get(el)[0] ?? '';
    if (el.textContent !== whole) el.textContent = whole;
  }
  while (round.length) {
    const over = round.filter((el) => !el.hidden && el.getClientRects().length && overflows(el));
    round = [];
    for (const el of over) {
      const forms = formsOf.get(el);
      const next = forms[forms.indexOf(el.textContent) + 1];
      if (next === undefined) continue;
      el.textContent = next;
      round.push(el);
    }
  }
}

function overflows(el) {
  return el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight;
}
