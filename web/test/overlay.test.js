// The overlay page against its own markup: state, timer, live line, badges,
// style picker and cancel, driven by events as the main page sends them.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { $, loadMarkup, usePageEnvironment } from './page-harness.js';

usePageEnvironment();

// The page clock and its timers are fake in every case, so that no timer of a
// page copy outlives its test; animation frames are faked where a case needs them.
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance', 'Date'] });
});

const EVENTS = [
  'overlay-state',
  'overlay-visible',
  'overlay-quota',
  'overlay-concurrent',
  'overlay-style',
  'overlay-inflight',
  'apply-lang',
];
const STYLES = ['clean', 'casual', 'business', 'email', 'notes', 'task', 'brief', 'post', 'poet'];

async function startOverlay({ failures } = {}) {
  loadMarkup('overlay.html');
  const ipc = installFakeIpc({ failures });
  await import('../src/overlay/overlay.js');
  return ipc;
}

const sentToMain = (ipc) =>
  ipc.calls.filter((c) => c.name === 'fw:event.emit_to').map((c) => c.args);

const chip = (style) => document.querySelector(`.style-chip[data-style="${style}"]`);
const activeChips = () => [...document.querySelectorAll('.style-chip.is-active')].map((c) => c.dataset.style);
const popoverOpen = () => [!$('style-pop').hidden, $('style-toggle').classList.contains('is-open')];

// Animation frames run only when a test says so.
function fakeFrames() {
  let queue = new Map();
  let nextId = 1;
  vi.stubGlobal('requestAnimationFrame', (cb) => {
    queue.set(nextId, cb);
    return nextId++;
  });
  vi.stubGlobal('cancelAnimationFrame', (id) => queue.delete(id));
  return {
    pending: () => queue.size,
    run() {
      const due = [...queue.values()];
      queue = new Map();
      for (const cb of due) cb(0);
    },
  };
}

// jsdom lays nothing out: the line's full width and the row's visible width.
function setWidths(textWidth, rowWidth) {
  Object.defineProperty($('text'), 'scrollWidth', { configurable: true, get: () => textWidth });
  Object.defineProperty(document.querySelector('.transcript'), 'clientWidth', { configurable: true, get: () => rowWidth });
}

function lineOffset() {
  const match = /^translateX\((-?[\d.e-]+)px\)$/.exec($('text').style.transform);
  if (!match) throw new Error(`no translation: "${$('text').style.transform}"`);
  return 0 - Number(match[1]);
}

// Runs frames until the loop stops; the offset after each frame.
function runUntilSettled(frames, limit = 2000) {
  const offsets = [];
  while (frames.pending() > 0) {
    if (offsets.length >= limit) throw new Error('the line never settled');
    frames.run();
    offsets.push(lineOffset());
  }
  return offsets;
}

