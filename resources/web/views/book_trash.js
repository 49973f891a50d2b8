// Deleting a book: asked once beside what the person clicked, then the book goes to the Trash
// (it can be taken back from there), closed first when it is the open one.
import { call } from '../bridge.js';
import { t } from '../i18n.js';

const $ = (id) => document.getElementById(id);
let pending = null;

function answer(yes) {
  const done = pending;
  pending = null;
  $('delete-confirm').hidden = true;
  done?.(yes);
}

// Shows the question after `anchor`; resolves to true when the person confirms.
export function confirmTrash(anchor, title) {
  answer(false);
  const box = $('delete-confirm');
  anchor.after(box);
  $('delete-confirm-text').textContent = t('trashQuestion', title || t('untitled'));
  box.hidden = false;
  $('delete-confirm-no').focus();
  return new Promise((resolve) => {
    pending = resolve;
  });
}

// Moves the book to the Trash: answers whether it went.
export async function trashBook(id) {
  const r = await call('bookTrash', { id });
  return r?.ok === true;
}

export function wireTrash() {
  $('delete-confirm-yes').onclick = () => answer(true);
  $('delete-confirm-no').onclick = () => answer(false);
  $('delete-confirm').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') answer(false);
  });
}
