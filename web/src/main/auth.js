// Account screens: the sign-in gate with its three steps, sign-in and
// sign-out, and the password panel and banner of the main view.
import * as native from '../shared/commands.js';
import { emit } from '../fw/event.js';
import { showKeyText, showPlainText } from '../shared/i18n.js';
import { failureMessage, failureText, log } from './log.js';
import { answerError, plainFetch, plainRequest, readJsonObject } from './service.js';
import { beginSession, endSession, getSessionToken, onSessionChange, setSessionToken } from './session.js';
import { endAllStanding } from './standing-toasts.js';

const BANNER_DISMISSED_KEY = 'setPasswordBannerDismissed';
const STEPS = {
  email: { section: 'auth-step-email', input: 'auth-email', error: 'auth-email-error' },
  password: { section: 'auth-step-password', input: 'auth-password', error: 'auth-password-error' },
  code: { section: 'auth-step-code', input: 'auth-code', error: 'auth-code-error' },
};

const $ = (id) => document.getElementById(id);

// The address of the sign-in attempt in progress.
let rememberedEmail = '';

// Tells the native side which address a sign-in link may complete unasked.
function emitGateState(waitingEmail) {
  try {
    emit('auth-gate-state', { waitingEmail }).catch(() => {});
  } catch {
    // Ignored like a rejected emit.
  }
}

export function showAuthStep(step) {
  for (const [name, ids] of Object.entries(STEPS)) $(ids.section).hidden = name !== step;
  $(STEPS[step].input).focus();
  emitGateState(step === 'email' ? null : rememberedEmail);
}

export function showAuthGate() {
  endAllStanding();
  $('auth-gate').hidden = false;
  $('app-main').hidden = true;
  showAuthStep('email');
}

export function showMainView(email) {
  // A focus or caret left in the hidden gate keeps the engine blinking a
  // caret nobody sees, waking the page and the client twice a second.
  const gate = $('auth-gate');
  if (gate.contains(document.activeElement)) document.activeElement.blur();
  const selection = document.getSelection();
  if (selection?.anchorNode && gate.contains(selection.anchorNode)) selection.removeAllRanges();
  gate.hidden = true;
  $('app-main').hidden = false;
  $('account-email').textContent = email ?? '';
  emitGateState(null);
}

export function showAuthError(step, text) {
  const el = $(STEPS[step].error);
  showPlainText(el, text);
  el.hidden = false;
}

// A message of the string table under the step's form: it follows a switch of language.
function showAuthKeyError(step, key) {
  const el = $(STEPS[step].error);
  showKeyText(el, key);
  el.hidden = false;
}

export function clearAuthErrors() {
  for (const { error } of Object.values(STEPS)) {
    const el = $(error);
    showPlainText(el, '');
    el.hidden = true;
  }
}

/**
 * Sets the session token, stores the session, then begins it (main view and
 * post-sign-in start). A session the native side could not store is not
 * begun: the rejection goes to the form that waits for it.
 */
export async function completeSignIn(token, email) {
  setSessionToken(token);
  try {
    await native.setAuthSession(token, email);
  } catch (e) {
    setSessionToken(null);
    log(`set_auth_session failed: ${failureText(e)}`);
    throw e;
  }
  beginSession(token, email);
}

/** Ends the session; never fails. */
export async function signOut() {
  const token = getSessionToken();
  if (token) {
    // Sent with the old token; its outcome is not waited for.
    try {
      plainFetch('/auth/logout', { bearer: token }).catch(() => {});
    } catch {
      // Ignored like any other failure of the logout request.
    }
  }
  endSession();
  try {
    await native.clearAuthSession();
  } catch (e) {
    log(`clear_auth_session failed: ${failureText(e)}`);
  }
  showAuthGate();
}

// Runs `work` with the submit button disabled and showing the busy label.
async function busy(buttonId, busyKey, idleKey, work) {
  const button = $(buttonId);
  button.disabled = true;
  showKeyText(button, busyKey);
  try {
    await work();
  } finally {
    button.disabled = false;
    showKeyText(button, idleKey);
  }
}

