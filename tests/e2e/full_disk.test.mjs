// A full disk through the real client: its data directory is a small tmpfs,
// filled up but for a little room, so that the first recording's live file
// takes a piece of it and then every write is refused. With the service
// failing, the recordings are held in memory and the user is told once, with
// the cause, that recordings cannot be kept on disk; no later recording
// replaces the piece the disk kept. Once the service answers, the manual
// retry delivers them and the pieces go; a recording delivered live goes
// too; after a restart nothing is sent again, and the queue entry and the
// history stored before the disk filled are as they were. Run by
// with_dictation_env.sh through with_tmpfs.sh (root, to mount the tmpfs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, statfsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  Client, Probe, control, dataDir, pendingFiles, playSpeech, pressHotkey, startDictation, waitUntil,
} from './dictation_harness.mjs';
import { privateEnv, sleep } from './driver.mjs';

const EMAIL = 'full.disk@example.org';
const TICK_MS = Number(process.env.TAVRIN_PENDING_TICK_SEC || 60) * 1000;
const ROOM = 128 * 1024; // left free for the first live file
const DISK_TITLE = 'Записи не сохраняются на диск';
const CAUSE = 'Нет места на диске';
const HISTORY_TITLE = 'История не сохраняется';
const STORED_ID = '1700000000000-000000000';
const TEXTS = ['Первая запись дошла.', 'Вторая запись дошла.', 'Сохранённая запись дошла.'];
const LIVE_TEXT = 'Живая запись вставлена.';

let envInfo;
let client;
let probe;
let mounted = null;
let stored; // the queue entry and history written before the disk filled

const pendingDir = () => join(dataDir(envInfo.env), 'pending');
const leftovers = () => pendingFiles(envInfo.env).filter((f) => f === 'recording.live' || f.startsWith('stopped-'));
const snapshot = (names) => Object.fromEntries(names.map((n) => [n, readFileSync(join(dataDir(envInfo.env), n)).toString('base64')]));
const finalUploads = async () => (await control('GET', '/__control/journal')).requests
  .filter((r) => r.method === 'POST' && r.path.startsWith('/transcribe') && !r.path.includes('preview=1')).length;
const toasts = () => client.toastText();
const count = (text, part) => text.split(part).length - 1;

// Fills the tmpfs until `room` bytes are free.
let fillers = 0;
function fill(room) {
  const { bavail, bsize } = statfsSync(mounted);
  const bytes = Number(bavail) * Number(bsize) - room;
  if (bytes > 0) execFileSync('fallocate', ['-l', String(bytes), join(mounted, `filler-${fillers++}`)]);
}

// A 16 kHz mono WAV of `seconds` of a quiet tone.
function toneWav(seconds) {
  const samples = 16000 * seconds;
  const b = Buffer.alloc(44 + 2 * samples);
  b.write('RIFF', 0, 'latin1'); b.writeUInt32LE(36 + 2 * samples, 4); b.write('WAVEfmt ', 8, 'latin1');
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(32000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36, 'latin1');
  b.writeUInt32LE(2 * samples, 40);
  for (let i = 0; i < samples; i++) b.writeInt16LE(Math.round(3000 * Math.sin(i / 8)), 44 + 2 * i);
  return b;
}

// The entries stored before the disk filled: a cached queue entry, and a
// history of exactly one tmpfs page, so that any append needs a new one.
// The entry's time is ahead: the retry sends it after the held recordings,
// so that its removal frees no room before their history appends.
function seed() {
  const dir = dataDir(envInfo.env);
  mkdirSync(join(dir, 'pending'), { recursive: true, mode: 0o700 });
  mkdirSync(join(dir, 'history'), { recursive: true, mode: 0o700 });
  const wav = toneWav(2);
  writeFileSync(join(dir, 'pending', `${STORED_ID}.wav`), wav, { mode: 0o600 });
  writeFileSync(join(dir, 'pending', `${STORED_ID}.json`), JSON.stringify({
    id: STORED_ID, style: 'clean', created_at: Date.now() + 86400000, retry_count: 1, last_tried_at: 1700000000500,
    last_error: 'Error: 503: {"error":"warming up"}', wav_bytes: wav.length, status: 'cached',
    duration_seconds: null, target_window: null,
  }, null, 2), { mode: 0o600 });
  const line = (text) => `${JSON.stringify({
    created_at: Date.now(), device_label: '', duration_sec: 1, id: 'earlier', source: 'live', status: 'delivered',
    style: 'clean', text_clean: text, text_raw: 'x',
  })}\n`;
  const pad = 4096 - line('').length;
  writeFileSync(join(dir, 'history', 'history.jsonl'), line('x'.repeat(pad)), { mode: 0o600 });
  return [`pending/${STORED_ID}.wav`, `pending/${STORED_ID}.json`, 'history/history.jsonl'];
}

// One dictation of about `seconds` seconds into the probe.
async function dictate(seconds) {
  await startDictation(client, probe);
  const started = Date.now();
  while (Date.now() - started < seconds * 1000) playSpeech();
  pressHotkey();
}

async function ready() {
  await client.signIn(EMAIL);
  await client.driver.waitFor(`(document.getElementById('app-version')?.textContent ?? '').startsWith('v')`, 30000);
}

