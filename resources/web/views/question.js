// One question to the person at a time, in a box of its own over the page: a text and a row of
// answers. The box stays where the page put it, so no redraw of a view can take it away; a
// newer question answers the older one with its "cancel" answer; Escape gives that answer too.
import { t } from '../i18n.js';

const box = () => document.getElementById('question');
let pending = null;  // {resolve, cancel}

function answer(value) {
  const done = pending;
  pending = null;
  const el = box();
  if (el.open) el.close();
  el.hidden = true;
  el.dataset.testid = 'question';
  done?.resolve(value ?? done.cancel);
}

// ask({name, text, tone, answers: [{value, label (i18n key), kind ('primary', 'danger', 'ghost')}],
// cancel, focus}) shows the question and resolves to the value of the answer chosen. `name` names
// the box and its parts for tests ("<name>", "<name>-text", "<name>-<value>"); `focus` is the
// value whose button takes the keyboard first (the cautious one).
export function ask({ name, text, tone = '', answers, cancel, focus = cancel }) {
  if (pending) answer(pending.cancel);
  const el = box();
  el.dataset.testid = name;
  el.dataset.tone = tone;
  const words = el.querySelector('.question-text');
  words.dataset.testid = `${name}-text`;
  words.textContent = text;
  const row = el.querySelector('.actions');
  row.replaceChildren(...answers.map((a) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = a.kind ?? '';
    b.dataset.testid = `${name}-${a.value}`;
    b.dataset.value = a.value;
    b.textContent = t(a.label);
    return b;
  }));
  const promise = new Promise((resolve) => {
    pending = { resolve, cancel };
  });
  const hold = holdPage();
  el.hidden = false;
  if (!el.open) el.showModal();
  row.querySelector(`[data-value="${CSS.escape(focus)}"]`)?.focus({ preventScroll: true });
  hold();
  return promise;
}

// Under the box the page stays drawn (styles.css), so rows skipped until now take their own
// heights, and what is below them would move: what the person looks at (the control they used,
// else what is in the middle of the view) is kept where it was. Answers the function that puts
// it back once the box is open.
function holdPage() {
  const scroller = document.querySelector('main');
  if (!scroller) return () => {};
  const view = scroller.getBoundingClientRect();
  const seen = (el) => {
    const r = el.getBoundingClientRect();
    return r.bottom > view.top && r.top < view.bottom && (r.width > 0 || r.height > 0);
  };
  const focused = document.activeElement;
  const anchor = focused instanceof Element && scroller.contains(focused) && seen(focused)
    ? focused : document.elementFromPoint(view.left + view.width / 2, view.top + view.height / 2);
  if (!anchor || !scroller.contains(anchor)) return () => {};
  const top = anchor.getBoundingClientRect().top;
  return () => {
    const moved = anchor.getBoundingClientRect().top - top;
    if (moved) scroller.scrollTop += moved;
  };
}

export function wireQuestion() {
  const el = box();
  el.querySelector('.actions').addEventListener('click', (e) => {
    const value = e.target.closest('button')?.dataset.value;
    if (value !== undefined && pending) answer(value);
  });
  // Escape, and a close by any other way, is the cautious answer.
  el.addEventListener('cancel', (e) => {
    e.preventDefault();
    answer(pending?.cancel);
  });
}
