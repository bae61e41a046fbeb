// Overlay page: the floating panel shown while a recording runs. It only
// displays what the main page sends:
//   overlay-state {state, text}        state texts, timer, live line, badges
//   overlay-visible true | false       body class `visible` (entry and exit)
//   overlay-quota {label, tone, pct}   quota badge
//   overlay-concurrent {used, cap}     parallel-recording badge
//   overlay-inflight {count}           deliveries under way
//   overlay-style {style}              the style marked in the picker
//   apply-lang                         texts again in the stored language
// and sends its two actions to the window `main`: `overlay-set-style` {style}
// from a style chip and `overlay-cancel` {} from the cancel button. Failed
// sends are dropped. The page starts in "idle" whatever was sent before.
import { emitTo, listen } from '../fw/event.js';
import { PROCESSING_STYLES, loadUiLang, translate } from '../shared/i18n.js';
import { createMotion } from './motion.js';

const TIMER_TICK_MS = 250;
// Live line glide, in pixels and pixels per frame.
const MAX_SPEED = 1.8;
const GAIN = 0.15;
const MAX_ACCEL = 0.07;
const SNAP_DISTANCE = 0.4;
const SNAP_SPEED = 0.05;

/** A style's display name; a name outside PROCESSING_STYLES shows as itself. */
export function styleName(style) {
  return PROCESSING_STYLES.includes(style) ? translate(`style_${style}`) : String(style);
}

