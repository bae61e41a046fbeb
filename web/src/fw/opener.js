// Opening links in the system's default handler.
import { invoke } from './core.js';

export function openUrl(url) {
  return invoke('fw:opener.open_url', { url });
}
