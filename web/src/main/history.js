// History panel: the recordings still waiting in the pending queue (retry,
// cancel, retry all) and the finished dictations of the history log (search,
// copy, insert, restyle, delete). The lists are snapshots read when the panel
// opens and after the actions that change them.
//
// Entries are built from text nodes, dataset and attributes only: texts and
// ids from records or the service never become markup.
import * as native from '../shared/commands.js';
import { Window } from '../fw/window.js';
import { PROCESSING_STYLES, hasText, tf, translate, uiLocale } from '../shared/i18n.js';
import { failureText, log } from './log.js';
import { ServiceError, isNetworkError, statusKind } from './errors.js';
import { authenticatedRequest } from './service.js';
import { showToast } from './toast.js';
import { writeClipboardText } from './clipboard-text.js';
import { DELIVERY, clipboardReplaced, newestOf, noteClipboardToast } from './standing-toasts.js';
import { recordHistory } from './delivery.js';
import {
  claimPendingSend, emitChipUpdate, isIncomplete, noteIncomplete, refreshPendingBadge, releasePendingSend, retryPending,
  uploadPending,
} from './pending.js';
import { heldEntries, heldWav, isHeld } from './held.js';
import { element } from './element.js';
import { paste } from './paste-consent.js';

export const PREVIEW_CUT = 160;
export const ERROR_PREVIEW_CUT = 80;
/** Time the desktop gets to give the focus back once the main window is hidden. */
export const INSERT_FOCUS_SETTLE_MS = 150;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const $ = (id) => document.getElementById(id);

// The search text as the panel keeps it.
let searchText = '';
// Each redraw of a list takes a ticket; only the latest may fill the list.
let deliveredTicket = 0;
let pendingTicket = 0;

