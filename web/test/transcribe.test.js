import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { SERVICE, deferred, installFakeService, streamedAnswer, untilAborted } from './fake-service.js';
import { failureText } from '../src/main/log.js';
import { $, loadMarkup, usePageEnvironment } from './page-harness.js';

vi.mock('../src/main/build-config.js', () => ({ SERVICE_URL: 'https://svc.test', STORE_BUILD: false }));

usePageEnvironment();

const ID = 'a1b2c3d4-e5f6-4a7b-8c9d-0123456789ab';
const WAV = [82, 73, 70, 70, 0, 255, 128, 7];

let tr;
let service;
let ipc;
let svc;
let answer; // the streamed answer of the latest upload
let pollQueue; // answers of the result endpoint, in order; then "pending"

beforeEach(async () => {
  loadMarkup('index.html');
  vi.useFakeTimers();
  ipc = installFakeIpc({ answers: { get_style: 'business' } });
  pollQueue = [];
  answer = undefined;
  svc = installFakeService({
    'POST /transcribe': (request) => {
      answer = streamedAnswer(request.signal);
      return answer.response;
    },
    'GET /transcribe/result': () => pollQueue.shift() ?? { body: { status: 'pending' } },
  });
  service = await import('../src/main/service.js');
  tr = await import('../src/main/transcribe.js');
  service.setSessionToken('tok');
});

const tick = () => vi.advanceTimersByTimeAsync(0);
const advance = (ms) => vi.advanceTimersByTimeAsync(ms);
const lines = () => console.log.mock.calls.map(([line]) => String(line).replace(/^\[tavrin\] /, ''));
const records = () =>
  ipc.calls.filter((c) => c.name === 'append_transcription_log').map((c) => JSON.parse(c.args.entry));
const previews = () => ipc.calls.filter((c) => c.name === 'fw:event.emit_to').map((c) => c.args);
const polls = () => svc.to('/transcribe/result');
const toasts = () => [...$('toast-container').querySelectorAll('.toast')];

function track(promise) {
  const state = { settled: false };
  promise.then(
    (value) => Object.assign(state, { settled: true, value }),
    (error) => Object.assign(state, { settled: true, error }),
  );
  return state;
}

/** Starts a call and lets it reach the streamed answer. */
async function start(wav = WAV, id = ID) {
  const state = track(tr.transcribeFinal(wav, id));
  await tick();
  return state;
}

const line = (obj) => `${JSON.stringify(obj)}\n`;

describe('chipPreviewText', () => {
  it.each([
    ['**Bold** _it_ # h `code` ~x~ > q', 'Bold it h code x q'],
    ['  a\n\n\t b  ', 'a b'],
    [`${'x'.repeat(100)}tail`, `${'x'.repeat(76)}tail`],
    ['😀'.repeat(81), '😀'.repeat(80)],
    ['*_#`~>', ''],
  ])('%j shows as %j', (text, shown) => {
    expect(tr.chipPreviewText(text)).toBe(shown);
  });
});

describe('the upload', () => {
  it.each([
    ['a plain array', WAV, 'business', 'business', 'en', '&language=en'],
    ['a Uint8Array', Uint8Array.from(WAV), 'essence', 'clean', 'auto', ''],
  ])('sends %s as final.wav with the parts in order', async (_, wav, stored, style, lang, query) => {
    ipc.answer('get_style', stored);
    localStorage.setItem('tavrin_transcription_lang', lang);
    const id = 'id with/space';
    await start(wav, id);
    const [request] = svc.requests;
    expect([request.method, request.url]).toEqual([
      'POST',
      `${SERVICE}/transcribe?stream=1&session_id=id%20with%2Fspace${query}`,
    ]);
    expect(request.headers.get('authorization')).toBe('Bearer tok');
    expect(request.signal).toBeInstanceOf(AbortSignal);
    const parts = [...(await request.form()).entries()];
    expect(parts.map(([name]) => name)).toEqual(['audio', 'postprocess', 'style', 'client_request_id']);
    const audio = parts[0][1];
    expect([audio.name, audio.type]).toEqual(['final.wav', 'audio/wav']);
    expect([...new Uint8Array(await audio.arrayBuffer())]).toEqual(WAV);
    expect(parts.slice(1).map(([, v]) => v)).toEqual(['true', style, id]);
  });

  it.each([
    ['get_style fails', (bridge) => bridge.reject('get_style', 'settings: unreadable')],
    ['the style is empty', (bridge) => bridge.answer('get_style', '')],
  ])('leaves the style part out when %s', async (_, script) => {
    script(ipc);
    await start();
    expect([...(await svc.requests[0].form()).keys()]).toEqual(['audio', 'postprocess', 'client_request_id']);
  });
});

