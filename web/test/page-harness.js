// Loads a page's markup and script afresh for each test, with a fake bridge
// and a fake service.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, expect, vi } from 'vitest';
import { installFakeIpc, removeFakeIpc } from './fake-ipc.js';
import { installFakeService } from './fake-service.js';

export function loadMarkup(file) {
  const html = readFileSync(join(import.meta.dirname, '..', file), 'utf8');
  const doc = new DOMParser().parseFromString(html, 'text/html');
  document.documentElement.lang = doc.documentElement.lang;
  document.title = doc.title;
  document.body.replaceWith(document.importNode(doc.body, true));
}

export const META = { app_version: '2.0.0-75', platform: 'linux', arch: 'x86_64', os_version: '12.0.0', device_model: 'ThinkPad' };

// Each test loads the page script afresh; the listeners an earlier copy put on
// the document and the window are taken off again so that they do not answer
// for it, and the timers and animation frames it left waiting are cleared so
// that they do not call the next test's bridge.
export function usePageEnvironment() {
  const realSetTimeout = globalThis.setTimeout;
  const realAnimationFrame = globalThis.requestAnimationFrame;
  const timers = new Set();
  const frames = new Set();
  const documentListeners = [];
  const windowListeners = [];
  const addDocumentListener = document.addEventListener;
  const addWindowListener = window.addEventListener;
  beforeEach(() => {
    vi.resetModules();
    localStorage.setItem('tavrin_ui_lang', 'ru');
    globalThis.setTimeout = function (...args) {
      const id = realSetTimeout.apply(this, args);
      timers.add(id);
      return id;
    };
    if (realAnimationFrame) {
      globalThis.requestAnimationFrame = function (...args) {
        const id = realAnimationFrame.apply(this, args);
        frames.add(id);
        return id;
      };
    }
    document.addEventListener = function (...args) {
      documentListeners.push(args);
      return addDocumentListener.apply(this, args);
    };
    window.addEventListener = function (...args) {
      windowListeners.push(args);
      return addWindowListener.apply(this, args);
    };
    vi.spyOn(console, 'log').mockImplementation(() => {});
  });
  afterEach(() => {
    for (const args of documentListeners.splice(0)) document.removeEventListener(...args);
    for (const args of windowListeners.splice(0)) window.removeEventListener(...args);
    document.addEventListener = addDocumentListener;
    window.addEventListener = addWindowListener;
    removeFakeIpc();
    localStorage.clear();
    sessionStorage.clear();
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    globalThis.setTimeout = realSetTimeout;
    for (const id of timers) clearTimeout(id);
    timers.clear();
    if (realAnimationFrame) globalThis.requestAnimationFrame = realAnimationFrame;
    for (const id of frames) cancelAnimationFrame(id);
    frames.clear();
  });
}

/**
 * Starts the main page: markup, bridge (a stored session when `session` is
 * given), service routes (null: the real `fetch`); resolves once the start
 * has chosen a screen. The script runs before the document is parsed,
 * unless `parsedFirst`.
 */
export async function startMainPage({ session = null, answers = {}, failures = {}, routes = {}, parsedFirst = false } = {}) {
  loadMarkup('index.html');
  const ipc = installFakeIpc({
    answers: {
      client_meta: META,
      'fw:app.version': '2.0.0-75',
      get_auth_token: session?.token ?? null,
      get_auth_email: session?.email ?? null,
      ...answers,
    },
    failures,
  });
  const service =
    routes === null
      ? null
      : installFakeService({
          'POST /auth/check-email': { body: { hasPassword: false } },
          'POST /auth/logout': { body: { ok: true } },
          ...routes,
        });
  if (parsedFirst) {
    await import('../src/main/main.js');
  } else {
    const parsing = vi.spyOn(Document.prototype, 'readyState', 'get').mockReturnValue('loading');
    await import('../src/main/main.js');
    parsing.mockRestore();
    document.dispatchEvent(new Event('DOMContentLoaded'));
  }
  await vi.waitFor(() => {
    const gate = document.getElementById('auth-gate');
    const main = document.getElementById('app-main');
    expect(gate.hidden && main.hidden).toBe(false);
  });
  return { ipc, service };
}

export const $ = (id) => document.getElementById(id);

/** Lets pending promise callbacks and immediately answered fetches run. */
export async function settle() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}

export function submit(formId) {
  $(formId).dispatchEvent(new Event('submit', { cancelable: true, bubbles: true }));
}

export function visibleStep() {
  return ['email', 'password', 'code'].filter((s) => !$(`auth-step-${s}`).hidden);
}

/**
 * For tests of the main page's modules on their own: fresh modules and mocks,
 * fake timers, the interface language `lang`, the main page's markup, and the
 * diagnostic log lines (without their prefix) collected in the returned array.
 */
export function useModuleEnvironment({ lang = 'ru' } = {}) {
  const logged = [];
  beforeEach(() => {
    vi.resetModules();
    vi.clearAllMocks();
    vi.useFakeTimers();
    localStorage.setItem('tavrin_ui_lang', lang);
    loadMarkup('index.html');
    logged.length = 0;
    vi.spyOn(console, 'log').mockImplementation((line) => logged.push(line.replace(/^\[tavrin\] /, '')));
  });
  afterEach(() => {
    removeFakeIpc();
    localStorage.clear();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  return logged;
}
