// Asks what to do when the open book changed on disk since it was opened (another program, a
// copy synced in): store this window's version over it, or open the one on disk. A newer
// question answers this one with "disk", which loses nothing stored.
import { t } from '../i18n.js';
import { ask } from './question.js';

// Resolves to 'mine' or 'disk'.
export function askDiskNewer(title) {
  return ask({
    name: 'disk-newer',
    tone: 'warn',
    text: t('diskNewer', title || t('untitled')),
    answers: [
      { value: 'disk', label: 'diskNewerOpen' },
      { value: 'mine', label: 'diskNewerKeep', kind: 'danger' },
    ],
    cancel: 'disk',
    focus: 'disk',
  });
}
