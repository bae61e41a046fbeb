// The update check of a sign-in: its toasts, their durations and log lines,
// the offer's click, the installation, the restart and the failures.
import { describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { useModuleEnvironment } from './page-harness.js';

const build = vi.hoisted(() => ({ store: false }));
vi.mock('../src/main/build-config.js', () => ({
  SERVICE_URL: 'https://svc.test',
  get STORE_BUILD() {
    return build.store;
  },
}));

const logged = useModuleEnvironment({ lang: 'ru' });

const UPDATE = { version: '2.1.0', currentVersion: '2.0.0-75', date: null, body: null };
const LONG_ERROR = `updater: ${'x'.repeat(291)}`;

let ipc;
let updates;

async function load({ answers = {}, failures = {}, store = false } = {}) {
  build.store = store;
  ipc = installFakeIpc({
    answers: {
      'fw:updater.configured': true,
      'fw:updater.check': UPDATE,
      get_auth_email: 'ann@example.org',
      ...answers,
    },
    failures,
  });
  const session = await import('../src/main/session.js');
  session.setSessionToken('tok-1');
  updates = await import('../src/main/updates.js');
  // Loaded now, so that loading them later takes no real time under the fake clock.
  await import('../src/fw/updater.js');
  await import('../src/fw/process.js');
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const toasts = () => [...document.querySelectorAll('#toast-container .toast')];
const live = () => toasts().filter((t) => !t.classList.contains('toast--leaving'));
const describeToast = (t) => [
  t.className.replace(' toast--leaving', ''),
  t.querySelector('.toast__title').textContent,
  t.querySelector('.toast__msg')?.textContent ?? null,
];
const updaterCalls = () => ipc.names().filter((n) => n.startsWith('fw:updater.') || n === 'fw:process.restart');

// The toast is still up just before `ms` and leaving at `ms` after `from`.
async function expectLasts(toast, ms) {
  await vi.advanceTimersByTimeAsync(ms - 1);
  expect(toast.classList.contains('toast--leaving')).toBe(false);
  await vi.advanceTimersByTimeAsync(1);
  expect(toast.classList.contains('toast--leaving')).toBe(true);
}

async function offered(options) {
  await load(options);
  await updates.checkForUpdate();
  const offer = toasts().at(-1);
  expect(describeToast(offer)).toEqual(['toast toast--info', 'Доступна версия 2.1.0', 'Нажмите, чтобы скачать и установить.']);
  return offer;
}

describe('check', () => {
  it('no update: the checking toast for 2.5 s, then "no updates" for 3 s', async () => {
    await load({ answers: { 'fw:updater.check': null } });
    const run = updates.checkForUpdate();
    await flush();
    await run;
    expect(toasts().map(describeToast)).toEqual([
      ['toast toast--info', 'Проверка обновлений…', null],
      ['toast toast--info', 'Обновлений нет', 'Вы на последней версии.'],
    ]);
    expect(logged).toContain('updater: already on latest');
    expect(updaterCalls()).toEqual(['fw:updater.configured', 'fw:updater.check']);
    const [checking, none] = toasts();
    await expectLasts(checking, 2500);
    await expectLasts(none, 3000 - 2500);
  });

  it('an update not clicked goes after 15 s and nothing is downloaded', async () => {
    const offer = await offered();
    expect(logged).toContain('updater: 2.1.0 available (current 2.0.0-75)');
    await expectLasts(offer, 15000);
    await vi.advanceTimersByTimeAsync(60000);
    expect(updaterCalls()).toEqual(['fw:updater.configured', 'fw:updater.check']);
  });

  it.each([
    ['the check', { failures: { 'fw:updater.check': LONG_ERROR } }, 'updater check failed: ', 'Ошибка проверки обновлений', 140, 8000],
    ['the configured query', { failures: { 'fw:updater.configured': LONG_ERROR } }, 'updater check failed: ', 'Ошибка проверки обновлений', 140, 8000],
  ])('a 300-character failure of %s: one log line, the error toast with its first 140', async (_, options, prefix, title, cut, ms) => {
    await load(options);
    await updates.checkForUpdate();
    const error = toasts().at(-1);
    expect(describeToast(error)).toEqual(['toast toast--error', title, LONG_ERROR.slice(0, cut)]);
    expect(logged.filter((l) => l.startsWith(prefix))).toEqual([`${prefix}${LONG_ERROR}`]);
    await expectLasts(error, ms);
  });

  it('a failing configured query is asked again at the next sign-in, and the check then runs', async () => {
    await load({ failures: { 'fw:updater.configured': 'unknown operation' }, answers: { 'fw:updater.check': null } });
    await updates.checkForUpdate();
    expect(toasts().map((t) => describeToast(t)[1])).toEqual(['Ошибка проверки обновлений']);
    expect(updaterCalls()).toEqual(['fw:updater.configured']);
    ipc.answer('fw:updater.configured', true);
    await updates.checkForUpdate();
    expect(updaterCalls()).toEqual(['fw:updater.configured', 'fw:updater.configured', 'fw:updater.check']);
    expect(logged).toContain('updater: already on latest');
  });

  it.each([
    ['a store build', { store: true }, 'updater: store build — in-app update check disabled (Store manages updates)', []],
    ['no update endpoint', { answers: { 'fw:updater.configured': false } },
      'updater: no update endpoint in this build — update check disabled', ['fw:updater.configured']],
  ])('%s: one log line per page load, no toast, no manifest fetched', async (_, options, line, calls) => {
    await load(options);
    await updates.checkForUpdate();
    await updates.checkForUpdate();
    await vi.advanceTimersByTimeAsync(20000);
    expect(toasts()).toEqual([]);
    expect(updaterCalls()).toEqual(calls);
    expect(logged.filter((l) => l.startsWith('updater'))).toEqual(options.store ? [line, line] : [line]);
  });
});

describe('install', () => {
  it('a click stores the session, installs, shows success and restarts 1.2 s later', async () => {
    const offer = await offered();
    offer.click();
    await flush();
    expect(describeToast(toasts().at(-2))).toEqual(['toast toast--info', 'Скачиваем обновление…', null]);
    expect(describeToast(toasts().at(-1))).toEqual(['toast toast--success', 'Обновление установлено', 'Перезапускаем приложение…']);
    const at = (name) => ipc.names().indexOf(name);
    expect(ipc.calls.find((c) => c.name === 'set_auth_session').args).toEqual({ token: 'tok-1', email: 'ann@example.org' });
    expect(at('set_auth_session')).toBeLessThan(at('fw:updater.download_and_install'));
    expect(ipc.calls.find((c) => c.name === 'fw:updater.download_and_install').args).toEqual({ version: '2.1.0' });
    expect(logged).toContain('updater: pre-install session cache refreshed');
    await vi.advanceTimersByTimeAsync(1199);
    expect(ipc.names()).not.toContain('fw:process.restart');
    await vi.advanceTimersByTimeAsync(1);
    expect(ipc.names().filter((n) => n === 'fw:process.restart')).toHaveLength(1);
    const [downloading, installed] = toasts().slice(-2);
    expect(downloading.classList.contains('toast--leaving')).toBe(false);
    await expectLasts(installed, 4000 - 1200);
    await expectLasts(downloading, 60000 - 4000);
  });

  it('the handler sits on the offer itself: a later toast clicked downloads nothing', async () => {
    const offer = await offered();
    const { showToast } = await import('../src/main/toast.js');
    showToast({ title: 'Другое', durationMs: null });
    const other = toasts().at(-1);
    other.click();
    other.querySelector('.toast__close').click();
    await flush();
    expect(updaterCalls()).not.toContain('fw:updater.download_and_install');
    offer.click();
    offer.click();
    await flush();
    expect(ipc.names().filter((n) => n === 'fw:updater.download_and_install')).toHaveLength(1);
  });

  it('a failing session store is logged and the installation goes on', async () => {
    const offer = await offered({ failures: { set_auth_session: 'keyring locked' } });
    offer.click();
    await flush();
    expect(logged).toContain('updater: pre-install cache write failed: keyring locked');
    expect(ipc.names()).toContain('fw:updater.download_and_install');
  });

  it('without a session nothing is stored before the installation', async () => {
    const offer = await offered();
    (await import('../src/main/session.js')).setSessionToken(null);
    offer.click();
    await flush();
    expect(ipc.names()).not.toContain('set_auth_session');
    expect(ipc.names()).toContain('fw:updater.download_and_install');
  });

  it.each([
    ['installation', { failures: { 'fw:updater.download_and_install': LONG_ERROR } }, 0],
    ['restart', { failures: { 'fw:process.restart': LONG_ERROR } }, 1200],
  ])('a 300-character %s error: one log line, the error toast with its first 120 for 6 s', async (_, options, after) => {
    const offer = await offered(options);
    offer.click();
    await vi.advanceTimersByTimeAsync(after);
    const error = live().at(-1);
    expect(describeToast(error)).toEqual(['toast toast--error', 'Не удалось обновиться', LONG_ERROR.slice(0, 120)]);
    expect(logged.filter((l) => l.startsWith('updater: install failed: '))).toEqual([`updater: install failed: ${LONG_ERROR}`]);
    await expectLasts(error, 6000);
  });
});

describe('restart waits until nothing would be lost', () => {
  it.each([
    ['a delivery in flight', 'deliveries in flight (1)', async ({ state }) => {
      state.inflightDeliveries.add('req-1');
      return () => state.inflightDeliveries.delete('req-1');
    }],
    ['a recording', 'recording', async ({ state }) => {
      state.dictationState = 'recording';
      state.currentRequestId = 'req-2';
      return () => {
        state.dictationState = 'idle';
        state.currentRequestId = null;
      };
    }],
    ['a pending retry pass', 'pending retry', async () => {
      let release;
      ipc.answer('pending_list', () => new Promise((resolve) => { release = () => resolve([]); }));
      (await import('../src/main/pending.js')).retryPending();
      await flush();
      return () => release();
    }],
  ])('%s holds the restart until it ends; the wait is logged once', async (_, what, begin) => {
    const offer = await offered();
    const end = await begin(await import('../src/main/dictation-state.js'));
    offer.click();
    await vi.advanceTimersByTimeAsync(1200 + 5000);
    expect(ipc.names()).not.toContain('fw:process.restart');
    expect(logged.filter((l) => l.startsWith('updater: restart waits'))).toEqual([`updater: restart waits until these end: ${what}`]);
    end();
    await vi.advanceTimersByTimeAsync(500);
    expect(ipc.names().filter((n) => n === 'fw:process.restart')).toHaveLength(1);
  });
});
