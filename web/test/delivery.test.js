// Delivery of a finished recording: staging, attempts, the clipboard and paste
// rules, the history record and every error class with its toast and what
// becomes of the queued recording.
import { describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { deferred } from './fake-service.js';
import { useModuleEnvironment } from './page-harness.js';

vi.mock('../src/main/transcribe.js', () => ({ transcribeFinal: vi.fn() }));
vi.mock('../src/main/toast.js', () => ({ showToast: vi.fn(() => ({})), dismissToast: vi.fn() }));

const REQ = '0123abcd-1111-4222-8333-444455556666';
const REQ2 = '9876fedc-1111-4222-8333-444455556666';
const PENDING = '1765000000000000001';
const WAV = new Array(96044).fill(1); // one second by the history's count

let ipc;
let deliverRecording;
let transcribeFinal;
let showToast;
let state;
let hooks;

async function load(answers = {}, failures = {}) {
  let saved = 0;
  ipc = installFakeIpc({
    answers: {
      get_style: 'essence',
      pending_save: () => (saved++ === 0 ? PENDING : `${PENDING}${saved}`),
      ...answers,
    },
    failures,
  });
  // Deliveries of a signed-in page unless a test signs out.
  (await import('../src/main/session.js')).setSessionToken('tok');
  ({ deliverRecording } = await import('../src/main/delivery.js'));
  ({ transcribeFinal } = await import('../src/main/transcribe.js'));
  ({ showToast } = await import('../src/main/toast.js'));
  ({ state, hooks } = await import('../src/main/dictation-state.js'));
  for (const name of Object.keys(hooks)) hooks[name] = vi.fn(async () => {});
}

function track(promise) {
  const state = { settled: false };
  promise.then(() => (state.settled = true), () => (state.settled = true));
  return state;
}

const calls = (name) => ipc.calls.filter((c) => c.name === name).map((c) => c.args);
const records = () => calls('append_transcription_log').map((a) => JSON.parse(a.entry));
const inflightSent = () =>
  ipc.calls.filter((c) => c.name === 'fw:event.emit_to' && c.args.event === 'overlay-inflight').map((c) => c.args.payload.count);

const logged = useModuleEnvironment({ lang: 'en' });

async function deliver(requestId = REQ) {
  const done = deliverRecording(WAV, requestId);
  await vi.advanceTimersByTimeAsync(10000);
  await done;
}

const text = (t, extra = {}) => ({ text: t, textRaw: t.toLowerCase(), timedOut: false, ...extra });

describe('a delivered text', () => {
  it('sends the first upload while the staging runs and reads its answer once the recording is staged', async () => {
    const saved = deferred();
    await load({ pending_save: () => saved.promise });
    let gate;
    transcribeFinal.mockImplementation(async (_wav, _id, options) => {
      gate = track(options.answerAfter);
      await options.answerAfter;
      return text('Hello.');
    });
    const done = deliverRecording(WAV, REQ);
    await vi.advanceTimersByTimeAsync(100);
    expect(transcribeFinal).toHaveBeenCalledTimes(1);
    expect(calls('pending_save')).toHaveLength(1);
    expect(gate.settled).toBe(false);
    expect(logged).toEqual([]);
    saved.resolve(PENDING);
    await vi.advanceTimersByTimeAsync(10000);
    await done;
    expect(logged.slice(0, 2)).toEqual([`[0123abcd] staged pending ${PENDING}`, '[0123abcd] transcribed in 100ms: "Hello." timedOut=false']);
    expect(calls('pending_discard')).toEqual([{ id: PENDING }]);
  });

  it('sends the prepared form with the first attempt only; a retry builds its own', async () => {
    await load();
    const form = Promise.resolve('the prepared form');
    transcribeFinal.mockRejectedValueOnce(new Error('429: slow down')).mockResolvedValueOnce(text('Hello.'));
    const done = deliverRecording(WAV, REQ, { form });
    await vi.advanceTimersByTimeAsync(10000);
    await done;
    expect(transcribeFinal.mock.calls.map(([, , options]) => options)).toEqual([
      { answerAfter: expect.any(Promise), form },
      undefined,
    ]);
    expect(calls('paste')).toEqual([{ text: 'Hello.' }]);
  });

  it('writes the clipboard as soon as the text is there, then asks the overlay to go and pastes once it has', async () => {
    await load();
    const gone = deferred();
    transcribeFinal.mockResolvedValue(text('Hello.'));
    let asked = 0;
    const overlayGone = () => {
      asked++;
      return gone.promise;
    };
    const done = deliverRecording(WAV, REQ, { form: null, overlayGone });
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls('clipboard_set')).toEqual([{ text: 'Hello.' }]);
    expect(calls('paste')).toEqual([]);
    expect(asked).toBe(1);
    expect(logged.at(-1)).toBe('[0123abcd] clipboard written (6 chars)');
    gone.resolve();
    await vi.advanceTimersByTimeAsync(0);
    await done;
    expect(calls('paste')).toEqual([{ text: 'Hello.' }]);
    expect(logged.at(-1)).toBe('[0123abcd] pasted (6 chars, timedOut=false)');
  });

  it('stages, pastes, records it in the history and takes it off the queue', async () => {
    await load();
    transcribeFinal.mockResolvedValue(text('Привет, мир.'));
    await deliver();
    expect(ipc.names().filter((n) => !n.startsWith('fw:') && n !== 'append_transcription_log')).toEqual([
      'get_style', 'pending_save', 'clipboard_set', 'paste', 'cancel_target', 'history_append', 'pending_discard',
    ]);
    expect(calls('pending_save')[0]).toEqual({ wav: WAV, style: 'clean' });
    expect(transcribeFinal).toHaveBeenCalledWith(WAV, REQ, { answerAfter: expect.any(Promise) });
    expect(calls('paste')).toEqual([{ text: 'Привет, мир.' }]);
    const { entry } = calls('history_append')[0];
    expect(Object.keys(entry)).toEqual(['id', 'created_at', 'duration_sec', 'style', 'text_raw', 'text_clean', 'status', 'source', 'device_label']);
    expect(entry).toMatchObject({ id: PENDING, duration_sec: 1, style: 'clean', text_raw: 'привет, мир.', text_clean: 'Привет, мир.', status: 'delivered', source: 'live', device_label: '' });
    expect(calls('pending_discard')).toEqual([{ id: PENDING }]);
    expect(logged).toEqual([
      `[0123abcd] staged pending ${PENDING}`,
      '[0123abcd] transcribed in 0ms: "Привет, мир." timedOut=false',
      '[0123abcd] clipboard written (12 chars)',
      '[0123abcd] pasted (12 chars, timedOut=false)',
    ]);
    expect(records()).toEqual([expect.objectContaining({ event: 'pasted', req_id: '0123abcd', text_len: 12, timed_out: false })]);
    expect(inflightSent()).toEqual([1, 0]);
    expect([state.inflightDeliveries.size, state.stagedPendingIds.size]).toEqual([0, 0]);
    expect(showToast).not.toHaveBeenCalled();
  });

  it('two deliveries that finish together both stay on the clipboard; their chips linger 2.8 s', async () => {
    await load();
    const a = deferred();
    const b = deferred();
    transcribeFinal.mockReturnValueOnce(a.promise).mockReturnValueOnce(b.promise);
    const first = deliverRecording(WAV, REQ);
    const second = deliverRecording(WAV, REQ2);
    await vi.advanceTimersByTimeAsync(0);
    a.resolve(text('one'));
    b.resolve(text('two'));
    await Promise.all([first, second]);
    expect(ipc.names()).not.toContain('paste');
    expect(calls('clipboard_set')).toEqual([{ text: 'one' }, { text: 'two' }]);
    expect(logged).toContain('[0123abcd] clipboard only (2 in-flight)');
    expect(calls('history_append').map((a) => a.entry.status)).toEqual(['delivered', 'delivered']);
    expect(inflightSent()).toEqual([1, 2, 1, 0]);
    await vi.advanceTimersByTimeAsync(2799);
    expect(state.chipStatuses.get(REQ)).toBe('done');
    await vi.advanceTimersByTimeAsync(1);
    expect(state.chipStatuses.size).toBe(0);
  });

  it('a single delivery: chip "processing", then "done" for 1.5 s, then gone', async () => {
    await load();
    const t = deferred();
    transcribeFinal.mockReturnValue(t.promise);
    const done = deliverRecording(WAV, REQ);
    await vi.advanceTimersByTimeAsync(0);
    expect(state.chipStatuses.get(REQ)).toBe('processing');
    expect([...state.stagedPendingIds]).toEqual([PENDING]);
    t.resolve(text('x'));
    await done;
    expect(state.chipStatuses.get(REQ)).toBe('done');
    await vi.advanceTimersByTimeAsync(1500);
    expect(state.chipStatuses.has(REQ)).toBe(false);
    expect(hooks.renderBilling).toHaveBeenCalledTimes(1);
    expect(hooks.refreshPendingBadge).toHaveBeenCalledTimes(1);
  });

  it('a complete text cut by the hard cap is pasted with the "possibly incomplete" toast', async () => {
    await load();
    transcribeFinal.mockResolvedValue(text('long text', { timedOut: true }));
    await deliver();
    expect(calls('paste')).toHaveLength(1);
    expect(showToast).toHaveBeenCalledWith({
      kind: 'warn', title: 'Inserted (possibly incomplete)', message: 'Recording cut by timer. Full text in clipboard — Ctrl+V.', durationMs: 5000,
    });
  });

  it('a partial text goes to the clipboard only and stays queued as cached', async () => {
    await load();
    transcribeFinal.mockResolvedValue(text('half of it', { partial: true }));
    await deliver();
    expect(ipc.names()).not.toContain('paste');
    expect(ipc.names()).not.toContain('history_append');
    expect(calls('pending_mark_cached')).toEqual([{ id: PENDING }]);
    expect(logged).toContain('[0123abcd] partial — clipboard only, no auto-paste (10 chars)');
    expect(records()).toEqual([expect.objectContaining({ event: 'partial_clipboard', req_id: '0123abcd', text_len: 10, timed_out: false })]);
    expect(showToast).toHaveBeenCalledWith({
      kind: 'warn', title: 'Text not inserted — waiting for full result', message: 'Partial text in clipboard (Ctrl+V). Press Retry for full text.', durationMs: 8000,
    });
  });

  it.each([
    ['empty', text('')],
    ['empty and flagged partial', text('', { partial: true })],
  ])('an %s text is recorded as cancelled and taken off the queue', async (_, result) => {
    await load();
    transcribeFinal.mockResolvedValue(result);
    await deliver();
    expect(ipc.names()).not.toContain('clipboard_set');
    expect(calls('history_append')[0].entry).toMatchObject({ text_clean: '', status: 'cancelled', source: 'live' });
    expect(calls('pending_discard')).toEqual([{ id: PENDING }]);
  });

  it('a text on the clipboard takes down the standing toast that named an earlier one', async () => {
    await load();
    const { noteClipboardToast } = await import('../src/main/standing-toasts.js');
    const { dismissToast } = await import('../src/main/toast.js');
    const earlier = { earlier: true };
    noteClipboardToast(earlier);
    transcribeFinal.mockResolvedValue(text('Новый.'));
    await deliver();
    expect(dismissToast.mock.calls).toEqual([[earlier]]);
  });

  it('"No connection" stands until its recording has left the queue, and a sign-out ends it', async () => {
    await load();
    const { dismissToast } = await import('../src/main/toast.js');
    const { recordHistory } = await import('../src/main/delivery.js');
    const { endAllStanding } = await import('../src/main/standing-toasts.js');
    transcribeFinal.mockRejectedValue(new TypeError('Load failed'));
    await deliver();
    const offline = showToast.mock.results[0].value;
    await recordHistory(`${PENDING}-other`, WAV, 'clean', 'x', 'x', 'delivered', 'retry');
    expect(dismissToast).not.toHaveBeenCalled();
    await recordHistory(PENDING, WAV, 'clean', 'x', 'x', 'delivered', 'retry');
    expect(dismissToast.mock.calls).toEqual([[offline]]);
    await deliver();
    const again = showToast.mock.results[1].value;
    endAllStanding();
    expect(dismissToast.mock.calls.at(-1)).toEqual([again]);
  });

  it('a failed clipboard command falls back to the page clipboard', async () => {
    await load({}, { clipboard_set: 'no clipboard' });
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    transcribeFinal.mockResolvedValue(text('abc'));
    await deliver();
    expect(writeText).toHaveBeenCalledWith('abc');
    expect(logged).toContain('[0123abcd] clipboard_set failed: no clipboard');
    expect(calls('paste')).toHaveLength(1);
    vi.unstubAllGlobals();
  });

  it('a failed paste after the clipboard is a clipboard-only delivery with its own toast', async () => {
    await load({}, { paste: 'ctrl key down failed' });
    transcribeFinal.mockResolvedValue(text('abc'));
    await deliver();
    expect(logged).toContain('[0123abcd] paste failed — clipboard only: ctrl key down failed');
    expect(showToast).toHaveBeenCalledWith({
      kind: 'warn', title: 'Text is on the clipboard', message: 'Could not paste — paste it yourself (Ctrl+V).', durationMs: 8000,
    });
    expect(calls('history_append')[0].entry.status).toBe('delivered');
    expect(ipc.names()).not.toContain('pending_mark_cached');
  });

  // Its text reached the user: a recording left queued would be sent, and
  // its text put on the clipboard, again.
  it('a failed history append still takes the delivered recording off the queue; the user is told once', async () => {
    await load({}, { history_append: 'write history: No space left on device' });
    transcribeFinal.mockResolvedValue(text('abc'));
    await deliver();
    await deliver(REQ2);
    expect(logged).toContain('history_append failed (recording delivered, taken off the queue): write history: No space left on device');
    expect(calls('pending_discard')).toEqual([{ id: PENDING }, { id: `${PENDING}2` }]);
    expect(showToast.mock.calls).toEqual([[{
      kind: 'warn', title: 'History cannot be saved', message: 'No space left on device. Texts are delivered but do not reach the history.', durationMs: null,
    }]]);
    // Told again once the history took an entry in between.
    ipc.answer('history_append', null);
    await deliver();
    ipc.reject('history_append', 'write history: Disk quota exceeded');
    await deliver();
    expect(showToast.mock.calls.map(([t]) => t.message)).toEqual([
      'No space left on device. Texts are delivered but do not reach the history.',
      'Disk quota exceeded. Texts are delivered but do not reach the history.',
    ]);
  });

  const NO_SPACE = 'write wav: No space left on device';
  const diskToast = (cause) => ({
    kind: 'warn', title: 'Recordings cannot be kept on disk',
    message: `${cause}. New recordings are kept in memory and delivered while the app is open.`, durationMs: null,
  });

  it('a recording the disk refuses is held in memory: pasted, recorded under its own id, its leftovers released; told once', async () => {
    await load({}, { pending_save: NO_SPACE });
    const held = await import('../src/main/held.js');
    transcribeFinal.mockResolvedValue(text('abc'));
    await deliver();
    expect(logged.slice(0, 2)).toEqual([
      `[0123abcd] pending_save failed (continuing): ${NO_SPACE}`,
      expect.stringMatching(/^\[0123abcd\] held in memory as memory-\d+-1$/),
    ]);
    expect(calls('paste')).toEqual([{ text: 'abc' }]);
    const [{ entry }] = calls('history_append');
    expect(entry).toMatchObject({ id: expect.stringMatching(/^memory-/), status: 'delivered', source: 'live', text_clean: 'abc' });
    expect(calls('pending_release')).toEqual([{ wav: WAV }]);
    expect(ipc.names()).not.toContain('pending_discard');
    expect(held.heldEntries()).toEqual([]);
    await deliver(REQ2);
    expect(showToast.mock.calls).toEqual([[diskToast('No space left on device')]]);
    // Once the disk took a recording again, a new refusal is told again.
    ipc.answer('pending_save', PENDING);
    await deliver();
    ipc.reject('pending_save', 'write meta: Input/output error');
    await deliver();
    expect(showToast.mock.calls.map(([t]) => t)).toEqual([diskToast('No space left on device'), diskToast('Disk read or write error')]);
  });
});

