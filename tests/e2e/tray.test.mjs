// The tray icon in an XEmbed tray (trayer): a left click toggles the main
// window, the menu's quit ends the process and leaves a running recording to
// the next start, which stages it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { Driver, privateEnv, invokeInPage, sleep, toolkitFaults } from './driver.mjs';

const binary = process.env.TAVRIN_BINARY;
assert.ok(binary, 'TAVRIN_BINARY must name the client built with TAVRIN_TEST_AUTOMATION');
const here = dirname(fileURLToPath(import.meta.url));

let driver;
let envInfo;
let exitFile;

const xdotool = (...args) => execFileSync('xdotool', args).toString().trim();
const invoke = (name, args = {}) => driver.run(invokeInPage, name, args);

// The centre of the client's tray icon, embedded in trayer.
function iconCentre() {
  const tree = execFileSync('xwininfo', ['-root', '-tree']).toString();
  const line = tree.split('\n').find((l) => l.includes('("tavrin-main" "tavrin-main")'));
  assert.ok(line, 'the tray icon is embedded in the tray');
  const m = line.match(/(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/);
  assert.ok(m, line);
  return { x: Number(m[3]) + Math.floor(Number(m[1]) / 2), y: Number(m[4]) + Math.floor(Number(m[2]) / 2) };
}

async function mainVisible() {
  return (await invoke('fw:window.is_visible', { label: 'main' })).ok;
}

// The client's top-level windows on screen (by their class), the menu among
// them while it is up.
function shownWindows() {
  try {
    return xdotool('search', '--onlyvisible', '--class', '^Tavrin$').split('\n').filter(Boolean);
  } catch {
    return []; // none: xdotool fails
  }
}

async function waitFor(pred, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await pred()) return;
    await sleep(200);
  }
  assert.fail(`timed out: ${what}`);
}

before(async () => {
  envInfo = privateEnv();
  exitFile = join(envInfo.root, 'exit-status');
  envInfo.env.TAVRIN_REAL_BINARY = binary;
  envInfo.env.TAVRIN_EXIT_FILE = exitFile;
  driver = await Driver.start(envInfo.env);
  await driver.newSession(join(here, 'exit_status.sh'));
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
});

after(async () => {
  if (driver) console.error(driver.stderr.split('\n').slice(-40).join('\n'));
  await driver?.stop();
  envInfo?.cleanup();
});

test('a left click on the tray icon hides the main window and a second one shows it', async () => {
  let icon;
  await waitFor(async () => {
    try {
      icon = iconCentre();
      return true;
    } catch {
      return false;
    }
  }, 10000, 'tray icon');
  assert.equal(await mainVisible(), true);
  xdotool('mousemove', String(icon.x), String(icon.y), 'click', '1');
  await waitFor(async () => (await mainVisible()) === false, 30000, 'main hidden');
  xdotool('mousemove', String(icon.x), String(icon.y), 'click', '1');
  await waitFor(async () => (await mainVisible()) === true, 30000, 'main shown');
});

// The samples of a WAV's data chunk.
function wavData(bytes) {
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = bytes.readUInt32LE(at + 4);
    if (bytes.toString('latin1', at, at + 4) === 'data') return bytes.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

test('the menu quit during a recording exits 0 and leaves the recording, which the next start stages whole', async () => {
  const pending = join(envInfo.env.XDG_DATA_HOME, 'app.tavrin', 'pending');
  assert.deepEqual(await invoke('start_recording', {}), { ok: null });
  await waitFor(async () => existsSync(join(pending, 'recording.live')), 10000, 'live file');
  await sleep(2000);
  const icon = iconCentre();
  const before = shownWindows();
  xdotool('mousemove', String(icon.x), String(icon.y), 'click', '3');
  // The menu pops up and takes the keyboard.
  await waitFor(async () => shownWindows().some((id) => !before.includes(id)), 30000, 'the menu');
  xdotool('key', 'Up', 'Return'); // the last item: "Выход"
  await waitFor(async () => existsSync(exitFile), 20000, 'client exit');
  assert.equal(readFileSync(exitFile, 'utf8').trim(), '0');
  assert.match(driver.stderr, /\[lifecycle\] quit requested via tray/);
  assert.deepEqual(readdirSync(pending), ['recording.live'], 'the recording was not stopped');
  const live = readFileSync(join(pending, 'recording.live'));
  assert.ok(live.length - 12 >= 2 * live.readUInt32LE(4), `at least a second of samples: ${live.length} B`);

  rmSync(exitFile);
  await driver.req('DELETE', `/session/${driver.session}`).catch(() => {}); // its client has gone
  await driver.newSession(join(here, 'exit_status.sh'));
  await waitFor(async () => readdirSync(pending).some((f) => f.endsWith('.json')), 30000, 'the staged recording');
  const files = readdirSync(pending).sort();
  assert.equal(files.length, 2, `pending/: ${files}`);
  const wav = readFileSync(join(pending, files.find((f) => f.endsWith('.wav'))));
  const samples = live.subarray(12, 12 + ((live.length - 12) & ~1));
  assert.ok(wavData(wav).equals(samples), `${wavData(wav).length} B of samples staged, ${samples.length} B live`);
});

test('the run with its icon in the tray printed no GTK, GDK or GLib warning', () => {
  assert.deepEqual(toolkitFaults(driver.stderr), []);
});
