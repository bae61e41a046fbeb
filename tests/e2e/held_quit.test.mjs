// Quitting while recordings are held in memory because the disk refused
// them (the data directory on a small tmpfs, filled up): the tray's Quit
// asks first, in the interface language, how many would be lost; "cancel"
// keeps the client, "quit anyway" ends it with one line per recording lost;
// what the disk kept of such a recording (its piece) is delivered at the
// next start marked incomplete. SIGTERM with a held recording tries the
// disk once more: with space freed before the signal, the recording is kept
// whole and delivered after the restart. Run by with_dictation_env.sh
// through with_tmpfs.sh (root, to mount the tmpfs) beside trayer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statfsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Client, Probe, childrenOf, control, dataDir, historyEntries, pendingFiles, pendingMeta, playSpeech, pressHotkey,
  startDictation, waitUntil, wavSeconds,
} from './dictation_harness.mjs';
import { privateEnv, screenshot, sleep } from './driver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const EMAIL = 'held.quit@example.org';
const ROOM = 128 * 1024; // the first live file takes a piece of it
const PIECE_TEXT = 'Начало записи дошло.';
const WHOLE_TEXT = 'Запись дошла целиком.';

let envInfo;
let exitFile;
let client;
let probe;
let mounted = null;
let fillers = 0;

const xdotool = (...args) => execFileSync('xdotool', args).toString().trim();
const pendingDir = () => join(dataDir(envInfo.env), 'pending');
const pieces = () => pendingFiles(envInfo.env).filter((f) => f.endsWith('.piece.live'));
const queuedIds = () => pendingFiles(envInfo.env).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));
const dialogShown = `!!document.getElementById('quit-confirm')`;
const dialogText = () => client.driver.eval(`document.getElementById('quit-confirm')?.textContent ?? ''`);
const click = (selector) => client.driver.eval(`(document.querySelector(${JSON.stringify(selector)}).click(), true)`);

// Fills the tmpfs until `room` bytes are free.
function fill(room) {
  const { bavail, bsize } = statfsSync(mounted);
  const bytes = Number(bavail) * Number(bsize) - room;
  if (bytes > 0) execFileSync('fallocate', ['-l', String(bytes), join(mounted, `filler-${fillers++}`)]);
}

function freeSpace() {
  for (const f of readdirSync(mounted)) if (f.startsWith('filler-')) rmSync(join(mounted, f));
}

