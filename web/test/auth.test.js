// The sign-in gate, sign-out and the password panel against a fake service.
import { describe, expect, it, vi } from 'vitest';
import { deferred } from './fake-service.js';
import { $, settle, startMainPage, submit, usePageEnvironment, visibleStep } from './page-harness.js';

vi.mock('../src/main/build-config.js', () => ({ SERVICE_URL: 'https://svc.test', STORE_BUILD: false }));

usePageEnvironment();

const USER = { token: 'tok-new', user: { email: 'ann@example.org' } };

async function atEmailStep(routes = {}, options = {}) {
  const page = await startMainPage({ routes, ...options });
  return page;
}

async function enterEmail(email) {
  $('auth-email').value = email;
  submit('auth-email-form');
  await vi.waitFor(() => expect($('auth-email-submit').disabled).toBe(false));
}

function errorOf(step) {
  const el = $(`auth-${step}-error`);
  return el.hidden ? null : el.textContent;
}

describe('e-mail step', () => {
  it('sends the address trimmed and lower-cased, busy meanwhile, then asks for the password', async () => {
    const held = deferred();
    const { ipc, service } = await atEmailStep({ 'POST /auth/check-email': () => held.promise });
    $('auth-email').value = '  Ann@Example.ORG ';
    submit('auth-email-form');
    await vi.waitFor(() => expect(service.requests).toHaveLength(1));
    expect([$('auth-email-submit').disabled, $('auth-email-submit').textContent]).toEqual([true, 'Проверяем…']);
    expect(service.requests[0].body).toEqual({ email: 'ann@example.org' });
    expect(service.requests[0].headers.get('content-type')).toBe('application/json');
    held.resolve({ body: { hasPassword: true } });
    await vi.waitFor(() => expect(visibleStep()).toEqual(['password']));
    expect([$('auth-email-submit').disabled, $('auth-email-submit').textContent]).toEqual([false, 'Продолжить']);
    expect($('auth-password-email').textContent).toBe('ann@example.org');
    expect($('auth-step-password').querySelector('.auth-step__hint').textContent).toBe('Аккаунт ann@example.org.');
    expect($('auth-email').value).toBe('Ann@Example.ORG');
    expect(ipc.emitted('auth-gate-state').at(-1)).toEqual({ waitingEmail: 'ann@example.org' });
  });

  it('without a password mails a code and shows the code step', async () => {
    const { ipc, service } = await atEmailStep({
      'POST /auth/check-email': { body: { hasPassword: 'yes' } },
      'POST /auth/request': { body: { ok: true } },
    });
    await enterEmail('Bob@Example.org');
    expect(service.requests.map((r) => [r.path, r.body])).toEqual([
      ['/auth/check-email', { email: 'bob@example.org' }],
      ['/auth/request', { email: 'bob@example.org' }],
    ]);
    expect(visibleStep()).toEqual(['code']);
    expect($('auth-email-display').textContent).toBe('bob@example.org');
    expect(ipc.emitted('auth-gate-state')).toEqual([{ waitingEmail: null }, { waitingEmail: 'bob@example.org' }]);
  });

  it('an empty address sends nothing', async () => {
    const { service } = await atEmailStep();
    $('auth-email').value = '   ';
    submit('auth-email-form');
    await settle();
    expect(service.requests).toEqual([]);
  });

  it.each([
    ['check-email with a JSON error', { 'POST /auth/check-email': { status: 429, body: { error: 'too many requests' } } }, 'too many requests'],
    ['check-email with a body that is not JSON', { 'POST /auth/check-email': { status: 400, body: 'oops' } }, 'HTTP 400'],
    ['a network failure', { 'POST /auth/check-email': new TypeError('Load failed') }, 'Load failed'],
    ['a failed code request', { 'POST /auth/request': { status: 500, body: { error: 'mail down' } } }, 'mail down'],
  ])('%s shows its text under the e-mail form and stays', async (_, routes, text) => {
    await atEmailStep(routes);
    await enterEmail('ann@example.org');
    expect(errorOf('email')).toBe(text);
    expect(visibleStep()).toEqual(['email']);
    expect($('auth-email-submit').textContent).toBe('Продолжить');
  });
});

