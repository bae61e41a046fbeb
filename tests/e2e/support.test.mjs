// The support screens in the real client window against the stand-in service:
// a request written through the form, the list of tickets, a staff reply made
// through the control interface shown in the thread, the user's reply, and a
// closed ticket, a switch to another account that shows none of them, with
// screenshots of the form, an open thread and the switched account in both
// languages.
// Run by with_service_and_keyring.sh (TAVRIN_SERVICE_BASE and the keyring).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Driver, privateEnv, screenshot, serviceControl, signInWithCode, sleep, visible } from './driver.mjs';

const binary = process.env.TAVRIN_BINARY;
const serviceBase = process.env.TAVRIN_SERVICE_BASE;
assert.ok(binary, 'TAVRIN_BINARY must name the client built with TAVRIN_TEST_AUTOMATION');
assert.ok(serviceBase, 'TAVRIN_SERVICE_BASE must name the stand-in service (with_service_and_keyring.sh)');

const EMAIL = 'e2e.support@example.org';
const SUBJECT = 'Микрофон <молчит> & не пишет';
const BODY = 'После обновления ничего не записывается.\nПробовал перезапустить.';
const STAFF = 'Проверьте, что выбран нужный микрофон.\nЕсли не поможет — пришлите журнал.';
const REPLY = 'Выбрал другой — заработало.\nСпасибо!';
const ACCENT_RED = 'rgb(242, 42, 55)';
let envInfo;
let driver;

const control = serviceControl(serviceBase);

const textOf = (id) => driver.eval(`document.getElementById('${id}')?.textContent ?? null`);
const ticketSel = (id) => `document.querySelector('.support-ticket[data-ticket-id="${id}"]')`;

// The heads of the listed tickets: [id, subject, status label, badge class].
const listed = () => driver.eval(`[...document.querySelectorAll('#support-tickets-list .support-ticket')].map((t) => [
  t.dataset.ticketId, t.querySelector('.support-ticket__subject').textContent,
  t.querySelector('.support-ticket__badge').textContent, t.querySelector('.support-ticket__badge').className])`);

// The messages of a ticket's thread: [author line, text, author colour].
const thread = (id) => driver.eval(`[...${ticketSel(id)}.querySelectorAll('.support-msg')].map((m) => [
  m.querySelector('.support-msg__author').textContent, m.querySelector('.support-msg__text').textContent,
  getComputedStyle(m.querySelector('.support-msg__who')).color])`);

async function click(js) {
  await driver.eval(`(${js}.click(), true)`);
}

// Opens the tickets panel afresh (closing it first when it is open) and waits for the list.
async function reloadTickets() {
  if (await driver.eval(visible('support-tickets-panel'))) await click(`document.getElementById('support-tickets-btn')`);
  await click(`document.getElementById('support-tickets-btn')`);
  await driver.waitFor(`${visible('support-tickets-list')} || ${visible('support-tickets-empty')} || ${visible('support-tickets-error')}`, 15000);
  assert.equal(await driver.eval(visible('support-tickets-error')), false, await textOf('support-tickets-error'));
}

async function openThread(id) {
  await click(`${ticketSel(id)}.querySelector('.support-ticket__head')`);
  await driver.waitFor(`!!${ticketSel(id)}.querySelector('.support-thread, .support-ticket__error')`, 15000);
  assert.equal(await driver.eval(`${ticketSel(id)}.querySelector('.support-ticket__error')?.textContent ?? null`), null);
}

async function writeRequest(subject, body) {
  if (!(await driver.eval(visible('support-panel')))) await click(`document.getElementById('support-btn')`);
  await driver.eval(`(() => {
    document.getElementById('support-subject').value = ${JSON.stringify(subject)};
    document.getElementById('support-body').value = ${JSON.stringify(body)};
    return true;
  })()`);
}

async function sendRequest() {
  await driver.eval(`(document.getElementById('support-form').requestSubmit(), true)`);
  await driver.waitFor(`${visible('support-success')} || ${visible('support-error')}`, 15000);
  assert.equal(await driver.eval(visible('support-error')), false, await textOf('support-error'));
}

async function shot(name, element) {
  await driver.eval(`(document.getElementById('${element}').scrollIntoView({ block: 'center' }), true)`);
  await screenshot(driver, name, 1200);
}

