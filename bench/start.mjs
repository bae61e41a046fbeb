// Time from the hotkey press that starts a dictation to the microphone
// stream open at the audio server, with N accessible applications open
// (bench/a11y_app.cpp: one window of ENTRIES text entries each, the last
// entry of the last application focused). The press is sent through XTest by
// that application, which prints when it sent it; the stream's opening is the
// audio server's "new source-output" event. Also prints the press to the
// page's "target captured" line (the capture's answer, ms resolution). Each
// dictation is stopped and delivered before the next press; a capture that
// did not answer the focused application is counted. The key is released at
// once, or after TAVRIN_BENCH_HOLD_MS milliseconds (as a finger holds it).
// Run by bench/start.sh (with_dictation_env.sh).
//   node bench/start.mjs APP_BINARY [RUNS [ENTRIES [N...]]]
import { spawn, execFileSync } from 'node:child_process';
import { Client, control, pendingFiles, waitUntil } from '../tests/e2e/dictation_harness.mjs';
import { privateEnv, sleep } from '../tests/e2e/driver.mjs';

const [appBinary, runsArg, entriesArg, ...countsArg] = process.argv.slice(2);
const runs = Number(runsArg ?? 20);
const entries = Number(entriesArg ?? 200);
const counts = countsArg.length ? countsArg.map(Number) : [1, 5, 20];
const holdMs = Number(process.env.TAVRIN_BENCH_HOLD_MS ?? 0);
const GOAL_MEDIAN_MS = 50;
const GOAL_P95_MS = 100;
const TEXT = 'Start bench text.';

const now = () => performance.timeOrigin + performance.now();

// Nearest-rank percentiles over the samples.
function summary(values) {
  const v = [...values].sort((a, b) => a - b);
  const rank = (p) => v[Math.min(v.length - 1, Math.ceil(p * v.length) - 1)];
  const round = (x) => Math.round(x * 10) / 10;
  return { median: round(rank(0.5)), p95: round(rank(0.95)), min: round(v[0]), max: round(v.at(-1)) };
}

// Lines of a child's standard output, each with the time it arrived.
function lineReader(child, onLine) {
  let buffer = '';
  child.stdout.on('data', (d) => {
    const at = now();
    buffer += d.toString('utf8');
    for (let nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n')) {
      onLine(buffer.slice(0, nl), at);
      buffer = buffer.slice(nl + 1);
    }
  });
}

class App {
  static async start(title) {
    const app = new App();
    app.lines = [];
    app.child = spawn(appBinary, [title, String(entries)], { stdio: ['pipe', 'pipe', 'inherit'] });
    lineReader(app.child, (line, at) => app.lines.push([line, at]));
    await waitUntil(`${title} to appear`, () => app.find(/^READY /, 0), 30000);
    app.xid = app.find(/^READY /, 0)[0].split(' ')[1];
    return app;
  }

  find(re, from) {
    return this.lines.slice(from).find(([l]) => re.test(l));
  }

  async focus() {
    const from = this.lines.length;
    execFileSync('xdotool', ['windowfocus', '--sync', this.xid]);
    await waitUntil('the application to become active', () => this.find(/^ACTIVE$/, from), 15000);
  }

  // Presses the key; the wall-clock time the events were sent.
  async press(keysym, holdMs = 0) {
    const from = this.lines.length;
    this.child.stdin.write(`PRESS ${keysym} ${holdMs}\n`);
    const [line] = await waitUntil('the key press', () => this.find(/^PRESS/, from), 15000);
    if (!line.startsWith('PRESSED ')) throw new Error(line);
    return Number(line.split(' ')[1]);
  }

  stop() {
    this.child.stdin.end();
    this.child.kill('SIGTERM');
  }
}

// The times at which the audio server reported new recording streams.
const streams = [];
const subscriber = spawn('stdbuf', ['-oL', 'pactl', 'subscribe'], { stdio: ['ignore', 'pipe', 'inherit'] });
lineReader(subscriber, (line, at) => {
  if (/^Event 'new' on source-output #\d+$/.test(line)) streams.push(at);
});

const envInfo = privateEnv();
const client = new Client(envInfo.env);
const apps = [];
try {
  await client.launch();
  await client.signIn('bench.user@example.org');

  // One dictation from the press on the focused application; its times.
  const dictate = async (app) => {
    await control('POST', '/__control/transcripts', { texts: [TEXT] });
    const lines = (await client.logLines()).length;
    const streamsBefore = streams.length;
    const textsBefore = app.lines.filter(([l]) => l.startsWith('TEXT:')).length;
    const pressedAt = await app.press('F5', holdMs);
    await waitUntil('the microphone stream', () => streams.length > streamsBefore, 15000);
    const micOpenAt = streams[streamsBefore];
    await client.waitForLog(/^recording started$/, 15000, lines);
    const captured = (await client.timedLines()).find(([at, l]) => at >= pressedAt - 1 && l.startsWith('target captured:'));
    // Long enough to be delivered (the stop drops recordings under 4,000 bytes).
    await sleep(300);
    await app.press('F5');
    await waitUntil('the delivery', () => app.lines.filter(([l]) => l.startsWith('TEXT:')).length > textsBefore, 60000);
    await waitUntil('the queue to empty', () => pendingFiles(envInfo.env).length === 0, 30000);
    return { mic: micOpenAt - pressedAt, captured: captured ? captured[0] - pressedAt : undefined, line: captured?.[1] };
  };

  for (const n of counts) {
    while (apps.length < n) apps.push(await App.start(`Start bench app ${apps.length + 1}`));
    const focused = apps[n - 1];
    await focused.focus();
    await dictate(focused); // warm-up, not counted
    const samples = [];
    for (let i = 0; i < runs; i++) {
      await sleep(200);
      const s = await dictate(focused);
      s.hit = Boolean(s.line?.includes(`"Start bench app ${n}"`));
      samples.push(s);
      console.error(`N=${n} run ${i + 1}: ${JSON.stringify(s)}`);
    }
    const mic = summary(samples.map((s) => s.mic));
    const captured = summary(samples.map((s) => s.captured).filter((x) => x !== undefined));
    console.log(JSON.stringify({
      apps: n,
      entries_per_app: entries,
      hold_ms: holdMs,
      runs,
      hotkey_to_mic_open_ms: mic,
      hotkey_to_target_captured_ms: captured,
      captures_missing_the_focused_field: samples.filter((s) => !s.hit).length,
      ratio_to_goal: { median: Math.round((mic.median / GOAL_MEDIAN_MS) * 100) / 100, p95: Math.round((mic.p95 / GOAL_P95_MS) * 100) / 100 },
    }));
  }
} finally {
  for (const app of apps) app.stop();
  subscriber.kill('SIGTERM');
  await client.driver?.stop();
  envInfo.cleanup();
}
