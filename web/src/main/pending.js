// Pending retry and chip feed: passes over the pending queue that send its
// recordings again (clipboard only, never pasted), the updates that show,
// hide and fill the chip window, and the main window's pending badge. The
// recordings held in memory (held.js) count as queued: passes send them
// under the same rules, and the chip and the badge show them.
//
//   retryPending({includeCached})  one pass; never fails towards its trigger
//   uploadPending(wav, style) -> {clean, raw}, or a failure with its kind;
//                                the billing row is refreshed after each upload the service took
//   emitChipUpdate(), showChipOnce(), refreshPendingBadge()  never fail
//
// A pass sends no chip update of its own: the chip shows the queue as the
// last delivery left it. Only a pass that took recordings off the queue
// updates it once at its end (not during the chip's first show), so that the
// chip never shows a queue that is gone.
//   claimPendingSend(id), releasePendingSend(id)  one sender per queued recording
//   pendingSendsRunning()  a pass or a send under way
import * as native from '../shared/commands.js';
import { emitTo } from '../fw/event.js';
import { tf, translate } from '../shared/i18n.js';
import { failureText, log } from './log.js';
import { ServiceError, isNetworkFailure, statusError, streamError } from './errors.js';
import { authenticatedRequest, logTranscriptionEvent } from './service.js';
import { getSessionToken } from './session.js';
import { showToast } from './toast.js';
import { writeClipboardText } from './clipboard-text.js';
import { recordsChanged } from './records-changed.js';
import { DELIVERY, clipboardReplaced, newestOf, noteClipboardToast } from './standing-toasts.js';
import { readJsonLines } from './transcribe.js';
import { isLimitFailure, recordHistory } from './delivery.js';
import { hooks, startHook, state } from './dictation-state.js';
import { uploadBody, uploadInit, wavPart } from './upload-body.js';
import { bumpHeld, heldEntries, heldWav, isHeld, keepHeldOnDisk } from './held.js';

export const PENDING_UPLOAD_ABORT_MS = 120000;
export const CHIP_SHOW_SETTLE_MS = 60;
export const CHIP_FIRST_SHOW_MS = 2500;
/** The failed stage the native side marks a queued piece of a recording with. */
export const INCOMPLETE_STAGE = 'incomplete';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A pass is under way; a trigger meanwhile is dropped.
let retryRunning = false;
// showChipOnce has run in this page load.
let chipShown = false;
// The chip's first show is on screen; its own update ends it.
let firstShowRunning = false;
// Pending ids that a pass or the history panel is sending now.
const sending = new Set();

/**
 * Claims a queued recording for one sender (a pass, or the history panel's
 * retry or cancel). False while a delivery (stagedPendingIds) or another
 * sender already has it; a true claim holds until releasePendingSend.
 */
export function claimPendingSend(id) {
  if (state.stagedPendingIds.has(id) || sending.has(id)) return false;
  sending.add(id);
  return true;
}

export function releasePendingSend(id) {
  sending.delete(id);
}

/** True while a pass runs or a queued recording is being sent. */
export function pendingSendsRunning() {
  return retryRunning || sending.size > 0;
}

async function ignoring(promise) {
  try {
    await promise;
  } catch {
    // Failures of these calls change nothing.
  }
}

/**
 * Sends one queued recording again: the whole WAV, one 120 s time limit, no
 * polling. A stream that ends with neither "done" nor "raw" fails (kind
 * "stream", not network-type): the recording stays queued and counted, and a
 * pass goes on to the next one.
 */
export async function uploadPending(wav, style) {
  const form = uploadBody([
    ['audio', wavPart(wav, 'pending.wav')],
    ['postprocess', 'true'],
    ...(style ? [['style', style]] : []),
  ]);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PENDING_UPLOAD_ABORT_MS);
  let transcribed = false;
  try {
    const response = await authenticatedRequest('/transcribe?stream=1', {
      method: 'POST',
      ...uploadInit(form),
      signal: controller.signal,
    });
    if (!response.ok) throw statusError(response.status, await response.text());
    // The service took the audio: the plan's usage may have changed.
    transcribed = true;
    if (!response.body) throw new ServiceError('no response body', 'stream');
    let raw = '';
    let rawCame = false;
    let clean = '';
    const done = await readJsonLines(response.body.getReader(), (obj) => {
      const text = obj.text == null ? null : String(obj.text);
      switch (obj.type) {
        case 'raw':
          raw = text ?? '';
          rawCame = true;
          return false;
        case 'done':
          clean = (text ?? raw).trim();
          return true;
        case 'error':
          throw streamError(obj.message);
        default:
          return false;
      }
    });
    if (!done && !rawCame) throw new ServiceError('stream ended without a result', 'stream');
    return { clean: clean !== '' ? clean : raw, raw };
  } finally {
    clearTimeout(timer);
    if (transcribed) startHook(hooks.renderBilling);
  }
}

