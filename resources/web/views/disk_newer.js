// Asks what to do when the open book changed on disk since it was opened (another program, a
// copy synced in): store this window's version over it, or open the one on disk. One
// question at a time; a newer one answers the older with "disk", which loses nothing stored.
import { t } from '../i18n.js';

const $ = (id) => document.getElementById(id);
let pending = null;

function answer(choice) {
  const done = pending;
  pending = null;
  $('disk-newer').hidden = true;
  done?.(choice);
}

// Resolves to 'mine' or 'disk'.
export function askDiskNewer(title) {
  answer('disk');
  $('disk-newer-text').textContent = t('diskNewer', title || t('untitled'));
  $('disk-newer').hidden = false;
  $('disk-newer-disk').focus();
  return new Promise((resolve) => {
    pending = resolve;
  });
}

export function wireDiskNewer() {
  $('disk-newer-mine').onclick = () => answer('mine');
  $('disk-newer-disk').onclick = () => answer('disk');
  $('disk-newer').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') answer('disk');
  });
}
