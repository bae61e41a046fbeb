// A scripted stand-in for the transport the native side injects: records
// every invocation, answers from a script (a value, a function of the
// arguments, or a rejection) and fires events at the page's listeners. As
// the native side, it knows only the commands and events of the bridge's
// list, and a command's listed arguments: any other name or key, or a
// required argument left out, is refused (and the test fails with it).
import bridge from '../src/shared/bridge.json';

const EVENT_OPERATIONS = new Set(['fw:event.listen', 'fw:event.unlisten', 'fw:event.emit', 'fw:event.emit_to']);

/** Why the bridge would refuse `name` with `args`, or null. */
function unlistedName(name, args) {
  if (name.startsWith('fw:')) {
    if (EVENT_OPERATIONS.has(name) && !bridge.events.includes(args?.event)) return `event \`${args?.event}\` is not in the bridge's list`;
    return null;
  }
  if (!Object.hasOwn(bridge.commands, name)) return `command \`${name}\` is not in the bridge's list`;
  const listed = bridge.commands[name].args;
  for (const key of Object.keys(args ?? {})) {
    if (!Object.hasOwn(listed, key)) return `\`${key}\` is not an argument of \`${name}\` in the bridge's list`;
  }
  for (const [key, type] of Object.entries(listed)) {
    if (!/ or (missing|null)$/.test(type) && args?.[key] === undefined) return `\`${name}\` needs \`${key}\``;
  }
  return null;
}

export function installFakeIpc({ answers = {}, failures = {}, label } = {}) {
  const calls = [];
  const listeners = new Map();
  let nextId = 1;
  const ipc = {
    calls,
    listeners,
    invoke(name, args) {
      calls.push({ name, args });
      const unlisted = unlistedName(name, args);
      if (unlisted) throw new Error(`fake bridge: ${unlisted}`);
      if (name in failures) return Promise.reject(failures[name]);
      const answer = answers[name];
      try {
        return Promise.resolve(typeof answer === 'function' ? answer(args) : (answer ?? null));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    addListener(event, fn) {
      if (!bridge.events.includes(event)) throw new Error(`fake bridge: event \`${event}\` is not in the bridge's list`);
      const id = nextId++;
      listeners.set(id, { event, fn });
      return id;
    },
    removeListener(id) {
      listeners.delete(id);
    },
    dispatch(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.fn(payload);
    },
    /** Answers `name` with `value` (or a function of the arguments) from now on. */
    answer(name, value) {
      delete failures[name];
      answers[name] = value;
    },
    /** Rejects `name` with `error` from now on. */
    reject(name, error) {
      failures[name] = error;
    },
    /** The names of the commands invoked so far, in order. */
    names() {
      return calls.map((c) => c.name);
    },
    /** Payloads the page emitted as `event`, in order. */
    emitted(event) {
      return calls.filter((c) => c.name === 'fw:event.emit' && c.args.event === event).map((c) => c.args.payload);
    },
    /** Events the page listens to natively, in the order it asked. */
    listened() {
      return calls.filter((c) => c.name === 'fw:event.listen').map((c) => c.args.event);
    },
  };
  if (label !== undefined) ipc.label = label;
  window.__TAVRIN_IPC__ = ipc;
  return ipc;
}

export function removeFakeIpc() {
  delete window.__TAVRIN_IPC__;
}
