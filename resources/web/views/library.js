// The library: the user's books as cards, newest first, or a first-step hint when there are none.
import { call } from '../bridge.js';
import { t, number, getLang } from '../i18n.js';
import { bookFromManuscriptInSteps, bookSaveArgsInSteps, newBook, storedBook } from '../book.js';
import { Refusal } from '../manuscript_book.js';
import { confirmTrash, refusalText, trashBook } from './book_trash.js';
import { importEnded } from './import_progress.js';
import { readingDone, showStatus, endStatus } from '../status_bar.js';
import { focusFirstLine } from './book_edit.js';
import { setStatus } from './book_status.js';
import { formatBytes } from './engines.js';
import { cardStats, wireCardCounts } from './card_counts.js';
import { addedAt, copyNumbers } from './card_copies.js';
import { bookFault, cardFault } from '../book_check.js';
import { onceAFrame } from '../frame.js';
import { onRunsChanged, noteListedRuns } from '../narration_runs.js';
import { currentBook, loadStored } from '../open_book.js';
import { pausedCardTexts } from './card_counts.js';
import { setFitted } from './card_fit.js';

// open(doc) shows a book; it is called with a loaded or a newly imported book. closeOpen(id)
// closes the book of that id if it is the open one (before it goes to the Trash).
// Only the latest of several drawings under way (quick clicks on the tab) puts its cards up.
// `ownAccord`: drawn again because the books folder changed, not for anything the person did;
// the notice shown stays (the cards under it would move up).
let drawing = 0;
let listing = null;  // the books listed last, and how their cards open: {books, denied, open, closeOpen, refresh}

export async function renderLibrary(open, closeOpen = async () => {}, { ownAccord = false } = {}) {
  const cards = document.getElementById('book-cards');
  const empty = document.getElementById('library-empty');
  const notice = document.getElementById('library-notice');
  const turn = ++drawing;
  if (!ownAccord) notice.hidden = true;

  // Busy while the list is asked for: the cards shown may be replaced at any moment.
  cards.setAttribute('aria-busy', 'true');
  const reply = await call('bookList');
  if (turn !== drawing) return;
  const listed = Array.isArray(reply?.books) ? reply.books : Array.isArray(reply) ? reply : [];
  // An entry that is no book of the listing names nothing to draw.
  const books = listed.filter((b) => b && typeof b === 'object' && (typeof b.id === 'string' || typeof b.id === 'number'));
  if (reply?.denied) {
    notice.textContent = t('libraryDenied');
    notice.hidden = false;
  } else if (notice.textContent === t('libraryDenied')) {
    notice.hidden = true;
  }
  const refresh = () => renderLibrary(open, closeOpen);
  listing = { books, denied: Boolean(reply?.denied), open, closeOpen, refresh };
  // A book whose stored lines wait with no request behind them holds a paused run.
  noteListedRuns(books);
  try {
    // Newest first, as listed; but no card moves while the pointer is over the cards or a press
    // on one waits for its release: they keep their places and a new book's card comes last.
    deferred = heldCards(cards);
    placeCards(cards, deferred ? inShownOrder(cards, books) : books, open, closeOpen, refresh);
  } finally {
    cards.removeAttribute('aria-busy');
  }
  empty.hidden = books.length > 0;

  wireNewBook(open);
  document.getElementById('book-import').onclick = async () => {
    notice.hidden = true;
    const result = await call('importDoc');
    // Cancelled in the file panel: nothing was read. A reading stopped says so.
    if (result?.cancelled && !result.reason) return;
    await importResult(result, open);
  };
  document.getElementById('link-form').onsubmit = (e) => {
    e.preventDefault();
    importLink(open);
  };
}

// The New book form, its title field empty and ready (File › New too).
export function showNewBookForm() {
  document.getElementById('new-book-form').hidden = false;
  const title = document.getElementById('new-book-title');
  title.value = '';
  title.focus();
}