async function requestCode(email) {
  const answer = await plainRequest('/auth/request', { body: { email } });
  if (!answer.ok) throw answerError(answer);
  $('auth-email-display').textContent = email;
  showAuthStep('code');
}

// A sign-in answer: 2xx with `token` and a `user` object.
function sessionOf(answer) {
  const { token, user } = answer.data;
  if (!answer.ok || !token || user === null || typeof user !== 'object') throw answerError(answer);
  return { token, email: user.email };
}

async function onEmailSubmit(ev) {
  ev.preventDefault();
  clearAuthErrors();
  const field = $('auth-email');
  const email = field.value.trim().toLowerCase();
  if (!email) return;
  // The forms do not let the engine validate (its bubbles speak its own
  // language); a field that is no address gets the page's message.
  if (field.validity.typeMismatch) {
    showAuthKeyError('email', 'auth_email_invalid');
    return;
  }
  await busy('auth-email-submit', 'auth_checking', 'auth_email_submit', async () => {
    try {
      const answer = await plainRequest('/auth/check-email', { body: { email } });
      if (!answer.ok) throw answerError(answer);
      rememberedEmail = email;
      if (answer.data.hasPassword === true) {
        $('auth-password-email').textContent = email;
        showAuthStep('password');
      } else {
        await requestCode(email);
      }
    } catch (e) {
      showAuthError('email', failureMessage(e));
    }
  });
}

async function onPasswordSubmit(ev) {
  ev.preventDefault();
  clearAuthErrors();
  const field = $('auth-password');
  const password = field.value;
  if (!password) return;
  await busy('auth-password-submit', 'auth_signing_in', 'auth_password_submit', async () => {
    try {
      const answer = await plainRequest('/auth/login', { body: { email: rememberedEmail, password } });
      const session = sessionOf(answer);
      field.value = '';
      await completeSignIn(session.token, session.email);
    } catch (e) {
      showAuthError('password', failureMessage(e));
    }
  });
}

async function onCodeSubmit(ev) {
  ev.preventDefault();
  clearAuthErrors();
  const field = $('auth-code');
  const code = field.value.trim();
  if (!/^[0-9]{6}$/.test(code)) {
    showAuthKeyError('code', 'auth_code_error');
    return;
  }
  await busy('auth-code-submit', 'auth_checking', 'auth_code_submit', async () => {
    try {
      const answer = await plainRequest('/auth/verify', { body: { email: rememberedEmail, code } });
      const session = sessionOf(answer);
      field.value = '';
      await completeSignIn(session.token, session.email);
    } catch (e) {
      showAuthError('code', failureMessage(e));
    }
  });
}

async function onUseCode() {
  if (!rememberedEmail) return;
  clearAuthErrors();
  try {
    await requestCode(rememberedEmail);
  } catch (e) {
    showAuthError('password', failureMessage(e));
  }
}

function backFrom(step) {
  rememberedEmail = '';
  clearAuthErrors();
  $(STEPS[step].input).value = '';
  showAuthStep('email');
}

/** Installs the handlers of the gate; once per page. */
export function wireSignIn() {
  $('auth-email-form').addEventListener('submit', onEmailSubmit);
  $('auth-password-form').addEventListener('submit', onPasswordSubmit);
  $('auth-code-form').addEventListener('submit', onCodeSubmit);
  $('auth-use-code').addEventListener('click', onUseCode);
  $('auth-back-from-password').addEventListener('click', () => backFrom('password'));
  $('auth-back').addEventListener('click', () => backFrom('code'));
}

function bannerDismissed() {
  try {
    return sessionStorage.getItem(BANNER_DISMISSED_KEY) === '1';
  } catch {
    return false;
  }
}

// Keys carried in data-i18n follow the password state, so that a language
// change re-renders the matching label.
const setLabel = showKeyText;

