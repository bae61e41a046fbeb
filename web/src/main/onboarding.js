// First-run dialog over the main view: the interface language, the
// microphone and accessibility permissions, and how a dictation works. It
// shows at every sign-in, at the step where it was left, until its finish
// button has been pressed once in this web view's storage. Page thread only.
import * as native from '../shared/commands.js';
import { getUiLang, tf } from '../shared/i18n.js';
import { failureText, log } from './log.js';
import { hotkeyDisplayText, showAccessibilityGranted } from './settings.js';
import { switchUiLang } from './ui-lang.js';

export const ONBOARDING_DONE_KEY = 'tavrin_onboarding_done';
export const ONBOARDING_STEPS = 3;
const FALLBACK_HOTKEY = 'F5';
const LANGS = ['ru', 'en'];

const $ = (id) => document.getElementById(id);

let current = 1;
// The combination the lines of step 3 name, as shown.
let hotkeyText = FALLBACK_HOTKEY;

/** Makes `step` (kept within 1..3) the current step and shows it with its buttons. */
export function advanceOnboarding(step) {
  current = Math.min(Math.max(Math.trunc(Number(step)) || 1, 1), ONBOARDING_STEPS);
  for (let n = 1; n <= ONBOARDING_STEPS; n++) {
    const el = $(`onboard-step-${n}`);
    if (el) el.hidden = n !== current;
  }
  for (const dot of document.querySelectorAll('.onboard-dot')) {
    dot.classList.toggle('onboard-dot--active', Number(dot.dataset.step) === current);
  }
  const show = (id, visible) => {
    const el = $(id);
    if (el) el.hidden = !visible;
  };
  show('onboard-back-btn', current !== 1);
  show('onboard-next-btn', current !== ONBOARDING_STEPS);
  show('onboard-finish-btn', current === ONBOARDING_STEPS);
}

function markLanguage(lang) {
  for (const code of LANGS) $(`onboard-lang-${code}`)?.classList.toggle('onboard-lang-btn--active', code === lang);
}

// The two hotkey lines of step 3, in the interface language.
function renderTutorial() {
  const s1 = $('onboard-tutorial-s1');
  const s3 = $('onboard-tutorial-s3');
  if (s1) s1.textContent = tf('onboard_step3_s1', { hotkey: hotkeyText });
  if (s3) s3.textContent = tf('onboard_step3_s3', { hotkey: hotkeyText });
}

/** The language mark and the hotkey lines again, after a switch of language made elsewhere. */
export function redrawOnboarding() {
  markLanguage(getUiLang());
  renderTutorial();
}

async function loadHotkeyText() {
  try {
    const combo = await native.getHotkey();
    hotkeyText = typeof combo === 'string' && combo !== '' ? hotkeyDisplayText(combo) : FALLBACK_HOTKEY;
  } catch {
    hotkeyText = FALLBACK_HOTKEY;
  }
  renderTutorial();
}

async function chooseLanguage(lang) {
  if (!(await switchUiLang(lang))) return;
  const picker = $('ui-lang-picker');
  if (picker) picker.value = lang;
  markLanguage(lang);
  renderTutorial();
}

// Only the permission is wanted: the stream is stopped at once. Dictation
// records through the native recorder, so where the web engine finds no
// microphone (or is refused) the step passes when the recorder can open one.
async function requestMicrophone() {
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
  } catch (e) {
    log(`onboarding: microphone not granted: ${failureText(e)}`);
    let opens = false;
    try {
      opens = (await native.checkMicrophone()) === true;
    } catch (err) {
      log(`onboarding: the recorder cannot open the microphone: ${failureText(err)}`);
    }
    $('onboard-mic-failed').hidden = opens;
    if (opens) showMicrophoneGranted();
    return;
  }
  for (const track of stream.getTracks()) track.stop();
  showMicrophoneGranted();
}

function showMicrophoneGranted() {
  $('onboard-mic-btn').hidden = true;
  $('onboard-mic-granted').hidden = false;
}

async function requestAccessibility() {
  let trusted;
  try {
    trusted = await native.requestAccessibility();
  } catch (e) {
    log(`onboarding: accessibility request failed: ${failureText(e)}`);
    return;
  }
  if (trusted !== true) return;
  $('onboard-a11y-btn').hidden = true;
  $('onboard-a11y-granted').hidden = false;
  showAccessibilityGranted();
}

function finish() {
  try {
    globalThis.localStorage.setItem(ONBOARDING_DONE_KEY, '1');
  } catch {
    // Not stored: the dialog comes back at the next sign-in.
  }
  $('onboarding-modal').hidden = true;
}

/** Prepares the dialog at step 1 and installs its handlers; once per page. */
export async function wireOnboarding() {
  if (!$('onboarding-modal')) return;
  markLanguage(getUiLang());
  advanceOnboarding(1);
  for (const lang of LANGS) $(`onboard-lang-${lang}`).addEventListener('click', () => chooseLanguage(lang));
  $('onboard-mic-btn').addEventListener('click', () => requestMicrophone());
  $('onboard-a11y-btn').addEventListener('click', () => requestAccessibility());
  $('onboard-next-btn').addEventListener('click', () => advanceOnboarding(current + 1));
  $('onboard-back-btn').addEventListener('click', () => advanceOnboarding(current - 1));
  $('onboard-finish-btn').addEventListener('click', finish);
  await loadHotkeyText();
}

function finished() {
  try {
    const value = globalThis.localStorage.getItem(ONBOARDING_DONE_KEY);
    return value != null && value !== '';
  } catch {
    return false;
  }
}

/**
 * Shows the dialog, at the step where it was left, unless it was finished
 * before; its language mark and hotkey lines follow what the settings hold now.
 */
export async function showOnboarding() {
  const modal = $('onboarding-modal');
  if (!modal || finished()) return;
  markLanguage(getUiLang());
  modal.hidden = false;
  await loadHotkeyText();
}
