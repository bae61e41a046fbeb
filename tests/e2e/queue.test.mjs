// Queued recordings and the live preview through the real client: a dictation
// that failed offline waits in the queue as cached and is delivered by the
// chip's retry button; the chip window is up while a delivery runs and shows
// the queue; a recording restored after kill -9 is delivered by the next
// pending tick; while recording, the overlay's line follows the previews. Run
// by with_dictation_env.sh; TAVRIN_PENDING_TICK_SEC is the client's pending
// tick period.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import {
  Client, Probe, control, dataDir, historyEntries, liveSeconds, pendingFiles, pendingMeta, playSpeech,
  pressHotkey, startDictation, waitUntil,
} from './dictation_harness.mjs';
import { privateEnv } from './driver.mjs';

const EMAIL = 'queue.user@example.org';
const TICK_MS = Number(process.env.TAVRIN_PENDING_TICK_SEC || 60) * 1000;
const CHIP_TITLE = 'ТАВРИН Queue';
// The "clean" style of the service leaves these texts as they are.
const OFFLINE_TEXT = 'Текст, который ждал связи.';
const LIVE_TEXT = 'Вторая запись дошла сразу.';
const RESTORED_TEXT = 'Восстановленная запись доставлена.';

let envInfo;
let client;
let probe;

const xdotool = (...args) => execFileSync('xdotool', args).toString().trim();
function chipWindow() {
  try {
    return xdotool('search', '--name', `^${CHIP_TITLE}$`).split('\n').filter(Boolean)[0] ?? null;
  } catch {
    return null;
  }
}
function mapped(id) {
  try {
    return /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', id], { stdio: ['ignore', 'pipe', 'ignore'] }).toString());
  } catch {
    return false;
  }
}
const chipMapped = () => {
  const id = chipWindow();
  return id !== null && mapped(id);
};

const pendingIds = () => pendingFiles(envInfo.env).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));
const clipboard = () => execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env: envInfo.env }).toString();
const logSince = async (n) => (await client.logLines()).slice(n);
// The chip page's render lines, which reach the main page's log as chip-log.
const chipRenders = (lines) => lines.filter((l) => /^\[chip \+\d+ms\] render → /.test(l)).map((l) => l.replace(/^\[chip \+\d+ms\] /, ''));

async function dictate() {
  await startDictation(client, probe);
  playSpeech();
  pressHotkey();
}

before(async () => {
  envInfo = privateEnv();
  client = new Client(envInfo.env);
  await client.launch();
  await client.signIn(EMAIL);
  probe = await Probe.start('Queue probe');
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-60).join('\n'));
  if (client?.driver) console.error((await client.logLines().catch(() => [])).slice(-150).join('\n'));
  probe?.stop();
  await client?.driver?.stop();
  envInfo?.cleanup();
});

