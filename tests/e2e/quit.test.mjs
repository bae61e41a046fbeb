// The ways the client ends besides the tray: Ctrl+Q in the main window (the
// application menu's Quit) leaves a running recording to the next start;
// SIGTERM, SIGINT and SIGHUP end it the same way with status 0, its whole
// process tree with it; and at every exit the clipboard's text goes to the
// clipboard manager (tavrin_clipboard_manager, ours), which serves it once
// the client is gone. Run by with_dictation_env.sh; the client is started
// through exit_status.sh for its status.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Client, Probe, childrenOf, control, dataDir, pendingFiles, pendingMeta, pendingWav, playSpeech, pressHotkey,
  liveSeconds, startDictation, waitUntil,
} from './dictation_harness.mjs';
import { hasEnded, invokeInPage, privateEnv, processTree } from './driver.mjs';

const manager = process.env.TAVRIN_CLIPBOARD_MANAGER;
assert.ok(manager, 'TAVRIN_CLIPBOARD_MANAGER must name the test clipboard manager');
const here = dirname(fileURLToPath(import.meta.url));
const EMAIL = 'quit.user@example.org';
const TRANSCRIPT = 'Последняя диктовка остаётся в буфере.';

let envInfo;
let exitFile;
let client;
let probe;
let clipboardManager;

const live = () => join(dataDir(envInfo.env), 'pending', 'recording.live');
const invoke = (name, args = {}) => client.driver.run(invokeInPage, name, args);
const clipboard = () => execFileSync('xclip', ['-o', '-selection', 'clipboard'], { timeout: 10000 }).toString();

// The client itself: the child of exit_status.sh, the driver's child.
function clientPid() {
  const [script] = client.pids();
  const [pid] = childrenOf(script);
  assert.ok(pid, 'the client process');
  return pid;
}

async function launch() {
  rmSync(exitFile, { force: true });
  await client.launch();
}

// The client's exit status once exit_status.sh has written it; then the
// driver is let go of.
async function exitStatus(what, line) {
  await waitUntil(`the client to exit (${what})`, () => existsSync(exitFile), 30000)
    .catch(() => assert.fail(`still running after ${what}:\n${client.output().split('\n').slice(-20).join('\n')}`));
  const status = readFileSync(exitFile, 'utf8').trim();
  // The client's last lines, awaited by `line`, may still be on their way
  // through the driver's pipe.
  if (line) {
    await waitUntil(`its line after ${what}`, () => line.test(client.output()), 10000)
      .catch(() => assert.fail(`no ${line} after ${what}:\n${client.output().split('\n').slice(-20).join('\n')}`));
  }
  const output = client.output();
  await client.driver.stop();
  return { status, output };
}

// The client's main window on screen, focused; Ctrl+Q pressed in it.
function pressCtrlQ(pid) {
  const [id] = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '--name', '^ТАВРИН$'])
    .toString().trim().split('\n');
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  execFileSync('xdotool', ['key', 'ctrl+q']);
}

// Our clipboard manager; `saved` holds the texts it took over, in order.
async function startManager(...args) {
  const m = { child: spawn(manager, args, { stdio: ['pipe', 'pipe', 'inherit'] }), saved: [], ready: false };
  let buffer = '';
  m.child.stdout.on('data', (d) => {
    buffer += d.toString('utf8');
    for (let nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n')) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (line === 'READY') m.ready = true;
      if (line.startsWith('SAVED ')) m.saved.push(line.slice(6));
    }
  });
  await waitUntil('the clipboard manager', () => m.ready, 10000);
  return m;
}

function stopManager() {
  clipboardManager?.child.stdin.end();
  clipboardManager?.child.kill('SIGTERM');
  clipboardManager = null;
}

// The data chunk of a PCM WAV.
function wavData(bytes) {
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = bytes.readUInt32LE(at + 4);
    if (bytes.toString('latin1', at, at + 4) === 'data') return bytes.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

before(async () => {
  envInfo = privateEnv();
  exitFile = join(envInfo.root, 'exit-status');
  envInfo.env.TAVRIN_REAL_BINARY = process.env.TAVRIN_BINARY;
  envInfo.env.TAVRIN_EXIT_FILE = exitFile;
  client = new Client(envInfo.env, { binary: join(here, 'exit_status.sh') });
  probe = await Probe.start('Quit probe');
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-60).join('\n'));
  stopManager();
  probe?.stop();
  await client?.driver?.stop();
  envInfo?.cleanup();
});

