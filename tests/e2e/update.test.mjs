// The self-update end to end: a copy of the "old" test build in a private,
// user-writable directory finds the "new" test build (a higher version, same
// code) in the stand-in service's update manifest, signed with the test key,
// installs it over itself and restarts as it. A tampered package, an older
// signed build listed as a higher version and a read-only install directory
// are refused, the file unchanged and the old version still running. The
// pages' framework calls drive the update.
//
// The client is started here with an inspector port of its own and the
// WebDriver attaches to it (--target): the restart execs the new image in
// the same process, which listens on the same port again, and a second
// driver attaches to that. Run by with_service_and_keyring.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync,
  statSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { machine, tmpdir } from 'node:os';
import { Driver, freePort, invokeInPage, privateEnv, serviceControl, signInWithCode, sleep, visible } from './driver.mjs';

const env = {
  oldBinary: process.env.TAVRIN_UPDATE_OLD,
  oldVersion: process.env.TAVRIN_UPDATE_OLD_VERSION,
  newBinary: process.env.TAVRIN_UPDATE_NEW,
  newVersion: process.env.TAVRIN_UPDATE_NEW_VERSION,
  secretKey: process.env.TAVRIN_UPDATE_SECRET_KEY,
  serviceBase: process.env.TAVRIN_SERVICE_BASE,
};
for (const [k, v] of Object.entries(env)) assert.ok(v, `${k} is not set (see e2e_update in tests/CMakeLists.txt)`);

const EMAIL = 'update.user@example.org';
const control = serviceControl(env.serviceBase);

let envInfo;
let scratch;  // signatures, a tampered package
let installDir;
let target;   // the installed client
let inspector;  // the client's inspector address, 127.0.0.1:PORT
let client;   // its process
let output = '';  // its standard output and error
let driver;

const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

// The .minisig text of `file`, signed with the test key (prehashed form) as
// a release of `version` for this machine: the trusted comment
// "tavrin <version> <platform>".
function sign(file, version = env.newVersion) {
  const sig = join(scratch, `${sha256(file).slice(0, 12)}-${version}.minisig`);
  execFileSync('minisign', ['-S', '-s', env.secretKey, '-m', file, '-x', sig,
    '-t', `tavrin ${version} linux-${machine()}`], { stdio: ['ignore', 'ignore', 'inherit'] });
  return readFileSync(sig);
}

// Lists `version` in the manifest with the bytes of `packageFile` and the
// signature file `signature` (a Buffer).
async function publish(packageFile, signature, version = env.newVersion) {
  const answer = await control('POST', '/__control/update', {
    version, package_path: packageFile, signature: signature.toString('base64'),
    notes: 'Test build', pub_date: '2025-06-01T10:00:00Z',
  });
  assert.equal(answer.bytes, statSync(packageFile).size);
}

