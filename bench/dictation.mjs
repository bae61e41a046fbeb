// Time from the second hotkey press of a dictation (sent by the probe through
// XTest, so that no program start is in it) to its text arriving in
// the focused probe entry, for recordings of several lengths, with the
// stand-in service answering at once. The recording is whatever the virtual
// microphone gives while nobody plays into it (silence). Also prints where
// the time goes, from the page's log lines (times since the press, in ms):
// "captured N bytes WAV total", "overlay hidden", "[id8] staged pending", "[id8] transcribed
// in", "[id8] pasted"; and when the final upload's request head reached the
// service (its journal). The delivery starts as soon as the stop has
// answered, beside the overlay's fade, so the request's time holds the
// microphone's close and the bridge; its floor is a few copies of the WAV
// (FLOOR_MS_PER_MB per MB).
// Memory: the proportional set size of the client with its web processes
// (the pages), sampled from just before the press until the text arrives;
// the peak over the value before the press, also as a multiple of the WAV,
// and each side's own peak (client, pages) as a multiple of the WAV.
// CPU: the seconds of CPU (user and system, from /proc/PID/stat) that the
// client's whole process tree (the client, its web processes and the
// network process) spends from the first press to the second, per recorded
// minute; beside it the floor: the same tree's CPU per minute at rest (no
// recording) just before, in the same window state. Each length is run with
// the main window shown and hidden to the tray (TAVRIN_BENCH_WINDOWS: the
// states to run, "shown hidden" by default); the busiest processes' shares
// are printed per run on stderr.
// Run by bench/dictation.sh (with_dictation_env.sh).
//   node bench/dictation.mjs [RUNS] [SECONDS...]
import { readFileSync } from 'node:fs';
import {
  Client, Probe, childrenOf, control, pendingFiles, startDictation, waitUntil,
} from '../tests/e2e/dictation_harness.mjs';
import { invokeInPage, privateEnv, sleep } from '../tests/e2e/driver.mjs';

const runs = Number(process.argv[2] ?? 5);
const lengths = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [10, 60];
const TEXT = 'Benchmark dictation text.';
const FLOOR_MS_PER_MB = 1;
const windowStates = (process.env.TAVRIN_BENCH_WINDOWS ?? 'shown hidden').split(/\s+/).filter(Boolean);
const CLOCK_TICKS = 100;

const stages = [
  ['captured', /^captured \d+ bytes WAV total$/],
  ['hidden', /^overlay hidden$/],
  ['staged', /^\[[0-9a-f]{8}\] staged pending /],
  ['transcribed', /^\[[0-9a-f]{8}\] transcribed in /],
  ['pasted', /^\[[0-9a-f]{8}\] pasted \(/],
];

function summary(values) {
  const v = [...values].sort((a, b) => a - b);
  const mid = v.length >> 1;
  const median = v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  return { median: Math.round(median), min: Math.round(v[0]), max: Math.round(v.at(-1)) };
}

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};
const pssKb = (pid) => {
  try {
    return Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
};

// Pages of the client's own process (private clean and dirty), in kB.
const clientUssKb = (client) =>
  client.pids().filter((pid) => comm(pid) === 'tavrin').reduce((sum, pid) => {
    try {
      const s = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(s)?.[1] ?? 0);
      return sum + field('Private_Clean') + field('Private_Dirty');
    } catch {
      return sum;
    }
  }, 0);

// The process and everything below it.
function tree(root) {
  const out = [root];
  for (let i = 0; i < out.length; i++) out.push(...childrenOf(out[i]));
  return out;
}

