// The settings screen through the real client: a new hotkey picked by
// pressing it (the old one released meanwhile, a bare letter refused), kept
// across a restart and used to dictate; the personal dictionary against the
// stand-in service; screenshots of the settings in both languages. Run by
// with_dictation_env.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Client, Probe, control, playSpeech, waitUntil } from './dictation_harness.mjs';
import { privateEnv, screenshot, sleep } from './driver.mjs';

const EMAIL = 'settings.user@example.org';
const TRANSCRIPT = 'Новая клавиша работает.';

let envInfo;
let client;
let probe;

const label = () => client.driver.eval(`document.getElementById('hotkey-picker-label').textContent`);

// The main window's X id: the one visible window named as the product.
function mainWindow() {
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^ТАВРИН$']).toString().trim().split('\n');
  assert.equal(ids.length, 1, `main windows: ${ids.join(', ')}`);
  return ids[0];
}

// Starts the picker listening with the keyboard focus in the main window.
async function listen() {
  execFileSync('xdotool', ['windowfocus', '--sync', mainWindow()]);
  await client.driver.eval(`(document.getElementById('hotkey-picker').click(), true)`);
  await waitUntil('the picker to listen', async () => (await label()) === 'Нажмите сочетание…', 10000);
}

const shot = (name) => screenshot(client.driver, name);

before(async () => {
  envInfo = privateEnv();
  client = new Client(envInfo.env);
  await client.launch();
  await client.signIn(EMAIL);
  probe = await Probe.start('Settings probe');
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-60).join('\n'));
  if (client?.driver) console.error((await client.logLines().catch(() => [])).join('\n'));
  probe?.stop();
  await client?.driver?.stop();
  envInfo?.cleanup();
});

test('a bare letter is refused and the old hotkey kept; a combination pressed in the picker is stored', async () => {
  await client.driver.waitFor(`document.getElementById('hotkey-hint').textContent === 'F5'`, 15000);
  await listen();
  execFileSync('xdotool', ['key', 'k']);
  await client.waitForLog(/^set_hotkey failed: invalid shortcut 'K': `K` types a character/, 10000);
  await waitUntil('the old combination shown again', async () => (await label()) === 'F5', 10000);
  // The picker tells the refusal's kind in the interface language.
  await client.driver.waitFor(`(() => {
    const el = document.getElementById('hotkey-error');
    return !el.hidden && el.textContent === 'Клавиша K печатает символ — добавьте к ней Ctrl, Alt или Super';
  })()`, 10000);
  await client.driver.eval(`(document.getElementById('hotkey-error').scrollIntoView({ block: 'center' }), true)`);
  await shot('ru-settings-hotkey-refused');

  // While listening the grab is released: F5 reaches the picker instead of
  // starting a dictation.
  await listen();
  execFileSync('xdotool', ['key', 'F5']);
  await client.waitForLog(/^hotkey changed → F5$/, 10000);

  await listen();
  execFileSync('xdotool', ['key', 'ctrl+shift+k']);
  await client.waitForLog(/^hotkey changed → Ctrl\+Shift\+K$/, 10000);
  assert.equal(await label(), 'Ctrl+Shift+K');
  assert.equal(await client.driver.eval(`document.getElementById('hotkey-hint').textContent`), 'Ctrl+Shift+K');
  assert.match(client.output(), /\[settings\] hotkey set to Ctrl\+Shift\+K/);
  assert.ok(!(await client.logLines()).some((l) => /^recording started$/.test(l)), 'no dictation was started');
});

test('after a restart the new combination is registered and dictates', async () => {
  await client.quit();
  await client.launch();
  await client.signIn(EMAIL);
  assert.match(client.output(), /\[settings\] loaded hotkey: Ctrl\+Shift\+K/);
  await client.driver.waitFor(`document.getElementById('hotkey-hint').textContent === 'Ctrl+Shift+K'`, 15000);

  await control('POST', '/__control/transcripts', { texts: [TRANSCRIPT] });
  probe.focus();
  execFileSync('xdotool', ['key', 'F5']); // the old combination does nothing now
  await sleep(1500);
  assert.ok(!(await client.logLines()).some((l) => /^recording started$/.test(l)), 'F5 started a dictation');
  const before = (await client.logLines()).length;
  execFileSync('xdotool', ['key', 'ctrl+shift+k']);
  await client.waitForLog(/^recording started$/, 15000, before);
  playSpeech();
  const changes = probe.texts.length;
  execFileSync('xdotool', ['key', 'ctrl+shift+k']);
  assert.equal(await probe.waitForChange(changes, 30000), TRANSCRIPT);
});

test('the dictionary adds, refuses a duplicate and removes through the service; the settings in both languages', async () => {
  const d = client.driver;
  const add = (term) => d.eval(`(() => {
    document.getElementById('dict-input').value = ${JSON.stringify(term)};
    document.getElementById('dict-add-btn').click();
    return true;
  })()`);
  const chips = () => d.eval(`[...document.querySelectorAll('#dict-list .dict-chip__text')].map((e) => e.textContent)`);
  await add(' Kubernetes ');
  await waitUntil('the chip', async () => (await chips()).join() === 'Kubernetes', 10000);
  await add('Kubernetes');
  await d.waitFor(`document.getElementById('dict-error').textContent === 'Этот термин уже в словаре'`, 10000);
  await add('ТАВРИН');
  await waitUntil('two chips', async () => (await chips()).join() === 'Kubernetes,ТАВРИН', 10000);

  const shoot = async (lang) => {
    await d.eval(`(document.querySelector('.settings').scrollIntoView(), true)`);
    await shot(`${lang}-settings`);
    await d.eval(`(document.getElementById('dict-panel').scrollIntoView({ block: 'center' }), true)`);
    await shot(`${lang}-settings-dictionary`);
  };
  await shoot('ru');
  await d.eval(`(() => {
    const picker = document.getElementById('ui-lang-picker');
    picker.value = 'en';
    picker.dispatchEvent(new Event('change'));
    return true;
  })()`);
  await d.waitFor(`document.documentElement.lang === 'en'`, 10000);
  assert.equal(await d.eval(`document.querySelector('.settings__title').textContent`), 'Settings');
  await shoot('en');

  await d.eval(`(document.querySelector('#dict-list .dict-chip__remove').click(), true)`);
  await waitUntil('one chip', async () => (await chips()).join() === 'ТАВРИН', 10000);
});
