// The client as a Wayland session starts it beside the fake desktop portal
// whose first BindShortcuts is refused, dismissed or left unanswered, or
// whose first shortcut session cannot be made (TAVRIN_E2E_FIRST_BIND, as
// given to the fake portal's --first-bind): the
// client runs, the start-up line names the X11 grab and why, F5 dictates
// through the grab, and the main window tells it once. Left unanswered, a
// second launch made while the first waits on the portal hands over and
// exits 0, and meanwhile the first answers bridge calls at once. Run by with_dictation_env.sh inside tests/portal/with_fake_portal.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { Client, Probe, playSpeech, pressHotkey, startDictation, waitUntil } from './dictation_harness.mjs';
import { privateEnv, responsiveness } from './driver.mjs';

const ANSWER = process.env.TAVRIN_E2E_FIRST_BIND;
const JOURNAL = process.env.TAVRIN_FAKE_PORTAL_JOURNAL;
assert.ok(JOURNAL, 'TAVRIN_FAKE_PORTAL_JOURNAL is not set (run under with_fake_portal.sh)');
const CASES = {
  refuse: { journal: 'refused', why: 'the desktop refused the shortcut' },
  dismiss: { journal: 'dismissed', why: 'the shortcut dialog was dismissed' },
  ignore: { journal: 'unanswered', why: 'the desktop did not answer the shortcut request' },
  // No BindShortcuts at all: the session was never made.
  'no-session': { journal: null, why: "the desktop portal's shortcut request failed" },
};
const want = CASES[ANSWER];
assert.ok(want, `TAVRIN_E2E_FIRST_BIND is ${ANSWER}`);

const journal = () => readFileSync(JOURNAL, 'utf8').split('\n').filter(Boolean);

let envInfo;
let client;
let probe;
let handOver = null;
let duringWait = null;
const FALLBACK_LINE = /^\[lifecycle\] hotkey: X11 grab \(/m;

// While the start-up's bind waits on the desktop: the client's answers,
// and whether the bind was still outstanding when they came.
async function measureDuringWait() {
  const answers = await responsiveness(client.driver);
  return { ...answers, stillWaiting: !FALLBACK_LINE.test(client.output()) };
}

// A second launch of the client; its exit code and time from exec to exit.
function secondLaunch(env) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(process.env.TAVRIN_BINARY, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d.toString(); });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('second launch still running')); }, 30000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, err, ms: Date.now() - started });
    });
  });
}

before(async () => {
  envInfo = privateEnv();
  envInfo.env.XDG_SESSION_TYPE = 'wayland';
  delete envInfo.env.WAYLAND_DISPLAY;
  client = new Client(envInfo.env);
  const launched = client.launch();
  if (ANSWER === 'ignore') {
    // The first instance waits on the portal's answer (up to 60 s).
    await waitUntil('the unanswered bind', () => journal().some((l) => l.endsWith(' unanswered')), 30000);
    handOver = await secondLaunch(envInfo.env);
  }
  await launched;
  await client.signIn('wayland.refused@example.org');
  probe = await Probe.start('Refused probe');
  if (ANSWER === 'ignore') {
    // Signed in, with the bind still outstanding (60 s from the start).
    duringWait = await measureDuringWait();
    await waitUntil('the fallback after no answer', () => FALLBACK_LINE.test(client.output()), 90000);
  }
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-40).join('\n'));
  console.error(`portal journal:\n${journal().join('\n')}`);
  probe?.stop();
  await client?.driver?.stop();
  envInfo?.cleanup();
});

test('the client runs with the X11 grab, the start-up line says why, F5 dictates through it', async () => {
  if (want.journal === null) {
    assert.deepEqual(journal().filter((l) => l.startsWith('GlobalShortcuts.')), ['GlobalShortcuts.CreateSession failed']);
  } else {
    assert.deepEqual(journal().filter((l) => l.startsWith('GlobalShortcuts.BindShortcuts')),
      [`GlobalShortcuts.BindShortcuts dictation=F5 ${want.journal}`]);
  }
  assert.match(client.output(), new RegExp(
    `^\\[lifecycle\\] hotkey: X11 grab \\(${want.why}; it reaches X11 applications only\\)$`, 'm'));
  assert.doesNotMatch(client.output(), /register the stored hotkey|already taken/);
  await startDictation(client, probe);
  playSpeech();
  const before = (await client.logLines()).length;
  pressHotkey();
  await client.waitForLog(/^captured \d+ bytes WAV total$/, 15000, before);
});

test('the main window tells once, in the interface language, that the hotkey is not bound', async () => {
  const titles = await client.driver.eval(
    `[...document.querySelectorAll('.toast--warn .toast__title')].map((t) => t.textContent)`);
  assert.deepEqual(titles, ['Глобальная горячая клавиша не назначена']);
  assert.equal(await client.driver.eval(`document.querySelector('.hotkey-line span').textContent`),
    '— запись в приложениях X11.');
});

test('while the desktop has not answered, bridge calls are answered at once and a hidden window shows', { skip: ANSWER !== 'ignore' }, () => {
  console.error(`during the wait: ${JSON.stringify(duringWait)}`);
  assert.equal(duringWait.stillWaiting, true, 'measured while the bind was outstanding');
  assert.equal(duringWait.hotkey, 'F5');
  assert.ok(duringWait.ms < 100, `get_hotkey answered in ${duringWait.ms} ms`);
  assert.deepEqual([duringWait.shown, duringWait.visible, duringWait.hidden], [{ ok: null }, { ok: true }, { ok: null }]);
});

test('a second launch while the first waits on the portal hands over and exits 0', { skip: ANSWER !== 'ignore' }, () => {
  console.error(`second launch: exit ${handOver.code} after ${handOver.ms} ms`);
  assert.equal(handOver.code, 0, handOver.err);
  assert.ok(handOver.ms < 5000, `${handOver.ms} ms`);
  assert.doesNotMatch(handOver.err, /\[lifecycle\]|\[settings\]|\[perms\]/, 'nothing but the hand-over');
});
