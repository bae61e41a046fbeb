// The shell's services end to end: the overlay and chip windows, the global
// hotkey, and sign-in links handed over by a second launch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { Driver, childrenOf, privateEnv, invokeInPage, sleep, visible } from './driver.mjs';

const binary = process.env.TAVRIN_BINARY;
assert.ok(binary, 'TAVRIN_BINARY must name the client built with TAVRIN_TEST_AUTOMATION');

let driver;
let envInfo;

const xdotool = (...args) => execFileSync('xdotool', args).toString().trim();
const ids = (title) => {
  try {
    return xdotool('search', '--name', `^${title}$`).split('\n').filter(Boolean);
  } catch {
    return []; // none found
  }
};
const mapped = (id) => {
  try {
    return /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', id], { stdio: ['ignore', 'pipe', 'ignore'] }).toString());
  } catch {
    return false; // gone meanwhile
  }
};
const position = (id) => {
  const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', id).split('\n').map((l) => l.split('=')));
  return { x: Number(g.X), y: Number(g.Y) };
};
const invoke = (name, args = {}) => driver.run(invokeInPage, name, args);
// Polls `get` until it answers something truthy; that answer.
async function eventually(get, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await get();
    if (v || Date.now() > deadline) return v;
    await sleep(100);
  }
}

// Collects the payloads of `event` in the page under window.__seen[event].
async function collect(event) {
  const r = await driver.run(`(done, event) => {
    const ipc = window.__TAVRIN_IPC__;
    window.__seen = window.__seen || {};
    window.__seen[event] = [];
    ipc.addListener(event, (p) => window.__seen[event].push(p));
    ipc.invoke('fw:event.listen', { event }).then(() => done({ ok: true }), (e) => done({ err: String(e) }));
  }`, event);
  assert.deepEqual(r, { ok: true });
}
const seen = (event) => driver.eval(`window.__seen[${JSON.stringify(event)}]`);

// A second launch of the client with `args`; its exit code.
function secondLaunch(args, env = envInfo.env) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d.toString(); });
    const started = Date.now();
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('second launch still running')); }, 30000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      console.error(`second launch ended after ${Date.now() - started} ms`);
      resolve({ code, err });
    });
  });
}

const instanceDir = (env) => join(env.XDG_RUNTIME_DIR, `app.tavrin-${process.getuid()}`);

// The running client: the child of WebKitWebDriver that runs the binary.
function clientPid() {
  return childrenOf(driver.child.pid).find((pid) => {
    try {
      return realpathSync(`/proc/${pid}/exe`) === realpathSync(binary);
    } catch {
      return false; // gone meanwhile
    }
  });
}
const descriptors = (pid) => readdirSync(`/proc/${pid}/fd`).length;

