// The activity log: every event the studio pushes, newest first, kept to the last few hundred.
import { on } from '../bridge.js';
import { t } from '../i18n.js';

const keep = 300;

export function startLog() {
  const list = document.getElementById('event-log');
  const showEmpty = () => {
    if (list.children.length === 0) {
      const li = document.createElement('li');
      li.className = 'log-empty';
      li.dataset.i18n = 'logEmpty';
      li.textContent = t('logEmpty');
      list.append(li);
    }
  };
  showEmpty();
  document.getElementById('log-clear').addEventListener('click', () => {
    list.replaceChildren();
    showEmpty();
  });
  on('*', (event) => {
    list.querySelector('.log-empty')?.remove();
    const li = document.createElement('li');
    li.className = `log-entry state-${String(event.state ?? 'none').replace(/[^a-z]/gi, '')}`;
    li.dataset.testid = 'event-log-entry';
    const time = document.createElement('time');
    time.textContent = new Date().toLocaleTimeString();
    const kind = document.createElement('strong');
    kind.textContent = String(event.event ?? '?');
    const body = document.createElement('code');
    body.dir = 'ltr';
    body.textContent = JSON.stringify(event);
    li.append(time, kind, body);
    list.prepend(li);
    while (list.children.length > keep) list.lastElementChild.remove();
  });
}
