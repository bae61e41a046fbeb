// The chip page: precedence of its states, the plural forms, the previews,
// the retry button and its log lines.
import { describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { loadMarkup, settle, usePageEnvironment } from './page-harness.js';

usePageEnvironment();

const $ = (id) => document.getElementById(id);

async function openChip({ failures = {} } = {}) {
  loadMarkup('chip-overlay.html');
  const ipc = installFakeIpc({ failures });
  await import('../src/chip/chip.js');
  await vi.waitFor(() => expect(ipc.listeners.size).toBe(3));
  return ipc;
}

// The lines the page sent to main as chip-log, without their time prefix.
const chipLog = (ipc) =>
  ipc.calls.filter((c) => c.args?.event === 'chip-log').map((c) => c.args.payload.msg.replace(/^\[chip \+\d+ms\] /, ''));
const view = () => [document.body.dataset.chipState, $('chip-text').textContent];
const entries = (...statuses) => statuses.map((s) => (typeof s === 'object' ? s : { status: s, retry_count: 0 }));
const inflight = (...pairs) => pairs.map(([id, status]) => ({ id, status }));

describe('state and text', () => {
  // queue update, previews sent before it, then state, text and whether the retry button shows
  it.each([
    ['nothing', {}, {}, 'empty', '', false],
    ['one processing', { inflight: inflight(['a', 'processing']) }, {}, 'processing', 'обрабатываю...', false],
    ['two processing', { inflight: inflight(['a', 'processing'], ['b', 'processing']) }, {}, 'processing', '2 записи обрабатываются', false],
    ['four processing', { inflight: inflight(...'abcd'.split('').map((id) => [id, 'processing'])) }, {}, 'processing', '4 записи обрабатываются', false],
    ['five processing', { inflight: inflight(...'abcde'.split('').map((id) => [id, 'processing'])) }, {}, 'processing', '5 записей обрабатываются', false],
    ['one processing with a snippet', { inflight: inflight(['a', 'processing']) }, { a: 'мир' }, 'processing', '…мир', false],
    ['one processing with an empty snippet', { inflight: inflight(['a', 'processing']) }, { a: '' }, 'processing', 'обрабатываю...', false],
    ['two processing with a snippet', { inflight: inflight(['a', 'processing'], ['b', 'processing']) }, { a: 'x' }, 'processing', '2 записи обрабатываются', false],
    ['processing wins over done', { inflight: inflight(['a', 'processing'], ['b', 'done']), entries: entries('pending') }, {}, 'processing', 'обрабатываю...', false],
    ['done wins over the queue', { inflight: inflight(['b', 'done']), entries: entries('pending') }, { b: 'snip' }, 'done', 'вставлено', false],
    ['one queued', { entries: entries('pending') }, {}, 'pending', '1 запись в очереди', true],
    ['three queued', { entries: entries('pending', 'cached', 'pending') }, {}, 'pending', '3 записи в очереди', true],
    ['pending and cached', { entries: entries('pending', 'cached') }, {}, 'pending', '2 записи в очереди', true],
    ['pending tried three times and cached', { entries: entries({ status: 'pending', retry_count: 3 }, 'cached') }, {}, 'cached', '2 записи в очереди', true],
    ['a status missing, tried twice', { entries: entries({ retry_count: 2 }) }, {}, 'pending', '1 запись в очереди', true],
    ['eleven queued', { entries: entries(...Array(11).fill('cached')) }, {}, 'cached', '11 записей в очереди', true],
    ['twenty-one queued', { entries: entries(...Array(21).fill('pending')) }, {}, 'pending', '21 записей в очереди', true],
    ['one queued, one in flight', { entries: entries('pending'), inflight: inflight(['a', 'processing']) }, {}, 'processing', 'обрабатываю...', false],
    ['missing lists', null, {}, 'empty', '', false],
  ])('%s', async (_, payload, previews, state, text, retry) => {
    const ipc = await openChip();
    for (const [requestId, t] of Object.entries(previews)) ipc.dispatch('chip-delta-preview', { requestId, text: t });
    ipc.dispatch('chip-queue-update', payload);
    expect(view()).toEqual([state, text]);
    expect($('chip-retry-btn').hidden).toBe(!retry);
    expect(chipLog(ipc).at(-1)).toMatch(new RegExp(`^render → state="${state}" text="${text.replace(/[.]/g, '\\.')}" inflight=\\d+\\(proc=\\d+,done=\\d+\\) entries=\\d+$`));
  });
});

describe('signed out', () => {
  it('the queue waits for a sign-in: it says so and offers no retry; a sign-in brings the retry back', async () => {
    const ipc = await openChip();
    ipc.dispatch('chip-queue-update', { entries: entries('pending', 'cached'), inflight: [], signedIn: false });
    expect(view()).toEqual(['pending', 'В очереди: 2 — войдите в аккаунт']);
    expect($('chip-retry-btn').hidden).toBe(true);
    ipc.dispatch('chip-queue-update', { entries: entries('pending', 'cached'), inflight: [], signedIn: true });
    expect(view()).toEqual(['pending', '2 записи в очереди']);
    expect($('chip-retry-btn').hidden).toBe(false);
  });
});

describe('previews', () => {
  it('a snippet shows only while its delivery processes, and goes with it', async () => {
    const ipc = await openChip();
    ipc.dispatch('chip-delta-preview', { requestId: 'a', text: 'early' });
    expect(view()).toEqual(['empty', '']);
    ipc.dispatch('chip-queue-update', { entries: [], inflight: inflight(['a', 'processing']) });
    expect(view()).toEqual(['processing', '…early']);
    ipc.dispatch('chip-delta-preview', { requestId: 'a', text: 'later <b>bold</b>' });
    expect($('chip-text').textContent).toBe('…later <b>bold</b>');
    expect($('chip-text').children).toHaveLength(0);
    ipc.dispatch('chip-queue-update', { entries: [], inflight: inflight(['b', 'processing']) });
    ipc.dispatch('chip-queue-update', { entries: [], inflight: inflight(['a', 'processing']) });
    expect(view()).toEqual(['processing', 'обрабатываю...']);
  });

  it('a snippet for a delivery that is done is stored but not rendered', async () => {
    const ipc = await openChip();
    ipc.dispatch('chip-queue-update', { inflight: inflight(['a', 'done']) });
    const renders = chipLog(ipc).filter((l) => l.startsWith('render')).length;
    ipc.dispatch('chip-delta-preview', { requestId: 'a', text: 'x' });
    expect(chipLog(ipc).filter((l) => l.startsWith('render'))).toHaveLength(renders);
    ipc.dispatch('chip-queue-update', { inflight: inflight(['a', 'processing']) });
    expect(view()).toEqual(['processing', '…x']);
  });
});

describe('retry button', () => {
  it('asks main once, looks retrying until the next queue update', async () => {
    const ipc = await openChip();
    ipc.dispatch('chip-queue-update', { entries: entries('cached') });
    const retries = () => ipc.calls.filter((c) => c.args?.event === 'chip-retry-all');
    $('chip-retry-btn').click();
    $('chip-retry-btn').click();
    expect(retries().map((c) => c.args)).toEqual([{ target: 'main', event: 'chip-retry-all', payload: {} }]);
    expect([$('chip-retry-btn').disabled, document.body.classList.contains('is-retrying')]).toEqual([true, true]);
    ipc.dispatch('chip-queue-update', { entries: entries('cached') });
    expect([$('chip-retry-btn').disabled, document.body.classList.contains('is-retrying')]).toEqual([false, false]);
    $('chip-retry-btn').click();
    expect(retries()).toHaveLength(2);
  });

  it('a retry request that cannot be sent is undone', async () => {
    loadMarkup('chip-overlay.html');
    const ipc = installFakeIpc();
    await import('../src/chip/chip.js');
    await vi.waitFor(() => expect(ipc.listeners.size).toBe(3));
    ipc.dispatch('chip-queue-update', { entries: entries('pending') });
    ipc.reject('fw:event.emit_to', 'main is gone');
    $('chip-retry-btn').click();
    await settle();
    expect([$('chip-retry-btn').disabled, document.body.classList.contains('is-retrying')]).toEqual([false, false]);
  });
});

describe('log', () => {
  it('logs its start in order, each line with the time since load, and confirms the registration', async () => {
    const ipc = await openChip();
    await vi.waitFor(() => expect(chipLog(ipc)).toContain('rAF×2: body.visible added'));
    expect(document.body.classList.contains('visible')).toBe(true);
    const lines = chipLog(ipc);
    expect(lines.slice(0, 5)).toEqual([
      'page loaded — top-level script running',
      'DOM refs: textEl=ok, retryBtn=ok',
      "calling listen('chip-queue-update') — IPC registration starting",
      'initial render() call',
      'render → state="empty" text="" inflight=0(proc=0,done=0) entries=0',
    ]);
    expect(lines).toContain('listen() IPC registration CONFIRMED — emitting chip-ready to main');
    const raw = ipc.calls.find((c) => c.args?.event === 'chip-log').args.payload.msg;
    expect(raw).toMatch(/^\[chip \+\d+ms\] page loaded/);
    ipc.dispatch('chip-queue-update', { entries: entries('pending'), inflight: inflight(['r', 'done']) });
    expect(chipLog(ipc)).toContain('chip-queue-update RECEIVED — inflight=[{"id":"r","status":"done"}] entries=1');
  });

  it('logs failed registrations', async () => {
    loadMarkup('chip-overlay.html');
    const ipc = installFakeIpc({ failures: { 'fw:event.listen': 'denied' } });
    await import('../src/chip/chip.js');
    await vi.waitFor(() => expect(chipLog(ipc)).toContain('listen(chip-delta-preview) FAILED: denied'));
    expect(chipLog(ipc)).toContain('listen() FAILED: denied');
  });
});
