// A dictation through the real client running under sway's XWayland, into a
// native Wayland probe window: the X input focus is on no window, so the
// paste keystroke goes through the compositor's virtual keyboard, and the
// client's clipboard reaches the probe through the compositor. The hotkey's
// event is handed to the page as the hotkey service hands it (an X key grab
// does not fire while a native window has the keyboard). Run by
// with_dictation_env.sh beside with_sway.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { Client, Probe, control, playSpeech, waitUntil } from '../e2e/dictation_harness.mjs';
import { privateEnv } from '../e2e/driver.mjs';

const EMAIL = 'wayland.user@example.org';
const TRANSCRIPT = 'Pasted into a Wayland window.';

let envInfo;
let client;
let probe;
let xprobe;
let probeLines = [];

// The compositor's pid, from its IPC socket's name (sway-ipc.UID.PID.sock).
const swayPid = () => Number(/sway-ipc\.\d+\.(\d+)\.sock$/.exec(process.env.SWAYSOCK)[1]);
const openFiles = (pid) => readdirSync(`/proc/${pid}/fd`).length;
// The XWayland of this display; 0 once it has gone.
function xwaylandPid() {
  const out = spawnSync('pgrep', ['-f', `^Xwayland ${process.env.DISPLAY} `]).stdout.toString().trim();
  return Number(out.split('\n')[0] || 0);
}

async function pressHotkey() {
  await client.driver.eval(`window.__TAVRIN_IPC__.dispatch("hotkey-pressed", null)`);
}

// The pid of the window that has sway's focus, or 0.
function focusedPid(node = JSON.parse(execFileSync('swaymsg', ['-t', 'get_tree']).toString())) {
  if (node.focused) return node.pid ?? 0;
  for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) {
    const pid = focusedPid(child);
    if (pid) return pid;
  }
  return 0;
}

async function focusProbe(target = probe) {
  execFileSync('swaymsg', [`[pid=${target.child.pid}] focus`]);
  await waitUntil('the probe to have the focus', () => focusedPid() === target.child.pid, 15000);
}

// One dictation into `target`; answers the text it then holds.
async function dictateInto(target, text) {
  await control('POST', '/__control/transcripts', { texts: [text] });
  await focusProbe(target);
  const before = (await client.logLines()).length;
  await pressHotkey();
  await client.waitForLog(/^recording started$/, 15000, before);
  await focusProbe(target);
  playSpeech();
  const changes = target.texts.length;
  await pressHotkey();
  const landed = await target.waitForChange(changes, 30000);
  await client.waitForLog(/pasted \(\d+ chars/, 15000, before);
  return landed;
}

before(async () => {
  assert.ok(process.env.WAYLAND_DISPLAY && process.env.SWAYSOCK, 'run beside with_sway.sh');
  envInfo = privateEnv();
  envInfo.env.GDK_BACKEND = 'x11';
  client = new Client(envInfo.env);
  await client.launch();
  await client.signIn(EMAIL);
  process.env.GDK_BACKEND = 'wayland';
  try {
    probe = await Probe.start('Wayland probe', ['--key-log']);
  } finally {
    delete process.env.GDK_BACKEND;
  }
  assert.equal(probe.xid, '0', 'the probe is a native Wayland window');
  process.env.GDK_BACKEND = 'x11';
  try {
    xprobe = await Probe.start('XWayland probe');
  } finally {
    delete process.env.GDK_BACKEND;
  }
  assert.notEqual(xprobe.xid, '0', 'the second probe is an XWayland window');
  probe.child.stdout.on('data', (d) => probeLines.push(...d.toString('utf8').split('\n').filter(Boolean)));
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-60).join('\n'));
  if (client?.driver) console.error((await client.logLines().catch(() => [])).join('\n'));
  console.error(`[probe ${probe?.child.pid}] ${probeLines.join(' | ')}`);
  try {
    console.error(`[sway] focus on pid ${focusedPid()}`);
  } catch { /* sway has gone */ }
  probe?.stop();
  xprobe?.stop();
  await client?.driver?.stop();
  envInfo?.cleanup();
});

test('a dictation lands in a native Wayland window through the virtual keyboard', async () => {
  await control('POST', '/__control/transcripts', { texts: [TRANSCRIPT] });
  await focusProbe();
  const before = (await client.logLines()).length;
  await pressHotkey();
  await client.waitForLog(/^recording started$/, 15000, before);
  await focusProbe();
  playSpeech();
  const changes = probe.texts.length;
  const keyLines = probeLines.length;
  await pressHotkey();

  assert.equal(await probe.waitForChange(changes, 30000), TRANSCRIPT);
  assert.deepEqual(probe.keys, ['ctrl+v'], 'a window of no terminal gets Ctrl+V');
  assert.deepEqual(probeLines.slice(keyLines).filter((l) => /^(DOWN|UP):/.test(l)),
    ['DOWN:Control_L', 'DOWN:ctrl+v', 'UP:ctrl+v', 'UP:ctrl+Control_L'],
    'the keystroke of the virtual keyboard, whose Control key the probe sees');
  const lines = await client.logLines();
  assert.ok(lines.some((l) => l.endsWith(`pasted (${[...TRANSCRIPT].length} chars, timedOut=false)`)), lines.join('\n'));
});

// The client's text is offered on one selection per paste: wlroots' XWayland
// bridge copies each into the other, and both at once fed each other without
// end (thousands of pipes in the compositor, XWayland dead).
test('dictations into XWayland and native windows in turn leave the compositor as it was', async () => {
  const xwayland = xwaylandPid();
  assert.ok(xwayland > 0, 'XWayland runs');
  const sway = swayPid();
  const filesBefore = openFiles(sway);
  for (let i = 0; i < 3; i++) {
    await xprobe.set('');
    assert.equal(await dictateInto(xprobe, `X text ${i}.`), `X text ${i}.`);
    await probe.set('');
    assert.equal(await dictateInto(probe, `Native text ${i}.`), `Native text ${i}.`);
  }
  await new Promise((r) => setTimeout(r, 2000));
  assert.equal(xwaylandPid(), xwayland, 'the same XWayland still runs');
  const filesAfter = openFiles(sway);
  assert.ok(filesAfter <= filesBefore + 8, `the compositor's open files: ${filesBefore} before, ${filesAfter} after`);
});
