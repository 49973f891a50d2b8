// Listening to the book: the chapters' previews played one after another from the chosen
// chapter on, the next one prepared while the current one plays (one preview is made at a
// time: a newer request would take the place of one still waiting).
import { call } from '../bridge.js';
import { playPath } from './player.js';

// { chapters: [{id, title}], at, playing, asked: Set, ready: Map(id → {path, marks}), ids: Map(id → line ids) }
let run = null;
let hooks = { jobOf: async () => null, report: () => {} };

export function stopListening() {
  run = null;
}

async function prepare(index) {
  const mine = run;
  const chapter = mine?.chapters[index];
  if (!chapter || mine.asked.has(chapter.id)) return;
  mine.asked.add(chapter.id);
  const job = await hooks.jobOf(chapter.id);
  if (run !== mine) return;
  if (!job) {
    run = null;  // the reason is already shown
    return;
  }
  mine.ids.set(chapter.id, job.chapters.flatMap((c) => c.ids ?? []));
  await call('previewChapter', { ...job, token: chapter.id });
}

function playCurrent() {
  const mine = run;
  const chapter = mine.chapters[mine.at];
  const file = mine.ready.get(chapter.id);
  if (!file) {
    mine.playing = false;
    hooks.report('previewing');
    return;
  }
  mine.playing = true;
  hooks.report('listeningTo', chapter.title);
  playPath(file.path, {
    ids: mine.ids.get(chapter.id) ?? [],
    marks: file.marks,
    label: chapter.title,
    onEnded: () => {
      if (run !== mine) return;
      mine.at += 1;
      mine.playing = false;
      if (mine.at >= mine.chapters.length) {
        run = null;
        hooks.report('bookHeard');
      } else playCurrent();
    },
    onStop: () => {
      if (run === mine) run = null;
    },
  });
  prepare(mine.at + 1);
}

// Starts listening at these chapters ({id, title}, each with narrated takes). hooks: jobOf(id)
// the book job of one chapter (null when it cannot be made: the reason is shown), report(key,
// detail) the state in the book's status line.
export function listenToBook(chapters, bookHooks) {
  hooks = bookHooks;
  run = { chapters, at: 0, playing: false, asked: new Set(), ready: new Map(), ids: new Map() };
  hooks.report('previewing');
  prepare(0);
}

// A "preview" event: answers whether it belonged to the book being listened to.
export function takePreview(ev) {
  if (!run || !run.chapters.some((c) => c.id === ev.token)) return false;
  if (ev.state === 'done' && ev.path) {
    run.ready.set(ev.token, { path: ev.path, marks: Array.isArray(ev.marks) ? ev.marks : [] });
    if (run.chapters[run.at].id === ev.token && !run.playing) playCurrent();
  } else if (ev.state === 'error') {
    run = null;
    hooks.report('previewFailed');
  } else run = null;  // cancelled: a preview of the person's own took its place
  return true;
}
