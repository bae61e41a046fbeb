// Support screens: the form of a new support request, and the user's tickets,
// each unfolding into its thread of messages with a reply form. Both talk to
// the service's support endpoints as plain requests with the bearer token.
//
// Every text from the service (subjects, bodies, error texts) goes in as a
// text node; the style sheet keeps its line breaks.
import { showKeyText, showPlainText, translate, uiLocale } from '../shared/i18n.js';
import { failureMessage } from './log.js';
import { errorText, plainRequest } from './service.js';
import { getSessionToken, onSessionChange } from './session.js';
import { element } from './element.js';

/** The known ticket statuses, in the order of a ticket's life; labels `support_status_<status>`. */
export const TICKET_STATUSES = Object.freeze(['open', 'in_progress', 'closed']);
export const MAX_SUBJECT_CHARS = 200;
export const MAX_BODY_CHARS = 10000;

const $ = (id) => document.getElementById(id);

// Each drawing of the list takes a number; only the latest may fill the panel.
let listDrawing = 0;
let sending = false;

// An element showing the key's text, redrawn by a switch of language.
function keyElement(tag, className, key) {
  const el = element(tag, className);
  showKeyText(el, key);
  return el;
}

// The shown ticket times: element → {value, prefix}, so that a switch of
// language formats them again.
const shownTimes = new WeakMap();

function timeElement(tag, className, value, prefix = '') {
  const el = element(tag, className, `${prefix}${formatTicketTime(value)}`);
  el.dataset.ticketTime = '';
  shownTimes.set(el, { value, prefix });
  return el;
}

