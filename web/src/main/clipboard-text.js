// Puts a text on the clipboard: the native clipboard, else the page's own.
// Never fails; where both fail nothing more can be done.
import { invoke } from '../fw/core.js';

export async function writeClipboardText(text) {
  try {
    await invoke('clipboard_set', { text });
  } catch {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // Both failed.
    }
  }
}
