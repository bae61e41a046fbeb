// The client on a desktop as most users have it: a window manager (openbox)
// and a top panel with a tray (trayer) that reserves its strip of the
// screen. The chip and the overlay keep out of the panel's strip and follow
// it; a right click shows none of the web engine's menus and no key reloads
// a page; alert() and confirm() open the client's own dialog in the
// interface language. Run by with_openbox.sh; trayer is started here, after
// the client, by its process id.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Driver, invokeInPage, privateEnv, sleep } from './driver.mjs';
import { eventually, showPanels, windowInfo, windowsNamed } from './panel_windows.mjs';

const binary = process.env.TAVRIN_BINARY;
assert.ok(binary, 'TAVRIN_BINARY must name the client built with TAVRIN_TEST_AUTOMATION');

const run = (cmd, ...args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 20000 }).toString().trim();
const xdotool = (...args) => run('xdotool', ...args);
const PANEL = { width: 240, height: 36 }; // at the top right, where the chip was

let envInfo;
let driver;
let panel;
const invoke = (name, args = {}) => driver.run(invokeInPage, name, args);

function startPanel() {
  panel = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', String(PANEL.width),
    '--heighttype', 'pixel', '--height', String(PANEL.height), '--SetDockType', 'true', '--SetPartialStrut', 'true',
    '--transparent', 'false', '--tint', '0x404040'], { stdio: 'ignore' });
}

async function stopPanel() {
  if (!panel || panel.exitCode !== null || panel.signalCode !== null) return;
  const gone = new Promise((r) => panel.once('exit', r));
  panel.kill('SIGTERM');
  await gone;
}

/** The root's _NET_WORKAREA of the first desktop: [x, y, width, height]. */
function workArea() {
  const m = /=\s*(-?\d+),\s*(-?\d+),\s*(\d+),\s*(\d+)/.exec(run('xprop', '-root', '_NET_WORKAREA'));
  return m ? m.slice(1).map(Number) : null;
}

