// After the page's web process ended under it, the studio loads the page again and says what
// happened ("crashed" or "memory") and which book was open: that book opens again from its
// stored state, and the status bar says so in words. The narration the page before it asked
// for goes on in the studio meanwhile: the page takes it up before it says "ready".
import { call } from '../bridge.js';
import { t } from '../i18n.js';
import { showStatus } from '../status_bar.js';
import { bookFault } from '../book_check.js';
import { takeUpRequests } from './narration.js';

// Asked before "ready", which lets go of the events the studio held while no page was there:
// the lines the studio still narrates are in flight for this page, so their takes land in their
// books, their run shows as going on (or paused, when the studio's narration is) and nothing
// asks for them again; the takes it made lately land in their books too, whether or not the
// page before stored them, and so do its failures with their reasons (a worker's, an engine
// stopped or that could not start, a request the studio refused). Only lines that no request
// stands behind are a held run. A first start finds none.
export async function takeUpNarration() {
  const held = await call('synthInFlight');
  if (held?.ok !== true) return;
  const answers = Array.isArray(held.answers) ? held.answers.map(saidAsTold) : [];
  takeUpRequests({ ids: held.ids, answers, paused: held.paused === true });
}

// A request the studio refused for want of an engine fails with the words the page before would
// have given it on hearing the refusal.
function saidAsTold(answer) {
  if (answer?.refused !== true || answer.state !== 'error' || answer.error !== 'engine') return answer;
  return { ...answer, reason: t('noEngine') };
}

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
