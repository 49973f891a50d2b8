// Engines: each download group with its size, state and progress, the file or folder of each
// of its engines, and Download, Cancel and Remove; above them the engines folder, where an
// engine can be placed by hand, and where a download source comes from. The voice and text
// tools pick an arrived engine up without a restart: the studio rewires its clients, and this
// view tells the rest of the page through onEnginesChanged.
import { call, on } from '../bridge.js';
import { t, number, sayWorker } from '../i18n.js';
import { ltrRun } from '../ltr.js';

const groupOrder = ['voice', 'arvoices', 'listen', 'translate', 'write', 'tashkeel'];
const live = new Map(); // group → last engine event for it
let status = {};
const listeners = new Set();

export function onEnginesChanged(fn) {
  listeners.add(fn);
}

export function engineInstalled(group) {
  return status._groups?.[group]?.installed === true;
}

export function formatBytes(n) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Math.max(0, Number(n) || 0);
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u += 1;
  }
  const text = u === 0 ? String(Math.round(v)) : v.toFixed(v < 10 ? 1 : 0);
  return `${number(text)} ${t(`unit_${units[u]}`)}`;
}

function groupsOf(st) {
  const names = Object.keys(st._groups ?? {});
  return names.sort((a, b) => {
    const ia = groupOrder.indexOf(a), ib = groupOrder.indexOf(b);
    return (ia < 0 ? 99 : ia) - (ib < 0 ? 99 : ib) || a.localeCompare(b);
  });
}

function downloadable(st, group) {
  return Object.entries(st).every(([id, e]) => id.startsWith('_') || e.group !== group || e.installed || e.downloadable);
}

// The engines of a group, each with the name of its file or folder in the engines folder.
function membersOf(st, group) {
  return Object.entries(st)
    .filter(([id, e]) => !id.startsWith('_') && e?.group === group)
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([id, e]) => ({ id, installed: e.installed === true, folder: e.folder === true,
                         name: String(e.path ?? '').split('/').pop() || id }));
}

function memberList(group) {
  const list = document.createElement('ul');
  list.className = 'engine-files';
  list.dataset.testid = `engine-files-${group}`;
  for (const m of membersOf(status, group)) {
    const item = document.createElement('li');
    item.dataset.testid = `engine-file-${m.id}`;
    item.dataset.installed = String(m.installed);
    const name = ltrRun(m.folder ? `${m.name}/` : m.name, 'code');
    const kind = document.createElement('span');
    kind.textContent = t(m.folder ? 'eng_aFolder' : 'eng_aFile');
    const state = document.createElement('span');
    state.className = 'engine-file-state';
    state.textContent = t(m.installed ? 'eng_installed' : 'eng_notInstalled');
    item.append(name, kind, state);
    list.append(item);
  }
  return list;
}

// The engines folder, how to place an engine there by hand, and, when an engine has no
// download source, where one comes from.
function handPanel(groups) {
  let panel = document.getElementById('engine-hand');
  if (!panel) {
    panel = document.createElement('section');
    panel.id = 'engine-hand';
    panel.className = 'engine-hand';
    panel.dataset.testid = 'engine-hand';
    document.getElementById('engine-groups').before(panel);
  }
  const title = document.createElement('h3');
  title.textContent = t('eng_handTitle');
  const text = document.createElement('p');
  text.textContent = t('eng_handText');
  const where = document.createElement('p');
  where.className = 'engine-dir';
  const dir = ltrRun(status._all?.dir ?? '', 'code');
  dir.dataset.testid = 'engine-dir';
  const open = document.createElement('button');
  open.dataset.testid = 'engine-open-folder';
  open.textContent = t('eng_openFolder');
  open.addEventListener('click', () => call('enginesFolderOpen'));
  where.append(dir, open);
  panel.replaceChildren(title, text, where);
  if (groups.some((group) => !status._groups[group].installed && !downloadable(status, group))) {
    const serveTitle = document.createElement('h3');
    serveTitle.textContent = t('eng_serveTitle');
    const serve = document.createElement('p');
    serve.className = 'hint';
    serve.dataset.testid = 'engine-serve';
    serve.textContent = t('eng_serveText');
    panel.append(serveTitle, serve);
  }
}