describe('password step', () => {
  async function atPasswordStep(routes = {}, options = {}) {
    const page = await atEmailStep({ 'POST /auth/check-email': { body: { hasPassword: true } }, ...routes }, options);
    await enterEmail(' ANN@example.org');
    expect(visibleStep()).toEqual(['password']);
    return page;
  }

  it('signs in with the password as typed and the address the service returns', async () => {
    const { ipc, service } = await atPasswordStep({
      'POST /auth/login': { body: { token: 'tok-new', user: { email: 'Ann.Final@example.org' } } },
    });
    $('auth-password').value = ' pass word ';
    submit('auth-password-form');
    await vi.waitFor(() => expect($('app-main').hidden).toBe(false));
    expect(service.to('/auth/login')[0].body).toEqual({ email: 'ann@example.org', password: ' pass word ' });
    expect(ipc.calls.find((c) => c.name === 'set_auth_session').args).toEqual({ token: 'tok-new', email: 'Ann.Final@example.org' });
    expect($('account-email').textContent).toBe('Ann.Final@example.org');
    expect($('auth-password').value).toBe('');
    expect(ipc.emitted('auth-gate-state').at(-1)).toEqual({ waitingEmail: null });
    await vi.waitFor(() => expect($('app-version').textContent).toBe('v2.0.0-75'));
    expect(ipc.names().indexOf('set_auth_session')).toBeLessThan(ipc.names().indexOf('fw:app.version'));
    const lines = console.log.mock.calls.flat().join('\n') + $('log').textContent;
    expect(lines).toContain('client meta: ');
    expect(lines).not.toContain('tok-new');
    expect(JSON.stringify(ipc.emitted('auth-gate-state'))).not.toContain('tok-new');
  });

  it('shows the busy label while signing in and restores it after a failure', async () => {
    const held = deferred();
    await atPasswordStep({ 'POST /auth/login': () => held.promise });
    $('auth-password').value = 'x';
    submit('auth-password-form');
    await vi.waitFor(() => expect($('auth-password-submit').textContent).toBe('Входим…'));
    expect($('auth-password-submit').disabled).toBe(true);
    held.resolve({ status: 401, body: { error: 'wrong e-mail or password' } });
    await vi.waitFor(() => expect(errorOf('password')).toBe('wrong e-mail or password'));
    expect([$('auth-password-submit').disabled, $('auth-password-submit').textContent]).toEqual([false, 'Войти']);
    expect($('auth-password').value).toBe('x');
    expect(visibleStep()).toEqual(['password']);
  });

  it.each([
    ['no token', { body: { user: { email: 'a@b.c' } } }, 'HTTP 200'],
    ['no user', { body: { token: 't', error: 'incomplete' } }, 'incomplete'],
    ['a user that is not an object', { body: { token: 't', user: 'a@b.c' } }, 'HTTP 200'],
  ])('a 2xx answer with %s fails', async (_, answer, text) => {
    const { ipc } = await atPasswordStep({ 'POST /auth/login': answer });
    $('auth-password').value = 'pw';
    submit('auth-password-form');
    await vi.waitFor(() => expect(errorOf('password')).toBe(text));
    expect(ipc.names()).not.toContain('set_auth_session');
  });

  it('an empty password sends nothing', async () => {
    const { service } = await atPasswordStep();
    submit('auth-password-form');
    await settle();
    expect(service.to('/auth/login')).toEqual([]);
  });

  it('a failing session store shows its text under the form; the gate stays', async () => {
    const { ipc } = await atPasswordStep({ 'POST /auth/login': { body: USER } }, { failures: { set_auth_session: 'keystore: write refused' } });
    $('auth-password').value = 'pw';
    submit('auth-password-form');
    await vi.waitFor(() => expect(errorOf('password')).toBe('keystore: write refused'));
    expect([$('auth-gate').hidden, $('app-main').hidden]).toEqual([false, true]);
    expect($('auth-password').value).toBe('');
    expect(ipc.names()).not.toContain('fw:app.version');
  });

  it('use-code mails a code to the remembered address; its failure stays on the password step', async () => {
    const { service } = await atPasswordStep({ 'POST /auth/request': { status: 503, body: '' } });
    $('auth-use-code').click();
    await vi.waitFor(() => expect(errorOf('password')).toBe('HTTP 503'));
    expect(visibleStep()).toEqual(['password']);
    service.routes['POST /auth/request'] = { body: {} };
    $('auth-use-code').click();
    await vi.waitFor(() => expect(visibleStep()).toEqual(['code']));
    expect(errorOf('password')).toBeNull();
    expect($('auth-email-display').textContent).toBe('ann@example.org');
    expect(service.to('/auth/request').map((r) => r.body)).toEqual([{ email: 'ann@example.org' }, { email: 'ann@example.org' }]);
  });

  it('back forgets the address: use-code then does nothing', async () => {
    const { ipc, service } = await atPasswordStep();
    $('auth-password').value = 'typed';
    $('auth-back-from-password').click();
    expect(visibleStep()).toEqual(['email']);
    expect([$('auth-password').value, $('auth-email').value]).toEqual(['', 'ANN@example.org']);
    expect(ipc.emitted('auth-gate-state').at(-1)).toEqual({ waitingEmail: null });
    $('auth-use-code').click();
    await settle();
    expect(service.to('/auth/request')).toEqual([]);
  });
});

