// Opening links in the system's default handler.
import { invoke } from './core.js';

export function openUrl(url) {
  return invoke('fw:opener.open_url', { url });
}

/** Starts the desktop's accessibility settings; rejects when none is installed. */
export function openAccessibilitySettings() {
  return invoke('fw:opener.open_accessibility_settings', {});
}