function iconCentre() {
  const tree = execFileSync('xwininfo', ['-root', '-tree']).toString();
  const line = tree.split('\n').find((l) => l.includes('("tavrin-main" "tavrin-main")'));
  const m = line?.match(/(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/);
  return m ? { x: Number(m[3]) + Math.floor(Number(m[1]) / 2), y: Number(m[4]) + Math.floor(Number(m[2]) / 2) } : null;
}

function shownWindows() {
  try {
    return xdotool('search', '--onlyvisible', '--class', '^Tavrin$').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// The tray menu's last item: "Выход" / "Quit".
async function trayQuit() {
  const icon = await waitUntil('the tray icon', () => iconCentre(), 30000);
  const shown = shownWindows();
  xdotool('mousemove', String(icon.x), String(icon.y), 'click', '3');
  await waitUntil('the menu', () => shownWindows().some((id) => !shown.includes(id)), 30000);
  await sleep(300);
  xdotool('key', 'Up', 'Return');
}

function clientPid() {
  const [script] = client.pids();
  const [pid] = childrenOf(script);
  assert.ok(pid, 'the client process');
  return pid;
}

async function launch() {
  rmSync(exitFile, { force: true });
  await client.launch();
  await client.signIn(EMAIL);
  await client.driver.waitFor(`(document.getElementById('app-version')?.textContent ?? '').startsWith('v')`, 30000);
}

async function exitStatus(what) {
  await waitUntil(`the client to exit (${what})`, () => existsSync(exitFile), 30000)
    .catch(() => assert.fail(`still running after ${what}:\n${client.output().split('\n').slice(-30).join('\n')}`));
  const status = readFileSync(exitFile, 'utf8').trim();
  const output = client.output();
  await client.driver.stop();
  return { status, output };
}

// One dictation of about `seconds` seconds into the probe, which the
// failing service leaves held in memory by the full disk.
async function dictateHeld(seconds) {
  const before = (await client.logLines()).length;
  await startDictation(client, probe);
  const started = Date.now();
  while (Date.now() - started < seconds * 1000) playSpeech();
  pressHotkey();
  await client.waitForLog(/^\[[0-9a-f]{8}\] held in memory as memory-/, 60000, before);
  await client.waitForLog(/^\[[0-9a-f]{8}\] transcribe failed: /, 60000, before);
  await client.driver.waitFor(`document.getElementById('status').classList.contains('status--idle')`, 10000);
}

async function setLang(lang) {
  await client.driver.eval(`(() => {
    const picker = document.getElementById('ui-lang-picker');
    picker.value = '${lang}';
    picker.dispatchEvent(new Event('change'));
    return true;
  })()`);
  await client.driver.waitFor(`document.documentElement.lang === '${lang}'`, 10000);
}

before(async () => {
  envInfo = privateEnv();
  exitFile = join(envInfo.root, 'exit-status');
  envInfo.env.TAVRIN_REAL_BINARY = process.env.TAVRIN_BINARY;
  envInfo.env.TAVRIN_EXIT_FILE = exitFile;
  mounted = dataDir(envInfo.env);
  mkdirSync(mounted, { recursive: true });
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=24m,mode=0700', 'tmpfs', mounted]);
  client = new Client(envInfo.env, { binary: join(here, 'exit_status.sh') });
  probe = await Probe.start('Held quit probe');
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-60).join('\n'));
  if (client?.driver) console.error((await client.logLines().catch(() => [])).slice(-80).join('\n'));
  probe?.stop();
  await client?.driver?.stop();
  if (mounted) execFileSync('umount', ['-l', mounted]);
  envInfo?.cleanup();
});

test('the tray Quit with a held recording asks in the interface language; "quit anyway" logs the loss; the piece the disk kept comes back marked incomplete', async () => {
  await launch();
  await control('POST', '/__control/faults', { endpoint: '/transcribe', kind: 'status', status: 503, body: { error: 'warming up' }, count: 100000 });
  fill(ROOM);
  await dictateHeld(8);
  // The failure's own toast, besides the disk's refusal.
  const shown = await client.toastText();
  assert.ok(shown.includes('Ошибка расшифровки') && shown.includes('Записи не сохраняются на диск'), shown);
  assert.equal(pieces().length, 1, JSON.stringify(pendingFiles(envInfo.env)));
  // The history panel lists it, with its actions.
  await click('#history-open-btn');
  await client.driver.waitFor(`document.querySelectorAll('#history-fallback-list .history-entry--held [data-action="retry"]').length === 1`, 10000);
  assert.equal(await client.driver.eval(`document.getElementById('history-empty').hidden`), true);
  await click('#history-close-btn');

  await trayQuit();
  await client.driver.waitFor(dialogShown, 30000);
  assert.equal(await dialogText(), 'Выйти и потерять записи?На диске нет места. Только в памяти: 1 запись. '
    + 'Если выйти сейчас, записанное пропадёт. Освободите место на диске или дождитесь доставки.ОтменаВсё равно выйти');
  await screenshot(client.driver, 'held-quit-dialog-ru');
  await click('#quit-confirm [data-action="quit_confirm_cancel"]');
  await sleep(2000);
  assert.equal(existsSync(exitFile), false, 'cancel keeps the client running');
  assert.match(client.output(), /\[lifecycle\] quit waits: 1 held recording\(s\) not kept on disk\n/);

  // The toasts shown so far speak Russian: closed, so that the English shot shows English alone.
  await client.driver.eval(`(document.querySelectorAll('#toast-container .toast__close').forEach((b) => b.click()), true)`);
  await setLang('en');
  await trayQuit();
  await client.driver.waitFor(dialogShown, 30000);
  assert.equal(await dialogText(), 'Quit and lose recordings?The disk is full. Only in memory: 1 recording. '
    + 'If you quit now, what was recorded is lost. Free some disk space or wait until it is delivered.CancelQuit anyway');
  await screenshot(client.driver, 'held-quit-dialog-en');
  await setLang('ru'); // the next start's texts
  await client.driver.waitFor(`document.getElementById('quit-confirm')?.textContent.startsWith('Выйти')`, 10000);
  // The client may be gone before the driver answers.
  await click('#quit-confirm [data-action="quit_confirm_quit"]').catch(() => {});
  const { status, output } = await exitStatus('quit anyway');
  assert.equal(status, '0', output);
  const lost = output.match(/\[lifecycle\] recording memory-\d+-1 \((\d+\.\d) s\) not kept: write wav: No space left on device\n/);
  assert.ok(lost, output);

  // Space again: the next start stages the piece, marked, and delivers it so.
  freeSpace();
  await control('DELETE', '/__control/faults');
  await control('POST', '/__control/transcripts', { texts: [PIECE_TEXT] });
  await launch();
  await client.waitForLog(/^pending \S+ was cut short by the disk — its text is incomplete /, 60000);
  const toasts = await client.toastText();
  assert.ok(toasts.includes('Текст неполный: запись оборвалась'), toasts);
  assert.ok(!toasts.includes('Отложенный текст готов'), toasts);
  const delivered = historyEntries(envInfo.env).filter((e) => e.text_clean === PIECE_TEXT);
  assert.equal(delivered.length, 1, JSON.stringify(historyEntries(envInfo.env)));
  assert.ok(delivered[0].duration_sec < Number(lost[1]) - 1, `the piece, not the whole ${lost[1]} s: ${delivered[0].duration_sec} s`);
  assert.deepEqual(pendingFiles(envInfo.env), []);
  process.kill(clientPid(), 'SIGTERM');
  assert.equal((await exitStatus('SIGTERM')).status, '0');
});

test('SIGTERM with a held recording tries the disk once more: space freed before the signal keeps it whole', async () => {
  await launch();
  await control('POST', '/__control/faults', { endpoint: '/transcribe', kind: 'status', status: 503, body: { error: 'warming up' }, count: 100000 });
  fill(0);
  await dictateHeld(3);
  assert.deepEqual(queuedIds(), []);
  freeSpace();
  process.kill(clientPid(), 'SIGTERM');
  const { status, output } = await exitStatus('SIGTERM');
  assert.equal(status, '0', output);
  const m = output.match(/\[lifecycle\] held recording (memory-\d+-1) kept as pending (\S+)\n/);
  assert.ok(m, output);
  assert.doesNotMatch(output, /not kept/);
  assert.ok(queuedIds().includes(m[2]), JSON.stringify(pendingFiles(envInfo.env)));
  const seconds = wavSeconds(readFileSync(join(pendingDir(), `${m[2]}.wav`)));
  assert.ok(seconds >= 2.5, `the whole recording: ${seconds} s`);
  assert.equal(pendingMeta(envInfo.env, m[2]).failed_stage, undefined);

  await control('DELETE', '/__control/faults');
  await control('POST', '/__control/transcripts', { texts: [WHOLE_TEXT] });
  await launch();
  await client.waitForLog(new RegExp(`^pending ${m[2]} delivered `), 60000);
  assert.ok(!queuedIds().includes(m[2]));
  assert.ok(historyEntries(envInfo.env).some((e) => e.id === m[2] && e.text_clean === WHOLE_TEXT));
  process.kill(clientPid(), 'SIGTERM');
  assert.equal((await exitStatus('SIGTERM')).status, '0');
});