// A new, empty book: its title asked for first; it opens with one chapter and one empty line
// to type or paste the text into.
function wireNewBook(open) {
  const form = document.getElementById('new-book-form');
  const title = document.getElementById('new-book-title');
  document.getElementById('book-new').onclick = showNewBookForm;
  document.getElementById('new-book-cancel').onclick = () => {
    form.hidden = true;
  };
  form.onkeydown = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    form.hidden = true;
    document.getElementById('book-new').focus();
  };
  form.onsubmit = async (e) => {
    e.preventDefault();
    const name = title.value.trim();
    if (!name) return title.focus();
    form.hidden = true;
    const doc = newBook(name, t('newChapter', 1));
    await call('bookSave', { id: doc.id, json: storedBook(doc) });
    await open(doc);
    focusFirstLine();
  };
}

// A pasted link: the studio fetches it (up to a minute) while the field shows progress and a
// button that stops the reading at once.
async function importLink(open) {
  const notice = document.getElementById('library-notice');
  const input = document.getElementById('link-url');
  const go = document.getElementById('link-go');
  const progress = document.getElementById('link-progress');
  const stop = document.getElementById('link-stop');
  const url = input.value.trim();
  if (!url) {
    notice.textContent = t('linkEmpty');
    notice.hidden = false;
    input.focus();
    return;
  }
  input.disabled = go.disabled = true;
  progress.hidden = false;
  stop.disabled = false;
  stop.hidden = false;
  stop.onclick = () => {
    stop.disabled = true;
    call('importCancel');
  };
  notice.textContent = t('linkFetching');
  notice.hidden = false;
  let result = null;
  try {
    result = await call('importLink', { url });
  } finally {
    input.disabled = go.disabled = false;
    progress.hidden = stop.hidden = true;
    stop.onclick = null;
  }
  if (!result?.ok) {
    notice.textContent = failureText(result, 'linkFailed');
    return;
  }
  notice.hidden = true;
  if (await importResult(result, open)) input.value = '';
}

// A manuscript reply (an import, a drop) becomes a new book, saved, then opened.
export async function importResult(result, open) {
  importEnded();
  readingDone();
  const notice = document.getElementById('library-notice');
  let doc = null;
  let refused = null;
  try {
    doc = result?.ok ? await bookFromManuscriptInSteps(result, (part) => showCutting(part)) : null;
  } catch (err) {
    if (!(err instanceof Refusal)) throw err;
    refused = err;
  } finally {
    endStatus('cutting');
  }
  if (!doc || !doc.chapters.length) {
    notice.textContent = refused ? t(`importWhy_${refused.reason}`, number(refused.detail)) : failureText(result, 'importFailed');
    notice.hidden = false;
    return null;
  }
  await call('bookSave', await bookSaveArgsInSteps(doc));
  // A copy of the manuscript in the book's folder: a package still finds it after the file moved.
  if (doc.source) call('keepSource', { id: doc.id, path: doc.source });
  await open(doc);
  // A manuscript read only in part says, with the book, which parts were left out and why.
  if (Array.isArray(result.leftOut) && result.leftOut.length) setStatus('importLeftOut', result.leftOut);
  return doc;
}

// How far a long text's cutting into chapters and lines has come, in the status bar.
function showCutting(part) {
  showStatus('cutting', number(Math.floor(part * 100)));
}

// The reason the studio names for a failure, in the user's words, else the general text. A
// text that names the file names it as a run of its own.
function failureText(result, general) {
  const key = `importWhy_${result?.reason}`;
  if (t(key) === key) return t(general);
  return t(key, typeof result?.file === 'string' && result.file ? `\u2068${result.file}\u2069` : '');
}

// Where the pointer was last seen over the page ([x, y], null when it left the window or a
// finger was lifted), and whether a press that began on the cards waits for its release.
let pointer = null;
let pressing = false;
// The listing's order held back while the cards were held: it is taken once they are let go.
let deferred = false;
const quiet = { capture: true, passive: true };
addEventListener('pointermove', (e) => {
  pointer = [e.clientX, e.clientY];
  orderSoon();
}, quiet);
addEventListener('pointerdown', (e) => {
  pointer = [e.clientX, e.clientY];
  pressing = e.target instanceof Element && e.target.closest('#book-cards') !== null;
}, quiet);
for (const kind of ['pointerup', 'pointercancel']) {
  addEventListener(kind, (e) => {
    pressing = false;
    if (e.pointerType === 'touch') pointer = null;
    orderSoon();
  }, quiet);
}
document.addEventListener('pointerout', (e) => {
  if (!e.relatedTarget) pointer = null;
  orderSoon();
}, quiet);

