// Links the service sends (a checkout page, a notice's action) are opened in
// the system browser only when they are https URLs.
import { openUrl } from '../fw/opener.js';

/** True for a text that begins with "https://". */
export function isHttpsUrl(url) {
  return typeof url === 'string' && url.startsWith('https://');
}

/**
 * Opens `url` with the opener service. Rejects without opening anything
 * when it is not an https URL (the link itself is not put in the error: it
 * may carry a payment session).
 */
export async function openHttpsUrl(url) {
  if (!isHttpsUrl(url)) throw new Error('the service sent a link that is not https');
  await openUrl(url);
}