/** Formats the shown ticket times again in the interface locale. */
export function redrawTicketTimes() {
  for (const el of document.querySelectorAll('[data-ticket-time]')) {
    const shown = shownTimes.get(el);
    if (shown) el.textContent = `${shown.prefix}${formatTicketTime(shown.value)}`;
  }
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/**
 * A ticket time (ISO 8601 text or milliseconds): on today's local date the
 * locale's two-digit hour and minute, otherwise its day and short month;
 * "—" for a value that is no time.
 */
export function formatTicketTime(value) {
  const date = value === null || value === undefined || value === '' ? new Date(Number.NaN) : new Date(value);
  if (Number.isNaN(date.getTime())) return '—';
  const locale = uiLocale();
  if (sameDay(date, new Date())) return date.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
  return date.toLocaleDateString(locale, { day: 'numeric', month: 'short' });
}

// A plain request with the bearer token; resolves {ok, status, data} or
// {failed: text} when it could not be sent.
async function supportRequest(path, method, body) {
  try {
    return await plainRequest(path, { method, body, bearer: getSessionToken() });
  } catch (e) {
    return { ok: false, failed: failureMessage(e) };
  }
}

function failureOf(answer) {
  return answer.failed ?? errorText(answer);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

const text = (value) => (value === null || value === undefined ? '' : String(value));

// ---- new request ---------------------------------------------------------------

function setMessage(id, value) {
  const el = $(id);
  showPlainText(el, value);
  el.hidden = value === '';
}

function setKeyMessage(id, key) {
  const el = $(id);
  showKeyText(el, key);
  el.hidden = false;
}

function clearFormMessages() {
  setMessage('support-error', '');
  setMessage('support-success', '');
}

function toggleSupportPanel() {
  clearFormMessages();
  const panel = $('support-panel');
  if (!panel.hidden) {
    panel.hidden = true;
    return;
  }
  $('support-email-display').textContent = $('account-email')?.textContent ?? '—';
  panel.hidden = false;
  $('support-subject').focus();
}

function cancelSupportForm() {
  clearFormMessages();
  $('support-form').reset();
  $('support-panel').hidden = true;
}

async function onSupportSubmit(ev) {
  ev.preventDefault();
  if (sending) return;
  clearFormMessages();
  const subject = $('support-subject').value.trim();
  const body = $('support-body').value.trim();
  if (subject === '' || body === '') {
    setKeyMessage('support-error', 'support_error_fields');
    return;
  }
  if (!getSessionToken()) {
    setKeyMessage('support-error', 'support_error_auth');
    return;
  }
  const button = $('support-submit');
  sending = true;
  button.disabled = true;
  showKeyText(button, 'support_sending');
  try {
    const answer = await supportRequest('/api/support', 'POST', { subject, body });
    if (answer.ok) {
      $('support-form').reset();
      setKeyMessage('support-success', 'support_sent');
    } else {
      setMessage('support-error', failureOf(answer));
    }
  } finally {
    sending = false;
    button.disabled = false;
    showKeyText(button, 'support_submit');
  }
}

/** Installs the handlers of the support button and the new-request form; once per page. */
export function wireSupportForm() {
  $('support-btn').addEventListener('click', toggleSupportPanel);
  $('support-cancel').addEventListener('click', cancelSupportForm);
  $('support-form').addEventListener('submit', onSupportSubmit);
}

// ---- thread --------------------------------------------------------------------

/** One message of a thread: the author line (author, " — ", time) and the text. */
export function buildMessage({ staff = false, time, body }) {
  const msg = element('div', staff ? 'support-msg support-msg--staff' : 'support-msg');
  const author = element('p', 'support-msg__author');
  author.append(
    keyElement('span', 'support-msg__who', staff ? 'support_staff' : 'support_msg_you'),
    timeElement('span', 'support-msg__time', time, ' — '),
  );
  msg.append(author, element('p', 'support-msg__text', text(body)));
  return msg;
}

function buildReplyForm(id) {
  const form = element('form', 'support-ticket__reply');
  // Empty replies are the handler's to refuse, not the engine's.
  form.noValidate = true;
  const field = element('textarea', 'input support-ticket__reply-input');
  field.dataset.i18nPh = 'support_reply_ph';
  field.placeholder = translate('support_reply_ph');
  field.maxLength = MAX_BODY_CHARS;
  field.required = true;
  field.rows = 3;
  const button = keyElement('button', 'btn btn--primary btn--small support-ticket__reply-submit', 'support_reply_btn');
  button.type = 'submit';
  const error = element('p', 'form-error support-ticket__reply-error');
  error.hidden = true;
  form.append(field, button, error);

  let busy = false;
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (busy) return;
    error.hidden = true;
    error.textContent = '';
    const body = field.value.trim();
    if (body === '') return;
    busy = true;
    button.disabled = true;
    showKeyText(button, 'support_sending');
    try {
      const answer = await supportRequest(`/api/support/${encodeURIComponent(id)}/reply`, 'POST', { body });
      const reply = answer.data?.reply;
      if (answer.ok && isObject(reply) && reply.body != null && reply.created_at != null) {
        form.before(buildMessage({ time: reply.created_at, body: reply.body }));
        field.value = '';
      } else {
        error.textContent = failureOf(answer);
        error.hidden = false;
      }
    } finally {
      busy = false;
      button.disabled = false;
      showKeyText(button, 'support_reply_btn');
    }
  });
  return form;
}

/** The thread of a ticket: its own message, the replies in their order, then the closed line or the reply form. */
export function buildThread(ticket, replies) {
  const thread = element('div', 'support-thread');
  thread.append(buildMessage({ time: ticket.created_at, body: ticket.body }));
  for (const reply of replies) {
    if (!isObject(reply)) continue;
    thread.append(buildMessage({ staff: reply.is_admin === 1, time: reply.created_at, body: reply.body }));
  }
  if (ticket.status === 'closed') {
    thread.append(keyElement('p', 'support-ticket__closed', 'support_ticket_closed'));
  } else {
    thread.append(buildReplyForm(text(ticket.id)));
  }
  return thread;
}