test('while recording, the overlay line follows the previews sent under the recording\'s id', async () => {
  // The window lane: each preview's text replaces the line.
  await control('POST', '/__control/preview-config', { incremental_enabled: false });
  // The configuration reaches the page with the refresh of a start; this one
  // only picks it up.
  await dictate();
  await client.waitForLog(/^\[[0-9a-f]{8}\] pasted /, 30000);
  await control('DELETE', '/__control/journal');
  await control('POST', '/__control/preview-texts', { texts: ['первый взгляд', 'второй взгляд', 'третий взгляд', 'четвёртый взгляд'] });
  await control('POST', '/__control/transcripts', { texts: [LIVE_TEXT] });
  const before = (await client.logLines()).length;
  await startDictation(client, probe);
  const started = Date.now();
  while (Date.now() - started < 10000) playSpeech();
  pressHotkey();
  await client.waitForLog(/^\[[0-9a-f]{8}\] pasted /, 30000, before);

  const lines = await logSince(before);
  const staged = lines.map((l) => /^\[([0-9a-f]{8})\] staged pending /.exec(l)).find(Boolean);
  assert.ok(staged, lines.join('\n'));
  // What the page showed in the overlay's line, in order.
  const shown = lines.map((l) => /^partial #\d+: "(.*)" \(\d+ chars\)$/.exec(l)).filter(Boolean).map((m) => m[1]);
  const changes = shown.filter((t, i) => i === 0 || t !== shown[i - 1]).length;
  assert.ok(changes >= 2, `overlay line changes: ${JSON.stringify(shown)}\n${lines.join('\n')}`);
  assert.ok(shown.every((t) => t.endsWith('взгляд') || t.startsWith('received ')), JSON.stringify(shown));

  const { requests } = await control('GET', '/__control/journal');
  const previews = requests.filter((r) => r.method === 'POST' && r.path.startsWith('/transcribe?preview=1'));
  // A tick whose snapshot was still on its way at the stop sends its preview
  // after it, when the dictation has no request id any more: without one.
  const during = previews.filter((p) => /[?&]session_id=/.test(p.path));
  assert.ok(during.length >= 2, JSON.stringify(requests.map((r) => r.path)));
  for (const p of during) assert.match(p.path, new RegExp(`[?&]session_id=${staged[1]}[0-9a-f-]{28}(&|$)`));
  for (const p of previews) assert.deepEqual(p.parts.map((part) => part.name), ['audio', 'postprocess']);
  assert.equal(probe.text.endsWith(LIVE_TEXT), true, probe.text);
  await control('DELETE', '/__control/preview-texts');
});

test('a dictation that failed offline stays queued as cached; automatic passes leave it alone', async () => {
  await probe.set('unchanged');
  await control('POST', '/__control/transcripts', { texts: [OFFLINE_TEXT] });
  // Three attempts, each dropped: the service is unreachable.
  await control('POST', '/__control/faults', { endpoint: '/transcribe', kind: 'drop', count: 3 });
  const before = (await client.logLines()).length;
  await dictate();
  await client.waitForLog(/^\[[0-9a-f]{8}\] transcribe failed: /, 60000, before);
  await control('DELETE', '/__control/faults');
  // The dropped uploads never took the text: it waits for the retry below.
  await control('DELETE', '/__control/transcripts');
  const [id] = await waitUntil('the recording marked cached', () => {
    const list = pendingIds();
    return list.length === 1 && pendingMeta(envInfo.env, list[0]).status === 'cached' && list;
  }, 10000);
  // Its record says why it waits and how long it is.
  const meta = pendingMeta(envInfo.env, id);
  assert.ok(meta.duration_seconds > 0, JSON.stringify(meta));
  assert.ok(typeof meta.last_error === 'string' && meta.last_error !== '', JSON.stringify(meta));
  // The service answers again, but a pending tick sends only "pending" recordings.
  const skipped = `retryPending skipping cached item ${id.slice(0, 8)} (manual retry only)`;
  await client.waitForLog(new RegExp(`^${skipped.replace(/[()]/g, '\\$&')}$`), TICK_MS + 15000, before);
  assert.deepEqual(pendingIds(), [id]);
  assert.equal(probe.text, 'unchanged');
});

test('the chip window is up while a delivery runs, then shows the queue', async () => {
  assert.equal(pendingIds().length, 1, 'the cached recording of the test before');
  await probe.set('');
  // The next delivery's upload is held for six seconds.
  await control('POST', '/__control/faults', { endpoint: '/transcribe', kind: 'hang', delay_ms: 6000, count: 1 });
  await control('POST', '/__control/transcripts', { texts: [LIVE_TEXT] });
  const before = (await client.logLines()).length;
  await dictate();
  await client.waitForLog(/^\[[0-9a-f]{8}\] staged pending /, 15000, before);
  await waitUntil('the chip window mapped during the delivery', chipMapped, 5000);
  await waitUntil('the chip showing the delivery', async () =>
    chipRenders(await logSince(before)).some((l) => l.startsWith('render → state="processing" text="обрабатываю..."')), 5000);
  assert.ok(!(await logSince(before)).some((l) => /^\[[0-9a-f]{8}\] pasted /.test(l)), 'still delivering');
  await client.waitForLog(/^\[[0-9a-f]{8}\] pasted /, 30000, before);
  await waitUntil('the text pasted into the probe', () => probe.text === LIVE_TEXT, 5000)
    .catch(() => assert.fail(`probe: "${probe.text}"`));
  // Once the delivery is over the chip shows the cached recording that waits.
  await waitUntil('the chip showing the queue', async () =>
    chipRenders(await logSince(before)).at(-1) === 'render → state="cached" text="1 запись в очереди" inflight=0(proc=0,done=0) entries=1', 10000)
    .catch(async () => assert.fail(chipRenders(await logSince(before)).join('\n')));
  assert.ok(chipMapped(), 'the chip stays up while a recording is queued');
});

test('the chip\'s retry button delivers the cached recording to the clipboard and the history', async () => {
  const [id] = pendingIds();
  const historyBefore = historyEntries(envInfo.env).length;
  const lines = await client.logLines();
  const before = lines.length;
  // The billing row's refreshes log the seconds used; the queued delivery is counted by the service.
  const usedOf = (line) => Number(/^billing UI: plan=\w+ used=([\d.]+)s\//.exec(line)?.[1] ?? Number.NaN);
  const usedBefore = usedOf(lines.findLast((l) => !Number.isNaN(usedOf(l))) ?? '');
  await control('POST', '/__control/transcripts', { texts: [OFFLINE_TEXT] });
  // The retry button sits at the right end of the chip.
  const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', chipWindow()).split('\n').map((l) => l.split('=')));
  xdotool('mousemove', '--sync', String(Number(g.X) + Number(g.WIDTH) - 50), String(Number(g.Y) + Math.round(Number(g.HEIGHT) / 2)));
  xdotool('click', '1');
  await client.waitForLog(/^chip retry-all requested \(manual — includes cached\)$/, 10000, before);
  await client.waitForLog(new RegExp(`^pending ${id} delivered \\(${[...OFFLINE_TEXT].length} chars\\)$`), 30000, before);
  await waitUntil('the queue emptied', () => pendingFiles(envInfo.env).length === 0, 10000)
    .catch(() => assert.fail(`pending: ${JSON.stringify(pendingFiles(envInfo.env))}`));
  assert.equal(clipboard(), OFFLINE_TEXT);
  const added = historyEntries(envInfo.env).slice(historyBefore);
  assert.equal(added.length, 1, JSON.stringify(added));
  assert.equal(added[0].id, id);
  assert.equal(added[0].source, 'retry');
  assert.equal(added[0].status, 'delivered');
  assert.equal(added[0].text_clean, OFFLINE_TEXT);
  assert.ok((await client.toastText()).includes('Отложенный текст готов'), await client.toastText());
  // The plan card is redrawn with the delivered recording counted, without a new dictation.
  assert.ok(!Number.isNaN(usedBefore), 'a billing refresh before the retry');
  await waitUntil('the billing row redrawn with the delivery counted',
    async () => (await logSince(before)).some((l) => usedOf(l) > usedBefore), 15000);
  // Never pasted: the text is on the clipboard only.
  assert.equal(probe.text, LIVE_TEXT);
  await waitUntil('the chip hidden with nothing to show', () => !chipMapped(), 10000);
});

test('a recording restored after kill -9 is delivered by the next pending tick', async () => {
  // The first pass after the restart finds the service failing.
  await control('POST', '/__control/faults', { endpoint: '/transcribe', kind: 'status', status: 503, body: { error: 'warming up' }, count: 1000 });
  await startDictation(client, probe);
  playSpeech();
  const live = join(dataDir(envInfo.env), 'pending', 'recording.live');
  await waitUntil('the speech in the live file', () => liveSeconds(live) >= 3, 15000)
    .catch(() => assert.fail(`live file: ${liveSeconds(live)} s`));
  await client.kill();

  await client.launch();
  await client.signIn(EMAIL);
  const [id] = await waitUntil('the restored recording', () => {
    const list = pendingIds();
    return list.length === 1 && list;
  }, 30000);
  assert.equal(pendingMeta(envInfo.env, id).status ?? 'pending', 'pending');
  await client.waitForLog(new RegExp(`^pending retry ${id} failed: Error: 503: `), 30000);
  await control('DELETE', '/__control/faults');
  await control('POST', '/__control/transcripts', { texts: [RESTORED_TEXT] });
  await client.waitForLog(new RegExp(`^pending ${id} delivered \\(${[...RESTORED_TEXT].length} chars\\)$`), TICK_MS + 30000);
  await waitUntil('the queue emptied', () => pendingFiles(envInfo.env).length === 0, 10000)
    .catch(() => assert.fail(`pending: ${JSON.stringify(pendingFiles(envInfo.env))}`));
  assert.equal(clipboard(), RESTORED_TEXT);
  const records = historyEntries(envInfo.env).filter((e) => e.id === id);
  assert.equal(records.length, 1, JSON.stringify(records));
  assert.equal(records[0].source, 'retry');
  assert.equal(records[0].status, 'delivered');
  assert.equal(records[0].text_clean, RESTORED_TEXT);
});
