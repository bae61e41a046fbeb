// The sound server killed (SIGKILL) while a dictation records, as when
// PulseAudio or PipeWire restarts: the dictation stops as a second press
// would, the user is told, and everything recorded until then is delivered
// at once. Run by with_dictation_env.sh, which leaves the private
// PulseAudio's process id in TAVRIN_PULSE_PID.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import {
  Client, Probe, control, dataDir, historyEntries, liveSeconds, pendingFiles, playSpeech, startDictation, waitUntil,
} from './dictation_harness.mjs';
import { privateEnv } from './driver.mjs';

const EMAIL = 'mic.lost@example.org';
const PULSE_PID = Number(process.env.TAVRIN_PULSE_PID);
// The virtual microphone: 16-bit mono at 16 kHz (with_dictation_env.sh).

let envInfo;
let client;
let probe;

const live = () => join(dataDir(envInfo.env), 'pending', 'recording.live');

before(async () => {
  assert.ok(PULSE_PID > 0, 'TAVRIN_PULSE_PID is not set (run under with_dictation_env.sh)');
  envInfo = privateEnv();
  client = new Client(envInfo.env);
  await client.launch();
  await client.signIn(EMAIL);
  probe = await Probe.start('Microphone probe');
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-60).join('\n'));
  if (client?.driver) console.error((await client.logLines().catch(() => [])).join('\n'));
  probe?.stop();
  await client?.driver?.stop();
  envInfo?.cleanup();
});

test('the sound server killed while recording: the dictation stops, the user is told, and all of it is delivered', async () => {
  const TEXT = 'Микрофон пропал, запись дошла.';
  await control('POST', '/__control/transcripts', { texts: [TEXT] });
  await probe.set('');
  const outputBefore = client.output().length;
  const pressedAt = Date.now(); // the recording cannot begin before the press
  await startDictation(client, probe);
  const linesBefore = (await client.logLines()).length;
  playSpeech();
  // Past the live file's first seconds, so that a loss of the rest shows.
  await waitUntil('seven seconds in the live file', () => liveSeconds(live()) >= 7, 30000);
  const changes = probe.texts.length;
  process.kill(PULSE_PID, 'SIGKILL');
  const killedAt = Date.now();

  await client.waitForLog(/^microphone lost — stopping the recording$/, 10000, linesBefore)
    .catch(async () => assert.fail(`no reaction:\n${client.output().slice(outputBefore)}\n` +
      `${(await client.logLines()).slice(linesBefore).join('\n')}`));
  await waitUntil('the toast', async () => (await client.toastText()).includes('Микрофон отключён'), 5000)
    .catch(async () => assert.fail(`toasts: "${await client.toastText()}"`));
  assert.equal(await probe.waitForChange(changes, 30000), TEXT);
  await client.driver.waitFor(`document.querySelector('#status')?.className === 'status status--idle'`, 5000);
  const [entry, ...more] = await waitUntil('the history record', () => {
    const list = historyEntries(envInfo.env);
    return list.length > 0 && list;
  }, 10000);
  assert.deepEqual(more, []);
  assert.equal(entry.source, 'live');
  // duration_sec counts the WAV's samples at its header's rate.
  const seconds = entry.duration_sec;
  const recorded = (killedAt - pressedAt) / 1000;
  assert.ok(seconds >= 7 && seconds <= recorded, `${seconds} s delivered of at most ${recorded} s recorded`);
  const output = client.output().slice(outputBefore);
  assert.equal(output.split('\n').filter((l) => l.startsWith('audio input stream error: ')).length, 1, output);
  await waitUntil('nothing left on disk to stage', () => pendingFiles(envInfo.env).length === 0, 10000)
    .catch(() => assert.fail(`pending/: ${pendingFiles(envInfo.env)}`));
});
