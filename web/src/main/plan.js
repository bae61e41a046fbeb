// Plan and quota: the billing row of the main view, the upgrade buttons and
// their checkout, the watch that notices the new plan, pay-as-you-go, and the
// quota and parallel-recording badges of the overlay. Every amount and limit
// comes from the service; this module only formats and compares.
//
//   renderBilling()            never fails
//   fetchBillingStatus()       the status, or null after logging
//   preflightConcurrency()     never fails; sends overlay-concurrent
//   openCheckout(option, plan) never fails; failures end in a toast
import { emitTo } from '../fw/event.js';
import { tf, translate, uiLocale } from '../shared/i18n.js';
import { refusalOf } from '../shared/refusals.js';
import { failureText, log } from './log.js';
import { statusError } from './errors.js';
import { openHttpsUrl } from './links.js';
import { authenticatedRequest } from './service.js';
import { getSessionToken, onSessionChange } from './session.js';
import { showToast } from './toast.js';
import { writeClipboardText } from './clipboard-text.js';

export const WATCH_STEP_MS = 3000;
export const WATCH_LIMIT_SEC = 120;
const LITE_FALLBACK_KOPEKS = 49000;
const TOAST_MS = 5000;

const PLAN_LABELS = { free: 'Free', lite: 'Lite', pro: 'Pro', ultra: 'Ultra', enterprise: 'Enterprise' };

/** The plan's fixed label; an unknown key is shown as it comes. */
export function planLabel(plan) {
  return Object.hasOwn(PLAN_LABELS, plan) ? PLAN_LABELS[plan] : String(plan ?? '');
}

