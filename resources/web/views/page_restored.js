// After the page's web process ended under it, the studio loads the page again and says what
// happened ("crashed" or "memory") and which book was open: that book opens again from its
// stored state, and the status bar says so in words.
import { call } from '../bridge.js';
import { showStatus } from '../status_bar.js';
import { bookFault } from '../book_check.js';

export async function pageRestored(restored, open) {
  let reopened = false;
  if (typeof restored?.book === 'string' && restored.book) {
    try {
      const doc = await call('bookLoad', { id: restored.book });
      if (!bookFault(doc)) {
        await open(doc);
        reopened = true;
      }
    } catch (err) {
      console.error('the open book could not be reopened', err);
    }
  }
  const key = (restored?.reason === 'memory' ? 'pageOutOfMemory' : 'pageCrashed') + (reopened ? 'Book' : '');
  showStatus(key);
}
