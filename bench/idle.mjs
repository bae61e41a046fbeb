// What the client costs while nobody dictates: signed in against the
// stand-in service, nothing recording, the overlay and the chip hidden. For
// the main window shown and then hidden (as closed to the tray), after a
// settling pause, over a window of WINDOW_S seconds: per process of the
// client's tree (the client and the web engine's processes it started) the
// share of one core (from /proc/PID/stat, and from the scheduler's count of
// the threads alive throughout), the wake-ups per second (context switches
// of those threads), PSS, RSS and USS (pages of its own); then the totals against the goals. Run by
// bench/idle.sh (with_dictation_env.sh).
//   node bench/idle.mjs [WINDOW_S [SETTLE_S]]
import { readFileSync, readdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { Client } from '../tests/e2e/dictation_harness.mjs';
import { invokeInPage, privateEnv, sleep } from '../tests/e2e/driver.mjs';

const windowS = Number(process.argv[2] ?? 60);
const settleS = Number(process.argv[3] ?? 10);
const GOAL_CPU_PCT = 0.1;
const GOAL_PSS_MB = 150;
const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString());

const read = (path) => {
  try {
    return readFileSync(path, 'latin1');
  } catch {
    return '';
  }
};

function children(pid) {
  let out = [];
  for (const tid of readdirSync(`/proc/${pid}/task`, { withFileTypes: false })) {
    out = out.concat(read(`/proc/${pid}/task/${tid}/children`).split(/\s+/).filter(Boolean).map(Number));
  }
  return out;
}

// The process and everything below it.
function tree(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; i++) {
    try {
      out.push(...children(out[i]));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function cpuTicks(pid) {
  const stat = read(`/proc/${pid}/stat`);
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]); // utime, stime
}

// Context switches per thread: tid → [name, count].
function switches(pid) {
  const out = new Map();
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tids) {
    const s = read(`/proc/${pid}/task/${tid}/status`);
    let n = 0;
    for (const m of s.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) n += Number(m[1]);
    const runNs = Number(read(`/proc/${pid}/task/${tid}/schedstat`).split(' ')[0] || 0);
    out.set(tid, [read(`/proc/${pid}/task/${tid}/comm`).trim(), n, runNs]);
  }
  return out;
}

// Wake-ups of the threads alive at both ends, per thread name.
function wakeups(start, end) {
  const byName = new Map();
  for (const [tid, [comm, n]] of end) {
    const s = start.get(tid);
    if (s) byName.set(comm, (byName.get(comm) ?? 0) + n - s[1]);
  }
  return byName;
}

// Nanoseconds on a CPU of the threads alive at both ends (the scheduler's
// own count, finer than the ticks of /proc/PID/stat, which also hold the
// threads that ended meanwhile).
function runtimeNs(start, end) {
  let ns = 0;
  for (const [tid, [, , run]] of end) {
    const s = start.get(tid);
    if (s) ns += run - s[2];
  }
  return ns;
}

function memoryKb(pid) {
  const s = read(`/proc/${pid}/smaps_rollup`);
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB$`, 'm').exec(s)?.[1] ?? 0);
  return { pss: field('Pss'), rss: field('Rss'), uss: field('Private_Clean') + field('Private_Dirty') };
}

function name(pid) {
  const argv0 = read(`/proc/${pid}/cmdline`).split('\0')[0];
  return argv0.split('/').at(-1) || read(`/proc/${pid}/comm`).trim();
}

function sample(root) {
  const at = performance.now();
  return new Map(tree(root).map((pid) => [pid, { cpu: cpuTicks(pid), wakes: switches(pid) }]).map(([pid, v]) => [pid, { ...v, at }]));
}

const round = (x, digits) => Math.round(x * 10 ** digits) / 10 ** digits;

async function measure(label, root) {
  await sleep(settleS * 1000);
  const before = sample(root);
  await sleep(windowS * 1000);
  const after = sample(root);
  const rows = [];
  for (const [pid, end] of after) {
    const start = before.get(pid);
    if (!start) continue; // started inside the window
    const seconds = (end.at - start.at) / 1000;
    const { pss, rss, uss } = memoryKb(pid);
    const threads = wakeups(start.wakes, end.wakes);
    const wakes = [...threads.values()].reduce((a, b) => a + b, 0);
    if (process.env.TAVRIN_BENCH_THREADS) {
      const top = [...threads].filter(([, n]) => n > 0).sort((a, b) => b[1] - a[1]).slice(0, 8);
      console.error(`${label}: ${name(pid)} ${pid} threads: ${top.map(([c, n]) => `${c}=${round(n / seconds, 1)}/s`).join(' ')}`);
    }
    rows.push({
      process: name(pid),
      pid,
      cpu_pct: round(((end.cpu - start.cpu) / ticks / seconds) * 100, 3),
      cpu_pct_sched: round((runtimeNs(start.wakes, end.wakes) / 1e9 / seconds) * 100, 3),
      wakeups_per_s: round(wakes / seconds, 1),
      pss_mb: round(pss / 1024, 1),
      rss_mb: round(rss / 1024, 1),
      uss_mb: round(uss / 1024, 1),
    });
  }
  const total = (key, digits) => round(rows.reduce((s, r) => s + r[key], 0), digits);
  const totals = { cpu_pct: total('cpu_pct', 3), cpu_pct_sched: total('cpu_pct_sched', 3), wakeups_per_s: total('wakeups_per_s', 1), pss_mb: total('pss_mb', 1), rss_mb: total('rss_mb', 1), uss_mb: total('uss_mb', 1) };
  console.log(JSON.stringify({
    state: label,
    window_s: windowS,
    processes: rows,
    totals,
    ratio_to_goal: { cpu: round(totals.cpu_pct / GOAL_CPU_PCT, 2), cpu_sched: round(totals.cpu_pct_sched / GOAL_CPU_PCT, 2), pss: round(totals.pss_mb / GOAL_PSS_MB, 2) },
  }));
  for (const r of rows) {
    console.error(`${label.padEnd(12)} ${r.process.padEnd(20)} cpu ${String(r.cpu_pct).padStart(6)} % (sched ${String(r.cpu_pct_sched).padStart(6)} %)  wake ${String(r.wakeups_per_s).padStart(6)}/s  pss ${String(r.pss_mb).padStart(6)} MB  rss ${String(r.rss_mb).padStart(6)} MB  uss ${String(r.uss_mb).padStart(6)} MB`);
  }
  console.error(`${label.padEnd(12)} ${'total'.padEnd(20)} cpu ${String(totals.cpu_pct).padStart(6)} % (sched ${String(totals.cpu_pct_sched).padStart(6)} %)  wake ${String(totals.wakeups_per_s).padStart(6)}/s  pss ${String(totals.pss_mb).padStart(6)} MB  rss ${String(totals.rss_mb).padStart(6)} MB  uss ${String(totals.uss_mb).padStart(6)} MB`);
}

const envInfo = privateEnv();
const client = new Client(envInfo.env);
try {
  await client.launch();
  await client.signIn('bench.user@example.org');
  const [root] = client.pids();
  await measure('main shown', root);
  const hidden = await client.driver.run(invokeInPage, 'fw:window.hide', { label: 'main' });
  if (!('ok' in hidden)) throw new Error(`the main window cannot be hidden: ${JSON.stringify(hidden)}`);
  await measure('main hidden', root);
} finally {
  await client.driver?.stop();
  envInfo.cleanup();
}