/** Whole minutes, a colon, the remaining whole seconds as two digits: 65 → "1:05". */
export function formatMinutesSeconds(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

/** The locale's short month and day, a blank, its two-digit hour and minute; "—" for an unreadable time. */
export function formatEntryTime(ms) {
  const date = new Date(typeof ms === 'number' ? ms : Number.NaN);
  if (Number.isNaN(date.getTime())) return '—';
  const locale = uiLocale();
  const day = date.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
  const time = date.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
  return `${day} ${time}`;
}

/** The display name of a style when the string table has one, else the name itself. */
export function styleLabel(style) {
  const key = `style_${style}`;
  return hasText(key) ? translate(key) : String(style ?? '');
}

/** The text an entry shows and copies: the clean text unless empty, else the raw one. */
export function entryText(entry) {
  const clean = String(entry?.text_clean ?? '');
  return clean !== '' ? clean : String(entry?.text_raw ?? '');
}

/** The first `n` characters (code points) of `text`, and whether it was cut. */
function cut(text, n) {
  const chars = Array.from(text);
  return chars.length > n ? { text: chars.slice(0, n).join(''), cut: true } : { text, cut: false };
}

function actionButton(action, key) {
  const button = element('button', `btn btn--secondary btn--small history-entry__action`, translate(key));
  button.type = 'button';
  button.dataset.action = action;
  return button;
}

const searching = () => searchText.trim() !== '';

/**
 * Shows the empty hint when the delivered list is empty: that nothing
 * matches the search while there is one, else, with the pending section
 * hidden too, that the history is empty.
 */
export function updateEmptyHint() {
  const list = $('history-delivered-list');
  const section = $('history-fallback-section');
  const hint = $('history-empty');
  if (!list || !section || !hint) return;
  const key = searching() ? 'history_no_match' : 'history_empty';
  hint.dataset.i18n = key;
  hint.textContent = translate(key);
  hint.hidden = list.childElementCount > 0 || (!searching() && !section.hidden);
}

function removeEntry(el) {
  el.remove();
  updateEmptyHint();
}

async function writeClipboard(text) {
  clipboardReplaced();
  await writeClipboardText(text);
}

async function copyEntry(entry) {
  await writeClipboard(entryText(entry));
  showToast({ kind: 'success', title: translate('history_copied') });
}

// The click on "insert" gave the main window the focus: hide it so that the
// paste reaches the application the user was in.
async function insertEntry(entry) {
  const text = entryText(entry);
  await writeClipboard(text);
  try {
    await new Window('main').hide();
    await sleep(INSERT_FOCUS_SETTLE_MS);
  } catch (e) {
    log(`history insert: hiding the main window failed: ${failureText(e)}`);
  }
  try {
    await paste(text);
  } catch {
    // Ignored: the text is on the clipboard.
  }
}

async function deleteEntry(el, entry) {
  try {
    await native.historyDelete(String(entry.id ?? ''));
  } catch {
    // Ignored: the entry goes from the list all the same.
  }
  removeEntry(el);
}

/** One delivered entry element of a HistoryEntry. */
export function buildDeliveredEntry(entry) {
  const el = element('div', 'history-entry');
  el.dataset.id = String(entry?.id ?? '');

  const meta = element('div', 'history-entry__meta');
  meta.append(
    element('span', 'history-entry__time', formatEntryTime(entry?.created_at)),
    element('span', 'history-entry__duration', formatMinutesSeconds(entry?.duration_sec)),
    element('span', 'history-entry__style', styleLabel(entry?.style)),
  );
  const delivered = entry?.status === 'delivered';
  meta.append(
    element(
      'span',
      `history-badge ${delivered ? 'history-badge--delivered' : 'history-badge--cancelled'}`,
      translate(delivered ? 'history_delivered' : 'history_cancelled'),
    ),
  );
  el.append(meta);

  const whole = entryText(entry);
  const preview = element('p', 'history-entry__preview');
  if (whole === '') {
    preview.classList.add('history-entry__preview--empty');
    preview.textContent = '—';
    el.append(preview);
  } else {
    const shortened = cut(whole, PREVIEW_CUT);
    preview.textContent = shortened.text;
    el.append(preview);
    if (shortened.cut) {
      const expand = element('button', 'history-entry__expand', translate('history_expand'));
      expand.type = 'button';
      expand.setAttribute('aria-expanded', 'false');
      expand.addEventListener('click', () => {
        const expanded = !preview.classList.contains('history-entry__preview--expanded');
        preview.classList.toggle('history-entry__preview--expanded', expanded);
        preview.textContent = expanded ? whole : shortened.text;
        expand.textContent = translate(expanded ? 'history_collapse' : 'history_expand');
        expand.setAttribute('aria-expanded', String(expanded));
      });
      el.append(expand);
    }
  }

  const actions = element('div', 'history-entry__actions');
  const copy = actionButton('copy', 'history_copy');
  const insert = actionButton('insert', 'history_insert');
  const restyle = actionButton('restyle', 'history_restyle');
  const del = actionButton('delete', 'history_delete');
  del.classList.add('history-entry__action--end');
  copy.addEventListener('click', () => copyEntry(entry));
  insert.addEventListener('click', () => insertEntry(entry));
  restyle.addEventListener('click', () => openRestylePopover(el, entry));
  del.addEventListener('click', () => deleteEntry(el, entry));
  actions.append(copy, insert, restyle, del);
  el.append(actions);
  return el;
}

// The WAV of a queued recording: from memory when the disk refused it.
async function loadQueued(id) {
  if (isHeld(id)) return heldWav(id);
  return native.pendingLoad(id);
}

// Retry of one queued recording from the panel. Refused while a delivery or
// a pass already sends it, so that it is never delivered twice.
async function retryItem(el, item, button) {
  const id = String(item.id ?? '');
  if (!claimPendingSend(id)) {
    log(`fallback retry refused — ${id.slice(0, 8)} is already being sent`);
    return;
  }
  const restore = () => {
    button.disabled = false;
    button.textContent = translate('history_retry');
  };
  button.disabled = true;
  button.textContent = '…';
  try {
    const style = String(item.style ?? '');
    let wav;
    let result;
    try {
      wav = await loadQueued(id);
      result = await uploadPending(wav, style);
    } catch (e) {
      log(`fallback retry failed: ${failureText(e)}`);
      showToast({ kind: 'warn', title: translate('toast_transcribe_error') });
      restore();
      return;
    }
    if (result.clean.trim() === '') {
      showToast({ kind: 'warn', title: translate('toast_transcribe_error') });
      restore();
      return;
    }
    await writeClipboard(result.clean);
    await recordHistory(id, wav, style, result.raw, result.clean, 'delivered', 'retry');
    removeEntry(el);
    if (isIncomplete(item)) {
      noteIncomplete(id, result.clean);
    } else {
      noteClipboardToast(
        newestOf(
          DELIVERY,
          showToast({
            kind: 'success',
            title: translate('toast_pending_delivered_title'),
            message: translate('toast_pending_delivered_msg'),
            durationMs: null,
          }),
        ),
      );
    }
    refreshPendingBadge();
    // The chip shows the queue without it.
    emitChipUpdate();
    redrawDeliveredList();
  } finally {
    releasePendingSend(id);
  }
}

// Cancel of one queued recording: a cancelled history entry takes it off the
// queue. Refused, like a retry, while it is being sent.
async function cancelItem(el, item) {
  const id = String(item.id ?? '');
  if (!claimPendingSend(id)) {
    log(`fallback cancel refused — ${id.slice(0, 8)} is already being sent`);
    return;
  }
  try {
    let wav = [];
    try {
      wav = (await loadQueued(id)) ?? [];
    } catch {
      wav = [];
    }
    await recordHistory(id, wav, String(item.style ?? ''), '', '', 'cancelled', 'live');
    removeEntry(el);
    refreshPendingBadge();
    emitChipUpdate();
  } finally {
    releasePendingSend(id);
  }
}

/**
 * The length of a queued recording: its record's, else counted from its
 * WAV's size as 16-bit mono at 48 kHz after the 44-byte header.
 */
function queuedSeconds(item) {
  if (typeof item?.duration_seconds === 'number') return item.duration_seconds;
  return Math.max(0, (Number(item?.wav_bytes) || 0) - 44) / 96000;
}

/** Why a recording is queued, as its last failure says: a lost connection in words, any other cause as it came. */
export function queuedCause(lastError) {
  const error = String(lastError ?? '');
  if (error === '') return translate('history_fallback_unknown');
  if (isNetworkError(error)) return translate('history_cause_offline');
  if (/not signed in/i.test(error)) return translate('history_cause_signed_out');
  return cut(error, ERROR_PREVIEW_CUT).text;
}

/** One pending entry element of a PendingMeta. */
export function buildPendingEntry(item) {
  const el = element('div', 'history-entry history-entry--fallback');
  el.dataset.id = String(item?.id ?? '');

  const meta = element('div', 'history-entry__meta');
  meta.append(
    element('span', 'history-entry__time', formatEntryTime(item?.created_at)),
    element('span', 'history-entry__duration', formatMinutesSeconds(queuedSeconds(item))),
  );
  const retries = Number(item?.retry_count) || 0;
  if (retries > 0) {
    meta.append(element('span', 'history-badge history-badge--cancelled', tf('history_retry_count', { n: retries })));
  }
  if (isHeld(item?.id)) {
    el.classList.add('history-entry--held');
    meta.append(element('span', 'history-badge history-badge--cancelled', translate('history_held')));
  }
  if (isIncomplete(item)) {
    meta.append(element('span', 'history-badge history-badge--cancelled', translate('history_incomplete')));
  }
  el.append(meta);

  el.append(element('p', 'history-entry__preview', queuedCause(item?.last_error)));

  const actions = element('div', 'history-entry__actions');
  const retry = actionButton('retry', 'history_retry');
  const cancel = actionButton('cancel', 'history_cancel_item');
  retry.addEventListener('click', () => retryItem(el, item, retry));
  cancel.addEventListener('click', () => cancelItem(el, item));
  actions.append(retry, cancel);
  el.append(actions);
  return el;
}

/** True when the entry's clean or raw text contains the query (lower-cased, trimmed); an empty query keeps all. */
export function matchesSearch(entry, search) {
  const query = String(search ?? '').toLowerCase().trim();
  if (query === '') return true;
  return [entry?.text_clean, entry?.text_raw].some((t) => String(t ?? '').toLowerCase().includes(query));
}

/**
 * Reads the queue and shows it with the recordings held in memory (oldest
 * first), or hides the section when both are empty. Resolves false when
 * pending_list failed: the section keeps what it showed. A redraw overtaken
 * by a later one leaves the section to it.
 */
export async function redrawPendingSection() {
  const ticket = ++pendingTicket;
  let items;
  try {
    items = await native.pendingList();
  } catch {
    return false;
  }
  if (ticket !== pendingTicket) return true;
  // A stable sort: the disk's order stays among equal times.
  const list = [...(Array.isArray(items) ? items : []), ...heldEntries()].sort(
    (a, b) => (a?.created_at ?? 0) - (b?.created_at ?? 0),
  );
  const section = $('history-fallback-section');
  section.hidden = list.length === 0;
  if (list.length > 0) {
    $('history-fallback-label').textContent = `${translate('history_fallback_label')} (${list.length})`;
  }
  $('history-fallback-list').replaceChildren(...list.map(buildPendingEntry));
  updateEmptyHint();
  return true;
}

/**
 * Shows the history entries (newest first) that match the search text. Only
 * the latest of overlapping redraws fills the list, so that it never holds
 * the entries of two searches.
 */
export async function redrawDeliveredList() {
  const ticket = ++deliveredTicket;
  const list = $('history-delivered-list');
  list.replaceChildren();
  let entries = [];
  try {
    const listed = await native.historyList();
    entries = Array.isArray(listed) ? listed : [];
  } catch (e) {
    log(`history_list failed: ${failureText(e)}`);
  }
  if (ticket !== deliveredTicket) return;
  const search = searchText;
  list.replaceChildren(...entries.filter((e) => matchesSearch(e, search)).map(buildDeliveredEntry));
  updateEmptyHint();
}

/** Both lists; stops after the pending section when the queue cannot be read. */
export async function redrawHistoryPanel() {
  if (!(await redrawPendingSection())) return;
  await redrawDeliveredList();
  updateEmptyHint();
}

/** Shows the panel with an empty search and redraws it (not waited for). */
export function openHistoryPanel() {
  $('history-panel').hidden = false;
  searchText = '';
  $('history-search').value = '';
  redrawHistoryPanel();
}

/** Redraws both lists while the panel is open; nothing when it is closed. */
export async function redrawHistoryPanelIfOpen() {
  const panel = document.getElementById('history-panel');
  if (panel && !panel.hidden) await redrawHistoryPanel();
}

export function closeHistoryPanel() {
  $('history-panel').hidden = true;
}

async function restyle(entry, style) {
  const raw = String(entry.text_raw ?? '');
  if (raw === '') {
    showToast({ kind: 'warn', title: translate('history_restyle_no_raw') });
    return;
  }
  try {
    const response = await authenticatedRequest('/normalize', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ text: raw, style }),
    });
    if (!response.ok) throw new ServiceError(String(response.status), statusKind(response.status), { status: response.status });
    const data = await response.json();
    const text = typeof data?.text === 'string' ? data.text : raw;
    const now = Date.now();
    try {
      await native.historyAppend({
        id: `restyle-${now}`,
        created_at: now,
        duration_sec: entry.duration_sec,
        style,
        text_raw: raw,
        text_clean: text,
        status: 'delivered',
        source: entry.source,
        device_label: '',
      });
    } catch {
      // Ignored: the list shows what the log holds.
    }
  } catch (e) {
    log(`restyle failed: ${failureText(e)}`);
    showToast({ kind: 'warn', title: translate('history_restyle_failed') });
    return;
  }
  showToast({ kind: 'success', title: translate('history_restyle_done') });
  await redrawDeliveredList();
}

