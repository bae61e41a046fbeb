// Main window page: the page start decides between the sign-in gate and the
// main view.
import { invoke } from './fw/core.js';
import { listen } from './fw/event.js';
import { applyTranslations } from './i18n.js';
import { failureText, log } from './log.js';
import { loadClientIdentity, setSessionToken } from './service.js';
import { showAuthGate, showMainView, wireSignIn } from './auth.js';
import { postSignInStart } from './startup.js';
import { setDictationState } from './dictation.js';

function onDeepLink({ payload }) {
  if (typeof payload?.token !== 'string' || payload.token === '') return;
  setSessionToken(payload.token);
  showMainView(payload.email);
  postSignInStart();
}

export async function startPage() {
  applyTranslations();
  setDictationState('idle');
  loadClientIdentity();
  wireSignIn();
  try {
    await listen('auth-deep-link', onDeepLink);
  } catch (e) {
    log(`listen(auth-deep-link) failed: ${failureText(e)}`);
  }
  let token = null;
  let email = null;
  try {
    token = await invoke('get_auth_token');
    email = await invoke('get_auth_email');
  } catch (e) {
    log(`stored session unavailable: ${failureText(e)}`);
  }
  if (token && email) {
    setSessionToken(token);
    showMainView(email);
    postSignInStart();
  } else {
    showAuthGate();
  }
}

document.addEventListener('DOMContentLoaded', () => {
  startPage();
});
