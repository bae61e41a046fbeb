// A scripted stand-in for the transport the native side injects.
export function installFakeIpc({ answers = {}, failures = {}, label } = {}) {
  const calls = [];
  const listeners = new Map();
  let nextId = 1;
  const ipc = {
    calls,
    listeners,
    invoke(name, args) {
      calls.push({ name, args });
      if (name in failures) return Promise.reject(failures[name]);
      const answer = answers[name];
      return Promise.resolve(typeof answer === 'function' ? answer(args) : (answer ?? null));
    },
    addListener(event, fn) {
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
  };
  if (label !== undefined) ipc.label = label;
  window.__TAVRIN_IPC__ = ipc;
  return ipc;
}

export function removeFakeIpc() {
  delete window.__TAVRIN_IPC__;
}
