import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { SERVICE, installFakeService } from './fake-service.js';
import { $, META, loadMarkup, settle, usePageEnvironment } from './page-harness.js';

vi.mock('../src/main/build-config.js', () => ({ SERVICE_URL: 'https://svc.test', STORE_BUILD: false }));

usePageEnvironment();

let service;
beforeEach(async () => {
  loadMarkup('index.html');
  // The page's wiring: an expired session signs out.
  await import('../src/main/main.js');
  service = await import('../src/main/service.js');
});

const headerNames = (request) => [...request.headers.keys()].sort();

describe('sanitise', () => {
  it.each([
    [undefined, ''],
    [null, ''],
    ['  MacBookPro18,1\n', 'MacBookPro18,1'],
    ['Ноутбук ThinkPad X1', 'ThinkPad X1'],
    ['тест', ''],
    ['a\tb\u0000c\u007f', 'abc'],
    ['x'.repeat(100), 'x'.repeat(80)],
    [` ${'é'.repeat(10)}${'y'.repeat(85)}`, 'y'.repeat(80)],
    [14, '14'],
  ])('%j becomes %j', (value, expected) => {
    expect(service.sanitise(value)).toBe(expected);
  });
});

describe('loadClientIdentity', () => {
  it('builds the identity from client_meta, a stored device id and the language', async () => {
    localStorage.setItem('tavrin_device_id', '0f8fad5b-d9cb-469f-a165-70867728950e');
    vi.stubGlobal('navigator', { ...navigator, language: 'de-DE' });
    installFakeIpc({ answers: { client_meta: { ...META, device_model: 'Модель Pro 14 ' } } });
    await service.loadClientIdentity();
    expect(service.getClientIdentity()).toEqual({
      app_version: '2.0.0-75', platform: 'linux', arch: 'x86_64', os_version: '12.0.0',
      device_model: 'Pro 14', device_id: '0f8fad5b-d9cb-469f-a165-70867728950e', locale: 'de-DE',
    });
    expect(console.log).toHaveBeenCalledWith('[tavrin] client meta: 2.0.0-75 linux/x86_64 12.0.0 Pro 14');
  });

  it('makes and stores a device id when none is stored; the log leaves out an empty model', async () => {
    installFakeIpc({ answers: { client_meta: { ...META, device_model: '' } } });
    await service.loadClientIdentity();
    const id = localStorage.getItem('tavrin_device_id');
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(service.getClientIdentity().device_id).toBe(id);
    expect(console.log).toHaveBeenCalledWith('[tavrin] client meta: 2.0.0-75 linux/x86_64 12.0.0');
  });

  it('reads no device id before client_meta has answered, and none at all when it fails', async () => {
    const getItem = vi.spyOn(Storage.prototype, 'getItem');
    const ipc = installFakeIpc();
    let answer;
    ipc.answer('client_meta', () => new Promise((r) => (answer = r)));
    const loading = service.loadClientIdentity();
    await settle();
    expect(getItem).not.toHaveBeenCalledWith('tavrin_device_id');
    answer(META);
    await loading;
    expect(getItem).toHaveBeenCalledWith('tavrin_device_id');

    vi.resetModules();
    localStorage.clear();
    const fresh = await import('../src/main/service.js');
    ipc.reject('client_meta', `bridge: ${'x'.repeat(100)}`);
    await fresh.loadClientIdentity();
    expect(fresh.getClientIdentity()).toBeNull();
    expect(localStorage.getItem('tavrin_device_id')).toBeNull();
    expect(console.log).toHaveBeenCalledWith(`[tavrin] client meta unavailable: bridge: ${'x'.repeat(52)}`);
  });

  it('a failing storage write leaves the new id for this page load only', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    installFakeIpc({ answers: { client_meta: META } });
    await service.loadClientIdentity();
    expect(service.getClientIdentity().device_id).toHaveLength(36);
  });
});

