// Command bridge of the native side. The backend injects the transport
// `window.__TAVRIN_IPC__` before any page script runs:
//   invoke(name, args, {binary}) -> Promise (JSON answer, or a plain error string)
//   addListener(event, fn) -> id, removeListener(id)
// and calls its dispatch(event, payload) to deliver events.

function transport() {
  const ipc = globalThis.window?.__TAVRIN_IPC__;
  if (!ipc) throw new Error('native bridge is not available');
  return ipc;
}

/**
 * Calls a native command; resolves with its answer, rejects with its error
 * text. Byte arrays go both ways as Uint8Array (WAV files, PCM chunks).
 */
export function invoke(cmd, args = {}) {
  let ipc;
  try {
    ipc = transport();
  } catch (e) {
    return Promise.reject(String(e.message));
  }
  return ipc.invoke(cmd, args, { binary: true });
}

/** The transport itself, for the event module. */
export function ipc() {
  return transport();
}
