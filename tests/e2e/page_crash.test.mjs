// The client's page processes killed (SIGKILL) while recording and right after
// the stop press, the client itself left running: the recording is staged
// as soon as the main page has reloaded, the next pending pass sends it, and
// the next hotkey press records anew. The WebDriver session ends with the
// page process, so after the first kill the test sees only what a user
// would: the client's standard error, the data directory, the service and
// the probe's entry. Run by with_dictation_env.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  Client, Probe, control, dataDir, historyEntries, liveSeconds, pendingFiles, pendingMeta, pendingWav,
  playSpeech, pressHotkey, waitUntil, wavSeconds,
} from './dictation_harness.mjs';
import { privateEnv, processTree, sleep } from './driver.mjs';

const EMAIL = 'page.crash@example.org';
const TICK_MS = Number(process.env.TAVRIN_PENDING_TICK_SEC || 60) * 1000;
// The client reloads a page whose process ended at most once in 10 s.
const RELOAD_SPACING_MS = 11000;

let envInfo;
let client;
let probe;
let lastKillAt = 0;

const live = () => join(dataDir(envInfo.env), 'pending', 'recording.live');
const pendingIds = () => pendingFiles(envInfo.env).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));
// What is on disk but not yet in the queue: the live file and stopped recordings.
const unstaged = () => pendingFiles(envInfo.env).filter((f) => f === 'recording.live' || f.startsWith('stopped-'));

// The client's page processes: one that all its windows share, one each
// after their reloads.
function webProcesses() {
  const [clientPid] = client.pids();
  const pids = processTree(clientPid).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[0].endsWith('WebKitWebProcess');
    } catch {
      return false;
    }
  });
  assert.ok(pids.length > 0, `no page process under ${clientPid}`);
  return pids;
}

// Kills the page processes and waits until the main page has come back signed
// in with its listeners installed (the preview ramp is set after them);
// answers the client's output from the kill on.
async function killPageProcess() {
  await sleep(Math.max(0, lastKillAt + RELOAD_SPACING_MS - Date.now()));
  const from = client.output().length;
  for (const pid of webProcesses()) process.kill(pid, 'SIGKILL');
  lastKillAt = Date.now();
  const since = () => client.output().slice(from);
  await waitUntil('the main page back after the kill', () => {
    const out = since();
    const crashed = out.indexOf('[webview] the page process of window `main` crashed\n');
    return crashed >= 0 && out.indexOf('[preview] ramp: ', crashed) >= 0;
  }, 30000).catch(() => assert.fail(`no reload after the kill:\n${since()}`));
  return since;
}

// A press of the hotkey into the probe that starts a recording: its live file appears.
async function pressToRecord() {
  probe.focus();
  pressHotkey();
  await waitUntil('the recording to start', () => existsSync(live()), 15000);
}

// The one recording staged from disk after the reload, without a restart,
// within seconds: its id and seconds. It is a new queued id with nothing left
// unstaged, or, where the reloaded page's first pass was quicker than this
// look, that pass's history record (a "retry" one since `historyBefore`).
async function stagedAfterReload(queuedBefore, historyBefore, output) {
  const found = await waitUntil('the recording staged after the reload', () => {
    if (unstaged().length > 0) return false;
    const ids = pendingIds().filter((id) => !queuedBefore.has(id));
    if (ids.length > 0) return { ids };
    const sent = historyEntries(envInfo.env).slice(historyBefore).filter((e) => e.source === 'retry');
    return sent.length > 0 && { sent };
  }, 10000).catch(() => assert.fail(`${output()}\nqueue: ${pendingFiles(envInfo.env)}`));
  if (found.ids) {
    assert.equal(found.ids.length, 1, `new in the queue: ${JSON.stringify(found.ids)}\n${output()}`);
    return { id: found.ids[0], seconds: wavSeconds(pendingWav(envInfo.env, found.ids[0])) };
  }
  assert.equal(found.sent.length, 1, `sent by a pass: ${JSON.stringify(found.sent)}\n${output()}`);
  return { id: found.sent[0].id, seconds: found.sent[0].duration_sec };
}

// The next automatic pass delivers `id`: a "retry" record with `text` (any
// when undefined), the queue without it. Where the old page may have
// delivered it before the kill (`liveMayHaveDelivered`), its own "live"
// record counts, and the pass only takes it off the queue.
async function deliveredByAPass(id, text, output, { liveMayHaveDelivered = false } = {}) {
  const entry = await waitUntil(`pending ${id} delivered by a pass`, () =>
    !pendingIds().includes(id) && historyEntries(envInfo.env).find((e) => e.id === id), TICK_MS + 30000)
    .catch(() => assert.fail(`still queued: ${JSON.stringify(pendingMeta(envInfo.env, id))}\n${output()}`));
  if (!(liveMayHaveDelivered && entry.source === 'live')) assert.equal(entry.source, 'retry');
  assert.equal(entry.status, 'delivered');
  if (text !== undefined) assert.equal(entry.text_clean, text);
}

