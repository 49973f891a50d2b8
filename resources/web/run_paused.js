// Whether a book's narration run waits paused: the run's own mark where it carries one, else the
// studio's speech queues, which pause for every book at once.
import { narrationPaused } from './open_book.js';

export function runPaused(run) {
  if (!run) return false;
  return typeof run.paused === 'boolean' ? run.paused : narrationPaused();
}