/** Asks the service whether the account has a password; failures change nothing. */
export async function refreshPasswordState() {
  const button = $('set-password-btn');
  if (!button) return;
  const session = getSessionToken();
  let hasPassword;
  try {
    const email = await native.getAuthEmail();
    if (!email) return;
    const response = await plainFetch('/auth/check-email', { body: { email } });
    const data = await response.json();
    hasPassword = data?.hasPassword === true;
  } catch {
    return;
  }
  // An answer for an account signed out meanwhile is not drawn.
  if (getSessionToken() !== session) return;
  setLabel(button, hasPassword ? 'pw_change' : 'set_password_btn');
  button.dataset.has = hasPassword ? '1' : '0';
  $('set-password-current').hidden = !hasPassword;
  $('set-password-banner').hidden = hasPassword || bannerDismissed();
}

function showMessage(id, text) {
  const el = $(id);
  showPlainText(el, text);
  el.hidden = false;
}

function showKeyMessage(id, key) {
  const el = $(id);
  showKeyText(el, key);
  el.hidden = false;
}

function clearPasswordMessages() {
  for (const id of ['set-password-error', 'set-password-success']) {
    const el = $(id);
    showPlainText(el, '');
    el.hidden = true;
  }
}

function togglePanel() {
  clearPasswordMessages();
  const panel = $('set-password-panel');
  if (panel.hidden) {
    panel.hidden = false;
    const has = $('set-password-btn').dataset.has === '1';
    setLabel($('set-password-title'), has ? 'pw_change' : 'set_password_panel_title');
    $('set-password-new').focus();
  } else {
    panel.hidden = true;
  }
}

async function onSetPasswordSubmit(ev) {
  ev.preventDefault();
  clearPasswordMessages();
  const newPassword = $('set-password-new').value;
  if ([...newPassword].length < 8) {
    showKeyMessage('set-password-error', 'pw_error_short');
    return;
  }
  if (newPassword !== $('set-password-confirm').value) {
    showKeyMessage('set-password-error', 'pw_error_mismatch');
    return;
  }
  const token = getSessionToken();
  if (!token) return;
  const body = { newPassword };
  const current = $('set-password-current');
  if (!current.hidden && current.value !== '') body.currentPassword = current.value;
  await busy('set-password-submit', 'pw_saving', 'pw_save', async () => {
    try {
      const response = await plainFetch('/auth/set-password', { body, bearer: token });
      const data = await readJsonObject(response);
      if (!response.ok) throw answerError({ status: response.status, data });
      $('set-password-form').reset();
      showKeyMessage('set-password-success', 'pw_saved');
      await refreshPasswordState();
    } catch (e) {
      showMessage('set-password-error', failureMessage(e));
    }
  });
}

// The account row, banner and panel as before any sign-in: the next account
// gets its own password state from its own refresh.
function forgetPasswordState() {
  $('account-email').textContent = '—';
  const button = $('set-password-btn');
  setLabel(button, 'set_password_btn');
  delete button.dataset.has;
  $('set-password-banner').hidden = true;
  clearPasswordMessages();
  $('set-password-form').reset();
  $('set-password-current').hidden = true;
  $('set-password-panel').hidden = true;
}

onSessionChange((change) => {
  if (change.kind === 'signed-out') forgetPasswordState();
});

/** Installs the handlers of the banner and the set-password panel. */
export function wirePasswordPanel() {
  $('set-password-btn').addEventListener('click', togglePanel);
  $('set-password-cancel').addEventListener('click', () => {
    clearPasswordMessages();
    $('set-password-form').reset();
    $('set-password-panel').hidden = true;
  });
  $('set-password-form').addEventListener('submit', onSetPasswordSubmit);
  $('banner-set-password').addEventListener('click', () => {
    $('set-password-banner').hidden = true;
    $('set-password-btn').click();
    $('set-password-panel').scrollIntoView?.({ behavior: 'smooth', block: 'center' });
  });
  $('banner-dismiss').addEventListener('click', () => {
    try {
      sessionStorage.setItem(BANNER_DISMISSED_KEY, '1');
    } catch {
      // Without session storage the banner comes back at the next refresh.
    }
    $('set-password-banner').hidden = true;
  });
}
