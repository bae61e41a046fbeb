// Final transcription of a finished recording: the streamed upload, its
// newline-delimited JSON answer with chip previews, and the result polling
// that recovers an answer cut off by the stream or by a time limit.
//
//   finalForm(wavBytes, requestId) -> Promise<Blob>
//     The upload's multipart body (the WAV, the stored style), built ahead
//     of the call.
//   transcribeFinal(wavBytes, requestId, {answerAfter, form}?) -> {text, textRaw, timedOut, partial?}
//     `answerAfter` (a promise) holds back everything after the request was
//     sent (its answer, its lines) until it has settled. `form` (a promise
//     from finalForm) is sent in place of a body built at the call.
//     `partial` is present (true) only when the text is known to be cut off.
//     Rejects with an Error whose message is "<status>: <body>",
//     "no response body", the service's error message or "transcribe error",
//     "poll_recoverable:<id>", "poll_failed",
//     "transcription_timeout: server did not respond within the time limit",
//     "not signed in" / "session expired", or with the platform's network
//     error itself; each carries its kind (errors.js).
//     A network failure after some text polls for the full result first, as
//     an answer that ended without "done" does.
//   pollResult(requestId) -> {status: 'done', text}
//                          | {status: 'error', recoverable, recovery_id}
//                          | {status: 'unknown'}
//     Never rejects.
import * as native from '../shared/commands.js';
import { emitTo } from '../fw/event.js';
import { translate, tf } from '../shared/i18n.js';
import { failureText, log } from './log.js';
import { ServiceError, asNetwork, isNetworkFailure, statusError, streamError } from './errors.js';
import { authenticatedRequest, languageQuery, logTranscriptionEvent } from './service.js';
import { mapDeprecatedStyle } from './style-name.js';
import { showToast } from './toast.js';
import { uploadBody, uploadInit, wavPart } from './upload-body.js';

export const IDLE_ABORT_MS = 45000;
export const HARD_CAP_MS = 420000;
export const SLOW_WARNING_MS = 399000;
export const SLOW_WARNING_TOAST_MS = 6000;
export const POLL_WINDOW_MS = 60000;
export const POLL_PAUSE_FAST_MS = 1500;
export const POLL_PAUSE_SLOW_MS = 3000;
export const POLL_FAST_COUNT = 10;
export const PREVIEW_MAX_CHARS = 80;

