// The library: the user's books as cards, newest first, or a first-step hint when there are none.
import { call } from '../bridge.js';
import { t, number } from '../i18n.js';
import { bookFromManuscript } from '../book.js';

// open(doc) shows a book; it is called with a loaded or a newly imported book.
export async function renderLibrary(open) {
  const cards = document.getElementById('book-cards');
  const empty = document.getElementById('library-empty');
  const notice = document.getElementById('library-notice');
  cards.replaceChildren();
  notice.hidden = true;

  const reply = await call('bookList');
  const books = Array.isArray(reply?.books) ? reply.books : Array.isArray(reply) ? reply : [];
  if (reply?.denied) {
    notice.textContent = t('libraryDenied');
    notice.hidden = false;
  }
  for (const book of books) cards.append(card(book, open));
  empty.hidden = books.length > 0;

  document.getElementById('book-new').onclick = () => {
    notice.textContent = t('notYet');
    notice.hidden = false;
  };
  document.getElementById('book-import').onclick = async () => {
    notice.hidden = true;
    const result = await call('importDoc');
    if (result?.cancelled) return;
    await importResult(result, open);
  };
  document.getElementById('link-form').onsubmit = (e) => {
    e.preventDefault();
    importLink(open);
  };
}

// A pasted link: the studio fetches it (up to a minute) while the field shows progress.
async function importLink(open) {
  const notice = document.getElementById('library-notice');
  const input = document.getElementById('link-url');
  const go = document.getElementById('link-go');
  const progress = document.getElementById('link-progress');
  const url = input.value.trim();
  if (!url) {
    notice.textContent = t('linkEmpty');
    notice.hidden = false;
    input.focus();
    return;
  }
  input.disabled = go.disabled = true;
  progress.hidden = false;
  notice.textContent = t('linkFetching');
  notice.hidden = false;
  let result = null;
  try {
    result = await call('importLink', { url });
  } finally {
    input.disabled = go.disabled = false;
    progress.hidden = true;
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
  const status = document.getElementById('status');
  if (status?.dataset.i18n === 'importing') {
    status.dataset.i18n = 'ready';
    status.textContent = t('ready');
  }
  const notice = document.getElementById('library-notice');
  const doc = result?.ok ? bookFromManuscript(result) : null;
  if (!doc || !doc.chapters.length) {
    notice.textContent = failureText(result, 'importFailed');
    notice.hidden = false;
    return null;
  }
  await call('bookSave', { id: doc.id, json: JSON.stringify(doc) });
  // A copy of the manuscript in the book's folder: a package still finds it after the file moved.
  if (doc.source) call('keepSource', { id: doc.id, path: doc.source });
  await open(doc);
  return doc;
}

// The reason the studio names for a failure, in the user's words, else the general text.
function failureText(result, general) {
  const key = `importWhy_${result?.reason}`;
  return t(key) === key ? t(general) : t(key);
}

function card(book, open) {
  const el = document.createElement('article');
  el.className = 'card';
  el.dataset.testid = `book-${book.id}`;
  el.tabIndex = 0;
  const load = async () => {
    const doc = await call('bookLoad', { id: book.id });
    if (doc && Array.isArray(doc.chapters)) await open(doc);
  };
  el.addEventListener('click', load);
  el.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') load();
  });
  const cover = document.createElement('div');
  cover.className = 'cover';
  if (book.cover) {
    const img = document.createElement('img');
    img.alt = '';
    img.src = `ov://file${encodeURI(book.cover)}`;
    cover.append(img);
  }
  const title = document.createElement('h3');
  title.dir = 'auto';
  title.textContent = book.title || t('untitled');
  const author = document.createElement('p');
  author.dir = 'auto';
  author.className = 'author';
  author.textContent = book.author || t('unknownAuthor');
  el.append(cover, title, author);
  const total = book.stats?.lines ?? 0;
  if (total > 0) {
    const done = book.stats?.done ?? 0;
    const bar = document.createElement('progress');
    bar.max = total;
    bar.value = done;
    const label = document.createElement('p');
    label.className = 'progress-label';
    label.textContent = t('progress', number(done), number(total));
    el.append(bar, label);
  }
  return el;
}
