// Main window page: the page start decides between the sign-in gate and the
// main view. This module wires a sign-in to the main view and the post-sign-in
// start (each account-bound screen clears itself at sign-out), and installs
// the operations that the dictation and the delivery call on the features
// built on them.
import * as native from '../shared/commands.js';
import { listen } from '../fw/event.js';
import { applyTranslations, onUiLangChange } from '../shared/i18n.js';
import { failureText, log } from './log.js';
import { loadClientIdentity } from './service.js';
import { beginSession, onSessionChange } from './session.js';
import { showAuthGate, showMainView, signOut, wireSignIn } from './auth.js';
import { postSignInStart } from './startup.js';
import { setDictationState } from './dictation.js';
import { installHooks } from './dictation-state.js';
import { chipFollowsSession, emitChipUpdate, refreshPendingBadge } from './pending.js';
import { refreshPreviewConfig } from './preview.js';
import { preflightConcurrency, redrawBilling, renderBilling } from './plan.js';
import { showNotice } from './notices.js';
import { noticeUnboundHotkey, relabelDictionary } from './settings.js';
import { redrawTicketTimes } from './support.js';
import { redrawHistoryPanelIfOpen } from './history.js';
import { redrawOnboarding } from './onboarding.js';
import { announceUiLang } from './ui-lang.js';
import { onRecordsChanged } from './records-changed.js';
import { redrawQuitDialog } from './quit-confirm.js';
import { keepSelectAllInFields } from './select-all.js';
import { signedInAgain } from './sign-in-wait.js';
import { retranslateToasts } from './toast.js';
import { trackWindowHidden } from '../shared/window-hidden.js';

installHooks({
  emitChipUpdate,
  refreshPendingBadge,
  refreshPreviewConfig,
  preflightConcurrency,
  renderBilling,
  showNotice,
});
// The history panel left open follows the queue and the history.
onRecordsChanged(redrawHistoryPanelIfOpen);

// Every sign-in opens the main view and runs the post-sign-in start; an
// expired session signs out.
onSessionChange((change) => {
  if (change.kind === 'signed-in') {
    signedInAgain();
    showMainView(change.email);
    postSignInStart();
    // The chip no longer says that the queue waits for a sign-in.
    chipFollowsSession();
    return undefined;
  }
  if (change.kind === 'expired') return signOut();
  return undefined;
});

// A switch of language redraws at once what the scripts built from the
// string table and the status they last drew; the marked texts are redrawn
// by the switch itself.
onUiLangChange(() => {
  redrawBilling();
  redrawTicketTimes();
  relabelDictionary();
  redrawOnboarding();
  redrawHistoryPanelIfOpen();
  redrawQuitDialog();
  refreshPendingBadge();
  retranslateToasts();
});

function onDeepLink({ payload }) {
  if (typeof payload?.token !== 'string' || payload.token === '') return;
  beginSession(payload.token, payload.email);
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
    token = await native.getAuthToken();
    email = await native.getAuthEmail();
  } catch (e) {
    log(`stored session unavailable: ${failureText(e)}`);
  }
  if (token && email) {
    beginSession(token, email);
  } else {
    showAuthGate();
  }
  // The tray menu is Russian until the page gives it the interface language;
  // the overlay and the chip drew before this page and may have drawn another.
  announceUiLang();
  noticeUnboundHotkey();
}

keepSelectAllInFields();
trackWindowHidden();

// The string table is loaded before this module runs, which can be after
// the document has been parsed.
if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => {
    startPage();
  });
} else {
  startPage();
}
