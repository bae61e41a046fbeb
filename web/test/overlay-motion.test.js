// The overlay's halo and bars while recording: their curves and timings, drawn
// 20 times a second with every shape on the same frames, at rest otherwise,
// and nothing drawn while the window is hidden.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { barAt, haloAt } from '../src/overlay/motion.js';
import { cubicBezier } from '../src/shared/frame-clock.js';
import { installFakeIpc } from './fake-ipc.js';
import { $, loadMarkup, usePageEnvironment } from './page-harness.js';

usePageEnvironment();

let visibility = 'visible';
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance', 'Date'] });
  vi.stubGlobal('requestAnimationFrame', () => 0);
});
afterEach(() => {
  visibility = 'visible';
});

async function recording() {
  loadMarkup('overlay.html');
  const ipc = installFakeIpc();
  await import('../src/overlay/overlay.js');
  ipc.dispatch('overlay-state', { state: 'recording', text: '' });
  return ipc;
}

const bars = () => [...document.querySelectorAll('.waveform > span')];
const scales = () => bars().map((b) => Number(/scaleY\(([\d.]+)\)/.exec(b.style.transform)?.[1]));
const halo = () => ['--halo-scale', '--halo-opacity'].map((v) => $('state-indicator').style.getPropertyValue(v));
// Everything the motion draws, as one string, to see when it changes.
const look = () => JSON.stringify([scales(), halo()]);

describe('timing functions', () => {
  // Reference values of the CSS curves, solved by Newton's method.
  it.each([
    ['ease-out', [0, 0, 0.58, 1], [[0, 0], [0.25, 0.3781], [0.5, 0.6846], [0.75, 0.9065], [1, 1]]],
    ['ease-in-out', [0.42, 0, 0.58, 1], [[0, 0], [0.25, 0.1292], [0.5, 0.5], [0.75, 0.8708], [1, 1]]],
  ])('%s follows the CSS curve', (_, points, values) => {
    const curve = cubicBezier(...points);
    for (const [x, y] of values) expect(curve(x), `at ${x}`).toBeCloseTo(y, 3);
  });

  it('the halo grows from 1 to 2.2 while fading from 40 % to nothing, eased out, every 1.2 s', () => {
    expect(haloAt(0)).toEqual({ scale: 1, opacity: 0.4 });
    expect(haloAt(600).scale).toBeCloseTo(1 + 1.2 * 0.6846, 3);
    expect(haloAt(600).opacity).toBeCloseTo(0.4 * (1 - 0.6846), 3);
    expect(haloAt(1199).scale).toBeCloseTo(2.2, 2);
    expect(haloAt(1199).opacity).toBeCloseTo(0, 2);
    for (const ms of [150, 600, 1050]) expect(haloAt(ms + 3 * 1200)).toEqual(haloAt(ms));
  });

  // Each bar of the markup: its delay and period, as the look gives them.
  const DELAYS = [0, 80, 160, 240, 320, 400, 480, 560, 640, 720];
  const PERIODS = [1000, 1300, 900, 1150, 1050, 1200, 950, 1100, 1250, 1000];
  it.each(DELAYS.map((d, i) => [i + 1, d, PERIODS[i]]))(
    'bar %i waits %i ms, then swings 40 % → 100 % → 40 % every %i ms, eased in and out each way',
    (_, delay, period) => {
      expect(barAt(delay - 1, delay, period)).toBe(0.4);
      expect(barAt(delay, delay, period)).toBeCloseTo(0.4, 6);
      expect(barAt(delay + period / 4, delay, period)).toBeCloseTo(0.7, 6);
      expect(barAt(delay + period / 8, delay, period)).toBeCloseTo(0.4 + 0.6 * 0.1292, 3);
      expect(barAt(delay + period / 2, delay, period)).toBeCloseTo(1, 6);
      expect(barAt(delay + (3 * period) / 4, delay, period)).toBeCloseTo(0.7, 6);
      expect(barAt(delay + period, delay, period)).toBeCloseTo(0.4, 6);
      for (const x of [70, 210, 333]) {
        expect(barAt(delay + period - x, delay, period)).toBeCloseTo(barAt(delay + x, delay, period), 6);
        expect(barAt(delay + 5 * period + x, delay, period)).toBeCloseTo(barAt(delay + x, delay, period), 6);
      }
    },
  );

  it('the markup gives the bars those delays and periods', () => {
    loadMarkup('overlay.html');
    const ms = (v) => Math.round(Number.parseFloat(v) * 1000);
    const bars = [...document.querySelectorAll('.waveform > span')];
    expect(bars.map((b) => ms(b.style.getPropertyValue('--d')))).toEqual(DELAYS);
    expect(bars.map((b) => ms(b.style.getPropertyValue('--p')))).toEqual(PERIODS);
  });
});

