// The first-run dialog in the real client window: its three steps, the
// microphone granted through the web view (a stream from the virtual
// microphone, stopped at once), the accessibility request, the dialog left
// at step 2 and shown there again after a new sign-in, English chosen in step
// 1, the finish, and a restart that no longer shows it; screenshots of each
// step in both languages. Run by with_dictation_env.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Client, env, waitUntil } from './dictation_harness.mjs';
import { privateEnv, screenshot, sleep } from './driver.mjs';

const EMAIL = 'onboarding.user@example.org';

let envInfo;
let client;

const d = () => client.driver;
const shown = (id) => d().eval(`!document.getElementById('${id}').hidden`);
const text = (id) => d().eval(`document.getElementById('${id}').textContent`);
const click = (id) => d().eval(`(document.getElementById('${id}').click(), true)`);
const state = () => d().eval(`(() => ({
  modal: !document.getElementById('onboarding-modal').hidden,
  steps: [1, 2, 3].filter((n) => !document.getElementById('onboard-step-' + n).hidden),
  dots: [...document.querySelectorAll('.onboard-dot--active')].map((e) => Number(e.dataset.step)),
}))()`);

const pactl = (...args) => execFileSync('pactl', args).toString().trim();
// The recording streams of clients of the sound server (the remapped source's
// own stream on the monitor is not one).
const clientCaptures = () => pactl('list', 'short', 'source-outputs').split('\n').filter((l) => l.includes('protocol-native'));

// The toasts of the sign-in go first: they would cover part of the picture.
async function shot(name) {
  await d().waitFor(`document.querySelectorAll('#toast-container .toast').length === 0`, 15000).catch(() => {});
  await screenshot(d(), name);
}

// The post-sign-in start reaches the dialog after the steps before it: wait
// until it is shown at `step` with that step's dot.
async function expectStep(step) {
  await d().waitFor(`!document.getElementById('onboarding-modal').hidden
    && !document.getElementById('onboard-step-${step}').hidden
    && !!document.querySelector('.onboard-dot--active[data-step="${step}"]')`, 20000);
  assert.deepEqual(await state(), { modal: true, steps: [step], dots: [step] });
}

before(async () => {
  // The web view skips monitor sources, and the virtual microphone is the
  // monitor of a null sink: a source remapped from it is one the web view takes.
  pactl('load-module', 'module-remap-source', `master=${env.sink}.monitor`, 'source_name=virtmic_web');
  envInfo = privateEnv();
  client = new Client(envInfo.env);
  await client.launch();
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-60).join('\n'));
  if (client?.driver) console.error((await client.logLines().catch(() => [])).join('\n'));
  await client?.driver?.stop();
  envInfo?.cleanup();
});

test('the dialog shows at sign-in at step 1 and walks to the permissions', async () => {
  await client.signIn(EMAIL, { onboarding: true });
  await expectStep(1);
  assert.equal(await text('onboard-next-btn'), 'Далее');
  assert.deepEqual(await d().eval(`['ru', 'en'].map((l) => document.getElementById('onboard-lang-' + l).classList.contains('onboard-lang-btn--active'))`), [true, false]);
  assert.deepEqual([await shown('onboard-back-btn'), await shown('onboard-finish-btn')], [false, false]);
  await shot('ru-onboarding-step1');
  await click('onboard-next-btn');
  await expectStep(2);
});

test('the microphone is granted to our page and its stream stopped at once', async () => {
  assert.deepEqual(clientCaptures(), [], 'nothing records before the request');
  await click('onboard-mic-btn');
  await d().waitFor(`!document.getElementById('onboard-mic-granted').hidden`, 15000)
    .catch(async () => assert.fail(`no granted mark; log: ${(await client.logLines()).filter((l) => l.startsWith('onboarding')).join(' | ')}`));
  assert.equal(await shown('onboard-mic-btn'), false);
  await waitUntil('the capture to end', () => clientCaptures().length === 0, 10000)
    .catch(() => assert.fail(`still recording: ${clientCaptures().join(' | ')}`));
});

test('the accessibility button asks the desktop; the mark shows exactly when access is granted', async () => {
  await click('onboard-a11y-btn');
  const marked = await d().waitFor(`!document.getElementById('onboard-a11y-granted').hidden`, 8000).then(() => true, () => false);
  const trusted = await d().run(`(done) => window.__TAVRIN_IPC__.invoke('check_accessibility', {}).then(done, (e) => done('error: ' + e))`);
  assert.equal(marked, trusted === true, `check_accessibility: ${trusted}`);
  assert.equal(await shown('onboard-a11y-btn'), !marked);
  await shot('ru-onboarding-step2');
  await click('onboard-next-btn');
  await expectStep(3);
  assert.deepEqual([await shown('onboard-next-btn'), await shown('onboard-finish-btn')], [false, true]);
  assert.equal(await text('onboard-tutorial-s1'), 'Нажмите F5 — начать запись');
  await shot('ru-onboarding-step3');
  await click('onboard-back-btn');
  await expectStep(2);
});

test('left at step 2, it shows at step 2 again after a sign-out and a new sign-in', async () => {
  await click('logout-btn');
  await d().waitFor(`!document.getElementById('auth-step-email').hidden`, 15000);
  await client.signIn(EMAIL, { onboarding: true });
  await expectStep(2);
});

test('English chosen in step 1 renders every step in English, the hotkey lines too', async () => {
  await click('onboard-back-btn');
  await expectStep(1);
  await click('onboard-lang-en');
  await d().waitFor(`document.documentElement.lang === 'en'`, 5000);
  assert.equal(await text('onboard-next-btn'), 'Next');
  assert.equal(await d().eval(`document.getElementById('ui-lang-picker').value`), 'en');
  await shot('en-onboarding-step1');
  await click('onboard-next-btn');
  await expectStep(2);
  assert.equal(await text('onboard-mic-granted'), 'Access granted');
  await shot('en-onboarding-step2');
  await click('onboard-next-btn');
  await expectStep(3);
  assert.deepEqual([await text('onboard-tutorial-s1'), await text('onboard-tutorial-s3')], [
    'Press F5 — start recording',
    'Press F5 again — recording stops and text inserts where your cursor is',
  ]);
  await shot('en-onboarding-step3');
});

test('finish closes it for good: a restart with the stored session does not show it', async () => {
  await click('onboard-finish-btn');
  assert.equal(await shown('onboarding-modal'), false);
  assert.equal(await d().eval(`localStorage.getItem('tavrin_onboarding_done')`), '1');
  await client.quit();
  await client.launch();
  await d().waitFor(`!document.getElementById('app-main').hidden`, 15000);
  await d().waitFor(`document.getElementById('app-version').textContent.startsWith('v')`, 15000);
  await sleep(1000);
  assert.equal(await shown('onboarding-modal'), false);
  assert.equal(await d().eval(`document.documentElement.lang`), 'en');
});