// A whole dictation in the page that came back: the hotkey starts a new
// recording, the second press pastes its text into the probe.
async function dictatesAnew(text) {
  await probe.set('');
  await control('DELETE', '/__control/transcripts');
  await control('POST', '/__control/transcripts', { texts: [text] });
  await pressToRecord();
  playSpeech();
  const changes = probe.texts.length;
  pressHotkey();
  assert.equal(await probe.waitForChange(changes, 30000), text);
  await waitUntil('the dictation off the queue', () => pendingIds().length === 0 && unstaged().length === 0, 10000);
}

before(async () => {
  envInfo = privateEnv();
  client = new Client(envInfo.env);
  await client.launch();
  await client.signIn(EMAIL);
  await client.driver.waitFor(`(document.getElementById('app-version')?.textContent ?? '').startsWith('v')`, 30000);
  probe = await Probe.start('Page crash probe');
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-60).join('\n'));
  probe?.stop();
  await client?.driver?.stop();
  envInfo?.cleanup();
});

test('killed while recording: staged at the reload, sent by the next pass, and the next press records anew', async () => {
  const TEXT = 'Запись пережила падение страницы.';
  await control('DELETE', '/__control/transcripts');
  await control('POST', '/__control/transcripts', { texts: [TEXT] });
  const queued = new Set(pendingIds());
  const historyBefore = historyEntries(envInfo.env).length;
  await pressToRecord();
  playSpeech();
  await waitUntil('five seconds in the live file', () => liveSeconds(live()) >= 5, 20000);
  const output = await killPageProcess();
  const { id, seconds } = await stagedAfterReload(queued, historyBefore, output);
  assert.ok(seconds >= 5 && seconds < 20, `${seconds} s staged of a recording of at least 5 s`);
  assert.match(output(), /\[audio\] recording stopped: the main page ended\n/);
  assert.match(output(), /\[recovery\] staging stopped recording \(\d+ B WAV\)\n/);
  await deliveredByAPass(id, TEXT, output);
  await dictatesAnew('Новая запись после перезагрузки.');
});

for (const delayMs of [0, 300]) {
  test(`killed ${delayMs} ms after the stop press: queued once, sent by the next pass`, async () => {
    const TEXT = `Остановлено и не доставлено (${delayMs}).`;
    await control('DELETE', '/__control/transcripts');
    await control('POST', '/__control/transcripts', { texts: [TEXT] });
    await control('DELETE', '/__control/journal');
    const queued = new Set(pendingIds());
    const historyBefore = historyEntries(envInfo.env).length;
    await pressToRecord();
    playSpeech();
    await waitUntil('four seconds in the live file', () => liveSeconds(live()) >= 4, 20000);
    await sleep(Math.max(0, lastKillAt + RELOAD_SPACING_MS - Date.now()));
    pressHotkey();
    await sleep(delayMs);
    const output = await killPageProcess();
    // A quick service lets the old page deliver the text and take the
    // recording off the queue before the kill: then nothing is left to stage,
    // and no pass sends it again.
    const deliveredLive = () => historyEntries(envInfo.env).slice(historyBefore)
      .some((e) => e.source === 'live' && e.text_clean === TEXT);
    await sleep(2000);
    if (deliveredLive() && unstaged().length === 0 && !pendingIds().some((id) => !queued.has(id))) {
      await sleep(TICK_MS + 2000);
      assert.deepEqual(pendingIds().filter((id) => !queued.has(id)), []);
    } else {
      const { id, seconds } = await stagedAfterReload(queued, historyBefore, output);
      assert.ok(seconds >= 4 && seconds < 20, `${seconds} s queued of a recording of at least 4 s`);
      // An upload the old page had begun may have taken the text with it.
      const { requests } = await control('GET', '/__control/journal');
      const uploaded = requests.some((r) => r.method === 'POST' && r.path.startsWith('/transcribe?stream=1&session_id='));
      await deliveredByAPass(id, uploaded ? undefined : TEXT, output, { liveMayHaveDelivered: uploaded });
    }
    const added = historyEntries(envInfo.env).slice(historyBefore);
    assert.equal(added.length, 1, JSON.stringify(added));
    await dictatesAnew(`Снова записываю (${delayMs}).`);
  });
}
