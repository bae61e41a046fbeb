// The client as a Wayland session starts it (XDG_SESSION_TYPE=wayland, its
// windows on the X display) beside the fake desktop portal: the stored
// combination bound through GlobalShortcuts, one Activated signal one
// hotkey-pressed that starts a dictation, the paste sent as Ctrl, V on the
// portal's keyboard, the picker keeping the binding of an unchanged
// combination, a refused bind failing set_hotkey with the old binding kept,
// the restore token stored 0600 and offered at the next start, and a paste
// (told to the page) or a shortcut choice waiting for the desktop's consent
// holding nothing.
// Run by with_dictation_env.sh inside tests/portal/with_fake_portal.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Client, Probe, control, dataDir, playSpeech, waitUntil } from './dictation_harness.mjs';
import { invokeInPage, privateEnv, responsiveness, sleep } from './driver.mjs';

const EMAIL = 'wayland.user@example.org';
const TRANSCRIPT = 'Текст через портал.';
const JOURNAL = process.env.TAVRIN_FAKE_PORTAL_JOURNAL;
assert.ok(JOURNAL, 'TAVRIN_FAKE_PORTAL_JOURNAL is not set (run under with_fake_portal.sh)');

let envInfo;
let client;
let probe;

const journal = () => readFileSync(JOURNAL, 'utf8').split('\n').filter(Boolean);
const since = (from, prefix) => journal().slice(from).filter((l) => l.startsWith(prefix));

function portalControl(method, ...args) {
  execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.portal.Desktop',
    '--object-path', '/org/tavrin/test/FakePortal', '--method', `org.tavrin.test.FakePortal.${method}`, ...args]);
}

// Counts the hotkey-pressed events the main page receives.
const countPresses = `(() => {
  if (window.__hotkeyPresses === undefined) {
    window.__hotkeyPresses = 0;
    window.__TAVRIN_IPC__.addListener('hotkey-pressed', () => { window.__hotkeyPresses += 1; });
  }
  return true;
})()`;
const presses = () => client.driver.eval('window.__hotkeyPresses');

async function launch() {
  await client.launch();
  await client.signIn(EMAIL);
  await client.driver.eval(countPresses);
}

before(async () => {
  envInfo = privateEnv();
  envInfo.env.XDG_SESSION_TYPE = 'wayland';
  delete envInfo.env.WAYLAND_DISPLAY;
  client = new Client(envInfo.env);
  await launch();
  probe = await Probe.start('Portal probe');
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-60).join('\n'));
  if (client?.driver) console.error((await client.logLines().catch(() => [])).join('\n'));
  console.error(`portal journal:\n${journal().join('\n')}`);
  probe?.stop();
  await client?.driver?.stop();
  envInfo?.cleanup();
});

// The focus on the root window: XWayland leaves the X input focus on None
// while a native Wayland window has the keyboard, and the client tells both
// alike from an X window's focus.
function focusNoXWindow() {
  const root = /Window id: (0x[0-9a-f]+)/.exec(execFileSync('xwininfo', ['-root']).toString())[1];
  execFileSync('xdotool', ['windowfocus', '--sync', String(Number(root))]);
}

test('the start-up line names the portal paths and the stored combination is bound', () => {
  assert.match(client.output(),
    /^\[lifecycle\] session: wayland; hotkey: desktop portal; paste: desktop portal, XTest for X11 windows$/m);
  assert.equal(journal()[0], 'Registry.Register tavrin', 'registered before any other call');
  assert.deepEqual(since(0, 'GlobalShortcuts.BindShortcuts'), ['GlobalShortcuts.BindShortcuts dictation=F5 bound']);
  assert.deepEqual(since(0, 'RemoteDesktop.'), [], 'no keyboard session before a paste');
});