/** Opens the style chips over an entry's actions; the next click anywhere closes them. */
export function openRestylePopover(el, entry) {
  for (const open of document.querySelectorAll('.restyle-popover')) open.remove();
  const popover = element('div', 'restyle-popover');
  for (const style of PROCESSING_STYLES) {
    const chip = element('button', 'restyle-chip', styleLabel(style));
    chip.type = 'button';
    chip.dataset.style = style;
    chip.addEventListener('click', () => {
      popover.remove();
      restyle(entry, style);
    });
    popover.append(chip);
  }
  const actions = el.querySelector('.history-entry__actions') ?? el;
  actions.append(popover);
  // Escape closes it; the listener goes at the first key once it is closed.
  const onKey = (event) => {
    if (popover.isConnected && event.key !== 'Escape') return;
    document.removeEventListener('keydown', onKey);
    if (!popover.isConnected) return;
    event.preventDefault();
    popover.remove();
  };
  document.addEventListener('keydown', onKey);
  setTimeout(() => {
    document.addEventListener('click', () => popover.remove(), { once: true });
  }, 0);
  return popover;
}

async function clearHistory() {
  if (!window.confirm(translate('history_confirm_clear'))) return;
  try {
    await native.historyClear();
  } catch {
    // Ignored: the redraw shows what is left.
  }
  await redrawHistoryPanel();
}

/** Installs the handlers of the panel's buttons and search field; once per page. */
export function wireHistoryPanel() {
  $('history-open-btn').addEventListener('click', () => openHistoryPanel());
  $('history-close-btn').addEventListener('click', () => closeHistoryPanel());
  $('history-clear-btn').addEventListener('click', () => clearHistory());
  $('history-retry-all-btn').addEventListener('click', () => {
    retryPending({ includeCached: true });
    redrawPendingSection();
  });
  $('history-search').addEventListener('input', (event) => {
    searchText = event.target.value;
    redrawDeliveredList();
  });
}