describe('authenticatedRequest', () => {
  it('without a session rejects with "not signed in" and sends nothing', async () => {
    const svc = installFakeService();
    await expect(service.authenticatedRequest('/billing/status')).rejects.toThrow(new Error('not signed in'));
    expect(svc.requests).toEqual([]);
  });

  it('before the identity is known sends only the bearer token and the caller headers', async () => {
    const svc = installFakeService({ 'POST /dictionary': { body: { terms: [] } } });
    service.setSessionToken('tok-1');
    const signal = new AbortController().signal;
    const response = await service.authenticatedRequest('/dictionary', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"term":"x"}', signal,
    });
    expect(response.status).toBe(200);
    const [request] = svc.requests;
    expect(request.url).toBe(`${SERVICE}/dictionary`);
    expect(headerNames(request)).toEqual(['authorization', 'content-type']);
    expect(request.headers.get('authorization')).toBe('Bearer tok-1');
    expect([request.method, request.body, request.signal]).toEqual(['POST', { term: 'x' }, signal]);
  });

  it('with the identity sets the client headers over the caller headers of the same name', async () => {
    const svc = installFakeService({ 'GET /billing/status': { body: {} } });
    installFakeIpc({ answers: { client_meta: META } });
    vi.stubGlobal('navigator', { ...navigator, language: 'ru-RU' });
    await service.loadClientIdentity();
    service.setSessionToken('tok-2');
    await service.authenticatedRequest('/billing/status', {
      headers: { authorization: 'Bearer forged', 'x-platform': 'other', 'X-Request': 'kept' },
    });
    const [request] = svc.requests;
    expect(Object.fromEntries(request.headers)).toEqual({
      'accept-language': 'ru',
      authorization: 'Bearer tok-2',
      'x-app-version': '2.0.0-75',
      'x-platform': 'linux',
      'x-os-version': '12.0.0',
      'x-arch': 'x86_64',
      'x-device-model': 'ThinkPad',
      'x-device-id': localStorage.getItem('tavrin_device_id'),
      'x-locale': 'ru-RU',
      'x-request': 'kept',
    });
  });

  it('leaves out empty optional headers but sends empty version and platform', async () => {
    const svc = installFakeService({ 'GET /dictionary': { body: {} } });
    installFakeIpc({ answers: { client_meta: { app_version: '', platform: '', arch: '', os_version: ' ', device_model: 'Ноут' } } });
    vi.stubGlobal('navigator', { ...navigator, language: undefined });
    await service.loadClientIdentity();
    service.setSessionToken('tok');
    await service.authenticatedRequest('/dictionary');
    const [request] = svc.requests;
    expect(headerNames(request)).toEqual(['accept-language', 'authorization', 'x-app-version', 'x-device-id', 'x-platform']);
    expect([request.headers.get('x-app-version'), request.headers.get('x-platform')]).toEqual(['', '']);
  });

  it('asks for the service\'s texts in the interface language as it is at each request', async () => {
    const svc = installFakeService({ 'GET /billing/status': { body: {} } });
    installFakeIpc({ answers: { client_meta: { app_version: '2', platform: 'linux' } } });
    await service.loadClientIdentity();
    service.setSessionToken('tok');
    const { setUiLang } = await import('../src/shared/i18n.js');
    const sent = [];
    for (const lang of ['en', 'ru']) {
      await setUiLang(lang);
      await service.authenticatedRequest('/billing/status');
      sent.push(svc.requests.at(-1).headers.get('accept-language'));
    }
    expect(sent).toEqual(['en', 'ru']);
  });

  it('returns other statuses unchanged and passes network errors through', async () => {
    installFakeService({ 'GET /billing/status': { status: 500, body: 'boom' }, 'GET /dictionary': new TypeError('Load failed') });
    installFakeIpc();
    service.setSessionToken('tok');
    const response = await service.authenticatedRequest('/billing/status');
    expect([response.status, await response.text()]).toEqual([500, 'boom']);
    await expect(service.authenticatedRequest('/dictionary')).rejects.toThrow(new TypeError('Load failed'));
    expect(service.getSessionToken()).toBe('tok');
  });

  it('a 401 signs out with the old token, shows the gate and rejects with "session expired"', async () => {
    const svc = installFakeService({
      'GET /billing/status': { status: 401, body: { error: 'session expired' } },
      'POST /auth/logout': { body: { ok: true } },
    });
    const ipc = installFakeIpc();
    $('app-main').hidden = false;
    service.setSessionToken('old-token');
    await expect(service.authenticatedRequest('/billing/status')).rejects.toThrow(new Error('session expired'));
    expect(svc.requests.map((r) => [r.path, r.headers.get('authorization')])).toEqual([
      ['/billing/status', 'Bearer old-token'],
      ['/auth/logout', 'Bearer old-token'],
    ]);
    expect(ipc.names()).toContain('clear_auth_session');
    expect(service.getSessionToken()).toBeNull();
    expect([$('auth-gate').hidden, $('app-main').hidden, $('auth-step-email').hidden]).toEqual([false, true, false]);
    expect(console.log).toHaveBeenCalledWith('[tavrin] session expired — please sign in again');
    await expect(service.authenticatedRequest('/billing/status')).rejects.toThrow('not signed in');
    expect(svc.requests).toHaveLength(2);
    const lines = console.log.mock.calls.flat().join('\n') + $('log').textContent;
    expect(lines).not.toContain('old-token');
  });

  it('two 401 answers at once send one logout request', async () => {
    const svc = installFakeService({ 'GET /dictionary': { status: 401, body: {} } });
    installFakeIpc();
    service.setSessionToken('old');
    const results = await Promise.allSettled([service.authenticatedRequest('/dictionary'), service.authenticatedRequest('/dictionary')]);
    expect(results.map((r) => r.reason?.message)).toEqual(['session expired', 'session expired']);
    expect(svc.to('/auth/logout')).toHaveLength(1);
  });
});

