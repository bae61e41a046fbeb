// The client as a Wayland session starts it beside a desktop portal without
// GlobalShortcuts: the hotkey falls back to the X11 grab, and the start-up
// line and the main window's hint say that it then reaches X11 applications
// only. Run by
// with_dictation_env.sh inside tests/portal/with_fake_portal.sh
// --no-shortcuts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client, Probe, playSpeech, pressHotkey, startDictation, waitUntil } from './dictation_harness.mjs';
import { privateEnv } from './driver.mjs';

let envInfo;
let client;
let probe;

before(async () => {
  envInfo = privateEnv();
  envInfo.env.XDG_SESSION_TYPE = 'wayland';
  delete envInfo.env.WAYLAND_DISPLAY;
  client = new Client(envInfo.env);
  await client.launch();
  await client.signIn('wayland.fallback@example.org');
  probe = await Probe.start('Fallback probe');
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-40).join('\n'));
  probe?.stop();
  await client?.driver?.stop();
  envInfo?.cleanup();
});

test('without GlobalShortcuts the X11 grab serves the hotkey and the start-up line says so', async () => {
  assert.match(client.output(),
    /^\[lifecycle\] session: wayland; hotkey: X11 grab \(reaches X11 applications only\); paste: desktop portal, XTest for X11 windows$/m);
  assert.doesNotMatch(client.output(), /register the stored hotkey/);
  await startDictation(client, probe);
  playSpeech();
  const before = (await client.logLines()).length;
  pressHotkey();
  await client.waitForLog(/^captured \d+ bytes WAV total$/, 15000, before);
});

test('the main window says the hotkey reaches X11 applications only, without a notice of a refusal', async () => {
  const hint = () => client.driver.eval(`document.querySelector('.hotkey-line span').textContent`);
  await waitUntil('the hint of the X11 grab', async () => (await hint()) === '— запись в приложениях X11.', 10000);
  assert.equal(await client.driver.eval(`document.querySelectorAll('.toast--warn').length`), 0);
});
