// Dictation through the real client: the hotkey pressed with xdotool while a
// probe window's entry has the focus, speech played into the virtual
// microphone, the text the stand-in service answers pasted into the probe;
// a service that drops the connection leaves the recording queued; a client
// killed while recording recovers the recording at its next start. Run by
// with_dictation_env.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  Client, Probe, control, dataDir, historyEntries, liveSeconds, pendingFiles, pendingMeta, pendingWav,
  playSpeech, pressHotkey, startDictation, waitUntil, wavSeconds,
} from './dictation_harness.mjs';
import { join } from 'node:path';
import { privateEnv, sleep } from './driver.mjs';

const EMAIL = 'dictation.user@example.org';
// The "clean" style of the service leaves this text as it is.
const TRANSCRIPT = 'Привет, TAVRIN: проверка диктовки.';

let envInfo;
let client;
let probe;

// Pending ids: the names of the recordings' metadata files.
const pendingIds = () => pendingFiles(envInfo.env).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));

async function transcribeRequests() {
  const { requests } = await control('GET', '/__control/journal');
  return requests.filter((r) => r.method === 'POST' && r.path.startsWith('/transcribe?stream=1'));
}

before(async () => {
  envInfo = privateEnv();
  client = new Client(envInfo.env);
  await client.launch();
  await client.signIn(EMAIL);
  probe = await Probe.start('Dictation probe');
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-80).join('\n'));
  if (client?.driver) console.error((await client.logLines().catch(() => [])).join('\n'));
  probe?.stop();
  await client?.driver?.stop();
  envInfo?.cleanup();
});

test('a dictation pastes the service text into the focused entry and records it in the history', async () => {
  await control('DELETE', '/__control/journal');
  await control('POST', '/__control/transcripts', { texts: [TRANSCRIPT] });
  await startDictation(client, probe);
  playSpeech();
  const changes = probe.texts.length;
  pressHotkey();

  assert.equal(await probe.waitForChange(changes, 30000), TRANSCRIPT);
  assert.deepEqual(probe.keys, ['ctrl+v'], 'a window of no terminal gets Ctrl+V');
  const entries = await waitUntil('the history record', () => {
    const e = historyEntries(envInfo.env);
    return e.length > 0 && pendingIds().length === 0 && e;
  }, 15000);
  assert.equal(entries.length, 1, JSON.stringify(entries));
  const [entry] = entries;
  // The trim after the append rewrites the line with its keys sorted.
  assert.deepEqual(Object.keys(entry).sort(),
    ['created_at', 'device_label', 'duration_sec', 'id', 'source', 'status', 'style', 'text_clean', 'text_raw']);
  assert.equal(entry.status, 'delivered');
  assert.equal(entry.source, 'live');
  assert.equal(entry.text_raw, TRANSCRIPT);
  assert.equal(entry.text_clean, TRANSCRIPT);
  assert.ok(entry.duration_sec > 0, `duration_sec ${entry.duration_sec}`);
  assert.deepEqual(pendingFiles(envInfo.env), []);
  // The record is the staged recording's, and the one upload carries the
  // dictation's request id.
  const lines = await client.logLines();
  const staged = lines.map((l) => /^\[([0-9a-f]{8})\] staged pending (\S+)$/.exec(l)).find(Boolean);
  assert.ok(staged, lines.join('\n'));
  assert.equal(entry.id, staged[2]);
  assert.ok(lines.includes(`[${staged[1]}] pasted (${[...TRANSCRIPT].length} chars, timedOut=false)`), lines.join('\n'));
  const uploads = await transcribeRequests();
  assert.equal(uploads.length, 1, JSON.stringify(uploads.map((u) => u.path)));
  assert.deepEqual(uploads[0].parts.map((p) => p.name), ['audio', 'postprocess', 'style', 'client_request_id']);
  assert.match(uploads[0].path, new RegExp(`[?&]session_id=${staged[1]}[0-9a-f-]{28}(&|$)`));
  // The recording's bytes crossed through the page extension, not as text.
  assert.equal(await client.driver.eval('typeof window.__TAVRIN_BYTES__'), 'object');
  assert.doesNotMatch(client.output(), /\[webview\] the page extension/);
});

