// Deleting a book: asked once, then the book goes to the Trash (it can be taken back from
// there), closed first when it is the open one.
import { call } from '../bridge.js';
import { t, number } from '../i18n.js';
import { ask } from './question.js';
import { bookTrashed } from './narration.js';

// Resolves to true when the person confirms.
// `copy`: the book's place among books read from one file (2, 3, …), named in the question
// so that the person knows which of two like cards goes.
export async function confirmTrash(title, copy = 0) {
  const name = title || t('untitled');
  const choice = await ask({
    name: 'delete-confirm',
    tone: 'danger',
    text: copy > 1 ? t('trashQuestionCopy', name, number(copy)) : t('trashQuestion', name),
    answers: [{ value: 'yes', label: 'moveToTrash', kind: 'primary danger' }, { value: 'no', label: 'keepBook', kind: 'ghost' }],
    cancel: 'no',
  });
  return choice === 'yes';
}

// Moves the book to the Trash: answers whether it went. Its narration went with it (the studio
// drops its requests), so no view or the foot speaks of its run any more.
export async function trashBook(id) {
  const r = await call('bookTrash', { id });
  if (r?.ok !== true) return false;
  await bookTrashed(String(id));
  return true;
}