// A connection to the instance socket that sends nothing; `closed` settles
// when the other side has ended it. Tries again while the socket's queue is full.
async function idleConnection(path) {
  for (;;) {
    const c = await new Promise((resolve) => {
      const s = net.createConnection(path);
      const closed = new Promise((r) => s.on('close', r));
      s.resume(); // an answer is read, so that its end is seen
      s.on('connect', () => resolve({ s, closed }));
      s.on('error', (e) => resolve({ error: e.code }));
    });
    if (!c.error) return c;
    if (c.error !== 'EAGAIN') throw new Error(`connect: ${c.error}`);
    await sleep(5);
  }
}
// `promise`, or a failure once `ms` have passed.
async function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} after ${ms} ms`)), ms); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}
const lines = (text, pattern) => text.match(new RegExp(pattern.source, 'gm')) ?? [];

before(async () => {
  envInfo = privateEnv();
  driver = await Driver.start(envInfo.env);
  await driver.newSession(binary);
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
  await driver.waitFor(`true`, 1000);
});

after(async () => {
  if (driver) console.error(driver.stderr.split('\n').slice(-60).join('\n'));
  await driver?.stop();
  envInfo?.cleanup();
});

test('the overlay and chip exist hidden after start-up, created in order', async () => {
  const labels = await invoke('fw:window.all_windows');
  assert.deepEqual(labels.ok, ['main', 'overlay', 'chip']);
  for (const label of ['overlay', 'chip']) {
    assert.deepEqual(await invoke('fw:window.is_visible', { label }), { ok: false }, label);
  }
  const log = driver.stderr;
  const order = ['[perms] accessibility trusted:', '[settings] loaded hotkey: F5',
    '[overlay] applied: above full-screen windows, on every workspace, no taskbar entry, never focused', '[overlay] window created: overlay',
    '[chip] configured for fullscreen overlay', '[chip] window created: chip'];
  let at = -1;
  for (const line of order) {
    const next = log.indexOf(line, at + 1);
    assert.ok(next > at, `${line} after the lines before it`);
    at = next;
  }
});

test('set_chip_visible(true) maps the chip without taking the focus', async () => {
  const [main] = ids('ТАВРИН').filter(mapped);
  assert.ok(main, 'the main window is on screen');
  xdotool('windowfocus', '--sync', main);
  const focus = xdotool('getwindowfocus');
  assert.deepEqual(await invoke('set_chip_visible', { visible: true }), { ok: null });
  const chips = await eventually(() => {
    const found = ids('ТАВРИН Queue');
    return found.length === 1 && mapped(found[0]) ? found : null;
  });
  assert.ok(chips, 'the chip is on screen');
  assert.deepEqual(position(chips[0]), { x: 1102, y: 8 });
  assert.equal(xdotool('getwindowfocus'), focus);
  assert.deepEqual(await invoke('set_chip_visible', { visible: false }), { ok: null });
  assert.ok(await eventually(() => !mapped(chips[0])), 'the chip is hidden again');
});

test('configure_overlay puts the hidden overlay on screen without taking the focus', async () => {
  const focus = xdotool('getwindowfocus');
  const before = ids('ТАВРИН').filter(mapped);
  assert.deepEqual(await invoke('configure_overlay'), { ok: null });
  const fresh = await eventually(() => {
    const f = ids('ТАВРИН').filter((id) => mapped(id) && !before.includes(id));
    return f.length ? f : null;
  });
  assert.equal(fresh?.length, 1, 'one more window on screen');
  assert.deepEqual(position(fresh[0]), { x: 490, y: 16 });
  assert.equal(xdotool('getwindowfocus'), focus);
  assert.deepEqual(await invoke('fw:window.hide', { label: 'overlay' }), { ok: null });
});

// A picture of the window's contents as PNG bytes.
const picture = (id) => execFileSync('import', ['-window', id, 'png:-']);
// The window draws something new within `ms`: its animations and timers run.
async function animates(id, ms = 3000) {
  const first = picture(id);
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    await sleep(250);
    if (!picture(id).equals(first)) return true;
  }
  return false;
}
const overlayId = () => ids('ТАВРИН').find((id) => mapped(id) && position(id).x === 490 && position(id).y === 16);
const chipId = () => ids('ТАВРИН Queue').find(mapped);
const emitTo = (target, event, payload) => invoke('fw:event.emit_to', { target, event, payload });
// The overlay recording and the chip processing, each shown and then hidden
// through the commands the main page uses.
const animatedWindows = [
  {
    label: 'overlay',
    find: overlayId,
    show: async () => {
      await emitTo('overlay', 'overlay-state', { state: 'recording', text: 'Живая строка' });
      await emitTo('overlay', 'overlay-visible', true);
      assert.deepEqual(await invoke('fw:window.show', { label: 'overlay' }), { ok: null });
      assert.deepEqual(await invoke('configure_overlay'), { ok: null });
    },
    hide: async () => {
      assert.deepEqual(await invoke('fw:window.hide', { label: 'overlay' }), { ok: null });
      await emitTo('overlay', 'overlay-state', { state: 'idle', text: '' });
      await emitTo('overlay', 'overlay-visible', false);
    },
  },
  {
    label: 'chip',
    find: chipId,
    show: async () => {
      assert.deepEqual(await invoke('set_chip_visible', { visible: true }), { ok: null });
      await emitTo('chip', 'chip-queue-update', { entries: [], inflight: [{ id: 'r1', status: 'processing' }] });
    },
    hide: async () => {
      await emitTo('chip', 'chip-queue-update', { entries: [], inflight: [] });
      assert.deepEqual(await invoke('set_chip_visible', { visible: false }), { ok: null });
    },
  },
];

// Shows the window, checks that it animates, hides it again.
async function showAnimated(w) {
  await w.show();
  const id = await eventually(w.find);
  assert.ok(id, `${w.label} on screen`);
  assert.ok(await animates(id), `${w.label} animates`);
  await w.hide();
  assert.ok(await eventually(() => !mapped(id)), `${w.label} hidden`);
}

test('the overlay and the chip animate when shown, and again after a while hidden', async () => {
  for (const w of animatedWindows) {
    await showAnimated(w);
    await sleep(1500);
    await showAnimated(w);
  }
});

test('each press of F5 reaches the page as one hotkey-pressed', async () => {
  await collect('hotkey-pressed');
  xdotool('key', 'F5');
  xdotool('key', 'F5');
  await eventually(async () => (await seen('hotkey-pressed')).length >= 2);
  await sleep(500); // and no more
  assert.deepEqual(await seen('hotkey-pressed'), [null, null]);
  assert.deepEqual(await invoke('get_hotkey'), { ok: 'F5' });
  const bad = await invoke('set_hotkey', { combo: 'Shift+Alt' });
  assert.match(bad.err, /^invalid shortcut 'Shift\+Alt': /);
});

// Records under window.__picked the page's selected text at each release
// of the A key ("keyup") or of a mouse button ("mouseup").
async function recordSelections(type) {
  await driver.eval(`(() => {
    window.__picked = [];
    document.removeEventListener('keyup', window.__pick);
    document.removeEventListener('mouseup', window.__pick);
    window.__pick = (event) => {
      if (event.type === 'keyup' && event.code !== 'KeyA') return;
      window.__picked.push(String(document.getSelection()));
    };
    document.addEventListener(${JSON.stringify(type)}, window.__pick);
    return true;
  })()`);
}
async function firstPick() {
  const picked = await eventually(async () => (await driver.eval('window.__picked')).length > 0, 10000);
  assert.ok(picked, 'the release reached the page');
  return (await driver.eval('window.__picked'))[0];
}

test('Ctrl+A and a drag select none of the interface; Ctrl+A in a field selects its text', async () => {
  await driver.waitFor(visible('auth-step-email'), 15000);
  const main = ids('ТАВРИН').filter(mapped).find((id) =>
    xdotool('getwindowgeometry', '--shell', id).includes('WIDTH=640'));
  assert.ok(main, 'the main window is on screen');
  xdotool('windowfocus', '--sync', main);
  await driver.eval(`(() => { document.activeElement?.blur(); document.getSelection().removeAllRanges(); return true; })()`);
  await recordSelections('keyup');
  xdotool('key', '--clearmodifiers', 'ctrl+a');
  assert.equal(await firstPick(), '', 'Ctrl+A outside a field selects nothing');

  // A drag across the tagline.
  const at = position(main);
  const point = async (expr) => {
    const r = await driver.eval(`(() => { const r = ${expr}.getBoundingClientRect();
      return { left: r.left, right: r.right, y: r.top + r.height / 2 }; })()`);
    return { left: Math.round(at.x + r.left), right: Math.round(at.x + r.right), y: Math.round(at.y + r.y) };
  };
  const tagline = await point(`document.querySelector('.brand__tagline')`);
  await recordSelections('mouseup');
  xdotool('mousemove', String(tagline.left + 2), String(tagline.y));
  xdotool('mousedown', '1');
  xdotool('mousemove', String(tagline.right - 2), String(tagline.y));
  xdotool('mouseup', '1');
  assert.equal(await firstPick(), '', 'a drag over a label selects nothing');

  const field = await point(`document.getElementById('auth-email')`);
  xdotool('mousemove', String(Math.round((field.left + field.right) / 2)), String(field.y));
  xdotool('click', '1');
  xdotool('type', 'ab@c.d');
  await driver.waitFor(`document.getElementById('auth-email').value === 'ab@c.d'`, 10000);
  // What is typed after Ctrl+A replaces the whole text.
  xdotool('key', '--clearmodifiers', 'ctrl+a');
  xdotool('type', 'x');
  const value = `document.getElementById('auth-email').value`;
  await driver.waitFor(`['x', 'ab@c.dx'].includes(${value})`, 10000);
  assert.equal(await driver.eval(value), 'x', 'Ctrl+A in the field selects its text');
  await driver.eval(`(() => { const f = document.getElementById('auth-email'); f.value = ''; f.blur(); return true; })()`);
});

test('a second launch with the link the gate waits for signs in and exits 0', async () => {
  await collect('auth-deep-link');
  const gate = await invoke('fw:event.emit', { event: 'auth-gate-state', payload: { waitingEmail: 'A+b@x.y' } });
  assert.deepEqual(gate, { ok: null });
  await sleep(300);
  const second = await secondLaunch(['tavrin://auth?token=TOK1&email=a%2Bb@x.y']);
  assert.equal(second.code, 0, second.err);
  await driver.waitFor(`window.__seen['auth-deep-link'].length === 1`, 10000);
  assert.deepEqual(await seen('auth-deep-link'), [{ token: 'TOK1', email: 'a+b@x.y' }]);
  const settings = JSON.parse(readFileSync(join(envInfo.env.XDG_DATA_HOME, 'app.tavrin', 'settings.json'), 'utf8'));
  assert.equal(settings.auth_email, 'a+b@x.y');
  assert.equal(settings.auth_token, null);
  assert.ok(!driver.stderr.includes('TOK1'), 'no line carries the token');
});

test('a link nobody asked for waits for the user; cancelling stores nothing', async () => {
  await invoke('fw:event.emit', { event: 'auth-gate-state', payload: { waitingEmail: null } });
  await sleep(300);
  const before = ids('ТАВРИН').filter(mapped);
  const second = await secondLaunch(['tavrin://auth?token=TOK2&email=evil@x.y']);
  assert.equal(second.code, 0, second.err);
  let dialog;
  for (let i = 0; i < 50 && !dialog; i++) {
    await sleep(200);
    dialog = ids('ТАВРИН').find((id) => mapped(id) && !before.includes(id));
  }
  assert.ok(dialog, 'a confirmation dialog is on screen');
  xdotool('windowfocus', '--sync', dialog);
  xdotool('key', 'Escape');
  for (let i = 0; i < 50 && !driver.stderr.includes('[deep-link] sign-in link not confirmed'); i++) await sleep(200);
  assert.ok(driver.stderr.includes('[deep-link] sign-in link not confirmed'));
  assert.equal((await seen('auth-deep-link')).length, 1, 'no further sign-in');
  const settings = JSON.parse(readFileSync(join(envInfo.env.XDG_DATA_HOME, 'app.tavrin', 'settings.json'), 'utf8'));
  assert.equal(settings.auth_email, 'a+b@x.y');
});

test('the instance socket is private and drops what is not a hand-over', async () => {
  const dir = join(envInfo.env.XDG_RUNTIME_DIR, `app.tavrin-${process.getuid()}`);
  assert.equal(statSync(dir).mode & 0o777, 0o700);
  for (const junk of ['not json', '{"args":[1,2]}', '["tavrin://auth?token=X"]']) {
    await new Promise((resolve, reject) => {
      const s = net.createConnection(join(dir, 'instance.sock'), () => s.end(junk));
      s.on('close', resolve);
      s.on('error', reject);
    });
  }
  for (let i = 0; i < 25 && (driver.stderr.match(/dropped a malformed message/g) ?? []).length < 3; i++) await sleep(200);
  assert.equal((driver.stderr.match(/\[single-instance\] dropped a malformed message of a second launch/g) ?? []).length, 3);
  assert.deepEqual(await invoke('get_hotkey'), { ok: 'F5' }, 'still serving');
  assert.equal((await seen('auth-deep-link')).length, 1);
});

test('idle connections to the instance socket are capped and closed; a hand-over gets through', async () => {
  const path = join(instanceDir(envInfo.env), 'instance.sock');
  const deadlineLine = /^\[single-instance\] closed a connection that sent no whole message within 2 s$/;
  // One that stays silent is closed by the instance.
  const one = await idleConnection(path);
  await within(one.closed, 15000, 'a silent connection still open');
  assert.equal(lines(driver.stderr, deadlineLine).length, 1);

  const pid = clientPid();
  assert.ok(pid, 'the client process is found');
  const before = descriptors(pid);
  const idle = [];
  for (let i = 0; i < 1500; i++) idle.push(await idleConnection(path));
  const during = descriptors(pid);
  console.error(`client descriptors: ${before} before, ${during} with 1,500 idle connections`);
  assert.ok(during <= before + 16 + 4, `${during} descriptors, ${before} before`);
  assert.ok(lines(driver.stderr, /^\[single-instance\] 16 connections open: closing new ones until one ends$/).length >= 1);

  // A link handed over meanwhile waits out the connections the instance
  // holds, and reaches it: its confirmation is asked (and cancelled).
  const notConfirmed = /^\[deep-link\] sign-in link not confirmed$/;
  const cancelled = lines(driver.stderr, notConfirmed).length;
  const windows = ids('ТАВРИН').filter(mapped);
  const second = await secondLaunch(['tavrin://auth?token=TOK3&email=c@x.y']);
  assert.equal(second.code, 0, second.err);
  const dialog = await eventually(() => ids('ТАВРИН').find((id) => mapped(id) && !windows.includes(id)));
  assert.ok(dialog, 'a confirmation dialog is on screen');
  xdotool('windowfocus', '--sync', dialog);
  xdotool('key', 'Escape');
  assert.ok(await eventually(() => lines(driver.stderr, notConfirmed).length === cancelled + 1));
  // Every connection is ended by the instance: at once above the cap, at its deadline below.
  await within(Promise.all(idle.map((c) => c.closed)), 20000, 'idle connections still open');
  assert.ok(lines(driver.stderr, deadlineLine).length >= 2, 'held connections reached their deadline');
  assert.ok(descriptors(pid) <= before + 16, 'the descriptors are given back');
  assert.deepEqual(await invoke('get_hotkey'), { ok: 'F5' }, 'still serving');
});

test('a second launch that cannot hand over says so and exits 1', async () => {
  const other = privateEnv();
  const dir = instanceDir(other.env);
  mkdirSync(dir, { mode: 0o700 });
  const path = join(dir, 'instance.sock');
  // Holds the lock as a running instance would.
  const holder = spawn('flock', [join(dir, 'instance.lock'), 'sleep', '600'], { stdio: 'ignore' });
  try {
    for (let i = 0; i < 100 && spawnSync('flock', ['-n', join(dir, 'instance.lock'), 'true']).status === 0; i++) await sleep(50);
    const cases = [
      { what: 'no socket', serve: null, why: /cannot connect: No such file or directory/ },
      { what: 'an instance that never answers', serve: () => {}, why: /the running instance did not answer within 5 s/ },
      { what: 'an instance that reads and closes', serve: (s) => s.resume(),
        why: /the running instance closed the connection without taking the arguments/ },
    ];
    for (const c of cases) {
      const server = c.serve && await new Promise((resolve) => {
        const srv = net.createServer(c.serve);
        srv.listen(path, () => resolve(srv));
      });
      try {
        const r = await secondLaunch(['tavrin://auth?token=TOK9&email=x@y.z'], other.env);
        assert.equal(r.code, 1, `${c.what}: ${r.err}`);
        const said = lines(r.err, /^\[single-instance\].*$/);
        assert.equal(said.length, 1, `${c.what}: ${r.err}`);
        assert.match(said[0], /^\[single-instance\] hand-over failed: .+; this launch's arguments did not reach the running instance$/);
        assert.match(said[0], c.why, c.what);
        assert.ok(!r.err.includes('TOK9'), 'no line carries the token');
      } finally {
        server?.close();
        rmSync(path, { force: true });
      }
    }
  } finally {
    holder.kill();
    other.cleanup();
  }
});

test('a client started by a sign-in link shows neither the link nor its token in its command line', async () => {
  // In an environment of its own, with a hotkey of its own beside the first client's F5.
  const other = privateEnv();
  const data = join(other.env.XDG_DATA_HOME, 'app.tavrin');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, 'settings.json'), JSON.stringify({ hotkey: 'F6', style: 'clean', auth_token: null, auth_email: null }),
    { mode: 0o600 });
  const link = 'tavrin://auth?token=SECRET-TOKEN-7&email=link%40x.y';
  const child = spawn(binary, [link], { env: other.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d.toString(); });
  try {
    for (let waited = 0; !err.includes('window created: chip'); waited += 100) {
      if (waited > 60000 || child.exitCode !== null) assert.fail(`the client did not finish its set-up:\n${err}`);
      await sleep(100);
    }
    const cmdline = readFileSync(`/proc/${child.pid}/cmdline`, 'latin1');
    assert.equal(cmdline.split('\0')[0], binary);
    assert.ok(!cmdline.includes('SECRET-TOKEN-7') && !cmdline.includes('tavrin:'), JSON.stringify(cmdline));
  } finally {
    child.kill('SIGKILL');
    other.cleanup();
  }
});

test('a client whose hotkey another client holds ends its start-up with status 101', async () => {
  // A second client in an environment of its own (no instance guard in
  // common) finds F5 grabbed by the first.
  const other = privateEnv();
  try {
    const r = await new Promise((resolve, reject) => {
      const child = spawn(binary, [], { env: other.env, stdio: ['ignore', 'ignore', 'pipe'] });
      let err = '';
      child.stderr.on('data', (d) => { err += d.toString(); });
      const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('still running')); }, 60000);
      child.on('exit', (code) => { clearTimeout(timer); resolve({ code, err }); });
    });
    assert.equal(r.code, 101, r.err);
    assert.match(r.err, /\[settings\] loaded hotkey: F5/);
    assert.match(r.err, /the combination is already taken by another application/);
    assert.doesNotMatch(r.err, /\[overlay\] window created/, 'set-up stopped at the hotkey');
  } finally {
    other.cleanup();
  }
  assert.deepEqual(await invoke('get_hotkey'), { ok: 'F5' }, 'the first client is unaffected');
});

// Last: the driver's session ends with the crash of its page.
test('a crash of the shared page process reloads every page; the main page starts again', async () => {
  const client = clientPid();
  const webProcesses = () => childrenOf(client).filter((pid) => /WebKitWebProcess$/.test(readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[0]));
  const shared = webProcesses();
  assert.equal(shared.length, 1, 'the three pages share one web process');
  // A recording waits in the queue: the reloaded main page shows the chip.
  const pending = join(envInfo.env.XDG_DATA_HOME, 'app.tavrin', 'pending');
  mkdirSync(pending, { recursive: true, mode: 0o700 });
  const id = '1700000000000-000000001';
  const wav = Buffer.alloc(44);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(16000, 24);
  wav.writeUInt32LE(32000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  writeFileSync(join(pending, `${id}.wav`), wav, { mode: 0o600 });
  writeFileSync(join(pending, `${id}.json`), JSON.stringify({
    id, style: 'clean', created_at: 1700000000000, retry_count: 1, last_tried_at: null, last_error: null,
    wav_bytes: wav.length, status: 'cached', duration_seconds: null, target_window: null,
  }), { mode: 0o600 });
  const from = driver.stderr.length;
  process.kill(shared[0], 'SIGKILL');
  const crashed = () => lines(driver.stderr.slice(from), /^\[webview\] the page process of window `\w+` crashed$/);
  await eventually(() => crashed().length >= 3, 15000);
  assert.deepEqual(crashed().sort(), ['main', 'overlay', 'chip'].sort().map((l) => `[webview] the page process of window \`${l}\` crashed`));
  // The reloaded main page runs its start again: it reads the stored
  // session and shows the chip with the queue (set_chip_visible converts
  // the panel).
  const again = () => driver.stderr.slice(from);
  const started = await eventually(() => again().includes('[auth] token from the Secret Service') &&
    again().includes('[overlay] applied: above full-screen windows, on every workspace, no taskbar entry, never focused'), 30000);
  assert.ok(started, 'the reloaded main page starts again');
});