// A field the page computes with; anything but a finite number counts as 0.
function num(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function isSet(value) {
  return value !== undefined && value !== null && value !== '';
}

// --- formats ---

/** Kopecks as whole roubles in the interface locale, then " ₽". */
export function formatRub(kopecks) {
  const roubles = new Intl.NumberFormat(uiLocale(), { maximumFractionDigits: 0 }).format(num(kopecks) / 100);
  return `${roubles} ₽`;
}

/** Under a minute "n sec", else "m:ss" (no unit); rounded, never negative. */
export function formatDuration(seconds) {
  const n = Math.max(0, Math.round(num(seconds)));
  if (n < 60) return `${n} ${translate('unit_sec')}`;
  return `${Math.floor(n / 60)}:${String(n % 60).padStart(2, '0')}`;
}

/** Whole minutes, rounded down, then " min". */
export function formatMinutes(seconds) {
  return `${Math.max(0, Math.floor(num(seconds) / 60))} ${translate('unit_min')}`;
}

/** Day, month name and year in the interface locale; "—" for a date that cannot be read. */
export function formatDate(value) {
  const date = value instanceof Date ? value : new Date(value);
  if (value === null || typeof value === 'boolean' || Number.isNaN(date.getTime())) return '—';
  return new Intl.DateTimeFormat(uiLocale(), { day: 'numeric', month: 'long', year: 'numeric' }).format(date);
}

// --- rules ---

/** Monthly use in whole per cent, halves upward, 0 to 100; 0 without a monthly figure. */
export function quotaPercent(status) {
  const quota = status?.quota ?? {};
  const monthly = num(quota.monthly_audio_seconds);
  if (monthly <= 0) return 0;
  return Math.min(100, Math.max(0, Math.round((num(quota.used_audio_seconds) / monthly) * 100)));
}

/**
 * What the billing row shows of the quota: {text, progress (bar width in per
 * cent, or null for no bar), warn, proBadge}.
 */
export function quotaView(status) {
  const quota = status?.quota ?? {};
  const pct = quotaPercent(status);
  const until = isSet(status?.active_until) ? formatDate(status.active_until) : null;
  const used = formatDuration(quota.used_audio_seconds);
  if (status?.plan !== 'free') {
    if (status?.legacy_unlimited === true) {
      const text = until === null ? translate('billing_unlimited') : tf('billing_unlimited_until', { date: until });
      return { text, progress: null, warn: false, proBadge: true };
    }
    let text = `${translate('billing_month_label')}: ${used} / ${formatMinutes(quota.monthly_audio_seconds)}`;
    if (quota.daily_audio_seconds != null) {
      text += ` · ${translate('billing_today_label')}: ${formatDuration(quota.daily_used_audio_seconds)} / ${formatMinutes(quota.daily_audio_seconds)}`;
    }
    if (until !== null) text += ` ${tf('billing_until', { date: until })}`;
    return { text, progress: pct, warn: pct >= 80, proBadge: true };
  }
  if (num(quota.monthly_audio_seconds) > 0) {
    const text = tf('billing_free_used', { used, total: formatMinutes(quota.monthly_audio_seconds) });
    return { text, progress: pct, warn: pct >= 80, proBadge: false };
  }
  return { text: tf('billing_free_used_none', { used }), progress: null, warn: false, proBadge: false };
}

/** The overlay's quota badge {label, tone, pct}. */
export function quotaBadge(status) {
  const quota = status?.quota ?? {};
  const spent = num(status?.payg?.used_kopeks_this_month);
  if (spent > 0) return { label: `PAYG +${Math.round(spent / 100)} ₽`, tone: 'payg', pct: 100 };
  if (status?.legacy_unlimited === true) return { label: '', tone: 'ok', pct: 0 };
  const pct = quotaPercent(status);
  const tone = pct >= 80 ? 'warn' : 'ok';
  if (status?.plan === 'free') {
    const used = Math.floor(num(quota.used_audio_seconds) / 60);
    const total = Math.floor(num(quota.monthly_audio_seconds) / 60);
    return { label: `Free ${used}/${total} ${translate('unit_min_short')}`, tone, pct };
  }
  return { label: `${planLabel(status?.plan)} ${pct}%`, tone, pct };
}

// A paid option; without a price from the service its button names the plan only.
function option(planKey, label, price) {
  return { planKey, planLabel: label, label: isSet(price) ? `${label} · ${formatRub(price)}${translate('unit_per_month')}` : label };
}

/** The upgrade options of the status's plan, in button order. */
export function upgradeOptions(status) {
  const prices = status?.prices ?? {};
  const lite = option('lite_monthly', 'Lite', prices.lite_monthly ?? LITE_FALLBACK_KOPEKS);
  const pro = option('pro_monthly', 'Pro', prices.pro_monthly);
  const ultra = option('ultra_monthly', 'Ultra', prices.ultra_monthly);
  if (status?.plan === 'free') return [lite, pro];
  if (status?.plan === 'lite') return [pro, ultra];
  return [];
}

// --- requests ---

async function bodyText(response) {
  try {
    return await response.text();
  } catch {
    return '';
  }
}

/** GET /billing/status; null (after a log line) for a refusal or a failure. */
export async function fetchBillingStatus() {
  try {
    const response = await authenticatedRequest('/billing/status', { method: 'GET' });
    if (!response.ok) {
      log(`billing status: HTTP ${response.status} ${(await bodyText(response)).slice(0, 80)}`);
      return null;
    }
    const status = await response.json();
    if (status === null || typeof status !== 'object') throw new Error('the answer is not a JSON object');
    return status;
  } catch (e) {
    log(`billing status fetch failed: ${failureText(e)}`);
    return null;
  }
}

function emitOverlay(event, payload) {
  try {
    emitTo('overlay', event, payload).catch(() => {});
  } catch {
    // No bridge: nothing to tell.
  }
}

export function sendQuotaBadge(status) {
  emitOverlay('overlay-quota', quotaBadge(status));
}

/** Tells the overlay the parallel recordings, counting the one just started. */
export async function preflightConcurrency() {
  try {
    const response = await authenticatedRequest('/api/quota/preflight', { method: 'GET' });
    if (!response.ok) return;
    const data = await response.json();
    const used = Number.isFinite(data?.concurrent_used) ? data.concurrent_used : 0;
    const cap = Number.isFinite(data?.concurrent_cap) ? data.concurrent_cap : 1;
    emitOverlay('overlay-concurrent', { used: used + 1, cap });
  } catch {
    // The overlay then shows no concurrency badge.
  }
}

// --- the billing row ---

const $ = (id) => document.getElementById(id);

// Counts the refreshes started; an answer older than the latest one is not drawn.
let renderSerial = 0;
// The status drawn last, drawn again after a switch of language.
let drawnStatus = null;

function renderUpgradeButtons(status) {
  const box = $('billing-upgrade-btns');
  if (!box) return;
  box.replaceChildren();
  const shownPlan = status.plan;
  for (const opt of upgradeOptions(status)) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn--primary btn--small';
    button.textContent = opt.label;
    button.addEventListener('click', () => openCheckout(opt, shownPlan));
    box.append(button);
  }
  box.hidden = box.childElementCount === 0;
}

