import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { failureText, log } from '../src/main/log.js';
import { showToast } from '../src/main/toast.js';

let consoleLines;

beforeEach(() => {
  consoleLines = [];
  vi.spyOn(console, 'log').mockImplementation((line) => consoleLines.push(line));
  document.body.innerHTML = '<pre id="log"></pre><div id="toast-container"></div>';
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const container = () => document.getElementById('toast-container');
const toasts = () => [...container().querySelectorAll('.toast')];

describe('log', () => {
  it('prefixes the console line and puts UTC-stamped lines on top of the pane', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2025-01-31T23:05:09.042+03:00'));
    log('first');
    vi.advanceTimersByTime(500);
    log('[chip-diag] second');
    expect(consoleLines).toEqual(['[tavrin] first', '[tavrin] [chip-diag] second']);
    expect(document.getElementById('log').textContent).toBe('[20:05:09] [chip-diag] second\n[20:05:09] first\n');
  });

  it('without a pane writes the console line only', () => {
    document.body.innerHTML = '';
    expect(() => log('x')).not.toThrow();
    expect(consoleLines).toEqual(['[tavrin] x']);
  });

  it.each([
    ['a native rejection', 'keychain locked', 'keychain locked'],
    ['an error', new Error('session expired'), 'Error: session expired'],
    ['a type error', new TypeError('Load failed'), 'TypeError: Load failed'],
    ['anything else', 42, '42'],
  ])('failureText of %s', (_, failure, text) => {
    expect(failureText(failure)).toBe(text);
  });
});

describe('showToast', () => {
  it.each([
    ['success', '✓'],
    ['info', 'i'],
    ['warn', '!'],
    ['error', '×'],
  ])('kind %s: classes, hidden icon %s, title and message as text', (kind, icon) => {
    showToast({ kind, title: '<b>Title</b>', message: '<img src=x onerror=alert(1)>' });
    const [toast] = toasts();
    expect(toast.className).toBe(`toast toast--${kind}`);
    const iconEl = toast.querySelector('.toast__icon');
    expect([iconEl.textContent, iconEl.getAttribute('aria-hidden')]).toEqual([icon, 'true']);
    expect(toast.querySelector('.toast__title').textContent).toBe('<b>Title</b>');
    expect(toast.querySelector('.toast__msg').textContent).toBe('<img src=x onerror=alert(1)>');
    expect(toast.querySelector('b, img')).toBeNull();
  });

  it('defaults to info, leaves out an absent message and appends the newest last', () => {
    showToast({ title: 'one' });
    showToast({ title: 'two', message: '' });
    expect(toasts().map((t) => t.className)).toEqual(['toast toast--info', 'toast toast--info']);
    expect(toasts().map((t) => t.querySelector('.toast__title').textContent)).toEqual(['one', 'two']);
    expect(container().querySelector('.toast__msg')).toBeNull();
  });

  it('without a container becomes a log line', () => {
    document.body.innerHTML = '';
    showToast({ kind: 'error', title: 'No connection', message: 'Saved' });
    showToast({ title: 'Copied' });
    expect(consoleLines).toEqual(['[tavrin] (toast) No connection: Saved', '[tavrin] (toast) Copied']);
  });

  it('without durationMs leaves after 3500 ms and is removed when its leaving animation ends', () => {
    vi.useFakeTimers();
    showToast({ title: 't' });
    const [toast] = toasts();
    vi.advanceTimersByTime(3499);
    expect(toast.classList.contains('toast--leaving')).toBe(false);
    vi.advanceTimersByTime(1);
    expect(toast.classList.contains('toast--leaving')).toBe(true);
    expect(toast.isConnected).toBe(true);
    toast.dispatchEvent(new Event('animationend'));
    expect(toast.isConnected).toBe(false);
  });

  it('a timed toast leaves at the first click, and its own duration is kept', () => {
    vi.useFakeTimers();
    showToast({ title: 'clicked' });
    showToast({ title: 'short', durationMs: 1000 });
    const [clicked, short] = toasts();
    clicked.click();
    expect(clicked.classList.contains('toast--leaving')).toBe(true);
    expect(clicked.querySelector('.toast__close')).toBeNull();
    vi.advanceTimersByTime(1000);
    expect(short.classList.contains('toast--leaving')).toBe(true);
  });

  it('durationMs null stays until its close button is clicked; a click on its body does nothing', () => {
    vi.useFakeTimers();
    showToast({ kind: 'warn', title: 'sticky', durationMs: null });
    const [toast] = toasts();
    vi.advanceTimersByTime(600000);
    toast.querySelector('.toast__title').click();
    toast.click();
    expect(toast.classList.contains('toast--leaving')).toBe(false);
    const close = toast.querySelector('.toast__close');
    expect([close.textContent, close.getAttribute('aria-label')]).toEqual(['✕', '✕']);
    const reached = vi.fn();
    toast.addEventListener('click', reached);
    close.click();
    expect(reached).not.toHaveBeenCalled();
    expect(toast.classList.contains('toast--leaving')).toBe(true);
    toast.dispatchEvent(new Event('animationend'));
    expect(toasts()).toEqual([]);
  });

  it('a toast already removed is not dismissed again', () => {
    vi.useFakeTimers();
    showToast({ title: 'gone' });
    const [toast] = toasts();
    toast.remove();
    vi.advanceTimersByTime(3500);
    expect(toast.classList.contains('toast--leaving')).toBe(false);
  });

  it('a link is a read-only field to copy from, and an action runs without closing the toast', () => {
    const run = vi.fn();
    const toast = showToast({ title: 't', durationMs: 3000, link: 'https://pay.example/c', action: { label: 'Copy link', run } });
    const field = toast.querySelector('.toast__link');
    expect([field.value, field.readOnly]).toEqual(['https://pay.example/c', true]);
    field.click();
    toast.querySelector('.toast__action').click();
    expect(run).toHaveBeenCalledTimes(1);
    expect(toast.classList.contains('toast--leaving')).toBe(false);
  });
});

describe('one toast per fact', () => {
  const titles = () => toasts().filter((t) => !t.classList.contains('toast--leaving')).map((t) => t.querySelector('.toast__title').textContent);

  it('a toast saying the same words as one on screen takes its place at the bottom; other words stand beside it', () => {
    showToast({ kind: 'warn', title: 'No connection', message: 'Saved', durationMs: null });
    showToast({ kind: 'success', title: 'Copied' });
    showToast({ kind: 'warn', title: 'No connection', message: 'Saved', durationMs: null });
    expect(titles()).toEqual(['Copied', 'No connection']);
    showToast({ kind: 'warn', title: 'No connection', message: 'Other words', durationMs: null });
    expect(titles()).toEqual(['Copied', 'No connection', 'No connection']);
  });

  it('the newest word on how deliveries went takes down the one before', async () => {
    const { DELIVERY, newestOf } = await import('../src/main/standing-toasts.js');
    const ready = newestOf(DELIVERY, showToast({ kind: 'success', title: 'Queued texts ready: 2', durationMs: null }));
    newestOf(DELIVERY, showToast({ kind: 'warn', title: 'No connection', durationMs: null }));
    expect(ready.classList.contains('toast--leaving')).toBe(true);
    expect(titles()).toEqual(['No connection']);
  });

  it('the toasts tell the window how much of its bottom they take', () => {
    showToast({ title: 'x', durationMs: null });
    expect(document.documentElement.style.getPropertyValue('--toast-band')).toMatch(/^\d+px$/);
  });
});

describe('a switch of language', () => {
  it('redraws the table texts of the toasts on screen; other texts stay', async () => {
    const { setUiLang } = await import('../src/shared/i18n.js');
    const { retranslateToasts } = await import('../src/main/toast.js');
    await setUiLang('ru');
    showToast({ kind: 'warn', title: 'Нет связи', message: 'Запись сохранена — нажмите «Повтор» в индикаторе.', durationMs: null });
    showToast({ kind: 'info', title: 'Из сервиса' });
    await setUiLang('en');
    retranslateToasts();
    expect(toasts().map((t) => [t.querySelector('.toast__title').textContent, t.querySelector('.toast__msg')?.textContent]))
      .toEqual([['No connection', 'Recording saved — press Retry in the indicator.'], ['Из сервиса', undefined]]);
  });
});
