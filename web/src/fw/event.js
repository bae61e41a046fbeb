// Named events between the pages and the native side.
import { invoke, ipc } from './core.js';

/**
 * Listens to `event`; `handler` receives {event, payload}. Resolves with a
 * function that stops listening.
 */
export async function listen(event, handler) {
  const bridge = ipc();
  const id = bridge.addListener(event, (payload) => handler({ event, payload }));
  try {
    await invoke('fw:event.listen', { event });
  } catch (e) {
    bridge.removeListener(id);
    throw e;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    bridge.removeListener(id);
    invoke('fw:event.unlisten', { event }).catch(() => {});
  };
}

/** Like listen, but the handler runs for the first delivery only. */
export async function once(event, handler) {
  let unlisten = null;
  let fired = false;
  unlisten = await listen(event, (e) => {
    if (fired) return;
    fired = true;
    if (unlisten) unlisten();
    handler(e);
  });
  if (fired) unlisten();
  return unlisten;
}

/** Sends `event` to every page and native listener. */
export function emit(event, payload) {
  return invoke('fw:event.emit', { event, payload });
}

/** Sends `event` to the window labelled `target` only. */
export function emitTo(target, event, payload) {
  return invoke('fw:event.emit_to', { target, event, payload });
}