describe('code step', () => {
  async function atCodeStep(email = 'ann@example.org', routes = {}) {
    const page = await atEmailStep({ 'POST /auth/request': { body: {} }, ...routes });
    await enterEmail(email);
    expect(visibleStep()).toEqual(['code']);
    return page;
  }

  it.each(['12345', '12a456', '1234567', '١٢٣٤٥٦', ''])('refuses %j before any request', async (code) => {
    const { service } = await atCodeStep();
    $('auth-code').value = code;
    submit('auth-code-form');
    await settle();
    expect(errorOf('code')).toBe('Код состоит из 6 цифр');
    expect(service.to('/auth/verify')).toEqual([]);
  });

  it('verifies a trimmed code and signs in; busy label meanwhile', async () => {
    const held = deferred();
    const { ipc, service } = await atCodeStep('ann@example.org', { 'POST /auth/verify': () => held.promise });
    $('auth-code').value = ' 123456 ';
    submit('auth-code-form');
    await vi.waitFor(() => expect($('auth-code-submit').textContent).toBe('Проверяем…'));
    held.resolve({ body: USER });
    await vi.waitFor(() => expect($('app-main').hidden).toBe(false));
    expect(service.to('/auth/verify')[0].body).toEqual({ email: 'ann@example.org', code: '123456' });
    expect(ipc.calls.find((c) => c.name === 'set_auth_session').args).toEqual({ token: 'tok-new', email: 'ann@example.org' });
    expect([$('auth-code').value, $('auth-code-submit').textContent]).toEqual(['', 'Войти']);
  });

  it('signing in leaves no focus or caret in the hidden gate', async () => {
    await atCodeStep('ann@example.org', { 'POST /auth/verify': { body: USER } });
    expect(document.activeElement).toBe($('auth-code'));
    document.getSelection().collapse($('auth-code-form'), 0);
    $('auth-code').value = '123456';
    submit('auth-code-form');
    await vi.waitFor(() => expect($('app-main').hidden).toBe(false));
    expect(document.activeElement).toBe(document.body);
    expect(document.getSelection().rangeCount).toBe(0);
  });

  it.each([
    ['200 without a token', { body: { user: { email: 'a' } } }, 'HTTP 200'],
    ['a wrong code', { status: 401, body: { error: 'wrong code' } }, 'wrong code'],
  ])('%s shows its text under the code form', async (_, answer, text) => {
    await atCodeStep('ann@example.org', { 'POST /auth/verify': answer });
    $('auth-code').value = '654321';
    submit('auth-code-form');
    await vi.waitFor(() => expect(errorOf('code')).toBe(text));
    expect(visibleStep()).toEqual(['code']);
    expect($('auth-code').value).toBe('654321');
  });

  it('back, then a new address: the code step shows the new one', async () => {
    const { ipc } = await atCodeStep('first@example.org');
    $('auth-code').value = '111';
    $('auth-back').click();
    expect([visibleStep(), $('auth-code').value]).toEqual([['email'], '']);
    await enterEmail('second@example.org');
    expect($('auth-email-display').textContent).toBe('second@example.org');
    expect(ipc.emitted('auth-gate-state')).toEqual([
      { waitingEmail: null },
      { waitingEmail: 'first@example.org' },
      { waitingEmail: null },
      { waitingEmail: 'second@example.org' },
    ]);
  });

  it('the address line follows the language, its lead-in as well as its suffix', async () => {
    localStorage.setItem('tavrin_ui_lang', 'en');
    await atCodeStep();
    expect($('auth-step-code').querySelector('.auth-step__hint').textContent).toBe('Code sent to ann@example.org. Valid for 10 minutes.');
  });
});

