// Support screens: the new-request form, the tickets list, the threads and
// their reply forms against a fake service, the ticket time, and the texts
// from the service kept as text with their line breaks.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { deferred, installFakeService } from './fake-service.js';
import { $, useModuleEnvironment } from './page-harness.js';

// A zone far from UTC: a ticket time counts by the local calendar day.
process.env.TZ = 'Asia/Vladivostok';

vi.mock('../src/main/build-config.js', () => ({ SERVICE_URL: 'https://svc.test', STORE_BUILD: false }));

useModuleEnvironment({ lang: 'ru' });

const MARKUP = '<b>bold</b> & <img src=x onerror="alert(1)">';
// 12:00 on 10 March 2026 in Vladivostok (UTC+10).
const NOW = new Date('2026-03-10T02:00:00Z');

let svc;
let support;

const ticket = (fields) => ({
  id: 7, subject: 'Микрофон молчит', status: 'open', updated_at: '2026-03-10T01:00:00Z',
  created_at: '2026-03-09T13:50:00Z', body: 'Первая строка\nвторая строка', ...fields,
});

async function load({ token = 'tok-1', routes = {} } = {}) {
  vi.setSystemTime(NOW);
  svc = installFakeService(routes);
  const session = await import('../src/main/session.js');
  session.setSessionToken(token);
  support = await import('../src/main/support.js');
  support.wireSupportForm();
  support.wireSupportTickets();
}

const shown = (id) => !$(id).hidden;
const visibleParts = () => ['loading', 'empty', 'error', 'list'].filter((p) => shown(`support-tickets-${p}`));
const ticketEl = (id) => document.querySelector(`.support-ticket[data-ticket-id="${id}"]`);
const head = (id) => ticketEl(id).querySelector('.support-ticket__head');
const body = (id) => ticketEl(id).querySelector('.support-ticket__body');
const messages = (id) =>
  [...ticketEl(id).querySelectorAll('.support-msg')].map((m) => [
    m.querySelector('.support-msg__author').textContent,
    m.querySelector('.support-msg__text').textContent,
    m.classList.contains('support-msg--staff'),
  ]);

function submit(form) {
  form.dispatchEvent(new Event('submit', { cancelable: true, bubbles: true }));
}

async function settle() {
  await vi.advanceTimersByTimeAsync(0);
  for (let i = 0; i < 10; i++) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(0);
}

function fillForm(subject, text) {
  $('support-subject').value = subject;
  $('support-body').value = text;
}

async function openTickets(tickets) {
  if (tickets !== undefined) svc.routes['GET /api/support/me'] = { body: { tickets } };
  $('support-tickets-btn').click();
  await vi.waitFor(() => expect(visibleParts()).not.toEqual(['loading']));
}

async function openThread(id) {
  head(id).click();
  await vi.waitFor(() => expect(body(id).querySelector('.support-ticket__loading')).toBeNull());
}

describe('markup', () => {
  it('holds both panels, closed, with their fields, limits and keys', async () => {
    await load();
    expect([shown('support-panel'), shown('support-tickets-panel')]).toEqual([false, false]);
    const subject = $('support-subject');
    expect([subject.type, subject.maxLength, subject.required, subject.dataset.i18nPh]).toEqual(['text', 200, true, 'support_subject_ph']);
    const text = $('support-body');
    expect([text.tagName, text.maxLength, text.rows, text.required, text.dataset.i18nPh]).toEqual(['TEXTAREA', 10000, 6, true, 'support_body_ph']);
    expect([$('support-submit').type, $('support-submit').dataset.i18n, $('support-cancel').dataset.i18n]).toEqual(['submit', 'support_submit', 'cancel']);
    expect([...$('support-panel').querySelectorAll('[data-i18n]')].map((e) => e.dataset.i18n))
      .toEqual(['support_form_title', 'support_form_prefix', 'support_form_suffix', 'support_submit', 'cancel']);
    expect($('support-email-display').tagName).toBe('STRONG');
    expect([shown('support-error'), shown('support-success')]).toEqual([false, false]);
    expect([...$('support-tickets-panel').children].map((e) => e.id || e.dataset.i18n))
      .toEqual(['tickets_title', 'support-tickets-loading', 'support-tickets-empty', 'support-tickets-error', 'support-tickets-list']);
    expect([$('support-tickets-loading').dataset.i18n, $('support-tickets-empty').dataset.i18n]).toEqual(['tickets_loading', 'tickets_empty']);
  });

  it('keeps the line breaks of the service texts by style', async () => {
    await load();
    const style = document.createElement('style');
    style.textContent = readFileSync(join(import.meta.dirname, '..', 'src', 'styles', 'main.css'), 'utf8');
    document.head.append(style);
    const thread = support.buildThread(ticket({}), [{ is_admin: 1, created_at: NOW.toISOString(), body: 'a\nb' }]);
    document.body.append(thread);
    for (const el of [...thread.querySelectorAll('.support-msg__text'), $('support-error'), $('support-tickets-error')]) {
      expect(getComputedStyle(el).whiteSpace).toBe('pre-wrap');
    }
    style.remove();
  });
});

