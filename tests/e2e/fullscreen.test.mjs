// The overlay and chip under a real window manager (openbox): shown while a
// full-screen window has the focus, they are on screen above it, take the
// pointer's clicks, and the full-screen window keeps the focus throughout.
// Run by with_openbox.sh; TAVRIN_PROBE names the probe window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { Driver, invokeInPage, privateEnv, sleep } from './driver.mjs';
import { eventually, hex, showPanels, stackingOrder, topLevelOf, windowInfo } from './panel_windows.mjs';

const binary = process.env.TAVRIN_BINARY;
const probePath = process.env.TAVRIN_PROBE;
assert.ok(binary && probePath, 'TAVRIN_BINARY and TAVRIN_PROBE must be set');

const run = (cmd, ...args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 20000 }).toString().trim();
const focused = () => hex(run('xdotool', 'getwindowfocus'));
const active = () => /window id # (0x[0-9a-f]+)/.exec(run('xprop', '-root', '_NET_ACTIVE_WINDOW'))?.[1];

let envInfo;
let driver;
let probe;
let probeId;
const invoke = (name, args = {}) => driver.run(invokeInPage, name, args);

// Collects the payloads of `event` in the main page under window.__seen[event].
async function collect(event) {
  const r = await driver.run(`(done, event) => {
    const ipc = window.__TAVRIN_IPC__;
    window.__seen = window.__seen || {};
    window.__seen[event] = [];
    ipc.addListener(event, (p) => window.__seen[event].push(p));
    ipc.invoke('fw:event.listen', { event }).then(() => done({ ok: true }), (e) => done({ err: String(e) }));
  }`, event);
  assert.deepEqual(r, { ok: true });
}
const seen = (event) => driver.eval(`window.__seen[${JSON.stringify(event)}]`);

before(async () => {
  assert.match(run('xprop', '-root', '_NET_SUPPORTING_WM_CHECK'), /window id/, 'a window manager runs');
  envInfo = privateEnv();
  driver = await Driver.start(envInfo.env);
  await driver.newSession(binary);
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);

  // The probe, made full-screen and activated through the window manager.
  probe = spawn(probePath, ['Full-screen probe'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  probe.stdout.on('data', (d) => { out += d.toString(); });
  const ready = await eventually(() => /READY (\d+)/.exec(out));
  assert.ok(ready, 'the probe window appeared');
  probeId = hex(ready[1]);
  run('wmctrl', '-i', '-r', probeId, '-b', 'add,fullscreen');
  run('wmctrl', '-i', '-a', probeId);
  const settled = await eventually(() => {
    const w = windowInfo(probeId);
    const state = run('xprop', '-id', probeId, '_NET_WM_STATE');
    return w && w.width === 1440 && w.height === 900 && /_NET_WM_STATE_FULLSCREEN/.test(state) &&
      active() === probeId && focused() === probeId;
  });
  assert.ok(settled, `the probe is full-screen and focused: ${JSON.stringify(windowInfo(probeId))}, ` +
    `active ${active()}, focus ${focused()}`);
});

after(async () => {
  if (driver) console.error(driver.stderr.split('\n').slice(-40).join('\n'));
  probe?.kill('SIGTERM');
  await driver?.stop();
  envInfo?.cleanup();
});

// Asserts that the overlay and chip are viewable and stacked above the probe's
// frame, and that the probe has the focus.
function assertAboveWithProbeFocused(panels, when) {
  const order = stackingOrder();
  const frame = order.indexOf(topLevelOf(probeId));
  assert.ok(frame >= 0, `${when}: the probe's frame is among the root's children`);
  for (const [name, id] of Object.entries(panels)) {
    assert.ok(windowInfo(id)?.viewable, `${when}: the ${name} is viewable`);
    const at = order.indexOf(topLevelOf(id));
    assert.ok(at >= 0 && at < frame, `${when}: the ${name} (${at}) above the full-screen probe (${frame}) in ${order.join(' ')}`);
  }
  assert.equal(active(), probeId, `${when}: the probe is the active window`);
  assert.equal(focused(), probeId, `${when}: the probe has the input focus`);
}

test('the chip and overlay come up above a focused full-screen window and leave it the focus', async () => {
  const panels = await showPanels(driver);
  const ids = { chip: hex(panels.chip), overlay: hex(panels.overlay) };
  // At their inner sizes: no clear strip of them lies over the full-screen window.
  const size = (id) => [windowInfo(id).width, windowInfo(id).height];
  assert.deepEqual([size(ids.overlay), size(ids.chip)], [[460, 122], [330, 52]]);
  await sleep(500); // anything the window manager does on the map is done
  assertAboveWithProbeFocused(ids, 'shown');

  // The full-screen window activated again is raised within its layer;
  // the panels stay above it.
  run('wmctrl', '-i', '-a', probeId);
  await sleep(500);
  assertAboveWithProbeFocused(ids, 'after the probe was activated again');

  // The overlay's cancel button takes a click of the pointer (its page
  // sends overlay-cancel to the main page); the focus stays where it was.
  await collect('overlay-cancel');
  for (const [event, payload] of [['overlay-visible', true], ['overlay-state', { state: 'recording', text: '' }]])
    assert.deepEqual(await invoke('fw:event.emit_to', { target: 'overlay', event, payload }), { ok: null });
  const w = windowInfo(ids.overlay);
  // The button sits at the panel's bottom right corner; clicked again while
  // the panel is still coming in.
  const clicked = await eventually(async () => {
    run('xdotool', 'mousemove', String(w.x + w.width - 55), String(w.y + w.height - 23), 'click', '1');
    await sleep(400);
    return (await seen('overlay-cancel')).length > 0;
  });
  assert.ok(clicked, 'the click reached the overlay');
  await sleep(300);
  assertAboveWithProbeFocused(ids, 'after a click on the overlay');

  // Hidden and shown again (the next dictation), still above.
  assert.deepEqual(await invoke('fw:window.hide', { label: 'overlay' }), { ok: null });
  assert.deepEqual(await invoke('set_chip_visible', { visible: false }), { ok: null });
  assert.ok(await eventually(() => !windowInfo(ids.overlay)?.viewable && !windowInfo(ids.chip)?.viewable),
    'both hidden');
  run('wmctrl', '-i', '-a', probeId);
  await sleep(500);
  const again = await showPanels(driver);
  await sleep(500);
  assertAboveWithProbeFocused({ chip: hex(again.chip), overlay: hex(again.overlay) }, 'shown again');
});