test('Ctrl+Q during a recording ends with 0 and leaves the live file, which the next start stages', async () => {
  // No clipboard manager runs: the exit does not wait for one.
  await launch();
  assert.deepEqual(await invoke('start_recording', {}), { ok: null });
  await waitUntil('the recording in the live file', () => liveSeconds(live()) >= 1, 20000);
  pressCtrlQ(clientPid());
  const quitLine = /\[lifecycle\] quit requested via Ctrl\+Q\n/;
  const { status, output } = await exitStatus('Ctrl+Q', quitLine);
  assert.equal(status, '0', output);
  assert.match(output, quitLine);
  assert.doesNotMatch(output, /quit requested via tray/);
  assert.deepEqual(pendingFiles(envInfo.env), ['recording.live'], 'the recording was not stopped');
  const liveBytes = readFileSync(live());

  await launch();
  await waitUntil('the restored recording', () => pendingFiles(envInfo.env).some((f) => f.endsWith('.json')), 30000)
    .catch(() => assert.fail(client.output()));
  const files = pendingFiles(envInfo.env);
  assert.equal(files.length, 2, `pending/: ${files}`);
  const id = files[0].replace(/\.(json|wav)$/, '');
  assert.deepEqual(files, [`${id}.json`, `${id}.wav`]);
  assert.equal(pendingMeta(envInfo.env, id).style, 'clean');
  const wav = pendingWav(envInfo.env, id);
  assert.match(client.output(), new RegExp(`\\[recovery\\] staging orphaned live recording \\(${wav.length} B WAV\\)`));
  // Every sample the live file held, unchanged.
  assert.equal(wav.readUInt32LE(24), liveBytes.readUInt32LE(4), 'the rate');
  const samples = liveBytes.subarray(12, 12 + ((liveBytes.length - 12) & ~1));
  assert.ok(wavData(wav).equals(samples), `${wavData(wav).length} B of samples staged, ${samples.length} B live`);

  // Stopped the same way while idle, it leaves nothing behind.
  pressCtrlQ(clientPid());
  assert.equal((await exitStatus('Ctrl+Q while idle')).status, '0');
  assert.deepEqual(pendingFiles(envInfo.env), files);
  // Not for the signed-in client below to deliver.
  for (const f of files) rmSync(join(dataDir(envInfo.env), 'pending', f));
});

test('after SIGTERM no process of the client\'s tree is left and the manager serves the last dictation', async () => {
  clipboardManager = await startManager();
  await launch();
  await client.signIn(EMAIL);
  await control('POST', '/__control/transcripts', { texts: [TRANSCRIPT] });
  await startDictation(client, probe);
  playSpeech();
  const changes = probe.texts.length;
  pressHotkey();
  assert.equal(await probe.waitForChange(changes, 30000), TRANSCRIPT);
  assert.equal(clipboard(), TRANSCRIPT);

  const pid = clientPid();
  const pids = processTree(pid);
  assert.ok(pids.length >= 3, `the client and the web view's processes: ${pids}`);
  process.kill(pid, 'SIGTERM');
  const quitLine = /\[lifecycle\] quit requested by SIGTERM\n/;
  const { status, output } = await exitStatus('SIGTERM', quitLine);
  assert.equal(status, '0', output);
  assert.match(output, quitLine);
  await waitUntil('the client\'s processes to end', () => pids.every(hasEnded), 10000)
    .catch(() => assert.fail(`left running: ${pids.filter((p) => !hasEnded(p))} of ${pids}`));
  assert.deepEqual(clipboardManager.saved, [TRANSCRIPT]);
  assert.equal(clipboard(), TRANSCRIPT);
});

// Every other way out of the main loop, the manager running.
const exits = [
  ['Ctrl+Q', (pid) => pressCtrlQ(pid)],
  ['SIGINT', (pid) => process.kill(pid, 'SIGINT')],
  ['SIGHUP', (pid) => process.kill(pid, 'SIGHUP')],
  ['fw:process.exit', () => { invoke('fw:process.exit', { code: 0 }).catch(() => {}); }],
];
test('each exit hands the clipboard to the manager, which serves it after the client has gone', async () => {
  clipboardManager ??= await startManager();
  for (const [how, end] of exits) {
    const text = `Текст перед выходом (${how})`;
    await launch();
    assert.deepEqual(await invoke('clipboard_set', { text }), { ok: null });
    end(clientPid());
    const { status, output } = await exitStatus(how);
    assert.equal(status, '0', `${how}: ${output}`);
    assert.equal(clipboardManager.saved.at(-1), text, how);
    assert.equal(clipboard(), text, how);
  }
});

test('a manager that never answers holds the exit up only for a bounded time', async () => {
  stopManager();
  clipboardManager = await startManager('--mute');
  await launch();
  assert.deepEqual(await invoke('clipboard_set', { text: 'unheard' }), { ok: null });
  process.kill(clientPid(), 'SIGTERM');
  const { status, output } = await exitStatus('SIGTERM with a silent manager');
  assert.equal(status, '0', output);
  assert.deepEqual(clipboardManager.saved, []);
});
