// Recordings made while nobody is signed in wait in the queue for a sign-in;
// the user is told so once until the next sign-in. Main thread of the page.
import { translate } from '../shared/i18n.js';
import { showToast } from './toast.js';

let told = false;

/** Tells the user, once until signedInAgain, that recordings wait for a sign-in. */
export function noteSignInNeeded() {
  if (told) return;
  told = true;
  showToast({
    kind: 'warn',
    title: translate('toast_sign_in_wait_title'),
    message: translate('toast_sign_in_wait_msg'),
    durationMs: null,
  });
}

/** Someone signed in: a later wait is told again. */
export function signedInAgain() {
  told = false;
}
