// Engines: each download group with its size, state and progress, and Download, Cancel and
// Remove. The voice and text tools pick an arrived engine up without a restart: the studio
// rewires its clients, and this view tells the rest of the page through onEnginesChanged.
import { call, on } from '../bridge.js';
import { t, number } from '../i18n.js';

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
        return t('eng_error', ev.reason ?? '');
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
  const list = document.getElementById('engine-groups');
  if (!list) return;
  list.replaceChildren();
  for (const group of groupsOf(status)) {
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
    size.textContent = formatBytes(g.total);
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

    row.append(name, size, state, bar, detail, actions);
    list.append(row);
  }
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
        await renderEngines();
        if (ev.state === 'done' || ev.state === 'removed' || ev.state === 'fileDone') {
          for (const fn of listeners) fn(status);
        }
      }, 100);
    }
  });
}
