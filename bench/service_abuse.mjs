// The stand-in service under abuse, at full scale. Starts the service on a
// free port with a database of its own and runs, one after another:
//   slow     600 connections, each sending its request head a byte every 3 s;
//            once they are in, a real request (POST /auth/check-email): its
//            latency, and when the slow connections were ended;
//   headers  one request head of 64 MiB of tiny header lines: what the
//            client could send before the answer, the answer, and the
//            service's resident memory before, at its peak and 3 s after;
//   uploads  16 uploads of 60 MiB to /transcribe without a token at once:
//            what each could send before its answer, the answers, memory.
// Run by bench/service_abuse.sh.
//   node bench/service_abuse.mjs SERVICE_BINARY [ATTACK...]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const binary = process.argv[2];
const attacks = process.argv.length > 3 ? process.argv.slice(3) : ['slow', 'headers', 'uploads'];
const MiB = 1 << 20;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (bytes) => `${(bytes / MiB).toFixed(1)} MiB`;

function startService(dir) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['--port', '0', '--db', join(dir, 'service.db')], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`service ended (${code})`)));
  });
}

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'latin1');
  const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(status)[1]) * 1024;
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5');

// A request on a connection of its own: ms until the answer's status line, or null.
function realRequest(port, timeoutMs) {
  return new Promise((resolve) => {
    const body = '{"email":"a@b.c"}';
    const t0 = performance.now();
    const s = connect(port, '127.0.0.1');
    const timer = setTimeout(() => {
      s.destroy();
      resolve(null);
    }, timeoutMs);
    s.on('data', (d) => {
      if (!d.toString('latin1').startsWith('HTTP/1.1 200')) return;
      clearTimeout(timer);
      s.destroy();
      resolve(performance.now() - t0);
    });
    s.on('error', () => {});
    s.write(
      `POST /auth/check-email HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`,
    );
  });
}

// Sends `head`, then `fill` bytes of `unit` and `tail`, as fast as the
// service takes them; answers the bytes accepted before the first byte of an answer (or the
// end of the connection) and that answer's status line.
function flood(port, head, unit, fill, tail, timeoutMs) {
  return new Promise((resolve) => {
    const s = connect(port, '127.0.0.1');
    const block = Buffer.from(unit.repeat(Math.ceil(MiB / unit.length)));
    let sent = 0;
    let before = null;
    let answer = '';
    const done = () => {
      clearTimeout(timer);
      s.destroy();
      resolve({ sent: before ?? sent, answer: answer.split('\r\n')[0] || '(closed, no answer)' });
    };
    const timer = setTimeout(done, timeoutMs);
    s.on('data', (d) => {
      before ??= sent;
      answer += d.toString('latin1');
    });
    s.on('end', done);
    s.on('close', done);
    s.on('error', () => {});
    const pump = () => {
      const end = head.length + fill;
      while (before === null && sent < end + tail.length) {
        const chunk =
          sent === 0
            ? Buffer.from(head)
            : sent < end
              ? block.subarray(0, Math.min(block.length, end - sent))
              : Buffer.from(tail);
        const ok = s.write(chunk, () => {});
        sent += chunk.length;
        // An answer that has come is seen before the next block goes.
        if (!ok) return s.once('drain', () => setImmediate(pump));
      }
    };
    s.on('connect', pump);
  });
}

async function slow(svc) {
  const N = 600;
  const head = 'POST /auth/check-email HTTP/1.1\r\nHost: 127.0.0.1\r\n' + 'X-Pad: a\r\n'.repeat(1000);
  const t0 = performance.now();
  const ended = [];
  const sockets = [];
  for (let i = 0; i < N; ++i) {
    const s = connect(svc.port, '127.0.0.1');
    let at = 0;
    let since = 0;
    let over = false;
    // From its first byte to the service's end of it.
    const end = () => {
      if (!over) ended.push(performance.now() - since);
      over = true;
    };
    s.on('error', () => {});
    s.on('data', () => {}); // read, or the end is never seen
    s.on('end', end);
    s.on('close', end);
    s.on('connect', () => {
      since = performance.now();
      const tick = () => {
        if (s.destroyed) return;
        s.write(head[at++ % head.length]);
        s.timer = setTimeout(tick, 3000);
      };
      tick();
    });
    sockets.push(s);
  }
  await sleep(4000);
  const latency = await realRequest(svc.port, 75000);
  // Then until the service has ended them all, or 20 s more.
  for (let waited = 0; ended.length < N && waited < 20000; waited += 250) await sleep(250);
  const after = (performance.now() - t0) / 1000;
  for (const s of sockets) {
    clearTimeout(s.timer);
    s.destroy();
  }
  const endedByService = ended.length;
  const range = endedByService
    ? ` (${(Math.min(...ended) / 1000).toFixed(1)} to ${(Math.max(...ended) / 1000).toFixed(1)} s after their first byte)`
    : '';
  console.log(
    `slow: ${N} connections, a byte every 3 s; real request ` +
      (latency === null ? `not answered in 75 s` : `answered in ${latency.toFixed(0)} ms`) +
      `; slow connections the service had ended within ${after.toFixed(0)} s: ${endedByService}` +
      range,
  );
}

async function headers(svc) {
  const pid = svc.child.pid;
  resetPeak(pid);
  const before = memory(pid).rss;
  const r = await flood(
    svc.port,
    'GET /releases/latest/download/latest.json HTTP/1.1\r\nHost: 127.0.0.1\r\n',
    'a:b\r\n',
    64 * MiB,
    '\r\n',
    180000,
  );
  await sleep(3000);
  const m = memory(pid);
  console.log(
    `headers: 64 MiB of "a:b" lines; sent before the answer ${mb(r.sent)}; answer "${r.answer}"; ` +
      `RSS before ${mb(before)}, peak ${mb(m.peak)}, 3 s after ${mb(m.rss)}`,
  );
}

async function uploads(svc) {
  const pid = svc.child.pid;
  resetPeak(pid);
  const before = memory(pid).rss;
  const part = '--x\r\nContent-Disposition: form-data; name="audio"; filename="final.wav"\r\n\r\n';
  const tail = '\r\n--x\r\nContent-Disposition: form-data; name="postprocess"\r\n\r\ntrue\r\n--x--\r\n';
  const fill = 60 * MiB - part.length - tail.length;
  const head =
    'POST /transcribe?stream=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n' +
    'Content-Type: multipart/form-data; boundary=x\r\n' +
    `Content-Length: ${60 * MiB}\r\n\r\n` +
    part;
  const results = await Promise.all(
    Array.from({ length: 16 }, () => flood(svc.port, head, '\0', fill, tail, 120000)),
  );
  await sleep(3000);
  const m = memory(pid);
  const sent = results.map((r) => r.sent);
  const answers = [...new Set(results.map((r) => r.answer))].join(' | ');
  console.log(
    `uploads: 16 x 60 MiB without a token; sent before the answer: max ${mb(Math.max(...sent))}, ` +
      `total ${mb(sent.reduce((a, b) => a + b, 0))}; answers "${answers}"; ` +
      `RSS before ${mb(before)}, peak ${mb(m.peak)}, 3 s after ${mb(m.rss)}`,
  );
}

const dir = mkdtempSync(join(tmpdir(), 'tavrin-abuse-'));
try {
  for (const attack of attacks) {
    // A fresh service each: one attack's leftovers never weigh on the next.
    const svc = await startService(dir + '/' + attack);
    try {
      await { slow, headers, uploads }[attack](svc);
    } finally {
      svc.child.kill('SIGTERM');
      await new Promise((r) => svc.child.once('exit', r));
    }
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
