// The update check at sign-in: asks the framework's self-updater for a newer
// version, offers it in a toast and, on a click, downloads, verifies and
// installs it, then restarts the client once nothing would be lost. Page
// thread only.
import { STORE_BUILD } from './build-config.js';
import * as native from '../shared/commands.js';
import { translate, tf } from '../shared/i18n.js';
import { failureText, log } from './log.js';
import { state } from './dictation-state.js';
import { pendingSendsRunning } from './pending.js';
import { getSessionToken } from './session.js';
import { showToast } from './toast.js';

export const CHECKING_TOAST_MS = 2500;
export const NO_UPDATE_TOAST_MS = 3000;
export const OFFER_TOAST_MS = 15000;
export const DOWNLOADING_TOAST_MS = 60000;
export const INSTALLED_TOAST_MS = 4000;
export const INSTALL_FAILED_TOAST_MS = 6000;
export const CHECK_FAILED_TOAST_MS = 8000;
export const RELAUNCH_DELAY_MS = 1200;
export const RELAUNCH_POLL_MS = 500;
const INSTALL_ERROR_CHARS = 120;
const CHECK_ERROR_CHARS = 140;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whether the build names an update endpoint: asked once per page load,
// and again at the next sign-in when asking failed. null until known.
let configured = null;

function checkFailed(e) {
  const text = failureText(e);
  log(`updater check failed: ${text}`);
  showToast({
    kind: 'error',
    title: translate('updater_check_failed'),
    message: text.slice(0, CHECK_ERROR_CHARS),
    durationMs: CHECK_FAILED_TOAST_MS,
  });
}

// True when the check is to go on.
async function endpointConfigured() {
  if (configured === null) {
    try {
      const { isConfigured } = await import('../fw/updater.js');
      configured = await isConfigured();
    } catch (e) {
      checkFailed(e);
      return false;
    }
    if (!configured) log('updater: no update endpoint in this build — update check disabled');
  }
  return configured === true;
}

// What a restart now would cut short, in words; empty when nothing. A
// recording counts from its start request on.
function workUnderWay() {
  const busy = [];
  if (state.dictationState !== 'idle' || state.currentRequestId !== null) busy.push('recording');
  if (state.inflightDeliveries.size > 0) busy.push(`deliveries in flight (${state.inflightDeliveries.size})`);
  if (pendingSendsRunning()) busy.push('pending retry');
  return busy.join(', ');
}

async function relaunchWhenNothingRuns(relaunch) {
  let logged = false;
  for (let busy = workUnderWay(); busy !== ''; busy = workUnderWay()) {
    if (!logged) log(`updater: restart waits until these end: ${busy}`);
    logged = true;
    await sleep(RELAUNCH_POLL_MS);
  }
  // No wait between the last look and the request: nothing can start in between.
  return relaunch();
}

// The installed client must find the session when it starts.
async function storeSessionAgain() {
  const token = getSessionToken();
  if (token === null) return;
  try {
    const email = await native.getAuthEmail();
    if (typeof email !== 'string' || email === '') return;
    await native.setAuthSession(token, email);
    log('updater: pre-install session cache refreshed');
  } catch (e) {
    log(`updater: pre-install cache write failed: ${failureText(e)}`);
  }
}

async function install(update) {
  showToast({ kind: 'info', title: translate('updater_downloading'), durationMs: DOWNLOADING_TOAST_MS });
  await storeSessionAgain();
  try {
    await update.downloadAndInstall();
    showToast({
      kind: 'success',
      title: translate('updater_installed_title'),
      message: translate('updater_installed_msg'),
      durationMs: INSTALLED_TOAST_MS,
    });
    const { relaunch } = await import('../fw/process.js');
    await sleep(RELAUNCH_DELAY_MS);
    await relaunchWhenNothingRuns(relaunch);
  } catch (e) {
    const text = failureText(e);
    log(`updater: install failed: ${text}`);
    showToast({
      kind: 'error',
      title: translate('updater_install_failed'),
      message: text.slice(0, INSTALL_ERROR_CHARS),
      durationMs: INSTALL_FAILED_TOAST_MS,
    });
  }
}

/** The update check of a sign-in; never fails. */
export async function checkForUpdate() {
  if (STORE_BUILD) {
    log('updater: store build — in-app update check disabled (Store manages updates)');
    return;
  }
  if (!(await endpointConfigured())) return;
  showToast({ kind: 'info', title: translate('updater_checking'), durationMs: CHECKING_TOAST_MS });
  let update;
  try {
    const { check } = await import('../fw/updater.js');
    update = await check();
  } catch (e) {
    checkFailed(e);
    return;
  }
  if (!update) {
    log('updater: already on latest');
    showToast({
      kind: 'info',
      title: translate('updater_no_updates_title'),
      message: translate('updater_no_updates_msg'),
      durationMs: NO_UPDATE_TOAST_MS,
    });
    return;
  }
  log(`updater: ${update.version} available (current ${update.currentVersion})`);
  const offer = showToast({
    kind: 'info',
    title: tf('updater_available_title', { version: update.version }),
    message: translate('updater_available_msg'),
    durationMs: OFFER_TOAST_MS,
  });
  offer?.addEventListener('click', () => install(update), { once: true });
}
