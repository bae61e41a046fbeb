// The tray icon as a StatusNotifierItem, beside a watcher and host of the
// tests' own (tests/tray/sni_host.cpp) and an XEmbed tray (trayer): the host's
// Activate toggles the main window, the exported menu holds the tray's items
// in the page's interface language, any peer acts on them (as hosts call from
// connections of their own) but only a few times a second, the item registers
// again for a host that comes after it, and the icon moves to the XEmbed tray
// while no watcher runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { Driver, privateEnv, sleep, toolkitFaults, pollUntil, windowVisible } from './driver.mjs';

const binary = process.env.TAVRIN_BINARY;
const hostBinary = process.env.TAVRIN_SNI_HOST;
assert.ok(binary, 'TAVRIN_BINARY must name the client built with TAVRIN_TEST_AUTOMATION');
assert.ok(hostBinary, 'TAVRIN_SNI_HOST must name the test watcher and host');
const here = dirname(fileURLToPath(import.meta.url));

// The watcher and host: its event and reply lines, in order.
class SniHost {
  // `args`: none for the watcher, ['--host', NAME] or ['--peer'] beside it.
  constructor(args = []) {
    this.child = spawn(hostBinary, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    createInterface({ input: this.child.stdout }).on('line', (l) => {
      this.lines.push(JSON.parse(l));
      for (const w of this.waiters.splice(0)) w();
    });
  }

  async next(pred, what, ms = 30000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const i = this.lines.findIndex(pred);
      if (i >= 0) return this.lines.splice(i, 1)[0];
      const left = deadline - Date.now();
      if (left <= 0) assert.fail(`sni host: timed out waiting for ${what}`);
      await new Promise((r) => {
        const timer = setTimeout(r, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          r();
        });
      });
    }
  }

  event(name) {
    return this.next((l) => l.event === name, `event ${name}`);
  }

  // The reply line to `command`, an error or not.
  async answer(command) {
    this.child.stdin.write(`${command}\n`);
    const name = command.split(' ')[0];
    // The client answers from its main loop, which start-up may hold for a while.
    return this.next((l) => l.reply === name, `reply to ${command}`, 90000);
  }

  async request(command) {
    const r = await this.answer(command);
    assert.equal(r.error, undefined, `${command}: ${r.error}`);
    return r.ok;
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.stdin.end();
    await exited;
  }
}

let driver;
let envInfo;
let host;
let others = [];
let clientPid;

const mainVisible = () => windowVisible(driver, 'main');

const waitFor = pollUntil;

// Whether the client's status icon is docked in trayer.
function dockedInTrayer() {
  const tree = execFileSync('xwininfo', ['-root', '-tree']).toString();
  return tree.includes('("tavrin-main" "tavrin-main")');
}

// The client's top-level windows on screen (by their class), a popped-up
// menu among them.
function shownWindows() {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--class', '^Tavrin$'])
      .toString().split('\n').filter(Boolean);
  } catch {
    return []; // none: xdotool fails
  }
}

before(async () => {
  host = new SniHost();
  await host.event('ready');
  envInfo = privateEnv();
  driver = await Driver.start(envInfo.env);
  await driver.newSession(binary);
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
});

after(async () => {
  if (driver) console.error(driver.stderr.split('\n').slice(-40).join('\n'));
  await host?.stop();
  for (const o of others) await o.stop();
  await driver?.stop();
  envInfo?.cleanup();
});

test('beside a watcher the tray registers an item that is not a menu, with the icon as ARGB', async () => {
  const reg = await host.event('registered');
  assert.match(reg.service, /^org\.kde\.StatusNotifierItem-\d+-\d+$/);
  clientPid = Number(reg.service.split('-')[1]);
  const props = await host.request('props');
  assert.equal(props.Category, 'ApplicationStatus');
  assert.equal(props.Status, 'Active');
  assert.equal(props.Id, 'tavrin-main');
  assert.equal(props.ItemIsMenu, false);
  assert.equal(props.Menu, '/MenuBar');
  // The embedded 32 x 32 RGBA icon, each pixel's alpha moved to the front.
  const rgba = readFileSync(join(here, '..', '..', 'icons', '32x32.rgba'));
  const argb = Buffer.alloc(rgba.length);
  for (let i = 0; i < rgba.length; i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  assert.deepEqual(props.IconPixmap, [[32, 32, argb.toString('hex')]]);
  assert.equal(dockedInTrayer(), false, 'no second icon in the XEmbed tray');
});

test('Activate hides the shown main window and a second Activate shows it', async () => {
  assert.equal(await mainVisible(), true);
  await host.request('activate');
  await waitFor(async () => (await mainVisible()) === false, 30000, 'main hidden');
  await host.request('activate');
  await waitFor(async () => (await mainVisible()) === true, 30000, 'main shown');
});

test('the exported menu holds the three items in order; clicking the first shows the main window', async () => {
  const menu = await host.request('menu');
  assert.deepEqual(menu.map((e) => e.props.label), ['Открыть ТАВРИН', 'История', 'Выход']);
  for (const e of menu) {
    assert.notEqual(e.props.enabled, false, e.props.label);
    assert.notEqual(e.props.visible, false, e.props.label);
    assert.equal(e.props['children-display'], undefined, `${e.props.label} has no submenu`);
  }
  await host.request('activate');
  await waitFor(async () => (await mainVisible()) === false, 30000, 'main hidden');
  await host.request(`click ${menu[0].id}`);
  await waitFor(async () => (await mainVisible()) === true, 30000, 'main shown by the menu');
});

// The page gives the tray its interface language when it starts.
async function reloadIn(lang) {
  await driver.eval(`(localStorage.setItem('tavrin_ui_lang', '${lang}'), location.reload(), true)`);
  await sleep(500);
  await driver.waitFor(`document.readyState === 'complete' && document.documentElement.lang === '${lang}'`, 30000);
}

async function menuLabels(want) {
  let labels;
  await waitFor(async () => {
    labels = (await host.request('menu')).map((e) => e.props.label);
    return JSON.stringify(labels) === JSON.stringify(want);
  }, 30000, `menu ${want.join(', ')} (have ${labels})`);
}

test('the exported menu follows the interface language of the page', async () => {
  await reloadIn('en');
  await menuLabels(['Open ТАВРИН', 'History', 'Quit']);
  await reloadIn('ru');
  await menuLabels(['Открыть ТАВРИН', 'История', 'Выход']);
});

test('ContextMenu pops the menu up at the host\'s point, and Escape closes it', async () => {
  const shown = shownWindows();
  await host.request('context 700 400');
  let menu;
  await waitFor(() => (menu = shownWindows().find((id) => !shown.includes(id))) !== undefined,
    30000, 'the menu');
  const g = execFileSync('xdotool', ['getwindowgeometry', '--shell', menu]).toString();
  assert.match(g, /^X=700$/m);
  assert.match(g, /^Y=400$/m);
  execFileSync('xdotool', ['key', 'Escape']);
  await waitFor(() => !shownWindows().includes(menu), 30000, 'the menu closed');
});

// The client's processor time so far, in seconds.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime, in ticks
}

