// Starts the real client under the current (virtual) display through
// WebKitWebDriver and checks the shell end to end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdirSync, chmodSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { Driver, privateEnv, invokeInPage, windowGeometry, toolkitFaults, nonPrivateEntries } from './driver.mjs';

const binary = process.env.TAVRIN_BINARY;
assert.ok(binary, 'TAVRIN_BINARY must name the client built with TAVRIN_TEST_AUTOMATION');

let driver;
let envInfo;

before(async () => {
  envInfo = privateEnv();
  // A data directory as an earlier version left it: readable by everyone.
  const data = join(envInfo.env.XDG_DATA_HOME, 'app.tavrin');
  mkdirSync(join(data, 'webview'), { recursive: true, mode: 0o755 });
  writeFileSync(join(data, 'left-by-an-earlier-version'), 'x', { mode: 0o644 });
  chmodSync(data, 0o755);
  driver = await Driver.start(envInfo.env);
  await driver.newSession(binary);
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
});

after(async () => {
  // The client's standard error, for the log of a failed run.
  if (driver) console.error(driver.stderr.split('\n').slice(-60).join('\n'));
  await driver?.stop();
  envInfo?.cleanup();
});

test('the main window shows index.html at 640 x 560 titled ТАВРИН', async () => {
  const wins = windowGeometry('ТАВРИН');
  assert.equal(wins.length, 1, `windows titled ТАВРИН: ${JSON.stringify(wins)}`);
  assert.equal(wins[0].width, 640);
  assert.equal(wins[0].height, 560);
  assert.equal(await driver.eval('location.href'), 'tavrin-app://localhost/index.html');
});

test('client_meta answers the record, keys in order', async () => {
  const r = await driver.run(invokeInPage, 'client_meta', {});
  assert.ok(r.ok, JSON.stringify(r));
  assert.deepEqual(Object.keys(r.ok), ['app_version', 'platform', 'arch', 'os_version', 'device_model']);
  assert.equal(r.ok.app_version, '2.0.0-75');
  assert.equal(r.ok.platform, 'linux');
  assert.equal(r.ok.arch, execFileSync('uname', ['-m']).toString().trim());
  const m = /^VERSION_ID="?([^"\n]*)"?$/m.exec(readFileSync('/etc/os-release', 'utf8'));
  if (m && /^\d+(\.\d+){0,2}$/.test(m[1])) {
    const parts = m[1].split('.');
    while (parts.length < 3) parts.push('0');
    assert.equal(r.ok.os_version, parts.join('.'));
  }
  assert.equal(typeof r.ok.device_model, 'string');
});

test('bridge rejections name the command and the argument', async () => {
  const unknown = await driver.run(invokeInPage, 'no_such_command', {});
  assert.equal(unknown.err, 'unknown command `no_such_command`');
  const cased = await driver.run(invokeInPage, 'Client_meta', {});
  assert.equal(cased.err, 'unknown command `Client_meta`');
  const bad = await driver.run(invokeInPage, 'set_preview_ramp',
    { firstTickSec: 2.5, fastStepSec: 1, fastUntilSec: 1, tickSec: 1 });
  assert.match(bad.err, /firstTickSec/);
  assert.match(bad.err, /set_preview_ramp/);
});

