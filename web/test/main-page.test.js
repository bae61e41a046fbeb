// The main page's start, the post-sign-in start and the sign-in link.
import { describe, expect, it, vi } from 'vitest';
import { $, settle, startMainPage, submit, usePageEnvironment, visibleStep } from './page-harness.js';

vi.mock('../src/main/build-config.js', () => ({ SERVICE_URL: 'https://svc.test', STORE_BUILD: false }));

usePageEnvironment();

const SESSION = { token: 'tok-stored', email: 'ann@example.org' };

describe('markup', () => {
  const IDS = `auth-gate auth-step-email auth-email-form auth-email auth-email-submit auth-email-error
    auth-step-password auth-password-email auth-password-form auth-password auth-password-submit
    auth-password-error auth-use-code auth-back-from-password auth-step-code auth-email-display auth-code-form
    auth-code auth-code-submit auth-code-error auth-back app-main onboarding-modal onboard-step-1 onboard-lang-ru
    onboard-lang-en onboard-step-2 onboard-mic-btn onboard-mic-granted onboard-a11y-btn onboard-a11y-granted
    onboard-step-3 onboard-tutorial-s1 onboard-tutorial-s3 onboard-back-btn onboard-next-btn onboard-finish-btn
    set-password-banner banner-set-password banner-dismiss hotkey-hint status accessibility-row hotkey-picker
    accessibility-hint accessibility-grant-btn dict-input dict-add-btn dict-error dict-empty dict-list
    hotkey-picker-label account-email set-password-btn logout-btn set-password-panel lang-interface-row
    ui-lang-picker lang-transcription-row transcription-lang-picker style-picker style-hint dict-panel
    parallel-row parallel-hint parallel-cap-badge history-open-btn support-btn support-tickets-btn support-panel
    support-tickets-panel billing-row pending-row pending-badge pending-retry-btn history-panel history-clear-btn
    history-close-btn history-search history-fallback-section history-fallback-label history-retry-all-btn
    history-fallback-list history-delivered-list history-empty log toast-container app-version
    billing-plan billing-upgrade-btns billing-pro-badge billing-quota billing-progress
    billing-progress-bar billing-payg billing-payg-checkbox billing-payg-meta`.split(/\s+/);

  it('holds the skeleton: head, both screens hidden, every element id once', async () => {
    const { loadMarkup } = await import('./page-harness.js');
    loadMarkup('index.html');
    expect([document.title, document.documentElement.lang]).toEqual(['ТАВРИН', 'ru']);
    for (const id of IDS) expect(document.querySelectorAll(`#${id}`), id).toHaveLength(1);
    expect([$('auth-gate').hidden, $('app-main').hidden, document.querySelector('.log-wrap').hidden]).toEqual([true, true, true]);
    for (const mark of document.querySelectorAll('img.brand__mark')) {
      expect([mark.getAttribute('src'), mark.width, mark.height, mark.alt]).toEqual(['/brand/tavrin-vertical.svg', 180, 180, 'ТАВРИН']);
    }
    expect(document.querySelectorAll('img.brand__mark')).toHaveLength(2);
    expect([...document.querySelectorAll('.onboard-dot')].map((d) => d.dataset.step)).toEqual(['1', '2', '3']);
    expect([...$('style-picker').options].map((o) => o.value)).toEqual(
      ['clean', 'casual', 'business', 'email', 'notes', 'task', 'brief', 'post', 'poet']);
    expect([...$('transcription-lang-picker').options].map((o) => o.value)).toEqual(['auto', 'ru', 'en']);
    expect([...$('ui-lang-picker').options].map((o) => o.value)).toEqual(['ru', 'en']);
    // The hotkey shows nothing until the stored one is known: never a default that may not hold.
    expect([$('hotkey-hint').textContent, $('hotkey-picker-label').textContent, $('account-email').textContent, $('app-version').textContent])
      .toEqual(['', '', '—', '…']);
    expect($('toast-container').getAttribute('aria-live')).toBe('polite');
    expect($('auth-code').getAttribute('pattern')).toBe('[0-9]{6}');
  });

  it('marks only keys of the table', async () => {
    const { loadMarkup } = await import('./page-harness.js');
    const { default: RU } = await import('../src/shared/strings/ru.js');
    loadMarkup('index.html');
    const marked = [...document.querySelectorAll('[data-i18n]')].map((el) => el.dataset.i18n)
      .concat([...document.querySelectorAll('[data-i18n-ph]')].map((el) => el.dataset.i18nPh));
    expect(marked.filter((key) => !(key in RU))).toEqual([]);
  });
});