describe('plain requests', () => {
  it.each([
    ['a JSON error text', 400, '{"error":"wrong code"}', 'wrong code'],
    ['a body that is not JSON', 400, '<html>bad</html>', 'HTTP 400'],
    ['a JSON body without error', 502, '{"detail":"x"}', 'HTTP 502'],
    ['a JSON array', 500, '["x"]', 'HTTP 500'],
    ['an empty body', 503, '', 'HTTP 503'],
  ])('%s gives the error text %j', async (_, status, body, text) => {
    installFakeService({ 'POST /auth/request': { status, body } });
    const answer = await service.plainRequest('/auth/request', { body: { email: 'a@b.c' } });
    expect(answer.ok).toBe(false);
    expect(service.errorText(answer)).toBe(text);
  });

  it('sends JSON with its content type, the bearer only when asked, and no client headers', async () => {
    const svc = installFakeService({ 'POST /auth/check-email': { body: { hasPassword: true } }, 'POST /auth/logout': { body: {} } });
    installFakeIpc({ answers: { client_meta: META } });
    await service.loadClientIdentity();
    service.setSessionToken('tok');
    const answer = await service.plainRequest('/auth/check-email', { body: { email: 'a@b.c' } });
    expect(answer).toEqual({ ok: true, status: 200, data: { hasPassword: true } });
    await service.plainRequest('/auth/logout', { bearer: 'tok' });
    expect(svc.requests.map((r) => [r.method, headerNames(r), r.body])).toEqual([
      ['POST', ['content-type'], { email: 'a@b.c' }],
      ['POST', ['authorization'], undefined],
    ]);
    expect(svc.requests[0].headers.get('content-type')).toBe('application/json');
  });
});

describe('languageQuery and logTranscriptionEvent', () => {
  it.each([
    [null, ''],
    ['auto', ''],
    ['ru', '&language=ru'],
    ['en', '&language=en'],
    ['xx', ''],
  ])('transcription language %s gives %j', (stored, query) => {
    if (stored) localStorage.setItem('tavrin_transcription_lang', stored);
    expect(service.languageQuery()).toBe(query);
  });

  it('writes ts first, then the fields in their order, as compact JSON', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2025-01-31T08:05:09.042Z'));
    const ipc = installFakeIpc();
    service.logTranscriptionEvent({ event: 'pasted', req_id: 'abc', text_len: 12, timed_out: false });
    expect(ipc.calls).toEqual([
      {
        name: 'append_transcription_log',
        args: { entry: '{"ts":"2025-01-31T08:05:09.042Z","event":"pasted","req_id":"abc","text_len":12,"timed_out":false}' },
      },
    ]);
  });

  it('never fails towards its caller', async () => {
    const ipc = installFakeIpc({ failures: { append_transcription_log: 'disk full' } });
    const cyclic = { event: 'error' };
    cyclic.self = cyclic;
    expect(() => service.logTranscriptionEvent({ event: 'error', req_id: 'r', error: 'x' })).not.toThrow();
    expect(() => service.logTranscriptionEvent(cyclic)).not.toThrow();
    await settle();
    expect(ipc.names()).toEqual(['append_transcription_log']);
  });
});
