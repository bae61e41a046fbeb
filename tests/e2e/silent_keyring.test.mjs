// The real client beside a Secret Service that owns its name and never
// answers: the start is not held and keeps an older version's session in
// settings.json, a sign-in by code says that the session could not be
// stored while the main loop goes on, and a sign-out answers its failure and
// is tried again at the next start. Run by with_service_and_silent_keyring.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Driver, childrenOf, finishOnboarding, hasEnded, invokeInPage, privateEnv, responsiveness, serviceControl, sleep, visible } from './driver.mjs';

const binary = process.env.TAVRIN_BINARY;
const serviceBase = process.env.TAVRIN_SERVICE_BASE;
assert.ok(binary, 'TAVRIN_BINARY must name the client built with TAVRIN_TEST_AUTOMATION');
assert.ok(serviceBase, 'TAVRIN_SERVICE_BASE must name the stand-in service');

const EMAIL = 'silent.keyring@example.org';
const LEGACY = '{"hotkey":"F5","auth_token":"legacy-token-7d1","auth_email":"old@example.org"}';
const NO_ANSWER = 'the keyring (Secret Service) does not answer';
let envInfo;
let driver;
let settingsPath;

async function launch() {
  driver = await Driver.start(envInfo.env);
  await driver.newSession(binary);
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
}

// Ends the client as a logout does, by SIGTERM to the client itself: its own
// quit path must end it while the keyring still does not answer (the
// driver's session end is not waited on for that).
async function quit() {
  const clients = childrenOf(driver.child.pid);
  assert.ok(clients.length > 0, 'the driver started no client');
  for (const pid of clients) process.kill(pid, 'SIGTERM');
  const deadline = Date.now() + 30000;
  while (!clients.every(hasEnded)) {
    assert.ok(Date.now() < deadline,
      `the client (${clients.join(', ')}) did not exit on SIGTERM:\n${driver.stderr.split('\n').slice(-40).join('\n')}`);
    await sleep(100);
  }
  // Its last lines may still be on their way through the driver's pipe.
  while (!/\[lifecycle\] quit requested by SIGTERM/.test(driver.stderr)) {
    assert.ok(Date.now() < deadline, `the client did not say it was asked to quit:\n${driver.stderr}`);
    await sleep(100);
  }
  await driver.stop();
  driver = null;
}

before(async () => {
  envInfo = privateEnv();
  const data = join(envInfo.env.XDG_DATA_HOME, 'app.tavrin');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  settingsPath = join(data, 'settings.json');
  writeFileSync(settingsPath, LEGACY, { mode: 0o600 });
  await launch();
});

after(async () => {
  if (driver) console.error(driver.stderr.split('\n').slice(-60).join('\n'));
  await driver?.stop();
  envInfo?.cleanup();
});

test('the start is not held, and the older session stays in settings.json', async () => {
  // The keyring's answer is awaited for at most its bound, off the main loop.
  await driver.waitFor(`${visible('auth-gate')} && ${visible('auth-step-email')}`, 20000);
  const r = await responsiveness(driver);
  assert.equal(r.hotkey, 'F5');
  assert.deepEqual(r.visible, { ok: true });
  assert.equal(readFileSync(settingsPath, 'utf8'), LEGACY);
  assert.match(driver.stderr, new RegExp(`\\[settings\\] Secret Service write skipped: keyring set \\(auth_token\\): ${NO_ANSWER.replace(/[()]/g, '\\$&')}`));
});

test('a sign-in by code says the session was not stored, the main loop answering meanwhile', async () => {
  // A session command waits for the keyring; a command after it is answered
  // first. (Past the keyring's quiet time, the call waits its whole bound.)
  await sleep(6000);
  const order = await driver.run(`(done) => {
    const seen = [];
    const ipc = window.__TAVRIN_IPC__;
    const a = ipc.invoke('set_auth_session', { token: 't', email: 'e@x' }).then(() => seen.push('stored'), () => seen.push('refused'));
    const b = ipc.invoke('get_hotkey', {}).then(() => seen.push('hotkey'));
    Promise.all([a, b]).then(() => done(seen));
  }`);
  assert.deepEqual(order, ['hotkey', 'refused']);

  const control = serviceControl(serviceBase);
  await finishOnboarding(driver);
  await driver.eval(`(() => {
    document.getElementById('auth-email').value = ${JSON.stringify(EMAIL)};
    document.getElementById('auth-email-form').requestSubmit();
    return true;
  })()`);
  await driver.waitFor(visible('auth-step-code'), 15000);
  const { code } = await control('GET', `/__control/mail?email=${encodeURIComponent(EMAIL)}`);
  assert.match(code, /^\d{6}$/);
  await driver.eval(`(() => {
    document.getElementById('auth-code').value = '${code}';
    document.getElementById('auth-code-form').requestSubmit();
    return true;
  })()`);
  await driver.waitFor(`${visible('auth-code-error')} && document.getElementById('auth-code-error').textContent !== ''`, 20000);
  assert.equal(await driver.eval(`document.getElementById('auth-code-error').textContent`), `keyring set (auth_token): ${NO_ANSWER}`);
  assert.equal(await driver.eval(visible('app-main')), false);
  assert.match(driver.stderr, /\[auth\] session not stored: keyring set \(auth_token\)/);
  // The older session is still there for a keyring that answers one day.
  assert.equal(readFileSync(settingsPath, 'utf8'), LEGACY);
});

test('a sign-out answers its failure, and the next start tries it again', async () => {
  const cleared = await driver.run(invokeInPage, 'clear_auth_session', {});
  assert.deepEqual(cleared, { err: `keyring delete (auth_token): ${NO_ANSWER}` });
  await quit();
  await launch();
  await driver.waitFor(`${visible('auth-gate')} && ${visible('auth-step-email')}`, 20000);
  const deadline = Date.now() + 20000;
  while (!driver.stderr.includes('[auth] sign-out still owed: keyring delete (auth_token): ')) {
    assert.ok(Date.now() < deadline, `the start did not try the sign-out again:\n${driver.stderr}`);
    await sleep(200);
  }
  assert.deepEqual(await driver.run(invokeInPage, 'get_auth_token', {}), { ok: null });
});
