// Settings screens of the main view: the processing-style picker, the global
// hotkey picker, the two language pickers, the accessibility row and the
// personal dictionary. Page thread only.
import * as native from '../shared/commands.js';
import { openAccessibilitySettings } from '../fw/opener.js';
import { refusalOf } from '../shared/refusals.js';
import { PROCESSING_STYLES, getTranscriptionLang, getUiLang, setTranscriptionLang, showKeyText, showPlainText, tf, translate } from '../shared/i18n.js';
import { failureText, log } from './log.js';
import { authenticatedRequest } from './service.js';
import { onSessionChange } from './session.js';
import { mapDeprecatedStyle } from './style-name.js';
import { switchUiLang } from './ui-lang.js';
import { showToast } from './toast.js';

const $ = (id) => document.getElementById(id);

// ---- processing style ------------------------------------------------------

/** Selects the style in the picker and writes its hint (empty for an unknown style). */
export function showStyle(style) {
  const picker = $('style-picker');
  if (picker) picker.value = style;
  const hint = $('style-hint');
  if (!hint) return;
  if (PROCESSING_STYLES.includes(style)) showKeyText(hint, `style_hint_${style}`);
  else showPlainText(hint, '');
}

async function showStoredStyle() {
  try {
    showStyle(mapDeprecatedStyle(await native.getStyle()));
  } catch {
    // The picker keeps what it shows.
  }
}

export function wireStylePicker() {
  const picker = $('style-picker');
  picker.addEventListener('change', async () => {
    const style = picker.value;
    try {
      await native.setStyle(style);
      showStyle(style);
      log(`style → ${style}`);
    } catch (e) {
      log(`set_style failed: ${failureText(e)}`);
      await showStoredStyle();
    }
  });
}

// ---- hotkey ----------------------------------------------------------------

const MAC_SYMBOLS = {
  Cmd: '⌘',
  CmdOrCtrl: '⌘',
  Meta: '⌘',
  Super: '⌘',
  Ctrl: '⌃',
  Control: '⌃',
  Shift: '⇧',
  Alt: '⌥',
  Option: '⌥',
};

function onMac() {
  return String(globalThis.navigator?.platform ?? '').toLowerCase().includes('mac');
}

/** The combination as shown: symbols run together on a Mac, the text itself elsewhere. */
export function hotkeyDisplayText(combo) {
  const text = String(combo ?? '');
  if (!onMac()) return text;
  return text
    .split('+')
    .map((part) => (Object.hasOwn(MAC_SYMBOLS, part) ? MAC_SYMBOLS[part] : part))
    .join('');
}

export function showHotkey(combo) {
  const shown = hotkeyDisplayText(combo);
  for (const id of ['hotkey-picker-label', 'hotkey-hint']) {
    const el = $(id);
    if (el) showPlainText(el, shown);
  }
}

const NAMED_CODES = {
  Space: 'Space',
  Enter: 'Enter',
  Tab: 'Tab',
  Escape: 'Escape',
  Backspace: 'Backspace',
  Delete: 'Delete',
  Home: 'Home',
  End: 'End',
  PageUp: 'PageUp',
  PageDown: 'PageDown',
  NumpadEnter: 'Enter',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Semicolon: ';',
  Quote: "'",
  Backquote: '`',
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backslash: '\\',
};

/** The key name of a physical key code; an unknown code is its own name. */
export function keyNameFromCode(code) {
  const text = String(code ?? '');
  if (/^Key[A-Z]$/.test(text)) return text.slice(3);
  if (/^Digit[0-9]$/.test(text)) return text.slice(5);
  if (/^F[0-9]{1,2}$/.test(text)) return text;
  return Object.hasOwn(NAMED_CODES, text) ? NAMED_CODES[text] : text;
}

/** Ctrl, Alt, Shift, Cmd for the held modifiers, in this order, then the key. */
export function comboFromKeyEvent(event) {
  const parts = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (event.metaKey) parts.push('Cmd');
  parts.push(keyNameFromCode(event.code));
  return parts.join('+');
}

const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Shift', 'Alt', 'AltGraph']);

let listening = false;
let keyHandler = null;
let blurHandler = null;

async function showStoredHotkey() {
  try {
    showHotkey(await native.getHotkey());
  } catch {
    // The label stays as it is.
  }
}

