// Delivery of a finished recording: stage it in the pending queue, transcribe
// it (up to three attempts), put the text on the clipboard, paste it when it is
// complete and the only delivery in flight, record it in the history and take
// it off the queue. A failure is sorted into the error classes below, which
// choose the toast and what becomes of the queued recording.
import * as native from '../shared/commands.js';
import { tf, translate } from '../shared/i18n.js';
import { failureMessage, failureText, log } from './log.js';
import { logTranscriptionEvent } from './service.js';
import { paste } from './paste-consent.js';
import { wavDurationSec } from './wav-length.js';
import { mapDeprecatedStyle } from './style-name.js';
import { showToast } from './toast.js';
import { recordsChanged } from './records-changed.js';
import {
  DELIVERY, clipboardReplaced, endStanding, newestOf, noteClipboardToast, queued, standWhile,
} from './standing-toasts.js';
import { finalForm, transcribeFinal } from './transcribe.js';
import { emitInflightCount, hooks, startHook, state } from './dictation-state.js';
import { ServiceError, isNetworkError, isNetworkFailure } from './errors.js';
import { getSessionToken } from './session.js';
import { noteSignInNeeded } from './sign-in-wait.js';
import {
  bumpHeld, diskAccepted, diskRefused, forgetHeld, holdRecording, isHeld, keptAs, markHeldCached, releaseHeld,
} from './held.js';

export { isNetworkError } from './errors.js';

/** Waits before attempts 1, 2 and 3. */
export const ATTEMPT_WAITS_MS = [0, 1000, 4000];
export const CHIP_LINGER_SINGLE_MS = 1500;
export const CHIP_LINGER_SHARED_MS = 2800;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** {current, cap} from the JSON at the end of a concurrent-limit error, or undefined. */
export function parseConcurrentDetail(text) {
  const s = String(text ?? '');
  const at = s.indexOf('{');
  if (at < 0) return undefined;
  try {
    const { current, cap } = JSON.parse(s.slice(at));
    if (typeof current === 'number' && typeof cap === 'number') return { current, cap };
  } catch {
    // Not JSON: no detail.
  }
  return undefined;
}

export { wavDurationSec } from './wav-length.js';

const hasWord429 = (text) => /(^|\W)429(\W|$)/.test(text);
const isConcurrentLimit = (text) => /concurrent_limit_reached/i.test(text);

/**
 * What the error classes read of a failure: its text and message, and its
 * kind and fields when it carries them (errors.js). A failure without a kind
 * (a native command's error string, a foreign error) is sorted by its text.
 */
function failureOf(e) {
  return {
    text: failureText(e),
    message: failureMessage(e),
    kind: e?.kind,
    status: e?.status,
    code: e?.code,
    current: e?.current,
    cap: e?.cap,
    recoveryId: e?.recoveryId,
  };
}

/** {current, cap} of a concurrent-limit failure: its fields, or its text's for one without a kind. */
function concurrentDetail(f) {
  if (f.kind === undefined) return parseConcurrentDetail(f.text);
  return typeof f.current === 'number' && typeof f.cap === 'number' ? { current: f.current, cap: f.cap } : undefined;
}

/** The support id of a recoverable failure: its field, or its text's for one without a kind. */
function recoveryIdOf(f) {
  if (f.kind === undefined) return f.message.slice('poll_recoverable:'.length).trim();
  return String(f.recoveryId ?? '');
}

/** A concurrent-limit answer: its code, or its text for a failure without a kind. */
export function isConcurrentFailure(f) {
  return f.kind !== undefined ? f.code === 'concurrent_limit_reached' : isConcurrentLimit(f.text);
}

/** A 429 answer: its status, or "429" as a word in the text of a failure without a kind. */
export function isRateLimitFailure(f) {
  return f.kind !== undefined ? f.status === 429 : hasWord429(f.text);
}

/**
 * Appends the history record, then takes the recording off the queue (or
 * lets go of a held one). Never fails. The recording is taken off also when
 * the append fails: its outcome has reached the user, and a recording left
 * queued would be sent, and its text put on the clipboard, again. The user
 * is told once that the history cannot be kept.
 */
export async function recordHistory(givenId, wav, style, textRaw, textClean, status, source) {
  // A held recording that a quit kept on disk meanwhile is its queue entry now.
  const pendingId = keptAs(givenId) ?? givenId;
  const entry = {
    id: pendingId,
    created_at: Date.now(),
    duration_sec: wavDurationSec(wav),
    style,
    text_raw: textRaw,
    text_clean: textClean,
    status,
    source,
    device_label: '',
  };
  try {
    await native.historyAppend(entry);
    diskAccepted('history');
  } catch (e) {
    const text = failureText(e);
    log(`history_append failed (recording ${status}, taken off the queue): ${text}`);
    diskRefused('history', text);
  }
  endStanding(queued(givenId));
  endStanding(queued(pendingId));
  if (isHeld(pendingId)) {
    await releaseHeld(pendingId);
    recordsChanged();
    return;
  }
  try {
    await native.pendingDiscard(pendingId);
  } catch {
    // Already gone.
  }
  recordsChanged();
}