before(async () => {
  envInfo = privateEnv();
  mounted = dataDir(envInfo.env);
  mkdirSync(mounted, { recursive: true });
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=24m,mode=0700', 'tmpfs', mounted]);
  stored = snapshot(seed());
  await control('POST', '/__control/faults', { endpoint: '/transcribe', kind: 'status', status: 503, body: { error: 'warming up' }, count: 100000 });
  client = new Client(envInfo.env);
  await client.launch();
  await ready();
  probe = await Probe.start('Full disk probe');
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-60).join('\n'));
  if (client?.driver) console.error((await client.logLines().catch(() => [])).slice(-120).join('\n'));
  probe?.stop();
  await client?.driver?.stop();
  if (mounted) execFileSync('umount', ['-l', mounted]);
  envInfo?.cleanup();
});

test('with the service failing, recordings the full disk refuses are held in memory and the cause told once', async () => {
  fill(ROOM);
  const before = (await client.logLines()).length;
  await dictate(8);
  await client.waitForLog(/^\[[0-9a-f]{8}\] transcribe failed: /, 60000, before);
  await sleep(1000);
  let shown = await toasts();
  // The failure's own toast, as for a queued recording, beside the disk's refusal.
  assert.ok(shown.includes('Ошибка расшифровки'), shown);
  assert.ok(shown.includes(DISK_TITLE) && shown.includes(CAUSE), shown);
  assert.ok((await client.logLines()).slice(before).some((l) => /^\[[0-9a-f]{8}\] held in memory as memory-/.test(l)));
  // What the disk took of the live file stays, as a piece of the recording.
  const pieces = leftovers();
  console.error(`left in pending/ after the first recording: ${pendingFiles(envInfo.env).map((f) => `${f} (${readFileSync(join(pendingDir(), f)).length} B)`)}`);
  assert.equal(pieces.length, 1, JSON.stringify(pendingFiles(envInfo.env)));
  assert.match(pieces[0], /^stopped-\d+-\d{9}\.piece\.live$/);
  const piece = readFileSync(join(pendingDir(), pieces[0]));
  assert.ok(piece.length > 12 + 2 * 16000 && piece.length <= 12 + ROOM, `piece of ${piece.length} B`);
  await waitUntil('the badge counting the held recording', async () =>
    (await client.driver.eval(`document.getElementById('pending-badge')?.textContent`)) === 'В очереди: 2', 10000);

  // A second recording neither replaces the piece nor tells the cause again.
  const second = (await client.logLines()).length;
  await dictate(3);
  await client.waitForLog(/^\[[0-9a-f]{8}\] transcribe failed: /, 60000, second);
  shown = await toasts();
  assert.equal(count(shown, DISK_TITLE), 1, shown);
  assert.deepEqual(leftovers(), pieces);
  assert.deepEqual(readFileSync(join(pendingDir(), pieces[0])), piece);
  await waitUntil('the badge counting both', async () =>
    (await client.driver.eval(`document.getElementById('pending-badge')?.textContent`)) === 'В очереди: 3', 10000);
  // The stored entries are as they were, though the page tried to update them.
  assert.deepEqual(snapshot(Object.keys(stored)), stored);
});

test('once the service answers, the retry delivers the held recordings; nothing delivered is sent again, also after a restart', async () => {
  await control('DELETE', '/__control/faults');
  await control('POST', '/__control/transcripts', { texts: TEXTS });
  const before = (await client.logLines()).length;
  // The delivery ends beside the overlay's fade; the retry waits for no recording.
  await client.driver.waitFor(`document.getElementById('status').classList.contains('status--idle')`, 10000);
  await client.driver.eval(`(document.getElementById('pending-retry-btn').click(), true)`);
  for (const re of [/^pending memory-\d+-1 delivered /, /^pending memory-\d+-2 delivered /, new RegExp(`^pending ${STORED_ID} delivered `)]) {
    await client.waitForLog(re, 60000, before);
  }
  const shown = await toasts();
  assert.equal(count(shown, HISTORY_TITLE), 1, shown);
  assert.ok(shown.includes(CAUSE), shown);
  await waitUntil('the pieces released', () => leftovers().length === 0, 10000)
    .catch(() => assert.fail(`pending: ${JSON.stringify(pendingFiles(envInfo.env))}`));
  assert.deepEqual(pendingFiles(envInfo.env), []);

  // A recording delivered live while the disk is full: pasted, its piece gone.
  fill(ROOM);
  await control('POST', '/__control/transcripts', { texts: [LIVE_TEXT] });
  await probe.set('');
  const live = (await client.logLines()).length;
  await dictate(8);
  await client.waitForLog(/^\[[0-9a-f]{8}\] pasted /, 60000, live);
  await waitUntil('the text pasted into the probe', () => probe.text === LIVE_TEXT, 5000)
    .catch(() => assert.fail(`probe: "${probe.text}"`));
  await waitUntil('its piece released', () => leftovers().length === 0, 10000)
    .catch(() => assert.fail(`pending: ${JSON.stringify(pendingFiles(envInfo.env))}`));

  // Nothing comes back at the next start.
  const sent = await finalUploads();
  await client.quit();
  await client.launch();
  await ready();
  await sleep(2 * TICK_MS + 5000);
  assert.equal(await finalUploads(), sent, 'uploads after the restart');
  assert.deepEqual(pendingFiles(envInfo.env), []);
  assert.equal(probe.text, LIVE_TEXT);
  // The history stored before is whole, and no refused append left a torn line.
  const history = readFileSync(join(dataDir(envInfo.env), 'history', 'history.jsonl'));
  assert.equal(history.subarray(0, 4096).toString('base64'), stored['history/history.jsonl']);
  for (const line of history.toString('utf8').split('\n').filter(Boolean)) JSON.parse(line);
});
