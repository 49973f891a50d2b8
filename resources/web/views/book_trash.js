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

// Refusals whose detail is the system's own words (the others' is the studio's sentence for what
// the page's text already says in the person's language).
const SYSTEM_WORDS = new Set(['unreadable', 'moveFailed']);
const STUDIO_WORDS = new Set(['noTrash', 'notABook', 'changed', 'ownedByAnother']);

// Why the studio did not move a book to the Trash, as a text's key and its detail. A reply
// without a reason says what it always said; a reason not known here, that text and its detail.
function refusal(reply) {
  const reason = typeof reply?.reason === 'string' ? reply.reason : '';
  const detail = typeof reply?.detail === 'string' ? reply.detail.trim() : '';
  if (STUDIO_WORDS.has(reason)) return [`trashWhy_${reason}`];
  if (SYSTEM_WORDS.has(reason)) return [`trashWhy_${reason}`, detail ? `\u2068${detail}\u2069` : ''];
  return detail && reason ? ['trashFailed', detail] : ['trashFailed'];
}

// The refusal as one text in the page's language, its detail after the key's own text.
export function refusalText([key, ...details]) {
  const plain = t(key);
  const made = details.length ? t(key, ...details) : plain;
  return made !== plain || !details[0] ? made : `${plain} \u2068${details[0]}\u2069`;
}

// Moves the book to the Trash: answers null when it went, else why not ([key, detail], see
// refusal). Its narration went with it (the studio drops its requests), so no view or the foot
// speaks of its run any more.
export async function trashBook(id) {
  const r = await call('bookTrash', { id });
  if (r?.ok !== true) return refusal(r);
  await bookTrashed(String(id));
  return null;
}
