// Pending retry and chip feed: the pass rules over the queue, the pending
// upload, the chip updates and the pending badge.
import { describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { deferred, installFakeService, untilAborted } from './fake-service.js';
import { $, useModuleEnvironment } from './page-harness.js';

vi.mock('../src/main/build-config.js', () => ({ SERVICE_URL: 'https://svc.test', STORE_BUILD: false }));
vi.mock('../src/main/toast.js', () => ({ showToast: vi.fn(() => ({})), dismissToast: vi.fn() }));

const A = '1765000000000000001';
const B = '1765000000000000002';
const WAV = new Array(96044).fill(7);

let ipc;
let svc;
let pending;
let state;
let session;
let showToast;
let queue; // the pending queue the fake native side holds
let uploads; // answers of the next uploads, in order

const logged = useModuleEnvironment({ lang: 'en' });

const ndjson = (...objs) => objs.map((o) => `${JSON.stringify(o)}\n`).join('');

async function load({ entries = [], answers = {}, failures = {} } = {}) {
  queue = entries.map((e) => ({ retry_count: 0, ...e }));
  uploads = [];
  ipc = installFakeIpc({
    answers: {
      pending_list: () => queue.map((e) => ({ ...e })),
      pending_load: () => WAV,
      pending_discard: ({ id }) => {
        queue = queue.filter((e) => e.id !== id);
      },
      pending_bump_retry: ({ id }) => {
        const e = queue.find((x) => x.id === id);
        if (e) e.retry_count += 1;
      },
      ...answers,
    },
    failures,
  });
  svc = installFakeService({
    'POST /transcribe': (request) => {
      const next = uploads.shift();
      return typeof next === 'function' ? next(request) : next;
    },
    'POST /auth/logout': { body: {} },
  });
  session = await import('../src/main/session.js');
  pending = await import('../src/main/pending.js');
  ({ state } = await import('../src/main/dictation-state.js'));
  ({ showToast } = await import('../src/main/toast.js'));
  session.setSessionToken('tok');
}

const calls = (name) => ipc.calls.filter((c) => c.name === name).map((c) => c.args);
const chipUpdates = () =>
  ipc.calls.filter((c) => c.name === 'fw:event.emit_to' && c.args.event === 'chip-queue-update').map((c) => c.args.payload);

async function pass(options) {
  const done = pending.retryPending(options);
  await vi.advanceTimersByTimeAsync(200);
  await done;
}

const delivered = (text, raw = text.toLowerCase()) => ({ body: ndjson({ type: 'raw', text: raw }, { type: 'done', text }) });

describe('a pass', () => {
  // entries, options, upload answers, then what is expected: log lines of the
  // pass (after "retrying"), ids counted with their error, history records.
  it.each([
    ['delivers a pending recording to the clipboard and the history',
      [{ id: A, style: 'business', status: 'pending' }], undefined, [delivered('Привет.')],
      [`pending ${A} delivered (7 chars)`], [], [[A, 'delivered', 'retry', 'привет.', 'Привет.', 'business']]],
    ['skips a cached one on an automatic pass',
      [{ id: A, style: '', status: 'cached' }, { id: B, style: '', status: 'pending' }], undefined, [delivered('b')],
      ['retryPending skipping cached item 17650000 (manual retry only)', `pending ${B} delivered (1 chars)`], [], [[B, 'delivered', 'retry', 'b', 'b', '']]],
    ['sends a cached one on a manual pass',
      [{ id: A, style: '', status: 'cached' }], { includeCached: true }, [delivered('a')],
      [`pending ${A} delivered (1 chars)`], [], [[A, 'delivered', 'retry', 'a', 'a', '']]],
    ['sends a pending one tried three times and one without a status',
      [{ id: A, status: 'pending', retry_count: 3 }, { id: B }], undefined, [delivered('a'), delivered('b')],
      [`pending ${A} delivered (1 chars)`, `pending ${B} delivered (1 chars)`], [], [[A, 'delivered', 'retry', 'a', 'a', ''], [B, 'delivered', 'retry', 'b', 'b', '']]],
    ['records an empty text as cancelled',
      [{ id: A, style: 'clean', status: 'pending' }], undefined, [{ body: ndjson({ type: 'done', text: '  ' }) }],
      [], [], [[A, 'cancelled', 'retry', '', '', 'clean']]],
    ['takes the raw text, untrimmed, from a stream that ended without "done"',
      [{ id: A, status: 'pending' }], undefined, [{ body: ndjson({ type: 'raw', text: ' raw only ' }) }],
      [`pending ${A} delivered (10 chars)`], [], [[A, 'delivered', 'retry', ' raw only ', ' raw only ', '']]],
    ['counts a status failure and goes on',
      [{ id: A, status: 'pending' }, { id: B, status: 'pending' }], undefined, [{ status: 500, body: 'boom' }, delivered('b')],
      [`pending retry ${A} failed: Error: 500: boom`, `pending ${B} delivered (1 chars)`], [[A, 'Error: 500: boom']], [[B, 'delivered', 'retry', 'b', 'b', '']]],
    ['counts an error object and goes on',
      [{ id: A, status: 'pending' }, { id: B, status: 'pending' }], undefined, [{ body: ndjson({ type: 'error' }) }, delivered('b')],
      [`pending retry ${A} failed: Error: transcribe error`, `pending ${B} delivered (1 chars)`], [[A, 'Error: transcribe error']], [[B, 'delivered', 'retry', 'b', 'b', '']]],
    ['counts a network failure and ends',
      [{ id: A, status: 'pending' }, { id: B, status: 'pending' }], undefined, [new TypeError('Load failed')],
      [`pending retry ${A} failed: TypeError: Load failed`], [[A, 'TypeError: Load failed']], []],
    ['ends on a concurrent limit without counting',
      [{ id: A, status: 'pending' }, { id: B, status: 'pending' }], undefined,
      [{ status: 429, body: '{"error":"concurrent_limit_reached","current":1,"cap":1}' }],
      [`pending retry ${A} failed: Error: 429: {"error":"concurrent_limit_reached","current":1,"cap":1}`,
        'retryPending ending pass — service busy, waiting for the next trigger'], [], []],
    ['ends on a rate limit without counting',
      [{ id: A, status: 'pending' }, { id: B, status: 'pending' }], undefined, [{ status: 429, body: 'slow down' }],
      [`pending retry ${A} failed: Error: 429: slow down`, 'retryPending ending pass — service busy, waiting for the next trigger'], [], []],
  ])('%s', async (_, entries, options, answers, lines, counted, history) => {
    await load({ entries });
    uploads.push(...answers);
    await pass(options);
    expect(logged.filter((l) => !l.startsWith('[chip-diag]'))).toEqual([`retrying ${entries.length} pending record(s)`, ...lines]);
    expect(calls('pending_bump_retry').map((a) => [a.id, a.error])).toEqual(counted);
    expect(calls('history_append').map(({ entry: e }) => [e.id, e.status, e.source, e.text_raw, e.text_clean, e.style])).toEqual(history);
    expect(calls('clipboard_set').map((a) => a.text)).toEqual(history.filter((h) => h[1] === 'delivered').map((h) => h[4]));
    expect(showToast).toHaveBeenCalledTimes(history.filter((h) => h[1] === 'delivered').length);
  });

  // The page ended between a recording's history record and its removal
  // from the queue: its outcome reached the user, so a pass takes it off
  // without sending it again; a history that cannot be read sends it.
  it.each([
    ['in the history: taken off, not sent', { history_list: () => [{ id: A, status: 'delivered' }] }, {},
      [`pending ${A.slice(0, 8)} is in the history already: taken off the queue`, 'retrying 1 pending record(s)',
        `pending ${B} delivered (1 chars)`], [B]],
    ['an unreadable history: both sent', {}, { history_list: 'history unreadable' },
      ['retrying 2 pending record(s)', `pending ${A} delivered (1 chars)`, `pending ${B} delivered (1 chars)`], [A, B]],
  ])('a recording %s', async (_, answers, failures, lines, sent) => {
    await load({ entries: [{ id: A, status: 'pending' }, { id: B, status: 'pending' }], answers, failures });
    uploads.push(...sent.map((id) => delivered(id === A ? 'a' : 'b')));
    await pass();
    expect(logged.filter((l) => !l.startsWith('[chip-diag]'))).toEqual(lines);
    expect(calls('history_append').map(({ entry: e }) => e.id)).toEqual(sent);
    expect(queue).toEqual([]);
  });

  // A stream that ends with neither "done" nor "raw" keeps its recording,
  // counted, and never blocks the entries behind it.
  const C = '1765000000000000003';
  it.each([
    ['two entries', [A, B]],
    ['three entries', [A, B, C]],
  ])('a first entry whose stream ends empty: %s, every one behind it delivered in the same pass', async (_, ids) => {
    await load({ entries: ids.map((id) => ({ id, style: '', status: 'pending', retry_count: 2 })) });
    uploads.push({ body: ndjson({ type: 'delta', text: 'x' }) }, ...ids.slice(1).map((id) => delivered(`t${id.at(-1)}`)));
    await pass();
    expect(logged).toContain(`pending retry ${A} failed: Error: stream ended without a result`);
    expect(calls('pending_bump_retry')).toEqual([{ id: A, error: 'Error: stream ended without a result' }]);
    expect(calls('history_append').map(({ entry }) => entry.id)).toEqual(ids.slice(1));
    expect(queue).toEqual([{ id: A, style: '', status: 'pending', retry_count: 3 }]);
    expect(calls('pending_discard').map((a) => a.id)).toEqual(ids.slice(1));
  });

  it('shows the sticky success toast and falls back to the page clipboard', async () => {
    await load({ entries: [{ id: A, status: 'pending' }], failures: { clipboard_set: 'no clipboard' } });
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    uploads.push(delivered('Текст'));
    await pass();
    expect(writeText).toHaveBeenCalledWith('Текст');
    expect(showToast).toHaveBeenCalledWith({
      kind: 'success', title: 'Queued text is ready', message: 'Copied to clipboard. Ctrl+V to paste.', durationMs: null,
    });
    expect(calls('pending_discard')).toEqual([{ id: A }]);
    vi.unstubAllGlobals();
  });

  it('a recording the disk cut short is delivered marked incomplete, never as the whole recording', async () => {
    await load({ entries: [{ id: A, status: 'pending', failed_stage: 'incomplete' }, { id: B, status: 'pending' }] });
    uploads.push(delivered('Начало записи'), delivered('Целая запись.'));
    await pass();
    expect(calls('clipboard_set').map((a) => a.text)).toEqual(['Начало записи', 'Целая запись.']);
    expect(ipc.names()).not.toContain('paste');
    expect(calls('history_append').map(({ entry }) => [entry.id, entry.status, entry.text_clean])).toEqual([
      [A, 'delivered', 'Начало записи'], [B, 'delivered', 'Целая запись.'],
    ]);
    expect(showToast.mock.calls.map(([t]) => [t.kind, t.title, t.message, t.durationMs])).toEqual([
      ['warn', 'Incomplete text: the recording was cut short',
        'The disk ran out of space and the end of the recording was not kept. The text of the part kept is on the clipboard (Ctrl+V).', null],
      ['success', 'Queued text is ready', 'Copied to clipboard. Ctrl+V to paste.', null],
    ]);
    const records = calls('append_transcription_log').map((a) => JSON.parse(a.entry));
    expect(records).toEqual([expect.objectContaining({ event: 'partial_clipboard', req_id: A.slice(0, 8), text_len: 13, timed_out: false, incomplete: true })]);
  });

  it('a pass that delivers several texts says once that the last is on the clipboard, all in the history', async () => {
    const C = '1765000000000000003';
    await load({ entries: [A, B, C].map((id) => ({ id, status: 'pending' })) });
    const { dismissToast } = await import('../src/main/toast.js');
    uploads.push(delivered('a'), delivered('b'), delivered('c'));
    await pass();
    expect(calls('clipboard_set').map((a) => a.text)).toEqual(['a', 'b', 'c']);
    expect(showToast.mock.calls.map(([t]) => t.title)).toEqual(['Queued text is ready', 'Queued texts ready: 2', 'Queued texts ready: 3']);
    expect(showToast.mock.calls[2][0].message).toBe('The last one is on the clipboard (Ctrl+V to paste); all of them are in the history.');
    // Each claim is taken down when the next text replaces it: only the last stands.
    const shown = showToast.mock.results.map((r) => r.value);
    expect(dismissToast.mock.calls.map(([t]) => t)).toEqual(shown.slice(0, 2));
  });

  it('a failing history append still takes the delivered entry off the queue: no pass sends it again', async () => {
    await load({ entries: [{ id: A, status: 'pending' }, { id: B, status: 'pending' }], failures: { history_append: 'write history: No space left on device' } });
    uploads.push(delivered('a'), delivered('b'), delivered('a'));
    await pass();
    await pass();
    expect(svc.to('/transcribe')).toHaveLength(2);
    expect(queue).toEqual([]);
    expect(showToast.mock.calls.map(([t]) => t.title)).toEqual(['History cannot be saved', 'Queued text is ready', 'Queued texts ready: 2']);
  });

  // Recordings the disk refused, held in memory by their deliveries.
  describe('held recordings', () => {
    async function loadHeld({ entries = [], saveFails = true } = {}) {
      await load({ entries, answers: { pending_save: () => A }, failures: saveFails ? { pending_save: 'write wav: No space left on device' } : {} });
      const held = await import('../src/main/held.js');
      const wavs = [new Array(5000).fill(1), new Array(6000).fill(2)];
      const ids = [held.holdRecording(wavs[0], 'clean'), held.holdRecording(wavs[1], 'business')];
      held.markHeldCached(ids[1]);
      return { held, ids, wavs };
    }

    it('are sent by passes under the queue\'s rules, counted in the badge and the chip, and let go once delivered', async () => {
      const { held, ids, wavs } = await loadHeld({ entries: [{ id: B, status: 'cached', created_at: 1 }] });
      await pending.refreshPendingBadge();
      expect($('pending-badge').textContent).toBe('Queued: 3');
      uploads.push({ status: 500, body: 'no' }, delivered('Первая.'));
      await pass();
      expect(held.heldEntries()[0]).toMatchObject({ id: ids[0], retry_count: 1, last_error: 'Error: 500: no' });
      expect(ipc.names()).not.toContain('pending_bump_retry');
      await pass();
      // The cached ones (on disk and in memory) wait for a manual retry.
      expect(calls('history_append').map(({ entry: e }) => [e.id, e.status, e.source, e.style])).toEqual([[ids[0], 'delivered', 'retry', 'clean']]);
      expect(calls('pending_release')).toEqual([{ wav: wavs[0] }]);
      expect(svc.to('/transcribe')).toHaveLength(2);
      expect(held.heldEntries().map((e) => e.id)).toEqual([ids[1]]);
      const update = pending.emitChipUpdate();
      await vi.advanceTimersByTimeAsync(100);
      await update;
      expect(chipUpdates().at(-1).entries.map((e) => [e.id, e.status])).toEqual([[B, 'cached'], [ids[1], 'cached']]);
      uploads.push(delivered('b'), delivered('Вторая.'));
      await pass({ includeCached: true });
      expect(calls('history_append').map(({ entry: e }) => e.id)).toEqual([ids[0], B, ids[1]]);
      expect(calls('pending_release')).toEqual([{ wav: wavs[0] }, { wav: wavs[1] }]);
      expect(calls('pending_load')).toEqual([{ id: B }]);
      expect(held.heldEntries()).toEqual([]);
    });

    it('go to the queue on disk, with their status, once the disk takes them', async () => {
      const { held, ids, wavs } = await loadHeld({ saveFails: false });
      state.stagedPendingIds.add(ids[0]); // its delivery is under way
      await pass();
      expect(calls('pending_save')).toEqual([{ wav: wavs[1], style: 'business' }]);
      expect(calls('pending_mark_cached')).toEqual([{ id: A }]);
      expect(held.heldEntries().map((e) => e.id)).toEqual([ids[0]]);
      expect(svc.to('/transcribe')).toHaveLength(0);
    });
  });

  it('skips a recording whose delivery is under way', async () => {
    await load({ entries: [{ id: A, status: 'pending' }, { id: B, status: 'pending' }] });
    state.stagedPendingIds.add(A);
    uploads.push(delivered('b'));
    await pass();
    expect(logged).toContain('retryPending skipping in-flight item 17650000');
    expect(calls('pending_load')).toEqual([{ id: B }]);
  });

  it('ends when the session expires: the failing entry is counted, no later one is tried', async () => {
    await load({ entries: [{ id: A, status: 'pending' }, { id: B, status: 'pending' }, { id: '1765000000000000003', status: 'pending' }] });
    session.onSessionChange((change) => {
      if (change.kind === 'expired') session.setSessionToken(null);
    });
    uploads.push({ status: 401, body: '{}' });
    await pass();
    expect(calls('pending_bump_retry')).toEqual([{ id: A, error: 'Error: session expired' }]);
    expect(calls('pending_load')).toEqual([{ id: A }]);
    expect(logged).not.toContain('not signed in');
  });

  it('ends when the token is gone before the next entry, counting nothing for it', async () => {
    await load({ entries: [{ id: A, status: 'pending' }, { id: B, status: 'pending' }] });
    uploads.push(() => {
      session.setSessionToken(null);
      return delivered('a');
    });
    await pass();
    expect(logged).toContain('retryPending ending pass — not signed in');
    expect(calls('pending_load')).toEqual([{ id: A }]);
    expect(calls('pending_bump_retry')).toEqual([]);
  });

  it('a failing load is counted with its error text and the pass goes on', async () => {
    let loads = 0;
    await load({
      entries: [{ id: A, status: 'pending' }, { id: B, status: 'pending' }],
      answers: {
        pending_load: () => {
          if (loads++ === 0) throw 'wav missing';
          return WAV;
        },
      },
    });
    uploads.push(delivered('b'));
    await pass();
    expect(calls('pending_bump_retry')).toEqual([{ id: A, error: 'wav missing' }]);
    expect(logged).toContain(`pending retry ${A} failed: wav missing`);
    expect(calls('history_append')).toHaveLength(1);
  });
});

describe('giving way to a recording', () => {
  it('a trigger while recording only logs the deferral', async () => {
    await load({ entries: [{ id: A, status: 'pending' }] });
    state.dictationState = 'recording';
    await pass();
    expect(logged).toEqual(['retryPending deferred — state=recording']);
    expect(ipc.names()).toEqual([]);
  });

  it('a manual trigger while recording or signed out sends the chip nothing: it keeps its retrying look', async () => {
    await load({ entries: [{ id: A, status: 'cached' }] });
    state.dictationState = 'recording';
    await pass({ includeCached: true });
    expect(logged).toEqual(['retryPending deferred — state=recording']);
    state.dictationState = 'idle';
    session.setSessionToken(null);
    await pass({ includeCached: true });
    expect(ipc.names()).toEqual([]);
  });

  it('a recording that starts during an upload: the result is dropped and the entry stays', async () => {
    await load({ entries: [{ id: A, status: 'pending' }, { id: B, status: 'pending' }] });
    const held = deferred();
    uploads.push(() => held.promise);
    const done = pending.retryPending();
    await vi.advanceTimersByTimeAsync(0);
    state.dictationState = 'recording';
    held.resolve(delivered('a'));
    await vi.advanceTimersByTimeAsync(100);
    await done;
    expect(logged).toContain('retryPending got result but state=recording — leaving pending for next tick');
    expect(ipc.names()).not.toContain('history_append');
    expect(ipc.names()).not.toContain('clipboard_set');
    expect(queue.map((e) => e.id)).toEqual([A, B]);
  });

  it('a recording that starts between entries ends the pass before the next upload', async () => {
    await load({ entries: [{ id: A, status: 'pending' }, { id: B, status: 'pending' }] });
    uploads.push(delivered('a'));
    ipc.answer('history_append', () => {
      state.dictationState = 'recording';
    });
    await pass();
    expect(logged).toContain('retryPending bailing mid-loop — state=recording');
    expect(calls('pending_load')).toEqual([{ id: A }]);
  });
});

describe('pass bookkeeping', () => {
  it('signed out: returns at once, without a log', async () => {
    await load({ entries: [{ id: A, status: 'pending' }] });
    session.setSessionToken(null);
    await pass();
    expect([logged, ipc.names()]).toEqual([[], []]);
  });

  it('a trigger during a pass is dropped', async () => {
    await load({ entries: [{ id: A, status: 'pending' }] });
    const held = deferred();
    uploads.push(() => held.promise);
    const first = pending.retryPending();
    await vi.advanceTimersByTimeAsync(0);
    await pending.retryPending({ includeCached: true });
    held.resolve(delivered('a'));
    await vi.advanceTimersByTimeAsync(100);
    await first;
    expect(calls('pending_list').length).toBe(3); // the pass, its badge and the update of the emptied queue
    expect(svc.to('/transcribe')).toHaveLength(1);
  });

  it.each([
    // entries, upload answers, failing commands, the badge row hidden after
    ['an empty queue', [], [], {}, true],
    ['a failing list', [{ id: A, status: 'pending' }], [], { pending_list: 'queue unreadable' }, false],
    ['entries that all fail', [{ id: A, status: 'pending' }, { id: B, status: 'cached' }], [{ status: 500, body: 'no' }, { status: 500, body: 'no' }], {}, false],
    ['entries skipped', [{ id: A, status: 'cached' }], [], {}, false],
  ])('a pass over %s refreshes the badge and sends no chip update', async (_, entries, answers, failures, hidden) => {
    await load({ entries, failures });
    $('pending-row').hidden = false;
    uploads.push(...answers);
    await pass({ includeCached: entries.length === 2 });
    expect($('pending-row').hidden).toBe(hidden);
    expect(calls('set_chip_visible')).toEqual([]);
    expect(chipUpdates()).toEqual([]);
    expect(logged.filter((l) => l.startsWith('[chip-diag]'))).toEqual([]);
  });

  it('a pass that took recordings off the queue sends the chip the queue as it is now, once', async () => {
    await load({ entries: [{ id: A, status: 'cached' }, { id: B, status: 'pending' }] });
    uploads.push(delivered('a'), { status: 500, body: 'no' });
    await pass({ includeCached: true });
    expect(chipUpdates()).toEqual([{ entries: [{ id: B, status: 'pending', retry_count: 1 }], inflight: [], signedIn: true }]);
  });

  it('a pass that empties the queue during the chip\'s first show leaves that show its 2.5 s', async () => {
    await load({ entries: [{ id: A, status: 'pending' }] });
    uploads.push(delivered('a'));
    const shown = pending.showChipOnce();
    await pass();
    expect(queue).toEqual([]);
    expect(calls('set_chip_visible')).toEqual([{ visible: true }]);
    await vi.advanceTimersByTimeAsync(pending.CHIP_FIRST_SHOW_MS);
    await shown;
    expect(calls('set_chip_visible')).toEqual([{ visible: true }, { visible: false }]);
    // Shown with the queue it found, hidden with the empty one.
    expect(chipUpdates().map((u) => u.entries.map((e) => e.id))).toEqual([[A], []]);
    expect(chipUpdates().at(-1)).toEqual({ entries: [], inflight: [], signedIn: true });
  });
});

describe('uploadPending', () => {
  it.each([
    ['a pass delivers two recordings', [A, B], [delivered('one'), delivered('two')], 2],
    ['the service refuses the upload', [A], [{ status: 500, body: 'down' }], 0],
  ])('the billing row is refreshed after each upload the service took: %s', async (_, ids, answers, refreshes) => {
    await load({ entries: ids.map((id) => ({ id, style: '', status: 'pending' })) });
    const { hooks } = await import('../src/main/dictation-state.js');
    hooks.renderBilling = vi.fn(async () => {});
    uploads.push(...answers);
    await pass();
    expect(hooks.renderBilling).toHaveBeenCalledTimes(refreshes);
  });

  it('sends the WAV, postprocess and the queued style, to the stream endpoint alone', async () => {
    await load();
    uploads.push(delivered('Done', 'raw'), delivered('x'));
    expect(await pending.uploadPending(WAV, 'essence')).toEqual({ clean: 'Done', raw: 'raw' });
    await pending.uploadPending(WAV, '');
    const [first, second] = svc.to('/transcribe');
    expect([first.path, first.method, first.headers.get('authorization')]).toEqual(['/transcribe?stream=1', 'POST', 'Bearer tok']);
    const [one, two] = [await first.form(), await second.form()];
    expect([...one.keys()]).toEqual(['audio', 'postprocess', 'style']);
    expect([one.get('audio').name, one.get('audio').type, one.get('audio').size]).toEqual(['pending.wav', 'audio/wav', WAV.length]);
    expect([one.get('postprocess'), one.get('style')]).toEqual(['true', 'essence']);
    expect([...two.keys()]).toEqual(['audio', 'postprocess']);
  });

  it.each([
    ['"done" without text takes the raw text trimmed', ndjson({ type: 'raw', text: ' r ' }, { type: 'done' }), { clean: 'r', raw: ' r ' }],
    ['"done" with an empty text falls back to raw', ndjson({ type: 'raw', text: 'r' }, { type: 'done', text: '' }), { clean: 'r', raw: 'r' }],
    ['deltas are ignored', ndjson({ type: 'delta', text: 'd' }, { type: 'done', text: 'c' }), { clean: 'c', raw: '' }],
    ['a last line without its line feed is never read', `${ndjson({ type: 'raw', text: 'r' })}{"type":"done","text":"c"}`, { clean: 'r', raw: 'r' }],
    ['an empty raw still counts as raw', ndjson({ type: 'raw', text: '' }), { clean: '', raw: '' }],
  ])('%s', async (_, body, result) => {
    await load();
    uploads.push({ body });
    expect(await pending.uploadPending(WAV, '')).toEqual(result);
  });

  it.each([
    ['a non-2xx answer', { status: 503, body: 'down' }, { message: '503: down', kind: 'status', status: 503 }],
    ['an error object', { body: ndjson({ type: 'raw', text: 'r' }, { type: 'error', message: 'model' }) }, { message: 'model', kind: 'stream' }],
    ['a stream without done or raw', { body: '\n' }, { message: 'stream ended without a result', kind: 'stream' }],
    ['a body-less answer', new Response(null, { status: 200 }), { message: 'no response body' }],
  ])('%s fails with its kind', async (_, answer, fields) => {
    await load();
    uploads.push(answer);
    await expect(pending.uploadPending(WAV, '')).rejects.toMatchObject(fields);
  });

  it('aborts after 120 s, network-type: the pass counts it and ends', async () => {
    await load({ entries: [{ id: A, status: 'pending' }, { id: B, status: 'pending' }] });
    uploads.push((request) => untilAborted(request.signal));
    const done = pending.retryPending();
    await vi.advanceTimersByTimeAsync(pending.PENDING_UPLOAD_ABORT_MS - 1);
    expect(calls('pending_bump_retry')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(100);
    await done;
    expect(calls('pending_bump_retry').map((a) => a.id)).toEqual([A]);
    expect(calls('pending_bump_retry')[0].error).toMatch(/AbortError/);
    expect(calls('pending_load')).toEqual([{ id: A }]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('chip feed', () => {
  it('emitChipUpdate shows the chip, waits 60 ms, then sends the queue and the deliveries in flight', async () => {
    await load({ entries: [{ id: A, status: 'pending' }] });
    state.chipStatuses.set('req-2', 'processing');
    state.chipStatuses.set('req-1', 'done');
    const done = pending.emitChipUpdate();
    await vi.advanceTimersByTimeAsync(59);
    expect(calls('set_chip_visible')).toEqual([{ visible: true }]);
    expect(chipUpdates()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(chipUpdates()).toEqual([{
      entries: [{ id: A, status: 'pending', retry_count: 0 }],
      inflight: [{ id: 'req-2', status: 'processing' }, { id: 'req-1', status: 'done' }],
      signedIn: true,
    }]);
    expect(ipc.calls.find((c) => c.args?.event === 'chip-queue-update').args.target).toBe('chip');
    expect(logged).toEqual([
      '[chip-diag] emitChipUpdate: visible=true inflight=[{"id":"req-2","status":"processing"},{"id":"req-1","status":"done"}] pending=1',
      '[chip-diag] emitting chip-queue-update to chip window',
    ]);
  });

  it('with nothing to show hides the chip without waiting; failures are logged, never thrown', async () => {
    await load({ failures: { 'fw:event.emit_to': 'no chip window' } });
    await pending.emitChipUpdate();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls('set_chip_visible')).toEqual([{ visible: false }]);
    expect(logged).toEqual([
      '[chip-diag] emitChipUpdate: visible=false inflight=[] pending=0',
      '[chip-diag] emitting chip-queue-update to chip window',
      '[chip-diag] emitTo chip FAILED: no chip window',
    ]);
    ipc.reject('set_chip_visible', 'no such window');
    await pending.emitChipUpdate();
    expect(logged.at(-1)).toBe('[chip-diag] emitChipUpdate ERROR: no such window');
  });

  it('showChipOnce shows a queue with its entries for 2.5 s, then lets the update decide; only once per page', async () => {
    await load({ entries: [{ id: A, status: 'pending' }] });
    const done = pending.showChipOnce();
    await vi.advanceTimersByTimeAsync(pending.CHIP_SHOW_SETTLE_MS);
    expect(calls('set_chip_visible')).toEqual([{ visible: true }]);
    // The chip has its queue as soon as it is shown.
    expect(chipUpdates().map((u) => u.entries.map((e) => e.id))).toEqual([[A]]);
    await vi.advanceTimersByTimeAsync(2499);
    expect(calls('set_chip_visible')).toEqual([{ visible: true }]);
    await vi.advanceTimersByTimeAsync(1 + pending.CHIP_SHOW_SETTLE_MS);
    await done;
    expect(calls('set_chip_visible')).toEqual([{ visible: true }, { visible: true }]);
    expect(chipUpdates()).toHaveLength(2);
    await pending.showChipOnce();
    expect(calls('set_chip_visible')).toHaveLength(2);
  });

  it('showChipOnce with nothing queued or in flight never shows the empty chip', async () => {
    await load();
    await pending.showChipOnce();
    expect(calls('set_chip_visible')).toEqual([{ visible: false }]);
    expect(chipUpdates()).toEqual([{ entries: [], inflight: [], signedIn: true }]);
  });

  it('refreshPendingBadge shows the count, hides an empty queue and ignores failures', async () => {
    await load({ entries: [{ id: A }, { id: B }] });
    await pending.refreshPendingBadge();
    expect([$('pending-row').hidden, $('pending-badge').textContent]).toEqual([false, 'Queued: 2']);
    queue = [];
    await pending.refreshPendingBadge();
    expect($('pending-row').hidden).toBe(true);
    ipc.reject('pending_list', 'x');
    await expect(pending.refreshPendingBadge()).resolves.toBeUndefined();
    $('pending-row').remove();
    ipc.answer('pending_list', () => [{ id: A }]);
    await expect(pending.refreshPendingBadge()).resolves.toBeUndefined();
  });
});

describe('one sender per queued recording', () => {
  it('a claim is refused for a staged recording and for one already claimed, and holds until released', async () => {
    await load({ entries: [{ id: A, status: 'pending' }, { id: B, status: 'pending' }] });
    state.stagedPendingIds.add(B);
    expect([pending.claimPendingSend(A), pending.claimPendingSend(A), pending.claimPendingSend(B)]).toEqual([true, false, false]);
    uploads.push(delivered('b'));
    await pass();
    // A is held by another sender and B by its delivery: the pass sends neither.
    expect(logged).toContain('retryPending skipping item 17650000 sent from the history panel');
    expect(calls('pending_load')).toEqual([]);
    pending.releasePendingSend(A);
    uploads.push(delivered('a'));
    await pass();
    expect(calls('pending_load')).toEqual([{ id: A }]);
    expect(pending.claimPendingSend(A)).toBe(true);
  });
});
