// Live preview: while a recording runs, every snapshot tick sends a short
// stretch of it to the preview endpoint and shows the text in the overlay.
// The window lane sends the last few seconds and replaces the text; the chunk
// lane (incremental mode) sends each new stretch once, numbered, and appends
// the texts. The tick schedule and the window come from the service's preview
// configuration, with a local cache and the compiled defaults.
//
//   refreshPreviewConfig()  never fails
//   applyPreviewConfig(config)  rejects when the native side refuses the ramp
//   previewTick()  the handler of every snapshot-tick; never fails
//   chooseLane(wavBytes, moved, accepted, inFlight) -> {kind, reason?}
//   transcribePreview(wav, seq?, overlap?) -> trimmed text, or null for a WAV
//     under 4000 bytes; rejects with a failure that carries its kind
import * as native from '../shared/commands.js';
import { failureText, log } from './log.js';
import { ServiceError, statusError } from './errors.js';
import { authenticatedRequest, languageQuery, logTranscriptionEvent } from './service.js';
import { getSessionToken } from './session.js';
import { sendOverlayState } from './dictation.js';
import { hooks, previewConfig, state } from './dictation-state.js';
import { uploadBody, uploadInit, wavPart } from './upload-body.js';

export const PREVIEW_CONFIG_TIMEOUT_MS = 1500;
/** One hung upload must not keep every later tick skipping as in flight. */
export const PREVIEW_UPLOAD_TIMEOUT_MS = 15000;
export const MAX_WINDOW_SEC = 12;
export const MIN_PREVIEW_WAV_BYTES = 4000;
/** A chunk WAV of no more than its header holds no audio. */
const WAV_HEADER_BYTES = 44;
export const CACHE_KEY = 'tavrin_preview_config_v2';

const FIELDS = ['window_sec', 'first_tick_sec', 'fast_step_sec', 'fast_until_sec', 'tick_sec'];
const COMPILED = Object.freeze({ ...previewConfig });

// Selects the chunk lane; set only from a valid service answer, never cached.
let incrementalMode = false;

export function isIncrementalMode() {
  return incrementalMode;
}

// The five values of a configuration as they came; one that is not a number
// is the compiled default. The native commands take whole seconds and refuse
// any other value.
function configOf(source) {
  const config = {};
  for (const field of FIELDS) {
    const value = source?.[field];
    config[field] = typeof value === 'number' && Number.isFinite(value) ? value : COMPILED[field];
  }
  return config;
}

/**
 * Makes `config` the one in use, then hands its ramp to the native ticker.
 * When the native side refuses it, the values in force before stay.
 */
export async function applyPreviewConfig(config) {
  const before = { ...previewConfig };
  for (const field of FIELDS) previewConfig[field] = config[field];
  try {
    await native.setPreviewRamp(
      config.first_tick_sec,
      config.fast_step_sec,
      config.fast_until_sec,
      config.tick_sec,
    );
  } catch (e) {
    Object.assign(previewConfig, before);
    throw e;
  }
}

function storeCache(config) {
  try {
    localStorage.setItem(CACHE_KEY, JSON.stringify(Object.fromEntries(FIELDS.map((f) => [f, config[f]]))));
  } catch {
    // Storage errors are ignored.
  }
}

function readCache() {
  try {
    const cached = JSON.parse(localStorage.getItem(CACHE_KEY));
    if (cached === null || typeof cached !== 'object') return null;
    const usable = ['first_tick_sec', 'tick_sec', 'window_sec'].every((f) => typeof cached[f] === 'number' && cached[f] >= 1);
    return usable ? configOf(cached) : null;
  } catch {
    return null;
  }
}

function showNoticeOf(data) {
  if (typeof data?.notice?.id !== 'string') return;
  try {
    hooks.showNotice(data.notice);
  } catch (e) {
    log(`notice failed: ${failureText(e)}`);
  }
}