// CPU seconds so far of each process of the client's tree, by pid.
function treeCpu(client) {
  const out = new Map();
  for (const pid of client.pids().filter((p) => comm(p) === 'tavrin').flatMap(tree)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(pid, { name: comm(pid), s: (Number(f[11]) + Number(f[12])) / CLOCK_TICKS });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// Per recorded minute between two `treeCpu` samples `seconds` apart: the
// whole tree's CPU seconds, and each process's (its name and pid).
function cpuPerMinute(before, after, seconds) {
  const perProcess = {};
  let total = 0;
  for (const [pid, { name, s }] of after) {
    const used = s - (before.get(pid)?.s ?? 0);
    total += used;
    perProcess[`${name}:${pid}`] = Number(((used * 60) / seconds).toFixed(2));
  }
  return { total: (total * 60) / seconds, perProcess };
}

async function setMainWindow(client, state) {
  const answer = await client.driver.run(invokeInPage, `fw:window.${state === 'hidden' ? 'hide' : 'show'}`, { label: 'main' });
  if (!('ok' in answer)) throw new Error(`the main window cannot be ${state}: ${JSON.stringify(answer)}`);
}

// The client and its web processes (the pages), not the network process.
function pagesAndClient(client) {
  const clients = client.pids().filter((pid) => comm(pid) === 'tavrin');
  return [...clients, ...clients.flatMap(childrenOf).filter((pid) => comm(pid).startsWith('WebKitWebProc'))];
}

// Samples the summed PSS of `pids` until stopped; answers {before, peak} in
// kB, and the same for the client alone (`client`) and the pages alone.
function memorySampler(pids) {
  const isClient = (pid) => comm(pid) === 'tavrin';
  const sums = () => {
    let client = 0;
    let pages = 0;
    for (const pid of pids) {
      if (isClient(pid)) client += pssKb(pid);
      else pages += pssKb(pid);
    }
    return { client, pages, total: client + pages };
  };
  const before = sums();
  const peak = { ...before };
  const take = () => {
    const now = sums();
    for (const key of Object.keys(peak)) peak[key] = Math.max(peak[key], now[key]);
  };
  let running = true;
  const loop = (async () => {
    while (running) {
      take();
      await sleep(5);
    }
  })();
  return async () => {
    running = false;
    await loop;
    take();
    return { before: before.total, peak: peak.total, client: peak.client - before.client, pages: peak.pages - before.pages };
  };
}

// When the run's final upload reached the service (ms since the epoch); the
// journal was cleared before the run, and previews are marked in the path.
async function uploadReceivedAt() {
  const { requests } = await control('GET', '/__control/journal');
  const upload = requests.find(
    (r) => r.method === 'POST' && r.path.startsWith('/transcribe?') && !r.path.includes('preview=1'),
  );
  return upload?.received_at_ms;
}

const envInfo = privateEnv();
const client = new Client(envInfo.env);
let probe;
try {
  await client.launch();
  await client.signIn('bench.user@example.org');
  probe = await Probe.start('Dictation bench probe');
  const rate = (process.env.TAVRIN_MIC_FORMAT ?? '').match(/rate=(\d+)/)?.[1] ?? '16000';
  for (const [seconds, windowState] of lengths.flatMap((l) => windowStates.map((w) => [l, w]))) {
    await setMainWindow(client, windowState);
    const samples = [];
    const ussBefore = clientUssKb(client);
    for (let i = 0; i < runs; i++) {
      await probe.set('');
      await control('POST', '/__control/transcripts', { texts: [TEXT] });
      await control('DELETE', '/__control/journal');
      const restStart = treeCpu(client);
      const restAt = performance.now();
      await sleep(Math.min(seconds, 20) * 1000);
      const rest = cpuPerMinute(restStart, treeCpu(client), (performance.now() - restAt) / 1000);
      const cpuStart = treeCpu(client);
      const cpuAt = performance.now();
      await startDictation(client, probe);
      await sleep(seconds * 1000);
      const cpu = cpuPerMinute(cpuStart, treeCpu(client), (performance.now() - cpuAt) / 1000);
      const changes = probe.texts.length;
      const stopSampling = memorySampler(pagesAndClient(client));
      const pressedAt = Date.now();
      await probe.press('F5');
      const text = await probe.waitForChange(changes, 120000);
      const memory = await stopSampling();
      if (text !== TEXT) throw new Error(`the probe got "${text}"`);
      const sample = {
        total: probe.lastChangeAt - pressedAt,
        pss_before_kb: memory.before,
        pss_peak_kb: memory.peak,
        client_peak_kb: memory.client,
        pages_peak_kb: memory.pages,
        cpu_s_per_recorded_min: Number(cpu.total.toFixed(2)),
        rest_cpu_s_per_min: Number(rest.total.toFixed(2)),
      };
      const lines = (await client.timedLines()).filter(([at]) => at >= pressedAt);
      if (process.env.TAVRIN_BENCH_TRACE) {
        const { requests } = await control('GET', '/__control/journal');
        const served = requests.map((r) => [r.received_at_ms, `service: ${r.method} ${r.path.slice(0, 40)}`]);
        const all = [...lines, ...served.filter(([at]) => at >= pressedAt)].sort((a, b) => a[0] - b[0]);
        for (const [at, l] of all) console.error(`  +${at - pressedAt} ${l}`);
      }
      for (const [name, re] of stages) {
        const hit = lines.find(([, l]) => re.test(l));
        if (hit) sample[name] = hit[0] - pressedAt;
        if (name === 'captured' && hit) sample.wav_bytes = Number(/\d+/.exec(hit[1])[0]);
      }
      const receivedAt = await uploadReceivedAt();
      if (receivedAt !== undefined) sample.request = receivedAt - pressedAt;
      samples.push(sample);
      // The delivery ends with the history record: the queue is empty again.
      await waitUntil('the delivery to finish', () => pendingFiles(envInfo.env).length === 0, 30000);
      console.error(`${rate} Hz ${seconds} s main ${windowState} run ${i + 1}: ${JSON.stringify(sample)}`);
      console.error(`  cpu s per recorded minute by process: ${JSON.stringify(cpu.perProcess)}`);
    }
    await sleep(1000);
    const out = { rate_hz: Number(rate), recording_s: seconds, main_window: windowState, runs };
    // The tree's CPU while recording beside its floor, the same tree at rest.
    const cpuOf = (key) => Number((summary(samples.map((s) => s[key] * 100)).median / 100).toFixed(2));
    out.tree_cpu_s_per_recorded_min = cpuOf('cpu_s_per_recorded_min');
    out.floor_tree_cpu_s_per_min_at_rest = cpuOf('rest_cpu_s_per_min');
    out.press_to_text_in_entry_ms = summary(samples.map((s) => s.total));
    // What the client's own process still holds once its deliveries are done.
    out.client_uss_at_rest_over_before_mb = Number(((clientUssKb(client) - ussBefore) / 1024).toFixed(1));
    for (const [name] of [...stages, ['request']]) {
      const v = samples.map((s) => s[name]).filter((x) => x !== undefined);
      if (v.length) out[`press_to_${name}_ms`] = summary(v);
    }
    out.wav_bytes = samples[0].wav_bytes;
    const requests = samples.map((s) => s.request).filter((x) => x !== undefined);
    if (requests.length) {
      const floor = (FLOOR_MS_PER_MB * out.wav_bytes) / 1e6;
      out.floor_ms = Number(floor.toFixed(2));
      out.ratio_to_floor = Number((summary(requests).median / floor).toFixed(1));
    }
    const deltas = samples.map((s) => (s.pss_peak_kb - s.pss_before_kb) * 1024);
    const peak = summary(deltas);
    out.pages_and_client_pss_peak_over_before_mb = Number((peak.median / 1e6).toFixed(1));
    out.pss_peak_over_wav = Number((peak.median / out.wav_bytes).toFixed(2));
    // Each side's own peak over its value before (they need not coincide).
    for (const side of ['client', 'pages']) {
      const own = summary(samples.map((s) => s[`${side}_peak_kb`] * 1024));
      out[`${side}_pss_peak_over_wav`] = Number((own.median / out.wav_bytes).toFixed(2));
    }
    console.log(JSON.stringify(out));
  }
} finally {
  probe?.stop();
  await client.driver?.stop();
  envInfo.cleanup();
}
