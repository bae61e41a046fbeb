// The pages' looping CSS motion: drawn at 20 frames a second, and paused
// while the page's window is hidden (the main window in the tray, the chip
// between uses), as the engine reports through the page's visibility. The
// overlay's halo and bars and the main window's status dot run on the pages'
// frame clock (overlay-motion.test.js, status-pulse.test.js).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { $, loadMarkup, usePageEnvironment } from './page-harness.js';

usePageEnvironment();

const sheet = (name) => readFileSync(join(import.meta.dirname, '..', 'src', 'styles', name), 'utf8');

let visibility = 'visible';
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
function setVisibility(state) {
  visibility = state;
  document.dispatchEvent(new Event('visibilitychange'));
}
afterEach(() => {
  visibility = 'visible';
  for (const s of document.querySelectorAll('style[data-test-sheet]')) s.remove();
});

function useSheet(name) {
  const style = document.createElement('style');
  style.dataset.testSheet = name;
  style.textContent = sheet(name);
  document.head.append(style);
  return style.sheet;
}

// Each page with the states in which its looping animations run, and the
// elements that then loop.
const PAGES = [
  {
    markup: 'index.html',
    script: '../src/main/main.js',
    css: 'main.css',
    animate() {
      $('status').className = 'status status--recording';
      $('hotkey-picker').classList.add('hotkey-picker--listening');
    },
    looping: ['#hotkey-picker'],
  },
  {
    markup: 'chip-overlay.html',
    script: '../src/chip/chip.js',
    css: 'chip.css',
    animate() {
      document.body.dataset.chipState = 'processing';
    },
    looping: ['.chip-indicator__pulse'],
  },
];

const loopingNow = () =>
  [...document.body.querySelectorAll('*')].filter((el) => /\binfinite\b/.test(getComputedStyle(el).animation));

// Rules that loop an animation on a pseudo-element (which the test document
// does not compute), by the pseudo-element they draw.
const loopingPseudo = (rules) =>
  rules.filter((r) => r.type === CSSRule.STYLE_RULE && /::(before|after)$/.test(r.selectorText) && /\binfinite\b/.test(r.style.animation));

describe.each(PAGES)('$markup', (page) => {
  async function load() {
    loadMarkup(page.markup);
    installFakeIpc();
    await import(page.script);
  }

  it('marks its body while its window is hidden, from the first hide on and again when shown', async () => {
    await load();
    expect(document.body.hasAttribute('data-window-hidden')).toBe(false);
    setVisibility('hidden');
    expect(document.body.hasAttribute('data-window-hidden')).toBe(true);
    setVisibility('visible');
    expect(document.body.hasAttribute('data-window-hidden')).toBe(false);
  });

  it('loaded in a hidden window is marked at once', async () => {
    visibility = 'hidden';
    await load();
    expect(document.body.hasAttribute('data-window-hidden')).toBe(true);
  });

  it('pauses every looping animation while hidden and runs it while shown', async () => {
    loadMarkup(page.markup);
    useSheet(page.css);
    page.animate();
    const looping = loopingNow();
    expect(looping).toEqual(page.looping.map((s) => document.querySelector(s)));
    expect(looping.map((el) => getComputedStyle(el).animationPlayState)).toEqual(looping.map(() => 'running'));
    document.body.setAttribute('data-window-hidden', '');
    expect(looping.map((el) => getComputedStyle(el).animationPlayState)).toEqual(looping.map(() => 'paused'));
  });

  it('pauses the looping animations of pseudo-elements while hidden', () => {
    const rules = [...useSheet(page.css).cssRules];
    const pausing = rules.filter(
      (r) => r.style?.getPropertyValue('animation-play-state') === 'paused' && r.style.getPropertyPriority('animation-play-state') === 'important',
    );
    for (const rule of loopingPseudo(rules)) {
      const pseudo = /::(before|after)$/.exec(rule.selectorText)[0];
      expect(pausing.some((r) => r.selectorText.split(/,\s*/).includes(`body[data-window-hidden] *${pseudo}`)), rule.selectorText).toBe(true);
    }
  });

  // Each looping animation holds each keyframe until the next (steps(1,
  // end)); its looks change 1/25 to 1/15 s apart, round the cycle, and all
  // of a page's animations change on the same frames of a common clock.
  it('draws its looping motion at 15 to 25 frames a second, on common frames', () => {
    loadMarkup(page.markup);
    const rules = [...useSheet(page.css).cssRules];
    page.animate();
    const keyframes = new Map(rules.filter((r) => r.type === CSSRule.KEYFRAMES_RULE).map((r) => [r.name, r]));
    const seconds = (v) => Number(/^([\d.]+)s$/.exec(v.trim())?.[1]);
    const animations = [
      ...loopingNow().map((el) => {
        const style = getComputedStyle(el);
        const declared = style.animation.replace(/var\(--(\w+)\)/g, (_, v) => style.getPropertyValue(`--${v}`).trim());
        const name = style.animationName && style.animationName !== 'none' ? style.animationName : declared.split(' ')[0];
        return { name, declared };
      }),
      ...loopingPseudo(rules).map((r) => ({ name: r.style.animation.split(' ')[0], declared: r.style.animation })),
    ];
    expect(animations.length).toBe(page.looping.length);
    const phases = [];
    for (const { name, declared } of animations) {
      expect(declared, name).toMatch(/ steps\(1, end\) /);
      const [period, delay = 0] = declared.split(' ').map(seconds).filter((x) => !Number.isNaN(x));
      const frames = [...keyframes.get(name).cssRules]
        .map((f) => [parseFloat(f.keyText.replace('from', '0').replace('to', '100')) / 100, f.style.cssText])
        .filter(([at]) => at < 1)
        .sort((a, b) => a[0] - b[0]);
      const changes = frames.filter(([, look], i) => look !== frames.at(i - 1)[1]).map(([at]) => at * period);
      expect(changes.length, name).toBeGreaterThan(10);
      const gaps = changes.map((at, i) => (i ? at - changes[i - 1] : at + period - changes.at(-1))).sort((a, b) => a - b);
      expect(gaps[0], name).toBeGreaterThanOrEqual(1 / 25 - 1e-3);
      // One rest a cycle may be longer (the chip's halo rests after its growth).
      expect(gaps.at(-2), name).toBeLessThanOrEqual(1 / 15 + 1e-3);
      phases.push(...changes.map((at) => delay + at));
    }
    const frame = 1 / 20;
    const off = (t) => {
      const d = (((t - phases[0]) % frame) + frame) % frame;
      return Math.min(d, frame - d);
    };
    expect(Math.max(...phases.map(off))).toBeLessThan(2e-3);
  });
});

it('a toast still enters and leaves in a hidden main window', () => {
  loadMarkup('index.html');
  useSheet('main.css');
  document.body.setAttribute('data-window-hidden', '');
  const toast = document.createElement('div');
  toast.className = 'toast toast--info toast--leaving';
  $('toast-container').append(toast);
  expect(getComputedStyle(toast).animation).toMatch(/^toast-out /);
  expect(getComputedStyle(toast).animationPlayState).toBe('running');
});

vi.setConfig({ testTimeout: 20000 });