// The global grab is released while the picker listens, so the keys the user
// presses reach the page; whatever ends the listening takes it back.
async function resumeGrab() {
  try {
    await native.resumeHotkey();
  } catch (e) {
    log(`resume_hotkey failed: ${failureText(e)}`);
  }
}

function stopListening() {
  listening = false;
  $('hotkey-picker').classList.remove('hotkey-picker--listening');
  window.removeEventListener('keydown', keyHandler, true);
  window.removeEventListener('blur', blurHandler);
  keyHandler = null;
  blurHandler = null;
}

async function onPickerKey(event) {
  event.preventDefault();
  event.stopPropagation();
  if (MODIFIER_KEYS.has(event.key)) return;
  stopListening();
  if (event.key === 'Escape' || event.code === 'Escape') {
    await resumeGrab();
    await showStoredHotkey();
    return;
  }
  const combo = comboFromKeyEvent(event);
  // The desktop may ask the user before it binds the combination: until it
  // answers, the picker shows what was pressed, the hint what is in force.
  showPlainText($('hotkey-picker-label'), hotkeyDisplayText(combo));
  try {
    await native.setHotkey(combo);
    showHotkey(combo);
    log(`hotkey changed → ${combo}`);
    // Bound by the desktop this time, or still by the X11 grab.
    const answer = await hotkeyRefusal();
    if (answer != null) showHotkeyReach(answer.refusal);
  } catch (e) {
    log(`set_hotkey failed: ${failureText(e)}`);
    showHotkeyRefusal(combo, e);
    // A refused combination leaves the old one in force; a grab still
    // released is taken back.
    await resumeGrab();
    await showStoredHotkey();
  }
}

// Why a combination was refused, under the picker, in the interface language.
const REFUSALS = { hotkey_typing: 'hotkey_refused_typing', hotkey_taken: 'hotkey_refused_taken' };

function hotkeyRefusalKey(failure) {
  return REFUSALS[refusalOf(failure)] ?? 'hotkey_refused';
}

function showHotkeyRefusal(combo, failure) {
  const el = $('hotkey-error');
  if (!el) return;
  el.textContent = tf(hotkeyRefusalKey(failure), { combo: hotkeyDisplayText(combo) });
  el.hidden = false;
}

function clearHotkeyRefusal() {
  const el = $('hotkey-error');
  if (el) el.hidden = true;
}

// Leaving the window while listening ends it as Escape does: the keys could
// no longer arrive, and the hotkey must work in the other applications.
async function onPickerBlur() {
  if (!listening) return;
  stopListening();
  await resumeGrab();
  await showStoredHotkey();
}

export function wireHotkeyPicker() {
  const picker = $('hotkey-picker');
  picker.addEventListener('click', async () => {
    if (listening) return;
    listening = true;
    clearHotkeyRefusal();
    picker.classList.add('hotkey-picker--listening');
    showKeyText($('hotkey-picker-label'), 'hotkey_listening');
    keyHandler = (event) => {
      onPickerKey(event);
    };
    blurHandler = () => {
      onPickerBlur();
    };
    window.addEventListener('keydown', keyHandler, true);
    window.addEventListener('blur', blurHandler);
    try {
      await native.suspendHotkey();
    } catch (e) {
      log(`suspend_hotkey failed: ${failureText(e)}`);
    }
  });
}

/**
 * Says under the title where the hotkey reaches: every application, X11
 * applications only, or none (`refusal` as get_hotkey_refusal answers it).
 */
function showHotkeyReach(refusal) {
  const line = document.querySelector('.hotkey-line [data-i18n^="hint_record"]');
  if (!line) return;
  if (refusal == null) showKeyText(line, 'hint_record');
  else showKeyText(line, refusal === 'taken' ? 'hint_record_unbound' : 'hint_record_x11');
}

async function hotkeyRefusal() {
  try {
    return { refusal: await native.getHotkeyRefusal() };
  } catch (e) {
    log(`get_hotkey_refusal failed: ${failureText(e)}`);
    return null;
  }
}

/**
 * Where the desktop did not bind the hotkey at start-up (the X11 grab stands
 * in, or nothing does when the grab refused it too), tells the user once per
 * page: choosing it again asks the desktop again. Where the desktop binds no
 * shortcuts at all, the hint says the hotkey reaches X11 applications only,
 * without a notice.
 */