const TIMEOUT = 'transcription_timeout: server did not respond within the time limit';
const sticky = null;

// The first paste of a start may wait on the desktop's remote-control
// dialog: the native side tells it (`paste-awaiting-consent`), and the page
// says once per wait what the dialog is for.
describe('a paste waiting on the desktop\'s consent', () => {
  const CONSENT = {
    kind: 'info',
    title: 'The desktop awaits your answer',
    message: 'To type the text, ТАВРИН asks the desktop for permission. Meanwhile the text is on the clipboard. ' +
      'In the desktop\'s dialog, switch on "Allow remote interaction" and press "Share".',
    durationMs: null,
  };
  const PASTE_FAILED = {
    kind: 'warn', title: 'Text is on the clipboard', message: 'Could not paste — paste it yourself (Ctrl+V).', durationMs: 8000,
  };
  let answers;
  let consentAsked;
  let dismissToast;

  // Every paste waits until the test settles it.
  async function loadWaiting() {
    answers = [];
    await load({
      paste: () => new Promise((resolve, reject) => answers.push({ resolve, reject })),
    });
    ({ consentAsked } = await import('../src/main/paste-consent.js'));
    ({ dismissToast } = await import('../src/main/toast.js'));
    showToast.mockImplementation((t) => ({ shown: t.title }));
    transcribeFinal.mockResolvedValue(text('abc'));
  }
  const toasts = () => showToast.mock.calls.map(([t]) => t);
  const dismissed = () => dismissToast.mock.calls.map(([t]) => t.shown);
  async function waitingPaste() {
    const done = deliverRecording(WAV, REQ);
    await vi.advanceTimersByTimeAsync(100);
    expect(answers).toHaveLength(1);
    return { done }; // not the promise itself: awaiting this would wait for the paste
  }

  it('is told once, a moment after it began, and the toast goes when the paste is answered', async () => {
    await loadWaiting();
    const { done } = await waitingPaste();
    consentAsked();
    consentAsked();
    await vi.advanceTimersByTimeAsync(999);
    expect(toasts()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(toasts()).toEqual([CONSENT]);
    consentAsked();
    await vi.advanceTimersByTimeAsync(60000);
    expect(toasts()).toEqual([CONSENT]);
    expect(dismissed()).toEqual([]);

    answers[0].resolve(null);
    await vi.advanceTimersByTimeAsync(10000);
    await done;
    expect(dismissed()).toEqual([CONSENT.title]);
    expect(logged).toContain('[0123abcd] pasted (3 chars, timedOut=false)');
    expect(toasts()).toEqual([CONSENT]);
  });

  it('given up on, the paste is clipboard only: the consent toast gives way to the usual one; the next wait is told again', async () => {
    await loadWaiting();
    const { done: first } = await waitingPaste();
    consentAsked();
    await vi.advanceTimersByTimeAsync(1000);
    answers[0].reject('CGEventSource::new failed');
    await vi.advanceTimersByTimeAsync(10000);
    await first;
    expect(toasts()).toEqual([CONSENT, PASTE_FAILED]);
    expect(dismissed()).toEqual([CONSENT.title]);
    expect(logged).toContain('[0123abcd] paste failed — clipboard only: CGEventSource::new failed');
    expect(calls('history_append')[0].entry.status).toBe('delivered');

    answers.length = 0;
    const { done: second } = await waitingPaste();
    consentAsked();
    await vi.advanceTimersByTimeAsync(1000);
    expect(toasts()).toEqual([CONSENT, PASTE_FAILED, CONSENT]);
    answers[0].resolve(null);
    await vi.advanceTimersByTimeAsync(10000);
    await second;
  });

  it('a desktop that answers within the moment, or no paste waiting, brings no toast', async () => {
    await loadWaiting();
    consentAsked();
    await vi.advanceTimersByTimeAsync(2000);
    const { done } = await waitingPaste();
    consentAsked();
    await vi.advanceTimersByTimeAsync(500);
    answers[0].resolve(null);
    await vi.advanceTimersByTimeAsync(10000);
    await done;
    expect(toasts()).toEqual([]);
    expect(logged).toContain('[0123abcd] pasted (3 chars, timedOut=false)');
  });
});

describe('signed out', () => {
  it('a recording waits in the queue for a sign-in: nothing is sent, the user is told once until the next sign-in', async () => {
    await load();
    (await import('../src/main/session.js')).setSessionToken(null);
    await deliver();
    await deliver('89abcdef-0000-4000-8000-000000000000');
    expect(transcribeFinal).not.toHaveBeenCalled();
    // Staged and left "pending", uncounted: the first pass after a sign-in sends it.
    expect(calls('pending_save')).toHaveLength(2);
    expect(ipc.names().filter((n) => ['pending_mark_cached', 'pending_bump_retry', 'pending_discard', 'history_append'].includes(n))).toEqual([]);
    expect(showToast.mock.calls.map(([t]) => [t.kind, t.title, t.message, t.durationMs])).toEqual([
      ['warn', 'You are not signed in', 'Recordings wait in the queue and are sent once you sign in.', null],
    ]);
    (await import('../src/main/sign-in-wait.js')).signedInAgain();
    await deliver('fedcba98-0000-4000-8000-000000000000');
    expect(showToast).toHaveBeenCalledTimes(2);
  });
});

describe('error classes', () => {
  // error, attempts, toast, what becomes of the queued recording
  it.each([
    [new TypeError('Load failed'), 3, ['warn', 'No connection', 'Recording saved — press Retry in the indicator.', sticky], 'cached'],
    [new Error('Failed to fetch'), 3, ['warn', 'No connection', 'Recording saved — press Retry in the indicator.', sticky], 'cached'],
    [new Error('concurrent_limit_reached: Failed to fetch'), 1, ['warn', 'No connection', 'Recording saved — press Retry in the indicator.', sticky], 'cached'],
    [new Error('429: {"error":"concurrent_limit_reached","current":2,"cap":2}'), 1,
      ['warn', 'Another recording is already active', 'Wait for current recordings to finish (2/2). This one is saved — Retry in the indicator.', sticky], 'cached'],
    [new Error('409: concurrent_limit_reached {oops'), 1,
      ['warn', 'Another recording is already active', 'Wait for current recordings to finish. This one is saved — Retry in the indicator.', sticky], 'cached'],
    [new Error('429: slow down'), 3, ['warn', 'Server overloaded', 'Recording saved — press Retry in the indicator.', sticky], 'cached'],
    [new Error('session expired'), 1, ['warn', 'Session expired. Please sign in again.', undefined, undefined], 'retry'],
    [new Error('401: unauthorised'), 1, ['warn', 'Session expired. Please sign in again.', undefined, undefined], 'retry'],
    [new Error('402: {"error":"quota_exceeded"}'), 1, ['warn', 'Monthly limit reached', 'Upgrade to Pro to continue without limits.', sticky], 'history'],
    [new Error(TIMEOUT), 1, ['warn', 'Processing time limit exceeded', 'Recording saved — press Retry when the server is available.', 6000], 'cached'],
    [new Error('poll_failed'), 1, ['warn', 'Recording not inserted', "Server didn't respond. Recording saved — press Retry in the indicator.", 6000], 'cached'],
    [new Error('poll_recoverable: abcdef123456'), 1, ['warn', 'Recording not inserted', 'Text was processed, but delivery failed. Support ID: abcdef12', sticky], 'cached'],
    [new Error('poll_recoverable:'), 1, ['warn', 'Recording not inserted', 'Text was processed, but delivery failed. Contact support.', sticky], 'cached'],
    // Digits inside a body are not a status code.
    [new Error('500: request 4012 failed, code 14290'), 1, ['error', 'Transcription failed. Please try again.', undefined, undefined], 'cached'],
    [new Error('500: quota 4021'), 1, ['error', 'Transcription failed. Please try again.', undefined, undefined], 'cached'],
  ])('%s: %i attempt(s), its toast, queued as %s', async (error, attempts, [kind, title, message, durationMs], outcome) => {
    await load();
    transcribeFinal.mockRejectedValue(error);
    await deliver();
    expect(transcribeFinal).toHaveBeenCalledTimes(attempts);
    const toast = { kind, title };
    if (message !== undefined) toast.message = message;
    if (durationMs !== undefined) toast.durationMs = durationMs;
    expect(showToast.mock.calls.map(([t]) => Object.fromEntries(Object.entries(t).filter(([, v]) => v !== undefined)))).toEqual([toast]);
    const textForm = `${error.name}: ${error.message}`;
    expect(logged).toContain(`[0123abcd] transcribe failed: ${textForm}`);
    expect(records().at(-1)).toMatchObject({ event: 'error', req_id: '0123abcd', error: textForm.slice(0, 200) });
    expect(calls('pending_mark_cached')).toEqual(outcome === 'cached' ? [{ id: PENDING }] : []);
    // A recording kept in the queue keeps its failure as the cause the queue shows.
    expect(calls('pending_bump_retry')).toEqual(['retry', 'cached'].includes(outcome) ? [{ id: PENDING, error: textForm.slice(0, 120) }] : []);
    if (outcome === 'history') {
      expect(calls('history_append')[0].entry).toMatchObject({ text_raw: '', text_clean: '', status: 'cancelled', source: 'live' });
      expect(calls('pending_discard')).toEqual([{ id: PENDING }]);
    } else {
      expect(ipc.names()).not.toContain('history_append');
    }
    expect(calls('cancel_target')).toEqual([{ requestId: REQ }]);
    expect(state.chipStatuses.has(REQ)).toBe(false);
    expect(inflightSent()).toEqual([1, 0]);
    // A refused or failed delivery refreshes the plan view once, like a delivered one.
    expect(hooks.renderBilling).toHaveBeenCalledTimes(1);
  });

  // Failures that carry their kind are sorted by it, not by their texts.
  it.each([
    ['a network kind', async (e) => e.asNetwork(new TypeError('Load failed')), 3, 'No connection', 'cached'],
    ['a 500 whose body names a dropped connection', async (e) => e.statusError(500, 'upstream: connection closed'), 1, 'Transcription failed. Please try again.', 'cached'],
    ['a 500 whose body says session expired', async (e) => e.statusError(500, 'session expired upstream, code 4012'), 1, 'Transcription failed. Please try again.', 'cached'],
    ['a 429 concurrent limit', async (e) => e.statusError(429, '{"error":"concurrent_limit_reached","current":2,"cap":2}'), 1, 'Another recording is already active', 'cached'],
    ['a 429 rate limit', async (e) => e.statusError(429, '{"error":"slow_down"}'), 3, 'Server overloaded', 'cached'],
    ['a session kind', async (e) => new e.ServiceError('session expired', 'session'), 1, 'Session expired. Please sign in again.', 'retry'],
    ['a 402', async (e) => e.statusError(402, '{"error":"payment_required"}'), 1, 'Monthly limit reached', 'history'],
    ['a quota error object', async (e) => e.streamError('quota_exceeded'), 1, 'Monthly limit reached', 'history'],
    ['a timeout kind', async (e) => new e.ServiceError(TIMEOUT, 'timeout'), 1, 'Processing time limit exceeded', 'cached'],
    ['a poll-failed kind', async (e) => new e.ServiceError('poll_failed', 'poll-failed'), 1, 'Recording not inserted', 'cached'],
    ['a recoverable kind', async (e) => new e.ServiceError('poll_recoverable:abc', 'recoverable', { recoveryId: 'abc' }), 1, 'Recording not inserted', 'cached'],
  ])('%s: %i attempt(s), toast "%s", queued as %s', async (_, make, attempts, title, outcome) => {
    await load();
    const error = await make(await import('../src/main/errors.js'));
    transcribeFinal.mockRejectedValue(error);
    await deliver();
    expect(transcribeFinal).toHaveBeenCalledTimes(attempts);
    expect(showToast.mock.calls.map(([t]) => t.title)).toEqual([title]);
    expect(logged).toContain(`[0123abcd] transcribe failed: ${error.name}: ${error.message}`);
    expect(calls('pending_mark_cached')).toEqual(outcome === 'cached' ? [{ id: PENDING }] : []);
    expect(calls('pending_bump_retry')).toHaveLength(['retry', 'cached'].includes(outcome) ? 1 : 0);
    expect(calls('history_append')).toHaveLength(outcome === 'history' ? 1 : 0);
  });

  it("a failure with a kind gives its toast's detail from its fields, not its text", async () => {
    await load();
    const { ServiceError, statusError } = await import('../src/main/errors.js');
    transcribeFinal.mockRejectedValueOnce(statusError(429, '{"error":"concurrent_limit_reached","current":3,"cap":5}'));
    await deliver();
    transcribeFinal.mockRejectedValueOnce(new ServiceError('poll_recoverable:zzzz', 'recoverable', { recoveryId: 'abcdef123456' }));
    await deliver();
    expect(showToast.mock.calls.map(([t]) => t.message)).toEqual([
      'Wait for current recordings to finish (3/5). This one is saved — Retry in the indicator.',
      'Text was processed, but delivery failed. Support ID: abcdef12',
    ]);
  });

  it('retries a 429 after 1 s and then after 4 s, logging each retryable failure', async () => {
    await load();
    transcribeFinal.mockRejectedValue(new Error('429: too many'));
    const done = deliverRecording(WAV, REQ);
    await vi.advanceTimersByTimeAsync(999);
    expect(transcribeFinal).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(transcribeFinal).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(3999);
    expect(transcribeFinal).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(transcribeFinal).toHaveBeenCalledTimes(3);
    expect(logged.filter((l) => l.includes('retryable'))).toEqual([1, 2, 3].map((k) => `[0123abcd] attempt ${k} failed (retryable): Error: 429: too many`));
  });

  it('a retry that succeeds forgets the earlier failure', async () => {
    await load();
    transcribeFinal.mockRejectedValueOnce(new TypeError('Load failed')).mockResolvedValueOnce(text('ok'));
    await deliver();
    expect(calls('paste')).toEqual([{ text: 'ok' }]);
    expect(showToast).not.toHaveBeenCalled();
  });

  it('staging failed: staging is tried again and the recording is kept as cached', async () => {
    let tries = 0;
    await load({
      pending_save: () => {
        if (tries++ === 0) throw 'disk busy';
        return PENDING;
      },
    });
    transcribeFinal.mockRejectedValue(new TypeError('Load failed'));
    await deliver();
    expect(calls('pending_save')).toHaveLength(2);
    expect(calls('pending_mark_cached')).toEqual([{ id: PENDING }]);
    expect(showToast.mock.calls[0][0].title).toBe('No connection');
    expect(state.stagedPendingIds.size).toBe(0);
  });

  // The held recording waits for a retry as a queued one would, and its
  // failure gets its class's toast, as a queued one's does; that the disk
  // refused it is told besides, once. The native side holds a copy.
  it.each([
    // The failed attempt is counted with its cause.
    [new TypeError('Load failed'), ['No connection'], 'cached', 1],
    [new Error('poll_failed'), ['Recording not inserted'], 'cached', 1],
    [new Error('503: {"error":"warming up"}'), ['Transcription failed. Please try again.'], 'cached', 1],
    [new Error('session expired'), ['Session expired. Please sign in again.'], 'pending', 1],
  ])('a failed delivery of a recording the disk refused (%s) gets its toast, tells the disk\'s refusal and keeps it in memory', async (error, toasts, status, retries) => {
    await load({}, { pending_save: 'write wav: Read-only file system' });
    const held = await import('../src/main/held.js');
    transcribeFinal.mockRejectedValue(error);
    await deliver();
    expect(calls('pending_save')).toHaveLength(2);
    expect(showToast.mock.calls.map(([t]) => t.title)).toEqual([...toasts, 'Recordings cannot be kept on disk']);
    expect(showToast.mock.calls.at(-1)[0].message).toMatch(/^The disk is read-only\. /);
    const [entry] = held.heldEntries();
    expect(held.heldEntries()).toEqual([expect.objectContaining({ status, retry_count: retries, wav_bytes: WAV.length, style: 'clean' })]);
    expect(calls('pending_hold')).toEqual([expect.objectContaining({ id: entry.id, style: 'clean' })]);
    expect(ipc.names().filter((n) => n.startsWith('pending_') && !['pending_save', 'pending_hold'].includes(n))).toEqual([]);
    expect(state.stagedPendingIds.size).toBe(0);
  });

  it('each failed delivery of a held recording gets its own toast; the disk\'s refusal is told once', async () => {
    await load({}, { pending_save: 'write wav: No space left on device' });
    transcribeFinal.mockRejectedValue(new TypeError('Load failed'));
    await deliver(REQ);
    await deliver(REQ2);
    expect(showToast.mock.calls.map(([t]) => [t.title, t.message])).toEqual([
      ['No connection', 'Recording saved — press Retry in the indicator.'],
      ['Recordings cannot be kept on disk', expect.stringMatching(/^No space left on device\. /)],
      ['No connection', 'Recording saved — press Retry in the indicator.'],
    ]);
    const held = await import('../src/main/held.js');
    expect(held.heldEntries().map((e) => e.status)).toEqual(['cached', 'cached']);
  });

  it('a failed paste without any clipboard goes through the error classes', async () => {
    await load({}, { clipboard_set: 'no clipboard', paste: 'no display' });
    vi.stubGlobal('navigator', { clipboard: { writeText: async () => { throw new Error('denied'); } } });
    transcribeFinal.mockResolvedValue(text('abc'));
    await deliver();
    expect(logged).toContain('[0123abcd] transcribe failed: no display');
    expect(calls('pending_mark_cached')).toEqual([{ id: PENDING }]);
    expect(showToast.mock.calls[0][0].title).toBe('Transcription failed. Please try again.');
    vi.unstubAllGlobals();
  });
});

describe('helpers', () => {
  it('isNetworkError knows the phrases in any case, and WebKit\'s own', async () => {
    const { isNetworkError } = await import('../src/main/delivery.js');
    const yes = ['TypeError: Load failed', 'TypeError: failed to fetch', 'AbortError: Fetch is aborted', 'Error: connect ECONNREFUSED',
      'stream connection dropped', 'The CONNECTION WAS CLOSED', 'TimeoutError: signal timed out'];
    const no = ['Error: 500: boom', 'poll_failed', 'not signed in', ''];
    expect(yes.map(isNetworkError)).toEqual(yes.map(() => true));
    expect(no.map(isNetworkError)).toEqual(no.map(() => false));
  });

  it('parseConcurrentDetail reads the JSON from the first brace', async () => {
    const { parseConcurrentDetail } = await import('../src/main/delivery.js');
    expect(parseConcurrentDetail('Error: 429: {"error":"concurrent_limit_reached","current":3,"cap":5}')).toEqual({ current: 3, cap: 5 });
    for (const t of ['no brace', '{"current":1}', '{"current":"1","cap":2}', '{broken']) expect(parseConcurrentDetail(t)).toBeUndefined();
  });

  it('wavDurationSec counts the samples at the rate and channels of the WAV header', async () => {
    const { wavDurationSec } = await import('../src/main/delivery.js');
    // A canonical header for `seconds` of 16-bit PCM, followed by silence.
    const wav = (rate, channels, seconds) => {
      const data = rate * channels * 2 * seconds;
      const b = new Uint8Array(44 + data);
      const v = new DataView(b.buffer);
      b.set([...'RIFF'].map((c) => c.charCodeAt(0)), 0);
      v.setUint32(4, 36 + data, true);
      b.set([...'WAVEfmt '].map((c) => c.charCodeAt(0)), 8);
      v.setUint32(16, 16, true);
      v.setUint16(20, 1, true);
      v.setUint16(22, channels, true);
      v.setUint32(24, rate, true);
      v.setUint32(28, rate * channels * 2, true);
      v.setUint16(32, channels * 2, true);
      v.setUint16(34, 16, true);
      b.set([...'data'].map((c) => c.charCodeAt(0)), 36);
      v.setUint32(40, data, true);
      return b;
    };
    const cases = [
      [wav(16000, 1, 5.75), 5.75],
      [wav(48000, 1, 2), 2],
      [wav(44100, 2, 1), 1],
      [Array.from(wav(16000, 1, 1)), 1],
      [wav(16000, 1, 0), 0],
      [new Uint8Array(96044), 1],
      [new Uint8Array(10), 0],
      [undefined, 0],
    ];
    expect(cases.map(([w]) => wavDurationSec(w))).toEqual(cases.map(([, s]) => s));
  });
});
