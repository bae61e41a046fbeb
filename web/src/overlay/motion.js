// The overlay's decorative motion while recording: the halo round the state
// dot (from 1 to 2.2 times its size while fading from 40 % to nothing, eased
// out, every 1.2 s) and the ten bars (each between 40 % and 100 % of its
// height, eased in and out each way, on the delay `--d` and period `--p` of
// its markup), on the pages' 20 frames a second clock. `start` begins the
// halo's cycle at its first frame and the bars where they were held; `stop`
// takes the halo away and holds the bars where they stand.
import { createFrameClock, easeOut, swing } from '../shared/frame-clock.js';

const HALO_MS = 1200;

/** The halo `ms` after the start: {scale, opacity}. */
export function haloAt(ms) {
  const e = easeOut((ms % HALO_MS) / HALO_MS);
  return { scale: 1 + 1.2 * e, opacity: 0.4 * (1 - e) };
}

/** A bar's vertical scale `ms` after the start, with its delay and period. */
export function barAt(ms, delayMs, periodMs) {
  if (ms < delayMs) return 0.4;
  return 0.4 + 0.6 * swing(((ms - delayMs) % periodMs) / periodMs);
}

const seconds = (text) => Number.parseFloat(text) * (text.trim().endsWith('ms') ? 1 : 1000) || 0;

export function createMotion(doc = document) {
  const dot = doc.getElementById('state-indicator');
  const bars = [...doc.querySelectorAll('.waveform > span')].map((el) => ({
    el,
    delay: seconds(el.style.getPropertyValue('--d')),
    period: seconds(el.style.getPropertyValue('--p')) || 1000,
  }));
  // The bars' time: what they ran before this start, and at the last frame.
  let barsBefore = 0;
  let barsShown = 0;

  const clock = createFrameClock((ms) => {
    const halo = haloAt(ms);
    dot?.style.setProperty('--halo-scale', halo.scale.toFixed(3));
    dot?.style.setProperty('--halo-opacity', halo.opacity.toFixed(3));
    barsShown = barsBefore + ms;
    for (const bar of bars) bar.el.style.transform = `scaleY(${barAt(barsShown, bar.delay, bar.period).toFixed(3)})`;
  }, doc);

  return {
    start: () => clock.start(),
    stop() {
      if (!clock.stop()) return;
      barsBefore = barsShown;
      dot?.style.removeProperty('--halo-scale');
      dot?.style.removeProperty('--halo-opacity');
    },
  };
}