async function reloadIn(lang) {
  await driver.eval(`(localStorage.setItem('tavrin_ui_lang', '${lang}'), location.reload(), true)`);
  await sleep(500);
  await driver.waitFor(`document.readyState === 'complete' && document.documentElement.lang === '${lang}'`, 15000);
  await driver.waitFor(`${visible('app-main')} && document.getElementById('app-version').textContent.startsWith('v')`, 20000);
}

before(async () => {
  envInfo = privateEnv();
  driver = await Driver.start(envInfo.env);
  await driver.newSession(binary);
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
  await driver.waitFor(visible('auth-step-email'), 15000);
  await driver.eval(`(localStorage.setItem('tavrin_ui_lang', 'ru'), true)`);
  await signInWithCode(driver, control, EMAIL);
  await driver.waitFor(`document.getElementById('app-version').textContent.startsWith('v')`, 15000);
});

after(async () => {
  if (driver) console.error(driver.stderr.split('\n').slice(-60).join('\n'));
  await driver?.stop();
  envInfo?.cleanup();
});

let ticketId;

test('a request written through the form becomes an open ticket', async () => {
  await reloadTickets();
  assert.equal(await driver.eval(visible('support-tickets-empty')), true);
  assert.equal(await textOf('support-tickets-empty'), 'Обращений пока нет. Используйте кнопку «Написать» чтобы создать первое.');
  await click(`document.getElementById('support-tickets-btn')`);

  await writeRequest(SUBJECT, BODY);
  assert.equal(await textOf('support-email-display'), EMAIL);
  assert.equal(await driver.eval(`document.activeElement.id`), 'support-subject');
  await shot('ru-support-form', 'support-panel');
  await sendRequest();
  assert.equal(await textOf('support-success'), 'Обращение отправлено. Ответ придёт на ваш email.');
  assert.deepEqual(await driver.eval(`[document.getElementById('support-subject').value, document.getElementById('support-body').value]`), ['', '']);

  await reloadTickets();
  const tickets = await listed();
  assert.equal(tickets.length, 1);
  [ticketId] = tickets[0];
  assert.match(ticketId, /^\d+$/);
  assert.deepEqual(tickets[0].slice(1), [SUBJECT, 'Открыт', 'support-ticket__badge support-ticket__badge--open']);
  assert.equal(await driver.eval(`document.querySelector('#support-tickets-list b, #support-tickets-list img')`), null);
});

test('a staff reply made through the control interface shows in the thread; the user replies', async () => {
  const staff = await control('POST', '/__control/support/reply', { ticket_id: Number(ticketId), body: STAFF });
  assert.equal(staff.ticket.status, 'in_progress');
  await reloadTickets();
  assert.deepEqual((await listed())[0].slice(2), ['В работе', 'support-ticket__badge support-ticket__badge--in_progress']);
  await openThread(ticketId);
  const messages = await thread(ticketId);
  assert.deepEqual(messages.map(([author, text]) => [author.replace(/ — .*$/, ''), text]), [['Вы', BODY], ['Поддержка', STAFF]]);
  assert.equal(messages[1][2], ACCENT_RED);
  assert.notEqual(messages[0][2], ACCENT_RED);
  for (const [author] of messages) assert.match(author, /^(Вы|Поддержка) — \d\d:\d\d$/);
  // The line breaks of the texts show: a two-line text is taller than one line.
  assert.equal(await driver.eval(`(() => {
    const el = ${ticketSel(ticketId)}.querySelector('.support-msg__text');
    return getComputedStyle(el).whiteSpace === 'pre-wrap' && el.getClientRects().length > 0 &&
      el.getBoundingClientRect().height > 1.5 * parseFloat(getComputedStyle(el).lineHeight);
  })()`), true);

  const form = `${ticketSel(ticketId)}.querySelector('.support-ticket__reply')`;
  assert.equal(await driver.eval(`${form}.querySelector('textarea').placeholder`), 'Ваш ответ…');
  await driver.eval(`(${form}.querySelector('textarea').value = ${JSON.stringify(REPLY)}, ${form}.requestSubmit(), true)`);
  await driver.waitFor(`${ticketSel(ticketId)}.querySelectorAll('.support-msg').length === 3`, 15000);
  assert.equal(await driver.eval(`${form}.querySelector('textarea').value`), '');
  assert.equal(await driver.eval(`${form}.querySelector('.form-error').hidden`), true);
  assert.equal(await driver.eval(`${form}.querySelector('button').textContent`), 'Ответить');
  await shot('ru-support-thread', 'support-tickets-panel');

  // Stored by the service: a fresh list and thread show the reply too.
  await reloadTickets();
  await openThread(ticketId);
  assert.deepEqual((await thread(ticketId)).map(([author, text]) => [author.replace(/ — .*$/, ''), text]),
    [['Вы', BODY], ['Поддержка', STAFF], ['Вы', REPLY]]);
});