// A WebDriver session on the running client (the driver does not start it).
async function attach() {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`, `--target=${inspector}`],
    { env: envInfo.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const d = new Driver(port, child);
  const deadline = Date.now() + 20000;
  for (;;) {
    try {
      if ((await fetch(`${d.base}/status`)).ok) break;
    } catch { /* not up yet */ }
    if (Date.now() > deadline) throw new Error('WebKitWebDriver did not start');
    await sleep(100);
  }
  // The client's inspector may still be coming up (after a restart).
  for (;;) {
    try {
      await d.newSession('/bin/false');
      break;
    } catch (e) {
      if (Date.now() > deadline + 40000) throw e;
      await sleep(500);
    }
  }
  await d.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
  return d;
}

const call = (name, args = {}) => driver.run(invokeInPage, name, args);
const exe = () => readlinkSync(`/proc/${client.pid}/exe`);

const signIn = () => signInWithCode(driver, control, EMAIL);

// The version the client reports, through the framework and in the footer.
async function assertVersion(version) {
  assert.deepEqual(await call('fw:app.version'), { ok: version });
  await driver.waitFor(`document.getElementById('app-version').textContent === 'v${version}'`, 15000);
}

async function checkFindsTheNewVersion() {
  const found = await call('fw:updater.check');
  assert.ok(found.ok, JSON.stringify(found));
  assert.equal(found.ok.version, env.newVersion);
  assert.equal(found.ok.currentVersion, env.oldVersion);
}

// A new sign-in runs the page's update check: it offers the published
// version in a toast, which is clicked as a user would.
async function clickTheOffer() {
  await driver.eval(`(document.getElementById('logout-btn').click(), true)`);
  await driver.waitFor(visible('auth-step-email'), 15000);
  await signIn();
  const title = `Доступна версия ${env.newVersion}`;
  const offer = `[...document.querySelectorAll('#toast-container .toast')]
    .find((t) => t.querySelector('.toast__title')?.textContent === ${JSON.stringify(title)})`;
  await driver.waitFor(`!!(${offer})`, 30000);
  await driver.eval(`(${offer}.click(), true)`);
}

// The newest toast's title and message once one with `title` shows.
async function toastTitled(title) {
  const found = `[...document.querySelectorAll('#toast-container .toast')]
    .find((t) => t.querySelector('.toast__title')?.textContent === ${JSON.stringify(title)})`;
  await driver.waitFor(`!!(${found})`, 60000);
  return driver.eval(`${found}.querySelector('.toast__msg')?.textContent ?? ''`);
}

// The installed file is the old build, untouched, and nothing else was written beside it.
function assertUnchanged(oldHash) {
  assert.equal(sha256(target), oldHash);
  assert.deepEqual(readdirSync(installDir), ['tavrin']);
}

before(async () => {
  assert.notEqual(sha256(env.oldBinary), sha256(env.newBinary), 'the two test builds differ');
  envInfo = privateEnv();
  scratch = mkdtempSync(join(tmpdir(), 'tavrin-update-'));
  installDir = join(envInfo.root, 'opt-tavrin');
  mkdirSync(installDir, { mode: 0o700 });
  target = join(installDir, 'tavrin');
  copyFileSync(env.oldBinary, target);
  chmodSync(target, 0o755);

  inspector = `127.0.0.1:${await freePort()}`;
  client = spawn(target, [], { env: { ...envInfo.env, WEBKIT_INSPECTOR_SERVER: inspector }, stdio: ['ignore', 'pipe', 'pipe'] });
  client.stdout.on('data', (d) => { output += d; });
  client.stderr.on('data', (d) => { output += d; });
  driver = await attach();
  await signIn();
  await assertVersion(env.oldVersion);
  assert.deepEqual(await call('fw:updater.configured'), { ok: true });
  // Nothing published yet: the stand-in's manifest offers no update.
  assert.deepEqual(await call('fw:updater.check'), { ok: null });
});

after(async () => {
  console.error(output.split('\n').slice(-60).join('\n'));
  await driver?.stop();
  if (client && client.exitCode === null) {
    client.kill('SIGKILL');
    await new Promise((r) => (client.exitCode !== null || client.signalCode !== null ? r() : client.once('exit', r)));
  }
  if (installDir && existsSync(installDir)) chmodSync(installDir, 0o700);
  if (scratch) rmSync(scratch, { recursive: true, force: true });
  envInfo?.cleanup();
});

test('a tampered package is refused before a byte is written; the old version keeps running', async () => {
  const oldHash = sha256(target);
  const tampered = join(scratch, 'tampered');
  const bytes = readFileSync(env.newBinary);
  bytes[Math.floor(bytes.length / 2)] ^= 0x01;
  writeFileSync(tampered, bytes);
  await publish(tampered, sign(env.newBinary));

  await checkFindsTheNewVersion();
  const refused = await call('fw:updater.download_and_install', { version: env.newVersion });
  assert.equal(refused.err, 'updater: signature verification failed');
  assertUnchanged(oldHash);
  // Through the page: the offer clicked ends in the failure toast.
  await clickTheOffer();
  assert.equal(await toastTitled('Не удалось обновиться'), 'updater: signature verification failed');
  assertUnchanged(oldHash);
  assert.equal(exe(), target);
  await assertVersion(env.oldVersion);
});

test('a manifest that lists a higher version over an older signed build is refused, the file unchanged', async () => {
  const oldHash = sha256(target);
  await publish(env.oldBinary, sign(env.oldBinary, env.oldVersion), '99.0.0');
  const found = await call('fw:updater.check');
  assert.equal(found.ok?.version, '99.0.0', JSON.stringify(found));
  const refused = await call('fw:updater.download_and_install', { version: '99.0.0' });
  assert.equal(refused.err, `updater: the package is signed as version ${env.oldVersion}, ` +
    'but the manifest lists 99.0.0');
  assertUnchanged(oldHash);
  await assertVersion(env.oldVersion);
});

test('an install directory the user may not write is refused with the reason first, the file unchanged', async () => {
  const oldHash = sha256(target);
  await publish(env.newBinary, sign(env.newBinary));
  await checkFindsTheNewVersion();
  chmodSync(installDir, 0o555);
  let refused;
  try {
    refused = await call('fw:updater.download_and_install', { version: env.newVersion });
  } finally {
    chmodSync(installDir, 0o700);
  }
  assert.equal(refused.err, `updater: cannot install: ${installDir} is not writable by this user; ` +
    "update through the system's package manager");
  assertUnchanged(oldHash);
  await assertVersion(env.oldVersion);
});

test('the new build is installed over the old one and the restart comes back as it', async () => {
  await publish(env.newBinary, sign(env.newBinary));
  // The offer clicked: download, verification, installation, then the
  // page's relaunch 1.2 s after the success toast.
  await clickTheOffer();
  assert.equal(await toastTitled('Обновление установлено'), 'Перезапускаем приложение…');
  assert.equal(sha256(target), sha256(env.newBinary));
  assert.equal(statSync(target).mode & 0o777, 0o755);
  assert.deepEqual(readdirSync(installDir), ['tavrin']);

  const deadline = Date.now() + 60000;
  while (exe() !== target) {
    assert.ok(Date.now() < deadline, `the restart did not exec ${target} (runs ${exe()})`);
    assert.equal(client.exitCode, null, 'the client ended instead of restarting');
    await sleep(100);
  }
  await driver.stop();
  driver = await attach();
  // Same process (it never exited), new image.
  assert.equal(client.exitCode, null);
  await assertVersion(env.newVersion);
  // The new image guards the single instance itself: a second launch hands
  // over to it and ends, and the client keeps running.
  const second = spawn(target, [], { env: envInfo.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let secondOutput = '';
  second.stderr.on('data', (d) => { secondOutput += d; });
  const status = await new Promise((r) => second.once('exit', (code) => r(code)));
  assert.equal(status, 0, secondOutput);
  assert.doesNotMatch(output, /\[single-instance\] (hand-over failed|not guarding)/);
  await sleep(500);
  assert.equal(client.exitCode, null);
  assert.equal(await driver.eval(visible('app-main')), true);
  // No update is offered to the new version.
  assert.deepEqual(await call('fw:updater.check'), { ok: null });
});
