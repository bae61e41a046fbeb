// The desktop's consent to type: where the keystroke goes through the
// desktop's remote-control dialog, the first paste of a start waits on the
// user's answer there. While a paste of this page waits, the user is told
// once what the dialog is for; the text is on the clipboard meanwhile.
import * as native from '../shared/commands.js';
import { translate } from '../shared/i18n.js';
import { showToast } from './toast.js';
import { endStanding, standWhile } from './standing-toasts.js';

/** A desktop that answers by itself (a permission it kept) is quicker: no toast then. */
export const CONSENT_TOAST_DELAY_MS = 1000;
const CONSENT = 'paste-consent';

let waiting = 0;
let told = false;
let timer = null;

/** native.paste, its wait on the desktop told to the user; the toast goes when the last paste ends. */
export async function paste(text) {
  waiting += 1;
  try {
    return await native.paste(text);
  } finally {
    waiting -= 1;
    if (waiting === 0) {
      told = false;
      clearTimeout(timer);
      timer = null;
      endStanding(CONSENT);
    }
  }
}

/** `paste-awaiting-consent`: a paste waits on the desktop's dialog. */
export function consentAsked() {
  if (waiting === 0 || told) return;
  told = true;
  timer = setTimeout(() => {
    timer = null;
    const toast = showToast({
      kind: 'info',
      title: translate('toast_paste_consent_title'),
      message: translate('toast_paste_consent_msg'),
      durationMs: null,
    });
    standWhile(CONSENT, toast);
  }, CONSENT_TOAST_DELAY_MS);
}
