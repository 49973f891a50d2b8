// Deleting a book: asked once, then the book goes to the Trash (it can be taken back from
// there), closed first when it is the open one.
import { call } from '../bridge.js';
import { t } from '../i18n.js';
import { ask } from './question.js';

// Resolves to true when the person confirms.
export async function confirmTrash(title) {
  const choice = await ask({
    name: 'delete-confirm',
    tone: 'danger',
    text: t('trashQuestion', title || t('untitled')),
    answers: [{ value: 'yes', label: 'moveToTrash', kind: 'primary danger' }, { value: 'no', label: 'keepBook', kind: 'ghost' }],
    cancel: 'no',
  });
  return choice === 'yes';
}

// Moves the book to the Trash: answers whether it went.
export async function trashBook(id) {
  const r = await call('bookTrash', { id });
  return r?.ok === true;
}
