// Pieces of a dictation driven from outside, shared by the dictation test and
// its benchmark: the real client signed in against the stand-in service, a
// probe window with one focused text entry, the hotkey pressed with xdotool
// and speech played into the virtual microphone. Run by
// with_dictation_env.sh (TAVRIN_SERVICE_BASE, TAVRIN_TEST_SINK,
// TAVRIN_SPEECH_WAV); TAVRIN_BINARY and TAVRIN_PROBE name the client and the
// probe.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { Driver, childrenOf, hasEnded, serviceControl, signInWithCode, sleep, visible } from './driver.mjs';

export { childrenOf };

export const env = {
  binary: process.env.TAVRIN_BINARY,
  probe: process.env.TAVRIN_PROBE,
  serviceBase: process.env.TAVRIN_SERVICE_BASE,
  sink: process.env.TAVRIN_TEST_SINK,
  speech: process.env.TAVRIN_SPEECH_WAV,
};
for (const [k, v] of Object.entries(env)) assert.ok(v, `${k} is not set (run under with_dictation_env.sh)`);

export const control = serviceControl(env.serviceBase);

/** The client's data directory (XDG_DATA_HOME of its environment). */
export function dataDir(clientEnv) {
  return join(clientEnv.XDG_DATA_HOME, 'app.tavrin');
}

/** Names in the pending queue's directory, sorted; none when it is absent. */
export function pendingFiles(clientEnv) {
  const dir = join(dataDir(clientEnv), 'pending');
  return existsSync(dir) ? readdirSync(dir).sort() : [];
}

export function pendingMeta(clientEnv, id) {
  return JSON.parse(readFileSync(join(dataDir(clientEnv), 'pending', `${id}.json`), 'utf8'));
}

export function pendingWav(clientEnv, id) {
  return readFileSync(join(dataDir(clientEnv), 'pending', `${id}.wav`));
}

