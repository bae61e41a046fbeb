// The account screens in the real client window: the sign-in gate, a sign-in
// by code, a restart that opens the main view from the stored session, and the
// password and code steps, with a screenshot of each screen in both languages.
// Run by with_service_and_keyring.sh, which provides the stand-in service
// (TAVRIN_SERVICE_BASE) and the keyring.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Driver, childrenOf, finishOnboarding, hasEnded, privateEnv, invokeInPage, screenshot, sleep, visible } from './driver.mjs';

const binary = process.env.TAVRIN_BINARY;
const serviceBase = process.env.TAVRIN_SERVICE_BASE;
assert.ok(binary, 'TAVRIN_BINARY must name the client built with TAVRIN_TEST_AUTOMATION');
assert.ok(serviceBase, 'TAVRIN_SERVICE_BASE must name the stand-in service (with_service_and_keyring.sh)');

const EMAIL = 'e2e.user@example.org';
let envInfo;
let driver;

async function control(method, path, body) {
  const r = await fetch(serviceBase + path, {
    method,
    headers: body ? { 'content-type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return r.json();
}

async function launch() {
  driver = await Driver.start(envInfo.env);
  await driver.newSession(binary);
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
}

async function quit() {
  const clients = childrenOf(driver.child.pid);
  await driver.stop();
  driver = null;
  // The single-instance guard would hand a new launch to a client still
  // running. Its exit (with the leak check) can take long on a loaded machine.
  const deadline = Date.now() + 60000;
  while (!clients.every(hasEnded)) {
    assert.ok(Date.now() < deadline, `the client (${clients.join(', ')}) did not exit`);
    await sleep(100);
  }
}


async function setLanguage(lang) {
  await driver.eval(`(localStorage.setItem('tavrin_ui_lang', '${lang}'), location.reload(), true)`);
  await sleep(500);
  await driver.waitFor(`document.readyState === 'complete' && document.documentElement.lang === '${lang}'`, 15000);
}

async function submitEmail(email) {
  await driver.eval(`(() => {
    document.getElementById('auth-email').value = ${JSON.stringify(email)};
    document.getElementById('auth-email-form').requestSubmit();
    return true;
  })()`);
}

async function enterMailedCode() {
  await driver.waitFor(visible('auth-step-code'), 15000);
  const { code } = await control('GET', `/__control/mail?email=${encodeURIComponent(EMAIL)}`);
  assert.match(code, /^\d{6}$/);
  await finishOnboarding(driver);
  await driver.eval(`(() => {
    document.getElementById('auth-code').value = '${code}';
    document.getElementById('auth-code-form').requestSubmit();
    return true;
  })()`);
}

const text = (id) => driver.eval(`document.getElementById('${id}').textContent`);

const shot = (name) => screenshot(driver, name);

before(async () => {
  envInfo = privateEnv();
  await launch();
});

after(async () => {
  if (driver) console.error(driver.stderr.split('\n').slice(-60).join('\n'));
  await driver?.stop();
  envInfo?.cleanup();
});

test('the gate shows at the e-mail step and a code sign-in reaches the main view', async () => {
  await driver.waitFor(`${visible('auth-gate')} && ${visible('auth-step-email')}`, 15000);
  assert.equal(await driver.eval(visible('app-main')), false);
  assert.equal(await text('auth-email-submit'), 'Продолжить');
  await shot('ru-gate-email');

  await submitEmail(EMAIL);
  await driver.waitFor(visible('auth-step-code'), 15000);
  assert.equal(await text('auth-email-display'), EMAIL);
  await shot('ru-gate-code');
  await enterMailedCode();

  await driver.waitFor(`${visible('app-main')} && !${visible('auth-gate')}`, 15000);
  assert.equal(await text('account-email'), EMAIL);
  await driver.waitFor(`document.getElementById('app-version').textContent === 'v2.0.0-75'`, 15000);
  await driver.waitFor(visible('set-password-banner'), 15000);
  const stored = await driver.run(invokeInPage, 'get_auth_email', {});
  assert.deepEqual(stored, { ok: EMAIL });
  await shot('ru-main');
  await driver.eval(`(document.getElementById('app-main').scrollTo(0, 1e9), true)`);
  await shot('ru-main-end');
});

test('a restart with the stored session opens the main view directly', async () => {
  await quit();
  await launch();
  await driver.waitFor(visible('app-main'), 15000);
  assert.equal(await driver.eval(visible('auth-gate')), false);
  assert.equal(await text('account-email'), EMAIL);
  await driver.waitFor(`document.getElementById('app-version').textContent === 'v2.0.0-75'`, 15000);
});

test('a password set in the panel opens the password step after sign-out', async () => {
  await driver.eval(`(() => {
    document.getElementById('set-password-btn').click();
    document.getElementById('set-password-new').value = 'e2e-password';
    document.getElementById('set-password-confirm').value = 'e2e-password';
    document.getElementById('set-password-form').requestSubmit();
    return true;
  })()`);
  await driver.waitFor(`document.getElementById('set-password-success').textContent === 'Пароль сохранён'`, 15000);
  await driver.waitFor(`document.getElementById('set-password-btn').textContent === 'Сменить пароль'`, 15000);

  await driver.eval(`(document.getElementById('logout-btn').click(), true)`);
  await driver.waitFor(`${visible('auth-gate')} && ${visible('auth-step-email')}`, 15000);
  assert.deepEqual(await driver.run(invokeInPage, 'get_auth_token', {}), { ok: null });
  await submitEmail(EMAIL);
  await driver.waitFor(visible('auth-step-password'), 15000);
  assert.equal(await text('auth-password-email'), EMAIL);
  await shot('ru-gate-password');
});

test('in English: the gate steps and the main view', async () => {
  await setLanguage('en');
  await driver.waitFor(`${visible('auth-gate')} && ${visible('auth-step-email')}`, 15000);
  assert.equal(await text('auth-email-submit'), 'Continue');
  await shot('en-gate-email');

  await submitEmail(EMAIL);
  await driver.waitFor(visible('auth-step-password'), 15000);
  assert.equal(await text('auth-password-submit'), 'Sign in');
  await shot('en-gate-password');

  await driver.eval(`(document.getElementById('auth-use-code').click(), true)`);
  await driver.waitFor(visible('auth-step-code'), 15000);
  await shot('en-gate-code');
  await enterMailedCode();

  await driver.waitFor(visible('app-main'), 15000);
  await driver.waitFor(`document.getElementById('set-password-btn').textContent === 'Change password'`, 15000);
  assert.equal(await text('logout-btn'), 'Sign out');
  await shot('en-main');
  await driver.eval(`(document.getElementById('app-main').scrollTo(0, 1e9), true)`);
  await shot('en-main-end');
});
