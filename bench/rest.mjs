// What the client holds at rest beside the web engine's own floor
// (bench/engine_floor.cpp), read at the same instant, and how long its
// starts take. Prints one JSON line per figure:
//  - rest: after a fresh start with a stored session and SETTLE_S seconds,
//    the private memory (USS) of each process of the client's tree (the
//    client, the web process, the network process) and of the floor's, the
//    trees' totals and their ratio;
//  - start: exec of the client to the first request of its page at the
//    service (the service's journal), median and max over STARTS starts,
//    started by the driver and directly; beside it the floor's exec to the
//    start of its first load (the web process ready for a page);
//  - recorded: the same rest figures after a dictation of each of
//    RECORD_MIN minutes (default 1; 0: none), delivered, and SETTLE_S seconds.
// TAVRIN_BENCH_TRACE prints each start's client output with times.
// TAVRIN_BENCH_DIRECT_BINARY: the client of the starts without the driver.
// Run by bench/rest.sh (with_dictation_env.sh).
//   node bench/rest.mjs FLOOR_BINARY [STARTS [SETTLE_S [RECORD_MIN...]]]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  Client, Probe, control, pendingFiles, startDictation, waitUntil,
} from '../tests/e2e/dictation_harness.mjs';
import { Driver, childrenOf, privateEnv, processTree, sleep } from '../tests/e2e/driver.mjs';

const [floorBinary, startsArg, settleArg, ...recordArg] = process.argv.slice(2);
const starts = Number(startsArg ?? 10);
const settleS = Number(settleArg ?? 20);
const recordMin = (recordArg.length ? recordArg.map(Number) : [1]).filter((m) => m > 0);
const GOAL_RATIO = 1.4;
// The client of the starts without the driver: the same as the driven one,
// or (TAVRIN_BENCH_DIRECT_BINARY) a build without test automation, as shipped.
const directBinary = process.env.TAVRIN_BENCH_DIRECT_BINARY || process.env.TAVRIN_BINARY;
const TEXT = 'Rest bench text.';

const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString());
const btime = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]);
const round = (x, digits = 1) => Math.round(x * 10 ** digits) / 10 ** digits;

// Start time of a process in epoch milliseconds (1/CLK_TCK resolution).
function startedAt(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (btime + Number(fields[19]) / ticks) * 1000;
}