describe('page start', () => {
  it('with a stored session opens the main view in order, listening only to sign-in links first', async () => {
    const { ipc } = await startMainPage({ session: SESSION });
    expect(ipc.names().slice(0, 5)).toEqual(['fw:event.emit_to', 'client_meta', 'fw:event.listen', 'get_auth_token', 'get_auth_email']);
    expect(ipc.calls[0].args).toEqual({ target: 'overlay', event: 'overlay-state', payload: { state: 'idle', text: '' } });
    expect(ipc.listened()[0]).toBe('auth-deep-link');
    expect([$('auth-gate').hidden, $('app-main').hidden]).toEqual([true, false]);
    expect($('account-email').textContent).toBe('ann@example.org');
    expect(visibleStep()).toEqual([]);
    expect(ipc.emitted('auth-gate-state')).toEqual([{ waitingEmail: null }]);
    expect($('status').className).toBe('status status--idle');
    expect($('status').querySelector('.status__label').textContent).toBe('готов слушать');
    await vi.waitFor(() => expect($('app-version').textContent).toBe('v2.0.0-75'));
  });

  it.each([
    ['nothing stored', null, null],
    ['no e-mail', 'tok', null],
    ['no token', null, 'ann@example.org'],
    ['empty texts', '', ''],
  ])('with %s shows the gate at the e-mail step and installs nothing else', async (_, token, email) => {
    const { ipc } = await startMainPage({ answers: { get_auth_token: token, get_auth_email: email } });
    expect([$('auth-gate').hidden, $('app-main').hidden]).toEqual([false, true]);
    expect(visibleStep()).toEqual(['email']);
    expect(document.activeElement).toBe($('auth-email'));
    expect(ipc.emitted('auth-gate-state')).toEqual([{ waitingEmail: null }]);
    await settle();
    expect(ipc.listened()).toEqual(['auth-deep-link']);
    expect($('app-version').textContent).toBe('…');
  });

  it('a failing session read shows the gate', async () => {
    await startMainPage({ failures: { get_auth_token: 'keyring: locked' } });
    expect(visibleStep()).toEqual(['email']);
    expect(console.log).toHaveBeenCalledWith('[tavrin] stored session unavailable: keyring: locked');
  });

  it.each([false, true])('starts once whether its script runs before or after the document is parsed (after: %s)', async (parsedFirst) => {
    const { ipc } = await startMainPage({ session: SESSION, parsedFirst });
    expect($('app-main').hidden).toBe(false);
    await settle();
    expect(ipc.names().filter((n) => n === 'get_auth_token')).toHaveLength(1);
  });

  it('renders the marked texts in the stored language first', async () => {
    localStorage.setItem('tavrin_ui_lang', 'en');
    await startMainPage();
    expect(document.documentElement.lang).toBe('en');
    expect($('auth-email-submit').textContent).toBe('Continue');
    expect($('auth-password').placeholder).toBe('Password');
    expect($('status').querySelector('.status__label').textContent).toBe('ready');
  });

  it.each([
    ['ru', null, 'Глобальная горячая клавиша не назначена', 'ТАВРИН ещё раз спросит рабочий стол'],
    ['en', 'en', 'The global hotkey is not bound', 'Choose it again in Settings and ТАВРИН asks the desktop again.'],
  ])('a hotkey the desktop did not bind is told once, in the interface language (%s)', async (_, lang, title, part) => {
    if (lang) localStorage.setItem('tavrin_ui_lang', lang);
    const { ipc } = await startMainPage({ session: SESSION, answers: { get_hotkey_refusal: 'dismissed' } });
    await vi.waitFor(() => expect(document.querySelectorAll('.toast--warn')).toHaveLength(1));
    const toast = document.querySelector('.toast--warn');
    expect(toast.querySelector('.toast__title').textContent).toBe(title);
    expect(toast.querySelector('.toast__msg').textContent).toContain(part);
    expect(ipc.names().filter((n) => n === 'get_hotkey_refusal')).toHaveLength(1);
  });

  it.each([
    [null, '— запись в любом приложении.', null],
    ['unsupported', '— запись в приложениях X11.', null],
    ['refused', '— запись в приложениях X11.', 'пока она работает только в приложениях X11'],
    ['taken', '— не назначена: выберите другое сочетание.', 'Рабочий стол не назначил Ctrl+F7, а в приложениях X11'],
  ])('the hint says where the hotkey reaches (%s); only a refusal brings a notice', async (refusal, hint, notice) => {
    const { ipc } = await startMainPage({ session: SESSION, answers: { get_hotkey_refusal: refusal, get_hotkey: 'Ctrl+F7' } });
    await vi.waitFor(() => expect(ipc.names()).toContain('get_hotkey_refusal'));
    await settle();
    const toasts = [...document.querySelectorAll('.toast--warn .toast__msg')].map((t) => t.textContent);
    expect(toasts).toHaveLength(notice ? 1 : 0);
    if (notice) expect(toasts[0]).toContain(notice);
    expect(document.querySelector('.hotkey-line span').textContent).toBe(hint);
  });

  it('a failing version query shows "—" and logs it', async () => {
    await startMainPage({ session: SESSION, failures: { 'fw:app.version': 'not allowed' } });
    await vi.waitFor(() => expect($('app-version').textContent).toBe('—'));
    expect(console.log).toHaveBeenCalledWith('[tavrin] failed to load app version: not allowed');
    expect(document.querySelector('footer').textContent).toBe('ТАВРИН · —');
  });
});

