// The main window's status dot while recording: down to 55 % opacity and
// 85 % of its size and back, eased in and out each way, every 1.2 s, on the
// pages' 20 frames a second clock (nothing drawn while the window is
// hidden); still where the desktop asks for reduced motion, as the page's
// CSS animations are. `stop` returns the dot to its own look.
import { createFrameClock, swing } from '../shared/frame-clock.js';

const PULSE_MS = 1200;

/** The dot `ms` after the start: {opacity, scale}. */
export function pulseAt(ms) {
  const e = swing((ms % PULSE_MS) / PULSE_MS);
  return { opacity: 1 - 0.45 * e, scale: 1 - 0.15 * e };
}

export function createStatusPulse(dot, doc = document) {
  const clock = createFrameClock((ms) => {
    const { opacity, scale } = pulseAt(ms);
    dot.style.opacity = opacity.toFixed(3);
    dot.style.transform = `scale(${scale.toFixed(3)})`;
  }, doc);
  return {
    start() {
      if (!globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches) clock.start();
    },
    stop() {
      if (!clock.stop()) return;
      dot.style.removeProperty('opacity');
      dot.style.removeProperty('transform');
    },
  };
}