describe('markup and start', () => {
  it('holds every element of the panel once, in row order, with its Russian texts', () => {
    loadMarkup('overlay.html');
    const head = [...document.querySelector('.head').children].map((el) => el.id || el.className);
    expect(head).toEqual(['state-indicator', 'state-text', 'lang', 'filler', 'waveform', 'quota', 'concurrent', 'inflight-badge', 'timer']);
    const footer = [...document.querySelector('.footer').children].map((el) => el.id || el.className);
    expect(footer).toEqual(['hint', 'filler hint-filler', 'hotkey', 'hotkey', 'style-toggle', 'filler style-filler', 'cancel-btn']);
    expect([...document.querySelectorAll('.hotkey')].map((k) => k.textContent)).toEqual(['fn', 'Space']);
    expect(['quota', 'concurrent', 'inflight-badge', 'style-pop'].map((id) => $(id).hidden)).toEqual([true, true, true, true]);
    expect($('text').parentElement.className).toBe('transcript');
    expect($('style-chips').parentElement.id).toBe('style-pop');
    expect([...$('style-toggle').children].map((el) => el.id || el.textContent)).toEqual(['style-prefix', 'style-current', '▾']);
    expect([$('state-text').textContent, $('hint').textContent, $('cancel-btn').textContent, $('timer').textContent]).toEqual(
      ['Готов', 'Удерживайте чтобы записать', '✕ Отмена', '0:00']);
    expect(document.querySelector('.lang').textContent).toBe('RU');
  });

  it('draws ten decorative bars with fixed heights, delays and periods', () => {
    loadMarkup('overlay.html');
    const wave = document.querySelector('.waveform');
    expect(wave.getAttribute('aria-hidden')).toBe('true');
    const bars = [...wave.children].map((b) => [b.style.getPropertyValue('--h'), b.style.getPropertyValue('--d'), b.style.getPropertyValue('--p')]);
    const heights = [6, 12, 8, 16, 10, 6, 14, 18, 10, 8];
    const periods = [1, 1.3, 0.9, 1.15, 1.05, 1.2, 0.95, 1.1, 1.25, 1];
    expect(bars).toEqual(heights.map((h, i) => [`${h}px`, `${Math.round(i * 8) / 100}s`, `${periods[i]}s`]));
  });

  it('loads only its own sheet and the page script', () => {
    const html = readFileSync(join(import.meta.dirname, '..', 'overlay.html'), 'utf8');
    const head = new DOMParser().parseFromString(html, 'text/html').head;
    expect([...head.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute('href'))).toEqual(['/src/styles/overlay.css']);
    expect([...head.querySelectorAll('script')].map((s) => [s.type, s.getAttribute('src')])).toEqual([['module', '/src/overlay/overlay.js']]);
  });

  it.each([
    ['ru', ['Готов', 'Удерживайте чтобы записать', '✕ Отмена', 'Стиль: ', 'Стандартный', 'Неформальный']],
    ['en', ['Ready', 'Hold to record', '✕ Cancel', 'Style: ', 'Standard', 'Casual']],
  ])('starts idle with the texts of the stored language %s', async (lang, texts) => {
    localStorage.setItem('tavrin_ui_lang', lang);
    const ipc = await startOverlay();
    expect(ipc.listened()).toEqual(EVENTS);
    expect(document.body.dataset.state).toBe('idle');
    expect(document.body.classList.contains('visible')).toBe(false);
    expect([
      $('state-text').textContent,
      $('hint').textContent,
      $('cancel-btn').textContent,
      $('style-prefix').textContent,
      $('style-current').textContent,
      chip('casual').textContent,
    ]).toEqual(texts);
    expect([...document.querySelectorAll('.style-chip')].map((c) => [c.tagName, c.type, c.dataset.style])).toEqual(
      STYLES.map((s) => ['BUTTON', 'button', s]));
    expect(activeChips()).toEqual(['clean']);
    expect([$('timer').textContent, $('text').textContent, $('quota').hidden]).toEqual(['0:00', '', true]);
    expect(sentToMain(ipc)).toEqual([]);
  });

  it('re-renders its texts on apply-lang in the language stored by then', async () => {
    const ipc = await startOverlay();
    ipc.dispatch('overlay-style', { style: 'email' });
    ipc.dispatch('overlay-state', { state: 'recording', text: '' });
    localStorage.setItem('tavrin_ui_lang', 'en');
    ipc.dispatch('apply-lang', { lang: 'ru' });
    await vi.waitFor(() => expect($('cancel-btn').textContent).toBe('✕ Cancel'));
    expect([$('state-text').textContent, $('hint').textContent]).toEqual(['Recording', 'Release — we\'ll send']);
    expect([$('style-prefix').textContent, $('style-current').textContent, chip('email').textContent]).toEqual(['Style: ', 'Letter', 'Letter']);
    expect(activeChips()).toEqual(['email']);
    expect(document.querySelector('.lang').textContent).toBe('RU');
  });

  it('follows overlay-visible with the body class', async () => {
    const ipc = await startOverlay();
    ipc.dispatch('overlay-visible', true);
    expect(document.body.classList.contains('visible')).toBe(true);
    ipc.dispatch('overlay-visible', false);
    expect(document.body.classList.contains('visible')).toBe(false);
  });
});

