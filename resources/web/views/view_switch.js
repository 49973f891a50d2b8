// Which view is in sight. The views share one scroller: each opens where it was itself left, at
// its top the first time, never where the view before it was scrolled to. The book view's place
// is its book's own (book_place.js), put back when the book is opened.
import { leavePlace } from './book_place.js';

const places = new Map();  // view name → how far down it was scrolled when left

function viewInSight() {
  return [...document.querySelectorAll('.view')].find((v) => !v.hidden)?.id.slice('view-'.length) ?? '';
}

export function showView(name) {
  const main = document.querySelector('main');
  const was = viewInSight();
  if (was === 'book' && name !== 'book') leavePlace();
  else if (was && was !== name) places.set(was, main.scrollTop);
  for (const tab of document.querySelectorAll('.tab')) {
    tab.setAttribute('aria-selected', String(tab.dataset.view === name));
  }
  for (const view of document.querySelectorAll('.view')) {
    view.hidden = view.id !== `view-${name}`;
  }
  if (name !== 'book' && was !== name) main.scrollTop = places.get(name) ?? 0;
}