describe('formatTicketTime', () => {
  it.each([
    ['ru', 'earlier today (local, though yesterday in UTC)', '2026-03-09T14:30:00Z', '00:30'],
    ['en', 'earlier today (local, though yesterday in UTC)', '2026-03-09T14:30:00Z', '12:30 AM'],
    ['ru', 'today as milliseconds', Date.parse('2026-03-10T01:05:00Z'), '11:05'],
    ['ru', 'yesterday', '2026-03-09T13:50:00Z', '9 мар.'],
    ['en', 'yesterday', '2026-03-09T13:50:00Z', 'Mar 9'],
    ['ru', 'a year ago on this day', '2025-03-10T01:00:00Z', '10 мар.'],
    ['en', 'no time', 'soon', '—'],
    ['ru', 'missing', undefined, '—'],
  ])('in %s, %s reads %s', async (lang, _, value, text) => {
    localStorage.setItem('tavrin_ui_lang', lang);
    await load();
    expect(support.formatTicketTime(value)).toBe(text);
  });
});

describe('new request', () => {
  it('opens with the account address and the focus in the subject, and closes on a second click', async () => {
    await load();
    $('account-email').textContent = 'ann@example.org';
    $('support-error').textContent = 'old';
    $('support-error').hidden = false;
    $('support-btn').click();
    expect([shown('support-panel'), shown('support-error'), $('support-email-display').textContent]).toEqual([true, false, 'ann@example.org']);
    expect(document.activeElement).toBe($('support-subject'));
    $('support-btn').click();
    expect(shown('support-panel')).toBe(false);
    $('account-email').remove();
    $('support-btn').click();
    expect($('support-email-display').textContent).toBe('—');
  });

  it('cancel clears the messages, empties the fields and closes', async () => {
    await load();
    $('support-btn').click();
    fillForm('Тема', 'Текст');
    submit($('support-form'));
    await vi.waitFor(() => expect(shown('support-error')).toBe(true));
    fillForm('Тема', 'Текст');
    $('support-cancel').click();
    expect([shown('support-panel'), shown('support-error'), $('support-subject').value, $('support-body').value]).toEqual([false, false, '', '']);
  });

  it.each([
    ['a blank subject', ' \t ', 'Текст', 'ru', 'Заполните оба поля'],
    ['a blank body', 'Тема', '\n  \n', 'ru', 'Заполните оба поля'],
    ['both empty', '', '', 'en', 'Please fill in both fields'],
  ])('%s shows the fields message and sends nothing', async (_, subject, text, lang, message) => {
    localStorage.setItem('tavrin_ui_lang', lang);
    await load();
    $('support-btn').click();
    fillForm(subject, text);
    submit($('support-form'));
    await settle();
    expect([$('support-error').textContent, shown('support-error'), svc.requests]).toEqual([message, true, []]);
    expect([$('support-subject').value, $('support-body').value]).toEqual([subject, text]);
  });

  it('without a session asks to sign in and sends nothing', async () => {
    await load({ token: null });
    fillForm('Тема', 'Текст');
    submit($('support-form'));
    await settle();
    expect([$('support-error').textContent, svc.requests]).toEqual(['Сначала войдите в аккаунт', []]);
  });

  it('sends the trimmed texts with the bearer token, busy meanwhile; success empties the form and says so', async () => {
    const held = deferred();
    await load({ routes: { 'POST /api/support': () => held.promise } });
    $('support-btn').click();
    fillForm('  Микрофон молчит ', '\nНичего не пишет.\nСовсем.  ');
    submit($('support-form'));
    await vi.waitFor(() => expect(svc.requests).toHaveLength(1));
    const [req] = svc.requests;
    expect([req.url, req.method, req.body]).toEqual([
      'https://svc.test/api/support', 'POST', { subject: 'Микрофон молчит', body: 'Ничего не пишет.\nСовсем.' },
    ]);
    expect([req.headers.get('authorization'), req.headers.get('content-type'), req.headers.get('x-device-id')])
      .toEqual(['Bearer tok-1', 'application/json', null]);
    expect([$('support-submit').disabled, $('support-submit').textContent]).toEqual([true, 'Отправляем…']);
    submit($('support-form'));
    await settle();
    expect(svc.requests).toHaveLength(1);
    held.resolve({ body: { ticket: { id: 1 } } });
    await vi.waitFor(() => expect(shown('support-success')).toBe(true));
    expect($('support-success').textContent).toBe('Обращение отправлено. Ответ придёт на ваш email.');
    expect([$('support-subject').value, $('support-body').value, shown('support-error'), shown('support-panel')]).toEqual(['', '', false, true]);
    expect([$('support-submit').disabled, $('support-submit').textContent]).toEqual([false, 'Отправить']);
  });

  it.each([
    ['the service\'s error', { status: 400, body: { error: 'subject is longer than 200 characters' } }, 'subject is longer than 200 characters'],
    ['markup in the error, literally', { status: 500, body: { error: MARKUP } }, MARKUP],
    ['a body that is not JSON', { status: 502, body: '<html>Bad gateway</html>' }, 'HTTP 502'],
    ['a JSON error that is empty', { status: 503, body: { error: '' } }, 'HTTP 503'],
    ['a request that cannot be sent', new TypeError('Load failed'), 'Load failed'],
  ])('a failure shows %s and keeps the fields', async (_, answer, text) => {
    localStorage.setItem('tavrin_ui_lang', 'en');
    await load({ routes: { 'POST /api/support': answer } });
    fillForm('Subject', 'Body');
    submit($('support-form'));
    await vi.waitFor(() => expect(shown('support-error')).toBe(true));
    expect([$('support-error').textContent, $('support-error').childElementCount]).toEqual([text, 0]);
    expect([$('support-subject').value, $('support-body').value, shown('support-success')]).toEqual(['Subject', 'Body', false]);
    expect([$('support-submit').disabled, $('support-submit').textContent]).toEqual([false, 'Send']);
  });
});