test('one activation is one hotkey-pressed and starts a dictation; its paste reaches the portal as Ctrl, V', async () => {
  await control('POST', '/__control/transcripts', { texts: [TRANSCRIPT] });
  focusNoXWindow();
  const logBefore = (await client.logLines()).length;
  portalControl('Activate');
  await client.waitForLog(/^recording started$/, 15000, logBefore);
  await sleep(1000);
  assert.equal(await presses(), 1);
  assert.equal((await client.logLines()).slice(logBefore).filter((l) => l === 'recording started').length, 1);

  playSpeech();
  const mark = journal().length;
  portalControl('Activate');
  const pasted = await client.waitForLog(/^\[[0-9a-f]{8}\] pasted \(/, 30000, logBefore);
  assert.match(pasted, new RegExp(`pasted \\(${[...TRANSCRIPT].length} chars, timedOut=false\\)$`));
  assert.equal(await presses(), 2);
  assert.deepEqual(since(mark, 'RemoteDesktop.NotifyKeyboardKeycode'), [
    'RemoteDesktop.NotifyKeyboardKeycode 29 1', 'RemoteDesktop.NotifyKeyboardKeycode 47 1',
    'RemoteDesktop.NotifyKeyboardKeycode 47 0', 'RemoteDesktop.NotifyKeyboardKeycode 29 0',
  ]);
  assert.deepEqual(since(mark, 'RemoteDesktop.SelectDevices'),
    ['RemoteDesktop.SelectDevices types=1 persist_mode=2 restore_token=-']);
  await control('DELETE', '/__control/transcripts');
});

test('an X window with the focus gets the keystroke through XTest, not the portal', async () => {
  await probe.set('');
  probe.focus();
  const mark = journal().length;
  const before = probe.texts.length;
  assert.deepEqual(await client.driver.run(invokeInPage, 'paste', { text: 'через XTest' }), { ok: null });
  assert.equal(await probe.waitForChange(before, 10000), 'через XTest');
  assert.deepEqual(since(mark, 'RemoteDesktop.'), []);
});

test('the picker used twice with the same combination binds nothing again and ignores activations meanwhile', async () => {
  const mark = journal().length;
  const before = await presses();
  for (let visit = 0; visit < 2; visit += 1) {
    assert.deepEqual(await client.driver.run(invokeInPage, 'suspend_hotkey', {}), { ok: null });
    portalControl('Activate');
    await sleep(500);
    assert.equal(await presses(), before, 'an activation while the picker listens is no press');
    assert.deepEqual(await client.driver.run(invokeInPage, 'set_hotkey', { combo: 'F5' }), { ok: null });
  }
  assert.deepEqual(since(mark, 'GlobalShortcuts.BindShortcuts'), []);
  assert.deepEqual(since(mark, 'Session.Close'), []);
  portalControl('Activate');
  await waitUntil('a press after the picker', async () => (await presses()) === before + 1, 10000);
  portalControl('Activate');  // ends the dictation it started
  await waitUntil('the second press', async () => (await presses()) === before + 2, 10000);
});

test('a refused bind makes set_hotkey fail and keeps the old binding', async () => {
  portalControl('RefuseNextBind');
  const mark = journal().length;
  const answer = await client.driver.run(invokeInPage, 'set_hotkey', { combo: 'Ctrl+Shift+K' });
  assert.deepEqual(answer, { err: "register 'Ctrl+Shift+K': the desktop refused the shortcut" });
  assert.deepEqual(since(mark, 'GlobalShortcuts.BindShortcuts'), [
    'GlobalShortcuts.BindShortcuts dictation=CTRL+SHIFT+k refused',
    'GlobalShortcuts.BindShortcuts dictation=F5 bound',
  ]);
  assert.deepEqual(await client.driver.run(invokeInPage, 'get_hotkey', {}), { ok: 'F5' });

  // The old binding still reaches the page.
  const before = await presses();
  portalControl('Activate');
  await waitUntil('a press through the old binding', async () => (await presses()) === before + 1, 10000);
  portalControl('Activate');  // ends the dictation it started
  await waitUntil('the second press', async () => (await presses()) === before + 2, 10000);
});

test('the restore token is stored 0600 and offered at the next start', async () => {
  const started = since(0, 'RemoteDesktop.Start restore_token=');
  assert.equal(started.length, 1, journal().join('\n'));
  const token = started[0].slice(started[0].indexOf('=') + 1);
  const file = join(dataDir(envInfo.env), 'remote-desktop-token');
  assert.equal(readFileSync(file, 'utf8'), token);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.ok(!client.output().includes(token), 'the token is not logged');

  await client.quit();
  const mark = journal().length;
  await launch();
  assert.deepEqual(since(mark, 'GlobalShortcuts.BindShortcuts'), ['GlobalShortcuts.BindShortcuts dictation=F5 bound']);
  focusNoXWindow();
  assert.deepEqual(await client.driver.run(invokeInPage, 'paste', { text: 'again' }), { ok: null });
  assert.deepEqual(since(mark, 'RemoteDesktop.SelectDevices'),
    [`RemoteDesktop.SelectDevices types=1 persist_mode=2 restore_token=${token}`]);
  const next = since(mark, 'RemoteDesktop.Start restore_token=');
  assert.equal(next.length, 1);
  assert.equal(readFileSync(file, 'utf8'), next[0].slice(next[0].indexOf('=') + 1));
  assert.ok(!client.output().includes(token), 'the token is not logged');
});

// Calls `name` with the desktop's next consent 5 s late: once the portal
// has been asked (`asked`, a journal prefix), the client still answers at
// once and shows a hidden window; the call is answered when the desktop is.
// Answers the call's outcome and the journal mark from before it.
async function whileTheDesktopAsks(name, args, asked) {
  portalControl('DelayNextConsent', '5000');
  const mark = journal().length;
  const began = Date.now();
  // A slot of its own: a late answer of an earlier call cannot pass for this one's.
  const slot = `window.__waiting_${name}`;
  await client.driver.eval(`(() => {
    ${slot} = undefined;
    window.__TAVRIN_IPC__.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)}).then(
      (v) => { ${slot} = { ok: v }; }, (e) => { ${slot} = { err: String(e) }; });
    return true;
  })()`);
  await waitUntil(`${asked} asked for`, async () => since(mark, asked).length === 1, 5000);
  const during = await responsiveness(client.driver);
  assert.equal(during.hotkey, 'F5');
  assert.ok(during.ms < 100, `get_hotkey answered in ${during.ms} ms during the consent`);
  assert.deepEqual([during.shown, during.visible, during.hidden], [{ ok: null }, { ok: true }, { ok: null }]);
  assert.equal(await client.driver.eval(`${slot} === undefined`), true, `${name} waits for the desktop`);
  assert.ok(Date.now() - began < 4500, 'all of it within the consent');

  // A loaded machine may take its time once the desktop has answered.
  await waitUntil(`${name} answered`, async () => client.driver.eval(`${slot} !== undefined`), 30000);
  assert.ok(Date.now() - began >= 4500, 'answered when the desktop did');
  return { outcome: await client.driver.eval(slot), mark };
}

test('a paste waiting for the desktop to start the keyboard holds nothing: bridge calls are answered and a hidden window shows', async () => {
  portalControl('CloseRemoteSessions');
  await sleep(300);
  focusNoXWindow();
  await client.driver.eval(`(() => {
    window.__consentWaits = 0;
    window.__TAVRIN_IPC__.addListener('paste-awaiting-consent', () => { window.__consentWaits += 1; });
    return true;
  })()`);
  const { outcome, mark } = await whileTheDesktopAsks('paste', { text: 'после согласия' }, 'RemoteDesktop.Start');
  assert.deepEqual(outcome, { ok: null });
  assert.equal(await client.driver.eval('window.__consentWaits'), 1, 'the page heard the paste wait once');
  assert.deepEqual(since(mark, 'RemoteDesktop.NotifyKeyboardKeycode'), [
    'RemoteDesktop.NotifyKeyboardKeycode 29 1', 'RemoteDesktop.NotifyKeyboardKeycode 47 1',
    'RemoteDesktop.NotifyKeyboardKeycode 47 0', 'RemoteDesktop.NotifyKeyboardKeycode 29 0',
  ]);
});

test('a shortcut choice waiting for the desktop holds nothing and is stored when the desktop has bound it', async () => {
  const { outcome, mark } = await whileTheDesktopAsks('set_hotkey', { combo: 'Ctrl+Shift+J' },
    'GlobalShortcuts.BindShortcuts');
  assert.deepEqual(outcome, { ok: null });
  assert.deepEqual(await client.driver.run(invokeInPage, 'get_hotkey', {}), { ok: 'Ctrl+Shift+J' });
  assert.deepEqual(since(mark, 'GlobalShortcuts.BindShortcuts'),
    ['GlobalShortcuts.BindShortcuts dictation=CTRL+SHIFT+j bound']);
});