function renderPayg(status) {
  const block = $('billing-payg');
  const checkbox = $('billing-payg-checkbox');
  const meta = $('billing-payg-meta');
  if (!block || !checkbox || !meta) return;
  const payg = status.payg ?? {};
  if (payg.available !== true) {
    block.hidden = true;
    return;
  }
  block.hidden = false;
  checkbox.checked = payg.enabled === true;
  const rate = new Intl.NumberFormat(uiLocale(), { maximumFractionDigits: 2 }).format(num(payg.kopeks_per_minute) / 100);
  const cap = formatRub(payg.monthly_cap_kopeks);
  meta.textContent =
    payg.enabled === true
      ? tf('billing_payg_enabled', { rate, spent: formatRub(payg.used_kopeks_this_month), cap })
      : tf('billing_payg_disabled', { rate, cap });
}

function draw(row, status) {
  const quota = status.quota ?? {};
  drawnStatus = status;
  row.hidden = false;

  const plan = $('billing-plan');
  if (plan) {
    plan.textContent = planLabel(status.plan);
    plan.dataset.plan = String(status.plan ?? '');
  }

  const view = quotaView(status);
  if ($('billing-quota')) $('billing-quota').textContent = view.text;
  const progress = $('billing-progress');
  const bar = $('billing-progress-bar');
  if (progress) progress.hidden = view.progress === null;
  if (bar && view.progress !== null) {
    bar.style.width = `${view.progress}%`;
    bar.dataset.warn = view.warn ? '1' : '0';
  }
  if ($('billing-pro-badge')) $('billing-pro-badge').hidden = !view.proBadge;

  renderUpgradeButtons(status);

  const cap = $('parallel-cap-badge');
  if (cap) cap.textContent = quota.parallel_cap != null ? tf('parallel_cap', { n: quota.parallel_cap }) : '';

  sendQuotaBadge(status);
  renderPayg(status);
}

/** Refreshes the billing row from the service; a failure leaves it as it was. */
export async function renderBilling() {
  if (getSessionToken() === null) {
    log('billing UI: not signed in yet, skipping');
    return;
  }
  const serial = ++renderSerial;
  const status = await fetchBillingStatus();
  const row = $('billing-row');
  if (!row) {
    log('billing UI: #billing-row not in DOM');
    return;
  }
  if (status === null || serial !== renderSerial) return;
  const quota = status.quota ?? {};
  log(`billing UI: plan=${status.plan} used=${quota.used_audio_seconds}s/${quota.monthly_audio_seconds}s`);
  draw(row, status);
}

/**
 * Draws the last status again in the interface language: the quota line,
 * the upgrade buttons, pay-as-you-go, the parallel badge and the overlay's
 * quota badge. Nothing before the first status.
 */
export function redrawBilling() {
  const row = $('billing-row');
  if (row && drawnStatus !== null) draw(row, drawnStatus);
}

// --- checkout and the plan watch ---

function copyLinkAction(link) {
  return { label: translate('upgrade_copy_link'), run: () => writeClipboardText(link) };
}