/** The history records, one per line. */
export function historyEntries(clientEnv) {
  const file = join(dataDir(clientEnv), 'history', 'history.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

/** Seconds of audio of a PCM WAV, from its header. */
export function wavSeconds(bytes) {
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.equal(bytes.toString('latin1', 8, 12), 'WAVE');
  let at = 12;
  let fmt;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') fmt = { channels: bytes.readUInt16LE(at + 10), rate: bytes.readUInt32LE(at + 12), bits: bytes.readUInt16LE(at + 22) };
    if (id === 'data') {
      assert.ok(fmt, 'a data chunk before its fmt chunk');
      const available = Math.min(size, bytes.length - at - 8);
      return available / (fmt.rate * fmt.channels * (fmt.bits / 8));
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

// Seconds of audio in the live file: "LIVE", the rate (u32), a reserved u32,
// then 16-bit mono samples.
export function liveSeconds(path) {
  if (!existsSync(path)) return 0;
  const bytes = readFileSync(path);
  if (bytes.length < 12 || bytes.toString('latin1', 0, 4) !== 'LIVE') return 0;
  return Math.floor((bytes.length - 12) / 2) / bytes.readUInt32LE(4);
}

export async function waitUntil(what, fn, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}


// Keeps every diagnostic log line of the page with its time (ms since the
// epoch) in window.__tavrinLines; the page's log writes each line to the
// console as "[tavrin] TEXT".
const hookConsole = `(() => {
  if (window.__tavrinLines) return true;
  window.__tavrinLines = [];
  const original = console.log.bind(console);
  console.log = (...args) => {
    const text = args.map(String).join(' ');
    if (text.startsWith('[tavrin] ')) window.__tavrinLines.push([Date.now(), text.slice(9)]);
    original(...args);
  };
  return true;
})()`;

/**
 * The real client in a WebDriver session; `clientEnv` is kept across
 * restarts. `binary` is what the driver starts (the client, or a script that
 * starts it).
 */
export class Client {
  constructor(clientEnv, { binary = env.binary } = {}) {
    this.env = clientEnv;
    this.binary = binary;
    this.driver = null;
  }

  async launch() {
    this.driver = await Driver.start(this.env);
    await this.driver.newSession(this.binary);
    await this.driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
    await this.driver.eval(hookConsole);
  }

  /** The client's own processes (children of the driver). */
  pids() {
    return childrenOf(this.driver.child.pid);
  }

  /** The client's standard output and error so far. */
  output() {
    return this.driver?.stderr ?? '';
  }

  /**
   * Signs in by a mailed code, unless the stored session already did. The
   * first-run dialog is marked finished first unless `onboarding` is true.
   */
  async signIn(email, { onboarding = false } = {}) {
    await signInWithCode(this.driver, control, email, { onboarding });
  }

  /** The log pane's lines, oldest first, without their time of day. */
  async logLines() {
    const text = await this.driver.eval(`document.getElementById('log')?.textContent ?? ''`);
    return text.split('\n').filter(Boolean).reverse().map((l) => l.replace(/^\[\d\d:\d\d:\d\d\] /, ''));
  }

  /** Log lines with their times, oldest first, since the hook was installed. */
  async timedLines() {
    return this.driver.eval(`window.__tavrinLines ?? []`);
  }

  /** Waits for a log line matching `re` that is not among the first `after` lines. */
  async waitForLog(re, timeoutMs, after = 0) {
    return waitUntil(`a log line matching ${re}`, async () => (await this.logLines()).slice(after).find((l) => re.test(l)), timeoutMs);
  }

  async toastText() {
    return this.driver.eval(`document.getElementById('toast-container')?.textContent ?? ''`);
  }

  /** Kills the client with SIGKILL, waits until it has gone and stops the driver. */
  async kill() {
    const pids = this.pids();
    assert.ok(pids.length > 0, 'the client process');
    for (const pid of pids) process.kill(pid, 'SIGKILL');
    await waitUntil('the killed client to go', () => pids.every(hasEnded), 20000);
    await this.driver.stop();
  }

  /** Stops the driver; waits until the client it started has gone. */
  async quit() {
    const pids = this.pids();
    await this.driver.stop();
    this.driver = null;
    // The single-instance guard would hand a new launch to a client still running.
    try {
      await waitUntil(`the client (${pids.join(', ')}) to exit`, () => pids.every(hasEnded), 30000);
    } catch {
      // Seen once under heavy load and never reproduced: show where it
      // stands, then end it so that the test goes on with a new launch.
      for (const pid of pids.filter((p) => !hasEnded(p))) {
        console.error(`[harness] client ${pid} still running 30 s after the driver stopped:`);
        try {
          console.error(execFileSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt 20'],
            { timeout: 60000, stdio: ['ignore', 'pipe', 'ignore'] }).toString());
        } catch (e) {
          console.error(`[harness] no backtrace: ${e.message}`);
        }
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
      }
      await waitUntil(`the killed client (${pids.join(', ')}) to go`, () => pids.every(hasEnded), 20000);
    }
  }
}

/**
 * The probe window: one text entry that reports every change and every key
 * pressed on its standard output. `args`: the probe's options (its window
 * class, a terminal's paste).
 */
export class Probe {
  static async start(title, args = []) {
    const p = new Probe();
    p.child = spawn(env.probe, [title, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    p.texts = [];
    p.keys = [];
    p.lastChangeAt = 0;
    let buffer = '';
    p.child.stdout.on('data', (d) => {
      buffer += d.toString('utf8');
      for (let nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n')) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        if (line.startsWith('READY ')) [p.xid] = line.slice(6).split(' ');
        if (line === 'PRESSED' || line === 'NO KEY') p.pressed?.(line);
        if (line.startsWith('KEY:')) p.keys.push(line.slice(4));
        if (line.startsWith('TEXT:')) {
          p.texts.push(line.slice(5));
          p.lastChangeAt = Date.now();
        }
      }
    });
    await waitUntil('the probe window', () => p.xid, 15000);
    return p;
  }

  get text() {
    return this.texts.at(-1) ?? '';
  }

  async set(text) {
    const before = this.texts.length;
    this.child.stdin.write(`SET ${text}\n`);
    if (text !== this.text) await waitUntil(`the probe to hold "${text}"`, () => this.texts.length > before, 5000);
  }

  /**
   * Presses and releases `keysym` through XTest from the probe's own display
   * connection: the press happens within a millisecond of the call, without
   * the start of a program (as pressHotkey's xdotool has).
   */
  async press(keysym) {
    const done = new Promise((resolve) => (this.pressed = resolve));
    this.child.stdin.write(`PRESS ${keysym}\n`);
    assert.equal(await done, 'PRESSED', `the probe cannot press ${keysym}`);
  }

  focus() {
    execFileSync('xdotool', ['windowfocus', '--sync', this.xid]);
    assert.equal(execFileSync('xdotool', ['getwindowfocus']).toString().trim(), this.xid);
  }

  async waitForChange(count, timeoutMs) {
    return waitUntil('a change of the probe entry', () => this.texts.length > count && this.text, timeoutMs);
  }

  stop() {
    this.child.stdin.end();
    this.child.kill('SIGTERM');
  }
}

export function pressHotkey() {
  execFileSync('xdotool', ['key', 'F5']);
}

/** Plays the speech WAV into the virtual microphone; resolves when it has been played. */
export function playSpeech() {
  execFileSync('paplay', ['--latency-msec=20', `--device=${env.sink}`, env.speech]);
}

/**
 * Starts a dictation into the focused probe: presses the hotkey and waits
 * until the page has logged "recording started".
 */
export async function startDictation(client, probe) {
  probe.focus();
  const before = (await client.logLines()).length;
  pressHotkey();
  await client.waitForLog(/^recording started$/, 15000, before);
}
