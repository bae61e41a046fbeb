// History panel: the formatters, the entries it builds, the search and its
// races, the entry actions, the queued recordings' retry and cancel, restyle
// and the head buttons.
import { describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { deferred, installFakeService } from './fake-service.js';
import { $, useModuleEnvironment } from './page-harness.js';

process.env.TZ = 'UTC';

vi.mock('../src/main/build-config.js', () => ({ SERVICE_URL: 'https://svc.test', STORE_BUILD: false }));
vi.mock('../src/main/toast.js', () => ({ showToast: vi.fn(() => ({})), dismissToast: vi.fn() }));

const A = '1765000000000000001';
const B = '1765000000000000002';
const WAV = new Array(96044).fill(7); // one second by the history's count
const T = Date.UTC(2026, 11, 16, 17, 7, 30);

let ipc;
let svc;
let history;
let pending;
let state;
let showToast;
let records; // the history log the fake native side holds, newest first
let queue; // the pending queue, oldest first

const logged = useModuleEnvironment({ lang: 'en' });

const ndjson = (...objs) => objs.map((o) => `${JSON.stringify(o)}\n`).join('');
const delivered = (text, raw = text.toLowerCase()) => ({ body: ndjson({ type: 'raw', text: raw }, { type: 'done', text }) });

const entry = (fields) => ({
  id: 'h1', created_at: T, duration_sec: 65, style: 'clean', text_raw: 'raw', text_clean: 'Clean.',
  status: 'delivered', source: 'live', device_label: '', ...fields,
});

async function load({ entries = [], items = [], answers = {}, failures = {}, routes = {} } = {}) {
  records = entries.map((e) => ({ ...e }));
  queue = items.map((e) => ({ ...e }));
  ipc = installFakeIpc({
    answers: {
      history_list: () => records.map((e) => ({ ...e })),
      history_append: ({ entry: e }) => {
        records.unshift(e);
      },
      history_delete: ({ id }) => {
        records = records.filter((e) => e.id !== id);
      },
      history_clear: () => {
        records = [];
      },
      pending_list: () => queue.map((e) => ({ ...e })),
      pending_load: () => WAV,
      pending_discard: ({ id }) => {
        queue = queue.filter((e) => e.id !== id);
      },
      ...answers,
    },
    failures,
  });
  svc = installFakeService(routes);
  const session = await import('../src/main/session.js');
  history = await import('../src/main/history.js');
  pending = await import('../src/main/pending.js');
  ({ state } = await import('../src/main/dictation-state.js'));
  ({ showToast } = await import('../src/main/toast.js'));
  session.setSessionToken('tok');
  history.wireHistoryPanel();
}

const calls = (name) => ipc.calls.filter((c) => c.name === name).map((c) => c.args);
const ids = (listId) => [...$(listId).children].map((el) => el.dataset.id);
const entryEl = (id) => [...document.querySelectorAll('.history-entry')].find((el) => el.dataset.id === id);
const button = (el, action) => el.querySelector(`[data-action="${action}"]`);
const toasts = () => showToast.mock.calls.map(([t]) => t);

async function open() {
  history.openHistoryPanel();
  await vi.advanceTimersByTimeAsync(0);
}

async function click(el) {
  el.click();
  await vi.advanceTimersByTimeAsync(200);
}

describe('formatters', () => {
  it.each([
    [0, '0:00'], [7, '0:07'], [59.9, '0:59'], [65, '1:05'], [600, '10:00'], [3700, '61:40'], [undefined, '0:00'], [-3, '0:00'],
  ])('formatMinutesSeconds(%s) is %s', async (seconds, text) => {
    await load();
    expect(history.formatMinutesSeconds(seconds)).toBe(text);
  });

  it.each([
    ['en', T, 'Dec 16 05:07 PM'],
    ['ru', T, '16 дек. 17:07'],
    ['en', 'yesterday', '—'],
    ['en', Number.NaN, '—'],
    ['ru', undefined, '—'],
  ])('in %s, the time %s reads %s', async (lang, ms, text) => {
    localStorage.setItem('tavrin_ui_lang', lang);
    await load();
    expect(history.formatEntryTime(ms)).toBe(text);
  });
});

describe('a delivered entry', () => {
  const long = 'x'.repeat(161);
  it.each([
    ['shows its clean text', {}, 'Clean.', false],
    ['shows the raw text when the clean one is empty', { text_clean: '' }, 'raw', false],
    ['shows a dimmed dash when both are empty', { text_clean: '', text_raw: '' }, '—', false],
    ['keeps 160 characters whole', { text_clean: 'y'.repeat(160) }, 'y'.repeat(160), false],
    ['cuts 161 characters to 160 with an expand button', { text_clean: long }, 'x'.repeat(160), true],
    ['keeps markup as text', { text_clean: '<b>bold</b> & <img src=x onerror=alert(1)>' }, '<b>bold</b> & <img src=x onerror=alert(1)>', false],
  ])('%s', async (_, fields, preview, expandable) => {
    await load();
    const el = history.buildDeliveredEntry(entry(fields));
    const p = el.querySelector('.history-entry__preview');
    expect(p.textContent).toBe(preview);
    expect(p.childElementCount).toBe(0);
    expect(p.classList.contains('history-entry__preview--empty')).toBe(preview === '—');
    expect(el.querySelector('.history-entry__expand') !== null).toBe(expandable);
  });

  it('builds the meta line, the badge and the actions in order; the id goes into an attribute', async () => {
    await load();
    const id = '"><img src=x onerror=alert(1)>';
    const el = history.buildDeliveredEntry(entry({ id, style: 'business' }));
    expect(el.dataset.id).toBe(id);
    expect(el.querySelector('img')).toBeNull();
    expect([...el.querySelector('.history-entry__meta').children].map((s) => s.textContent))
      .toEqual(['Dec 16 05:07 PM', '1:05', 'Formal', 'Delivered']);
    expect([...el.querySelectorAll('.history-entry__actions button')].map((b) => [b.dataset.action, b.textContent]))
      .toEqual([['copy', 'Copy'], ['insert', 'Insert'], ['restyle', 'Style ▾'], ['delete', 'Delete']]);
    expect(button(el, 'delete').classList.contains('history-entry__action--end')).toBe(true);
  });

  it.each([
    ['delivered', 'business', 'Formal', 'history-badge--delivered', 'Delivered'],
    ['cancelled', 'legacy-style', 'legacy-style', 'history-badge--cancelled', 'Cancelled'],
    ['odd', 'clean', 'Standard', 'history-badge--cancelled', 'Cancelled'],
  ])('status %s with style %s: label %s, badge %s', async (status, style, label, badgeClass, badge) => {
    await load();
    const el = history.buildDeliveredEntry(entry({ status, style }));
    expect(el.querySelector('.history-entry__style').textContent).toBe(label);
    const b = el.querySelector('.history-badge');
    expect([b.classList.contains(badgeClass), b.textContent]).toEqual([true, badge]);
  });

  it('the expand button switches between the whole and the cut text', async () => {
    await load();
    const long = 'ж'.repeat(170);
    const el = history.buildDeliveredEntry(entry({ text_clean: long }));
    const p = el.querySelector('.history-entry__preview');
    const expand = el.querySelector('.history-entry__expand');
    expect(expand.textContent).toBe('show more');
    expand.click();
    expect([p.textContent, expand.textContent, p.classList.contains('history-entry__preview--expanded')]).toEqual([long, 'show less', true]);
    expand.click();
    expect([p.textContent.length, expand.textContent, p.classList.contains('history-entry__preview--expanded')]).toEqual([160, 'show more', false]);
  });
});

describe('a pending entry', () => {
  it.each([
    ['without a duration, attempts or error', {}, '0:00', null, 'Unknown error'],
    ['with an empty error and no attempts', { duration_seconds: 7, retry_count: 0, last_error: '' }, '0:07', null, 'Unknown error'],
    ['with attempts and a long error', { duration_seconds: 65.5, retry_count: 3, last_error: 'e'.repeat(200) }, '1:05', 'Attempts: 3', 'e'.repeat(80)],
    ['with markup in its error', { retry_count: 1, last_error: '<script>x</script>' }, '0:00', 'Attempts: 1', '<script>x</script>'],
  ])('%s', async (_, fields, duration, badge, preview) => {
    await load();
    const el = history.buildPendingEntry({ id: A, created_at: T, style: '', status: 'cached', ...fields });
    expect(el.className).toBe('history-entry history-entry--fallback');
    expect(el.dataset.id).toBe(A);
    expect(el.querySelector('.history-entry__duration').textContent).toBe(duration);
    expect(el.querySelector('.history-badge')?.textContent ?? null).toBe(badge);
    if (badge) expect(el.querySelector('.history-badge').classList.contains('history-badge--cancelled')).toBe(true);
    expect(el.querySelector('.history-entry__preview').textContent).toBe(preview);
    expect(el.querySelector('script')).toBeNull();
    expect([...el.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Retry', 'Cancel']);
  });
});

describe('why and how long a recording is queued', () => {
  it.each([
    ['a lost connection', { last_error: 'TypeError: Load failed' }, 'No connection to the server'],
    ['a connection error in other words', { last_error: 'Error: Failed to fetch' }, 'No connection to the server'],
    ['a sign-in missing', { last_error: 'Error: not signed in' }, 'Waiting for a sign-in'],
    ['any other cause', { last_error: 'Error: 503: warming up' }, 'Error: 503: warming up'],
  ])('%s reads "%s"', async (_, fields, preview) => {
    await load();
    const el = history.buildPendingEntry({ id: A, created_at: T, style: '', status: 'cached', retry_count: 1, ...fields });
    expect(el.querySelector('.history-entry__preview').textContent).toBe(preview);
  });

  it.each([
    ['its record', { duration_seconds: 3, wav_bytes: 44 }, '0:03'],
    ['its WAV size when the record has none', { duration_seconds: null, wav_bytes: 44 + 96000 * 3 }, '0:03'],
    ['nothing when neither', { duration_seconds: null, wav_bytes: 0 }, '0:00'],
  ])('its length comes from %s', async (_, fields, duration) => {
    await load();
    const el = history.buildPendingEntry({ id: A, created_at: T, style: '', status: 'cached', ...fields });
    expect(el.querySelector('.history-entry__duration').textContent).toBe(duration);
  });

  it('in Russian, a lost connection reads as such', async () => {
    localStorage.setItem('tavrin_ui_lang', 'ru');
    await load();
    const el = history.buildPendingEntry({ id: A, created_at: T, status: 'cached', last_error: 'TypeError: Load failed' });
    expect(el.querySelector('.history-entry__preview').textContent).toBe('Нет связи с сервером');
  });
});

describe('opening, the lists and the empty hint', () => {
  it.each([
    ['nothing at all', [], [], true],
    ['queued recordings only', [], [{ id: A }], false],
    ['history only', [entry({})], [], false],
  ])('with %s', async (_, entries, items, hintShown) => {
    await load({ entries, items });
    await open();
    expect($('history-panel').hidden).toBe(false);
    expect($('history-empty').hidden).toBe(!hintShown);
    expect($('history-fallback-section').hidden).toBe(items.length === 0);
  });

  it('shows the queue oldest first with its count, and the history newest first', async () => {
    await load({ entries: [entry({ id: 'h2' }), entry({ id: 'h1' })], items: [{ id: A }, { id: B }] });
    await open();
    expect($('history-fallback-label').textContent).toBe('Pending delivery (2)');
    expect(ids('history-fallback-list')).toEqual([A, B]);
    expect(ids('history-delivered-list')).toEqual(['h2', 'h1']);
  });

  it('opening again (the tray item) empties the search and redraws both lists', async () => {
    await load({ entries: [entry({ id: 'h1', text_clean: 'apple' }), entry({ id: 'h2', text_clean: 'pear' })], items: [{ id: A }] });
    await open();
    $('history-search').value = 'pear';
    $('history-search').dispatchEvent(new Event('input'));
    await vi.advanceTimersByTimeAsync(0);
    expect(ids('history-delivered-list')).toEqual(['h2']);
    queue.push({ id: B });
    await open();
    expect($('history-search').value).toBe('');
    expect(ids('history-delivered-list')).toEqual(['h1', 'h2']);
    expect(ids('history-fallback-list')).toEqual([A, B]);
    expect(calls('pending_list')).toHaveLength(2);
  });

  it('a failing history_list is logged and leaves the list empty; a failing pending_list stops the redraw', async () => {
    await load({ entries: [entry({})], items: [{ id: A }], failures: { history_list: 'disk gone' } });
    await open();
    expect(logged).toContain('history_list failed: disk gone');
    expect(ids('history-delivered-list')).toEqual([]);
    expect(ids('history-fallback-list')).toEqual([A]);
    ipc.reject('pending_list', 'queue gone');
    ipc.answer('history_list', () => [entry({})]);
    await open();
    expect(ids('history-fallback-list')).toEqual([A]);
    expect(ids('history-delivered-list')).toEqual([]);
    expect(calls('history_list')).toHaveLength(1);
  });

  it('close hides the panel', async () => {
    await load();
    await open();
    $('history-close-btn').click();
    expect($('history-panel').hidden).toBe(true);
  });
});

describe('following the records while open', () => {
  it('a recording delivered by a pass leaves the queue and joins the history; a closed panel reads nothing', async () => {
    await load({ items: [{ id: A, status: 'pending' }], routes: { 'POST /transcribe': delivered('Готово.') } });
    const { onRecordsChanged } = await import('../src/main/records-changed.js');
    onRecordsChanged(history.redrawHistoryPanelIfOpen);
    await open();
    expect(ids('history-fallback-list')).toEqual([A]);
    const done = pending.retryPending();
    await vi.advanceTimersByTimeAsync(200);
    await done;
    expect(ids('history-fallback-list')).toEqual([]);
    expect(ids('history-delivered-list')).toEqual([A]);
    history.closeHistoryPanel();
    const reads = calls('pending_list').length;
    queue.push({ id: B, status: 'pending' });
    const { recordsChanged } = await import('../src/main/records-changed.js');
    recordsChanged();
    await vi.advanceTimersByTimeAsync(200);
    expect(calls('pending_list')).toHaveLength(reads);
  });
});

describe('search', () => {
  const ENTRIES = [
    entry({ id: 'h1', text_clean: 'Meeting at Noon', text_raw: 'meeting at noon' }),
    entry({ id: 'h2', text_clean: 'Shopping list', text_raw: 'um shopping list milk' }),
    entry({ id: 'h3', text_clean: '', text_raw: 'Привет мир' }),
  ];

  it.each([
    ['', ['h1', 'h2', 'h3']],
    ['   ', ['h1', 'h2', 'h3']],
    ['  NOON ', ['h1']],
    ['milk', ['h2']],
    ['ПРИВЕТ', ['h3']],
    ['nothing', []],
  ])('"%s" keeps %j; the queue is not filtered', async (query, expected) => {
    await load({ entries: ENTRIES, items: [{ id: A }] });
    await open();
    $('history-search').value = query;
    $('history-search').dispatchEvent(new Event('input'));
    await vi.advanceTimersByTimeAsync(0);
    expect(ids('history-delivered-list')).toEqual(expected);
    expect(ids('history-fallback-list')).toEqual([A]);
    // A search that finds nothing says so, the queue shown or not.
    expect($('history-empty').hidden).toBe(expected.length > 0);
    if (expected.length === 0) expect($('history-empty').textContent).toBe('No recordings match the search');
  });

  it.each([
    ['en', 'milk', 'No recordings match the search'],
    ['ru', 'молоко', 'Ничего не найдено'],
    ['en', '', 'History is empty'],
  ])('in %s, with history but no queue, a search "%s" that keeps nothing reads "%s"', async (lang, query, text) => {
    localStorage.setItem('tavrin_ui_lang', lang);
    await load({ entries: query === '' ? [] : [entry({ text_clean: 'Hello', text_raw: 'hello' })] });
    await open();
    $('history-search').value = query;
    $('history-search').dispatchEvent(new Event('input'));
    await vi.advanceTimersByTimeAsync(0);
    expect($('history-empty').hidden).toBe(false);
    expect($('history-empty').textContent).toBe(text);
    // Clearing the search shows the entries again and hides the hint.
    if (query !== '') {
      $('history-search').value = '';
      $('history-search').dispatchEvent(new Event('input'));
      await vi.advanceTimersByTimeAsync(0);
      expect($('history-empty').hidden).toBe(true);
    }
  });

  it('overlapping searches end with the latest search only, whatever order the answers come in', async () => {
    const answers = [];
    await load({
      answers: {
        history_list: () => {
          const d = deferred();
          answers.push(d);
          return d.promise;
        },
      },
    });
    history.openHistoryPanel();
    await vi.advanceTimersByTimeAsync(0);
    answers.shift().resolve(ENTRIES);
    await vi.advanceTimersByTimeAsync(0);
    for (const q of ['m', 'mi', 'mil']) {
      $('history-search').value = q;
      $('history-search').dispatchEvent(new Event('input'));
    }
    await vi.advanceTimersByTimeAsync(0);
    expect(answers).toHaveLength(3);
    answers[2].resolve(ENTRIES); // "mil" answers first
    await vi.advanceTimersByTimeAsync(0);
    // Then the earlier reads, from before an entry was deleted.
    const stale = [...ENTRIES, entry({ id: 'h4', text_clean: 'old milk note' })];
    answers[0].resolve(stale);
    answers[1].resolve(stale);
    await vi.advanceTimersByTimeAsync(0);
    expect(ids('history-delivered-list')).toEqual(['h2']);
  });

  it('overlapping pending redraws leave the latest queue', async () => {
    const answers = [];
    await load({
      answers: {
        pending_list: () => {
          const d = deferred();
          answers.push(d);
          return d.promise;
        },
      },
    });
    history.redrawPendingSection();
    history.redrawPendingSection();
    answers[1].resolve([{ id: B }]);
    await vi.advanceTimersByTimeAsync(0);
    answers[0].resolve([{ id: A }, { id: B }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(ids('history-fallback-list')).toEqual([B]);
    expect($('history-fallback-label').textContent).toBe('Pending delivery (1)');
  });
});

describe('delivered entry actions', () => {
  it.each([
    ['puts the whole text on the clipboard', 'y'.repeat(200), {}, 'native'],
    ['falls back to the page clipboard', 'Text', { clipboard_set: 'no clipboard' }, 'web'],
    ['still says copied when both clipboards fail', 'Text', { clipboard_set: 'no clipboard' }, 'none'],
  ])('copy %s', async (_, text, failures, written) => {
    await load({ entries: [entry({ text_clean: text })], failures });
    const writeText = vi.fn(async () => {
      if (written === 'none') throw new Error('denied');
    });
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    await open();
    await click(button(entryEl('h1'), 'copy'));
    expect(calls('clipboard_set')).toEqual([{ text }]);
    expect(writeText.mock.calls).toEqual(written === 'native' ? [] : [[text]]);
    expect(toasts()).toEqual([{ kind: 'success', title: 'Copied' }]);
    vi.unstubAllGlobals();
  });

  it('copy of an entry without text puts an empty text on the clipboard', async () => {
    await load({ entries: [entry({ text_clean: '', text_raw: '' })] });
    await open();
    await click(button(entryEl('h1'), 'copy'));
    expect(calls('clipboard_set')).toEqual([{ text: '' }]);
  });

  it('insert writes the clipboard, hides the main window, lets the focus move, then pastes', async () => {
    await load({ entries: [entry({ text_clean: 'Hello' })], failures: { paste: 'no keyboard' } });
    await open();
    const before = ipc.calls.length;
    button(entryEl('h1'), 'insert').click();
    await vi.advanceTimersByTimeAsync(history.INSERT_FOCUS_SETTLE_MS - 10);
    expect(ipc.calls.slice(before).map((c) => [c.name, c.args])).toEqual([
      ['clipboard_set', { text: 'Hello' }], ['fw:window.hide', { label: 'main' }]]);
    await vi.advanceTimersByTimeAsync(20);
    expect(ipc.calls.slice(before).map((c) => c.name)).toEqual(['clipboard_set', 'fw:window.hide', 'paste']);
    expect(calls('paste')).toEqual([{ text: 'Hello' }]);
    expect(toasts()).toEqual([]);
  });

  it('delete removes the entry without asking, also when the command fails, and shows the hint', async () => {
    await load({ entries: [entry({ id: 'h1' })], failures: { history_delete: 'busy' } });
    await open();
    expect($('history-empty').hidden).toBe(true);
    await click(button(entryEl('h1'), 'delete'));
    expect(calls('history_delete')).toEqual([{ id: 'h1' }]);
    expect(ids('history-delivered-list')).toEqual([]);
    expect($('history-empty').hidden).toBe(false);
  });
});

describe('queued recording actions', () => {
  const ITEM = { id: A, created_at: T, style: 'business', status: 'cached', retry_count: 1, last_error: 'Load failed' };

  it('retry delivers to the clipboard, records it, removes the entry and redraws the history', async () => {
    await load({ items: [ITEM], routes: { 'POST /transcribe': delivered('Привет.') } });
    await open();
    const retry = button(entryEl(A), 'retry');
    retry.click();
    expect([retry.disabled, retry.textContent]).toEqual([true, '…']);
    await vi.advanceTimersByTimeAsync(200);
    expect((await svc.to('/transcribe')[0].form()).get('style')).toBe('business');
    expect(calls('clipboard_set')).toEqual([{ text: 'Привет.' }]);
    expect(ipc.names()).not.toContain('paste');
    expect(calls('history_append').map(({ entry: e }) => [e.id, e.status, e.source, e.text_raw, e.text_clean, e.style, e.duration_sec]))
      .toEqual([[A, 'delivered', 'retry', 'привет.', 'Привет.', 'business', 1]]);
    expect(calls('pending_discard')).toEqual([{ id: A }]);
    expect(ids('history-fallback-list')).toEqual([]);
    expect(ids('history-delivered-list')).toEqual([A]);
    expect(toasts()).toEqual([{ kind: 'success', title: 'Queued text is ready', message: 'Copied to clipboard. Ctrl+V to paste.', durationMs: null }]);
  });

  it.each([
    ['an empty text', { body: ndjson({ type: 'done', text: '  ' }) }, null],
    ['a refused upload', { status: 500, body: 'boom' }, 'fallback retry failed: Error: 500: boom'],
    ['a network failure', new TypeError('Load failed'), 'fallback retry failed: TypeError: Load failed'],
  ])('retry after %s warns, restores the button and keeps the recording queued uncounted', async (_, answer, line) => {
    await load({ items: [ITEM], routes: { 'POST /transcribe': answer } });
    await open();
    const retry = button(entryEl(A), 'retry');
    await click(retry);
    expect([retry.disabled, retry.textContent]).toEqual([false, 'Retry']);
    expect(toasts()).toEqual([{ kind: 'warn', title: 'Transcription failed. Please try again.' }]);
    if (line) expect(logged).toContain(line);
    expect(ipc.names().filter((n) => ['history_append', 'pending_discard', 'pending_bump_retry'].includes(n))).toEqual([]);
    expect(entryEl(A)).toBeDefined();
  });

  it('retry is refused while a live delivery has the recording staged', async () => {
    await load({ items: [ITEM], routes: { 'POST /transcribe': delivered('x') } });
    await open();
    state.stagedPendingIds.add(A);
    await click(button(entryEl(A), 'retry'));
    expect(logged).toContain('fallback retry refused — 17650000 is already being sent');
    expect(calls('pending_load')).toEqual([]);
    expect(svc.to('/transcribe')).toHaveLength(0);
  });

  it('retry is refused while a pass sends the recording, and a pass skips one the panel sends', async () => {
    const held = [];
    await load({
      items: [{ ...ITEM, status: 'pending' }],
      routes: {
        'POST /transcribe': () => {
          const d = deferred();
          held.push(d);
          return d.promise;
        },
      },
    });
    await open();
    const pass = pending.retryPending();
    await vi.advanceTimersByTimeAsync(0);
    expect(held).toHaveLength(1);
    await click(button(entryEl(A), 'retry'));
    expect(logged).toContain('fallback retry refused — 17650000 is already being sent');
    expect(held).toHaveLength(1);
    held[0].resolve(delivered('Once.'));
    await vi.advanceTimersByTimeAsync(200);
    await pass;
    expect(calls('history_append')).toHaveLength(1);

    // The other way round: the panel's retry holds the recording.
    queue = [{ ...ITEM, status: 'pending' }];
    await open();
    button(entryEl(A), 'retry').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(held).toHaveLength(2);
    const second = pending.retryPending();
    await vi.advanceTimersByTimeAsync(200);
    await second;
    expect(logged).toContain('retryPending skipping item 17650000 sent from the history panel');
    held[1].resolve(delivered('Twice.'));
    await vi.advanceTimersByTimeAsync(200);
    expect(svc.to('/transcribe')).toHaveLength(2);
    expect(calls('history_append').map(({ entry: e }) => e.text_clean)).toEqual(['Once.', 'Twice.']);
  });

  // The chip showed the queue with the recording; it must not stay on top
  // with a queue that is gone.
  it.each([
    ['retry', { 'POST /transcribe': delivered('Готово.') }],
    ['cancel', {}],
  ])('%s of the last queued recording sends the chip the empty queue and hides it', async (action, routes) => {
    await load({ items: [ITEM], routes });
    await open();
    await click(button(entryEl(A), action));
    await vi.advanceTimersByTimeAsync(100);
    expect(queue).toEqual([]);
    const updates = ipc.calls.filter((c) => c.name === 'fw:event.emit_to' && c.args.event === 'chip-queue-update');
    expect(updates.map((c) => [c.args.target, c.args.payload.entries])).toEqual([['chip', []]]);
    expect(calls('set_chip_visible')).toEqual([{ visible: false }]);
  });

  it('cancel writes a cancelled entry and takes the recording off the queue, with duration 0 when its WAV is gone', async () => {
    await load({ items: [ITEM], failures: { pending_load: 'no such file' } });
    await open();
    await click(button(entryEl(A), 'cancel'));
    expect(calls('history_append').map(({ entry: e }) => [e.id, e.status, e.source, e.text_raw, e.text_clean, e.style, e.duration_sec]))
      .toEqual([[A, 'cancelled', 'live', '', '', 'business', 0]]);
    expect(calls('pending_discard')).toEqual([{ id: A }]);
    expect(entryEl(A)).toBeUndefined();
    expect(svc.requests).toHaveLength(0);
  });

  it('cancel is refused while a delivery sends the recording', async () => {
    await load({ items: [ITEM] });
    await open();
    state.stagedPendingIds.add(A);
    await click(button(entryEl(A), 'cancel'));
    expect(calls('history_append')).toEqual([]);
    expect(entryEl(A)).toBeDefined();
  });
});

describe('recordings held in memory', () => {
  const ITEM = { id: A, created_at: T, style: 'business', status: 'cached', retry_count: 0, last_error: 'Load failed' };

  async function holding(options = {}) {
    await load(options);
    const held = await import('../src/main/held.js');
    const id = held.holdRecording(WAV, 'email');
    held.markHeldCached(id);
    return { held, id };
  }

  it('are listed beside the queue, oldest first, marked as in memory only; the empty hint stays hidden', async () => {
    const { id } = await holding({ items: [ITEM] });
    await open();
    expect(ids('history-fallback-list')).toEqual([A, id]);
    expect($('history-fallback-section').hidden).toBe(false);
    expect($('history-fallback-label').textContent).toBe('Pending delivery (2)');
    expect($('history-empty').hidden).toBe(true);
    const el = entryEl(id);
    expect([...el.querySelectorAll('.history-badge')].map((b) => b.textContent)).toEqual(['In memory only']);
    expect([...el.querySelectorAll('button')].map((b) => b.dataset.action)).toEqual(['retry', 'cancel']);
    expect(entryEl(A).querySelector('.history-badge')).toBeNull();
  });

  it('show the length their WAV header gives, at its own rate', async () => {
    await load();
    const held = await import('../src/main/held.js');
    const rate = 16000;
    const wav = new Uint8Array(44 + rate * 2 * 3);
    const view = new DataView(wav.buffer);
    wav.set([...'RIFF'].map((c) => c.charCodeAt(0)), 0);
    wav.set([...'WAVE'].map((c) => c.charCodeAt(0)), 8);
    view.setUint16(22, 1, true);
    view.setUint32(24, rate, true);
    view.setUint16(34, 16, true);
    const id = held.holdRecording(wav, 'email');
    held.markHeldCached(id);
    await open();
    expect(entryEl(id).querySelector('.history-entry__duration').textContent).toBe('0:03');
  });

  it('alone, the held one is listed and the panel is not empty', async () => {
    const { id } = await holding();
    await open();
    expect(ids('history-fallback-list')).toEqual([id]);
    expect($('history-empty').hidden).toBe(true);
  });

  it('retry sends the WAV from memory, records it and lets go of it', async () => {
    const { held, id } = await holding({ routes: { 'POST /transcribe': delivered('Из памяти.') } });
    await open();
    await click(button(entryEl(id), 'retry'));
    expect(calls('pending_load')).toEqual([]);
    expect((await svc.to('/transcribe')[0].form()).get('style')).toBe('email');
    expect(calls('clipboard_set')).toEqual([{ text: 'Из памяти.' }]);
    expect(calls('history_append').map(({ entry: e }) => [e.id, e.status, e.source, e.text_clean, e.style, e.duration_sec]))
      .toEqual([[id, 'delivered', 'retry', 'Из памяти.', 'email', 1]]);
    expect(calls('pending_release')).toHaveLength(1);
    expect(calls('pending_unhold')).toEqual([{ id }]);
    expect(calls('pending_discard')).toEqual([]);
    expect(held.heldEntries()).toEqual([]);
    expect(ids('history-fallback-list')).toEqual([]);
    expect(toasts().map((t) => t.title)).toEqual(['Queued text is ready']);
  });

  it('cancel writes a cancelled entry of its length and lets go of it', async () => {
    const { held, id } = await holding();
    await open();
    await click(button(entryEl(id), 'cancel'));
    expect(calls('history_append').map(({ entry: e }) => [e.id, e.status, e.source, e.style, e.duration_sec]))
      .toEqual([[id, 'cancelled', 'live', 'email', 1]]);
    expect(calls('pending_unhold')).toEqual([{ id }]);
    expect(calls('pending_load')).toEqual([]);
    expect(held.heldEntries()).toEqual([]);
    expect(entryEl(id)).toBeUndefined();
  });

  it('a queued piece of a recording is marked incomplete, and its retry says so', async () => {
    await load({ items: [{ ...ITEM, failed_stage: 'incomplete' }], routes: { 'POST /transcribe': delivered('Начало.') } });
    await open();
    expect([...entryEl(A).querySelectorAll('.history-badge')].map((b) => b.textContent)).toEqual(['Incomplete']);
    await click(button(entryEl(A), 'retry'));
    expect(toasts().map((t) => [t.kind, t.title])).toEqual([['warn', 'Incomplete text: the recording was cut short']]);
  });
});

describe('restyle', () => {
  async function openPopover(fields = {}, routes = {}) {
    await load({ entries: [entry({ id: 'h1', text_raw: 'um hello there', duration_sec: 12, source: 'retry', ...fields })], routes });
    await open();
    await click(button(entryEl('h1'), 'restyle'));
    return entryEl('h1').querySelector('.restyle-popover');
  }
  const chip = (popover, style) => popover.querySelector(`.restyle-chip[data-style="${style}"]`);

  it('offers the nine styles in order in the actions line; the next click anywhere closes it', async () => {
    const popover = await openPopover();
    expect(popover.parentElement.className).toBe('history-entry__actions');
    expect([...popover.children].map((c) => [c.dataset.style, c.textContent])).toEqual([
      ['clean', 'Standard'], ['casual', 'Casual'], ['business', 'Formal'], ['email', 'Letter'], ['notes', 'Notes'],
      ['task', 'Task'], ['brief', 'Brief'], ['post', 'Post'], ['poet', 'Poetic'],
    ]);
    document.body.click();
    expect(popover.isConnected).toBe(false);
  });

  it('Escape closes it; another key leaves it open', async () => {
    const popover = await openPopover();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }));
    expect(popover.isConnected).toBe(true);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(popover.isConnected).toBe(false);
  });

  it('one popover at a time', async () => {
    const first = await openPopover();
    await click(button(entryEl('h1'), 'restyle'));
    expect(first.isConnected).toBe(false);
    expect(document.querySelectorAll('.restyle-popover')).toHaveLength(1);
  });

  it('sends the raw text and appends the restyled copy; the entry itself stays', async () => {
    let sent;
    const popover = await openPopover({}, {
      'POST /normalize': (request) => {
        sent = request;
        return { body: { text: 'Hello there.' } };
      },
    });
    vi.setSystemTime(T);
    await click(chip(popover, 'email'));
    expect(popover.isConnected).toBe(false);
    const written = calls('history_append')[0].entry.created_at;
    expect(written - T).toBeGreaterThanOrEqual(0);
    expect(written - T).toBeLessThanOrEqual(200);
    expect(sent.body).toEqual({ text: 'um hello there', style: 'email' });
    expect(sent.headers.get('content-type')).toBe('application/json');
    expect(sent.headers.get('authorization')).toBe('Bearer tok');
    expect(calls('history_append')).toEqual([{
      entry: {
        id: `restyle-${written}`, created_at: written, duration_sec: 12, style: 'email', text_raw: 'um hello there',
        text_clean: 'Hello there.', status: 'delivered', source: 'retry', device_label: '',
      },
    }]);
    expect(toasts()).toEqual([{ kind: 'success', title: 'Restyled' }]);
    expect(ids('history-delivered-list')).toEqual([`restyle-${written}`, 'h1']);
    expect(entryEl('h1').querySelector('.history-entry__preview').textContent).toBe('Clean.');
    expect(calls('clipboard_set')).toEqual([]);
  });

  it('an answer without text stores the raw text as the clean one', async () => {
    const popover = await openPopover({}, { 'POST /normalize': { body: { ok: true } } });
    await click(chip(popover, 'notes'));
    expect(calls('history_append')[0].entry.text_clean).toBe('um hello there');
  });

  it.each([
    ['a refused request', { status: 500, body: 'x' }, 'restyle failed: Error: 500'],
    ['an answer that is not JSON', { body: 'not json' }, 'restyle failed: SyntaxError'],
    ['a network failure', new TypeError('Load failed'), 'restyle failed: TypeError: Load failed'],
  ])('%s logs and warns, writing nothing', async (_, answer, line) => {
    const popover = await openPopover({}, { 'POST /normalize': answer });
    await click(chip(popover, 'brief'));
    expect(logged.some((l) => l.startsWith(line))).toBe(true);
    expect(toasts()).toEqual([{ kind: 'warn', title: 'Restyle failed' }]);
    expect(calls('history_append')).toEqual([]);
  });

  it('an entry without raw text is refused and nothing is sent', async () => {
    const popover = await openPopover({ text_raw: '' }, { 'POST /normalize': { body: { text: 'x' } } });
    await click(chip(popover, 'clean'));
    expect(toasts()).toEqual([{ kind: 'warn', title: 'No original text to restyle' }]);
    expect(svc.requests).toHaveLength(0);
  });
});

describe('head buttons', () => {
  it.each([
    [false, ['h1'], []],
    [true, [], [{}]],
  ])('clear confirmed=%s', async (answer, left, cleared) => {
    await load({ entries: [entry({ id: 'h1' })] });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(answer);
    await open();
    await click($('history-clear-btn'));
    expect(confirm).toHaveBeenCalledWith('Clear all history? This cannot be undone.');
    expect(calls('history_clear')).toEqual(cleared);
    expect(ids('history-delivered-list')).toEqual(left);
    expect($('history-empty').hidden).toBe(left.length > 0);
  });

  it('retry all starts a manual pass and redraws the queue as it was at once', async () => {
    const ITEM = { id: A, style: '', status: 'cached' };
    await load({ items: [ITEM], routes: { 'POST /transcribe': delivered('a') } });
    await open();
    const lists = calls('pending_list').length;
    $('history-retry-all-btn').click();
    // The pass and the redraw each read the queue before anything is sent.
    await vi.advanceTimersByTimeAsync(0);
    expect(calls('pending_list').length).toBeGreaterThanOrEqual(lists + 2);
    expect(ids('history-fallback-list')).toEqual([A]);
    await vi.advanceTimersByTimeAsync(200);
    expect(calls('history_append').map(({ entry: e }) => [e.id, e.status])).toEqual([[A, 'delivered']]);
  });
});
