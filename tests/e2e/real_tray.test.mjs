// The tray on a real panel: xfce4-panel's status tray while Ayatana's
// indicator service owns the StatusNotifierWatcher, as on XFCE and MATE
// sessions where that service starts. The panel calls the item from a
// connection that owns no host name: its left click (Activate) shows and
// hides the main window, its right click opens the exported menu, and the
// menu's items act. Ayatana's watcher announces no item to the other hosts,
// so the panel starts after the client, as it would after its own restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { spawn, execFileSync } from 'node:child_process';
import { Driver, privateEnv, sleep, toolkitFaults, screenshot, pollUntil, windowVisible } from './driver.mjs';

const binary = process.env.TAVRIN_BINARY;
assert.ok(binary, 'TAVRIN_BINARY must name the client built with TAVRIN_TEST_AUTOMATION');

const kPanelHeight = 28;
const kPanelXml = `<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="${kPanelHeight}"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
`;

let driver;
let envInfo;
const children = [];
let screen;

const mainVisible = () => windowVisible(driver, 'main');

const waitFor = pollUntil;

function start(command, args) {
  const child = spawn(command, args, { env: envInfo.env, stdio: ['ignore', 'ignore', 'pipe'] });
  child.log = '';
  child.stderr.on('data', (d) => { child.log += d; });
  children.push(child);
  return child;
}

function session(args) {
  return execFileSync('gdbus', ['call', '--session', ...args],
    { env: envInfo.env, stdio: ['ignore', 'pipe', 'ignore'] }).toString();
}

function watcherItems() {
  try {
    return session(['--dest', 'org.kde.StatusNotifierWatcher', '--object-path', '/StatusNotifierWatcher',
      '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierWatcher',
      'RegisteredStatusNotifierItems']);
  } catch {
    return ''; // no watcher yet
  }
}

// The status tray is the panel's last plugin, at its right end.
function clickIcon(button) {
  const at = [String(screen.width - kPanelHeight / 2), String(kPanelHeight / 2)];
  execFileSync('xdotool', ['mousemove', ...at, 'click', String(button)]);
}

// The panel's menu pops up under the icon, right-aligned to the screen; its
// items are about 25 pixels apart.
function clickMenuItem(index) {
  const at = [String(screen.width - 90), String(kPanelHeight + 17 + 25 * index)];
  execFileSync('xdotool', ['mousemove', ...at, 'click', '1']);
}

async function reloadIn(lang) {
  await driver.eval(`(localStorage.setItem('tavrin_ui_lang', '${lang}'), location.reload(), true)`);
  await sleep(500);
  await driver.waitFor(`document.readyState === 'complete' && document.documentElement.lang === '${lang}'`, 30000);
}

before(async () => {
  const [w, h] = execFileSync('xdpyinfo').toString().match(/dimensions:\s+(\d+)x(\d+)/).slice(1).map(Number);
  screen = { width: w, height: h };
  envInfo = privateEnv();
  const xml = join(envInfo.env.XDG_CONFIG_HOME, 'xfce4', 'xfconf', 'xfce-perchannel-xml');
  mkdirSync(xml, { recursive: true });
  writeFileSync(join(xml, 'xfce4-panel.xml'), kPanelXml);
  envInfo.env.XDG_CURRENT_DESKTOP = 'XFCE';
  start('/usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service', []);
  await waitFor(() => watcherItems() !== '', 30000, 'Ayatana\'s watcher');
  driver = await Driver.start(envInfo.env);
  await driver.newSession(binary);
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
  await waitFor(() => /StatusNotifierItem-\d+-\d+/.test(watcherItems()), 30000, 'the item at the watcher');
  // The panel's settings daemon on this bus, with the private settings.
  start('/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd', []);
  start('xfce4-panel', []);
});

after(async () => {
  if (driver) console.error(driver.stderr.split('\n').slice(-30).join('\n'));
  for (const c of children) c.kill('SIGTERM');
  await driver?.stop();
  envInfo?.cleanup();
});

test('the panel\'s left click hides and shows the main window', async () => {
  assert.equal(await mainVisible(), true);
  // The icon appears once the panel has read the item.
  await waitFor(async () => {
    clickIcon(1);
    await sleep(700);
    return (await mainVisible()) === false;
  }, 60000, 'main hidden by the panel\'s click');
  clickIcon(1);
  await waitFor(async () => (await mainVisible()) === true, 30000, 'main shown by the panel\'s click');
});

test('the panel\'s right click opens the menu in the interface language, and its items act', async () => {
  for (const lang of ['ru', 'en']) {
    await reloadIn(lang);
    clickIcon(1);
    await waitFor(async () => (await mainVisible()) === false, 30000, 'main hidden');
    await sleep(1200); // the menu's new labels reach the panel
    clickIcon(3);
    await sleep(800);
    await screenshot(driver, `real-tray-xfce-menu-${lang}`, 200);
    clickMenuItem(0); // Open
    await waitFor(async () => (await mainVisible()) === true, 30000, `main shown by the menu's first item (${lang})`);
  }
});

test('no call of the panel was refused, and the run printed no GTK, GDK or GLib warning', () => {
  assert.doesNotMatch(driver.stderr, /\[tray\] refused/);
  assert.deepEqual(toolkitFaults(driver.stderr), []);
});