/** A concurrent-limit or 429 answer: the service is busy, not the recording at fault. */
export function isLimitFailure(e) {
  const f = failureOf(e);
  return isConcurrentFailure(f) || isRateLimitFailure(f);
}

// The error classes in their order; the first whose test matches wins: `kind`
// for a failure that carries its kind, `text` for one without. `queue` says
// what becomes of a staged recording.
const ERROR_CLASSES = [
  { name: 'network', kind: (f) => f.kind === 'network', text: (f) => isNetworkError(f.text), queue: 'cached' },
  { name: 'concurrent', kind: isConcurrentFailure, text: isConcurrentFailure, queue: 'cached' },
  { name: 'rate', kind: isRateLimitFailure, text: isRateLimitFailure, queue: 'cached' },
  // Nobody is signed in: nothing was sent, the recording waits for a sign-in,
  // whose first pass sends it.
  { name: 'signed-out', kind: (f) => f.kind === 'not-signed-in', text: (f) => /not signed in/i.test(f.text), queue: 'wait' },
  // A status error's own code, not digits anywhere in a body.
  {
    name: 'session',
    kind: (f) => f.kind === 'session' || f.status === 401,
    text: (f) => f.message.startsWith('401: ') || /session expired/i.test(f.text),
    queue: 'retry',
  },
  {
    name: 'quota',
    kind: (f) => f.kind === 'quota',
    text: (f) => f.message.startsWith('402: ') || /quota_exceeded/i.test(f.text),
    queue: 'history',
  },
  { name: 'timeout', kind: (f) => f.kind === 'timeout', text: (f) => f.text.includes('transcription_timeout'), queue: 'cached' },
  { name: 'poll', kind: (f) => f.kind === 'poll-failed', text: (f) => f.message === 'poll_failed', queue: 'cached' },
  {
    name: 'recoverable',
    kind: (f) => f.kind === 'recoverable',
    text: (f) => f.message.startsWith('poll_recoverable:'),
    queue: 'cached',
  },
  { name: 'other', kind: () => true, text: () => true, queue: 'cached' },
];

function errorClass(f) {
  return ERROR_CLASSES.find((c) => (f.kind !== undefined ? c.kind(f) : c.text(f)));
}

// The newest outcome of a delivery replaces the toast of the one before; an
// expired session and the month's limit are facts of the account.
function classToast(name, f, pendingId) {
  const toast = classToastOf(name, f, pendingId);
  return ['session', 'quota', 'signed-out'].includes(name) ? toast : newestOf(DELIVERY, toast);
}

function classToastOf(name, f, pendingId) {
  const staged = pendingId !== null;
  const warn = (title, msg, durationMs) => showToast({ kind: 'warn', title: translate(title), message: msg, durationMs });
  switch (name) {
    case 'network':
      // It speaks of this recording: it goes once the recording has left the queue.
      if (staged) return standWhile(queued(pendingId), warn('toast_offline_title', translate('toast_offline_msg'), null));
      return warn('toast_offline_no_pending');
    case 'concurrent': {
      const d = concurrentDetail(f);
      const detail = d ? ` (${d.current}/${d.cap})` : '';
      return warn('toast_concurrent_title', tf('toast_concurrent_msg', { detail }), null);
    }
    case 'rate':
      return warn('toast_rate_limit_title', translate('toast_rate_limit_msg'), null);
    case 'session':
      return warn('toast_session_expired');
    case 'signed-out':
      return noteSignInNeeded();
    case 'quota':
      return warn('toast_quota_title', translate('toast_quota_msg'), null);
    case 'timeout':
      return warn('toast_timeout_title', translate('toast_timeout_msg'), 6000);
    case 'poll':
      if (staged) return warn('toast_poll_failed_title', translate('toast_poll_failed_msg'), 6000);
      return warn('toast_poll_failed_retry');
    case 'recoverable': {
      const recoveryId = recoveryIdOf(f);
      const msg = recoveryId
        ? tf('toast_delivery_failed_id', { id: recoveryId.slice(0, 8) })
        : translate('toast_delivery_failed_support');
      return warn('toast_delivery_failed_title', msg, null);
    }
    default:
      return showToast({ kind: 'error', title: translate('toast_transcribe_error') });
  }
}