// The cards let go (the pointer left them, a press ended): the order held back is taken, in a
// frame of its own, so a click that ends the press lands on the card pressed first.
const orderSoon = onceAFrame(() => {
  const cards = document.getElementById('book-cards');
  if (!deferred || !listing || heldCards(cards)) return;
  deferred = false;
  const { books, open, closeOpen, refresh } = listing;
  placeCards(cards, books, open, closeOpen, refresh);
});

// The cards drawn again from the books listed last, each in its place (in a new language):
// the books are not asked for again.
export function relabelLibrary() {
  if (!listing) return;
  const { books, denied, open, closeOpen, refresh } = listing;
  const cards = document.getElementById('book-cards');
  const notice = document.getElementById('library-notice');
  // As at any drawing the person asked for, a notice goes, but the one that the books are out of
  // reach, which is told again.
  notice.textContent = denied ? t('libraryDenied') : notice.textContent;
  notice.hidden = !denied;
  placeCards(cards, inShownOrder(cards, books), open, closeOpen, refresh);
}

// True when moving a card could move one under the pointer or take a click from it: the
// pointer is over the cards (between them too, or over a question asked above them), or a press
// on one is not released yet (a release over another card, or on a card taken out and put
// back, is no click).
function heldCards(holder) {
  if (pressing || holder.matches(':hover')) return true;
  if (!pointer) return false;
  const [x, y] = pointer;
  const box = holder.getBoundingClientRect();
  return x >= box.left && x < box.right && y >= box.top && y < box.bottom;
}

// The listed books in the order their cards are shown; books with no card yet after them, as
// listed.
function inShownOrder(holder, books) {
  const place = new Map([...holder.children].map((el, i) => [el.dataset.book, i]));
  const at = (book) => place.get(String(book.id)) ?? Infinity;
  return books.map((book, i) => [book, i]).sort(([a, i], [b, j]) => at(a) - at(b) || i - j).map(([book]) => book);
}

// The cards follow the list in place, keyed by book: a book's card keeps its element and its
// parts through every drawing, and one already in its place is not touched. A card moved keeps
// the keyboard's focus it had.
function placeCards(holder, books, open, closeOpen, refresh) {
  const shown = new Map([...holder.children].map((el) => [el.dataset.book, el]));
  const focused = holder.contains(document.activeElement) ? document.activeElement : null;
  const copies = copyNumbers(books);
  let at = holder.firstElementChild;
  for (const book of books) {
    const id = String(book.id);
    const el = shown.get(id) ?? newCard(id);
    shown.delete(id);
    fillCard(el, book, open, closeOpen, refresh, copies.get(id) ?? 0);
    if (el === at) at = at.nextElementSibling;
    else holder.insertBefore(el, at);
  }
  for (const el of shown.values()) el.remove();
  if (focused?.isConnected && document.activeElement !== focused) focused.focus({ preventScroll: true });
}

function part(tag, className, testid) {
  const el = document.createElement(tag);
  el.className = className;
  if (testid) el.dataset.testid = testid;
  return el;
}

function newCard(id) {
  const el = document.createElement('article');
  el.dataset.book = id;
  el.dataset.testid = `book-${id}`;
  el.tabIndex = 0;
  const title = part('h3', 'card-title');
  const author = part('p', 'author');
  title.dir = author.dir = 'auto';
  // Showing the folder is offered only on a damaged card, where the person may mend the file.
  const reveal = part('button', 'ghost card-delete card-reveal', `book-reveal-${id}`);
  reveal.hidden = true;
  const remove = part('button', 'ghost card-delete', `book-delete-${id}`);
  for (const button of [reveal, remove]) button.addEventListener('keydown', (e) => e.stopPropagation());
  el.append(part('div', 'cover'), title, author, part('p', 'card-source', `book-source-${id}`),
            part('p', 'card-facts', `book-facts-${id}`), part('div', 'card-progress', `book-progress-${id}`),
            part('p', 'card-paused', `book-paused-${id}`), reveal, remove);
  return el;
}

