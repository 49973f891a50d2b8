// Books read from one file more than once look alike in the library: each card after the
// first of one source says which copy it is ("copy 2"), and every card when it was added.

// When a book was added to the library, in ms since 1970, or 0 when not known. A book made in
// the page has the time in its id ("b" + the time in base 36, 8 digits, + 1–2 random ones);
// the studio's own ids (a project opened) carry none.
export function addedAt(book) {
  const m = /^b([0-9a-z]{8})[0-9a-z]{1,2}$/.exec(String(book?.id ?? ''));
  if (!m) return 0;
  const ms = parseInt(m[1], 36);
  const earliest = Date.UTC(2015, 0, 1);
  return ms >= earliest && ms <= Date.now() + 86400000 ? ms : 0;
}

// book id → its place among the books that share their source file: 1 for the first added
// (else the first changed), 2, 3, … for the copies after it; books of a file of their own
// are not in it.
export function copyNumbers(books) {
  const bySource = new Map();
  for (const b of books) {
    if (typeof b?.source !== 'string' || !b.source || b.damaged) continue;
    if (!bySource.has(b.source)) bySource.set(b.source, []);
    bySource.get(b.source).push(b);
  }
  const numbers = new Map();
  const when = (b) => addedAt(b) || Number(b.updated) || 0;
  for (const group of bySource.values()) {
    if (group.length < 2) continue;
    group.sort((a, b) => when(a) - when(b) || String(a.id).localeCompare(String(b.id)));
    group.forEach((b, i) => numbers.set(String(b.id), i + 1));
  }
  return numbers;
}
