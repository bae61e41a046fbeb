// The processing style as the overlay shows it and as it is chosen there.
import * as native from '../shared/commands.js';
import { emitTo } from '../fw/event.js';
import { failureText, log } from './log.js';
import { showStyle } from './settings.js';
import { mapDeprecatedStyle } from './style-name.js';

/** Sends the stored style to the overlay; every failure is ignored. */
export async function pushOverlayStyle() {
  try {
    const style = mapDeprecatedStyle(await native.getStyle());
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
    await native.setStyle(style);
    showStyle(style);
    log(`overlay style → ${style}`);
  } catch (e) {
    log(`overlay set_style failed: ${failureText(e)}`);
  }
  await pushOverlayStyle();
}