// A text set only when it changed: a card drawn again as it was stays untouched. Its row may cut
// it short: the whole text is its tooltip.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
  if (el.title !== text) el.title = text;
  el.hidden = !text;
}

function fillCard(el, book, open, closeOpen, refresh, copy = 0) {
  const [cover, title, author, source, facts, progress, paused, reveal, remove] = el.children;
  // A book whose document the studio would not read is shown, with why, but not opened; so
  // is one with a fact the card cannot draw.
  const fault = typeof book.damaged === 'string' ? '' : cardFault(book);
  if (fault) book = { id: book.id, damaged: 'badValue', field: fault };
  const damaged = typeof book.damaged === 'string' ? book.damaged : '';
  el.className = damaged ? 'card damaged' : 'card';
  const load = async () => {
    if (damaged) return;
    // The book open behind the library is shown as it is, with what it holds that was not
    // stored yet (views/book.js): a read of its stored copy is of no use to it.
    const shown = currentBook();
    if (shown && String(shown.id) === String(book.id)) return open(shown);
    return whileOpening(async () => {
      const doc = await loadStored(book.id);
      // A long book's reading, its check and its drawing are tasks of their own: the page draws
      // and answers between them.
      await nextTask();
      // A book that cannot be opened says why, in the library's notice.
      const why = typeof doc?.damaged === 'string' ? doc : { damaged: 'badValue', field: bookFault(doc) };
      if (!why.field && !doc?.damaged) {
        await nextTask();
        return open(doc);
      }
      const notice = document.getElementById('library-notice');
      notice.textContent = `${book.title || book.id}: ${damagedText(why)}`;
      notice.hidden = false;
    });
  };
  el.onclick = load;
  el.onkeydown = (e) => {
    if (e.key === 'Enter') load();
  };
  const picture = book.cover ? `ov://file${encodeURI(book.cover)}` : '';
  if ((cover.firstElementChild?.getAttribute('src') ?? '') !== picture) {
    const img = document.createElement('img');
    img.alt = '';
    img.src = picture;
    cover.replaceChildren(...(picture ? [img] : []));
  }
  setText(title, damaged ? String(book.id) : book.title || t('untitled'));
  if (damaged) {
    setText(author, damagedText(book));
    author.dataset.testid = `book-damaged-${book.id}`;
  } else {
    setText(author, book.author || t('unknownAuthor'));
    delete author.dataset.testid;
  }
  // Books read from different files of one book tell which file each came from.
  setText(source, sourceText(book.source));
  setFitted(facts, factsTexts(book, copy));
  drawProgress(progress, cardStats(book.id, book.stats));
  setFitted(paused, damaged ? [] : pausedCardTexts(book.id));
  // A folder whose name is not text offers neither button: its id names no folder.
  setText(reveal, damaged && damaged !== 'name' ? t('showBookFolder') : '');
  reveal.onclick = (e) => {
    e.stopPropagation();
    call('bookReveal', { id: book.id });
  };
  setText(remove, damaged === 'name' ? '' : t('deleteBook'));
  remove.onclick = async (e) => {
    e.stopPropagation();
    if (!(await confirmTrash(book.title, copy))) return;
    await closeOpen(book.id);
    const refused = await trashBook(book.id);
    if (!refused) return refresh();
    const notice = document.getElementById('library-notice');
    notice.textContent = refusalText(refused);
    notice.hidden = false;
  };
}

// Two books of one title differ in when they were last changed and how far along they are.
// Where the whole does not fit the card: dates without their time, then shorter, then a copy
// without its count of chapters, then with only when it was added.
function factsTexts(book, copy) {
  const text = (style, { chapters = true, changed = true } = {}) => {
    const known = [];
    // Books of one source file: which copy, and when each was added.
    if (copy > 1) known.push(t('cardCopy', number(copy)));
    const added = copy > 0 ? addedAt(book) : 0;
    if (added) known.push(t('addedOn', changedDate(added, style)));
    if (chapters && Number.isFinite(book.stats?.chapters)) known.push(t('chaptersCount', number(book.stats.chapters), book.stats.chapters));
    if ((changed || !added) && typeof book.updated === 'number' && book.updated > 0) known.push(t('changedOn', changedDate(book.updated, style)));
    return known.join(t('listSep'));
  };
  const shortest = DATE_STYLES.at(-1);
  const forms = [...DATE_STYLES.map((style) => text(style)), text(shortest, { chapters: false }),
                 text(shortest, { chapters: false, changed: false })];
  return forms.filter((form, i) => forms.indexOf(form) === i);
}

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// While a book chosen is read and opened, the cards take no click: one meant for the book's view
// about to come would land on another card (its Delete) still under the pointer.
async function whileOpening(work) {
  const cards = document.getElementById('book-cards');
  cards.inert = true;
  try {
    return await work();
  } finally {
    cards.inert = false;
  }
}