describe('post-sign-in start', () => {
  it('installs its handlers once: sign out and in again, and each click works once', async () => {
    const { ipc, service } = await startMainPage({
      session: SESSION,
      routes: { 'POST /auth/login': { body: { token: 'tok-2', user: { email: 'bob@example.org' } } } },
    });
    await vi.waitFor(() => expect($('app-version').textContent).toBe('v2.0.0-75'));
    $('logout-btn').click();
    await vi.waitFor(() => expect(visibleStep()).toEqual(['email']));
    expect(service.to('/auth/logout')).toHaveLength(1);

    ipc.answer('get_auth_email', 'bob@example.org');
    service.routes['POST /auth/check-email'] = { body: { hasPassword: true } };
    $('auth-email').value = 'bob@example.org';
    $('auth-email-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await vi.waitFor(() => expect(visibleStep()).toEqual(['password']));
    $('auth-password').value = 'secret-pw';
    $('auth-password-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await vi.waitFor(() => expect($('app-main').hidden).toBe(false));
    await vi.waitFor(() => expect($('set-password-btn').textContent).toBe('Сменить пароль'));
    expect($('account-email').textContent).toBe('bob@example.org');

    $('logout-btn').click();
    await vi.waitFor(() => expect(service.to('/auth/logout')).toHaveLength(2));
    await settle();
    expect(service.to('/auth/logout').map((r) => r.headers.get('authorization'))).toEqual(['Bearer tok-stored', 'Bearer tok-2']);
    expect(ipc.listened().filter((e) => e === 'chip-log')).toHaveLength(1);
    expect(ipc.names().filter((n) => n === 'fw:app.version')).toHaveLength(2);
  });

  it('shows the stored hotkey, style and accessibility state at sign-in, in the start\'s order', async () => {
    const { ipc, service } = await startMainPage({
      session: SESSION,
      answers: { get_hotkey: 'Ctrl+Alt+K', get_style: 'essence', check_accessibility: false },
      routes: { 'GET /dictionary': { body: { terms: ['Kafka'] } } },
    });
    await vi.waitFor(() => expect($('app-version').textContent).toBe('v2.0.0-75'));
    const names = ipc.names();
    const at = (name) => names.indexOf(name);
    expect(at('check_accessibility')).toBeLessThan(names.findIndex((n, i) => n === 'fw:event.listen' && ipc.calls[i].args.event === 'hotkey-pressed'));
    expect(at('get_hotkey')).toBeLessThan(at('get_style'));
    expect(at('get_style')).toBeLessThan(at('set_style'));
    expect(ipc.calls.find((c) => c.name === 'set_style').args).toEqual({ style: 'clean' });
    expect([$('hotkey-hint').textContent, $('hotkey-picker-label').textContent]).toEqual(['Ctrl+Alt+K', 'Ctrl+Alt+K']);
    expect([$('style-picker').value, $('style-hint').textContent]).toEqual(['clean', 'Снять «эээ», расставить пунктуацию, разбить на абзацы']);
    expect($('accessibility-row').hidden).toBe(false);
    await vi.waitFor(() => expect($('dict-list').textContent).toContain('Kafka'));
    expect(service.to('/dictionary')).toHaveLength(1);
  });

  it('shows the first-run dialog and runs the update check last at every sign-in', async () => {
    const { ipc } = await startMainPage({
      session: SESSION,
      answers: { 'fw:updater.configured': true, 'fw:updater.check': null },
    });
    const checks = () => ipc.names().filter((n) => n === 'fw:updater.check').length;
    await vi.waitFor(() => expect(checks()).toBe(1));
    const names = ipc.names();
    expect(names.lastIndexOf('fw:app.version')).toBeLessThan(names.indexOf('fw:updater.configured'));
    expect($('onboarding-modal').hidden).toBe(false);
    $('logout-btn').click();
    await vi.waitFor(() => expect($('app-main').hidden).toBe(true));
    const { beginSession } = await import('../src/main/session.js');
    beginSession('tok-2', 'bob@example.org');
    await vi.waitFor(() => expect(checks()).toBe(2));
    expect($('onboarding-modal').hidden).toBe(false);
    // The second check's answer took the place of the first one's toast.
    expect([...document.querySelectorAll('.toast__title')].map((t) => t.textContent).filter((t) => t === 'Обновлений нет'))
      .toHaveLength(1);
  });

  it('writes chip-log messages as they came', async () => {
    const { ipc } = await startMainPage({ session: SESSION });
    await vi.waitFor(() => expect(ipc.listened()).toContain('chip-log'));
    ipc.dispatch('chip-log', { msg: '[chip] rendered 2' });
    expect(console.log).toHaveBeenCalledWith('[tavrin] [chip] rendered 2');
    expect($('log').textContent).toMatch(/^\[\d\d:\d\d:\d\d\] \[chip\] rendered 2\n/);
  });
});

describe('history panel wiring', () => {
  const ENTRY = { id: 'h1', created_at: 1765000000000, duration_sec: 3, style: 'clean', text_raw: 'r', text_clean: 'Text',
    status: 'delivered', source: 'live', device_label: '' };

  it('the tray item and the settings button open the panel once each; a second sign-in wires nothing twice', async () => {
    const { ipc } = await startMainPage({ session: SESSION, answers: { history_list: [ENTRY], pending_list: [] } });
    await vi.waitFor(() => expect($('app-version').textContent).toBe('v2.0.0-75'));
    expect($('history-panel').hidden).toBe(true);
    const reads = () => ipc.names().filter((n) => n === 'history_list').length;
    ipc.dispatch('open-history-panel', null);
    await vi.waitFor(() => expect($('history-delivered-list').childElementCount).toBe(1));
    expect([$('history-panel').hidden, reads()]).toEqual([false, 1]);
    $('history-close-btn').click();
    expect($('history-panel').hidden).toBe(true);

    const { beginSession } = await import('../src/main/session.js');
    beginSession('tok-2', 'bob@example.org');
    await vi.waitFor(() => expect(ipc.names().filter((n) => n === 'fw:app.version')).toHaveLength(2));
    $('history-open-btn').click();
    await vi.waitFor(() => expect(reads()).toBe(2));
    await settle();
    expect([$('history-panel').hidden, reads()]).toEqual([false, 2]);
    expect(ipc.listened().filter((e) => e === 'open-history-panel')).toHaveLength(1);
  });
});

describe('support screens wiring', () => {
  it('the first sign-in wires both buttons; after a second sign-in each submit sends one request with the new token', async () => {
    const { service } = await startMainPage({
      session: SESSION,
      routes: { 'POST /api/support': { body: {} }, 'GET /api/support/me': { body: { tickets: [] } } },
    });
    await vi.waitFor(() => expect($('app-version').textContent).toBe('v2.0.0-75'));
    const { beginSession } = await import('../src/main/session.js');
    beginSession('tok-2', 'bob@example.org');
    await vi.waitFor(() => expect(service.requests.filter((r) => r.path === '/auth/check-email')).toHaveLength(2));
    await settle();
    $('support-btn').click();
    expect([$('support-panel').hidden, $('support-email-display').textContent]).toEqual([false, 'bob@example.org']);
    $('support-subject').value = 'Тема';
    $('support-body').value = 'Текст';
    submit('support-form');
    await vi.waitFor(() => expect($('support-success').hidden).toBe(false));
    $('support-tickets-btn').click();
    await vi.waitFor(() => expect($('support-tickets-empty').hidden).toBe(false));
    await settle();
    expect(service.to('/api/support').map((r) => r.headers.get('authorization'))).toEqual(['Bearer tok-2']);
    expect(service.to('/api/support/me')).toHaveLength(1);
  });
});

describe('pending retry and chip wiring', () => {
  const CACHED = { id: '1765000000000000009', style: '', status: 'cached', retry_count: 0 };

  it('the first sign-in starts a pass, the badge and the chip; each trigger runs its pass', async () => {
    const { ipc, service } = await startMainPage({
      session: SESSION,
      answers: { pending_list: [CACHED], pending_load: [1, 2, 3, 4] },
      routes: { 'POST /transcribe': { status: 503, body: 'busy' } },
    });
    await vi.waitFor(() => expect(ipc.listened()).toContain('quit-confirm'));
    expect(ipc.listened().slice(1)).toEqual(['hotkey-pressed', 'snapshot-tick', 'overlay-set-style', 'overlay-cancel',
      'microphone-lost', 'paste-awaiting-consent', 'pending-tick', 'chip-retry-all', 'chip-ready', 'chip-log', 'open-history-panel',
      'quit-confirm']);
    await vi.waitFor(() => expect(service.to('/preview-config')).toHaveLength(1));
    await vi.waitFor(() => expect($('pending-badge').textContent).toBe('В очереди: 1'));
    expect($('pending-row').hidden).toBe(false);
    expect(ipc.calls.find((c) => c.name === 'set_chip_visible').args).toEqual({ visible: true });
    const lines = () => console.log.mock.calls.map(([l]) => l);
    // Automatic passes leave the cached recording alone.
    expect(lines()).toContain('[tavrin] retryPending skipping cached item 17650000 (manual retry only)');
    ipc.dispatch('pending-tick', null);
    await vi.waitFor(() => expect(lines().filter((l) => l.includes('skipping cached'))).toHaveLength(2));
    window.dispatchEvent(new Event('online'));
    await vi.waitFor(() => expect(lines().filter((l) => l.includes('skipping cached'))).toHaveLength(3));
    expect(lines()).toContain('[tavrin] network online — triggering pending retry');
    expect(service.to('/transcribe')).toHaveLength(0);

    ipc.dispatch('chip-retry-all', {});
    expect(lines()).toContain('[tavrin] chip retry-all requested (manual — includes cached)');
    await vi.waitFor(() => expect(service.to('/transcribe')).toHaveLength(1));
    await vi.waitFor(() => expect(ipc.names().filter((n) => n === 'pending_bump_retry')).toHaveLength(1));
    $('pending-retry-btn').click();
    await vi.waitFor(() => expect(service.to('/transcribe')).toHaveLength(2));
  });

  it("signed out, the chip's retry says that the queue waits for a sign-in and gives the chip its word", async () => {
    const { ipc, service } = await startMainPage({
      session: SESSION,
      answers: { pending_list: [CACHED], pending_load: [1, 2, 3, 4] },
    });
    await vi.waitFor(() => expect(ipc.listened()).toContain('quit-confirm'));
    $('logout-btn').click();
    await vi.waitFor(() => expect($('app-main').hidden).toBe(true));
    const updates = () => ipc.calls.filter((c) => c.name === 'fw:event.emit_to' && c.args.event === 'chip-queue-update').map((c) => c.args.payload);
    const before = updates().length;
    ipc.dispatch('chip-retry-all', {});
    ipc.dispatch('chip-retry-all', {});
    await vi.waitFor(() => expect(updates().length).toBe(before + 2));
    expect(updates().at(-1)).toMatchObject({ entries: [CACHED], signedIn: false });
    expect(service.to('/transcribe')).toHaveLength(0);
    // Told once, in the gate's language.
    expect([...document.querySelectorAll('.toast__title')].map((t) => t.textContent)).toEqual(['Вы не вошли в аккаунт']);
  });

  it('an empty queue shows no chip at the sign-in; chip-ready sends the chip one fresh update', async () => {
    const shown = [];
    const { ipc } = await startMainPage({
      session: SESSION,
      answers: { pending_list: [], set_chip_visible: ({ visible }) => void shown.push(visible) },
    });
    const updates = () => ipc.calls.filter((c) => c.args?.event === 'chip-queue-update').length;
    await vi.waitFor(() => expect(updates()).toBe(1), { timeout: 4000 });
    expect(shown).toEqual([false]);
    ipc.dispatch('chip-ready', {});
    expect(console.log).toHaveBeenCalledWith('[tavrin] [chip-diag] chip-ready received — re-emitting state');
    await vi.waitFor(() => expect(updates()).toBe(2));
    await settle();
    expect(updates()).toBe(2);
  });
});

describe('plan and notices wiring', () => {
  const STATUS = {
    plan: 'free',
    quota: { used_audio_seconds: 60, monthly_audio_seconds: 3600, daily_audio_seconds: null },
    payg: { available: true, enabled: false, kopeks_per_minute: 100, used_kopeks_this_month: 0, monthly_cap_kopeks: 100000 },
  };

  it('the first sign-in draws the billing row, again at each focus; the notice of the configuration shows', async () => {
    const { service } = await startMainPage({
      session: SESSION,
      routes: {
        'GET /billing/status': { body: STATUS },
        'POST /billing/payg/toggle': { body: { ok: true } },
        'GET /preview-config': { body: { tick_sec: 5, notice: { id: 'n7', text: 'Новые тарифы' } } },
      },
    });
    await vi.waitFor(() => expect($('billing-row').hidden).toBe(false));
    expect($('billing-quota').textContent).toBe('Использовано 1:00 из 60 мин в этом месяце');
    await vi.waitFor(() => expect($('notice-banner')?.textContent).toContain('Новые тарифы'));
    expect($('notice-banner').nextElementSibling).toBe($('billing-row'));
    window.dispatchEvent(new Event('focus'));
    await vi.waitFor(() => expect(service.to('/billing/status')).toHaveLength(2));
    $('billing-payg-checkbox').checked = true;
    $('billing-payg-checkbox').dispatchEvent(new Event('change'));
    await vi.waitFor(() => expect(service.to('/billing/status')).toHaveLength(3));
    expect(service.to('/billing/payg/toggle').map((r) => r.body)).toEqual([{ enabled: true }]);
  });

  it('a recording start asks the concurrency preflight and tells the overlay', async () => {
    const { ipc, service } = await startMainPage({
      session: SESSION,
      answers: { 'fw:window.all_windows': ['main', 'overlay'], capture_target: { pid: 1, window_title: 'x' }, is_recording: false },
      routes: { 'GET /api/quota/preflight': { body: { concurrent_used: 1, concurrent_cap: 3 } } },
    });
    await vi.waitFor(() => expect(ipc.listened()).toContain('hotkey-pressed'));
    ipc.dispatch('hotkey-pressed', null);
    await vi.waitFor(() => expect(service.to('/api/quota/preflight')).toHaveLength(1));
    await vi.waitFor(() =>
      expect(ipc.calls.filter((c) => c.args?.event === 'overlay-concurrent').map((c) => c.args.payload)).toEqual([{ used: 2, cap: 3 }]));
  });
});

describe('switching accounts', () => {
  const ANN = 'Bearer tok-stored';
  const TICKET = { id: 't-ann', subject: 'Счёт Анны', status: 'open', updated_at: 1765000000000, created_at: 1765000000000, body: 'Вопрос' };
  const STATUS = {
    plan: 'free',
    quota: { used_audio_seconds: 14, monthly_audio_seconds: 1800, daily_audio_seconds: null, parallel_cap: 2 },
  };

  it('after a sign-out nothing of the last account stays; the local history does', async () => {
    // The second account's answers never come: what shows meanwhile is what the sign-out left.
    const ann = (answer) => (request) => (request.headers.get('authorization') === ANN ? answer : new Promise(() => {}));
    const { ipc, service } = await startMainPage({
      session: SESSION,
      answers: { history_list: [{ id: 'h1', status: 'delivered', text_clean: 'локальный текст', created_at: 1765000000000 }] },
      routes: {
        'GET /api/support/me': ann({ body: { tickets: [TICKET] } }),
        'GET /api/support/t-ann': ann({ body: { ticket: TICKET, replies: [{ is_admin: 1, body: 'Ответ поддержки', created_at: 1765000000000 }] } }),
        'POST /auth/set-password': { body: {} },
        'GET /billing/status': ann({ body: STATUS }),
        'GET /dictionary': ann({ body: { terms: ['Анна'] } }),
        'POST /auth/check-email': (request) => (request.body.email === SESSION.email ? { body: { hasPassword: false } } : new Promise(() => {})),
      },
    });
    await vi.waitFor(() => expect($('billing-quota').textContent).toBe('Использовано 14 сек из 30 мин в этом месяце'));
    await vi.waitFor(() => expect($('dict-list').textContent).toContain('Анна'));
    $('support-btn').click();
    $('support-subject').value = 'Черновик Анны';
    $('support-tickets-btn').click();
    await vi.waitFor(() => expect($('support-tickets-list').textContent).toContain('Счёт Анны'));
    document.querySelector('.support-ticket__head').click();
    await vi.waitFor(() => expect($('support-tickets-list').textContent).toContain('Ответ поддержки'));
    await vi.waitFor(() => expect($('set-password-btn').dataset.has).toBe('0'));
    expect($('set-password-banner').hidden).toBe(false);
    $('set-password-btn').click();
    $('set-password-new').value = 'new-pass-1';
    $('set-password-confirm').value = 'new-pass-1';
    submit('set-password-form');
    await vi.waitFor(() => expect($('set-password-success').textContent).toBe('Пароль сохранён'));
    const billingShown = service.to('/billing/status').length;

    $('logout-btn').click();
    await vi.waitFor(() => expect(visibleStep()).toEqual(['email']));
    ipc.answer('get_auth_email', 'bob@example.org');
    const { beginSession } = await import('../src/main/session.js');
    beginSession('tok-bob', 'bob@example.org');
    await vi.waitFor(() => expect(service.to('/billing/status').length).toBeGreaterThan(billingShown));
    await settle();

    expect($('account-email').textContent).toBe('bob@example.org');
    expect([$('set-password-panel').hidden, $('set-password-success').hidden, $('set-password-banner').hidden]).toEqual([true, true, true]);
    expect($('set-password-btn').textContent).toBe('Установить пароль');
    expect([$('support-panel').hidden, $('support-subject').value, $('support-tickets-panel').hidden]).toEqual([true, '', true]);
    expect($('support-tickets-list').children).toHaveLength(0);
    expect($('billing-row').hidden).toBe(true);
    const overlayQuota = ipc.calls.filter((c) => c.name === 'fw:event.emit_to' && c.args.event === 'overlay-quota');
    expect(overlayQuota.at(-1).args.payload).toEqual({ label: '', tone: 'ok', pct: 0 });
    expect([$('dict-list').children.length, $('dict-empty').hidden]).toEqual([0, false]);
    const text = document.getElementById('app-main').textContent;
    for (const old of ['Счёт Анны', 'Ответ поддержки', 'Пароль сохранён', '14 сек', 'Анна']) expect(text, old).not.toContain(old);
    // The second account's tickets are asked with its own token.
    $('support-tickets-btn').click();
    expect(service.to('/api/support/me').at(-1).headers.get('authorization')).toBe('Bearer tok-bob');
    expect(ipc.names()).not.toContain('history_clear');
    $('history-open-btn').click();
    await vi.waitFor(() => expect($('history-delivered-list').textContent).toContain('локальный текст'));
  });
});

describe('sign-in link', () => {
  it('opens the main view from any gate step with the payload session, storing nothing', async () => {
    const { ipc, service } = await startMainPage({
      routes: { 'POST /auth/check-email': { body: { hasPassword: true } } },
    });
    $('auth-email').value = 'ann@example.org';
    $('auth-email-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await vi.waitFor(() => expect(visibleStep()).toEqual(['password']));
    ipc.dispatch('auth-deep-link', { token: 'tok-link', email: 'ann@example.org' });
    expect([$('auth-gate').hidden, $('app-main').hidden]).toEqual([true, false]);
    expect($('account-email').textContent).toBe('ann@example.org');
    expect(ipc.emitted('auth-gate-state')).toEqual([
      { waitingEmail: null },
      { waitingEmail: 'ann@example.org' },
      { waitingEmail: null },
    ]);
    await vi.waitFor(() => expect($('app-version').textContent).toBe('v2.0.0-75'));
    expect(ipc.names()).not.toContain('set_auth_session');
    $('logout-btn').click();
    await vi.waitFor(() => expect(service.to('/auth/logout')).toHaveLength(1));
    expect(service.to('/auth/logout')[0].headers.get('authorization')).toBe('Bearer tok-link');
  });

  it('a payload without a token is ignored', async () => {
    const { ipc } = await startMainPage();
    ipc.dispatch('auth-deep-link', { email: 'ann@example.org' });
    ipc.dispatch('auth-deep-link', null);
    expect(visibleStep()).toEqual(['email']);
    expect($('app-main').hidden).toBe(true);
  });
});

describe('dictation wiring', () => {
  it('a hotkey press before the first sign-in does nothing; after it, each press toggles once', async () => {
    const { ipc } = await startMainPage({
      routes: { 'POST /auth/check-email': { body: { hasPassword: true } }, 'POST /auth/login': { body: { token: 'tok-2', user: { email: 'bob@example.org' } } } },
      answers: { 'fw:window.all_windows': ['main', 'overlay'], capture_target: { pid: 1, window_title: 'x' }, is_recording: false },
    });
    ipc.dispatch('hotkey-pressed', null);
    await settle();
    expect(ipc.names()).not.toContain('capture_target');

    $('auth-email').value = 'bob@example.org';
    submit('auth-email-form');
    await vi.waitFor(() => expect(visibleStep()).toEqual(['password']));
    $('auth-password').value = 'secret-pw';
    submit('auth-password-form');
    await vi.waitFor(() => expect(ipc.listened()).toContain('overlay-cancel'));
    expect(ipc.listened().filter((e) => ['hotkey-pressed', 'overlay-set-style', 'overlay-cancel', 'chip-log'].includes(e)))
      .toEqual(['hotkey-pressed', 'overlay-set-style', 'overlay-cancel', 'chip-log']);
    ipc.dispatch('hotkey-pressed', null);
    await vi.waitFor(() => expect($('status').className).toBe('status status--recording'));
    expect(ipc.names().filter((n) => n === 'start_recording')).toHaveLength(1);
  });

  it('a style chosen in the overlay is stored, logged and sent back as stored', async () => {
    const { ipc } = await startMainPage({ session: SESSION, answers: { get_style: 'prompt' } });
    await vi.waitFor(() => expect($('app-version').textContent).toBe('v2.0.0-75'));
    const setStyles = () => ipc.calls.filter((c) => c.name === 'set_style').map((c) => c.args.style);
    expect(setStyles()).toEqual(['clean']); // the retired name stored again at sign-in
    ipc.dispatch('overlay-set-style', { style: 'poet' });
    await vi.waitFor(() => expect(ipc.calls.some((c) => c.args?.event === 'overlay-style')).toBe(true));
    expect(setStyles()).toEqual(['clean', 'poet']);
    expect(console.log).toHaveBeenCalledWith('[tavrin] overlay style → poet');
    expect([$('style-picker').value, $('style-hint').textContent]).toEqual(['poet', 'Поэтический стиль: образы, ритм, выразительность']);
    expect(ipc.calls.find((c) => c.args?.event === 'overlay-style').args).toEqual({ target: 'overlay', event: 'overlay-style', payload: { style: 'clean' } });
    ipc.dispatch('overlay-set-style', {});
    await settle();
    expect(setStyles()).toEqual(['clean', 'poet']);
  });
});

describe('select all', () => {
  const press = (target, init) => {
    const event = new KeyboardEvent('keydown', { code: 'KeyA', key: 'a', bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };

  it('Ctrl+A and Cmd+A select all inside a text field only', async () => {
    await startMainPage({ session: SESSION });
    const cases = [
      ['the page', () => document.body, { ctrlKey: true }, true],
      ['a button', () => $('logout-btn'), { ctrlKey: true }, true],
      ['the log', () => $('log'), { metaKey: true }, true],
      ['a text field', () => $('dict-input'), { ctrlKey: true }, false],
      ['a password field', () => $('auth-password'), { ctrlKey: true }, false],
      ['a text area', () => document.querySelector('textarea'), { metaKey: true }, false],
      ['a plain a', () => document.body, {}, false],
      ['Ctrl+Alt+A', () => document.body, { ctrlKey: true, altKey: true }, false],
    ];
    for (const [what, target, init, prevented] of cases) {
      expect(press(target(), init), what).toBe(prevented);
    }
  });
});
