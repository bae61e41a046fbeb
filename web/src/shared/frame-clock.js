// The pages' clock for decorative motion: `onFrame(ms)` is called 20 times a
// second, at 0, 50, 100 … ms after `start`, every shape of the page drawn on
// the same frames, and not while the page is hidden (the engine reports its
// window hidden through the page's visibility); once shown, the next frame
// is on the same grid, as if never hidden. `stop` ends it until the next
// `start`. The engine's own looping animations would wake the page at the
// display's rate even between changes. Also the CSS timing curves.

export const FRAME_MS = 50;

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

export const easeOut = cubicBezier(0, 0, 0.58, 1);
export const easeInOut = cubicBezier(0.42, 0, 0.58, 1);

/** A cycle's fraction `f` (0 to 1) as a swing there and back: 0 to 1 in its first half, eased in and out, then back. */
export const swing = (f) => (f <= 0.5 ? easeInOut(f / 0.5) : 1 - easeInOut((f - 0.5) / 0.5));

export function createFrameClock(onFrame, doc = document) {
  let startedAt = null;
  let timer = null;

  function frame() {
    timer = null;
    if (startedAt === null || doc.visibilityState === 'hidden') return;
    const ms = performance.now() - startedAt;
    onFrame(Math.round(ms / FRAME_MS) * FRAME_MS);
    timer = setTimeout(frame, (Math.floor(ms / FRAME_MS) + 1) * FRAME_MS - ms);
  }
  doc.addEventListener('visibilitychange', () => {
    if (startedAt !== null && doc.visibilityState !== 'hidden' && timer === null) frame();
  });

  return {
    /** Starts at the first frame; true when it was not running. */
    start() {
      if (startedAt !== null) return false;
      startedAt = performance.now();
      frame();
      return true;
    },
    /** Ends the frames; true when it was running. */
    stop() {
      if (startedAt === null) return false;
      startedAt = null;
      clearTimeout(timer);
      timer = null;
      return true;
    },
  };
}