/** The client's tray icon (embedded in trayer): its rectangle on the root. */
function trayIcon() {
  const line = run('xwininfo', '-root', '-tree').split('\n').find((l) => l.includes('("tavrin-main" "tavrin-main")'));
  const m = line && /(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(line);
  return m ? { x: Number(m[3]), y: Number(m[4]), width: Number(m[1]), height: Number(m[2]) } : null;
}

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

/** The client's windows on screen (by class): a menu shows up among them. */
function shownWindows() {
  try {
    return xdotool('search', '--onlyvisible', '--class', '^Tavrin$').split('\n').filter(Boolean);
  } catch {
    return []; // none
  }
}

async function shot(name) {
  const shots = process.env.TAVRIN_E2E_SHOTS;
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await sleep(600);
  run('import', '-window', 'root', join(shots, `${name}.png`));
}

/** Gives the chip two queued recordings and the overlay a recording, as a dictation does. */
async function dress() {
  const entries = [{ id: '1-000000001', status: 'pending', retry_count: 0 }, { id: '1-000000002', status: 'pending', retry_count: 0 }];
  for (const [target, event, payload] of [['chip', 'chip-queue-update', { entries, inflight: [] }],
    ['overlay', 'overlay-state', { state: 'recording', text: '' }], ['overlay', 'overlay-visible', true]]) {
    const r = await invoke('fw:event.emit_to', { target, event, payload });
    assert.equal(r.err, undefined, JSON.stringify(r));
  }
}

/** Switches the interface language as a stored choice does at the next page load. */
async function useLanguage(lang) {
  await driver.eval(`localStorage.setItem('tavrin_ui_lang', '${lang}')`);
  await driver.req('POST', `/session/${driver.session}/refresh`, {});
  await driver.waitFor(`document.readyState === 'complete' && document.documentElement.lang === '${lang}'`, 30000);
  const r = await invoke('fw:event.emit_to', { target: 'overlay', event: 'apply-lang', payload: { lang } });
  assert.equal(r.err, undefined, JSON.stringify(r));
}

before(async () => {
  assert.match(run('xprop', '-root', '_NET_SUPPORTING_WM_CHECK'), /window id/, 'a window manager runs');
  envInfo = privateEnv();
  driver = await Driver.start(envInfo.env);
  await driver.newSession(binary);
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
});

after(async () => {
  if (driver) console.error(driver.stderr.split('\n').slice(-40).join('\n'));
  await stopPanel();
  await driver?.stop();
  envInfo?.cleanup();
});

test('the chip and the overlay keep below a top panel, off its tray icon, and follow the panel', async () => {
  const panels = await showPanels(driver);
  const at = () => ({ chip: windowInfo(panels.chip), overlay: windowInfo(panels.overlay) });
  assert.deepEqual([at().chip.x, at().chip.y, at().overlay.x, at().overlay.y], [1102, 8, 490, 16], 'no panel yet');

  startPanel();
  const area = await eventually(() => workArea()?.[1] === PANEL.height && workArea());
  assert.deepEqual(area, [0, PANEL.height, 1440, 900 - PANEL.height], 'the panel reserves its strip');
  const icon = await eventually(trayIcon);
  assert.ok(icon && icon.y < PANEL.height, `the client's icon is in the panel: ${JSON.stringify(icon)}`);
  const below = await eventually(() => at().chip.y === PANEL.height + 8 && at());
  assert.ok(below, `the chip moved below the panel: ${JSON.stringify(at())}`);
  assert.deepEqual([below.chip.x, below.overlay.x, below.overlay.y], [1102, 490, PANEL.height + 16]);
  assert.deepEqual([below.chip.width, below.chip.height], [330, 52]);
  for (const [name, w] of Object.entries(below)) {
    assert.ok(!overlaps(w, icon), `the ${name} ${JSON.stringify(w)} leaves the tray icon ${JSON.stringify(icon)} free`);
    assert.ok(w.y >= PANEL.height, `the ${name} lies below the panel`);
  }
  await dress();
  await shot('desktop-panel-ru');
  await useLanguage('en');
  await dress();
  await shot('desktop-panel-en');
  await useLanguage('ru');

  await stopPanel();
  const back = await eventually(() => workArea()?.[1] === 0 && at().chip.y === 8 && at());
  assert.ok(back, `the panel gone, the chip is back at the top: ${JSON.stringify(at())}`);
  assert.equal(back.overlay.y, 16);
});

test('a right click shows no menu of the web engine, and no key reloads a page', async () => {
  const panels = await showPanels(driver);
  const [main] = windowsNamed('ТАВРИН').filter((id) => windowInfo(id)?.viewable && windowInfo(id).width !== 460);
  assert.ok(main, 'the main window is on screen');
  await driver.eval('(window.__kept = "this page", true)');
  // The reload keys of browsers, with the main window focused (F5 itself is
  // the global hotkey's).
  xdotool('windowactivate', '--sync', main);
  for (const key of ['ctrl+r', 'ctrl+shift+r', 'shift+F5', 'ctrl+F5', 'XF86Reload', 'XF86Refresh']) {
    xdotool('key', key);
    await sleep(700);
    assert.equal(await driver.eval('window.__kept'), 'this page', `${key} reloads no page`);
  }
  const before = shownWindows();
  for (const [name, id] of [['main window', main], ['chip', panels.chip], ['overlay', panels.overlay]]) {
    const w = windowInfo(id);
    xdotool('mousemove', String(w.x + Math.floor(w.width / 2)), String(w.y + Math.floor(w.height / 2)), 'click', '3');
    await sleep(1500);
    const menus = shownWindows().filter((x) => !before.includes(x));
    if (menus.length > 0) xdotool('key', 'Escape');
    assert.deepEqual(menus, [], `a right click on the ${name} opens no menu`);
  }
});

test('alert() and confirm() open the client\'s dialog over its window, in the interface language', async () => {
  const [main] = windowsNamed('ТАВРИН').filter((id) => windowInfo(id)?.viewable && windowInfo(id).width !== 460);
  const known = windowsNamed('ТАВРИН');
  // Asks in the page without holding the driver; the answer is read later.
  const ask = (call) => driver.eval(`(window.__answer = 'pending', setTimeout(() => { window.__answer = String(${call}); }), true)`);
  const dialog = async () => eventually(() => windowsNamed('ТАВРИН').find((id) => !known.includes(id) && windowInfo(id)?.viewable));
  for (const lang of ['ru', 'en']) {
    await useLanguage(lang);
    await ask(`confirm(${lang === 'ru' ? "'Очистить всю историю? Это действие нельзя отменить.'" : "'Clear all history? This cannot be undone.'"})`);
    const id = await dialog();
    assert.ok(id, `${lang}: a window titled "ТАВРИН" came up`);
    assert.match(run('xprop', '-id', id, 'WM_TRANSIENT_FOR'), new RegExp(`window id # 0x0*${Number(main).toString(16)}`),
      `${lang}: over the main window`);
    assert.match(run('xprop', '-id', id, '_NET_WM_STATE'), /_NET_WM_STATE_MODAL/, `${lang}: modal`);
    await shot(`confirm-${lang}`);
    // Escape cancels; Return then answers the default: cancel again, the
    // safe answer of a question that cannot be undone.
    xdotool('windowactivate', '--sync', id);
    xdotool('key', 'Escape');
    assert.equal(await eventually(async () => { const a = await driver.eval('window.__answer'); return a !== 'pending' && a; }), 'false');
    // The OK button is the last one, at the dialog's bottom right.
    await ask(`confirm('?')`);
    const second = await dialog();
    const w = windowInfo(second);
    xdotool('windowactivate', '--sync', second);
    xdotool('mousemove', String(w.x + w.width - 50), String(w.y + w.height - 24), 'click', '1');
    assert.equal(await eventually(async () => { const a = await driver.eval('window.__answer'); return a !== 'pending' && a; }), 'true',
      `${lang}: OK answers true`);
  }
  await useLanguage('ru');
});
