// The chosen chapter's sound and tuning panels, and a file played through the player bar.
import { openState, saveSoon } from '../open_book.js';
import { renderSoundPanel } from './sounds.js';
import { renderTuningPanel } from './tuning.js';
import { playPath } from './player.js';
import { stopListening } from './listen_book.js';
import { setStatus } from './book_status.js';

// Plays through the player bar; `timing` says which lines the file speaks and from when.
export function playFile(path, timing = {}) {
  stopListening();
  return playPath(path, timing);
}

export const soundHooks = { changed: () => saveSoon(), play: (path) => playFile(path), report: (key, detail) => setStatus(key, detail) };

let soundsOf = null;  // the chapter whose settings the sound panels show

export function renderSounds() {
  const { book, chapterIndex } = openState();
  if (!book) return;
  soundsOf = book.chapters[chapterIndex];
  renderSoundPanel(book, soundsOf, soundHooks);
  renderTuningPanel(book, soundsOf, () => saveSoon());
}

// Whether the panels show another chapter than the chosen one (after an edit moved it).
export function soundsStale() {
  const { book, chapterIndex } = openState();
  return soundsOf !== book?.chapters[chapterIndex];
}
