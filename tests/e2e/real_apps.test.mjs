// Dictations into real programs from Debian, the cursor in the middle of
// what the program has read, each landing read back byte for byte:
// - xterm, whose Ctrl+Shift+V reaches its program as ^V ("insert the next key
//   literally" in readline and vim): the client pastes with Shift+Insert,
//   which pastes PRIMARY there, so PRIMARY holds the text too;
// - kitty with the Russian layout active (`setxkbmap -layout ru,us`, and the
//   Russian layout alone): kitty reads its shortcuts by key symbol, and the V
//   key gives "м" there; the client's key gives "v", the user's next key is
//   read in the Russian group, and the keyboard map is as it was;
// - a GTK entry under the same layout, which takes Ctrl+V on the key pressed.
// The terminals run `raw_input.mjs`, which logs every byte its tty gives it;
// the user's next key reaches it as itself. Run by with_dictation_env.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client, Probe, control, playSpeech, pressHotkey, waitUntil } from './dictation_harness.mjs';
import { privateEnv, sleep } from './driver.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const EMAIL = 'real.apps@example.org';
// The "clean" style of the stand-in leaves these texts as they are.
const LATIN = 'Hello, world: (1+2)*3 = 9; "quoted" & done!';
const CYRILLIC = 'Привет, ТАВРИН: проверка — «ёлка», 100%.';

let envInfo;
let client;
const programs = [];

before(async () => {
  envInfo = privateEnv();
  client = new Client(envInfo.env);
  await client.launch();
  await client.signIn(EMAIL);
});

after(async () => {
  if (client?.driver) console.error((await client.logLines().catch(() => [])).join('\n'));
  for (const p of programs) p.kill('SIGTERM');
  await client?.driver?.stop();
  try {
    execFileSync('setxkbmap', ['-layout', 'us']);
  } catch {
    // the display is this test's own and ends with it
  }
  envInfo?.cleanup();
});

function shot(name) {
  const shots = process.env.TAVRIN_E2E_SHOTS;
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  execFileSync('import', ['-window', 'root', join(shots, `${name}.png`)]);
}

/** What the raw-mode program has read so far, as one buffer. */
function readBytes(file) {
  if (!existsSync(file)) return Buffer.alloc(0);
  return Buffer.concat(readFileSync(file, 'utf8').split('\n').filter(Boolean).map((h) => Buffer.from(h, 'hex')));
}

/**
 * Starts `command` (a terminal running raw_input.mjs, which it is given as
 * its last arguments) with the window title `title`, focuses its window and
 * waits until the program reads raw input.
 */
