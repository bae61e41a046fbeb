// Dictation controller of the main page: hotkey presses start and stop
// recordings, the overlay window follows them, and every finished recording
// goes to the delivery, which runs in the background.
//
// Presses and cancels run one after another: a press that arrives while a
// start or stop is under way waits for it and then acts on the state it left,
// so at most one start or stop runs at a time and the state always matches the
// native recorder.
import * as native from '../shared/commands.js';
import { emitTo } from '../fw/event.js';
import { getAllWindows } from '../fw/window.js';
import { showKeyText, translate } from '../shared/i18n.js';
import { refusalOf } from '../shared/refusals.js';
import { failureText, log } from './log.js';
import { logTranscriptionEvent } from './service.js';
import { showToast } from './toast.js';
import { deliverRecording, prepareDelivery } from './delivery.js';
import { pushOverlayStyle } from './overlay-style.js';
import { hooks, previewConfig, startHook, state } from './dictation-state.js';
import { createStatusPulse } from './status-pulse.js';

/** Recordings with fewer WAV bytes than this are dropped at stop. */
export const MIN_WAV_BYTES = 4000;
export const START_RETRY_WAIT_MS = 400;
export const OVERLAY_SHOW_SETTLE_MS = 16;
export const OVERLAY_HIDE_DELAY_MS = 220;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Sends the state to the overlay; a failure is not handled. */
export function sendOverlayState(dictation, text, debug) {
  const payload = { state: dictation, text };
  if (debug !== undefined) payload.debug = debug;
  emitTo('overlay', 'overlay-state', payload).catch(() => {});
}

// The status dot's pulse, made for the dot on the page.
let pulse = null;

export function setDictationState(next) {
  state.dictationState = next;
  const status = document.getElementById('status');
  if (status) {
    status.className = `status status--${next}`;
    const label = status.querySelector('.status__label');
    if (label) showKeyText(label, `status_${next}`);
    const dot = status.querySelector('.status__dot');
    if (dot && pulse?.dot !== dot) {
      pulse?.stop();
      pulse = { dot, ...createStatusPulse(dot) };
    }
    if (next === 'recording') pulse?.start();
    else pulse?.stop();
  }
  sendOverlayState(next, state.previewText);
}

/**
 * Shows or hides the overlay window; only the latest call finishes. Never
 * fails. A hide's window goes 220 ms after the overlay has been told, or as
 * soon as `soon` settles, and not before `until` has settled (promises that
 * do not reject).
 */
export async function setOverlayVisible(show, until, soon) {
  const ticket = ++state.overlayTicket;
  const superseded = () => ticket !== state.overlayTicket;
  try {
    const windows = await getAllWindows();
    const overlay = windows.find((w) => w.label === 'overlay');
    if (!overlay) {
      log(`overlay window NOT FOUND (have: ${windows.map((w) => w.label).join(',')})`);
      return;
    }
    if (show) {
      await overlay.show();
      try {
        await native.configureOverlay();
      } catch (e) {
        log(`configure_overlay failed: ${failureText(e)}`);
      }
      if (superseded()) return;
      log('overlay shown');
      await sleep(OVERLAY_SHOW_SETTLE_MS);
      if (superseded()) return;
      await emitTo('overlay', 'overlay-visible', true);
    } else {
      await emitTo('overlay', 'overlay-visible', false);
      await Promise.all([soon ? Promise.race([sleep(OVERLAY_HIDE_DELAY_MS), soon]) : sleep(OVERLAY_HIDE_DELAY_MS), until]);
      if (superseded()) {
        log('overlay hide superseded by a newer show — skipping hide');
        return;
      }
      await overlay.hide();
      log('overlay hidden');
    }
  } catch (e) {
    log(`overlay toggle failed: ${failureText(e)}`);
  }
}

async function ignoring(promise) {
  try {
    return await promise;
  } catch {
    return undefined;
  }
}

function releaseTarget(requestId) {
  return ignoring(native.cancelTarget(requestId));
}

