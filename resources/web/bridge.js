// The page's side of the bridge: call(op, args) answers with the parsed reply; on(kind, fn)
// subscribes to events that the studio pushes through OTB.event. Outside the studio (a plain
// browser) a small stand-in answers, so the page can be opened and tested on its own.

const native = window.webkit?.messageHandlers?.ot ?? null;
const subscribers = new Map();

export const inStudio = native !== null;

// `args` may come as its JSON text already, or as the pieces of that text in order (a long
// book's, made a slice at a time): the pieces go as they are, and the studio joins them, so the
// page never holds the whole text a second time beside them.
export async function call(op, args = {}) {
  const given = typeof args === 'string' || Array.isArray(args);
  const text = native
    ? await native.postMessage({ op, args: given ? args : JSON.stringify(args) })
    : await mockReply(op, given ? JSON.parse([args].flat().join('')) : args);
  if (text === null || text === undefined) return null;
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    return null;
  }
  // A request the studio refused unread, or a book it would not store, is told in the log.
  if (reply?.ok === false && (reply.reason === 'badArgs' || typeof reply.refused === 'string')) {
    // Told apart in the log by the op (cmd) and by the value named (group).
    const field = typeof reply.field === 'string' ? reply.field : '';
    deliver({ event: 'refused', op, cmd: op, group: field, reason: reply.reason ?? reply.refused, field });
  }
  return reply;
}

// Whether the studio took every one of the `sent` jobs a queueing op ("synth") was given: a
// reply that queued fewer (none, for a request it could not read) is no success.
export function queuedAll(reply, sent) {
  return reply?.ok === true && (reply.queued === undefined || reply.queued === sent);
}

export function on(kind, fn) {
  if (!subscribers.has(kind)) subscribers.set(kind, new Set());
  subscribers.get(kind).add(fn);
  return () => subscribers.get(kind).delete(fn);
}

function deliver(event) {
  if (!event || typeof event !== 'object') return;
  for (const kind of [event.event, '*']) {
    for (const fn of subscribers.get(kind) ?? []) {
      try {
        fn(event);
      } catch (err) {
        console.error('event handler failed', err);
      }
    }
  }
}

window.OTB = { event: deliver };

// --- Stand-in for a plain browser ---
const mockPrefsKey = 'ov.prefs.v1';
// A test may set window.OVMock = {replies: {op: reply or function of the args}}: its replies
// win, and every call is kept in OVMock.calls.
async function mockReply(op, args) {
  const mock = window.OVMock;
  if (mock && typeof mock === 'object') {
    (mock.calls ??= []).push({ op, args: JSON.parse(JSON.stringify(args ?? {})) });
    if (mock.replies && Object.hasOwn(mock.replies, op)) {
      const r = mock.replies[op];
      // A function may answer later (a promise), as the studio does.
      return JSON.stringify(typeof r === 'function' ? await r(args) : r);
    }
  }
  switch (op) {
    case 'ready':
    case 'bookOpen':
      return '{"ok":true}';
    case 'appInfo':
      return JSON.stringify({ platform: 'browser', version: '0', appleSilicon: false, threads: 2,
                              booksDir: '', enginesDir: '' });
    case 'prefsGet':
      return localStorage.getItem(mockPrefsKey) ?? '{}';
    case 'prefsSet':
      localStorage.setItem(mockPrefsKey, JSON.stringify(args));
      return '{"ok":true}';
    case 'soundList':
      return JSON.stringify({ music: ['calm', 'hopeful', 'mystery', 'lullaby', 'suspense', 'oud'],
                              ambience: ['rain', 'storm', 'wind', 'ocean', 'fire', 'night', 'river', 'birds'],
                              effects: ['knock', 'thunder', 'bell', 'magic', 'whoosh', 'heartbeat', 'clock', 'page',
                                        'steps', 'gong', 'sting'] });
    case 'soundPath':
      return '{"path":"","ok":false}';
    default:
      return '{"ok":false,"error":"unknown op"}';
  }
}