describe('sign-out', () => {
  const SESSION = { token: 'tok-s', email: 'ann@example.org' };

  it.each([
    ['the logout request fails', { 'POST /auth/logout': new TypeError('Load failed') }],
    ['the logout request never answers', { 'POST /auth/logout': () => new Promise(() => {}) }],
  ])('shows the gate at the e-mail step when %s', async (_, routes) => {
    const { ipc, service } = await startMainPage({ session: SESSION, routes });
    $('logout-btn').click();
    await vi.waitFor(() => expect(visibleStep()).toEqual(['email']));
    expect([$('auth-gate').hidden, $('app-main').hidden]).toEqual([false, true]);
    expect(ipc.names()).toContain('clear_auth_session');
    expect(ipc.emitted('auth-gate-state').at(-1)).toEqual({ waitingEmail: null });
    expect(service.to('/auth/logout')[0].headers.get('authorization')).toBe('Bearer tok-s');
  });

  it('takes down the toasts that speak of the session\'s queue and clipboard', async () => {
    await startMainPage({ session: SESSION });
    const { showToast } = await import('../src/main/toast.js');
    const { queued, standWhile, noteClipboardToast } = await import('../src/main/standing-toasts.js');
    standWhile(queued('1765000000000000001'), showToast({ title: 'No connection', durationMs: null }));
    noteClipboardToast(showToast({ title: 'Queued text is ready', durationMs: null }));
    const passing = showToast({ title: 'Copied', durationMs: null });
    $('logout-btn').click();
    await vi.waitFor(() => expect(visibleStep()).toEqual(['email']));
    const left = [...document.querySelectorAll('.toast:not(.toast--leaving) .toast__title')].map((t) => t.textContent);
    expect(left).toEqual(['Copied']);
    passing.remove();
  });

  it('a failing clear_auth_session is logged and sign-out goes on', async () => {
    await startMainPage({ session: SESSION, failures: { clear_auth_session: 'keystore: locked' } });
    $('logout-btn').click();
    await vi.waitFor(() => expect(visibleStep()).toEqual(['email']));
    expect(console.log).toHaveBeenCalledWith('[tavrin] clear_auth_session failed: keystore: locked');
  });

  it('keeps the remembered address and the e-mail field', async () => {
    const { service } = await atEmailStep({
      'POST /auth/check-email': { body: { hasPassword: true } },
      'POST /auth/login': { body: USER },
      'POST /auth/request': { body: {} },
    });
    await enterEmail('ann@example.org');
    $('auth-password').value = 'pw';
    submit('auth-password-form');
    await vi.waitFor(() => expect($('app-main').hidden).toBe(false));
    $('logout-btn').click();
    await vi.waitFor(() => expect(visibleStep()).toEqual(['email']));
    expect($('auth-email').value).toBe('ann@example.org');
    $('auth-use-code').click();
    await vi.waitFor(() => expect(service.to('/auth/request')).toHaveLength(1));
  });
});