// The 46 commands, each with the key its row decodes first (null: no
// required argument).
const commands = {
  get_hotkey: null, set_hotkey: 'combo', suspend_hotkey: null, resume_hotkey: null, get_hotkey_refusal: null, set_chip_visible: 'visible', configure_overlay: null,
  client_meta: null, set_tray_language: 'lang', is_recording: null, check_microphone: null, start_recording: null, stop_recording: null,
  snapshot_recording: null, snapshot_recent: 'seconds', snapshot_chunk_wav: 'sinceSamples',
  pull_pcm16_chunk: null, set_preview_ramp: 'firstTickSec', set_preview_tick_sec: 'tickSec',
  get_style: null, set_style: 'style', get_auth_token: null, get_auth_email: null,
  set_auth_session: 'token', clear_auth_session: null, history_list: null, history_append: 'entry',
  history_delete: 'id', history_clear: null, pending_save: 'wav', pending_list: null,
  pending_load: 'id', pending_discard: 'id', pending_release: 'wav', pending_bump_retry: 'id', pending_mark_cached: 'id',
  pending_update_stage: 'id', pending_update_initial_meta: 'id', append_transcription_log: 'entry',
  capture_target: 'requestId', cancel_target: 'requestId', direct_insert_to_target: 'requestId',
  check_accessibility: null, request_accessibility: null, paste: 'text', clipboard_set: 'text',
};

test('all 46 commands reach the dispatcher through the bridge', async () => {
  assert.equal(Object.keys(commands).length, 46);
  for (const [name, first] of Object.entries(commands)) {
    if (first) {
      // Rejected by the dispatcher's decoder before the owner runs.
      const r = await driver.run(invokeInPage, name, {});
      assert.deepEqual(r, { err: `invalid argument \`${first}\` for command \`${name}\`: missing required key` }, name);
    } else if (name === 'start_recording') {
      const r = await driver.run(invokeInPage, name, { streaming: 'yes' });
      assert.match(r.err, /^invalid argument `streaming` for command `start_recording`/);
    } else {
      const r = await driver.run(invokeInPage, name, {});
      assert.ok(!(r.err ?? '').startsWith('unknown command'), `${name}: ${r.err}`);
    }
  }
});

test('framework operations outside the permission set are refused', async () => {
  const close = await driver.run(invokeInPage, 'fw:window.close', { label: 'main' });
  assert.equal(close.err, 'operation window.close is not allowed for window main');
  const made_up = await driver.run(invokeInPage, 'fw:global_hotkey.register', { combo: 'F6' });
  assert.match(made_up.err, /not allowed/);
  const version = await driver.run(invokeInPage, 'fw:app.version', {});
  assert.equal(version.ok, '2.0.0-75');
});

test('an event emitted through the native side reaches the page', async () => {
  const r = await driver.run(`(done) => {
    const ipc = window.__TAVRIN_IPC__;
    const id = ipc.addListener('e2e-ping', (payload) => { ipc.removeListener(id); done({ payload }); });
    ipc.invoke('fw:event.listen', { event: 'e2e-ping' })
      .then(() => ipc.invoke('fw:event.emit', { event: 'e2e-ping', payload: { n: 1, s: '</script>' } }))
      .catch((e) => done({ err: String(e) }));
  }`);
  assert.deepEqual(r, { payload: { n: 1, s: '</script>' } });
});

test('the pending ticker reaches the page 60 seconds after start', async () => {
  const r = await driver.run(`(done) => {
    const ipc = window.__TAVRIN_IPC__;
    const id = ipc.addListener('pending-tick', (payload) => { ipc.removeListener(id); done({ payload }); });
    ipc.invoke('fw:event.listen', { event: 'pending-tick' }).catch((e) => done({ err: String(e) }));
    setTimeout(() => done({ err: 'no pending-tick within 80 s' }), 80000);
  }`);
  assert.deepEqual(r, { payload: null });
  // The set-up ran without a fatal line.
  assert.doesNotMatch(driver.stderr, /failed during creation|error while (building|running)/);
});

test('the data directory and everything in it, the web view stores too, are private', () => {
  const data = join(envInfo.env.XDG_DATA_HOME, 'app.tavrin');
  assert.ok(existsSync(join(data, 'webview', 'localstorage')), 'the web view keeps its local storage');
  assert.ok(existsSync(join(data, 'left-by-an-earlier-version')));
  assert.deepEqual(nonPrivateEntries(data), []);
});

test('the run printed no GTK, GDK or GLib warning', () => {
  assert.deepEqual(toolkitFaults(driver.stderr), []);
});