describe('a form built ahead', () => {
  it('is sent as it was built: the style read then, no read at the call', async () => {
    ipc.answer('get_style', 'business');
    const form = tr.finalForm(Uint8Array.from(WAV), ID);
    await tick();
    ipc.answer('get_style', 'essence');
    const before = ipc.calls.length;
    track(tr.transcribeFinal([], ID, { form }));
    await tick();
    expect(ipc.calls.slice(before).map((c) => c.name)).not.toContain('get_style');
    const parts = [...(await svc.requests[0].form()).entries()];
    expect(parts.map(([name]) => name)).toEqual(['audio', 'postprocess', 'style', 'client_request_id']);
    expect(parts[0][1].name).toBe('final.wav');
    expect([...new Uint8Array(await parts[0][1].arrayBuffer())]).toEqual(WAV);
    expect(parts[2][1]).toBe('business');
  });
});

describe('an answer held back until a promise settles', () => {
  it.each([
    ['a streamed answer', () => {}, { value: { text: 'Hi.', textRaw: 'hi', timedOut: false } }],
    [
      'a failed request',
      () => (svc.routes['POST /transcribe'] = () => new TypeError('Load failed')),
      { error: 'TypeError: Load failed' },
    ],
  ])('%s is read and logged only after it', async (_, script, outcome) => {
    script();
    const gate = deferred();
    const call = track(tr.transcribeFinal(WAV, ID, { answerAfter: gate.promise }));
    await tick();
    expect(svc.requests).toHaveLength(1); // sent at once
    answer?.push(`${line({ type: 'raw', text: 'hi' })}${line({ type: 'done', text: 'Hi.' })}`);
    await advance(50);
    expect(call.settled).toBe(false);
    expect(lines()).toEqual([]);
    gate.resolve();
    await advance(0);
    expect(call.settled).toBe(true);
    if (outcome.value) expect(call.value).toEqual(outcome.value);
    else expect(failureText(call.error)).toBe(outcome.error);
    expect(lines().length).toBeGreaterThan(0);
  });
});