let unboundNoticeShown = false;
export async function noticeUnboundHotkey() {
  if (unboundNoticeShown) return;
  const answer = await hotkeyRefusal();
  if (answer == null) return;
  const { refusal } = answer;
  showHotkeyReach(refusal);
  if (refusal == null || refusal === 'unsupported' || unboundNoticeShown) return;
  unboundNoticeShown = true;
  let message = translate('hotkey_unbound_msg');
  if (refusal === 'taken') {
    log('hotkey bound nowhere: the desktop did not bind it and the X11 grab refused it');
    const combo = await native.getHotkey().catch(() => '');
    message = tf('hotkey_unbound_taken_msg', { combo: hotkeyDisplayText(combo) });
  } else {
    log(`hotkey not bound by the desktop (${refusal}); the X11 grab serves it`);
  }
  showToast({ kind: 'warn', title: translate('hotkey_unbound_title'), message, durationMs: null });
}

// ---- languages ---------------------------------------------------------------

export function wireLanguagePickers() {
  const ui = $('ui-lang-picker');
  const transcription = $('transcription-lang-picker');
  ui.value = getUiLang();
  transcription.value = getTranscriptionLang();
  ui.addEventListener('change', async () => {
    if (!(await switchUiLang(ui.value))) ui.value = getUiLang();
  });
  transcription.addEventListener('change', () => {
    setTranscriptionLang(transcription.value);
  });
}

// ---- accessibility ---------------------------------------------------------------

function setGrantButton(enabled, key) {
  const button = $('accessibility-grant-btn');
  button.disabled = !enabled;
  showKeyText(button, key);
}

function setAccessibilityHint(key) {
  showKeyText($('accessibility-hint'), key);
}

export async function refreshAccessibilityRow() {
  let trusted;
  try {
    trusted = await native.checkAccessibility();
  } catch (e) {
    log(`accessibility check failed: ${failureText(e)}`);
    return;
  }
  const row = $('accessibility-row');
  if (trusted === true) {
    row.hidden = true;
    log('accessibility: OK');
    return;
  }
  row.hidden = false;
  setGrantButton(true, 'accessibility_grant');
  setAccessibilityHint('accessibility_hint');
  log('accessibility: NOT GRANTED — откройте Настройки → «Дать доступ»');
}

/** Hides the row once access was granted elsewhere (the first-run dialog). */
export function showAccessibilityGranted() {
  $('accessibility-row').hidden = true;
}

let accessibilityWired = false;
let opensSettings = false;

async function openDesktopAccessibilitySettings() {
  try {
    await openAccessibilitySettings();
    log('accessibility settings opened');
  } catch (e) {
    log(`accessibility settings not opened: ${failureText(e)}`);
  }
}

export function wireAccessibilityButton() {
  if (accessibilityWired) return;
  accessibilityWired = true;
  const button = $('accessibility-grant-btn');
  button.addEventListener('click', async () => {
    if (opensSettings) openDesktopAccessibilitySettings();
    setGrantButton(false, 'accessibility_requesting');
    let trusted;
    try {
      trusted = await native.requestAccessibility();
    } catch (e) {
      log(`accessibility request failed: ${failureText(e)}`);
      setGrantButton(true, 'accessibility_grant');
      return;
    }
    if (trusted === true) {
      log('accessibility: granted');
      $('accessibility-row').hidden = true;
      return;
    }
    setAccessibilityHint('accessibility_deep_hint');
    setGrantButton(true, 'accessibility_open_settings');
    opensSettings = true;
  });
}

// ---- personal dictionary -------------------------------------------------------------

// The term a failed add spoke of: its message goes once the field holds
// another text.
let dictErrorTerm = null;
// Counts the sign-outs: an answer that comes after one is for the last account.
let dictSession = 0;

// The message line under the dictionary: a key of the string table, or none.
function showDictError(key, term = null) {
  const el = $('dict-error');
  if (key === null) showPlainText(el, '');
  else showKeyText(el, key);
  el.hidden = key === null;
  dictErrorTerm = key === null ? null : term;
}

function removeLabel(term) {
  return tf('dict_remove_label', { term });
}

/** The remove buttons' accessible labels in the interface language. */
export function relabelDictionary() {
  for (const button of document.querySelectorAll('#dict-list .dict-chip__remove')) {
    button.setAttribute('aria-label', removeLabel(button.dataset.term));
  }
}

