// Puts a text on the clipboard: the native clipboard, else the page's own.
// Never fails; where both fail nothing more can be done.
import * as native from '../shared/commands.js';

export async function writeClipboardText(text) {
  try {
    await native.clipboardSet(text);
  } catch {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // Both failed.
    }
  }
}
