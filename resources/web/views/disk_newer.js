// Asks what to do when the open book changed on disk since it was opened (another program, a
// copy synced in): store this window's version over it, or open the one on disk. A newer
// question answers this one with "disk", which loses nothing stored.
import { t } from '../i18n.js';
import { ask } from './question.js';

// Resolves to 'mine' or 'disk'. `missing`: the book's folder moved or vanished, so there is no
// version on disk to open: the answers are to store this one again or not now ('disk').
export function askDiskNewer(title, { missing = false } = {}) {
  const name = title || t('untitled');
  return ask({
    name: 'disk-newer',
    tone: 'warn',
    text: t(missing ? 'diskMissing' : 'diskNewer', name),
    answers: missing
      ? [{ value: 'disk', label: 'notNow' }, { value: 'mine', label: 'diskMissingKeep', kind: 'danger' }]
      : [{ value: 'disk', label: 'diskNewerOpen' }, { value: 'mine', label: 'diskNewerKeep', kind: 'danger' }],
    cancel: 'disk',
    focus: 'disk',
  });
}