/** Opens the checkout page of `option`, then watches for `shownPlan` to change. */
export async function openCheckout(option, shownPlan) {
  let link;
  try {
    const response = await authenticatedRequest('/billing/checkout', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ plan: option.planKey }),
    });
    if (!response.ok) throw statusError(response.status, await bodyText(response));
    const answer = await response.json();
    link = answer?.redirectUrl;
    await openHttpsUrl(link);
    log('opened checkout page in system browser');
    // The desktop only started the browser: whether the page opened (a
    // browser may exit at once) is not known, so the link stays to be copied.
    showToast({
      kind: 'info',
      title: translate('upgrade_handed_title'),
      message: tf('upgrade_handed_msg', { plan: option.planLabel }),
      durationMs: null,
      link,
      action: copyLinkAction(link),
    });
    watchPlanChange(shownPlan);
  } catch (e) {
    log(`upgrade failed: ${failureText(e)}`);
    if (refusalOf(e) === 'no_browser') {
      // The link stays on screen, to be copied into a browser by hand.
      showToast({
        kind: 'error',
        title: translate('upgrade_failed_title'),
        message: translate('upgrade_no_browser_msg'),
        durationMs: null,
        link,
        action: copyLinkAction(link),
      });
      return;
    }
    showToast({ kind: 'error', title: translate('upgrade_failed_title'), message: failureText(e).slice(0, 120), durationMs: TOAST_MS });
  }
}

// The running watch {timer, elapsed, busy}, or null.
let planPollTimer = null;

export function isWatchingPlan() {
  return planPollTimer !== null;
}

function stopWatch(watch) {
  clearInterval(watch.timer);
  if (planPollTimer === watch) planPollTimer = null;
}

// One firing: at most one status request of the watch is under way; a firing
// that finds one still open leaves the decision to it.
async function pollPlan(watch, fromPlan) {
  watch.elapsed += WATCH_STEP_MS / 1000;
  const last = watch.elapsed >= WATCH_LIMIT_SEC;
  if (last) clearInterval(watch.timer);
  if (watch.busy) return;
  watch.busy = true;
  let status;
  try {
    status = await fetchBillingStatus();
  } finally {
    watch.busy = false;
  }
  if (planPollTimer !== watch) return;
  if (status !== null && status.plan !== fromPlan) {
    stopWatch(watch);
    await renderBilling();
    log(`${status.plan} plan activated`);
    showToast({
      kind: 'success',
      title: tf('billing_plan_activated', { label: planLabel(status.plan) }),
      message: translate('billing_limits_applied'),
    });
    return;
  }
  if (watch.elapsed >= WATCH_LIMIT_SEC) stopWatch(watch);
}

/** Polls the status every 3 s for up to 120 s until the plan differs from `fromPlan`. */
export function watchPlanChange(fromPlan) {
  if (planPollTimer !== null) stopWatch(planPollTimer);
  const watch = { timer: null, elapsed: 0, busy: false };
  watch.timer = setInterval(() => {
    pollPlan(watch, fromPlan);
  }, WATCH_STEP_MS);
  planPollTimer = watch;
}

// --- pay-as-you-go ---

let paygWired = false;

async function togglePayg(enabled) {
  try {
    const response = await authenticatedRequest('/billing/payg/toggle', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ enabled }),
    });
    if (!response.ok) {
      log(`payg toggle: HTTP ${response.status} ${(await bodyText(response)).slice(0, 80)}`);
    } else {
      log(`payg toggle: now ${enabled ? 'ON' : 'OFF'}`);
    }
  } catch (e) {
    log(`payg toggle failed: ${failureText(e)}`);
  }
  await renderBilling();
}

/** Wires the pay-as-you-go checkbox, once per page load. */
export function wirePaygToggle() {
  const checkbox = $('billing-payg-checkbox');
  if (paygWired || !checkbox) return;
  paygWired = true;
  checkbox.addEventListener('change', () => togglePayg(checkbox.checked));
}

// --- sign-out ---

// The row hidden and emptied, a refresh or a watch still running dropped, and
// the overlay's badge taken down: the next account is drawn from its own status.
function forgetBilling() {
  renderSerial += 1;
  drawnStatus = null;
  if (planPollTimer !== null) stopWatch(planPollTimer);
  const row = $('billing-row');
  if (row) row.hidden = true;
  for (const id of ['billing-plan', 'billing-quota', 'billing-payg-meta', 'parallel-cap-badge']) {
    const el = $(id);
    if (el) el.textContent = '';
  }
  $('billing-upgrade-btns')?.replaceChildren();
  emitOverlay('overlay-quota', { label: '', tone: 'ok', pct: 0 });
}

onSessionChange((change) => {
  if (change.kind === 'signed-out') forgetBilling();
});