describe('tickets list', () => {
  it('without a session shows the sign-in message and sends nothing', async () => {
    await load({ token: null });
    await openTickets();
    expect([visibleParts(), $('support-tickets-error').textContent, svc.requests]).toEqual([['error'], 'Сначала войдите в аккаунт', []]);
  });

  it('shows the loading part while the list is asked for, then exactly the list', async () => {
    const held = deferred();
    await load({ routes: { 'GET /api/support/me': () => held.promise } });
    $('support-tickets-btn').click();
    expect(shown('support-tickets-panel')).toBe(true);
    await vi.waitFor(() => expect(svc.requests).toHaveLength(1));
    expect(visibleParts()).toEqual(['loading']);
    expect([svc.requests[0].method, svc.requests[0].headers.get('authorization')]).toEqual(['GET', 'Bearer tok-1']);
    held.resolve({ body: { tickets: [ticket({})] } });
    await vi.waitFor(() => expect(visibleParts()).toEqual(['list']));
  });

  it.each([
    ['an answer without tickets', { body: {} }, ['empty'], null],
    ['an empty list', { body: { tickets: [] } }, ['empty'], null],
    ['tickets that are not a list', { body: { tickets: 'none' } }, ['empty'], null],
    ['the service\'s error', { status: 500, body: { error: 'db down' } }, ['error'], 'db down'],
    ['an expired session', { status: 401, body: { error: 'invalid token' } }, ['error'], 'invalid token'],
    ['a body that is not JSON', { status: 404, body: 'nope' }, ['error'], 'HTTP 404'],
    ['a request that cannot be sent', new TypeError('Load failed'), ['error'], 'Load failed'],
  ])('%s shows %j', async (_, answer, parts, error) => {
    await load({ routes: { 'GET /api/support/me': answer } });
    await openTickets();
    expect(visibleParts()).toEqual(parts);
    if (error !== null) expect($('support-tickets-error').textContent).toBe(error);
  });

  it('draws one element per ticket in the answer\'s order: subject as text, badge, time; bodies folded and empty', async () => {
    await load();
    await openTickets([
      ticket({ id: 3, subject: MARKUP, status: 'in_progress', updated_at: '2026-03-10T00:15:00Z' }),
      ticket({ id: 1, subject: 'Старое', status: 'closed', updated_at: '2026-03-09T13:50:00Z' }),
      ticket({ id: 2, subject: 'Новое', status: 'open' }),
      ticket({ id: 4, subject: 'Странное', status: 'escalated' }),
      ticket({ id: 5, subject: 'Без статуса', status: 'open open' }),
    ]);
    const els = [...$('support-tickets-list').children];
    expect(els.map((el) => el.dataset.ticketId)).toEqual(['3', '1', '2', '4', '5']);
    expect(els.map((el) => [...el.querySelector('.support-ticket__head').children].map((c) => c.textContent))).toEqual([
      [MARKUP, 'В работе', '10:15'],
      ['Старое', 'Закрыт', '9 мар.'],
      ['Новое', 'Открыт', '11:00'],
      ['Странное', 'escalated', '11:00'],
      ['Без статуса', 'open open', '11:00'],
    ]);
    expect(els.map((el) => el.querySelector('.support-ticket__badge').className)).toEqual([
      'support-ticket__badge support-ticket__badge--in_progress',
      'support-ticket__badge support-ticket__badge--closed',
      'support-ticket__badge support-ticket__badge--open',
      'support-ticket__badge',
      'support-ticket__badge',
    ]);
    expect(document.querySelector('#support-tickets-list img, #support-tickets-list b')).toBeNull();
    expect(els.map((el) => [el.querySelector('.support-ticket__body').hidden, el.querySelector('.support-ticket__body').childElementCount]))
      .toEqual(els.map(() => [true, 0]));
  });

  it('every opening loads the list afresh and folds the threads; a second click closes the panel', async () => {
    await load({ routes: { 'GET /api/support/7': { body: { replies: [] } } } });
    await openTickets([ticket({})]);
    await openThread('7');
    expect(body('7').hidden).toBe(false);
    $('support-tickets-btn').click();
    expect(shown('support-tickets-panel')).toBe(false);
    svc.routes['GET /api/support/me'] = { body: { tickets: [ticket({ subject: 'Другая тема' })] } };
    await openTickets();
    expect([head('7').firstChild.textContent, body('7').hidden, body('7').childElementCount]).toEqual(['Другая тема', true, 0]);
    expect(svc.to('/api/support/me')).toHaveLength(2);
  });

  it('only the latest of two overlapping loads fills the list', async () => {
    const first = deferred();
    await load({ routes: { 'GET /api/support/me': () => first.promise } });
    $('support-tickets-btn').click();
    $('support-tickets-btn').click();
    svc.routes['GET /api/support/me'] = { body: { tickets: [ticket({ id: 9 })] } };
    $('support-tickets-btn').click();
    await vi.waitFor(() => expect(visibleParts()).toEqual(['list']));
    first.resolve({ body: { tickets: [] } });
    await settle();
    expect([visibleParts(), [...$('support-tickets-list').children].map((el) => el.dataset.ticketId)]).toEqual([['list'], ['9']]);
  });
});