// One queued recording delivered or found empty; the history record takes it
// off the queue. `pass.delivered` counts the texts this pass put on the
// clipboard: from the second on, one toast says the last is there and all
// are in the history.
async function deliverEntry(entry, wav, { clean, raw }, pass) {
  const style = entry.style ?? '';
  if (clean.trim() === '') {
    await recordHistory(entry.id, wav, style, raw, '', 'cancelled', 'retry');
    return;
  }
  await writeClipboardText(clean); // a failure of both: the toast still comes
  clipboardReplaced();
  await recordHistory(entry.id, wav, style, raw, clean, 'delivered', 'retry');
  log(`pending ${entry.id} delivered (${clean.length} chars)`);
  if (isIncomplete(entry)) {
    noteIncomplete(entry.id, clean);
    return;
  }
  pass.delivered += 1;
  const many = pass.delivered > 1;
  const toast = showToast({
    kind: 'success',
    title: many ? tf('toast_pending_delivered_many_title', { n: pass.delivered }) : translate('toast_pending_delivered_title'),
    message: translate(many ? 'toast_pending_delivered_many_msg' : 'toast_pending_delivered_msg'),
    durationMs: null,
  });
  noteClipboardToast(newestOf(DELIVERY, toast));
}

/** A queue entry of what the disk took of a recording before it refused the rest. */
export const isIncomplete = (entry) => entry?.failed_stage === INCOMPLETE_STAGE;

/**
 * The text of an incomplete recording is on the clipboard: marked as a
 * partial text is (the transcription log's partial_clipboard record, a warn
 * toast saying that the end of the recording is missing), never as the
 * whole recording's.
 */
export function noteIncomplete(id, text) {
  log(`pending ${id} was cut short by the disk — its text is incomplete (${text.length} chars)`);
  logTranscriptionEvent({ event: 'partial_clipboard', req_id: String(id).slice(0, 8), text_len: text.length, timed_out: false, incomplete: true });
  noteClipboardToast(showToast({
    kind: 'warn',
    title: translate('toast_incomplete_title'),
    message: translate('toast_incomplete_msg'),
    durationMs: null,
  }));
}

// Sends the entries one after another; returns when the pass is to end.
async function sendEntries(entries, includeCached) {
  const pass = { delivered: 0 };
  for (const entry of entries) {
    const id = String(entry?.id ?? '');
    const id8 = id.slice(0, 8);
    if (state.stagedPendingIds.has(entry.id)) {
      log(`retryPending skipping in-flight item ${id8}`);
      continue;
    }
    if (entry.status === 'cached' && !includeCached) {
      log(`retryPending skipping cached item ${id8} (manual retry only)`);
      continue;
    }
    if (state.dictationState !== 'idle') {
      log(`retryPending bailing mid-loop — state=${state.dictationState}`);
      return;
    }
    if (getSessionToken() === null) {
      log('retryPending ending pass — not signed in');
      return;
    }
    if (!claimPendingSend(entry.id)) {
      log(`retryPending skipping item ${id8} sent from the history panel`);
      continue;
    }
    try {
      if ((await sendEntry(entry, id, pass)) === 'end') return;
    } finally {
      releasePendingSend(entry.id);
    }
  }
}

// Sends one claimed entry; "end" when the pass is to end.
async function sendEntry(entry, id, pass) {
  let wav;
  let result;
  const memory = isHeld(entry.id);
  try {
    wav = memory ? heldWav(entry.id) : await native.pendingLoad(entry.id);
    result = await uploadPending(wav, entry.style ?? '');
  } catch (e) {
    const text = failureText(e);
    log(`pending retry ${id} failed: ${text}`);
    if (isLimitFailure(e)) {
      // The service is busy with other recordings: not this one's fault.
      log('retryPending ending pass — service busy, waiting for the next trigger');
      return 'end';
    }
    if (memory) bumpHeld(entry.id, text.slice(0, 120));
    else await ignoring(native.pendingBumpRetry(entry.id, text.slice(0, 120)));
    recordsChanged();
    if (isNetworkFailure(e) || e?.kind === 'session' || e?.kind === 'not-signed-in') return 'end';
    return 'next';
  }
  if (state.dictationState !== 'idle') {
    log(`retryPending got result but state=${state.dictationState} — leaving pending for next tick`);
    return 'end';
  }
  await deliverEntry(entry, wav, result, pass);
  return 'next';
}

/**
 * One pass over the pending queue (oldest first). Automatic passes send only
 * "pending" recordings; `includeCached` (a manual retry) sends "cached" ones
 * too. Skips recordings whose delivery is under way and gives way to a new
 * recording. Never fails.
 */