export const TIMEOUT_MESSAGE = 'transcription_timeout: server did not respond within the time limit';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The chip's preview of the processed text: no markup signs, one-blank spacing, the last 80 characters. */
export function chipPreviewText(text) {
  const plain = String(text).replace(/[*_#`~>]/g, '').replace(/\s+/g, ' ').trim();
  return Array.from(plain).slice(-PREVIEW_MAX_CHARS).join('');
}

async function storedStyle() {
  try {
    const style = await native.getStyle();
    return typeof style === 'string' ? mapDeprecatedStyle(style) : '';
  } catch {
    return '';
  }
}

export async function finalForm(wavBytes, requestId) {
  const style = await storedStyle();
  return uploadBody([
    ['audio', wavPart(wavBytes, 'final.wav')],
    ['postprocess', 'true'],
    ...(style ? [['style', style]] : []),
    ['client_request_id', requestId],
  ]);
}

function sendChipPreview(requestId, clean) {
  try {
    emitTo('chip', 'chip-delta-preview', { requestId, text: chipPreviewText(clean) }).catch(() => {});
  } catch {
    // The chip may be gone; its preview does not matter to the delivery.
  }
}

function cancelQuietly(reader) {
  try {
    reader.cancel().catch(() => {});
  } catch {
    // Ignored.
  }
}

/** The idle, hard-cap and slow-processing timers of one call. */
function startTimers(controller, onHardCap) {
  const abort = () => controller.abort();
  let idle = setTimeout(abort, IDLE_ABORT_MS);
  const hard = setTimeout(() => {
    onHardCap();
    abort();
  }, HARD_CAP_MS);
  const warning = setTimeout(() => {
    showToast({
      kind: 'warn',
      title: translate('toast_slow_processing_title'),
      message: tf('toast_slow_processing_msg', { secs: Math.round((HARD_CAP_MS - SLOW_WARNING_MS) / 1000) }),
      durationMs: SLOW_WARNING_TOAST_MS,
    });
  }, SLOW_WARNING_MS);
  return {
    rearmIdle() {
      clearTimeout(idle);
      idle = setTimeout(abort, IDLE_ABORT_MS);
    },
    clear() {
      clearTimeout(idle);
      clearTimeout(hard);
      clearTimeout(warning);
    },
  };
}

// The answer of `request`, or its failure, once `gate` has settled.
async function answeredAfter(request, gate) {
  try {
    return await request;
  } finally {
    if (gate) await Promise.resolve(gate).catch(() => {});
  }
}

export async function transcribeFinal(wavBytes, requestId, { answerAfter, form: built } = {}) {
  const id8 = String(requestId).slice(0, 8);
  const st = { raw: '', clean: '', doneCame: false, source: null, partial: false, hardCapHit: false };
  const received = () => st.raw !== '' || st.clean !== '';

  // Applies the poll result after a cut-off answer (`afterAbort`: a time limit aborted it).
  const recover = async (afterAbort) => {
    const failed = (message, kind, fields) => new ServiceError(message, kind, fields);
    const cleanBefore = st.clean.length;
    const polled = await pollResult(requestId);
    if (polled.status === 'done') {
      st.raw = polled.text;
      st.clean = '';
      st.source = 'poll';
      const after = afterAbort ? ' after timeout' : '';
      log(`[${id8}] poll recovered ${polled.text.length} chars${after} (replaced partial_clean=${cleanBefore})`);
      return;
    }
    if (polled.status === 'error' && polled.recoverable) {
      if (!received()) {
        const recoveryId = polled.recovery_id == null ? '' : String(polled.recovery_id);
        throw failed(`poll_recoverable:${recoveryId}`, 'recoverable', { recoveryId });
      }
      st.partial = true;
      const after = afterAbort ? ' after timeout' : '';
      log(`[${id8}] poll error+recoverable${after} but have partial — using partial (flagged)`);
      return;
    }
    if (!received()) {
      throw afterAbort && st.hardCapHit ? failed(TIMEOUT_MESSAGE, 'timeout') : failed('poll_failed', 'poll-failed');
    }
    st.partial = true;
    const after = afterAbort ? ' after hard cap' : '';
    log(
      `[${id8}] poll timed out${after} — falling back to partial ` +
        `(partial_clean=${st.clean.length}, partial_raw=${st.raw.length})`,
    );
  };

  const form = await (built ?? finalForm(wavBytes, requestId));
  const controller = new AbortController();
  const timers = startTimers(controller, () => {
    st.hardCapHit = true;
  });

  try {
    try {
      const path = `/transcribe?stream=1&session_id=${encodeURIComponent(requestId)}${languageQuery()}`;
      const response = await answeredAfter(
        authenticatedRequest(path, { method: 'POST', ...uploadInit(form), signal: controller.signal }),
        answerAfter,
      );
      if (!response.ok) throw statusError(response.status, await response.text());
      if (!response.body) throw new ServiceError('no response body', 'stream');
      await readJsonLines(
        response.body.getReader(),
        (obj) => handleObject(obj, st, requestId),
        () => timers.rearmIdle(),
      );
      if (!st.doneCame) {
        log(`stream ended without done event (raw=${st.raw.length}, clean=${st.clean.length})`);
        log(`[${id8}] stream ended without done — polling for full result (partial_clean=${st.clean.length})`);
        await recover(false);
      }
    } catch (e) {
      if (e?.name === 'AbortError') {
        log(`transcribe stream timeout (hard=${st.hardCapHit}, raw=${st.raw.length}, clean=${st.clean.length})`);
        log(`[${id8}] stream timeout — polling for full result (partial_clean=${st.clean.length})`);
        await recover(true);
      } else if (received() && isNetworkFailure(e)) {
        // The service may have the whole text although the connection dropped.
        log(`transcribe stream error: ${failureText(e)}`);
        log(`[${id8}] stream dropped — polling for full result (partial_clean=${st.clean.length})`);
        await recover(false);
      } else {
        log(`transcribe stream error: ${failureText(e)}`);
        if (!received()) throw e;
        // What came before the failure is kept, but never taken as complete.
        st.partial = true;
      }
    }
  } finally {
    timers.clear();
  }

  const cleanTrimmed = st.clean.trim();
  const rawTrimmed = st.raw.trim();
  const text = cleanTrimmed !== '' ? cleanTrimmed : rawTrimmed;
  const source = st.source ?? (cleanTrimmed !== '' ? 'clean' : rawTrimmed !== '' ? 'raw' : 'EMPTY');
  const timedOut = st.hardCapHit;
  log(
    `transcribeFinal returning ${text.length} chars (source: ${source}, timedOut=${timedOut}, ` +
      `doneCame=${st.doneCame}, partial=${st.partial})`,
  );
  logTranscriptionEvent({
    event: 'transcribe_final',
    req_id: id8,
    done_came: st.doneCame,
    raw_len: st.raw.length,
    clean_len: st.clean.length,
    result_len: text.length,
    source,
    timed_out: timedOut,
    is_partial: st.partial,
  });
  const result = { text, textRaw: rawTrimmed, timedOut };
  if (st.partial) result.partial = true;
  return result;
}

/**
 * Reads a newline-delimited JSON answer: UTF-8 decoded in streaming mode,
 * lines split at line feeds and trimmed, empty and non-JSON lines skipped,
 * text after the last line feed never read. `onObject` gets each object and
 * returns true to stop reading (the reader is then cancelled); `onPiece` runs
 * for every piece received. Resolves true when stopped, false when the answer
 * ended. A failure of the reading rejects marked as network-type.
 */
export async function readJsonLines(reader, onObject, onPiece = () => {}) {
  const decoder = new TextDecoder();
  let buffer = '';
  let finished = false;
  try {
    for (;;) {
      let piece;
      try {
        piece = await reader.read();
      } catch (e) {
        throw asNetwork(e);
      }
      const { value, done } = piece;
      if (done) {
        finished = true;
        return false;
      }
      onPiece();
      buffer += decoder.decode(value, { stream: true });
      let newline;
      while ((newline = buffer.indexOf('\n')) !== -1) {
        const line = buffer.slice(0, newline).trim();
        buffer = buffer.slice(newline + 1);
        const obj = parseLine(line);
        if (obj !== null && onObject(obj)) return true;
      }
    }
  } finally {
    if (!finished) cancelQuietly(reader);
  }
}

function parseLine(line) {
  if (line === '') return null;
  try {
    const obj = JSON.parse(line);
    return obj !== null && typeof obj === 'object' ? obj : null;
  } catch {
    return null;
  }
}

// Acts on one object of the answer; true once "done" has come.
function handleObject(obj, st, requestId) {
  const text = obj.text == null ? null : String(obj.text);
  switch (obj.type) {
    case 'raw':
      st.raw = text ?? '';
      log(`raw received (${st.raw.length} chars)`);
      return false;
    case 'delta':
      st.clean += text ?? '';
      sendChipPreview(requestId, st.clean);
      return false;
    case 'done':
      st.clean = (text ?? st.clean).trim();
      st.doneCame = true;
      log(`done received (text=${text === null ? 'missing' : text.length}, clean=${st.clean.length})`);
      return true;
    case 'error':
      throw streamError(obj.message);
    default:
      return false;
  }
}

export async function pollResult(requestId) {
  const deadline = Date.now() + POLL_WINDOW_MS;
  const path = `/transcribe/result?request_id=${encodeURIComponent(requestId)}`;
  let polls = 0;
  while (Date.now() < deadline) {
    try {
      const response = await authenticatedRequest(path, { method: 'GET' });
      if (response.ok) {
        const data = await response.json();
        switch (data?.status) {
          case 'done':
            return { status: 'done', text: data.text == null ? '' : String(data.text) };
          case 'error':
            return { status: 'error', recoverable: data.recoverable === true, recovery_id: data.recovery_id };
          case 'unknown':
            return { status: 'unknown' };
          default:
            break;
        }
      }
    } catch {
      // No answer yet.
    }
    await sleep(polls < POLL_FAST_COUNT ? POLL_PAUSE_FAST_MS : POLL_PAUSE_SLOW_MS);
    polls += 1;
  }
  return { status: 'unknown' };
}
