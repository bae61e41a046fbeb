// A client killed (SIGKILL) right after the second hotkey press, or while
// its upload is at the service: after the restart the recording is in the
// pending queue exactly once; a recording
// the user cancelled never comes back. The service refuses every upload, so
// whatever was staged stays queued. TAVRIN_KILL_RECORD_SECONDS sets the
// recording's length; TAVRIN_KILL_CANCEL=1 adds the cancelled cases. Run by
// with_dictation_env.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  Client, Probe, control, dataDir, liveSeconds, pendingFiles, pendingWav, pressHotkey, startDictation, waitUntil,
  wavSeconds,
} from './dictation_harness.mjs';
import { join } from 'node:path';
import { privateEnv, sleep } from './driver.mjs';

const EMAIL = 'kill.after.stop@example.org';
const SECONDS = Number(process.env.TAVRIN_KILL_RECORD_SECONDS ?? 5);
const DELAYS_MS = [0, 50, 100, 200, 400, 1000];

let envInfo;
let client;
let probe;

const live = () => join(dataDir(envInfo.env), 'pending', 'recording.live');
const pendingIds = () => pendingFiles(envInfo.env).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));
// What a start-up still has to stage: the live file and stopped recordings.
const unstaged = () => pendingFiles(envInfo.env).filter((f) => f === 'recording.live' || f.startsWith('stopped-'));

// Signed in with the page's listeners installed (the version shows last).
async function ready() {
  await client.signIn(EMAIL);
  await client.driver.waitFor(`(document.getElementById('app-version')?.textContent ?? '').startsWith('v')`, 30000);
}

// Answers what the killed client wrote and what it left in the queue.
async function killAndRestart() {
  const left = `killed client's last lines:\n${client.output().split('\n').slice(-15).join('\n')}\n` +
    `left in pending/: ${pendingFiles(envInfo.env)}`;
  await client.kill();
  await client.launch();
  await ready();
  // The set-up sequence stages what it finds before the page runs.
  await waitUntil('the start-up to stage what the kill left', () => unstaged().length === 0, 30000)
    .catch(() => assert.fail(`left unstaged: ${unstaged()}\n${client.output()}`));
  return left;
}

// One dictation of SECONDS seconds ended by `end`, the client killed
// `delayMs` after it; answers the ids the restart finds that were not queued
// before. The end waits until the running recording's live file holds it:
// a kill before that is a crash while recording, whose last seconds the
// live file may lack by design.
async function dictateAndKill(end, delayMs) {
  const queued = new Set(pendingIds());
  await startDictation(client, probe);
  await sleep(SECONDS * 1000);
  await waitUntil('the recording in the live file', () => liveSeconds(live()) >= SECONDS - 0.5, 20000);
  await end();
  await sleep(delayMs);
  const left = await killAndRestart();
  const fresh = pendingIds().filter((id) => !queued.has(id));
  return { fresh, why: `${left}\nafter the restart:\n${client.output()}` };
}

before(async () => {
  envInfo = privateEnv();
  await control('POST', '/__control/faults', { endpoint: '/transcribe', kind: 'status', status: 503, count: 100000 });
  client = new Client(envInfo.env);
  await client.launch();
  await ready();
  probe = await Probe.start('Kill probe');
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-60).join('\n'));
  probe?.stop();
  await client?.driver?.stop();
  envInfo?.cleanup();
});

for (const delay of DELAYS_MS) {
  test(`a ${SECONDS} s recording killed ${delay} ms after the stop press is queued once`, async () => {
    const { fresh, why } = await dictateAndKill(async () => pressHotkey(), delay);
    assert.equal(fresh.length, 1, `new in the queue: ${JSON.stringify(fresh)}\n${why}`);
    const seconds = wavSeconds(pendingWav(envInfo.env, fresh[0]));
    assert.ok(seconds >= SECONDS - 0.5 && seconds < SECONDS + 15, `${seconds} s queued for ${SECONDS} s spoken`);
  });
}

// The first upload goes out while the recording is being staged: a kill
// once it is at the service (held there) still leaves the recording queued once.
test(`a ${SECONDS} s recording killed while its upload is at the service is queued once`, async () => {
  await control('DELETE', '/__control/faults');
  await control('POST', '/__control/faults', { endpoint: '/transcribe', kind: 'hang', delay_ms: 20000 });
  await control('POST', '/__control/faults', { endpoint: '/transcribe', kind: 'status', status: 503, count: 100000 });
  await control('DELETE', '/__control/journal');
  const atService = async () => {
    const { requests } = await control('GET', '/__control/journal');
    return requests.some((r) => r.method === 'POST' && r.path.startsWith('/transcribe?stream=1&session_id='));
  };
  const { fresh, why } = await dictateAndKill(async () => {
    pressHotkey();
    await waitUntil('the upload at the service', atService, 20000);
  }, 0);
  assert.equal(fresh.length, 1, `new in the queue: ${JSON.stringify(fresh)}\n${why}`);
  const seconds = wavSeconds(pendingWav(envInfo.env, fresh[0]));
  assert.ok(seconds >= SECONDS - 0.5 && seconds < SECONDS + 15, `${seconds} s queued for ${SECONDS} s spoken`);
});

if (process.env.TAVRIN_KILL_CANCEL === '1') {
  const cancel = () => client.driver.eval(`(window.__TAVRIN_IPC__.dispatch('overlay-cancel', {}), true)`);
  for (const delay of DELAYS_MS) {
    test(`a cancelled recording killed ${delay} ms after the cancel never comes back`, async () => {
      const { fresh, why } = await dictateAndKill(cancel, delay);
      assert.deepEqual(fresh, [], why);
    });
  }
}