describe('state and timer', () => {
  it('shows 0:00 at once, counts m:ss every 250 ms through repeated recording states, and resets on idle', async () => {
    fakeFrames();
    const ipc = await startOverlay();
    vi.advanceTimersByTime(5000);
    ipc.dispatch('overlay-state', { state: 'recording', text: '' });
    expect([document.body.dataset.state, $('state-text').textContent, $('hint').textContent, $('timer').textContent]).toEqual(
      ['recording', 'Запись', 'Отпустите — отправим', '0:00']);
    vi.advanceTimersByTime(999);
    expect($('timer').textContent).toBe('0:00');
    vi.advanceTimersByTime(1);
    expect($('timer').textContent).toBe('0:01');
    vi.advanceTimersByTime(59_000);
    expect($('timer').textContent).toBe('1:00');
    ipc.dispatch('overlay-state', { state: 'recording', text: 'привет' });
    expect($('timer').textContent).toBe('1:00');
    vi.advanceTimersByTime(665_000);
    expect($('timer').textContent).toBe('12:05');
    // The timer and the clock of the halo and the bars.
    expect(vi.getTimerCount()).toBe(2);

    ipc.dispatch('overlay-state', { state: 'idle', text: 'привет' });
    expect([document.body.dataset.state, $('state-text').textContent, $('timer').textContent]).toEqual(['idle', 'Готов', '0:00']);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(3000);
    expect($('timer').textContent).toBe('0:00');

    ipc.dispatch('overlay-state', { state: 'recording', text: '' });
    vi.advanceTimersByTime(2250);
    expect($('timer').textContent).toBe('0:02');
  });

  it('takes a non-blank text untrimmed and clears the line on a blank or missing one', async () => {
    fakeFrames();
    const ipc = await startOverlay();
    ipc.dispatch('overlay-state', { state: 'recording', text: '  привет ' });
    expect($('text').textContent).toBe('  привет ');
    for (const text of ['   ', undefined, '']) {
      ipc.dispatch('overlay-state', { state: 'recording', text: 'снова' });
      ipc.dispatch('overlay-state', { state: 'recording', text });
      expect($('text').textContent).toBe('');
    }
  });
});

