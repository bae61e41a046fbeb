// The overlay's decorative motion while recording: the halo round the state
// dot (from 1 to 2.2 times its size while fading from 40 % to nothing, eased
// out, every 1.2 s) and the ten bars (each between 40 % and 100 % of its
// height, eased in and out each way, on the delay `--d` and period `--p` of
// its markup). Drawn from one 50 ms clock, 20 frames a second, every shape
// on the same frames: the engine's own animations would wake the page at the
// display's rate even between changes. `start` begins the halo's cycle at
// its first frame and the bars where they were held; `stop` takes the halo
// away and holds the bars where they stand; a hidden page draws nothing.

export const FRAME_MS = 50;
const HALO_MS = 1200;

/** The CSS cubic-bezier(x1, y1, x2, y2) timing curve. */
export function cubicBezier(x1, y1, x2, y2) {
  const at = (a, b, t) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  return (x) => {
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 30; i++) {
      const mid = (lo + hi) / 2;
      if (at(x1, x2, mid) < x) lo = mid;
      else hi = mid;
    }
    return at(y1, y2, (lo + hi) / 2);
  };
}

const easeOut = cubicBezier(0, 0, 0.58, 1);
const easeInOut = cubicBezier(0.42, 0, 0.58, 1);

/** The halo `ms` after the start: {scale, opacity}. */
export function haloAt(ms) {
  const e = easeOut((ms % HALO_MS) / HALO_MS);
  return { scale: 1 + 1.2 * e, opacity: 0.4 * (1 - e) };
}

/** A bar's vertical scale `ms` after the start, with its delay and period. */
export function barAt(ms, delayMs, periodMs) {
  if (ms < delayMs) return 0.4;
  const f = ((ms - delayMs) % periodMs) / periodMs;
  return f <= 0.5 ? 0.4 + 0.6 * easeInOut(f / 0.5) : 1 - 0.6 * easeInOut((f - 0.5) / 0.5);
}

const seconds = (text) => Number.parseFloat(text) * (text.trim().endsWith('ms') ? 1 : 1000) || 0;

export function createMotion(doc = document) {
  const dot = doc.getElementById('state-indicator');
  const bars = [...doc.querySelectorAll('.waveform > span')].map((el) => ({
    el,
    delay: seconds(el.style.getPropertyValue('--d')),
    period: seconds(el.style.getPropertyValue('--p')) || 1000,
  }));
  let startedAt = null;
  let timer = null;
  // The bars' time: what they ran before this start, and at the last frame.
  let barsBefore = 0;
  let barsShown = 0;

  const draw = (ms) => {
    const halo = haloAt(ms);
    dot?.style.setProperty('--halo-scale', halo.scale.toFixed(3));
    dot?.style.setProperty('--halo-opacity', halo.opacity.toFixed(3));
    barsShown = barsBefore + ms;
    for (const bar of bars) bar.el.style.transform = `scaleY(${barAt(barsShown, bar.delay, bar.period).toFixed(3)})`;
  };
  // The next frame on the clock since the start, drawn when the page shows.
  const schedule = () => {
    const ms = performance.now() - startedAt;
    const next = (Math.floor(ms / FRAME_MS) + 1) * FRAME_MS;
    timer = setTimeout(frame, next - ms);
  };
  function frame() {
    timer = null;
    if (startedAt === null || doc.visibilityState === 'hidden') return;
    draw(Math.round((performance.now() - startedAt) / FRAME_MS) * FRAME_MS);
    schedule();
  }
  doc.addEventListener('visibilitychange', () => {
    if (startedAt !== null && doc.visibilityState !== 'hidden' && timer === null) frame();
  });

  return {
    start() {
      if (startedAt !== null) return;
      startedAt = performance.now();
      frame();
    },
    stop() {
      if (startedAt === null) return;
      startedAt = null;
      clearTimeout(timer);
      timer = null;
      barsBefore = barsShown;
      dot?.style.removeProperty('--halo-scale');
      dot?.style.removeProperty('--halo-opacity');
    },
  };
}