async function loadThread(listTicket, body) {
  const answer = await supportRequest(`/api/support/${encodeURIComponent(text(listTicket.id))}`, 'GET');
  if (!answer.ok) {
    body.replaceChildren(element('p', 'form-error support-ticket__error', failureOf(answer)));
    return;
  }
  const ticket = isObject(answer.data.ticket) ? answer.data.ticket : listTicket;
  const replies = Array.isArray(answer.data.replies) ? answer.data.replies : [];
  body.replaceChildren(buildThread(ticket, replies));
}

// ---- tickets list --------------------------------------------------------------

/** The status badge: the class of its status only for the known ones; any other status shows as given. */
export function buildStatusBadge(status) {
  const known = TICKET_STATUSES.includes(status);
  const badge = element('span', known ? `support-ticket__badge support-ticket__badge--${status}` : 'support-ticket__badge');
  if (known) showKeyText(badge, `support_status_${status}`);
  else badge.textContent = text(status);
  return badge;
}

/** One ticket of the list: a head that folds and unfolds its thread, loaded at the first opening. */
export function buildTicket(ticket) {
  const el = element('div', 'support-ticket');
  el.dataset.ticketId = text(ticket.id);
  const head = element('button', 'support-ticket__head');
  head.type = 'button';
  head.setAttribute('aria-expanded', 'false');
  head.append(
    element('span', 'support-ticket__subject', text(ticket.subject)),
    buildStatusBadge(ticket.status),
    timeElement('span', 'support-ticket__time', ticket.updated_at),
  );
  const body = element('div', 'support-ticket__body');
  body.hidden = true;
  el.append(head, body);

  let loaded = false;
  head.addEventListener('click', () => {
    if (!body.hidden) {
      body.hidden = true;
    } else {
      body.hidden = false;
      if (!loaded) {
        // From here on the body has content: later clicks only fold and unfold it.
        loaded = true;
        body.replaceChildren(keyElement('p', 'hint support-ticket__loading', 'tickets_loading'));
        loadThread(ticket, body);
      }
    }
    head.setAttribute('aria-expanded', String(!body.hidden));
  });
  return el;
}

const TICKET_PARTS = ['loading', 'empty', 'error', 'list'];

function showTicketsPart(part) {
  for (const name of TICKET_PARTS) $(`support-tickets-${name}`).hidden = name !== part;
}

/** Loads the list afresh and shows exactly one of loading, empty, error or the list. */
export async function loadTickets() {
  const drawing = ++listDrawing;
  if (!getSessionToken()) {
    showKeyText($('support-tickets-error'), 'support_error_auth');
    showTicketsPart('error');
    return;
  }
  showTicketsPart('loading');
  const answer = await supportRequest('/api/support/me', 'GET');
  if (drawing !== listDrawing) return;
  if (!answer.ok) {
    showPlainText($('support-tickets-error'), failureOf(answer));
    showTicketsPart('error');
    return;
  }
  const tickets = Array.isArray(answer.data.tickets) ? answer.data.tickets.filter(isObject) : [];
  if (tickets.length === 0) {
    $('support-tickets-list').replaceChildren();
    showTicketsPart('empty');
    return;
  }
  $('support-tickets-list').replaceChildren(...tickets.map(buildTicket));
  showTicketsPart('list');
}

function toggleTicketsPanel() {
  const panel = $('support-tickets-panel');
  if (!panel.hidden) {
    panel.hidden = true;
    return;
  }
  panel.hidden = false;
  loadTickets();
}

/** Installs the handler of the tickets button; once per page. */
export function wireSupportTickets() {
  $('support-tickets-btn').addEventListener('click', toggleTicketsPanel);
}

// Both panels closed and emptied, a list still loading dropped: the next
// account sees none of the last one's tickets or messages.
function forgetSupport() {
  listDrawing += 1;
  cancelSupportForm();
  $('support-email-display').textContent = '';
  $('support-tickets-panel').hidden = true;
  $('support-tickets-list').replaceChildren();
  showPlainText($('support-tickets-error'), '');
  for (const name of TICKET_PARTS) $(`support-tickets-${name}`).hidden = true;
}

onSessionChange((change) => {
  if (change.kind === 'signed-out') forgetSupport();
});