describe('ticket thread', () => {
  const REPLIES = [
    { is_admin: 1, created_at: '2026-03-10T00:40:00Z', body: 'Попробуйте другой порт.\nИ перезапустите.' },
    { is_admin: 0, created_at: '2026-03-10T01:10:00Z', body: 'Помогло' },
    { is_admin: true, created_at: '2026-03-10T01:20:00Z', body: 'not one: the user\'s own' },
  ];

  it('draws the ticket\'s message, the replies in order with their authors, then the reply form', async () => {
    await load({ routes: { 'GET /api/support/7': { body: { ticket: ticket({ body: 'Из ответа\nвторая' }), replies: REPLIES } } } });
    await openTickets([ticket({})]);
    head('7').click();
    expect([body('7').hidden, body('7').textContent, head('7').getAttribute('aria-expanded')]).toEqual([false, 'Загружаем…', 'true']);
    await openThread('7');
    expect(svc.to('/api/support/7').map((r) => [r.method, r.headers.get('authorization')])).toEqual([['GET', 'Bearer tok-1']]);
    expect(messages('7')).toEqual([
      ['Вы — 9 мар.', 'Из ответа\nвторая', false],
      ['Поддержка — 10:40', 'Попробуйте другой порт.\nИ перезапустите.', true],
      ['Вы — 11:10', 'Помогло', false],
      ['Вы — 11:20', 'not one: the user\'s own', false],
    ]);
    const thread = body('7').querySelector('.support-thread');
    const form = thread.lastElementChild;
    expect(form.className).toBe('support-ticket__reply');
    const field = form.querySelector('textarea');
    expect([field.placeholder, field.maxLength, field.required]).toEqual(['Ваш ответ…', 10000, true]);
    const button = form.querySelector('button');
    expect([button.type, button.textContent, button.classList.contains('btn--small')]).toEqual(['submit', 'Ответить', true]);
    expect(form.querySelector('.form-error').hidden).toBe(true);
    expect(thread.querySelector('.support-ticket__closed')).toBeNull();
  });

  it.each([
    ['without ticket and replies: only the list ticket\'s message', {}, [['Вы — 9 мар.', 'Первая строка\nвторая строка', false]], false],
    ['without replies, a closed ticket: its message and the closed line', { ticket: ticket({ status: 'closed', body: 'Закрытый' }) },
      [['Вы — 9 мар.', 'Закрытый', false]], true],
    ['replies that are not a list count as none', { replies: { 0: REPLIES[0] } }, [['Вы — 9 мар.', 'Первая строка\nвторая строка', false]], false],
  ])('%s', async (_, answer, expected, closed) => {
    await load({ routes: { 'GET /api/support/7': { body: answer } } });
    await openTickets([ticket({})]);
    await openThread('7');
    expect(messages('7')).toEqual(expected);
    const closedLine = body('7').querySelector('.support-ticket__closed');
    expect(closedLine?.textContent ?? null).toBe(closed ? 'Тикет закрыт. Чтобы продолжить — создайте новый через «Написать».' : null);
    expect(body('7').querySelector('.support-ticket__reply') === null).toBe(closed);
    if (closed) expect(closedLine).toBe(body('7').querySelector('.support-thread').lastElementChild);
  });

  it('the list\'s closed ticket has no reply form when the answer has no ticket', async () => {
    await load({ routes: { 'GET /api/support/7': { body: { replies: REPLIES.slice(0, 1) } } } });
    await openTickets([ticket({ status: 'closed' })]);
    await openThread('7');
    expect(messages('7')).toHaveLength(2);
    expect([!!body('7').querySelector('.support-ticket__closed'), !!body('7').querySelector('form')]).toEqual([true, false]);
  });

  it.each([
    ['the service\'s error', { status: 404, body: { error: 'ticket not found' } }, 'ticket not found'],
    ['a body that is not JSON', { status: 500, body: 'boom' }, 'HTTP 500'],
    ['a request that cannot be sent', new TypeError('Load failed'), 'Load failed'],
  ])('a failed load shows %s, and stays without a new request', async (_, answer, text) => {
    await load({ routes: { 'GET /api/support/7': answer } });
    await openTickets([ticket({})]);
    await openThread('7');
    expect([...body('7').children].map((c) => [c.className, c.textContent])).toEqual([['form-error support-ticket__error', text]]);
    head('7').click();
    head('7').click();
    await settle();
    expect([body('7').hidden, body('7').textContent, svc.to('/api/support/7').length]).toEqual([false, text, 1]);
  });

  it('clicks while the thread loads fold and unfold it without a second request', async () => {
    const held = deferred();
    await load({ routes: { 'GET /api/support/7': () => held.promise } });
    await openTickets([ticket({})]);
    const states = [];
    for (let i = 0; i < 4; i++) {
      head('7').click();
      states.push([body('7').hidden, head('7').getAttribute('aria-expanded')]);
    }
    expect(states).toEqual([[false, 'true'], [true, 'false'], [false, 'true'], [true, 'false']]);
    held.resolve({ body: { replies: REPLIES } });
    await vi.waitFor(() => expect(messages('7')).toHaveLength(4));
    expect([body('7').hidden, svc.to('/api/support/7').length]).toEqual([true, 1]);
    head('7').click();
    expect(body('7').hidden).toBe(false);
    await settle();
    expect(svc.to('/api/support/7')).toHaveLength(1);
  });

  it('URL-encodes the ticket id in the thread and the reply paths', async () => {
    const id = 'a/b c?d';
    await load({
      routes: {
        'GET /api/support/a%2Fb%20c%3Fd': { body: {} },
        'POST /api/support/a%2Fb%20c%3Fd/reply': { body: { reply: { created_at: NOW.toISOString(), body: 'ok' } } },
      },
    });
    await openTickets([ticket({ id })]);
    head(id).click();
    await vi.waitFor(() => expect(ticketEl(id).querySelector('form')).not.toBeNull());
    const form = ticketEl(id).querySelector('form');
    form.querySelector('textarea').value = 'ok';
    submit(form);
    await vi.waitFor(() => expect(messages(id)).toHaveLength(2));
    expect(svc.requests.slice(1).map((r) => r.path)).toEqual(['/api/support/a%2Fb%20c%3Fd', '/api/support/a%2Fb%20c%3Fd/reply']);
  });
});