/** Fetches the preview configuration; on failure the cache, else the values in force stay. */
export async function refreshPreviewConfig() {
  if (getSessionToken() === null) return;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PREVIEW_CONFIG_TIMEOUT_MS);
  try {
    const response = await authenticatedRequest('/preview-config', { method: 'GET', signal: controller.signal });
    if (!response.ok) throw new ServiceError(`preview-config ${response.status}`, 'status', { status: response.status });
    const data = await response.json();
    const candidate = configOf(data);
    candidate.window_sec = Math.min(candidate.window_sec, MAX_WINDOW_SEC);
    const c = candidate;
    if (c.first_tick_sec < 1 || c.fast_step_sec < 1 || c.tick_sec < 1 || c.window_sec < 1) {
      log('preview-config invalid ramp values — using fallback');
    } else {
      incrementalMode = data?.incremental_enabled === true;
      await applyPreviewConfig(candidate);
      storeCache(candidate);
      log(
        `preview-config applied: window=${c.window_sec}s first=${c.first_tick_sec}s fast_step=${c.fast_step_sec}s ` +
          `fast_until=${c.fast_until_sec}s tick=${c.tick_sec}s`,
      );
    }
    showNoticeOf(data);
  } catch (e) {
    let failure = e;
    const cached = readCache();
    if (cached) {
      try {
        await applyPreviewConfig(cached);
        log(`preview-config: using cached ramp (window=${cached.window_sec}s first=${cached.first_tick_sec}s tick=${cached.tick_sec}s)`);
        return;
      } catch (e2) {
        failure = e2;
      }
    }
    log(`preview-config: using compiled fallback — ${failureText(failure).slice(0, 60)}`);
  } finally {
    clearTimeout(timer);
  }
}

/** The lane of a chunk-mode tick: send the new chunk, fill in with the window, or skip. */
export function chooseLane(wavBytes, moved, chunkAccepted, chunkInFlight) {
  const fresh = wavBytes > WAV_HEADER_BYTES && moved;
  if (fresh) return chunkInFlight ? { kind: 'skip', reason: 'chunk_in_flight' } : { kind: 'send_chunk' };
  if (chunkAccepted) return { kind: 'skip', reason: 'chunk_not_ready' };
  return { kind: 'send_preview' };
}

/** Uploads one preview; the request id, chunk number and overlap go in the query. */
export async function transcribePreview(wav, seq, overlap) {
  if ((wav?.length ?? 0) < MIN_PREVIEW_WAV_BYTES) return null;
  const form = uploadBody([
    ['audio', wavPart(wav, 'partial.wav')],
    ['postprocess', 'false'],
  ]);
  let path = '/transcribe?preview=1';
  if (state.currentRequestId != null) path += `&session_id=${encodeURIComponent(state.currentRequestId)}`;
  if (seq !== undefined) path += `&chunk_seq=${seq}`;
  if (overlap !== undefined && overlap > 0) path += `&forced_overlap=${overlap.toFixed(1)}`;
  path += languageQuery();
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PREVIEW_UPLOAD_TIMEOUT_MS);
  try {
    const response = await authenticatedRequest(path, { method: 'POST', ...uploadInit(form), signal: controller.signal });
    if (!response.ok) throw statusError(response.status, await response.text());
    const data = await response.json();
    return String(data?.raw ?? '').trim();
  } finally {
    clearTimeout(timer);
  }
}

// A tick's text, by the mode in force when it arrives: the window lane and
// chunk 0 replace the preview, later chunks append to it.
function applyText(n, text, seq) {
  if (text === null) return;
  if (text === '') {
    log(`tick #${n}: empty text from /transcribe (silence?)`);
    return;
  }
  log(`partial #${n}: "${text.slice(0, 60)}" (${text.length} chars)`);
  if (!incrementalMode) {
    state.previewText = text;
  } else if (seq === undefined) {
    if (!state.chunkAccepted) state.previewText = text;
  } else if (seq === 0 || state.previewText === '') {
    state.previewText = text;
  } else {
    state.previewText = `${state.previewText} ${text}`;
  }
}

function tickRecord(event, fields) {
  logTranscriptionEvent({ event, ...fields });
}