function termsOf(data) {
  return Array.isArray(data?.terms) ? data.terms.map(String) : [];
}

export function renderDictionary(terms) {
  const list = $('dict-list');
  list.replaceChildren();
  if (terms.length === 0) {
    $('dict-empty').hidden = false;
    list.hidden = true;
    return;
  }
  $('dict-empty').hidden = true;
  list.hidden = false;
  for (const term of terms) {
    const chip = document.createElement('li');
    chip.className = 'dict-chip';
    const text = document.createElement('span');
    text.className = 'dict-chip__text';
    text.textContent = term;
    text.title = term;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'dict-chip__remove';
    remove.textContent = '×';
    remove.dataset.term = term;
    remove.setAttribute('aria-label', removeLabel(term));
    remove.addEventListener('click', () => removeDictionaryTerm(term));
    chip.append(text, remove);
    list.append(chip);
  }
}

function jsonInit(method, term) {
  return { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ term }) };
}

export async function loadDictionary() {
  const session = dictSession;
  try {
    const response = await authenticatedRequest('/dictionary', { method: 'GET' });
    if (session !== dictSession) return;
    if (!response.ok) {
      log(`dictionary GET ${response.status}`);
      return;
    }
    renderDictionary(termsOf(await response.json()));
  } catch (e) {
    log(`dictionary load error: ${failureText(e)}`);
  }
}

export async function addDictionaryTerm(text) {
  const term = String(text ?? '').trim();
  if (term === '') return;
  showDictError(null);
  const button = $('dict-add-btn');
  button.disabled = true;
  const session = dictSession;
  try {
    const response = await authenticatedRequest('/dictionary', jsonInit('POST', term));
    if (session !== dictSession) return;
    if (response.status === 409) showDictError('dict_error_duplicate', term);
    else if (response.status === 422) showDictError('dict_error_limit', term);
    else if (!response.ok) showDictError('dict_error_add', term);
    else {
      renderDictionary(termsOf(await response.json()));
      $('dict-input').value = '';
    }
  } catch (e) {
    if (session === dictSession) showDictError('dict_error_connection', term);
    log(`dictionary add error: ${failureText(e)}`);
  } finally {
    button.disabled = false;
  }
}

export async function removeDictionaryTerm(term) {
  showDictError(null);
  const session = dictSession;
  try {
    const response = await authenticatedRequest('/dictionary', jsonInit('DELETE', term));
    if (session !== dictSession) return;
    if (!response.ok && response.status !== 404) {
      showDictError('dict_error_remove');
      return;
    }
    renderDictionary(termsOf(await response.json()));
  } catch (e) {
    if (session === dictSession) showDictError('dict_error_connection');
    log(`dictionary remove error: ${failureText(e)}`);
  }
}

// The dictionary as before any sign-in; the next account's is loaded at its sign-in.
function forgetDictionary() {
  dictSession += 1;
  renderDictionary([]);
  showDictError(null);
  $('dict-input').value = '';
}

onSessionChange((change) => {
  if (change.kind === 'signed-out') forgetDictionary();
});

export function wireDictionary() {
  const input = $('dict-input');
  $('dict-add-btn').addEventListener('click', () => addDictionaryTerm(input.value));
  input.addEventListener('input', () => {
    if (dictErrorTerm !== null && input.value.trim() !== dictErrorTerm) showDictError(null);
  });
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    addDictionaryTerm(input.value);
  });
}

// ---- post-sign-in steps ------------------------------------------------------------

/** Every sign-in: the stored hotkey on the picker and the keycap. */
export async function loadHotkey() {
  try {
    showHotkey(await native.getHotkey());
  } catch (e) {
    log(`failed to load hotkey: ${failureText(e)}`);
  }
}

/** Every sign-in: the stored style, a retired name stored again as its successor. */
export async function loadStyle() {
  let stored;
  try {
    stored = await native.getStyle();
  } catch (e) {
    log(`failed to load style: ${failureText(e)}`);
    return;
  }
  const style = mapDeprecatedStyle(stored);
  if (style !== stored) {
    try {
      await native.setStyle(style);
    } catch {
      // Mapped again at the next start.
    }
  }
  showStyle(style);
}