describe('reading the stream', () => {
  it('splits lines across pieces, keeps split characters whole and skips what is not a message', async () => {
    const call = await start();
    const raw1 = line({ type: 'raw', text: 'first' });
    answer.push(raw1.slice(0, 7));
    answer.push(`${raw1.slice(7)}\n  \n{broken\n42\nnull\n`);
    const bytes = new TextEncoder().encode(line({ type: 'delta', text: '**При**вет ' }));
    const cut = bytes.indexOf(0xd0, 20) + 1; // inside a two-byte letter
    answer.push(bytes.slice(0, cut));
    answer.push(bytes.slice(cut));
    answer.push(`${line({ type: 'ping' })}${line({ type: 'raw', text: 'Привет мир' })}`);
    answer.push(line({ type: 'delta', text: 'мир' }));
    answer.push(line({ type: 'delta' }));
    await tick();
    expect(call.settled).toBe(false);
    answer.push(`${line({ type: 'done', text: '  Привет, мир!  ' })}${line({ type: 'raw', text: 'late' })}`);
    await tick();

    expect(call.value).toEqual({ text: 'Привет, мир!', textRaw: 'Привет мир', timedOut: false });
    expect(answer.cancelled).toBe(true);
    expect(polls()).toEqual([]);
    expect(previews()).toEqual([
      { target: 'chip', event: 'chip-delta-preview', payload: { requestId: ID, text: 'Привет' } },
      { target: 'chip', event: 'chip-delta-preview', payload: { requestId: ID, text: 'Привет мир' } },
      { target: 'chip', event: 'chip-delta-preview', payload: { requestId: ID, text: 'Привет мир' } },
    ]);
    expect(lines()).toEqual([
      'raw received (5 chars)',
      'raw received (10 chars)',
      'done received (text=16, clean=12)',
      'transcribeFinal returning 12 chars (source: clean, timedOut=false, doneCame=true, partial=false)',
    ]);
    const [record] = records();
    expect(Object.keys(record)).toEqual([
      'ts', 'event', 'req_id', 'done_came', 'raw_len', 'clean_len', 'result_len', 'source', 'timed_out', 'is_partial',
    ]);
    expect(record).toMatchObject({
      event: 'transcribe_final', req_id: 'a1b2c3d4', done_came: true, raw_len: 10, clean_len: 12,
      result_len: 12, source: 'clean', timed_out: false, is_partial: false,
    });
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ['without text: the deltas so far, trimmed', [{ type: 'delta', text: ' a ' }, { type: 'delta', text: 'b ' }], { type: 'done' }, 'a b', 'missing', 'clean'],
    ['with an empty text: empty, whatever the deltas', [{ type: 'delta', text: 'gone' }], { type: 'done', text: '' }, '', '0', 'EMPTY'],
    ['with only raw before: the raw text', [{ type: 'raw', text: ' spoken ' }], { type: 'done', text: '  ' }, 'spoken', '2', 'raw'],
  ])('a done %s', async (_, before, done, text, logged, source) => {
    const call = await start();
    answer.push(before.map(line).join('') + line(done));
    await tick();
    expect(call.value.text).toBe(text);
    expect(call.value).not.toHaveProperty('partial');
    expect(lines()).toContain(`done received (text=${logged}, clean=${before[0].type === 'delta' ? text.length : 0})`);
    expect(records()[0].source).toBe(source);
  });

  it('a failing chip send changes nothing', async () => {
    ipc.reject('fw:event.emit_to', 'no window chip');
    const call = await start();
    answer.push(line({ type: 'delta', text: 'x' }) + line({ type: 'done' }));
    await tick();
    expect(call.value).toEqual({ text: 'x', textRaw: '', timedOut: false });
  });

  it('a done line without its line feed is never read: polling runs', async () => {
    const call = await start();
    answer.push(line({ type: 'delta', text: 'Part' }));
    answer.push(JSON.stringify({ type: 'done', text: 'Complete text' }));
    pollQueue.push({ body: { status: 'done', text: ' Full text ' } });
    answer.end();
    await tick();
    expect(call.value).toEqual({ text: 'Full text', textRaw: 'Full text', timedOut: false });
    expect(polls().map((r) => [r.method, r.path, r.signal])).toEqual([
      ['GET', `/transcribe/result?request_id=${ID}`, undefined],
    ]);
    expect(lines()).toEqual([
      'stream ended without done event (raw=0, clean=4)',
      '[a1b2c3d4] stream ended without done — polling for full result (partial_clean=4)',
      '[a1b2c3d4] poll recovered 11 chars (replaced partial_clean=4)',
      'transcribeFinal returning 9 chars (source: poll, timedOut=false, doneCame=false, partial=false)',
    ]);
    expect(records()[0]).toMatchObject({ raw_len: 11, clean_len: 0, result_len: 9, source: 'poll', done_came: false });
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('failures', () => {
  const loadFailed = new TypeError('Load failed');
  it.each([
    ['a non-2xx answer', () => ({ status: 500, body: 'upstream down' }), '500: upstream down'],
    ['a 2xx answer without a body', () => new Response(null, { status: 200 }), 'no response body'],
    ['an error object', (r) => errorAfter(r, [], { type: 'error', message: 'quota exceeded' }), 'quota exceeded'],
    ['an error object without message', (r) => errorAfter(r, [], { type: 'error' }), 'transcribe error'],
    ['a 401 answer', () => ({ status: 401, body: {} }), 'session expired'],
  ])('%s before anything came fails with its text', async (_, route, message) => {
    svc.routes['POST /transcribe'] = route;
    const call = await start();
    expect(call.error).toEqual(new Error(message));
    expect(lines()).toContain(`transcribe stream error: Error: ${message}`);
    expect([polls().length, records().length, vi.getTimerCount()]).toEqual([0, 0, 0]);
  });

  it('the network error of fetch is passed on as it is; without a session nothing is sent', async () => {
    svc.routes['POST /transcribe'] = () => loadFailed;
    const call = await start();
    expect(call.error).toBe(loadFailed);
    expect(lines()).toEqual(['transcribe stream error: TypeError: Load failed']);

    service.setSessionToken(null);
    const signedOut = await start();
    expect(signedOut.error).toEqual(new Error('not signed in'));
    expect(svc.to('/transcribe')).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ['an error object', (a) => a.push(line({ type: 'error', message: 'model crashed' })), 'Error: model crashed'],
  ])('%s after some text returns that text flagged partial, without polling', async (_, fail, text) => {
    const call = await start();
    answer.push(line({ type: 'raw', text: 'raw words' }) + line({ type: 'delta', text: 'Clean ' }));
    await tick();
    fail(answer);
    await tick();
    expect(call.value).toEqual({ text: 'Clean', textRaw: 'raw words', timedOut: false, partial: true });
    expect(lines()).toContain(`transcribe stream error: ${text}`);
    expect(lines().at(-1)).toBe(
      'transcribeFinal returning 5 chars (source: clean, timedOut=false, doneCame=false, partial=true)',
    );
    expect(records()[0]).toMatchObject({ is_partial: true, source: 'clean', raw_len: 9, clean_len: 6 });
    expect([polls().length, vi.getTimerCount()]).toEqual([0, 0]);
  });
});

describe('a dropped connection after some text', () => {
  const loadFailed = new TypeError('Load failed');

  it.each([
    ['the full text when polling has it', { status: 'done', text: 'Clean and whole' },
      { text: 'Clean and whole', textRaw: 'Clean and whole', timedOut: false }, 'poll',
      '[a1b2c3d4] poll recovered 15 chars (replaced partial_clean=6)'],
    ['the received text flagged partial when polling has none', { status: 'unknown' },
      { text: 'Clean', textRaw: 'raw words', timedOut: false, partial: true }, 'clean',
      '[a1b2c3d4] poll timed out — falling back to partial (partial_clean=6, partial_raw=9)'],
  ])('polls first and returns %s', async (_, polled, result, source, recovered) => {
    const call = await start();
    answer.push(line({ type: 'raw', text: 'raw words' }) + line({ type: 'delta', text: 'Clean ' }));
    await tick();
    pollQueue.push({ body: polled });
    answer.fail(loadFailed);
    await tick();
    expect(polls()).toHaveLength(1);
    expect(call.value).toEqual(result);
    expect(lines()).toEqual(expect.arrayContaining([
      'transcribe stream error: TypeError: Load failed',
      '[a1b2c3d4] stream dropped — polling for full result (partial_clean=6)',
      recovered,
    ]));
    expect(records()[0]).toMatchObject({ source, is_partial: result.partial === true });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('an error object after some text is not network-type: no polling', async () => {
    const call = await start();
    answer.push(line({ type: 'delta', text: 'Half' }) + line({ type: 'error', message: 'connection closed by model' }));
    await tick();
    expect(call.value).toEqual({ text: 'Half', textRaw: '', timedOut: false, partial: true });
    expect(polls()).toHaveLength(0);
  });
});

describe('error kinds', () => {
  it.each([
    ['a non-2xx answer', () => ({ status: 503, body: '{"error":"busy"}' }), { kind: 'status', status: 503, code: 'busy' }],
    ['a 402 answer', () => ({ status: 402, body: 'pay' }), { kind: 'quota', status: 402 }],
    ['a 429 concurrent limit', () => ({ status: 429, body: '{"error":"concurrent_limit_reached","current":1,"cap":1}' }),
      { kind: 'status', status: 429, code: 'concurrent_limit_reached' }],
    ['a quota error object', (r) => errorAfter(r, [], { type: 'error', message: 'quota_exceeded' }), { kind: 'quota', code: 'quota_exceeded' }],
    ['an error object', (r) => errorAfter(r, [], { type: 'error', message: 'model crashed' }), { kind: 'stream', code: 'model crashed' }],
    ['a 401 answer', () => ({ status: 401, body: {} }), { kind: 'session' }],
    ['a refused connection', () => new TypeError('Load failed'), { kind: 'network' }],
  ])('%s carries its kind', async (_, route, fields) => {
    svc.routes['POST /transcribe'] = route;
    const call = await start();
    expect(call.error).toMatchObject(fields);
    expect(call.error.name === 'Error' || call.error.name === 'TypeError').toBe(true);
  });

  it('polling failures carry theirs, with the recovery id', async () => {
    let call = await start();
    pollQueue.push({ body: { status: 'error', recoverable: true, recovery_id: 'rec-7' } });
    answer.end();
    await tick();
    expect(call.error).toMatchObject({ message: 'poll_recoverable:rec-7', kind: 'recoverable', recoveryId: 'rec-7' });
    call = await start();
    pollQueue.push({ body: { status: 'unknown' } });
    answer.end();
    await tick();
    expect(call.error).toMatchObject({ message: 'poll_failed', kind: 'poll-failed' });
    service.setSessionToken(null);
    call = await start();
    expect(call.error).toMatchObject({ message: 'not signed in', kind: 'not-signed-in' });
  });
});

function errorAfter(request, before, error) {
  const a = streamedAnswer(request.signal);
  for (const obj of before) a.push(line(obj));
  a.push(line(error));
  return a.response;
}

describe('time limits', () => {
  it('the idle limit bounds the wait for the answer and aborts it after 45 s', async () => {
    let signal;
    svc.routes['POST /transcribe'] = (request) => {
      signal = request.signal;
      return untilAborted(request.signal);
    };
    pollQueue.push({ body: { status: 'unknown' } });
    const call = await start();
    await advance(tr.IDLE_ABORT_MS - 1);
    expect([signal.aborted, polls().length]).toEqual([false, 0]);
    await advance(1);
    expect(signal.aborted).toBe(true);
    expect(call.error).toEqual(new Error('poll_failed'));
    expect(polls()).toHaveLength(1);
    expect(lines()).toEqual([
      'transcribe stream timeout (hard=false, raw=0, clean=0)',
      '[a1b2c3d4] stream timeout — polling for full result (partial_clean=0)',
    ]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('is re-armed by every piece, also one that completes no line', async () => {
    const call = await start();
    const raw = line({ type: 'raw', text: 'slow' });
    await advance(40000);
    answer.push(raw.slice(0, 5));
    await advance(40000);
    answer.push(raw.slice(5));
    await advance(tr.IDLE_ABORT_MS - 1);
    expect(call.settled).toBe(false);
    await advance(1);
    expect(lines()).toContain('transcribe stream timeout (hard=false, raw=4, clean=0)');
  });

  it('keep-alives every 30 s never trip it: the hard cap ends the stream after the warning', async () => {
    const call = await start();
    for (let t = 30000; t < tr.SLOW_WARNING_MS; t += 30000) {
      await advance(30000);
      answer.push('\n');
    }
    await advance(tr.SLOW_WARNING_MS - 390000 - 1);
    expect(toasts()).toHaveLength(0);
    await advance(1);
    const [toast] = toasts();
    expect(toast.className).toBe('toast toast--warn');
    expect([toast.querySelector('.toast__title').textContent, toast.querySelector('.toast__msg').textContent]).toEqual([
      'Запись долго обрабатывается',
      'Скоро автостоп (~21 с). Готовый фрагмент сохранится.',
    ]);
    await advance(tr.SLOW_WARNING_TOAST_MS - 1);
    expect(toast.classList.contains('toast--leaving')).toBe(false);
    await advance(1);
    expect(toast.classList.contains('toast--leaving')).toBe(true);

    await advance(tr.HARD_CAP_MS - tr.SLOW_WARNING_MS - tr.SLOW_WARNING_TOAST_MS - 1);
    expect(lines()).toEqual([]);
    await advance(1);
    expect(lines()).toEqual([
      'transcribe stream timeout (hard=true, raw=0, clean=0)',
      '[a1b2c3d4] stream timeout — polling for full result (partial_clean=0)',
    ]);
    await advance(tr.POLL_WINDOW_MS);
    expect(call.error).toEqual(new Error('transcription_timeout: server did not respond within the time limit'));
    expect(polls()).toHaveLength(25);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('keep running while polling: the hard cap after an unfinished answer sets timedOut', async () => {
    const call = await start();
    answer.push(line({ type: 'raw', text: 'long talk' }));
    for (let t = 0; t < 380000; t += 30000) {
      await advance(30000);
      answer.push('\n');
    }
    answer.end();
    await tick();
    expect(polls()).toHaveLength(1);
    await advance(tr.SLOW_WARNING_MS - 390000);
    expect(toasts()).toHaveLength(1);
    await advance(tr.HARD_CAP_MS - tr.SLOW_WARNING_MS);
    expect(call.settled).toBe(false);
    await advance(tr.POLL_WINDOW_MS);
    expect(call.value).toEqual({ text: 'long talk', textRaw: 'long talk', timedOut: true, partial: true });
    expect(lines()).toContain(
      '[a1b2c3d4] poll timed out — falling back to partial (partial_clean=0, partial_raw=9)',
    );
    expect(records()[0]).toMatchObject({ timed_out: true, is_partial: true, source: 'raw' });
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('recovery after a cut-off answer', () => {
  const got = [{ type: 'raw', text: 'abc' }, { type: 'delta', text: 'De' }];
  const ended = 'ended';
  const idle = 'idle abort';
  const done = { status: 'done', text: 'Full' };
  const recoverable = { status: 'error', recoverable: true, recovery_id: 'rec-9' };
  const fatal = { status: 'error', recoverable: false, recovery_id: 'x' };
  const unknown = { status: 'unknown' };
  const full = { text: 'Full', textRaw: 'Full', timedOut: false };
  const partial = { text: 'De', textRaw: 'abc', timedOut: false, partial: true };

  it.each([
    [ended, got, done, full, '[a1b2c3d4] poll recovered 4 chars (replaced partial_clean=2)'],
    [idle, got, done, full, '[a1b2c3d4] poll recovered 4 chars after timeout (replaced partial_clean=2)'],
    [ended, [], { status: 'done' }, { text: '', textRaw: '', timedOut: false }, '[a1b2c3d4] poll recovered 0 chars (replaced partial_clean=0)'],
    [ended, [], recoverable, 'poll_recoverable:rec-9', null],
    [idle, [], { status: 'error', recoverable: true }, 'poll_recoverable:', null],
    [ended, got, recoverable, partial, '[a1b2c3d4] poll error+recoverable but have partial — using partial (flagged)'],
    [idle, got, recoverable, partial, '[a1b2c3d4] poll error+recoverable after timeout but have partial — using partial (flagged)'],
    [ended, got, fatal, partial, '[a1b2c3d4] poll timed out — falling back to partial (partial_clean=2, partial_raw=3)'],
    [idle, got, unknown, partial, '[a1b2c3d4] poll timed out after hard cap — falling back to partial (partial_clean=2, partial_raw=3)'],
    [ended, [{ type: 'raw', text: '  ' }], unknown, { text: '', textRaw: '', timedOut: false, partial: true }, '[a1b2c3d4] poll timed out — falling back to partial (partial_clean=0, partial_raw=2)'],
    [ended, [], unknown, 'poll_failed', null],
    [idle, [], fatal, 'poll_failed', null],
  ])('%s, received %j, poll %j', async (way, before, polled, outcome, logged) => {
    const call = await start();
    answer.push(before.map(line).join(''));
    await tick();
    pollQueue.push({ body: polled });
    if (way === ended) answer.end();
    else await advance(tr.IDLE_ABORT_MS);
    await tick();
    expect(polls()).toHaveLength(1);
    if (typeof outcome === 'string') {
      expect(call.error).toEqual(new Error(outcome));
      expect(records()).toEqual([]);
      // Only the unfinished answer's failure passes through the stream error log.
      expect(lines().includes(`transcribe stream error: Error: ${outcome}`)).toBe(way === ended);
    } else {
      expect(call.value).toEqual(outcome);
      expect(lines()).toContain(logged);
      expect(records()[0].source).toBe(polled.status === 'done' ? 'poll' : outcome.text ? 'clean' : 'EMPTY');
    }
    expect(vi.getTimerCount()).toBe(0);
  });

  it('an unfinished answer stays "poll_failed" when the hard cap comes during polling', async () => {
    const call = await start();
    for (let t = 0; t < 390000; t += 30000) {
      await advance(30000);
      answer.push('\n');
    }
    answer.end();
    await advance(tr.POLL_WINDOW_MS);
    expect(call.error).toEqual(new Error('poll_failed'));
  });
});

describe('pollResult', () => {
  const times = (requests) => requests.map((r) => r.at);

  it('with instant answers asks 25 times in its window, then gives "unknown"', async () => {
    svc.routes['GET /transcribe/result'] = (request) => {
      request.at = Date.now();
      return { body: { status: 'pending' } };
    };
    const t0 = Date.now();
    const result = track(tr.pollResult('a b/c'));
    await advance(tr.POLL_WINDOW_MS - 1);
    expect(result.settled).toBe(false);
    await advance(1);
    expect(result.value).toEqual({ status: 'unknown' });
    const fast = Array.from({ length: 10 }, (_, i) => i * 1500);
    const slow = Array.from({ length: 15 }, (_, i) => 15000 + i * 3000);
    expect(times(polls()).map((t) => t - t0)).toEqual([...fast, ...slow]);
    expect(polls()[0].path).toBe('/transcribe/result?request_id=a%20b%2Fc');
  });

  it.each([
    [{ status: 'done', text: 'hello' }, { status: 'done', text: 'hello' }],
    [{ status: 'done' }, { status: 'done', text: '' }],
    [{ status: 'error', recoverable: true, recovery_id: 'r-1' }, { status: 'error', recoverable: true, recovery_id: 'r-1' }],
    [{ status: 'error' }, { status: 'error', recoverable: false, recovery_id: undefined }],
    [{ status: 'unknown', text: 'x' }, { status: 'unknown' }],
  ])('after answers that count as none, %j gives %j', async (last, expected) => {
    pollQueue.push(
      { status: 500, body: { status: 'done', text: 'no' } },
      { body: 'not json' },
      new TypeError('Load failed'),
      { body: { status: 'queued' } },
      { body: last },
    );
    const result = track(tr.pollResult(ID));
    await advance(4 * 1500);
    expect(result.value).toStrictEqual(expected);
    expect(polls()).toHaveLength(5);
  });

  it('uses an answer that comes after the deadline', async () => {
    svc.routes['GET /transcribe/result'] = () =>
      new Promise((resolve) => setTimeout(() => resolve({ body: { status: 'done', text: 'late' } }), 70000));
    const result = track(tr.pollResult(ID));
    await advance(69999);
    expect(result.settled).toBe(false);
    await advance(1);
    expect(result.value).toEqual({ status: 'done', text: 'late' });
  });

  it('while signed out fails at once each time and gives "unknown" after 60 s', async () => {
    service.setSessionToken(null);
    const result = track(tr.pollResult(ID));
    await advance(tr.POLL_WINDOW_MS - 1);
    expect(result.settled).toBe(false);
    await advance(1);
    expect(result.value).toEqual({ status: 'unknown' });
    expect(svc.requests).toEqual([]);
  });
});

describe('concurrent calls', () => {
  it('keep their own answers, previews and timers', async () => {
    const first = await start(WAV, 'first-id-1');
    const a1 = answer;
    const second = await start(WAV, 'second-id');
    const a2 = answer;
    a2.push(line({ type: 'delta', text: 'two' }));
    a1.push(line({ type: 'delta', text: 'one' }));
    a2.push(line({ type: 'done' }));
    await tick();
    expect(second.value.text).toBe('two');
    expect(first.settled).toBe(false);
    expect(previews().map((p) => p.payload)).toEqual([
      { requestId: 'second-id', text: 'two' },
      { requestId: 'first-id-1', text: 'one' },
    ]);
    await advance(tr.IDLE_ABORT_MS);
    expect(lines()).toContain('[first-id] stream timeout — polling for full result (partial_clean=3)');
    await advance(tr.POLL_WINDOW_MS);
    expect(first.value).toEqual({ text: 'one', textRaw: '', timedOut: false, partial: true });
  });
});
