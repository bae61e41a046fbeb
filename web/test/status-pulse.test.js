// The main window's status dot while recording: its pulse curve, drawn 20
// times a second on the pages' frame clock, nothing drawn while the window
// is hidden, still where reduced motion is asked for, and the dot's own look
// once the recording ends.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pulseAt } from '../src/main/status-pulse.js';
import { installFakeIpc } from './fake-ipc.js';
import { loadMarkup, usePageEnvironment } from './page-harness.js';

usePageEnvironment();

let visibility = 'visible';
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
beforeEach(() => {
  visibility = 'visible';
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance', 'Date'] });
});
afterEach(() => vi.unstubAllGlobals());

describe('pulse curve', () => {
  // ease-in-out at 1/4, 1/2 and 3/4 of each half: 0.1292, 0.5, 0.8708.
  it.each([
    [0, 0],
    [150, 0.1292],
    [300, 0.5],
    [450, 0.8708],
    [600, 1],
    [750, 0.8708],
    [900, 0.5],
    [1050, 0.1292],
    [1200, 0],
    [1200 * 7 + 300, 0.5],
  ])('at %i ms is %f of the way to 55 % opacity and 85 % size', (ms, e) => {
    const { opacity, scale } = pulseAt(ms);
    expect(opacity).toBeCloseTo(1 - 0.45 * e, 3);
    expect(scale).toBeCloseTo(1 - 0.15 * e, 3);
  });
});

describe('status dot', () => {
  async function page() {
    loadMarkup('index.html');
    installFakeIpc();
    const { setDictationState } = await import('../src/main/dictation.js');
    return { setDictationState, dot: document.querySelector('.status__dot') };
  }
  const look = (dot) => [Number(dot.style.opacity), Number(/^scale\(([\d.]+)\)$/.exec(dot.style.transform)?.[1])];

  it('pulses while recording, changing 20 times a second on 50 ms frames', async () => {
    const { setDictationState, dot } = await page();
    setDictationState('recording');
    expect(look(dot)).toEqual([1, 1]);
    const changesAt = [];
    let last = look(dot);
    for (let t = 5; t <= 1200; t += 5) {
      vi.advanceTimersByTime(5);
      if (look(dot).join() !== last.join()) changesAt.push(t);
      last = look(dot);
    }
    expect(changesAt.length).toBeGreaterThanOrEqual(22);
    expect(changesAt.length).toBeLessThanOrEqual(24);
    expect(changesAt.every((t) => t % 50 === 0)).toBe(true);
    vi.advanceTimersByTime(600); // the deepest point of the next cycle
    expect(look(dot)).toEqual([0.55, 0.85]);
  });

  it('draws nothing while the window is hidden', async () => {
    const { setDictationState, dot } = await page();
    setDictationState('recording');
    vi.advanceTimersByTime(100);
    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    vi.advanceTimersByTime(50);
    const frozen = look(dot);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(450);
    expect(look(dot)).toEqual(frozen);
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    expect(look(dot)).toEqual([0.55, 0.85]); // 600 ms in: as if never hidden
  });

  it('stays still where the desktop asks for reduced motion', async () => {
    vi.stubGlobal('matchMedia', (query) => ({ matches: query === '(prefers-reduced-motion: reduce)' }));
    const { setDictationState, dot } = await page();
    setDictationState('recording');
    vi.advanceTimersByTime(300);
    expect([dot.style.opacity, dot.style.transform]).toEqual(['', '']);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('leaves the dot its own look once idle, with no clock left', async () => {
    const { setDictationState, dot } = await page();
    setDictationState('recording');
    vi.advanceTimersByTime(250);
    setDictationState('idle');
    expect([dot.style.opacity, dot.style.transform]).toEqual(['', '']);
    expect(vi.getTimerCount()).toBe(0);
  });
});