describe('reply', () => {
  async function threadWithForm(replyAnswer) {
    await load({ routes: { 'GET /api/support/7': { body: { replies: [] } }, 'POST /api/support/7/reply': replyAnswer } });
    await openTickets([ticket({})]);
    await openThread('7');
    const form = body('7').querySelector('.support-ticket__reply');
    return { form, field: form.querySelector('textarea'), button: form.querySelector('button'), error: form.querySelector('.form-error') };
  }

  it('blanks send nothing and show nothing', async () => {
    const { form, field, error } = await threadWithForm({ body: {} });
    field.value = ' \n\t ';
    submit(form);
    await settle();
    expect([svc.to('/api/support/7/reply'), error.hidden, messages('7').length]).toEqual([[], true, 1]);
  });

  it('sends the trimmed text, busy meanwhile; success adds the message above the form and empties the field', async () => {
    const held = deferred();
    localStorage.setItem('tavrin_ui_lang', 'en');
    const { form, field, button, error } = await threadWithForm(() => held.promise);
    error.hidden = false;
    field.value = '  Спасибо,\nпопробую  ';
    submit(form);
    await vi.waitFor(() => expect(svc.to('/api/support/7/reply')).toHaveLength(1));
    const [req] = svc.to('/api/support/7/reply');
    expect([req.method, req.body, req.headers.get('authorization'), req.headers.get('content-type')])
      .toEqual(['POST', { body: 'Спасибо,\nпопробую' }, 'Bearer tok-1', 'application/json']);
    expect([button.disabled, button.textContent, error.hidden]).toEqual([true, 'Sending…', true]);
    submit(form);
    await settle();
    expect(svc.to('/api/support/7/reply')).toHaveLength(1);
    held.resolve({ body: { reply: { created_at: '2026-03-10T01:59:00Z', body: 'Спасибо,\nпопробую' } } });
    await vi.waitFor(() => expect(messages('7')).toHaveLength(2));
    expect(messages('7')[1]).toEqual(['You — 11:59 AM', 'Спасибо,\nпопробую', false]);
    expect([...form.parentElement.children].map((c) => [c.className, c.textContent.slice(0, 5)]))
      .toEqual([['support-msg', 'You —'], ['support-msg', 'You —'], ['support-ticket__reply', 'Reply']]);
    expect([field.value, button.disabled, button.textContent, error.hidden]).toEqual(['', false, 'Reply', true]);
    // The head keeps what the list said.
    expect(head('7').querySelector('.support-ticket__time').textContent).toBe('11:00 AM');
  });

  it.each([
    ['a 200 answer without reply', { body: { ok: true } }, 'HTTP 200'],
    ['a reply without its text', { body: { reply: { created_at: NOW.toISOString() } } }, 'HTTP 200'],
    ['the service\'s error', { status: 409, body: { error: 'ticket is closed' } }, 'ticket is closed'],
    ['markup in the error, literally', { status: 400, body: { error: MARKUP } }, MARKUP],
    ['a request that cannot be sent', new TypeError('Load failed'), 'Load failed'],
  ])('%s shows its error under the form and keeps the text', async (_, answer, text) => {
    const { form, field, button, error } = await threadWithForm(answer);
    field.value = 'Ещё вопрос';
    submit(form);
    await vi.waitFor(() => expect(error.hidden).toBe(false));
    expect([error.textContent, error.childElementCount, field.value, messages('7').length]).toEqual([text, 0, 'Ещё вопрос', 1]);
    expect([button.disabled, button.textContent]).toEqual([false, 'Ответить']);
  });
});

describe('a message', () => {
  it('keeps markup in subjects and bodies as text', async () => {
    await load({ routes: { 'GET /api/support/7': { body: { replies: [{ is_admin: 1, created_at: NOW.toISOString(), body: MARKUP }] } } } });
    await openTickets([ticket({ subject: MARKUP, body: `${MARKUP}\n<script>x()</script>` })]);
    await openThread('7');
    expect(messages('7').map(([, text]) => text)).toEqual([`${MARKUP}\n<script>x()</script>`, MARKUP]);
    expect(ticketEl('7').querySelectorAll('b, img, script')).toHaveLength(0);
  });
});
