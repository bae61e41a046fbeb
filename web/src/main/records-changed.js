// Word that the pending queue or the history changed outside the history
// panel (a recording staged, counted, delivered or taken off the queue).
// Calls within 50 ms reach the listeners once. Main thread of the page.
const COALESCE_MS = 50;
const listeners = [];
let timer;

export function onRecordsChanged(listener) {
  listeners.push(listener);
}

export function recordsChanged() {
  if (timer !== undefined) return;
  timer = setTimeout(() => {
    timer = undefined;
    for (const listener of listeners) {
      try {
        Promise.resolve(listener()).catch(() => {});
      } catch {
        // A listener's failure stays with it.
      }
    }
  }, COALESCE_MS);
}
