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
// pending badge. main.js installs them (the features import the dictation, so
// the dictation cannot import them); until then the dictation runs without
// them.
export const hooks = {
  preflightConcurrency: async () => {},
  refreshPreviewConfig: async () => {},
  emitChipUpdate: async () => {},
  refreshPendingBadge: async () => {},
  renderBilling: async () => {},
  /** Shows a service notice (an object with a text `id`). */
  showNotice: () => {},
};

/** Starts a hook without waiting for it; its failure stays with it. */
export function startHook(name) {
  try {
    Promise.resolve(hooks[name]()).catch(() => {});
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
