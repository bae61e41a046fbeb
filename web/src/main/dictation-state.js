// Module state of the main page that the dictation controller, the delivery
// and the features built on them share. One copy per page load; everything
// runs on the page's one script thread.
import { emitTo } from '../fw/event.js';

export const state = {
  /** "idle" or "recording"; written only by setDictationState. */
  dictationState: 'idle',
  /** Request id (random UUID) of the recording under way, or null. */
  currentRequestId: null,
  previewText: '',
  previewGeneration: 0,
  previewsInFlight: 0,
  previewTickCount: 0,
  /** performance.now() at the start of the recording under way. */
  recordingStartedAt: 0,
  chunkCursor: 0,
  chunkSeq: 0,
  chunkOverlap: 0,
  chunkAccepted: false,
  chunkInFlight: false,
  /** Request ids of the deliveries under way. */
  inflightDeliveries: new Set(),
  /** Request id → "processing" | "done". */
  chipStatuses: new Map(),
  /** Pending ids staged by the deliveries under way. */
  stagedPendingIds: new Set(),
  /** Counts the calls of setOverlayVisible; only the latest may finish. */
  overlayTicket: 0,
};

// Operations of the features that build on the dictation: the concurrency
// preflight and the plan view, the preview configuration, the chip and the
// pending badge. main.js installs them with installHooks (the features import
// the dictation, so the dictation cannot import them); until then the
// dictation runs without them. The set of names is fixed.
export const hooks = Object.seal({
  preflightConcurrency: async () => {},
  refreshPreviewConfig: async () => {},
  emitChipUpdate: async () => {},
  refreshPendingBadge: async () => {},
  renderBilling: async () => {},
  /** Shows a service notice (an object with a text `id`). */
  showNotice: () => {},
});

/** Installs every hook at once; an unknown, missing or non-function one throws. */
export function installHooks(installed) {
  const names = Object.keys(hooks);
  for (const name of Object.keys(installed)) {
    if (!names.includes(name)) throw new Error(`unknown hook ${name}`);
  }
  for (const name of names) {
    if (typeof installed[name] !== 'function') throw new TypeError(`hook ${name} is not a function`);
  }
  Object.assign(hooks, installed);
}

/** Starts a hook without waiting for it; its failure stays with it. Anything but a function throws. */
export function startHook(hook) {
  if (typeof hook !== 'function') throw new TypeError('startHook needs a function');
  try {
    Promise.resolve(hook()).catch(() => {});
  } catch {
    // A hook that throws at once is ignored like one that rejects.
  }
}

/** Tells the overlay how many deliveries are under way; a failed send is ignored. */
export function emitInflightCount() {
  try {
    emitTo('overlay', 'overlay-inflight', { count: state.inflightDeliveries.size }).catch(() => {});
  } catch {
    // No bridge: nothing to tell.
  }
}

/** The preview configuration in use (seconds); the compiled defaults until the service sends its own. */
export const previewConfig = {
  window_sec: 7,
  first_tick_sec: 1,
  fast_step_sec: 2,
  fast_until_sec: 10,
  tick_sec: 5,
};
