// The processing style as the overlay shows it and as it is chosen there.
import { invoke } from '../fw/core.js';
import { emitTo } from '../fw/event.js';
import { failureText, log } from './log.js';
import { showStyle } from './settings.js';
import { mapDeprecatedStyle } from './style-name.js';

/** Sends the stored style to the overlay; every failure is ignored. */
export async function pushOverlayStyle() {
  try {
    const style = mapDeprecatedStyle(await invoke('get_style'));
    await emitTo('overlay', 'overlay-style', { style });
  } catch {
    // The overlay keeps the style it shows.
  }
}

/** `overlay-set-style` {style}: stores and shows a given style, then tells the overlay the stored one. */
export async function onOverlaySetStyle({ payload }) {
  const style = payload?.style;
  if (!style) return;
  try {
    await invoke('set_style', { style });
    showStyle(style);
    log(`overlay style → ${style}`);
  } catch (e) {
    log(`overlay set_style failed: ${failureText(e)}`);
  }
  await pushOverlayStyle();
}