/** Writes the text with the page's own clipboard; true when that worked. */
async function webClipboardWrite(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

async function ignoring(promise) {
  try {
    await promise;
  } catch {
    // Failures of these calls change nothing.
  }
}

/**
 * What a stop hands to the delivery: the first upload's form (nothing is
 * sent or stored here; deliverRecording sends it) and `overlayGone`, which
 * ends the overlay's fade at once and answers a promise that does not reject
 * and settles once the overlay window has gone.
 */
export function prepareDelivery(wav, requestId, overlayGone) {
  const form = finalForm(wav, requestId);
  form.catch(() => {}); // the attempt that sends it reports its failure
  return { form, overlayGone };
}

/**
 * Delivers one finished recording. Never fails; runs beside new recordings.
 * `prepared` (from prepareDelivery): the first attempt's form, and the
 * overlay's hide, which the paste brings forward and waits for (the
 * keystroke goes to the window that has the focus once the overlay has gone).
 */
export async function deliverRecording(wav, requestId, prepared) {
  const id8 = requestId.slice(0, 8);
  const say = (text) => log(`[${id8}] ${text}`);
  let pendingId = null;
  // The recording held in memory while the disk refuses to stage it.
  let heldId = null;
  // Why the disk refused the staging; the user is told at the end unless a
  // later staging worked.
  let refusal = null;
  let style = '';

  // Staging; `again` is the second try of a delivery that ends without its text.
  const stage = async (again) => {
    let saving = false;
    try {
      try {
        style = mapDeprecatedStyle(await native.getStyle());
      } catch (e) {
        if (!again) throw e;
      }
      saving = true;
      pendingId = await native.pendingSave(wav, style);
      diskAccepted('recordings');
      state.stagedPendingIds.add(pendingId);
      say(`staged pending ${pendingId}`);
      recordsChanged();
      refusal = null;
      if (heldId !== null) {
        state.stagedPendingIds.delete(heldId);
        forgetHeld(heldId);
        heldId = null;
      }
    } catch (e) {
      const text = failureText(e);
      say(`pending_save failed (${again && heldId === null ? 'recording not kept' : 'continuing'}): ${text}`);
      if (saving && heldId === null) {
        heldId = holdRecording(wav, style);
        state.stagedPendingIds.add(heldId);
        say(`held in memory as ${heldId}`);
      }
      if (saving) refusal = text;
    }
  };
  // A held recording that a quit kept on disk meanwhile (held.js keptOnDisk)
  // is this delivery's queue entry from then on.
  const adoptKept = () => {
    const keptId = heldId === null ? undefined : keptAs(heldId);
    if (keptId === undefined) return;
    state.stagedPendingIds.delete(heldId);
    state.stagedPendingIds.add(keptId);
    pendingId = keptId;
    heldId = null;
    refusal = null;
  };
  // The id the history record and the queue rules use: staged or held.
  const queuedId = () => {
    adoptKept();
    return pendingId ?? heldId;
  };
  // Keeps the recording for a manual retry; `error`, the failure's text,
  // goes into its record as the cause the queue shows.
  const keepCached = async (error) => {
    adoptKept();
    if (pendingId === null) await stage(true);
    const cause = error === undefined ? undefined : error.slice(0, 120);
    if (pendingId !== null) {
      if (cause !== undefined) await ignoring(native.pendingBumpRetry(pendingId, cause));
      await ignoring(native.pendingMarkCached(pendingId));
    } else if (heldId !== null) {
      if (cause !== undefined) bumpHeld(heldId, cause);
      markHeldCached(heldId);
    }
    recordsChanged();
  };
  const releaseTarget = () => ignoring(native.cancelTarget(requestId));

  state.inflightDeliveries.add(requestId);
  emitInflightCount();
  state.chipStatuses.set(requestId, 'processing');
  startHook(hooks.emitChipUpdate);
  try {
    // The recording stays on disk as its stop left it until the queue holds
    // it, so the first upload does not wait for the staging: it goes out
    // first, and its answer is read once the staging has ended.
    const staging = Promise.resolve().then(() => stage(false));

    const began = performance.now();
    let result = null;
    let lastError = null;
    // Signed out, nothing is sent: the recording waits in the queue.
    const attempts = getSessionToken() === null ? 0 : ATTEMPT_WAITS_MS.length;
    if (attempts === 0) lastError = new ServiceError('not signed in', 'not-signed-in');
    for (let k = 1; k <= attempts; k++) {
      if (ATTEMPT_WAITS_MS[k - 1] > 0) await sleep(ATTEMPT_WAITS_MS[k - 1]);
      try {
        const first = k === 1 ? { answerAfter: staging, form: prepared?.form } : undefined;
        result = await transcribeFinal(wav, requestId, first);
        lastError = null;
        break;
      } catch (e) {
        lastError = e;
        const f = failureOf(e);
        if (isConcurrentFailure(f)) break;
        if (!isNetworkFailure(e) && !isRateLimitFailure(f)) break;
        say(`attempt ${k} failed (retryable): ${f.text.slice(0, 80)}`);
      }
    }
    await staging;

    try {
      if (lastError !== null) throw lastError;
      const text = result.text ?? '';
      const textRaw = result.textRaw ?? '';
      const timedOut = result.timedOut === true;
      const partial = result.partial === true;
      say(`transcribed in ${Math.round(performance.now() - began)}ms: "${text.slice(0, 80)}" timedOut=${timedOut}`);
      const single = state.inflightDeliveries.size === 1 && state.inflightDeliveries.has(requestId);
      const linger = single ? CHIP_LINGER_SINGLE_MS : CHIP_LINGER_SHARED_MS;

      if (text !== '') {
        let onClipboard = true;
        try {
          await native.clipboardSet(text);
          say(`clipboard written (${text.length} chars)`);
        } catch (e) {
          onClipboard = await webClipboardWrite(text);
          say(`clipboard_set failed: ${failureText(e)}`);
        }
        clipboardReplaced();
        if (partial) {
          say(`partial — clipboard only, no auto-paste (${text.length} chars)`);
          logTranscriptionEvent({ event: 'partial_clipboard', req_id: id8, text_len: text.length, timed_out: timedOut });
          await releaseTarget();
          await keepCached();
          noteClipboardToast(showToast({ kind: 'warn', title: translate('toast_partial_title'), message: translate('toast_partial_msg'), durationMs: 8000 }));
        } else if (single) {
          let pasted = true;
          try {
            await prepared?.overlayGone?.();
            await paste(text);
          } catch (e) {
            if (!onClipboard) throw e;
            pasted = false;
            say(`paste failed — clipboard only: ${failureText(e)}`);
            noteClipboardToast(showToast({ kind: 'warn', title: translate('toast_paste_failed_title'), message: translate('toast_paste_failed_msg'), durationMs: 8000 }));
          }
          if (pasted) {
            say(`pasted (${text.length} chars, timedOut=${timedOut})`);
            logTranscriptionEvent({ event: 'pasted', req_id: id8, text_len: text.length, timed_out: timedOut });
            if (timedOut) {
              showToast({ kind: 'warn', title: translate('toast_partial_inserted_title'), message: translate('toast_partial_inserted_msg'), durationMs: 5000 });
            }
          }
          await releaseTarget();
          if (queuedId() !== null) await recordHistory(queuedId(), wav, style, textRaw, text, 'delivered', 'live');
        } else {
          say(`clipboard only (${state.inflightDeliveries.size} in-flight)`);
          await releaseTarget();
          if (queuedId() !== null) await recordHistory(queuedId(), wav, style, textRaw, text, 'delivered', 'live');
        }
      } else {
        await releaseTarget();
        if (queuedId() !== null) await recordHistory(queuedId(), wav, style, textRaw, '', 'cancelled', 'live');
      }

      state.chipStatuses.set(requestId, 'done');
      startHook(hooks.emitChipUpdate);
      setTimeout(() => {
        state.chipStatuses.delete(requestId);
        startHook(hooks.emitChipUpdate);
      }, linger);
    } catch (e) {
      const failure = failureOf(e);
      say(`transcribe failed: ${failure.text}`);
      logTranscriptionEvent({ event: 'error', req_id: id8, error: failure.text.slice(0, 200) });
      const cls = errorClass(failure);
      if (cls.queue === 'cached') {
        await keepCached(failure.text);
      } else if (cls.queue === 'wait') {
        adoptKept();
        if (pendingId === null && heldId === null) await stage(true);
        recordsChanged();
      } else if (cls.queue === 'retry') {
        adoptKept();
        if (pendingId === null) await stage(true);
        if (pendingId !== null) {
          await ignoring(native.pendingBumpRetry(pendingId, failure.text.slice(0, 120)));
          recordsChanged();
        } else if (heldId !== null) {
          bumpHeld(heldId, failure.text.slice(0, 120));
        }
      } else {
        if (queuedId() !== null) await recordHistory(queuedId(), wav, style, result?.textRaw ?? '', '', 'cancelled', 'live');
      }
      // Held in memory or queued on disk, the recording gets the toast of its
      // failure, each time; that the disk refused it is told once more below
      // (once until the disk takes a write again).
      classToast(cls.name, failure, queuedId());
      await releaseTarget();
      state.chipStatuses.delete(requestId);
    }
  } finally {
    adoptKept();
    if (refusal !== null && pendingId === null) diskRefused('recordings', refusal);
    state.inflightDeliveries.delete(requestId);
    if (pendingId !== null) state.stagedPendingIds.delete(pendingId);
    if (heldId !== null) state.stagedPendingIds.delete(heldId);
    emitInflightCount();
    startHook(hooks.refreshPendingBadge);
    startHook(hooks.emitChipUpdate);
    startHook(hooks.renderBilling);
  }
}
