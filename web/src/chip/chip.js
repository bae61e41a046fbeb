// Chip page: one line about finished recordings — how many are being
// processed (with a live snippet when there is one), that a text was
// inserted, or how many wait in the queue — and a retry button for the queue.
// Everything it shows comes from the main page's events; everything it does
// goes back to the main page as events. Its texts are those of the string
// table in the stored interface language, drawn again on `apply-lang`.
import { emitTo, listen } from '../fw/event.js';
import { applyTranslations, loadUiLang, tf, translate } from '../shared/i18n.js';
import { trackWindowHidden } from '../shared/window-hidden.js';

const loadedAt = performance.now();
const textEl = document.getElementById('chip-text');
const retryBtn = document.getElementById('chip-retry-btn');

const page = {
  /** PendingMeta records of the last queue received. */
  entries: [],
  /** [{id, status: "processing" | "done"}] of the last update. */
  inflight: [],
  /** A retry was requested and no queue has arrived since. */
  retrying: false,
  /** Request id → last preview snippet. */
  previews: new Map(),
  /** False while nobody is signed in on the main page: the queue waits for a sign-in. */
  signedIn: true,
};

/** Writes one line to the console and to the main page's diagnostic log. */
function log(text) {
  const line = `[chip +${Math.round(performance.now() - loadedAt)}ms] ${text}`;
  console.log(line);
  try {
    emitTo('main', 'chip-log', { msg: line }).catch(() => {});
  } catch {
    // No bridge: the console has it.
  }
}

// Plural forms by the exact count, as Russian needs them: 1, 2 to 4,
// anything else (the English texts of "few" and "many" are the same).
function pluralForm(n) {
  if (n === 1) return 'one';
  if (n >= 2 && n <= 4) return 'few';
  return 'many';
}

export function queueText(n) {
  return tf(`chip_queue_${pluralForm(n)}`, { n });
}

export function processingText(n) {
  return tf(`chip_processing_${pluralForm(n)}`, { n });
}

const isAllCached = (entries) =>
  entries.length > 0 && entries.every((e) => e?.status === 'cached' || Number(e?.retry_count) >= 3);

/** The text and state that the page state gives, first rule that applies. */
export function chipView({ entries, inflight, previews, signedIn = true }) {
  const processing = inflight.filter((i) => i?.status === 'processing');
  const done = inflight.filter((i) => i?.status === 'done');
  if (processing.length > 0) {
    const snippet = processing.length === 1 ? previews.get(processing[0].id) : undefined;
    const text = snippet ? `…${snippet}` : processingText(processing.length);
    return { text, state: 'processing', processing, done };
  }
  if (done.length > 0) return { text: translate('chip_inserted'), state: 'done', processing, done };
  if (entries.length > 0 && !signedIn) {
    return { text: tf('chip_wait_sign_in', { n: entries.length }), state: 'pending', processing, done, waiting: true };
  }
  if (entries.length > 0) {
    return { text: queueText(entries.length), state: isAllCached(entries) ? 'cached' : 'pending', processing, done };
  }
  return { text: '', state: 'empty', processing, done };
}

function render() {
  // The stored language is read at every render, so the button's label
  // follows it as the line does.
  applyTranslations();
  const view = chipView(page);
  // Service texts go in as text, never as markup.
  if (textEl) textEl.textContent = view.text;
  document.body.dataset.chipState = view.state;
  log(
    `render → state="${view.state}" text="${view.text}" inflight=${page.inflight.length}` +
      `(proc=${view.processing.length},done=${view.done.length}) entries=${page.entries.length}`,
  );
  const idle = view.processing.length === 0 && view.done.length === 0;
  if (retryBtn) {
    retryBtn.hidden = !(page.entries.length > 0 && idle) || view.waiting === true;
    retryBtn.disabled = page.retrying;
  }
  document.body.classList.toggle('is-retrying', page.retrying && page.inflight.length === 0);
}

function onQueueUpdate({ payload }) {
  const entries = Array.isArray(payload?.entries) ? payload.entries : [];
  const inflight = Array.isArray(payload?.inflight) ? payload.inflight : [];
  log(`chip-queue-update RECEIVED — inflight=${JSON.stringify(inflight)} entries=${entries.length}`);
  const ids = new Set(inflight.map((i) => i?.id));
  for (const id of [...page.previews.keys()]) if (!ids.has(id)) page.previews.delete(id);
  page.entries = entries;
  page.inflight = inflight;
  page.signedIn = payload?.signedIn !== false;
  page.retrying = false;
  render();
}

function onDeltaPreview({ payload }) {
  const id = payload?.requestId;
  if (id == null) return;
  page.previews.set(id, payload.text == null ? '' : String(payload.text));
  if (page.inflight.some((i) => i?.id === id && i.status === 'processing')) render();
}

function onRetryClick() {
  if (page.retrying) return;
  page.retrying = true;
  render();
  const undo = () => {
    page.retrying = false;
    render();
  };
  try {
    emitTo('main', 'chip-retry-all', {}).catch(undo);
  } catch {
    undo();
  }
}

log('page loaded — top-level script running');
log(`DOM refs: textEl=${textEl ? 'ok' : 'MISSING'}, retryBtn=${retryBtn ? 'ok' : 'MISSING'}`);
retryBtn?.addEventListener('click', onRetryClick);
log("calling listen('chip-queue-update') — IPC registration starting");
const registered = (async () => listen('chip-queue-update', onQueueUpdate))();
registered.then(
  () => {
    log('listen() IPC registration CONFIRMED — emitting chip-ready to main');
    (async () => emitTo('main', 'chip-ready', {}))().catch((e) => log(`chip-ready emit FAILED: ${e}`));
  },
  (e) => log(`listen() FAILED: ${e}`),
);
(async () => listen('chip-delta-preview', onDeltaPreview))().catch((e) => log(`listen(chip-delta-preview) FAILED: ${e}`));
(async () => listen('apply-lang', () => loadUiLang().then(() => render())))().catch((e) => log(`listen(apply-lang) FAILED: ${e}`));
log('initial render() call');
trackWindowHidden();
render();
requestAnimationFrame(() =>
  requestAnimationFrame(() => {
    document.body.classList.add('visible');
    log('rAF×2: body.visible added');
  }),
);