describe('overlay motion', () => {
  it('follows the halo and the bars at known points of their cycles', async () => {
    await recording();
    expect(halo()).toEqual(['1.000', '0.400']);
    expect(scales()).toEqual(Array(10).fill(0.4));
    vi.advanceTimersByTime(500);
    // Bar 1 (no delay, 1 s) is at its peak; bar 10 (0.72 s delay) still waits.
    expect([scales()[0], scales()[9]]).toEqual([1, 0.4]);
    const [scale, opacity] = halo().map(Number);
    expect(scale).toBeGreaterThan(1.6); // eased out: past the middle of 1 to 2.2 at 5/12 of the cycle
    expect(scale).toBeLessThan(2.2);
    expect(opacity).toBeCloseTo(0.4 * (1 - (scale - 1) / 1.2), 2);
    vi.advanceTimersByTime(450);
    // Bar 6: 0.4 s delay, 1.2 s period: just before its peak at 0.4 + 0.6 s.
    expect(scales()[5]).toBeLessThan(1);
    vi.advanceTimersByTime(50);
    expect([scales()[0], scales()[5]]).toEqual([0.4, 1]);
    vi.advanceTimersByTime(200);
    expect(halo()).toEqual(['1.000', '0.400']);
  });

  it('changes 20 times a second, every shape on the same frames', async () => {
    await recording();
    const changesAt = [];
    const barChanges = bars().map(() => []);
    let last = look();
    let lastBars = scales();
    for (let t = 5; t <= 2000; t += 5) {
      vi.advanceTimersByTime(5);
      if (look() !== last) changesAt.push(t);
      scales().forEach((s, i) => s !== lastBars[i] && barChanges[i].push(t));
      last = look();
      lastBars = scales();
    }
    expect(changesAt.length).toBeGreaterThanOrEqual(38);
    expect(changesAt.length).toBeLessThanOrEqual(40);
    expect(changesAt.every((t) => t % 50 === 0)).toBe(true);
    for (const own of barChanges) expect(own.every((t) => changesAt.includes(t))).toBe(true);
  });

  it('when the recording ends takes the halo away and holds the bars, with no clock left; the next goes on from there', async () => {
    const ipc = await recording();
    vi.advanceTimersByTime(250);
    ipc.dispatch('overlay-state', { state: 'idle', text: '' });
    const held = scales();
    expect(held[0]).toBe(0.7); // bar 1 at 0.25 s: half its way up
    expect(halo()).toEqual(['', '']);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(5000);
    expect(scales()).toEqual(held);
    ipc.dispatch('overlay-state', { state: 'recording', text: '' });
    expect(halo()).toEqual(['1.000', '0.400']);
    expect(scales()).toEqual(held);
    vi.advanceTimersByTime(250);
    expect(scales()[0]).toBe(1); // 0.25 + 0.25 s of its cycle: its peak
  });

  it('draws nothing while hidden and takes up the cycle where it stands when shown', async () => {
    await recording();
    vi.advanceTimersByTime(100);
    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    vi.advanceTimersByTime(50);
    const frozen = look();
    expect(vi.getTimerCount()).toBe(1); // the recording timer only
    vi.advanceTimersByTime(360);
    expect(look()).toBe(frozen);
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    // 510 ms since the start: bar 1 is at its peak again, as if never hidden.
    expect(scales()[0]).toBe(1);
  });
});

it('the overlay sheet loops no animation of its own (the engine would wake it at the display rate)', () => {
  const css = readFileSync(join(import.meta.dirname, '..', 'src', 'styles', 'overlay.css'), 'utf8');
  expect(css).not.toMatch(/\binfinite\b/);
});