describe('password state, banner and panel', () => {
  const SESSION = { token: 'tok-p', email: 'Ann@Example.org' };

  async function signedIn(hasPassword, routes = {}) {
    const page = await startMainPage({
      session: SESSION,
      routes: { 'POST /auth/check-email': { body: { hasPassword } }, ...routes },
    });
    await vi.waitFor(() => expect($('set-password-btn').dataset.has).toBe(hasPassword === true ? '1' : '0'));
    return page;
  }

  it.each([
    [true, 'Сменить пароль', false, false],
    [false, 'Установить пароль', true, true],
    ['true', 'Установить пароль', true, true],
  ])('hasPassword %j: button %j, current field hidden %j, banner shown %j', async (has, label, currentHidden, bannerShown) => {
    const { service } = await signedIn(has);
    expect($('set-password-btn').textContent).toBe(label);
    expect($('set-password-current').hidden).toBe(currentHidden);
    expect($('set-password-banner').hidden).toBe(!bannerShown);
    expect(service.to('/auth/check-email')[0].body).toEqual({ email: 'Ann@Example.org' });
  });

  it('an unreadable answer leaves the state as it was', async () => {
    await startMainPage({ session: SESSION, routes: { 'POST /auth/check-email': { status: 500, body: 'down' } } });
    await vi.waitFor(() => expect($('app-version').textContent).toBe('v2.0.0-75'));
    expect([$('set-password-btn').dataset.has, $('set-password-banner').hidden]).toEqual([undefined, true]);
  });

  it('a language change keeps the button and the panel title matched to the state', async () => {
    await signedIn(true);
    $('set-password-btn').click();
    expect($('set-password-title').textContent).toBe('Сменить пароль');
    const { setUiLang } = await import('../src/shared/i18n.js');
    await setUiLang('en');
    expect([$('set-password-btn').textContent, $('set-password-title').textContent]).toEqual(['Change password', 'Change password']);
  });

  it('the dismissed banner stays away for the session; the set button does not dismiss it', async () => {
    const { ipc } = await signedIn(false);
    $('banner-set-password').click();
    expect([$('set-password-banner').hidden, $('set-password-panel').hidden]).toEqual([true, false]);
    expect(document.activeElement).toBe($('set-password-new'));
    $('logout-btn').click();
    await vi.waitFor(() => expect(visibleStep()).toEqual(['email']));
    ipc.dispatch('auth-deep-link', { token: 't2', email: 'Ann@Example.org' });
    await vi.waitFor(() => expect($('set-password-banner').hidden).toBe(false));
    $('banner-dismiss').click();
    expect(sessionStorage.getItem('setPasswordBannerDismissed')).toBe('1');
    expect($('set-password-banner').hidden).toBe(true);
    ipc.dispatch('auth-deep-link', { token: 't3', email: 'Ann@Example.org' });
    await settle();
    await vi.waitFor(() => expect(ipc.names().filter((n) => n === 'get_auth_email').length).toBeGreaterThanOrEqual(4));
    await settle();
    expect($('set-password-banner').hidden).toBe(true);
  });

  it('the account button toggles the panel and clears its messages; cancel empties the form', async () => {
    await signedIn(false);
    $('set-password-btn').click();
    expect($('set-password-title').textContent).toBe('Установить пароль');
    $('set-password-new').value = 'short';
    submit('set-password-form');
    expect($('set-password-error').hidden).toBe(false);
    $('set-password-btn').click();
    expect([$('set-password-panel').hidden, $('set-password-error').hidden]).toEqual([true, true]);
    $('set-password-btn').click();
    $('set-password-cancel').click();
    expect([$('set-password-panel').hidden, $('set-password-new').value]).toEqual([true, '']);
  });

  it.each([
    ['7 characters', '1234567', '1234567', 'Пароль должен быть минимум 8 символов'],
    ['two different passwords of 8', '12345678', '12345679', 'Пароли не совпадают'],
    ['a short one that also differs', 'пароль', 'other', 'Пароль должен быть минимум 8 символов'],
  ])('refuses %s before any request', async (_, pw, confirm, text) => {
    const { service } = await signedIn(false);
    $('set-password-btn').click();
    $('set-password-new').value = pw;
    $('set-password-confirm').value = confirm;
    submit('set-password-form');
    await settle();
    expect([$('set-password-error').textContent, $('set-password-error').hidden]).toEqual([text, false]);
    expect(service.to('/auth/set-password')).toEqual([]);
  });

  it('saves 8 characters with the bearer, then shows the saved text and the changed state', async () => {
    const held = deferred();
    const { service } = await signedIn(false, { 'POST /auth/set-password': () => held.promise });
    $('set-password-btn').click();
    $('set-password-new').value = '12345678';
    $('set-password-confirm').value = '12345678';
    submit('set-password-form');
    await vi.waitFor(() => expect($('set-password-submit').textContent).toBe('Сохраняем…'));
    expect($('set-password-submit').disabled).toBe(true);
    service.routes['POST /auth/check-email'] = { body: { hasPassword: true } };
    held.resolve({ body: { ok: true } });
    await vi.waitFor(() => expect($('set-password-btn').textContent).toBe('Сменить пароль'));
    const [request] = service.to('/auth/set-password');
    expect([request.body, request.headers.get('authorization')]).toEqual([{ newPassword: '12345678' }, 'Bearer tok-p']);
    expect(request.headers.has('x-app-version')).toBe(false);
    expect([$('set-password-success').textContent, $('set-password-success').hidden]).toEqual(['Пароль сохранён', false]);
    expect([$('set-password-new').value, $('set-password-confirm').value]).toEqual(['', '']);
    expect([$('set-password-submit').textContent, $('set-password-panel').hidden]).toEqual(['Сохранить', false]);
    expect([$('set-password-current').hidden, $('set-password-banner').hidden]).toEqual([false, true]);
  });

  it('sends the current password only when its field is shown and filled; shows the service error', async () => {
    const { service } = await signedIn(true, {
      'POST /auth/set-password': { status: 403, body: { error: 'current password is wrong' } },
    });
    $('set-password-btn').click();
    for (const current of ['', 'old-secret']) {
      $('set-password-current').value = current;
      $('set-password-new').value = 'new-secret';
      $('set-password-confirm').value = 'new-secret';
      submit('set-password-form');
      await vi.waitFor(() => expect($('set-password-error').textContent).toBe('current password is wrong'));
      await vi.waitFor(() => expect($('set-password-submit').disabled).toBe(false));
    }
    expect(service.to('/auth/set-password').map((r) => r.body)).toEqual([
      { newPassword: 'new-secret' },
      { newPassword: 'new-secret', currentPassword: 'old-secret' },
    ]);
    expect($('set-password-new').value).toBe('new-secret');
  });
});
