// Time from process start to the main window's page loaded, for the real
// client (a build with TAVRIN_TEST_AUTOMATION), over several fresh starts.
// Prints one JSON line: median and max in milliseconds.
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { Driver, privateEnv } from '../tests/e2e/driver.mjs';

const binary = process.argv[2];
const runs = Number(process.argv[3] ?? 5);
const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString());
const btime = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]);

// Start time of a process in epoch milliseconds (1/CLK_TCK resolution).
function startedAt(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (btime + Number(fields[19]) / ticks) * 1000;
}

const samples = [];
for (let i = 0; i < runs; i++) {
  const env = privateEnv();
  const driver = await Driver.start(env.env);
  try {
    await driver.newSession(binary);
    await driver.waitFor(`document.readyState === 'complete'`, 30000);
    const loadedAt = await driver.eval(
      'performance.timeOrigin + performance.getEntriesByType("navigation")[0].loadEventEnd');
    const pid = execFileSync('pgrep', ['-P', String(driver.child.pid)]).toString().trim().split('\n')[0];
    samples.push(loadedAt - startedAt(pid));
  } finally {
    await driver.stop();
    env.cleanup();
  }
}
samples.sort((a, b) => a - b);
console.log(JSON.stringify({ startup_to_page_loaded_ms: { median: samples[samples.length >> 1], max: samples.at(-1), runs } }));