describe('live line', () => {
  it('leaves a text that fits the row at offset 0 and stops its loop', async () => {
    const frames = fakeFrames();
    const ipc = await startOverlay();
    setWidths(380, 400);
    ipc.dispatch('overlay-state', { state: 'recording', text: 'короткий' });
    expect(frames.pending()).toBe(1);
    expect(runUntilSettled(frames)).toEqual([0]);
  });

  it('glides a line that overflows by 300 px within the speed limits and settles exactly at 300', async () => {
    const frames = fakeFrames();
    const ipc = await startOverlay();
    setWidths(700, 400);
    ipc.dispatch('overlay-state', { state: 'recording', text: 'длинная строка' });
    const offsets = runUntilSettled(frames);
    expect(offsets.at(-1)).toBe(300);
    expect(frames.pending()).toBe(0);
    // The last frame snaps onto the target; every frame before it moves by the speed.
    const speeds = offsets.slice(0, -1).map((o, i) => o - (i === 0 ? 0 : offsets[i - 1]));
    expect(Math.max(...speeds.map(Math.abs))).toBeCloseTo(1.8, 9);
    expect(speeds.every((v) => Math.abs(v) <= 1.8 + 1e-9)).toBe(true);
    const changes = speeds.map((v, i) => Math.abs(v - (i === 0 ? 0 : speeds[i - 1])));
    expect(Math.max(...changes)).toBeLessThanOrEqual(0.07 + 1e-9);
    expect(speeds[0]).toBeCloseTo(0.07, 9);
    expect(Math.abs(300 - offsets.at(-2))).toBeLessThan(0.4);
  });

  it('continues a longer text from the current offset, even mid-glide', async () => {
    const frames = fakeFrames();
    const ipc = await startOverlay();
    setWidths(700, 400);
    ipc.dispatch('overlay-state', { state: 'recording', text: 'один' });
    for (let i = 0; i < 60; i++) frames.run();
    const previous = lineOffset();
    frames.run();
    const before = lineOffset();
    const speed = before - previous;
    expect(before).toBeGreaterThan(50);
    setWidths(1000, 400);
    ipc.dispatch('overlay-state', { state: 'recording', text: 'один два' });
    // The running loop and the measuring share the next frame: one step.
    expect(frames.pending()).toBe(2);
    frames.run();
    const step = lineOffset() - before;
    expect(step).toBeGreaterThan(0);
    expect(step).toBeLessThanOrEqual(1.8 + 1e-9);
    expect(Math.abs(step - speed)).toBeLessThanOrEqual(0.07 + 1e-9);
    expect(runUntilSettled(frames).at(-1)).toBe(600);

    // After settling, a longer text starts from where the line stands.
    setWidths(1100, 400);
    ipc.dispatch('overlay-state', { state: 'recording', text: 'один два три' });
    frames.run();
    expect(lineOffset()).toBeCloseTo(600.07, 9);
    expect(runUntilSettled(frames).at(-1)).toBe(700);
  });

  it('snaps back to the start at once on a blank text and starts the next text from 0', async () => {
    const frames = fakeFrames();
    const ipc = await startOverlay();
    setWidths(700, 400);
    ipc.dispatch('overlay-state', { state: 'recording', text: 'длинная строка' });
    for (let i = 0; i < 40; i++) frames.run();
    expect(lineOffset()).toBeGreaterThan(10);
    ipc.dispatch('overlay-state', { state: 'recording', text: ' ' });
    expect([$('text').textContent, $('text').style.transform, frames.pending()]).toEqual(['', '', 0]);
    setWidths(450, 400);
    ipc.dispatch('overlay-state', { state: 'recording', text: 'снова' });
    frames.run();
    expect(lineOffset()).toBeCloseTo(0.07, 9);
  });
});

describe('badges', () => {
  it.each([
    ['30 % is shown only while recording', { label: '12 мин', tone: 'warn', pct: 30 }, [false, true, false]],
    ['50 % is shown in both states', { label: '3 мин', tone: 'payg', pct: 50 }, [true, true, true]],
    ['an empty label is never shown', { label: '', tone: 'warn', pct: 90 }, [false, false, false]],
  ])('quota: %s', async (_name, quota, shown) => {
    const ipc = await startOverlay();
    ipc.dispatch('overlay-quota', quota);
    const seen = [!$('quota').hidden];
    ipc.dispatch('overlay-state', { state: 'recording', text: '' });
    seen.push(!$('quota').hidden);
    ipc.dispatch('overlay-state', { state: 'idle', text: '' });
    seen.push(!$('quota').hidden);
    expect(seen).toEqual(shown);
    if (quota.label !== '') expect([$('quota').textContent, $('quota').dataset.tone]).toEqual([quota.label, quota.tone]);
  });

  it('quota: none received keeps the badge hidden while recording', async () => {
    const ipc = await startOverlay();
    ipc.dispatch('overlay-state', { state: 'recording', text: '' });
    expect($('quota').hidden).toBe(true);
  });

  it.each([
    [2, 3, true],
    [1, 3, false],
    [2, 1, false],
  ])('concurrency: used %i of cap %i shown while recording: %s', async (used, cap, shown) => {
    const ipc = await startOverlay();
    ipc.dispatch('overlay-concurrent', { used, cap });
    expect($('concurrent').hidden).toBe(true);
    ipc.dispatch('overlay-state', { state: 'recording', text: '' });
    expect($('concurrent').hidden).toBe(!shown);
    if (shown) {
      expect($('concurrent').textContent).toBe(`⇄ ${used}/${cap}`);
      expect($('concurrent').querySelector('.badge-faint').textContent).toBe('⇄ ');
    }
    ipc.dispatch('overlay-state', { state: 'idle', text: '' });
    expect($('concurrent').hidden).toBe(true);
  });

  it('in-flight: a count above 0 is shown, 0 hides and empties the badge', async () => {
    const ipc = await startOverlay();
    ipc.dispatch('overlay-inflight', { count: 2 });
    expect([$('inflight-badge').hidden, $('inflight-badge').textContent]).toEqual([false, '2']);
    ipc.dispatch('overlay-inflight', { count: 0 });
    expect([$('inflight-badge').hidden, $('inflight-badge').textContent]).toEqual([true, '']);
  });
});