// Why the studio would not open a book, in words.
function damagedText(book) {
  const key = `bookDamaged_${book.damaged}`;
  if (book.damaged === 'tooLarge') return t(key, formatBytes(book.bytes));
  if (book.damaged === 'badValue') return t(key, typeof book.field === 'string' ? book.field : '');
  return t(key) === key ? t('bookDamaged_notAFile') : t(key);
}

// The kinds of files a book is read from, by extension.
const SOURCE_KINDS = {
  txt: 'text', text: 'text', md: 'markdown', markdown: 'markdown', rtf: 'rtf', rtfd: 'rtf', doc: 'word', docx: 'word',
  odt: 'odt', html: 'html', htm: 'html', pdf: 'pdf', epub: 'epub', webarchive: 'webarchive',
};
const PICTURES = new Set(['png', 'jpg', 'jpeg', 'heic', 'heif', 'tif', 'tiff', 'bmp', 'gif', 'webp']);

// "From NAME (KIND)" for the file a book was read from; "" for a book of no file.
export function sourceText(path) {
  if (typeof path !== 'string' || !path) return '';
  const name = path.split('/').pop();
  if (!name) return '';
  const ext = name.includes('.') ? name.split('.').pop().toLowerCase() : '';
  const kind = SOURCE_KINDS[ext] ?? (PICTURES.has(ext) ? 'picture' : 'other');
  return t('cardSource', name, t(`sourceKind_${kind}`));
}

// How far the narration of a book is, when it has lines. New counts change the bar and its
// words in place: a press on them as a take lands still ends in a click on the card.
function drawProgress(holder, stats) {
  const total = stats?.lines ?? 0;
  if (!(total > 0)) return holder.replaceChildren();
  const done = stats?.done ?? 0;
  let [bar, label] = holder.children;
  if (!bar) {
    bar = document.createElement('progress');
    // A bar with no value set is drawn as busy with no end: a book of none narrated shows 0.
    bar.value = 0;
    label = document.createElement('p');
    label.className = 'progress-label';
    holder.replaceChildren(bar, label);
  }
  if (bar.max !== total) bar.max = total;
  if (bar.value !== done) bar.value = done;
  const counts = [number(done), number(total)];
  setFitted(label, [t('progress', ...counts), t('progressShort', ...counts), t('progressShortest', ...counts)]);
}

// A book's card told its new counts (takes that landed since it was drawn).
export function updateCard(id, stats) {
  const holder = document.querySelector(`[data-testid="book-progress-${CSS.escape(id)}"]`);
  if (holder) drawProgress(holder, stats);
}
wireCardCounts(updateCard);

// A book whose narration waits paused says so on its card, and where it stopped.
onRunsChanged(onceAFrame(() => {
  for (const el of document.querySelectorAll('#book-cards > [data-book]')) {
    const paused = el.querySelector('.card-paused');
    if (paused && !el.classList.contains('damaged')) setFitted(paused, pausedCardTexts(el.dataset.book));
  }
}));

// A card's dates, from the whole to the shortest.
const DATE_STYLES = [{ dateStyle: 'medium', timeStyle: 'short' }, { dateStyle: 'medium' }, { dateStyle: 'short' }];

function changedDate(ms, style = DATE_STYLES[0]) {
  const lang = getLang() === 'ar' ? 'ar' : 'en';
  try {
    return new Intl.DateTimeFormat(lang, style).format(new Date(ms));
  } catch {
    // A time no date holds (cardFault keeps such a card from here) is shown as none.
    const date = new Date(ms);
    return Number.isNaN(date.getTime()) ? '' : date.toISOString().slice(0, 16).replace('T', ' ');
  }
}
