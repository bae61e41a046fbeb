// Opening links in the system's default handler.
import { invoke } from './core.js';

/**
 * Hands `url` to the desktop's default handler. Resolves once the handler was
 * started: whether it showed the page (a browser may exit at once) is not known.
 */
export function openUrl(url) {
  return invoke('fw:opener.open_url', { url });
}

/** Starts the desktop's accessibility settings; rejects when none is installed. */
export function openAccessibilitySettings() {
  return invoke('fw:opener.open_accessibility_settings', {});
}
