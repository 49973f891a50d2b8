// Music, ambience and effects: the bed choices of a book and of its chapters, the effect after
// a line, and listening to a sound before choosing it. The studio makes a sound of its library
// the first time it is asked for, which takes a moment.
import { call } from '../bridge.js';
import { t, keyedText, keyedTitle, keyedLabel } from '../i18n.js';
import { BED_KINDS, bedChoice } from '../book.js';
import { $ } from '../dom.js';
import { onBookOpened } from '../open_book.js';

let lists = null;

export async function soundLists() {
  if (!lists) {
    const r = await call('soundList');
    if (r && Array.isArray(r.music)) lists = r;
  }
  return lists ?? { music: [], ambience: [], effects: [] };
}

// The files of the named sounds; `failed` lists the names the studio could not make.
export async function soundFiles(names, waiting = () => {}) {
  const sounds = {};
  const failed = [];
  if (names.length) waiting();
  for (const name of names) {
    const r = await call('soundPath', { id: name });
    if (r?.ok && r.path) sounds[name] = r.path;
    else failed.push(name);
  }
  return { sounds, failed };
}

export function soundName(name) {
  return t(`snd_${name}`);
}

function option(value, text) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  return o;
}

function fileName(path) {
  return path.split('/').pop() || path;
}

// Fills a bed select: none, (for a chapter) the book's choice, the library's sounds of that
// kind, the person's own file when one is chosen, and a way to choose one.
function fillBedSelect(select, kind, names, choice, forChapter) {
  select.replaceChildren();
  if (forChapter) select.append(option('book', t('sameAsBook')));
  select.append(option('', t('noBed')));
  for (const name of names) select.append(option(`sound:${name}`, soundName(name)));
  if (choice.startsWith('file:')) select.append(option(choice, fileName(choice.slice(5))));
  select.append(option('choose', t('ownFile')));
  select.value = choice;
}

// Wires the four bed selects of the book view. `changed` saves the book; `play` plays a file;
// `report` shows a status text key.
export async function renderSoundPanel(book, chapter, { changed, play, report }) {
  const all = await soundLists();
  for (const kind of BED_KINDS) {
    for (const scope of ['book', 'chapter']) {
      const select = $(`${scope}-${kind}`);
      const listen = $(`${scope}-${kind}-listen`);
      if (!select) continue;
      const own = scope === 'chapter' ? chapter?.beds?.[kind] : book.beds?.[kind];
      const choice = scope === 'chapter' && typeof own !== 'string' ? 'book' : (typeof own === 'string' ? own : '');
      fillBedSelect(select, kind, all[kind] ?? [], choice, scope === 'chapter');
      select.disabled = scope === 'chapter' && !chapter;
      listen.disabled = select.disabled;
      select.onchange = async () => {
        let value = select.value;
        if (value === 'choose') {
          const r = await call('chooseAudio');
          if (!r?.path) {
            select.value = choice;
            return;
          }
          value = `file:${r.path}`;
        }
        const target = scope === 'chapter' ? chapter : book;
        target.beds = { ...(target.beds ?? {}) };
        if (value === 'book') delete target.beds[kind];
        else target.beds[kind] = value;
        await changed();
        renderSoundPanel(book, chapter, { changed, play, report });
      };
      listen.onclick = () => {
        const value = select.value === 'book' ? bedChoice(book, null, kind) : select.value;
        listenTo(value, play, report);
      };
    }
  }
}

// A closed book's bed selects let it go (their handlers keep the book and its chapter).
onBookOpened((record) => {
  if (record.book) return;
  for (const kind of BED_KINDS) {
    for (const scope of ['book', 'chapter']) {
      const select = $(`${scope}-${kind}`);
      const listen = $(`${scope}-${kind}-listen`);
      if (select) select.onchange = null;
      if (listen) listen.onclick = null;
    }
  }
});

// Plays a bed choice or a sound of the library ('sound:<name>', 'file:<path>').
export async function listenTo(choice, play, report) {
  if (choice.startsWith('file:')) return play(choice.slice(5));
  if (!choice.startsWith('sound:')) return;
  const name = choice.slice(6);
  const { sounds, failed } = await soundFiles([name], () => report('preparingSound'));
  if (failed.length) return report('soundFailed', soundName(name));
  report('');
  play(sounds[name]);
}

// The effect after a line: a select of the library's effects and a button to hear the choice.
export function effectControls(line, { changed, play, report }) {
  const box = document.createElement('span');
  box.className = 'line-effect';
  const select = document.createElement('select');
  select.dataset.testid = `effect-${line.id}`;
  keyedLabel(keyedTitle(select, 'effectAfter'), 'effectAfter');
  select.append(keyedText(option('', ''), 'noEffect'));
  for (const name of lists?.effects ?? []) select.append(keyedText(option(name, ''), `snd_${name}`));
  select.value = typeof line.effect === 'string' ? line.effect : '';
  select.onchange = () => {
    if (select.value) line.effect = select.value;
    else delete line.effect;
    changed();
  };
  const listen = keyedText(document.createElement('button'), 'listen');
  listen.className = 'ghost';
  listen.dataset.testid = `effect-listen-${line.id}`;
  listen.onclick = () => select.value && listenTo(`sound:${select.value}`, play, report);
  box.append(select, listen);
  return box;
}
