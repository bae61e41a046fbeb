// A minimal WebDriver client for WebKitWebDriver, plus helpers to start the
// real client in a fresh private environment. No dependencies beyond node.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, rmSync, lstatSync, readdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Fresh HOME and XDG directories for one run of the client.
// Polls `pred` (sync or async) every 200 ms until it holds; fails the test
// with `what` after `ms`.
export async function pollUntil(pred, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await pred()) return;
    await sleep(200);
  }
  throw new Error(`timed out: ${what}`);
}

// Whether the window `label` is shown, through the framework's own query.
export async function windowVisible(driver, label) {
  return (await driver.run(invokeInPage, 'fw:window.is_visible', { label })).ok;
}

export function privateEnv() {
  const root = mkdtempSync(join(tmpdir(), 'tavrin-e2e-'));
  const dirs = { HOME: 'home', XDG_RUNTIME_DIR: 'runtime', XDG_DATA_HOME: 'data', XDG_CONFIG_HOME: 'config', XDG_CACHE_HOME: 'cache' };
  const env = { ...process.env };
  for (const [k, d] of Object.entries(dirs)) {
    env[k] = join(root, d);
    mkdirSync(env[k], { recursive: true });
  }
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  const openedUrls = recordingBrowser(root, env);
  const cleanup = () => {
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch { /* a process that outlived the run may still write there */ }
  };
  return { env, root, cleanup, openedUrls };
}

// The desktop's default handler of http and https links in the private
// directories: a script that writes each URL it is given as one line of
// `opened-urls`, so that no link the client opens reaches a real browser.
// Returns a function that reads the URLs opened so far.
function recordingBrowser(root, env) {
  const script = join(root, 'record-url.sh');
  const log = join(root, 'opened-urls');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o700 });
  const apps = join(env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(join(apps, 'tavrin-e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recording browser\nExec=${script} %u\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n');
  writeFileSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=tavrin-e2e-browser.desktop\n' +
    'x-scheme-handler/https=tavrin-e2e-browser.desktop\n');
  return () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
}

// The lines of GTK's, GDK's and GLib's own logs that report a fault
// ("(tavrin:123): Gdk-CRITICAL **: ..."), out of a run's output.
export function toolkitFaults(output) {
  return output.split('\n').filter((l) => /\b(Gtk|Gdk|GLib(-[A-Za-z]+)?)-(CRITICAL|WARNING) \*\*/.test(l));
}

// The entries of the tree at `root` (itself included) that are not private to
// the user, as "mode path": a directory that is not 0700, anything else not
// 0600. Links are neither followed nor listed; an entry gone meanwhile is passed over.
export function nonPrivateEntries(root) {
  const out = [];
  const visit = (path) => {
    let st;
    try {
      st = lstatSync(path);
    } catch (e) {
      if (e.code === 'ENOENT') return;
      throw e;
    }
    if (st.isSymbolicLink()) return;
    const mode = st.mode & 0o7777;
    if (mode !== (st.isDirectory() ? 0o700 : 0o600)) out.push(`${mode.toString(8)} ${path}`);
    if (st.isDirectory()) for (const name of readdirSync(path)) visit(join(path, name));
  };
  visit(root);
  return out;
}

export class Driver {
  constructor(port, child) {
    this.base = `http://127.0.0.1:${port}`;
    this.child = child;
    this.stderr = '';
    child.stderr.on('data', (d) => { this.stderr += d.toString(); });
    child.stdout.on('data', (d) => { this.stderr += d.toString(); });
  }

