// Toasts of the main page.
import { log } from './log.js';
import { keyOfText, translate } from '../shared/i18n.js';

const ICONS = { success: '✓', info: 'i', warn: '!', error: '×' };
const DEFAULT_DURATION_MS = 3500;

// The height the toasts take at the bottom of the window, for the layers
// laid over the whole window (the history panel) to end above them.
function noteBand() {
  const container = document.getElementById('toast-container');
  if (!container) return;
  document.documentElement.style.setProperty('--toast-band', `${container.offsetHeight}px`);
}

function removeToast(toast) {
  toast.remove();
  noteBand();
}

/** Takes a toast down (nothing when it is gone already). */
export function dismissToast(toast) {
  if (!toast.isConnected) return;
  toast.classList.add('toast--leaving');
  toast.addEventListener('animationend', () => removeToast(toast), { once: true });
}

// The toast on screen that says the same words as a new one.
function sameWords(container, words) {
  return [...container.querySelectorAll('.toast')].find(
    (old) => !old.classList.contains('toast--leaving') && old.dataset.words === words,
  );
}

/**
 * Shows one toast and returns its element (undefined without a container,
 * when the toast becomes a log line). `durationMs` null keeps it until its
 * close button is clicked; otherwise a click or the timer (3500 ms when
 * absent) dismisses it. `link` is shown as a text field to select and copy;
 * `action` ({label, run}) adds a button that runs `run`. A toast saying the
 * same words as one on screen takes its place.
 */
export function showToast({ kind = 'info', title = '', message, durationMs, link, action } = {}) {
  const hasMessage = message != null && message !== '';
  const container = document.getElementById('toast-container');
  if (!container) {
    log(`(toast) ${title}${hasMessage ? `: ${message}` : ''}`);
    return undefined;
  }
  const toast = document.createElement('div');
  toast.className = `toast toast--${kind}`;
  toast.dataset.words = JSON.stringify([kind, title, message ?? '']);

  const icon = document.createElement('span');
  icon.className = 'toast__icon';
  icon.setAttribute('aria-hidden', 'true');
  icon.textContent = ICONS[kind] ?? ICONS.info;

  const body = document.createElement('div');
  body.className = 'toast__body';
  const titleEl = document.createElement('div');
  titleEl.className = 'toast__title';
  titleEl.textContent = title;
  body.append(titleEl);
  if (hasMessage) {
    const msg = document.createElement('div');
    msg.className = 'toast__msg';
    msg.textContent = message;
    body.append(msg);
  }
  if (link != null) {
    const field = document.createElement('input');
    field.className = 'toast__link';
    field.type = 'text';
    field.readOnly = true;
    field.value = link;
    field.addEventListener('focus', () => field.select());
    field.addEventListener('click', (ev) => ev.stopPropagation());
    body.append(field);
  }
  if (action) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'toast__action';
    button.textContent = action.label;
    button.addEventListener('click', (ev) => {
      ev.stopPropagation();
      action.run();
    });
    body.append(button);
  }
  toast.append(icon, body);

  if (durationMs === null) {
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'toast__close';
    close.textContent = '✕';
    close.setAttribute('aria-label', '✕');
    close.addEventListener('click', (ev) => {
      ev.stopPropagation();
      dismissToast(toast);
    });
    toast.append(close);
  } else {
    toast.addEventListener('click', () => dismissToast(toast));
    setTimeout(() => dismissToast(toast), durationMs ?? DEFAULT_DURATION_MS);
  }
  const old = sameWords(container, toast.dataset.words);
  if (old) old.remove();
  container.append(toast);
  noteBand();
  return toast;
}

/**
 * The interface language changed: the toasts on screen say their table
 * texts in the new one (a text filled with values stays as it was shown).
 */
export function retranslateToasts() {
  for (const el of document.querySelectorAll('#toast-container .toast__title, #toast-container .toast__msg')) {
    const key = keyOfText(el.textContent);
    if (key !== undefined) el.textContent = translate(key);
  }
}
