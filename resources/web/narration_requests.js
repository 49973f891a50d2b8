// The narration requests this page sent and has no answer for yet: "<book id>/<line id>" of each,
// with the status its line had before (which a cancel gives back), the language it is spoken in
// (for the summary of what failed) and its chapter's id and title (for where the run of a closed
// book is). A line queued or narrating that no request stands behind is held: the studio quit,
// or stopped, during its run.

const inFlight = new Map();
const langOf = new Map();
const chapterOf = new Map();

export const busy = (line) => line.status === 'queued' || line.status === 'narrating';
export const requestId = (book, line) => `${book.id}/${line.id}`;
export const bookOfRequest = (id) => id.slice(0, id.indexOf('/'));

// The requests called off (an edit changed their line, Cancel) and not asked for since: a late
// word of one (the studio began it before the cancel reached it) moves no line.
const calledOff = new Set();

// A request sent: `was` the line's status before it, `lang` its language, `chapter` {id, title}.
export function sendRequest(id, { was, lang, chapter }) {
  calledOff.delete(id);
  inFlight.set(id, was);
  if (lang !== undefined) langOf.set(id, lang);
  if (chapter) chapterOf.set(id, chapter);
}

export function inFlightHas(id) {
  return inFlight.has(id);
}

// The status the line had before it was asked for.
export function statusBefore(id) {
  return inFlight.get(id);
}

export function requestLang(id) {
  return langOf.get(id);
}

export function requestChapter(id) {
  return chapterOf.get(id);
}

// The request is answered, cancelled or dropped.
export function dropRequest(id) {
  inFlight.delete(id);
  langOf.delete(id);
  chapterOf.delete(id);
}

// The request is called off: no late word of it counts.
export function callOff(id) {
  dropRequest(id);
  calledOff.add(id);
}

export function wasCalledOff(id) {
  return calledOff.has(id);
}

// Every request of this book; whether there were any.
export function dropBookRequests(bookId) {
  const prefix = `${bookId}/`;
  const had = waitingId(bookId);
  for (const map of [inFlight, langOf, chapterOf]) {
    for (const id of [...map.keys()]) if (id.startsWith(prefix)) map.delete(id);
  }
  return had;
}

// Whether any line of this book still waits for its take.
export function waitingId(bookId) {
  for (const id of inFlight.keys()) if (id.startsWith(`${bookId}/`)) return true;
  return false;
}

export function waiting(book) {
  return !!book && waitingId(book.id);
}

export function busyLines(book) {
  return book ? book.chapters.flatMap((c) => c.lines).filter(busy) : [];
}

export function anyBusy(book) {
  return !!book && book.chapters.some((c) => c.lines.some(busy));
}

// The lines of the book that wait with no request behind them: its held run.
export function heldLines(book) {
  return busyLines(book).filter((l) => !inFlight.has(requestId(book, l)));
}