describe('style picker and cancel', () => {
  it('opens and closes from the toggle and closes on a click elsewhere, but not inside', async () => {
    await startOverlay();
    $('style-toggle').click();
    expect(popoverOpen()).toEqual([true, true]);
    $('style-toggle').click();
    expect(popoverOpen()).toEqual([false, false]);
    $('style-toggle').click();
    $('style-chips').click();
    expect(popoverOpen()).toEqual([true, true]);
    $('text').click();
    expect(popoverOpen()).toEqual([false, false]);
  });

  it('a chip click marks the style, closes the popover and sends exactly one overlay-set-style', async () => {
    const ipc = await startOverlay();
    $('style-toggle').click();
    chip('poet').click();
    expect(popoverOpen()).toEqual([false, false]);
    expect([activeChips(), $('style-current').textContent]).toEqual([['poet'], 'Поэт']);
    expect(sentToMain(ipc)).toEqual([{ target: 'main', event: 'overlay-set-style', payload: { style: 'poet' } }]);
  });

  it.each([
    [{ style: 'business' }, ['business'], 'Формальный'],
    [{ style: '' }, ['clean'], 'Стандартный'],
    [{}, ['clean'], 'Стандартный'],
    [{ style: 'haiku' }, [], 'haiku'],
  ])('overlay-style %j marks %j and shows "%s"', async (payload, active, name) => {
    const ipc = await startOverlay();
    ipc.dispatch('overlay-style', { style: 'task' });
    ipc.dispatch('overlay-style', payload);
    expect([activeChips(), $('style-current').textContent]).toEqual([active, name]);
  });

  it('closes the popover when recording ends', async () => {
    const ipc = await startOverlay();
    ipc.dispatch('overlay-state', { state: 'recording', text: '' });
    $('style-toggle').click();
    ipc.dispatch('overlay-state', { state: 'recording', text: 'текст' });
    expect(popoverOpen()).toEqual([true, true]);
    ipc.dispatch('overlay-state', { state: 'idle', text: 'текст' });
    expect(popoverOpen()).toEqual([false, false]);
  });

  it('cancel closes the popover and sends overlay-cancel {} to main', async () => {
    const ipc = await startOverlay();
    ipc.dispatch('overlay-state', { state: 'recording', text: '' });
    $('style-toggle').click();
    $('cancel-btn').click();
    expect(popoverOpen()).toEqual([false, false]);
    expect(sentToMain(ipc)).toEqual([{ target: 'main', event: 'overlay-cancel', payload: {} }]);
  });

  it('ignores failed sends and keeps working', async () => {
    const ipc = await startOverlay({ failures: { 'fw:event.emit_to': 'window main not found' } });
    chip('brief').click();
    $('cancel-btn').click();
    await Promise.resolve();
    await Promise.resolve();
    expect(sentToMain(ipc).map((a) => a.event)).toEqual(['overlay-set-style', 'overlay-cancel']);
    expect(activeChips()).toEqual(['brief']);
  });
});