test('a peer that owns no name acts as the Ayatana applet does, and a host that comes later gets the item again', async () => {
  const first = await host.request('props');
  // The applet calls from a connection of its own that owns no name.
  const peer = new SniHost(['--peer']);
  others.push(peer);
  await peer.event('ready');
  const menu = await peer.request('menu');
  const open = menu.find((e) => e.props.label === 'Открыть ТАВРИН').id;
  const shown = await mainVisible();
  await peer.request('activate');
  await waitFor(async () => (await mainVisible()) === !shown, 30000, 'the peer\'s Activate toggles main');
  if (shown) {
    await peer.request(`click ${open}`);
    await waitFor(async () => (await mainVisible()) === true, 30000, 'the peer\'s Open shows main');
  }
  assert.doesNotMatch(driver.stderr, /\[tray\] refused/);
  // A panel that registers as a host after the item: the item registers again.
  const later = new SniHost(['--host', 'org.kde.StatusNotifierHost-4242']);
  others.push(later);
  await later.event('ready');
  const again = await host.event('registered');
  assert.match(again.service, /^org\.kde\.StatusNotifierItem-\d+-\d+$/);
  assert.equal(Number(again.service.split('-')[1]), clientPid);
  assert.equal((await host.request('props')).Id, first.Id);
  assert.equal(await mainVisible(), true);
});

test('a burst of 3,000 Activate calls from the host acts only a few times; a click after it acts', async () => {
  // What 3,000 calls cost the client when none acts (Scroll does nothing) is
  // measured beside them, under the same load.
  const cost = async (command) => {
    const before = cpuSeconds(clientPid);
    const r = await host.request(command);
    assert.deepEqual(r, { calls: 3000, errors: 0 }, `each call of ${command} answered`);
    await sleep(1000);
    return cpuSeconds(clientPid) - before;
  };
  const idle = await cost('burst 3000 scroll');
  const spent = await cost('burst 3000');
  console.error(`[sni test] 3,000 Activate calls cost the client ${spent.toFixed(2)} s of processor time, 3,000 Scroll calls ${idle.toFixed(2)} s`);
  // Acting on each (a window shown or hidden each time) costs several times
  // what answering them does: 4.9 s against 0.8 s on an idle machine.
  assert.ok(spent < 2 * idle + 0.5, `${spent} s against ${idle} s`);
  const shown = await mainVisible();
  await host.request('activate');
  await waitFor(async () => (await mainVisible()) === !shown, 30000, 'a click after the burst');
  if (shown) { // the main window shown again, as the next test finds it
    await sleep(300);
    await host.request('activate');
    await waitFor(async () => (await mainVisible()) === true, 30000, 'main shown');
  }
});

test('without a watcher the icon docks in the XEmbed tray, and leaves it for the next watcher', async () => {
  await host.stop();
  await waitFor(() => dockedInTrayer(), 30000, 'the icon in trayer');
  host = new SniHost();
  await host.event('ready');
  const reg = await host.event('registered');
  assert.match(reg.service, /^org\.kde\.StatusNotifierItem-\d+-\d+$/);
  await waitFor(() => !dockedInTrayer(), 30000, 'the icon gone from trayer');
  await host.request('activate');
  await waitFor(async () => (await mainVisible()) === false, 30000, 'main hidden by the new host');
});

test('the run printed no GTK, GDK or GLib warning', () => {
  assert.deepEqual(toolkitFaults(driver.stderr), []);
});
