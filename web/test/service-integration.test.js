// The account screens and the service client against the stand-in service
// (TAVRIN_SERVICE_BINARY names it; without it these tests are skipped).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { $, startMainPage, submit, usePageEnvironment, visibleStep } from './page-harness.js';

const binary = process.env.TAVRIN_SERVICE_BINARY;

function startService(extraArgs = []) {
  const dir = mkdtempSync(join(tmpdir(), 'tavrin-web-service-'));
  const child = spawn(binary, ['--port', '0', '--test-control', '--db', join(dir, 'service.db'), ...extraArgs], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const ready = new Promise((resolve, reject) => {
    const onData = (chunk) => {
      output += chunk;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(output);
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (code) => reject(new Error(`service exited (${code}): ${output}`)));
  });
  const stop = async () => {
    if (child.exitCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await exited;
    }
    rmSync(dir, { recursive: true, force: true });
  };
  return { ready, stop };
}

async function control(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body ? { 'content-type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: response.status, data: await response.json() };
}

usePageEnvironment();

// Each wait on the service: it runs with sanitizers, maybe on a loaded machine.
const patience = { timeout: 20000 };

// Each test runs the page against `base`, with a session store in the bridge.
async function pageOn(base) {
  vi.doMock('../src/main/build-config.js', () => ({ SERVICE_URL: base, STORE_BUILD: false }));
  // Uploads go through Node's fetch, which sends only Node's own FormData and
  // Blob (in the web view all three are the page's).
  const empty = new Response('', { headers: { 'content-type': 'application/x-www-form-urlencoded' } });
  vi.stubGlobal('FormData', (await empty.formData()).constructor);
  vi.stubGlobal('Blob', (await import('node:buffer')).Blob);
  let stored = null;
  return startMainPage({
    routes: null,
    answers: {
      set_auth_session: (args) => void (stored = args),
      clear_auth_session: () => void (stored = null),
      get_auth_token: () => stored?.token ?? null,
      get_auth_email: () => stored?.email ?? null,
    },
  });
}

async function signInWithCode(base, ipc, email) {
  $('auth-email').value = email;
  submit('auth-email-form');
  await vi.waitFor(() => expect(visibleStep()).toEqual(['code']), patience);
  const mail = await control(base, 'GET', `/__control/mail?email=${encodeURIComponent(email.toLowerCase())}`);
  expect(mail.data.code).toMatch(/^\d{6}$/);
  $('auth-code').value = mail.data.code;
  submit('auth-code-form');
  await vi.waitFor(() => expect($('app-main').hidden).toBe(false), patience);
  return ipc.calls.find((c) => c.name === 'set_auth_session').args.token;
}

// Each case runs several round trips (password hashing among them) against a
// service built with sanitizers, beside the rest of the suite: the whole case
// gets the time its steps may take together.
describe.skipIf(!binary)('against the stand-in service', { timeout: 30000 }, () => {
  let service;
  let base;

  beforeAll(async () => {
    service = startService();
    base = await service.ready;
  });

  afterAll(() => service?.stop());

  it('signs in with a code; authenticated requests carry the token and the client headers', async () => {
    const { ipc } = await pageOn(base);
    const token = await signInWithCode(base, ipc, 'Code.User@Example.org');
    expect(ipc.calls.find((c) => c.name === 'set_auth_session').args.email).toBe('code.user@example.org');
    expect($('account-email').textContent).toBe('code.user@example.org');
    await vi.waitFor(() => expect($('set-password-btn').dataset.has).toBe('0'), patience);
    expect($('set-password-banner').hidden).toBe(false);

    const client = await import('../src/main/service.js');
    await vi.waitFor(() => expect(client.getClientIdentity()).not.toBeNull(), patience);
    await control(base, 'DELETE', '/__control/journal');
    const response = await client.authenticatedRequest('/billing/status');
    expect(response.status).toBe(200);
    const { data } = await control(base, 'GET', '/__control/journal');
    const [request] = data.requests.filter((r) => r.path === '/billing/status');
    const headers = Object.fromEntries(Object.entries(request.headers).map(([k, v]) => [k.toLowerCase(), v]));
    expect(headers).toMatchObject({
      authorization: `Bearer ${token}`,
      'x-app-version': '2.0.0-75',
      'x-platform': 'linux',
      'x-os-version': '12.0.0',
      'x-arch': 'x86_64',
      'x-device-model': 'ThinkPad',
      'x-device-id': localStorage.getItem('tavrin_device_id'),
    });
  });

  // A 16-bit mono PCM WAV of silence, as the recorder makes it.
  function silenceWav(frames, rate = 16000) {
    const bytes = new Uint8Array(44 + frames * 2);
    const view = new DataView(bytes.buffer);
    const text = (at, s) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
    text(0, 'RIFF');
    view.setUint32(4, 36 + frames * 2, true);
    text(8, 'WAVEfmt ');
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true);
    view.setUint16(22, 1, true);
    view.setUint32(24, rate, true);
    view.setUint32(28, rate * 2, true);
    view.setUint16(32, 2, true);
    view.setUint16(34, 16, true);
    text(36, 'data');
    view.setUint32(40, frames * 2, true);
    return [...bytes];
  }

  it('an answer cut off before any text polls the result and fails with its recovery id', async () => {
    const { ipc } = await pageOn(base);
    await signInWithCode(base, ipc, 'recover.user@example.org');
    // The stream answers 200 without a line; the result endpoint reports a recoverable failure.
    await control(base, 'POST', '/__control/faults', { endpoint: '/transcribe', kind: 'status', status: 200, body: '' });
    await control(base, 'POST', '/__control/result', { status: 'error', recoverable: true, recovery_id: 'rec-7f3a9c21b' });
    const { transcribeFinal } = await import('../src/main/transcribe.js');
    const error = await transcribeFinal(silenceWav(16000), '5a1e0c7e-1111-4222-8333-444455556666').catch((e) => e);
    expect(error).toMatchObject({ message: 'poll_recoverable:rec-7f3a9c21b', kind: 'recoverable', recoveryId: 'rec-7f3a9c21b' });
    expect(console.log).toHaveBeenCalledWith(
      '[tavrin] [5a1e0c7e] stream ended without done — polling for full result (partial_clean=0)');
  });

  it('previews answer the queued preview texts under the recording\'s id', async () => {
    const { ipc } = await pageOn(base);
    await signInWithCode(base, ipc, 'preview.user@example.org');
    await control(base, 'POST', '/__control/preview-texts', { texts: ['  первый  ', 'второй'] });
    await control(base, 'DELETE', '/__control/journal');
    const { state } = await import('../src/main/dictation-state.js');
    const { transcribePreview } = await import('../src/main/preview.js');
    state.currentRequestId = 'c0ffee00-1111-4222-8333-444455556666';
    expect(await transcribePreview(silenceWav(8000))).toBe('первый');
    expect(await transcribePreview(silenceWav(8000), 3, 0.5)).toBe('второй');
    const { data } = await control(base, 'GET', '/__control/journal');
    expect(data.requests.filter((r) => r.path.startsWith('/transcribe')).map((r) => r.path)).toEqual([
      '/transcribe?preview=1&session_id=c0ffee00-1111-4222-8333-444455556666',
      '/transcribe?preview=1&session_id=c0ffee00-1111-4222-8333-444455556666&chunk_seq=3&forced_overlap=0.5',
    ]);
  });

  it('a wrong code shows the service text under the code form', async () => {
    await pageOn(base);
    $('auth-email').value = 'wrong.code@example.org';
    submit('auth-email-form');
    await vi.waitFor(() => expect(visibleStep()).toEqual(['code']), patience);
    const { data } = await control(base, 'GET', '/__control/mail?email=wrong.code%40example.org');
    $('auth-code').value = data.code === '000000' ? '111111' : '000000';
    submit('auth-code-form');
    await vi.waitFor(() => expect($('auth-code-error').textContent).toBe('wrong code'), patience);
    expect(visibleStep()).toEqual(['code']);
  });

  it('sets a password, signs out (the old token is dead) and signs in with the password', async () => {
    const email = 'pw.user@example.org';
    const first = await pageOn(base);
    const oldToken = await signInWithCode(base, first.ipc, email);
    await vi.waitFor(() => expect($('set-password-btn').dataset.has).toBe('0'), patience);

    $('set-password-btn').click();
    $('set-password-new').value = 'short';
    $('set-password-confirm').value = 'short';
    submit('set-password-form');
    expect($('set-password-error').textContent).toBe('Пароль должен быть минимум 8 символов');
    $('set-password-new').value = 'long-enough-1';
    $('set-password-confirm').value = 'long-enough-1';
    submit('set-password-form');
    await vi.waitFor(() => expect($('set-password-success').textContent).toBe('Пароль сохранён'), patience);
    await vi.waitFor(() => expect($('set-password-btn').textContent).toBe('Сменить пароль'), patience);
    expect([$('set-password-current').hidden, $('set-password-banner').hidden]).toEqual([false, true]);

    $('logout-btn').click();
    await vi.waitFor(() => expect(visibleStep()).toEqual(['email']), patience);
    expect(first.ipc.names()).toContain('clear_auth_session');
    await vi.waitFor(async () => {
      const response = await fetch(`${base}/billing/status`, { headers: { authorization: `Bearer ${oldToken}` } });
      expect(response.status).toBe(401);
    }, patience);

    $('auth-email').value = email;
    submit('auth-email-form');
    await vi.waitFor(() => expect(visibleStep()).toEqual(['password']), patience);
    $('auth-password').value = 'wrong-password';
    submit('auth-password-form');
    await vi.waitFor(() => expect($('auth-password-error').textContent).toBe('wrong e-mail or password'), patience);
    $('auth-password').value = 'long-enough-1';
    submit('auth-password-form');
    await vi.waitFor(() => expect($('app-main').hidden).toBe(false), patience);
    const stored = first.ipc.calls.filter((c) => c.name === 'set_auth_session').map((c) => c.args);
    expect(stored).toHaveLength(2);
    expect(stored[1].email).toBe(email);
    expect(stored[1].token).not.toBe(oldToken);
  });

  // Long enough for the sign-in and the page's first requests on a loaded
  // machine; the test then waits until the service refuses the token.
  describe('with sessions that expire after three seconds', () => {
    let shortLived;
    let shortBase;

    beforeAll(async () => {
      shortLived = startService(['--session-ttl', '3']);
      shortBase = await shortLived.ready;
    });

    afterAll(() => shortLived?.stop());

    it('an expired token signs the user out and the caller gets "session expired"', async () => {
      const { ipc } = await pageOn(shortBase);
      const token = await signInWithCode(shortBase, ipc, 'expiring@example.org');
      const client = await import('../src/main/service.js');
      expect(client.getSessionToken()).toBe(token);
      await vi.waitFor(async () => {
        const response = await fetch(`${shortBase}/billing/status`, { headers: { authorization: `Bearer ${token}` } });
        expect(response.status).toBe(401);
      }, { timeout: 20000, interval: 200 });
      await expect(client.authenticatedRequest('/billing/status')).rejects.toThrow(new Error('session expired'));
      expect(client.getSessionToken()).toBeNull();
      expect(visibleStep()).toEqual(['email']);
      expect([$('auth-gate').hidden, $('app-main').hidden]).toEqual([false, true]);
      expect(ipc.names()).toContain('clear_auth_session');
      expect(console.log).toHaveBeenCalledWith('[tavrin] session expired — please sign in again');
      expect(ipc.emitted('auth-gate-state').at(-1)).toEqual({ waitingEmail: null });
    });
  });
});