export async function retryPending({ includeCached = false } = {}) {
  if (retryRunning || getSessionToken() === null) return;
  if (state.dictationState !== 'idle') {
    log(`retryPending deferred — state=${state.dictationState}`);
    return;
  }
  retryRunning = true;
  let listed = null;
  try {
    // Recordings held in memory go to the disk first when it takes them now.
    await keepHeldOnDisk((id) => state.stagedPendingIds.has(id) || sending.has(id));
    const queuedNow = await queueEntries();
    if (queuedNow.length > 0) {
      listed = queuedNow.length;
      const entries = await withoutRecorded(queuedNow);
      if (entries.length > 0) {
        log(`retrying ${entries.length} pending record(s)`);
        await sendEntries(entries, includeCached === true);
      }
    }
  } catch {
    // A failing pending_list ends the pass without a log line.
  } finally {
    retryRunning = false;
    const left = await pendingCount();
    if (listed !== null && left !== null && left < listed && !firstShowRunning) await emitChipUpdate();
  }
}

/**
 * The entries whose outcome is not in the history yet. One whose id is there
 * reached the user, but the page ended before it took it off the queue (the
 * history record comes first): it is taken off now, not sent again. A
 * history that cannot be read keeps every entry.
 */
async function withoutRecorded(entries) {
  let recorded;
  try {
    const history = await native.historyList();
    recorded = new Set((Array.isArray(history) ? history : []).map((h) => h?.id));
  } catch {
    return entries;
  }
  const left = [];
  for (const entry of entries) {
    if (isHeld(entry.id) || !recorded.has(entry.id) || state.stagedPendingIds.has(entry.id) || sending.has(entry.id)) {
      left.push(entry);
      continue;
    }
    log(`pending ${String(entry.id).slice(0, 8)} is in the history already: taken off the queue`);
    await ignoring(native.pendingDiscard(entry.id));
    recordsChanged();
  }
  return left;
}

/**
 * The queue on disk and the recordings held in memory, oldest first (a
 * failing pending_list fails).
 */
async function queueEntries() {
  const listed = await native.pendingList();
  const entries = [...(Array.isArray(listed) ? listed : []), ...heldEntries()];
  // A stable sort: the disk's order stays among equal times.
  return entries.sort((a, b) => (a?.created_at ?? 0) - (b?.created_at ?? 0));
}

/** Shows or hides the chip window and sends it the queue and the deliveries in flight. Never fails. */
export async function emitChipUpdate() {
  try {
    const entries = await queueEntries();
    const inflight = [...state.chipStatuses].map(([id, status]) => ({ id, status }));
    const visible = inflight.length > 0 || entries.length > 0;
    log(`[chip-diag] emitChipUpdate: visible=${visible} inflight=${JSON.stringify(inflight)} pending=${entries.length}`);
    await native.setChipVisible(visible);
    if (visible) await sleep(CHIP_SHOW_SETTLE_MS);
    log('[chip-diag] emitting chip-queue-update to chip window');
    const failed = (e) => log(`[chip-diag] emitTo chip FAILED: ${failureText(e)}`);
    try {
      // Signed out, the chip says that the queue waits for a sign-in.
      const signedIn = getSessionToken() !== null;
      emitTo('chip', 'chip-queue-update', { entries, inflight, signedIn }).catch(failed);
    } catch (e) {
      failed(e);
    }
  } catch (e) {
    log(`[chip-diag] emitChipUpdate ERROR: ${failureText(e)}`);
  }
}

/**
 * Shows the chip window once per page load for 2.5 s, then lets
 * emitChipUpdate decide. The chip shows with what it has to show, never as
 * an empty window: with nothing queued or in flight it is not shown at all.
 */
export async function showChipOnce() {
  if (chipShown) return;
  chipShown = true;
  firstShowRunning = true;
  try {
    const idle = state.chipStatuses.size === 0 && (await queueEntries()).length === 0;
    if (!idle) {
      await emitChipUpdate();
      await sleep(CHIP_FIRST_SHOW_MS);
    }
  } catch {
    // The update below decides again.
  } finally {
    firstShowRunning = false;
  }
  await emitChipUpdate();
}

/** The session changed: the chip says again whether the queue waits for a sign-in (not during its first show). */
export function chipFollowsSession() {
  if (chipShown && !firstShowRunning) emitChipUpdate();
}

/** Shows the pending row with the queue's size, or hides it when the queue is empty. Never fails. */
export async function refreshPendingBadge() {
  await pendingCount();
}

// Refreshes the badge; the queue's size, or null when it could not be read.
async function pendingCount() {
  let count;
  try {
    count = (await queueEntries()).length;
  } catch {
    // The row keeps what it showed.
    return null;
  }
  try {
    const row = document.getElementById('pending-row');
    if (row) {
      row.hidden = count === 0;
      row.title = translate('pending_hint');
      if (count > 0) document.getElementById('pending-badge').textContent = `${translate('pending_badge_prefix')} ${count}`;
    }
  } catch {
    // Ignored, as every failure of the badge.
  }
  return count;
}