  static async start(env) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const d = new Driver(port, child);
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      try {
        const r = await fetch(`${d.base}/status`);
        if (r.ok) return d;
      } catch { /* not up yet */ }
      await sleep(100);
    }
    child.kill('SIGKILL');
    throw new Error('WebKitWebDriver did not start');
  }

  async req(method, path, body) {
    const r = await fetch(this.base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(120000),
    });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(j.value)}`);
    return j.value;
  }

  async newSession(binary, args = []) {
    const v = await this.req('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    this.session = v.sessionId;
    await this.req('POST', `/session/${this.session}/timeouts`, { script: 120000 });
    return v;
  }

  // Runs `body` (a function source taking (done, ...args)) in the page.
  async run(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (${body})(done, ...Array.prototype.slice.call(arguments, 0, arguments.length - 1));`;
    const v = await this.req('POST', `/session/${this.session}/execute/async`, { script, args });
    if (v && typeof v === 'object' && 'okJson' in v) return { ok: JSON.parse(v.okJson) };
    return v;
  }

  async eval(expr) {
    return this.req('POST', `/session/${this.session}/execute/sync`, { script: `return (${expr});`, args: [] });
  }

  async waitFor(expr, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const v = await this.eval(expr);
      if (v) return v;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${expr}`);
      await sleep(200);
    }
  }

  async stop() {
    if (this.session) {
      try { await this.req('DELETE', `/session/${this.session}`); } catch { /* already gone */ }
    }
    const exited = new Promise((r) => (this.child.exitCode !== null ? r() : this.child.once('exit', r)));
    this.child.kill('SIGTERM');
    await Promise.race([exited, sleep(3000)]);
    this.child.kill('SIGKILL');
    // A client the driver left behind still holds the driver's output pipes;
    // let go of them so that the test process can end (the client goes with
    // the test's display).
    this.child.stdout?.destroy();
    this.child.stderr?.destroy();
    this.child.unref();
  }
}

/**
 * Processes started by `pid` (the driver's: the client among them). A thread
 * that ends while its list is read lists none: its children are listed under
 * another thread of the process.
 */
export function childrenOf(pid) {
  const of = (tid) => {
    try {
      return readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  };
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap(of);
  } catch {
    return [];
  }
}

/**
 * Whether a process has ended. A zombie has: its parent, the driver, may
 * have ended before it reaped it, and where nothing adopts orphans it stays.
 */
export function hasEnded(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
  } catch {
    return true;
  }
}

/** `pid` and every process below it. */
export function processTree(pid) {
  return [pid, ...childrenOf(pid).flatMap(processTree)];
}

// Calls a command through the page's bridge; answers {ok} or {err}. The
// answer travels as JSON text so that its key order survives the driver.
export const invokeInPage = `(done, name, args) => {
  window.__TAVRIN_IPC__.invoke(name, args).then(
    (v) => done({ okJson: JSON.stringify(v) }),
    (e) => done({ err: typeof e === 'string' ? e : 'not a plain string: ' + String(e) }));
}`;

export function windowGeometry(title) {
  const ids = execFileSync('xdotool', ['search', '--name', `^${title}$`]).toString().trim().split('\n');
  const out = [];
  for (const id of ids) {
    const g = execFileSync('xdotool', ['getwindowgeometry', '--shell', id]).toString();
    const v = Object.fromEntries(g.trim().split('\n').map((l) => l.split('=')));
    out.push({ id, width: Number(v.WIDTH), height: Number(v.HEIGHT) });
  }
  return out;
}

/**
 * Saves a picture of the whole display as NAME.png in TAVRIN_E2E_SHOTS once
 * the page's images and fonts are in and it has had `settleMs` to draw;
 * nothing when that variable is unset.
 */
export async function screenshot(driver, name, settleMs = 600) {
  const shots = process.env.TAVRIN_E2E_SHOTS;
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await driver.waitFor(`[...document.images].every((i) => i.complete) && document.fonts.status === 'loaded'`, 15000);
  await sleep(settleMs);
  execFileSync('import', ['-window', 'root', join(shots, `${name}.png`)]);
}

/**
 * What the client does while something else of its waits (a desktop's
 * consent): a bridge call's round trip in ms (the median of five, so that
 * one busy moment of a loaded machine is not taken for a held main loop),
 * and the answers to showing, asking about and hiding the hidden overlay.
 */
export async function responsiveness(driver) {
  const timed = await driver.run(`(done) => {
    const times = [];
    let v;
    const once = () => {
      const t0 = performance.now();
      window.__TAVRIN_IPC__.invoke('get_hotkey', {}).then((answer) => {
        v = answer;
        times.push(performance.now() - t0);
        if (times.length < 5) return once();
        times.sort((a, b) => a - b);
        done({ v, ms: times[2] });
      });
    };
    once();
  }`);
  const shown = await driver.run(invokeInPage, 'fw:window.show', { label: 'overlay' });
  const visible = await driver.run(invokeInPage, 'fw:window.is_visible', { label: 'overlay' });
  const hidden = await driver.run(invokeInPage, 'fw:window.hide', { label: 'overlay' });
  return { hotkey: timed.v, ms: timed.ms, shown, visible, hidden };
}

/**
 * Marks the first-run dialog finished, as its finish button does: it covers
 * the main view at every sign-in until then. A test that does not look at the
 * dialog calls this before it uses the main view.
 */
export async function finishOnboarding(driver) {
  await driver.eval(`(() => {
    localStorage.setItem('tavrin_onboarding_done', '1');
    const modal = document.getElementById('onboarding-modal');
    if (modal) modal.hidden = true;
    return true;
  })()`);
}

/** A page expression: the element `id` exists and is not hidden. */
export const visible = (id) => `(() => { const el = document.getElementById('${id}'); return !!el && !el.hidden; })()`;

/**
 * Signs in on the main window's gate with the six-digit code the stand-in
 * service "mails" (`control`: serviceControl of that service). Returns at
 * once when the main view already shows. Marks the first-run dialog finished
 * unless `onboarding` is set.
 */
export async function signInWithCode(driver, control, email, { onboarding = false } = {}) {
  await driver.waitFor(`${visible('app-main')} || ${visible('auth-step-email')}`, 15000);
  if (!onboarding) await finishOnboarding(driver);
  if (await driver.eval(visible('app-main'))) return;
  await driver.eval(`(() => {
    document.getElementById('auth-email').value = ${JSON.stringify(email)};
    document.getElementById('auth-email-form').requestSubmit();
    return true;
  })()`);
  await driver.waitFor(visible('auth-step-code'), 15000);
  const { code } = await control('GET', `/__control/mail?email=${encodeURIComponent(email)}`);
  if (!/^\d{6}$/.test(code)) throw new Error(`the stand-in mailed no six-digit code: ${code}`);
  await driver.eval(`(() => {
    document.getElementById('auth-code').value = '${code}';
    document.getElementById('auth-code-form').requestSubmit();
    return true;
  })()`);
  await driver.waitFor(`${visible('app-main')} && !${visible('auth-gate')}`, 15000);
}

/** The stand-in service's control interface at `base`: answers the JSON, fails on a non-2xx answer. */
export function serviceControl(base) {
  return async (method, path, body) => {
    const r = await fetch(base + path, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const answer = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${JSON.stringify(answer)}`);
    return answer;
  };
}
