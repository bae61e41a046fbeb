// Post-sign-in start: installs the main view's handlers and listeners at the
// first sign-in of the page and refreshes what the main view shows at every
// sign-in.
import { listen } from '../fw/event.js';
import { failureText, log } from './log.js';
import { refreshPasswordState, signOut, wirePasswordPanel } from './auth.js';
import { cancelDictation, microphoneLost, toggleDictation } from './dictation.js';
import { onOverlaySetStyle } from './overlay-style.js';
import { consentAsked } from './paste-consent.js';
import { emitChipUpdate, refreshPendingBadge, retryPending, showChipOnce } from './pending.js';
import { previewTick, refreshPreviewConfig } from './preview.js';
import { getSessionToken } from './session.js';
import { noteSignInNeeded } from './sign-in-wait.js';
import { openHistoryPanel, wireHistoryPanel } from './history.js';
import { onQuitConfirm } from './quit-confirm.js';
import { wireSupportForm, wireSupportTickets } from './support.js';
import { renderBilling, wirePaygToggle } from './plan.js';
import { showOnboarding, wireOnboarding } from './onboarding.js';
import { checkForUpdate } from './updates.js';
import {
  loadDictionary,
  loadHotkey,
  loadStyle,
  refreshAccessibilityRow,
  wireAccessibilityButton,
  wireDictionary,
  wireHotkeyPicker,
  wireLanguagePickers,
  wireStylePicker,
} from './settings.js';

const FIRST = 'first';
const EVERY = 'every';

// Set by the first start before it installs anything; never cleared.
let installed = false;

// The listeners of the first sign-in, in their order.
async function listenEvents() {
  await listen('hotkey-pressed', () => {
    toggleDictation();
  });
  await listen('snapshot-tick', () => {
    previewTick();
  });
  await listen('overlay-set-style', onOverlaySetStyle);
  await listen('overlay-cancel', () => {
    cancelDictation();
  });
  await listen('microphone-lost', ({ payload }) => {
    microphoneLost(payload?.requestId);
  });
  await listen('paste-awaiting-consent', () => {
    consentAsked();
  });
  await listen('pending-tick', () => {
    retryPending();
  });
  window.addEventListener('online', () => {
    log('network online — triggering pending retry');
    retryPending();
  });
  await listen('chip-retry-all', () => {
    log('chip retry-all requested (manual — includes cached)');
    if (getSessionToken() === null) {
      // Nothing can be sent: say why, and let the chip show it.
      noteSignInNeeded();
      emitChipUpdate();
      return;
    }
    retryPending({ includeCached: true });
  });
  await listen('chip-ready', () => {
    log('[chip-diag] chip-ready received — re-emitting state');
    emitChipUpdate();
  });
  await listen('chip-log', ({ payload }) => {
    if (payload?.msg != null) log(String(payload.msg));
  });
  await listen('open-history-panel', () => {
    openHistoryPanel();
  });
  // Recordings are held in memory only by dictations of a signed-in page.
  await listen('quit-confirm', ({ payload }) => onQuitConfirm(payload));
}

// The first pass, the badge, the chip's first show and the preview
// configuration, none waited for; the main window's retry button; the
// pay-as-you-go toggle and the billing row's refresh at every focus.
function startPending() {
  retryPending();
  refreshPendingBadge();
  showChipOnce();
  refreshPreviewConfig();
  document.getElementById('pending-retry-btn').addEventListener('click', () => {
    retryPending({ includeCached: true });
  });
  wirePaygToggle();
  window.addEventListener('focus', () => {
    renderBilling();
  });
}

// Not waited for: each account's plan is drawn from its own status.
function startBilling() {
  renderBilling();
}

function wireAccessibility() {
  wireAccessibilityButton();
  window.addEventListener('focus', () => {
    refreshAccessibilityRow();
  });
}

// Not waited for: the list, emptied at sign-out, fills when it answers.
function startDictionary() {
  loadDictionary();
}

function wireSettingsPickers() {
  wireStylePicker();
  wireLanguagePickers();
}

function wireLogout() {
  document.getElementById('logout-btn').addEventListener('click', () => signOut());
}

async function showVersion() {
  const el = document.getElementById('app-version');
  try {
    const { getVersion } = await import('../fw/app.js');
    el.textContent = `v${await getVersion()}`;
  } catch (e) {
    log(`failed to load app version: ${failureText(e)}`);
    el.textContent = '—';
  }
}

// Not waited for: the offer may stay on screen long after the start ended.
function startUpdateCheck() {
  checkForUpdate();
}

// The steps in their order. A step that must not hold up the ones after it
// starts its work without returning it.
function steps() {
  return [
    { when: EVERY, run: refreshAccessibilityRow },
    { when: FIRST, run: wireAccessibility },
    { when: FIRST, run: listenEvents },
    // pending retry, chip, preview configuration and billing
    { when: FIRST, run: startPending },
    { when: EVERY, run: startBilling },
    { when: FIRST, run: wireLogout },
    { when: EVERY, run: refreshPasswordState },
    { when: FIRST, run: wirePasswordPanel },
    { when: FIRST, run: wireSupportForm },
    { when: FIRST, run: wireSupportTickets },
    { when: EVERY, run: startDictionary },
    { when: FIRST, run: wireDictionary },
    { when: EVERY, run: loadHotkey },
    { when: FIRST, run: wireHotkeyPicker },
    { when: EVERY, run: loadStyle },
    { when: FIRST, run: wireSettingsPickers },
    { when: FIRST, run: wireHistoryPanel },
    { when: FIRST, run: wireOnboarding },
    { when: EVERY, run: showOnboarding },
    { when: EVERY, run: showVersion },
    { when: EVERY, run: startUpdateCheck },
  ];
}

/** Runs after every sign-in; callers do not wait for it. */
export async function postSignInStart() {
  const first = !installed;
  installed = true;
  for (const step of steps()) {
    if (step.when === FIRST && !first) continue;
    try {
      await step.run();
    } catch (e) {
      log(`sign-in start: ${step.run.name} failed: ${failureText(e)}`);
    }
  }
}