async function startTerminal(name, title, args) {
  const out = join(envInfo.root, `${title.replace(/\W/g, '-')}.bytes`);
  rmSync(out, { force: true });
  const child = spawn(name, [...args, 'node', join(here, 'raw_input.mjs'), out], {
    env: { ...process.env, ...envInfo.env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  programs.push(child);
  const xid = execFileSync('xdotool', ['search', '--sync', '--name', `^${title}$`]).toString().trim().split('\n')[0];
  await waitUntil(`${name} reading raw input`, () => existsSync(out), 20000).catch((e) => {
    throw new Error(`${e.message}\n${stderr}`);
  });
  execFileSync('xdotool', ['windowfocus', '--sync', xid]);
  return { out, xid, bytes: () => readBytes(out), stop: () => child.kill('SIGTERM') };
}

/** Types `text` (Latin letters) as the user would, and waits until the program has read it. */
async function typeInto(terminal, keys, expected) {
  const before = terminal.bytes().length;
  execFileSync('xdotool', ['key', '--delay', '20', ...keys]);
  await waitUntil('the typed keys', () => terminal.bytes().length >= before + expected.length, 10000);
}

/** One dictation with the focus on `terminal`: the stand-in answers `text`. */
async function dictate(terminal, text) {
  await control('POST', '/__control/transcripts', { texts: [text] });
  const logBefore = (await client.logLines()).length;
  pressHotkey();
  await client.waitForLog(/^recording started$/, 15000, logBefore);
  playSpeech();
  pressHotkey();
  await client.waitForLog(/^\[[0-9a-f]{8}\] pasted \(/, 30000, logBefore);
}

const expectedBytes = (text) => Buffer.from(text.replace(/\n/g, '\r'), 'utf8');

test('xterm: the text arrives whole at a raw-mode program, with no ^V, and the next key is itself', async () => {
  const term = await startTerminal('xterm', 'raw xterm', ['-title', 'raw xterm', '-geometry', '90x12+20+20', '-e']);
  // The cursor after what the user typed: "ab", then Left (ESC [ D).
  await typeInto(term, ['a', 'b', 'Left'], 'ab\x1b[D');
  const start = term.bytes().length;
  await dictate(term, LATIN);
  const text = expectedBytes(LATIN);
  await waitUntil('the text in xterm', () => term.bytes().length >= start + text.length, 10000);
  await sleep(300); // anything stray would come right after it
  const landed = term.bytes().subarray(start);
  assert.equal(landed.toString('utf8'), text.toString('utf8'));
  assert.ok(!term.bytes().includes(0x16), 'no ^V reached the program');
  // PRIMARY holds the text (what xterm pasted), and so does the clipboard.
  assert.equal(execFileSync('xclip', ['-o', '-selection', 'primary']).toString(), LATIN);
  assert.equal(execFileSync('xclip', ['-o', '-selection', 'clipboard']).toString(), LATIN);
  await typeInto(term, ['Return'], '\r');
  assert.equal(term.bytes().subarray(start + text.length).toString('latin1'), '\r');
  shot('real-apps-xterm');
});

// The terminals below are shot with the interface in English, xterm's with
// the Russian one.
test('the interface switches to English', async () => {
  await client.driver.eval(`(() => {
    const picker = document.getElementById('ui-lang-picker');
    picker.value = 'en';
    picker.dispatchEvent(new Event('change'));
    return true;
  })()`);
  await client.driver.waitFor(`document.documentElement.lang === 'en'`, 10000);
  assert.equal(await client.driver.eval(`document.querySelector('#status .status__label').textContent`), 'ready');
});

// With a Latin group beside the Russian one, the V key is pressed with that
// group latched for it; with the Russian layout alone, a key that gives
// nothing is given v for the chord and nothing again afterwards.
for (const layout of ['ru,us', 'ru']) {
  test(`kitty under the layout ${layout}: the text lands, the next key is Russian, and the keyboard map is as it was`, async () => {
    execFileSync('setxkbmap', ['-layout', layout]);
    const mapBefore = execFileSync('xmodmap', ['-pke']).toString();
    const title = `raw kitty ${layout}`;
    const term = await startTerminal('kitty', title, ['--title', title, '-o', 'confirm_os_window_close=0']);
    try {
      await typeInto(term, ['Cyrillic_a', 'Cyrillic_be', 'Left'], 'аб\x1b[D');
      const start = term.bytes().length;
      await dictate(term, CYRILLIC);
      const text = expectedBytes(CYRILLIC);
      await waitUntil('the text in kitty', () => term.bytes().length >= start + text.length, 10000);
      await sleep(300);
      assert.equal(term.bytes().subarray(start).toString('utf8'), text.toString('utf8'));
      // Ctrl+Shift+м would have reached the program as an escape sequence.
      assert.ok(!term.bytes().toString('latin1').includes('1084;'), 'no Ctrl+Shift+м reached the program');
      // The key of D, by its code: "в" in the Russian group, which is still the active one.
      await typeInto(term, ['40'], 'в');
      assert.equal(term.bytes().subarray(start + text.length).toString('utf8'), 'в');
      shot(`real-apps-kitty-${layout.replace(',', '-')}`);
      await waitUntil('the keyboard map as it was', () => execFileSync('xmodmap', ['-pke']).toString() === mapBefore, 10000);
    } finally {
      term.stop();
    }
  });
}

test('a GTK entry under the Russian layout still pastes with Ctrl+V', async () => {
  execFileSync('setxkbmap', ['-layout', 'ru,us']);
  const probe = await Probe.start('Russian layout probe');
  programs.push(probe.child);
  await probe.set('до после');
  probe.focus();
  // The cursor between the two words.
  execFileSync('xdotool', ['key', 'End', 'ctrl+Left']);
  const changes = probe.texts.length;
  await dictate(probe, CYRILLIC);
  assert.equal(await probe.waitForChange(changes, 10000), `до ${CYRILLIC}после`);
  assert.deepEqual(probe.keys.filter((k) => k.startsWith('ctrl')), ['ctrl+Left', 'ctrl+v']);
});