function ussKb(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB$`, 'm').exec(s)?.[1] ?? 0);
    return field('Private_Clean') + field('Private_Dirty');
  } catch {
    return 0;
  }
}

// The role of a process of a tree: the root is the UI process.
function role(pid, root) {
  if (pid === root) return 'ui';
  let argv0 = '';
  try {
    argv0 = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[0].split('/').at(-1);
  } catch {
    return 'gone';
  }
  return { WebKitWebProcess: 'web', WebKitNetworkProcess: 'network' }[argv0] ?? argv0;
}

function treeUss(root) {
  const out = { total: 0 };
  for (const pid of processTree(root)) {
    const mb = ussKb(pid) / 1024;
    const r = role(pid, root);
    out[r] = round((out[r] ?? 0) + mb);
    out.total += mb;
  }
  out.total = round(out.total);
  return out;
}

// Both trees read back to back, twice, the second reading kept (the first
// pays for the reading itself).
function restFigures(clientPid, floorPid) {
  treeUss(clientPid);
  treeUss(floorPid);
  const client = treeUss(clientPid);
  const floor = treeUss(floorPid);
  return { client_uss_mb: client, floor_uss_mb: floor, ratio: round(client.total / floor.total, 2), goal_ratio: GOAL_RATIO };
}

function summary(values) {
  const v = [...values].sort((a, b) => a - b);
  return { median: round(v[v.length >> 1], 0), max: round(v.at(-1), 0), min: round(v[0], 0), runs: v.length };
}

// The floor, once its views have loaded; `startedMs`: exec to the web
// process's start of the first load.
async function startFloor() {
  const dir = mkdtempSync(join(tmpdir(), 'tavrin-floor-'));
  const child = spawn(floorBinary, [dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exec = startedAt(child.pid);
  let ready = false;
  let startedMs;
  child.stdout.on('data', (d) => {
    const text = d.toString();
    if (text.includes('STARTED')) startedMs = Date.now() - exec;
    if (text.includes('READY')) ready = true;
  });
  await waitUntil('the engine floor to load', () => ready, 30000);
  const stop = async () => {
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await gone;
    rmSync(dir, { recursive: true, force: true });
  };
  return { child, startedMs, stop };
}

// The client's process (the driver's child) once it is there.
async function clientPid(client) {
  return waitUntil('the client process', () => client.pids()[0], 30000);
}

const envInfo = privateEnv();
let client = new Client(envInfo.env);
let floor;
let probe;
try {
  floor = await startFloor();
  // The first start signs in; the session is stored for the starts after it.
  await client.launch();
  await client.signIn('bench.user@example.org');
  await sleep(2000);
  await client.quit();

  const samples = [];
  for (let i = 0; i < starts; i++) {
    await control('DELETE', '/__control/journal');
    client = new Client(envInfo.env);
    // As Client.launch, with the time each chunk of the client's output came.
    const output = [];
    client.driver = await Driver.start(envInfo.env);
    client.driver.child.stderr.on('data', (d) => output.push([Date.now(), d.toString()]));
    await client.driver.newSession(client.binary);
    await client.driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
    const pid = await clientPid(client);
    const exec = startedAt(pid);
    const { requests } = await waitUntil('the page\'s first request', async () => {
      const j = await control('GET', '/__control/journal');
      return j.requests.length ? j : null;
    }, 30000);
    const first = requests[0];
    samples.push(first.received_at_ms - exec);
    console.error(`start ${i + 1}: ${round(first.received_at_ms - exec, 0)} ms (${first.method} ${first.path.split('?')[0]})`);
    if (process.env.TAVRIN_BENCH_TRACE) {
      const at = (t) => `+${String(Math.round(t - exec)).padStart(5)}`;
      const events = [[first.received_at_ms, `service: ${first.method} ${first.path}`]];
      for (const child of childrenOf(pid)) events.push([startedAt(child), `exec ${role(child, pid)} process`]);
      const nav = await client.driver.eval(`(() => {
        const o = performance.timeOrigin;
        const n = performance.getEntriesByType('navigation')[0];
        const out = [[o, 'page: navigation start'], [o + n.responseEnd, 'page: index.html in'],
          [o + n.domContentLoadedEventStart, 'page: DOMContentLoaded'], [o + n.loadEventEnd, 'page: loaded']];
        for (const r of performance.getEntriesByType('resource'))
          out.push([o + r.startTime, 'page: asks ' + r.name.split('/').at(-1)], [o + r.responseEnd, 'page: has ' + r.name.split('/').at(-1)]);
        return out;
      })()`);
      events.push(...nav);
      for (const [t, text] of output) for (const line of text.split('\n').filter(Boolean)) events.push([t, line]);
      for (const [t, line] of events.sort((a, b) => a[0] - b[0])) console.error(`  ${at(t)} ${line}`);
    }
    await client.quit();
  }
  // The same starts without the driver, as a user starts the client.
  const direct = [];
  for (let i = 0; i < starts; i++) {
    await control('DELETE', '/__control/journal');
    const child = spawn(directBinary, [], { env: envInfo.env, stdio: ['ignore', 'ignore', 'pipe'] });
    const output = [];
    child.stderr.on('data', (d) => output.push([Date.now(), d.toString()]));
    const exec = startedAt(child.pid);
    const { requests } = await waitUntil('the page\'s first request', async () => {
      const j = await control('GET', '/__control/journal');
      return j.requests.length ? j : null;
    }, 30000);
    direct.push(requests[0].received_at_ms - exec);
    console.error(`direct start ${i + 1}: ${round(requests[0].received_at_ms - exec, 0)} ms`);
    if (process.env.TAVRIN_BENCH_TRACE) {
      for (const [t, text] of output) for (const line of text.split('\n').filter(Boolean)) console.error(`  +${String(Math.round(t - exec)).padStart(5)} ${line}`);
    }
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await gone;
  }
  // The engine's own: the floor's exec to its first load started.
  const floorStarts = [];
  for (let i = 0; i < starts; i++) {
    const f = await startFloor();
    floorStarts.push(f.startedMs);
    console.error(`floor start ${i + 1}: ${f.startedMs} ms`);
    await f.stop();
  }
  console.log(JSON.stringify({
    figure: 'start',
    exec_to_first_request_ms: { direct: summary(direct), driven: summary(samples) },
    floor_exec_to_first_load_started_ms: summary(floorStarts),
  }));

  client = new Client(envInfo.env);
  await client.launch();

  // The last start, at rest.
  await client.signIn('bench.user@example.org');
  await sleep(settleS * 1000);
  const pid = await clientPid(client);
  console.log(JSON.stringify({ figure: 'rest', settle_s: settleS, ...restFigures(pid, floor.child.pid) }));

  probe = await Probe.start('Rest bench probe');
  for (const minutes of recordMin) {
    await probe.set('');
    await control('POST', '/__control/transcripts', { texts: [TEXT] });
    await startDictation(client, probe);
    await sleep(minutes * 60 * 1000);
    const changes = probe.texts.length;
    await probe.press('F5');
    const text = await probe.waitForChange(changes, 300000);
    if (text !== TEXT) throw new Error(`the probe got "${text}"`);
    await waitUntil('the delivery to finish', () => pendingFiles(envInfo.env).length === 0, 60000);
    await sleep(settleS * 1000);
    console.log(JSON.stringify({ figure: 'recorded', recording_min: minutes, settle_s: settleS, ...restFigures(pid, floor.child.pid) }));
  }
} finally {
  probe?.stop();
  await client.driver?.stop();
  await floor?.stop();
  envInfo.cleanup();
}