// Takes the tick's audio; null when the tick is skipped.
async function takeAudio(n, elapsed, owned) {
  if (!incrementalMode) return { wav: await native.snapshotRecent(previewConfig.window_sec) };
  const answer = await native.snapshotChunkWav(state.chunkCursor);
  const [chunk, next, overlap] = Array.isArray(answer) ? answer : [];
  const moved = next !== state.chunkCursor;
  const lane = chooseLane(chunk?.length ?? 0, moved, state.chunkAccepted, state.chunkInFlight);
  if (lane.kind === 'send_chunk') {
    state.chunkInFlight = true;
    owned.chunk = true;
    return { wav: chunk, seq: state.chunkSeq, overlap: state.chunkOverlap, next, nextOverlap: Number(overlap) || 0 };
  }
  if (lane.kind === 'send_preview') {
    tickRecord('tick_lane', { tick: n, elapsed_sec: elapsed, reason: 'chunk_not_ready' });
    return { wav: await native.snapshotRecent(previewConfig.window_sec) };
  }
  tickRecord('tick_skip', { tick: n, elapsed_sec: elapsed, wav_bytes: 0, reason: lane.reason });
  return null;
}

/** One snapshot tick: a preview upload and, when still current, its text in the overlay. */
export async function previewTick() {
  const elapsed = Math.round((performance.now() - state.recordingStartedAt) / 100) / 10;
  if (state.dictationState !== 'recording') {
    tickRecord('tick_skip', { tick: state.previewTickCount + 1, elapsed_sec: elapsed, wav_bytes: 0, reason: 'not_recording' });
    return;
  }
  const fast = elapsed <= previewConfig.fast_until_sec + 1;
  if (!fast && state.previewsInFlight > 0) {
    tickRecord('tick_skip', { tick: state.previewTickCount + 1, elapsed_sec: elapsed, wav_bytes: 0, reason: 'in_flight' });
    return;
  }
  state.previewsInFlight += 1;
  const generation = ++state.previewGeneration;
  const n = ++state.previewTickCount;
  const owned = { chunk: false };
  try {
    let audio;
    try {
      audio = await takeAudio(n, elapsed, owned);
    } catch (e) {
      log(`snapshot failed: ${failureText(e)}`);
      sendOverlayState('recording', state.previewText, { tick: n, note: `snapshot fail: ${failureText(e).slice(0, 40)}` });
      return;
    }
    if (audio === null) return;
    const wavBytes = audio.wav?.length ?? 0;
    if (wavBytes < MIN_PREVIEW_WAV_BYTES) {
      log(`tick #${n}: wav too short (${wavBytes} bytes)`);
      tickRecord('tick_skip', { tick: n, elapsed_sec: elapsed, wav_bytes: wavBytes, reason: 'too_short' });
      sendOverlayState('recording', state.previewText, { tick: n, wavBytes, note: 'wav too short' });
      return;
    }
    let text = null;
    let note;
    try {
      text = await transcribePreview(audio.wav, audio.seq, audio.overlap > 0 ? audio.overlap : undefined);
      if (owned.chunk && incrementalMode) {
        state.chunkCursor = audio.next;
        state.chunkSeq += 1;
        state.chunkOverlap = audio.nextOverlap;
        state.chunkAccepted = true;
      }
    } catch (e) {
      note = `error: ${failureText(e).slice(0, 40)}`;
      log(`partial fetch failed: ${failureText(e)}`);
    }
    if (generation === state.previewGeneration && state.dictationState === 'recording') {
      applyText(n, text, audio.seq);
      const debug = { tick: n, wavBytes, rawChars: text?.length ?? 0 };
      if (note !== undefined) debug.note = note;
      sendOverlayState('recording', state.previewText, debug);
    }
    const fire = { tick: n, elapsed_sec: elapsed, wav_bytes: wavBytes, text_len: text?.length ?? 0 };
    if (note !== undefined) fire.note = note;
    tickRecord('tick_fire', fire);
  } finally {
    state.previewsInFlight -= 1;
    if (owned.chunk) state.chunkInFlight = false;
  }
}