export async function startDictation() {
  if (await ignoring(native.isRecording())) await ignoring(native.stopRecording());

  state.previewText = '';
  state.previewGeneration = 0;
  state.previewsInFlight = 0;
  state.previewTickCount = 0;
  state.recordingStartedAt = performance.now();

  const requestId = crypto.randomUUID();
  state.currentRequestId = requestId;
  state.chunkCursor = 0;
  state.chunkSeq = 0;
  state.chunkOverlap = 0;
  state.chunkAccepted = false;
  state.chunkInFlight = false;

  // Set once the recorder has refused twice: the toast names the microphone.
  let microphone = null;
  try {
    const target = await native.captureTarget(requestId);
    log(`target captured: "${target?.window_title ?? ''}" (pid=${target?.pid ?? '?'})`);
    try {
      await native.startRecording(false);
    } catch {
      await sleep(START_RETRY_WAIT_MS);
      try {
        await native.startRecording(false);
      } catch (e) {
        microphone = refusalOf(e) === 'no_microphone' ? 'toast_record_start_no_mic' : 'toast_record_start_mic_failed';
        throw e;
      }
    }
    setDictationState('recording');
    await setOverlayVisible(true);
    pushOverlayStyle();
    startHook(hooks.preflightConcurrency);
    startHook(hooks.refreshPreviewConfig);
    log('recording started');
    logTranscriptionEvent({
      event: 'recording_start_ramp',
      sid: requestId.slice(0, 8),
      first_tick_sec: previewConfig.first_tick_sec,
      fast_step_sec: previewConfig.fast_step_sec,
      fast_until_sec: previewConfig.fast_until_sec,
      tick_sec: previewConfig.tick_sec,
      window_sec: previewConfig.window_sec,
    });
  } catch (e) {
    log(`start failed: ${failureText(e)}`);
    state.currentRequestId = null;
    setDictationState('idle');
    await ignoring(native.stopRecording());
    await releaseTarget(requestId);
    showToast({
      kind: 'error',
      title: translate('toast_record_start_failed'),
      ...(microphone ? { message: translate(microphone) } : {}),
    });
  }
}

export async function stopDictation() {
  state.previewGeneration += 1;
  const requestId = state.currentRequestId ?? crypto.randomUUID();
  state.currentRequestId = null;

  // Every outcome of the stop hides the overlay, so its fade-out starts while
  // the recording closes; the window goes once the stop has answered. The
  // delivery starts as soon as the stop has answered, beside the fade: a text
  // ready before the fade has ended cuts it short, and the paste comes once
  // the window has gone.
  let wav = null;
  const stopped = native.stopRecording().then(
    (bytes) => {
      const length = bytes?.length ?? 0;
      log(`captured ${length} bytes WAV total`);
      if (length < MIN_WAV_BYTES) log('too short — skipping');
      else wav = bytes;
    },
    (e) => log(`stop_recording failed: ${failureText(e)}`),
  );
  let hideNow;
  const soon = new Promise((resolve) => (hideNow = resolve));
  const hidden = setOverlayVisible(false, stopped, soon);
  await stopped;
  if (wav !== null) {
    const overlayGone = () => {
      hideNow();
      return hidden;
    };
    deliverRecording(wav, requestId, prepareDelivery(wav, requestId, overlayGone));
  }
  await hidden;
  setDictationState('idle');
  if (wav === null) await releaseTarget(requestId);
}

async function cancelNow() {
  if (state.dictationState !== 'recording') return;
  state.previewGeneration += 1;
  const requestId = state.currentRequestId;
  state.currentRequestId = null;
  if (requestId) await releaseTarget(requestId);
  try {
    await native.stopRecording();
  } catch (e) {
    log(`cancel: stop_recording failed: ${failureText(e)}`);
  }
  state.previewText = '';
  await setOverlayVisible(false);
  setDictationState('idle');
  log('recording cancelled by user');
  showToast({ kind: 'info', title: translate('toast_recording_cancelled') });
}

// The tail of the queue of presses and cancels.
let queue = Promise.resolve();

function inTurn(step) {
  const run = queue.then(step);
  queue = run.catch((e) => log(`dictation step failed: ${failureText(e)}`));
  return queue;
}

// The recording under way lost its microphone: it stops as a second press
// would stop it, and what it captured is delivered. Only the recording the
// native side names; one that has ended meanwhile is left alone.
async function microphoneLostNow(requestId) {
  if (state.dictationState !== 'recording') return;
  if (requestId && requestId !== state.currentRequestId) return;
  log('microphone lost — stopping the recording');
  showToast({
    kind: 'warn',
    title: translate('toast_mic_lost_title'),
    message: translate('toast_mic_lost_msg'),
    durationMs: 8000,
  });
  await stopDictation();
}

/** One hotkey press: starts a recording when idle, stops it when recording. */
export function toggleDictation() {
  return inTurn(() => (state.dictationState === 'idle' ? startDictation() : stopDictation()));
}

/** The overlay's cancel: drops the recording under way, if any. */
export function cancelDictation() {
  return inTurn(cancelNow);
}

/** `microphone-lost` {requestId}: the microphone of that recording went away. */
export function microphoneLost(requestId) {
  return inTurn(() => microphoneLostNow(requestId));
}