function stateText(group, g, ev) {
  if (ev) {
    switch (ev.state) {
      case 'progress':
      case 'queued':
      case 'verifying':
      case 'retrying':
      case 'fileDone':
        return t(`eng_${ev.state}`);
      case 'error':
        if (ev.reason === 'space') return t('eng_space', formatBytes(ev.needed), formatBytes(ev.free));
        if (ev.reason === 'notDownloadable') return t('eng_notDownloadable');
        return t('eng_error', sayWorker(ev.reason ?? ''));
      case 'cancelled':
        return t('eng_cancelled');
      default:
        break;
    }
  }
  if (g.installed) return t('eng_installed');
  if (g.active) return t('eng_progress');
  if (g.queued) return t('eng_queued');
  if (!downloadable(status, group)) return t('eng_notDownloadable');
  return t('eng_notInstalled');
}

function busy(g, ev) {
  if (g.active || g.queued) return true;
  return ev && ['progress', 'queued', 'verifying', 'retrying', 'fileDone'].includes(ev.state);
}

export async function renderEngines() {
  status = (await call('engines')) ?? {};
  drawEngines();
}

// The groups drawn from the state read last (in a new language).
export function drawEngines() {
  const list = document.getElementById('engine-groups');
  if (!list) return;
  list.replaceChildren();
  const groups = groupsOf(status);
  for (const group of groups) {
    const g = status._groups[group];
    const ev = live.get(group);
    const row = document.createElement('li');
    row.className = 'engine';
    row.dataset.testid = `engine-${group}`;
    row.dataset.group = group;
    row.dataset.installed = String(g.installed);

    const name = document.createElement('strong');
    name.textContent = t(`eng_${group}`);
    const size = document.createElement('span');
    size.className = 'engine-size';
    // A size the manifest does not give is not shown as nothing.
    size.textContent = g.total > 0 ? formatBytes(g.total) : '';
    const state = document.createElement('span');
    state.className = 'engine-state';
    state.dataset.testid = `engine-state-${group}`;
    state.textContent = stateText(group, g, ev);

    const bar = document.createElement('progress');
    bar.max = 1;
    const received = ev?.received ?? g.have;
    const total = ev?.total ?? g.total;
    bar.value = total > 0 ? received / total : 0;
    bar.hidden = !busy(g, ev);
    const detail = document.createElement('span');
    detail.className = 'engine-detail';
    detail.dataset.testid = `engine-detail-${group}`;
    if (busy(g, ev)) {
      detail.textContent = t('eng_bytes', formatBytes(received), formatBytes(total)) +
        (ev?.speed > 0 ? ` · ${formatBytes(ev.speed)}${t('eng_perSecond')}` : '');
    }

    const actions = document.createElement('span');
    actions.className = 'actions';
    const button = (key, op, primary) => {
      const b = document.createElement('button');
      b.textContent = t(key);
      b.dataset.testid = `engine-${key}-${group}`;
      if (primary) b.className = 'primary';
      b.addEventListener('click', async () => {
        await call(op, { group });
        await renderEngines();
      });
      actions.append(b);
      return b;
    };
    if (busy(g, ev)) {
      button('eng_cancel', 'engineCancel');
    } else if (!g.installed) {
      const b = button('eng_download', 'engineDownload', true);
      if (!downloadable(status, group)) b.disabled = true;
    }
    if (g.installed || g.have > 0) button('eng_remove', 'engineRemove');

    row.append(name, size, state, bar, detail, memberList(group), actions);
    list.append(row);
  }
  handPanel(groups);
}

// The engines installed now, as one text to compare.
function installedIds() {
  return Object.entries(status).filter(([id, e]) => !id.startsWith('_') && e?.installed === true).map(([id]) => id).sort().join(' ');
}

export function wireEngines() {
  let pending = null;
  on('engine', (ev) => {
    if (typeof ev.group === 'string') live.set(ev.group, ev);
    if (ev.state === 'done' || ev.state === 'removed') live.delete(ev.group);
    // One redraw for a burst of events.
    if (!pending) {
      pending = setTimeout(async () => {
        pending = null;
        const had = installedIds();
        await renderEngines();
        // An engine placed in the engines folder by hand ("folder") tells the rest of the page
        // when what is installed changed.
        const placed = ev.state === 'folder' && installedIds() !== had;
        if (placed || ev.state === 'done' || ev.state === 'removed' || ev.state === 'fileDone') {
          for (const fn of listeners) fn(status);
        }
      }, 100);
    }
  });
}