test('a closed ticket shows the closed line and no reply form', async () => {
  const closed = await control('POST', '/__control/support/reply', { ticket_id: Number(ticketId), status: 'closed' });
  assert.equal(closed.ticket.status, 'closed');
  await reloadTickets();
  assert.deepEqual((await listed())[0].slice(2), ['Закрыт', 'support-ticket__badge support-ticket__badge--closed']);
  await openThread(ticketId);
  assert.equal(await driver.eval(`${ticketSel(ticketId)}.querySelector('.support-ticket__reply')`), null);
  assert.equal(await driver.eval(`${ticketSel(ticketId)}.querySelector('.support-thread').lastElementChild.textContent`),
    'Тикет закрыт. Чтобы продолжить — создайте новый через «Написать».');
  await shot('ru-support-closed', 'support-tickets-panel');
});

test('in English: the form, and a second ticket with a staff reply in its thread', async () => {
  await reloadIn('en');
  await writeRequest('Hotkey does not work', 'F5 does nothing in the editor.\nOther keys work.');
  assert.equal(await driver.eval(`document.querySelector('#support-panel .hint').textContent`),
    `Reply goes to ${EMAIL} within one business day.`);
  await shot('en-support-form', 'support-panel');
  await sendRequest();
  assert.equal(await textOf('support-success'), 'Request sent. Reply will come to your email.');
  await click(`document.getElementById('support-cancel')`);

  await reloadTickets();
  const tickets = await listed();
  assert.equal(tickets.length, 2);
  const [[second, subject]] = tickets;
  assert.equal(subject, 'Hotkey does not work');
  await control('POST', '/__control/support/reply', { ticket_id: Number(second), body: 'Pick another hotkey in Settings.' });
  await reloadTickets();
  await openThread(second);
  const messages = await thread(second);
  assert.deepEqual(messages.map(([author]) => author.replace(/ — .*$/, '')), ['You', 'Support']);
  assert.match(messages[0][0], /^You — \d\d:\d\d [AP]M$/);
  assert.deepEqual((await listed()).map(([, , status]) => status), ['In progress', 'Closed']);
  assert.equal(await driver.eval(`${ticketSel(second)}.querySelector('.support-ticket__reply button').textContent`), 'Reply');
  await shot('en-support-thread', 'support-tickets-panel');
});

test('after a sign-out and a sign-in as another account, nothing of the first one shows', async () => {
  // The first account's thread is open and its password was just saved.
  await click(`document.getElementById('set-password-btn')`);
  await driver.eval(`(() => {
    document.getElementById('set-password-new').value = 'first-pass-1';
    document.getElementById('set-password-confirm').value = 'first-pass-1';
    document.getElementById('set-password-form').requestSubmit();
    return true;
  })()`);
  await driver.waitFor(`document.getElementById('set-password-success').textContent === 'Password saved'`, 15000);
  assert.equal(await driver.eval(visible('support-tickets-panel')), true);

  await click(`document.getElementById('logout-btn')`);
  await driver.waitFor(visible('auth-step-email'), 15000);
  const other = 'e2e.support.other@example.org';
  await signInWithCode(driver, control, other);
  await driver.waitFor(`document.getElementById('account-email').textContent === '${other}'`, 15000);
  await driver.waitFor(visible('billing-row'), 20000);
  const main = await driver.eval(`document.getElementById('app-main').textContent`);
  for (const old of ['Hotkey does not work', 'Pick another hotkey', 'Password saved', EMAIL]) assert.ok(!main.includes(old), old);
  assert.deepEqual(await driver.eval(`['support-tickets-panel', 'set-password-panel', 'support-panel']
    .map((id) => !document.getElementById(id).hidden)`), [false, false, false]);
  await shot('en-account-switched', 'account-email');
  await reloadTickets();
  assert.equal(await driver.eval(visible('support-tickets-empty')), true);
  await shot('en-support-switched', 'support-tickets-panel');
  await reloadIn('ru');
  await reloadTickets();
  assert.equal(await driver.eval(visible('support-tickets-empty')), true);
  await shot('ru-support-switched', 'support-tickets-panel');
  await shot('ru-account-switched', 'account-email');
});