/** Milliseconds as minutes, a colon and two-digit seconds ("0:07", "12:05"). */
export function formatElapsed(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

/**
 * One frame of the live line heading for `target`: the speed moves by at most
 * 0.07 px/frame towards 0.15 of the distance left, capped at 1.8 px/frame;
 * within 0.4 px at under 0.05 px/frame the line snaps onto the target and
 * `settled` is true.
 */
export function glideStep({ offset, target, velocity }) {
  const diff = target - offset;
  if (Math.abs(diff) < SNAP_DISTANCE && Math.abs(velocity) < SNAP_SPEED) {
    return { offset: target, velocity: 0, settled: true };
  }
  const desired = Math.sign(diff) * Math.min(MAX_SPEED, GAIN * Math.abs(diff));
  const change = desired - velocity;
  const next = Math.abs(change) > MAX_ACCEL ? velocity + Math.sign(change) * MAX_ACCEL : desired;
  return { offset: offset + next, velocity: next, settled: false };
}

const $ = (id) => document.getElementById(id);

let state = 'idle';
let timerStart = null;
let timerId = null;
let currentStyle = 'clean';
let lastQuota = null;
let lastConcurrency = null;
const line = { offset: 0, target: 0, velocity: 0 };
let frameId = null;
let measureId = null;
const motion = createMotion();

// A failed send changes nothing on this page.
async function sendToMain(event, payload) {
  try {
    await emitTo('main', event, payload);
  } catch {
    // The main page acts on what it receives; nothing to retry here.
  }
}

// --- timer ---

function showTimer(text) {
  $('timer').textContent = text;
}

function startTimer() {
  clearInterval(timerId);
  timerStart = performance.now();
  showTimer(formatElapsed(0));
  timerId = setInterval(() => showTimer(formatElapsed(performance.now() - timerStart)), TIMER_TICK_MS);
}

function stopTimer() {
  clearInterval(timerId);
  timerId = null;
  timerStart = null;
  showTimer(formatElapsed(0));
}

// --- live line ---

function applyOffset() {
  $('text').style.transform = `translateX(${-line.offset}px)`;
}

function cancelFrames() {
  if (frameId !== null) cancelAnimationFrame(frameId);
  if (measureId !== null) cancelAnimationFrame(measureId);
  frameId = null;
  measureId = null;
}

function clearLine() {
  cancelFrames();
  const text = $('text');
  text.textContent = '';
  line.offset = 0;
  line.target = 0;
  line.velocity = 0;
  text.style.transform = '';
}

function frame() {
  frameId = null;
  const next = glideStep(line);
  line.offset = next.offset;
  line.velocity = next.velocity;
  applyOffset();
  if (!next.settled) frameId = requestAnimationFrame(frame);
}

function measure() {
  measureId = null;
  const text = $('text');
  line.target = Math.max(0, text.scrollWidth - text.parentElement.clientWidth);
  if (frameId === null) frame();
}

// The offset carries over, so a longer text glides on from where the line is.
function setLine(value) {
  $('text').textContent = value;
  if (measureId === null) measureId = requestAnimationFrame(measure);
}

// --- badges ---

function renderQuota() {
  const badge = $('quota');
  const label = lastQuota?.label == null ? '' : String(lastQuota.label);
  if (label === '') {
    badge.hidden = true;
    return;
  }
  badge.textContent = label;
  badge.dataset.tone = lastQuota.tone == null ? '' : String(lastQuota.tone);
  badge.hidden = !(state !== 'idle' || Number(lastQuota.pct) >= 50);
}

function renderConcurrency() {
  const badge = $('concurrent');
  const used = Number(lastConcurrency?.used);
  const cap = Number(lastConcurrency?.cap);
  const shown = lastConcurrency != null && used > 1 && cap > 1 && state === 'recording';
  badge.hidden = !shown;
  if (!shown) return;
  const icon = document.createElement('span');
  icon.className = 'badge-faint';
  icon.textContent = '⇄ ';
  badge.replaceChildren(icon, `${used}/${cap}`);
}

function renderInflight(count) {
  const badge = $('inflight-badge');
  const n = Number(count);
  if (n > 0) {
    badge.textContent = String(n);
    badge.hidden = false;
  } else {
    badge.textContent = '';
    badge.hidden = true;
  }
}

// --- style picker ---

function isPopoverOpen() {
  return !$('style-pop').hidden;
}

function setPopoverOpen(open) {
  $('style-pop').hidden = !open;
  $('style-toggle').classList.toggle('is-open', open);
}

function renderStyleLabels() {
  $('style-prefix').textContent = translate('overlay_style_prefix');
  $('style-current').textContent = styleName(currentStyle);
  for (const chip of $('style-chips').querySelectorAll('.style-chip')) {
    chip.textContent = styleName(chip.dataset.style);
    chip.classList.toggle('is-active', chip.dataset.style === currentStyle);
  }
}

function chooseStyle(style) {
  currentStyle = style;
  renderStyleLabels();
  setPopoverOpen(false);
  sendToMain('overlay-set-style', { style });
}

function buildChips() {
  const chips = $('style-chips');
  for (const style of PROCESSING_STYLES) {
    const chip = document.createElement('button');
    chip.type = 'button';
    chip.className = 'style-chip';
    chip.dataset.style = style;
    chip.textContent = styleName(style);
    chip.addEventListener('click', () => chooseStyle(style));
    chips.append(chip);
  }
}

// --- texts and state ---

function renderStateTexts() {
  $('state-text').textContent = translate(`overlay_state_${state}`);
  $('hint').textContent = translate(`overlay_hint_${state}`);
}

function renderTexts() {
  renderStateTexts();
  $('cancel-btn').textContent = translate('overlay_cancel');
  renderStyleLabels();
}

function applyState(next, text) {
  const previous = state;
  state = next;
  document.body.dataset.state = next;
  renderStateTexts();
  if (next === 'recording' && previous !== 'recording') {
    startTimer();
    motion.start();
  }
  if (previous === 'recording' && next !== 'recording') motion.stop();
  if (next === 'idle' && previous !== 'idle') stopTimer();
  if (previous === 'recording' && next !== 'recording') setPopoverOpen(false);
  renderQuota();
  renderConcurrency();
  if (typeof text === 'string' && text.trim() !== '') setLine(text);
  else clearLine();
}

const HANDLERS = [
  ['overlay-state', (p) => applyState(p?.state === 'recording' ? 'recording' : 'idle', p?.text)],
  ['overlay-visible', (p) => document.body.classList.toggle('visible', p === true)],
  [
    'overlay-quota',
    (p) => {
      lastQuota = p && typeof p === 'object' ? p : null;
      renderQuota();
    },
  ],
  [
    'overlay-concurrent',
    (p) => {
      lastConcurrency = p && typeof p === 'object' ? p : null;
      renderConcurrency();
    },
  ],
  [
    'overlay-style',
    (p) => {
      currentStyle = typeof p?.style === 'string' && p.style !== '' ? p.style : 'clean';
      renderStyleLabels();
    },
  ],
  ['overlay-inflight', (p) => renderInflight(p?.count)],
  ['apply-lang', () => loadUiLang().then(() => renderTexts())],
];

buildChips();
$('style-toggle').addEventListener('click', () => setPopoverOpen(!isPopoverOpen()));
$('cancel-btn').addEventListener('click', () => {
  setPopoverOpen(false);
  sendToMain('overlay-cancel', {});
});
document.addEventListener('click', (e) => {
  if (!isPopoverOpen()) return;
  if ($('style-pop').contains(e.target) || $('style-toggle').contains(e.target)) return;
  setPopoverOpen(false);
});
renderTexts();
applyState('idle', '');
for (const [event, handler] of HANDLERS) {
  listen(event, ({ payload }) => handler(payload)).catch((e) => console.warn(`listen(${event}) failed: ${e}`));
}
