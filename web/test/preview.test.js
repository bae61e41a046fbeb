// Live preview: the configuration with its cache and fallbacks, the ticks
// with their ramp and in-flight rules, the window and chunk lanes and the
// transcription-log records.
import { describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { deferred, installFakeService, untilAborted } from './fake-service.js';
import { useModuleEnvironment } from './page-harness.js';

vi.mock('../src/main/build-config.js', () => ({ SERVICE_URL: 'https://svc.test', STORE_BUILD: false }));
vi.mock('../src/main/delivery.js', () => ({ deliverRecording: vi.fn(), prepareDelivery: vi.fn(() => ({ form: null })) }));

const REQ = 'feedbeef-1111-4222-8333-444455556666';
const wavOf = (bytes) => new Array(bytes).fill(1);

let ipc;
let svc;
let preview;
let state;
let hooks;
let previewConfig;
let session;
let uploads; // answers of the next preview uploads, in order

const logged = useModuleEnvironment({ lang: 'en' });

async function load({ answers = {}, failures = {}, routes = {} } = {}) {
  uploads = [];
  ipc = installFakeIpc({ answers: { snapshot_recent: wavOf(8000), ...answers }, failures });
  svc = installFakeService({
    'POST /transcribe': (request) => {
      const next = uploads.shift() ?? { body: { raw: '' } };
      return typeof next === 'function' ? next(request) : next;
    },
    ...routes,
  });
  session = await import('../src/main/session.js');
  preview = await import('../src/main/preview.js');
  ({ state, hooks, previewConfig } = await import('../src/main/dictation-state.js'));
  session.setSessionToken('tok');
}

const calls = (name) => ipc.calls.filter((c) => c.name === name).map((c) => c.args);
const records = () => calls('append_transcription_log').map((a) => JSON.parse(a.entry)).map(({ ts, ...r }) => r);
const overlay = () => ipc.calls.filter((c) => c.args?.event === 'overlay-state').map((c) => c.args.payload);
const previewPaths = () => svc.to('/transcribe').map((r) => r.path);

/** A recording under way, `sec` seconds old. */
function recording(sec = 2, requestId = REQ) {
  state.dictationState = 'recording';
  state.currentRequestId = requestId;
  state.recordingStartedAt = performance.now() - sec * 1000;
}

async function tick() {
  const done = preview.previewTick();
  await vi.advanceTimersByTimeAsync(0);
  return done;
}

describe('configuration', () => {
  const full = { window_sec: 30, first_tick_sec: 2, fast_step_sec: 1, fast_until_sec: 8, tick_sec: 4, incremental_enabled: true };

  it.each([
    ['a full answer, its window capped at 12', full, [12, 2, 1, 8, 4], true,
      'preview-config applied: window=12s first=2s fast_step=1s fast_until=8s tick=4s'],
    ['missing fields take the compiled defaults; no flag is off', { tick_sec: 3 }, [7, 1, 2, 10, 3], false,
      'preview-config applied: window=7s first=1s fast_step=2s fast_until=10s tick=3s'],
    ['fast_until 0 is applied', { ...full, fast_until_sec: 0 }, [12, 2, 1, 0, 4], true,
      'preview-config applied: window=12s first=2s fast_step=1s fast_until=0s tick=4s'],
    ['texts are not numbers', { window_sec: '9', tick_sec: null }, [7, 1, 2, 10, 5], false,
      'preview-config applied: window=7s first=1s fast_step=2s fast_until=10s tick=5s'],
  ])('%s', async (_, answer, [window, first, step, until, tickSec], incremental, line) => {
    await load({ routes: { 'GET /preview-config': { body: answer } } });
    await preview.refreshPreviewConfig();
    expect(calls('set_preview_ramp')).toEqual([{ firstTickSec: first, fastStepSec: step, fastUntilSec: until, tickSec }]);
    expect({ ...previewConfig }).toEqual({ window_sec: window, first_tick_sec: first, fast_step_sec: step, fast_until_sec: until, tick_sec: tickSec });
    expect(localStorage.getItem('tavrin_preview_config_v2')).toBe(
      JSON.stringify({ window_sec: window, first_tick_sec: first, fast_step_sec: step, fast_until_sec: until, tick_sec: tickSec }));
    expect(preview.isIncrementalMode()).toBe(incremental);
    expect(logged).toEqual([line]);
    expect(svc.requests[0].headers.get('authorization')).toBe('Bearer tok');
  });

  it.each([
    ['first_tick_sec 0', { first_tick_sec: 0 }],
    ['first_tick_sec 0.6', { first_tick_sec: 0.6 }],
    ['tick_sec 0.4', { tick_sec: 0.4 }],
    ['fast_step_sec -1', { fast_step_sec: -1 }],
    ['window_sec 0', { window_sec: 0 }],
  ])('%s is invalid: nothing applied, no cache read, the notice still shown', async (_, answer) => {
    await load({ routes: { 'GET /preview-config': { body: { ...answer, incremental_enabled: true, notice: { id: 'n1', text: 'hi' } } } } });
    localStorage.setItem('tavrin_preview_config_v2', JSON.stringify({ window_sec: 5, first_tick_sec: 3, fast_step_sec: 3, fast_until_sec: 3, tick_sec: 3 }));
    hooks.showNotice = vi.fn();
    await preview.refreshPreviewConfig();
    expect(logged).toEqual(['preview-config invalid ramp values — using fallback']);
    expect(calls('set_preview_ramp')).toEqual([]);
    expect(preview.isIncrementalMode()).toBe(false);
    expect(hooks.showNotice).toHaveBeenCalledWith({ id: 'n1', text: 'hi' });
  });

  it('a notice without a text id is not shown', async () => {
    await load({ routes: { 'GET /preview-config': { body: { notice: { id: 7 } } } } });
    hooks.showNotice = vi.fn();
    await preview.refreshPreviewConfig();
    expect(hooks.showNotice).not.toHaveBeenCalled();
  });

  it('no answer within 1500 ms: the cached ramp, incremental mode kept', async () => {
    let signal;
    await load({ routes: {
      'GET /preview-config': (r) => {
        signal = r.signal;
        return untilAborted(r.signal);
      },
    } });
    localStorage.setItem('tavrin_preview_config_v2', JSON.stringify({ window_sec: 5, first_tick_sec: 3, fast_step_sec: 2, fast_until_sec: 6, tick_sec: 4 }));
    const done = preview.refreshPreviewConfig();
    await vi.advanceTimersByTimeAsync(1499);
    expect(signal.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(calls('set_preview_ramp')).toEqual([{ firstTickSec: 3, fastStepSec: 2, fastUntilSec: 6, tickSec: 4 }]);
    expect(previewConfig.window_sec).toBe(5);
    expect(logged).toEqual(['preview-config: using cached ramp (window=5s first=3s tick=4s)']);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ['a 500 answer', { status: 500, body: 'x' }, null, 'preview-config: using compiled fallback — Error: preview-config 500'],
    ['a body that is not JSON', { body: 'not json' }, null, /^preview-config: using compiled fallback — SyntaxError: /],
    ['a refused connection', new TypeError('Load failed'), null, 'preview-config: using compiled fallback — TypeError: Load failed'],
    ['an unusable cache', { status: 503, body: '' }, '{"window_sec":5,"first_tick_sec":0,"tick_sec":3}', 'preview-config: using compiled fallback — Error: preview-config 503'],
    ['a cache that is not JSON', { status: 503, body: '' }, '{oops', 'preview-config: using compiled fallback — Error: preview-config 503'],
  ])('%s without a usable cache keeps the values in force', async (_, answer, cache, line) => {
    await load({ routes: { 'GET /preview-config': answer } });
    if (cache) localStorage.setItem('tavrin_preview_config_v2', cache);
    await preview.refreshPreviewConfig();
    expect(calls('set_preview_ramp')).toEqual([]);
    expect({ ...previewConfig }).toEqual({ window_sec: 7, first_tick_sec: 1, fast_step_sec: 2, fast_until_sec: 10, tick_sec: 5 });
    expect(logged).toHaveLength(1);
    if (typeof line === 'string') expect(logged[0]).toBe(line);
    else expect(logged[0]).toMatch(line);
  });

  it('a ramp the native side refuses falls back to the cache, and its refusal to the fallback text', async () => {
    await load({ routes: { 'GET /preview-config': { body: { tick_sec: 4 } } }, failures: { set_preview_ramp: 'tickSec: not a whole number' } });
    localStorage.setItem('tavrin_preview_config_v2', JSON.stringify({ window_sec: 5, first_tick_sec: 3, fast_step_sec: 2, fast_until_sec: 6, tick_sec: 4 }));
    await preview.refreshPreviewConfig();
    expect(calls('set_preview_ramp')).toHaveLength(2);
    expect(logged).toEqual(['preview-config: using compiled fallback — tickSec: not a whole number']);
  });

  // The native side takes whole seconds only, as set_preview_ramp does.
  const wholeRamp = (args) => {
    for (const [key, value] of Object.entries(args)) {
      if (!Number.isInteger(value)) {
        throw `invalid argument \`${key}\` for command \`set_preview_ramp\`: expected an unsigned integer, found ${value}`;
      }
    }
    return null;
  };
  const CACHED = { window_sec: 5, first_tick_sec: 3, fast_step_sec: 2, fast_until_sec: 6, tick_sec: 4 };
  it.each([
    // answer, cache, what set_preview_ramp is asked, the configuration after, the log line
    ['a fraction the native side refuses leads to the cache', { tick_sec: 2.5 }, CACHED,
      [{ firstTickSec: 1, fastStepSec: 2, fastUntilSec: 10, tickSec: 2.5 }, { firstTickSec: 3, fastStepSec: 2, fastUntilSec: 6, tickSec: 4 }],
      CACHED, 'preview-config: using cached ramp (window=5s first=3s tick=4s)'],
    ['without a cache the values in force stay', { fast_step_sec: 1.5, window_sec: 9 }, null,
      [{ firstTickSec: 1, fastStepSec: 1.5, fastUntilSec: 10, tickSec: 5 }],
      { window_sec: 7, first_tick_sec: 1, fast_step_sec: 2, fast_until_sec: 10, tick_sec: 5 },
      'preview-config: using compiled fallback — invalid argument `fastStepSec` for command `set_preview_ramp'],
    ['a cached fraction is refused too', { first_tick_sec: 1.5 }, { ...CACHED, tick_sec: 4.5 },
      [{ firstTickSec: 1.5, fastStepSec: 2, fastUntilSec: 10, tickSec: 5 }, { firstTickSec: 3, fastStepSec: 2, fastUntilSec: 6, tickSec: 4.5 }],
      { window_sec: 7, first_tick_sec: 1, fast_step_sec: 2, fast_until_sec: 10, tick_sec: 5 },
      'preview-config: using compiled fallback — invalid argument `tickSec` for command `set_preview_ramp`: e'],
  ])('%s: values are taken as they come, never rounded', async (_, answer, cache, ramps, after, line) => {
    await load({ routes: { 'GET /preview-config': { body: answer } }, answers: { set_preview_ramp: wholeRamp } });
    if (cache) localStorage.setItem('tavrin_preview_config_v2', JSON.stringify(cache));
    await preview.refreshPreviewConfig();
    expect(calls('set_preview_ramp')).toEqual(ramps);
    expect({ ...previewConfig }).toEqual(after);
    expect(localStorage.getItem('tavrin_preview_config_v2')).toBe(cache && JSON.stringify(cache));
    expect(logged).toEqual([line]);
  });

  it('signed out, nothing is asked', async () => {
    await load({ routes: { 'GET /preview-config': { body: {} } } });
    session.setSessionToken(null);
    await preview.refreshPreviewConfig();
    expect([svc.requests.length, logged.length]).toEqual([0, 0]);
  });
});

describe('chooseLane', () => {
  it.each([
    [8000, true, false, false, { kind: 'send_chunk' }],
    [8000, true, true, false, { kind: 'send_chunk' }],
    [8000, true, false, true, { kind: 'skip', reason: 'chunk_in_flight' }],
    [8000, true, true, true, { kind: 'skip', reason: 'chunk_in_flight' }],
    [44, true, true, false, { kind: 'skip', reason: 'chunk_not_ready' }],
    [8000, false, true, false, { kind: 'skip', reason: 'chunk_not_ready' }],
    [44, false, true, true, { kind: 'skip', reason: 'chunk_not_ready' }],
    [44, false, false, false, { kind: 'send_preview' }],
    [0, false, false, true, { kind: 'send_preview' }],
  ])('%i bytes, moved %s, accepted %s, in flight %s', async (bytes, moved, accepted, inFlight, lane) => {
    await load();
    expect(preview.chooseLane(bytes, moved, accepted, inFlight)).toEqual(lane);
  });
});

describe('a tick in the window lane', () => {
  it('while idle only records the skip with the next number', async () => {
    await load();
    state.previewTickCount = 4;
    state.recordingStartedAt = performance.now() - 3240;
    await tick();
    expect(records()).toEqual([{ event: 'tick_skip', tick: 5, elapsed_sec: 3.2, wav_bytes: 0, reason: 'not_recording' }]);
    expect([state.previewTickCount, state.previewGeneration, state.previewsInFlight]).toEqual([4, 0, 0]);
    expect(ipc.names()).toEqual(['append_transcription_log']);
  });

  it('sends the window, shows the text and records the tick', async () => {
    localStorage.setItem('tavrin_transcription_lang', 'ru');
    await load();
    recording(1.05);
    uploads.push({ body: { raw: '  привет мир ' } });
    await tick();
    expect(calls('snapshot_recent')).toEqual([{ seconds: 7 }]);
    expect(previewPaths()).toEqual([`/transcribe?preview=1&session_id=${REQ}&language=ru`]);
    const [request] = svc.to('/transcribe');
    const form = await request.form();
    expect([...form.keys()]).toEqual(['audio', 'postprocess']);
    expect([form.get('audio').name, form.get('audio').size, form.get('postprocess')]).toEqual(['partial.wav', 8000, 'false']);
    expect(state.previewText).toBe('привет мир');
    expect(overlay()).toEqual([{ state: 'recording', text: 'привет мир', debug: { tick: 1, wavBytes: 8000, rawChars: 10 } }]);
    expect(records()).toEqual([{ event: 'tick_fire', tick: 1, elapsed_sec: 1.1, wav_bytes: 8000, text_len: 10 }]);
    expect(logged).toEqual(['partial #1: "привет мир" (10 chars)']);
    expect([state.previewsInFlight, state.previewGeneration]).toEqual([0, 1]);
  });

  it('in the fast phase ticks overlap; the older text is dropped once a newer tick started', async () => {
    await load();
    recording(3);
    const first = deferred();
    const second = deferred();
    uploads.push(() => first.promise, () => second.promise);
    const t1 = tick();
    const t2 = tick();
    await vi.advanceTimersByTimeAsync(0);
    expect(svc.to('/transcribe')).toHaveLength(2);
    expect(state.previewsInFlight).toBe(2);
    second.resolve({ body: { raw: 'newer' } });
    await t2;
    first.resolve({ body: { raw: 'older' } });
    await t1;
    expect(state.previewText).toBe('newer');
    expect(overlay().map((o) => o.text)).toEqual(['newer']);
    expect(records().map((r) => [r.tick, r.text_len])).toEqual([[2, 5], [1, 5]]);
  });

  it.each([
    ['at fast_until + 1 exactly still counts as fast', 11, 2],
    ['after it a tick skips while one is in flight', 11.1, 1],
  ])('%s', async (_, sec, uploadsSent) => {
    await load();
    recording(sec);
    const held = deferred();
    uploads.push(() => held.promise);
    const t1 = tick();
    await tick();
    expect(svc.to('/transcribe')).toHaveLength(uploadsSent);
    if (uploadsSent === 1) {
      expect(records()).toEqual([{ event: 'tick_skip', tick: 2, elapsed_sec: sec, wav_bytes: 0, reason: 'in_flight' }]);
      expect(state.previewTickCount).toBe(1);
    }
    held.resolve({ body: { raw: 'x' } });
    await t1;
  });

  it('a stop during the upload drops its text, and the record is still written', async () => {
    await load();
    recording(2);
    const held = deferred();
    uploads.push(() => held.promise);
    const t = tick();
    state.previewGeneration += 1; // what a stop does first
    state.dictationState = 'idle';
    held.resolve({ body: { raw: 'late' } });
    await t;
    expect([state.previewText, overlay()]).toEqual(['', []]);
    expect(records()).toEqual([{ event: 'tick_fire', tick: 1, elapsed_sec: 2, wav_bytes: 8000, text_len: 4 }]);
  });

  it.each([
    [3999, false],
    [4000, true],
  ])('a WAV of %i bytes is sent: %s', async (bytes, sent) => {
    await load({ answers: { snapshot_recent: wavOf(bytes) } });
    recording(2);
    state.previewText = 'kept';
    await tick();
    expect(svc.to('/transcribe')).toHaveLength(sent ? 1 : 0);
    if (!sent) {
      expect(logged).toEqual(['tick #1: wav too short (3999 bytes)']);
      expect(records()).toEqual([{ event: 'tick_skip', tick: 1, elapsed_sec: 2, wav_bytes: 3999, reason: 'too_short' }]);
      expect(overlay()).toEqual([{ state: 'recording', text: 'kept', debug: { tick: 1, wavBytes: 3999, note: 'wav too short' } }]);
    }
  });

  it('a failed snapshot tells the overlay and writes no record', async () => {
    await load({ failures: { snapshot_recent: 'not recording' } });
    recording(2);
    state.previewText = 'kept';
    await tick();
    expect(logged).toEqual(['snapshot failed: not recording']);
    expect(overlay()).toEqual([{ state: 'recording', text: 'kept', debug: { tick: 1, note: 'snapshot fail: not recording' } }]);
    expect([records(), state.previewsInFlight]).toEqual([[], 0]);
  });

  it('a failed upload keeps the text and notes the failure', async () => {
    await load();
    recording(2);
    state.previewText = 'kept';
    uploads.push({ status: 503, body: 'preview engine is warming up, try again later' });
    await tick();
    expect(logged).toEqual(['partial fetch failed: Error: 503: preview engine is warming up, try again later']);
    const note = 'error: Error: 503: preview engine is warming up';
    expect(overlay()).toEqual([{ state: 'recording', text: 'kept', debug: { tick: 1, wavBytes: 8000, rawChars: 0, note } }]);
    expect(records()).toEqual([{ event: 'tick_fire', tick: 1, elapsed_sec: 2, wav_bytes: 8000, text_len: 0, note }]);
  });

  it('an empty text changes nothing and is logged as silence', async () => {
    await load();
    recording(2);
    state.previewText = 'kept';
    uploads.push({ body: { raw: '   ' } });
    await tick();
    expect(logged).toEqual(['tick #1: empty text from /transcribe (silence?)']);
    expect(state.previewText).toBe('kept');
  });

  it('a hung upload is aborted after 15 s, so later slow ticks run again', async () => {
    await load();
    recording(20);
    uploads.push((r) => untilAborted(r.signal), { body: { raw: 'after' } });
    const hung = tick();
    await tick();
    expect(records().at(-1)).toMatchObject({ event: 'tick_skip', reason: 'in_flight' });
    await vi.advanceTimersByTimeAsync(preview.PREVIEW_UPLOAD_TIMEOUT_MS);
    await hung;
    expect(records().at(-1)).toMatchObject({ event: 'tick_fire', tick: 1, note: expect.stringMatching(/^error: AbortError/) });
    await tick();
    expect(state.previewText).toBe('after');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('the request id goes in the query as it is when the upload starts; none is left out', async () => {
    await load();
    recording(2, 'a b/c');
    await tick();
    state.currentRequestId = null;
    await tick();
    expect(previewPaths()).toEqual(['/transcribe?preview=1&session_id=a%20b%2Fc', '/transcribe?preview=1']);
  });
});

describe('the chunk lane', () => {
  // snapshot_chunk_wav answers by cursor: [wav, next position, overlap]
  async function loadChunks(chunks) {
    await load({
      answers: {
        snapshot_chunk_wav: ({ sinceSamples }) => chunks[sinceSamples] ?? [wavOf(44), sinceSamples, 0],
        snapshot_recent: wavOf(6000),
      },
      routes: { 'GET /preview-config': { body: { incremental_enabled: true } } },
    });
    await preview.refreshPreviewConfig();
    logged.length = 0;
    recording(2);
  }

  it('fills in with the window until the first chunk, then replaces and appends chunk texts', async () => {
    await loadChunks({ 0: [wavOf(9000), 288000, 1.0], 288000: [wavOf(7000), 480000, 0.5] });
    state.chunkCursor = 0;
    // Before any chunk is ready the window lane runs.
    const notReady = { 0: [wavOf(44), 0, 0] };
    ipc.answer('snapshot_chunk_wav', ({ sinceSamples }) => notReady[sinceSamples]);
    uploads.push({ body: { raw: 'окно' } });
    await tick();
    expect(records()[0]).toEqual({ event: 'tick_lane', tick: 1, elapsed_sec: 2, reason: 'chunk_not_ready' });
    expect(calls('snapshot_recent')).toEqual([{ seconds: 7 }]);
    expect(state.previewText).toBe('окно');

    const chunks = { 0: [wavOf(9000), 288000, 1.0], 288000: [wavOf(7000), 480000, 0.5], 480000: [wavOf(44), 480000, 0] };
    ipc.answer('snapshot_chunk_wav', ({ sinceSamples }) => chunks[sinceSamples]);
    uploads.push({ body: { raw: 'первый' } }, { body: { raw: 'второй' } }, { body: { raw: 'окно снова' } });
    await tick();
    expect(state.previewText).toBe('первый');
    await tick();
    expect(state.previewText).toBe('первый второй');
    await tick();
    expect(records().at(-1)).toEqual({ event: 'tick_skip', tick: 4, elapsed_sec: 2, wav_bytes: 0, reason: 'chunk_not_ready' });
    expect(previewPaths()).toEqual([
      `/transcribe?preview=1&session_id=${REQ}`,
      `/transcribe?preview=1&session_id=${REQ}&chunk_seq=0`,
      `/transcribe?preview=1&session_id=${REQ}&chunk_seq=1&forced_overlap=1.0`,
    ]);
    expect(calls('snapshot_chunk_wav').map((a) => a.sinceSamples)).toEqual([0, 0, 288000, 480000]);
    expect([state.chunkCursor, state.chunkSeq, state.chunkOverlap, state.chunkAccepted]).toEqual([480000, 2, 0.5, true]);
  });

  it('a window text after a chunk was accepted does not replace the chunks', async () => {
    await loadChunks({});
    state.chunkAccepted = true;
    state.previewText = 'chunks';
    ipc.answer('snapshot_chunk_wav', () => [wavOf(44), 0, 0]);
    await tick();
    expect(records()[0].reason).toBe('chunk_not_ready');
    expect(svc.to('/transcribe')).toHaveLength(0);
  });

  it('one chunk at a time; a chunk whose text is dropped still moves the cursor', async () => {
    await loadChunks({ 0: [wavOf(9000), 288000, 1.0], 288000: [wavOf(8000), 400000, 0.5] });
    const held = deferred();
    uploads.push(() => held.promise, { body: { raw: 'window' } });
    const t1 = tick();
    await tick();
    expect(records()[0]).toEqual({ event: 'tick_skip', tick: 2, elapsed_sec: 2, wav_bytes: 0, reason: 'chunk_in_flight' });
    held.resolve({ body: { raw: 'dropped' } });
    await t1;
    expect(state.previewText).toBe('');
    expect([state.chunkCursor, state.chunkSeq, state.chunkOverlap, state.chunkAccepted, state.chunkInFlight]).toEqual([288000, 1, 1, true, false]);
  });

  it('a failed chunk upload leaves the cursor where it was', async () => {
    await loadChunks({ 0: [wavOf(9000), 288000, 1.0] });
    uploads.push(new TypeError('Load failed'));
    await tick();
    expect([state.chunkCursor, state.chunkSeq, state.chunkAccepted, state.chunkInFlight]).toEqual([0, 0, false, false]);
    expect(logged).toEqual(['partial fetch failed: TypeError: Load failed']);
  });
});