test('a dictation into a terminal arrives through Ctrl+Shift+V', async () => {
  // A terminal's window class; like a terminal, the probe pastes on
  // Ctrl+Shift+V alone.
  const terminal = await Probe.start('Terminal probe', ['--wm-class=gnome-terminal-server,Gnome-terminal', '--terminal']);
  try {
    const text = 'Echo terminal dictation.'; // as the "clean" style leaves it
    await control('POST', '/__control/transcripts', { texts: [text] });
    const logBefore = (await client.logLines()).length;
    await startDictation(client, terminal);
    playSpeech();
    const changes = terminal.texts.length;
    pressHotkey();
    assert.equal(await terminal.waitForChange(changes, 30000), text);
    assert.deepEqual(terminal.keys, ['ctrl+shift+v']);
    const pasted = await client.waitForLog(/^\[[0-9a-f]{8}\] pasted \(/, 15000, logBefore);
    assert.match(pasted, new RegExp(`pasted \\(${text.length} chars, timedOut=false\\)$`));
  } finally {
    terminal.stop();
    await control('DELETE', '/__control/transcripts');
  }
});

test('a service that drops the connection leaves the recording cached, unpasted, with the offline toast', async (t) => {
  await probe.set('unchanged');
  await control('DELETE', '/__control/journal');
  await control('POST', '/__control/transcripts', { texts: ['this text must not arrive'] });
  await control('POST', '/__control/faults', { endpoint: '/transcribe', kind: 'drop', count: 3 });
  const historyBefore = historyEntries(envInfo.env).length;
  const logBefore = (await client.logLines()).length;
  await startDictation(client, probe);
  playSpeech();
  pressHotkey();

  const failed = await client.waitForLog(/^\[[0-9a-f]{8}\] transcribe failed: /, 60000, logBefore);
  const error = failed.replace(/^\[[0-9a-f]{8}\] transcribe failed: /, '');
  t.diagnostic(`the page logged for the drop: "${failed}"`);
  const uploads = await transcribeRequests();
  t.diagnostic(`uploads the service saw: ${uploads.length}`);
  const retried = (await client.logLines()).slice(logBefore).filter((l) => /attempt \d failed \(retryable\)/.test(l));
  t.diagnostic(`retry lines: ${JSON.stringify(retried)}`);
  await control('DELETE', '/__control/faults');
  await control('DELETE', '/__control/transcripts');

  const ids = await waitUntil('the recording marked cached', () => {
    const list = pendingIds();
    return list.length === 1 && pendingMeta(envInfo.env, list[0]).status === 'cached' && list;
  }, 10000).catch(() => pendingIds());
  assert.equal(ids.length, 1, `pending: ${JSON.stringify(pendingFiles(envInfo.env))}`);
  const meta = pendingMeta(envInfo.env, ids[0]);
  assert.equal(meta.status, 'cached', `${JSON.stringify(meta)} after "${error}"`);
  assert.deepEqual(pendingFiles(envInfo.env), [`${ids[0]}.json`, `${ids[0]}.wav`]);
  await waitUntil('the offline toast', async () => (await client.toastText()).includes('Нет связи'), 10000)
    .catch(async () => assert.fail(`toasts: "${await client.toastText()}" after "${error}"`));
  assert.equal(uploads.length, 3, 'three attempts, each dropped');
  assert.equal(probe.text, 'unchanged');
  assert.equal(historyEntries(envInfo.env).length, historyBefore);
});

// Killed this long after the recording started, the restart stages what
// the live file held: everything but at most the last second.
for (const killAfterMs of [1600, 3300]) {
  test(`a client killed ${killAfterMs} ms into a recording stages all but its last second at its next start`, async () => {
    const queued = new Set(pendingIds());
    // Deliveries of what the restart stages fail: the recording stays queued.
    await control('POST', '/__control/faults', { endpoint: '/transcribe', kind: 'status', status: 503, count: 20 });
    await startDictation(client, probe);
    const started = performance.now();
    playSpeech();
    await sleep(Math.max(0, killAfterMs - (performance.now() - started)));
    const live = join(dataDir(envInfo.env), 'pending', 'recording.live');
    const onDisk = liveSeconds(live);
    const recorded = (performance.now() - started) / 1000;
    await client.kill();
    assert.ok(onDisk >= killAfterMs / 1000 - 1.3, `the live file held ${onDisk} s after ${recorded} s`);

    await client.launch();
    await waitUntil('the recovery log line', () => client.output().includes('[recovery] staging orphaned live recording'), 30000)
      .catch(() => assert.fail(`client output:\n${client.output()}`));
    const fresh = await waitUntil('the recovered recording', () => {
      const ids = pendingIds().filter((id) => !queued.has(id));
      return ids.length > 0 && ids;
    }, 10000);
    assert.equal(fresh.length, 1, JSON.stringify(pendingFiles(envInfo.env)));
    assert.ok(pendingFiles(envInfo.env).includes(`${fresh[0]}.wav`));
    assert.ok(!pendingFiles(envInfo.env).includes('recording.live'), 'the live file is gone once staged');
    const seconds = wavSeconds(pendingWav(envInfo.env, fresh[0]));
    assert.ok(seconds >= killAfterMs / 1000 - 1.3, `the recovered recording holds ${seconds} s of ${recorded} s`);
    assert.equal(pendingMeta(envInfo.env, fresh[0]).style, 'clean');
    await control('DELETE', '/__control/faults');
    await client.signIn(EMAIL);
  });
}
