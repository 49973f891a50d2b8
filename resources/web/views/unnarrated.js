// Asks what to do when lines that would be heard have no take yet: narrate them first, go on
// without them, or neither. One question at a time; a newer one answers the older "cancel".
import { t, number } from '../i18n.js';

const $ = (id) => document.getElementById(id);
let pending = null;

function answer(choice) {
  const done = pending;
  pending = null;
  $('unnarrated').hidden = true;
  done?.(choice);
}

// Resolves to 'narrate', 'anyway' or 'cancel'.
export function askUnnarrated(count) {
  answer('cancel');
  const box = $('unnarrated');
  $('unnarrated-text').textContent = t('unnarratedLines', number(count), count);
  box.hidden = false;
  $('unnarrated-narrate').focus();
  return new Promise((resolve) => {
    pending = resolve;
  });
}

export function wireUnnarrated() {
  $('unnarrated-narrate').onclick = () => answer('narrate');
  $('unnarrated-anyway').onclick = () => answer('anyway');
  $('unnarrated-cancel').onclick = () => answer('cancel');
  $('unnarrated').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') answer('cancel');
  });
}
