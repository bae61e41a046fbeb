// One language at a time: every screen in the interface language, forms that
// answer with the pages' own messages, and a switch that redraws everything.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { $, loadMarkup, settle, startMainPage, submit, usePageEnvironment } from './page-harness.js';

vi.mock('../src/main/build-config.js', () => ({ SERVICE_URL: 'https://svc.test', STORE_BUILD: false }));

usePageEnvironment();

const SESSION = { token: 'tok-stored', email: 'ann@example.org' };
// Names that are Cyrillic in either language: the product and the Russian language.
const OWN_NAMES = ['ТАВРИН', 'Русский'];
const CYRILLIC = /[\u0400-\u04FF]/;

/** Every text a user can see or hear: text nodes, placeholders, labels and titles outside hidden parts. */
function visibleTexts(root = document.body) {
  const texts = [];
  const walk = (el) => {
    if (el.hidden || ['SCRIPT', 'STYLE', 'TEMPLATE'].includes(el.tagName)) return;
    for (const attr of ['placeholder', 'aria-label', 'title', 'alt']) {
      if (el.hasAttribute(attr)) texts.push(el.getAttribute(attr));
    }
    for (const child of el.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) texts.push(child.textContent);
      else if (child.nodeType === Node.ELEMENT_NODE) walk(child);
    }
  };
  walk(root);
  return texts.map((t) => t.trim()).filter((t) => t !== '');
}

// The element whose own text is `text`.
function findText(text) {
  return [...document.querySelectorAll('body *')].find((el) =>
    [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() === text) ||
    ['placeholder', 'aria-label', 'title', 'alt'].some((a) => el.getAttribute(a) === text));
}

function cyrillicLeft(root) {
  return visibleTexts(root).filter((t) => CYRILLIC.test(OWN_NAMES.reduce((s, name) => s.replaceAll(name, ''), t)));
}

const TODAY = Date.now();
const BILLING = {
  plan: 'free',
  quota: { used_audio_seconds: 1800, monthly_audio_seconds: 3600, parallel_cap: 3 },
  prices: { pro_monthly: 99000 },
  payg: { available: true, enabled: false, kopeks_per_minute: 150, used_kopeks_this_month: 0, monthly_cap_kopeks: 50000 },
};
const TICKETS = [
  { id: 't1', subject: 'Paste fails', status: 'open', updated_at: TODAY, created_at: TODAY, body: 'It fails.' },
  { id: 't2', subject: 'Old one', status: 'closed', updated_at: TODAY, created_at: TODAY, body: 'Done.' },
  { id: 't3', subject: 'Billing', status: 'in_progress', updated_at: TODAY, created_at: TODAY, body: 'Why?' },
];
const ROUTES = {
  'GET /billing/status': { body: BILLING },
  'GET /dictionary': { body: { terms: ['Kafka'] } },
  'POST /dictionary': { status: 409, body: { error: 'duplicate' } },
  'GET /api/support/me': { body: { tickets: TICKETS } },
  'GET /api/support/t1': { body: { replies: [{ is_admin: 1, created_at: TODAY, body: 'On it.' }] } },
  'GET /api/support/t2': { body: { replies: [] } },
  'GET /api/support/t3': { body: { replies: [] } },
};
const HISTORY = [{
  id: 'h1', created_at: TODAY, duration_sec: 3.5, style: 'task', text_raw: 'buy milk', text_clean: 'Buy milk.',
  status: 'delivered', source: 'live', device_label: '',
}];
const ANSWERS = {
  get_hotkey: 'F5', get_style: 'clean', set_style: null, check_accessibility: false, pending_list: [], history_list: HISTORY,
};

// The main view with every script-drawn text on screen at once: billing row,
// dictionary message, listening hotkey picker, a style hint, the support
// form's message, the tickets with an open and a closed thread, the
// password panel's message, the accessibility row and the history panel.
async function mainViewInFull() {
  const page = await startMainPage({ session: SESSION, routes: ROUTES, answers: ANSWERS });
  await vi.waitFor(() => expect($('billing-row').hidden).toBe(false));
  await vi.waitFor(() => expect($('accessibility-row').hidden).toBe(false));
  await vi.waitFor(() => expect($('dict-list').hidden).toBe(false));
  $('style-picker').value = 'task';
  $('style-picker').dispatchEvent(new Event('change'));
  $('dict-input').value = 'Kafka';
  $('dict-add-btn').click();
  await vi.waitFor(() => expect($('dict-error').hidden).toBe(false));
  $('hotkey-picker').click();
  $('support-btn').click();
  submit('support-form');
  $('set-password-btn').click();
  submit('set-password-form');
  $('support-tickets-btn').click();
  await vi.waitFor(() => expect($('support-tickets-list').hidden).toBe(false));
  for (const head of document.querySelectorAll('.support-ticket__head')) head.click();
  await vi.waitFor(() => expect(document.querySelectorAll('.support-thread')).toHaveLength(3));
  $('history-open-btn').click();
  await vi.waitFor(() => expect($('history-delivered-list').childElementCount).toBe(1));
  await settle();
  return page;
}

async function chipPage(payload) {
  loadMarkup('chip-overlay.html');
  const ipc = installFakeIpc();
  await import('../src/chip/chip.js');
  await vi.waitFor(() => expect(ipc.listened()).toContain('apply-lang'));
  ipc.dispatch('chip-queue-update', payload);
  return ipc;
}

const QUEUE = (n, status = 'pending') => ({ entries: Array.from({ length: n }, () => ({ status, retry_count: 0 })) });
const PROCESSING = (n) => ({ inflight: Array.from({ length: n }, (_, i) => ({ id: `r${i}`, status: 'processing' })) });

describe('an English interface shows no Russian text', () => {
  it('on the main view with every script-drawn text on screen', async () => {
    localStorage.setItem('tavrin_ui_lang', 'en');
    localStorage.setItem('tavrin_onboarding_done', '1');
    await mainViewInFull();
    expect(cyrillicLeft()).toEqual([]);
    expect($('hotkey-picker-label').textContent).toBe('Press a shortcut…');
    expect($('dict-error').textContent).toBe('This term is already in the dictionary');
    expect([...document.querySelectorAll('.support-ticket__badge')].map((b) => b.textContent)).toEqual(['Open', 'Closed', 'In progress']);
    expect(document.querySelector('.support-ticket__closed').textContent).toBe(
      'Ticket closed. To continue, create a new one with the Write button.');
    expect([...$('billing-upgrade-btns').children].map((b) => b.textContent)).toEqual(['Lite · 490 ₽/mo', 'Pro · 990 ₽/mo']);
  });

  it.each([
    ['password', { hasPassword: true }, 'auth-password-email', 'Account bob@example.org.'],
    ['code', { hasPassword: false }, 'auth-email-display', 'Code sent to bob@example.org. Valid for 10 minutes.'],
  ])('on the %s step, whose address line is in English', async (step, answer, addressId, line) => {
    localStorage.setItem('tavrin_ui_lang', 'en');
    await startMainPage({ routes: { 'POST /auth/check-email': { body: answer }, 'POST /auth/request': { body: {} } } });
    $('auth-email').value = 'bob@example.org';
    submit('auth-email-form');
    await vi.waitFor(() => expect($(`auth-step-${step}`).hidden).toBe(false));
    expect(cyrillicLeft()).toEqual([]);
    expect($(addressId).parentElement.textContent).toBe(line);
  });

  it.each([
    ['one processing', PROCESSING(1), 'processing...'],
    ['three processing', PROCESSING(3), '3 recordings processing'],
    ['one inserted', { inflight: [{ id: 'r', status: 'done' }] }, 'inserted'],
    ['one queued', QUEUE(1), '1 recording queued'],
    ['two queued', QUEUE(2), '2 recordings queued'],
    ['five cached', QUEUE(5, 'cached'), '5 recordings queued'],
  ])('on the chip with %s', async (_, payload, text) => {
    localStorage.setItem('tavrin_ui_lang', 'en');
    await chipPage(payload);
    expect($('chip-text').textContent).toBe(text);
    expect(document.documentElement.lang).toBe('en');
    expect(cyrillicLeft()).toEqual([]);
  });
});

describe('a Russian interface keeps the fixed texts byte for byte', () => {
  it('on the main view', async () => {
    localStorage.setItem('tavrin_onboarding_done', '1');
    const { ipc } = await mainViewInFull();
    expect($('hotkey-picker-label').textContent).toBe('Нажмите сочетание…');
    expect($('style-hint').textContent).toBe('Action-item: контекст, что сделать, срок');
    expect($('dict-error').textContent).toBe('Этот термин уже в словаре');
    expect([...document.querySelectorAll('.support-ticket__badge')].map((b) => b.textContent)).toEqual(['Открыт', 'Закрыт', 'В работе']);
    expect(document.querySelector('.support-msg--staff .support-msg__who').textContent).toBe('Поддержка');
    expect(document.querySelector('.support-ticket__closed').textContent).toBe(
      'Тикет закрыт. Чтобы продолжить — создайте новый через «Написать».');
    const reply = document.querySelector('.support-ticket__reply');
    expect([reply.querySelector('textarea').placeholder, reply.querySelector('button').textContent]).toEqual(['Ваш ответ…', 'Ответить']);
    expect(document.querySelector('.dict-chip__remove').getAttribute('aria-label')).toBe('Удалить «Kafka»');
    expect([...$('billing-upgrade-btns').children].map((b) => b.textContent)).toEqual(['Lite · 490 ₽/мес', 'Pro · 990 ₽/мес']);
    const quota = ipc.calls.filter((c) => c.args?.event === 'overlay-quota').at(-1);
    expect(quota.args.payload.label).toBe('Free 30/60 м');
  });

  it('on the password and code steps', async () => {
    await startMainPage({ routes: { 'POST /auth/check-email': { body: { hasPassword: true } }, 'POST /auth/request': { body: {} } } });
    $('auth-email').value = 'bob@example.org';
    submit('auth-email-form');
    await vi.waitFor(() => expect($('auth-step-password').hidden).toBe(false));
    expect($('auth-password-email').parentElement.textContent).toBe('Аккаунт bob@example.org.');
    $('auth-use-code').click();
    await vi.waitFor(() => expect($('auth-step-code').hidden).toBe(false));
    expect($('auth-email-display').parentElement.textContent).toBe('Код отправлен на bob@example.org. Действует 10 минут.');
  });
});

describe('a switch of language', () => {
  it('redraws the status pill, the usage line, the parallel badge, the overlay badge and the support screens at once', async () => {
    localStorage.setItem('tavrin_onboarding_done', '1');
    const { ipc } = await mainViewInFull();
    const label = () => $('status').querySelector('.status__label').textContent;
    expect([label(), $('billing-quota').textContent, $('parallel-cap-badge').textContent]).toEqual([
      'готов слушать', 'Использовано 30:00 из 60 мин в этом месяце', 'до 3 одновременно']);
    $('ui-lang-picker').value = 'en';
    $('ui-lang-picker').dispatchEvent(new Event('change'));
    await vi.waitFor(() => expect(document.documentElement.lang).toBe('en'));
    expect([label(), $('billing-quota').textContent, $('parallel-cap-badge').textContent]).toEqual([
      'ready', 'Used 30:00 of 60 min this month', 'up to 3 at once']);
    expect($('billing-payg-meta').textContent).toBe('When enabled: 1.5 ₽/min, up to 500 ₽/month');
    expect(ipc.calls.filter((c) => c.args?.event === 'overlay-quota').at(-1).args.payload.label).toBe('Free 30/60 min');
    expect(cyrillicLeft().filter((t) => !$('history-panel').contains(findText(t)))).toEqual([]);
    // The open history panel reads its lists again.
    await vi.waitFor(() => expect(cyrillicLeft()).toEqual([]));
    $('ui-lang-picker').value = 'ru';
    $('ui-lang-picker').dispatchEvent(new Event('change'));
    await vi.waitFor(() => expect(document.documentElement.lang).toBe('ru'));
    expect([label(), $('billing-quota').textContent, $('dict-error').textContent, $('style-hint').textContent]).toEqual([
      'готов слушать', 'Использовано 30:00 из 60 мин в этом месяце', 'Этот термин уже в словаре',
      'Action-item: контекст, что сделать, срок']);
  });

  it('reaches the chip page through apply-lang, which it listens to from its start', async () => {
    const ipc = await chipPage(QUEUE(2));
    expect([$('chip-text').textContent, $('chip-retry-btn').textContent.trim()]).toEqual(['2 записи в очереди', 'Повторить']);
    localStorage.setItem('tavrin_ui_lang', 'en');
    ipc.dispatch('apply-lang', { lang: 'en' });
    await vi.waitFor(() => expect(document.documentElement.lang).toBe('en'));
    expect([$('chip-text').textContent, $('chip-retry-btn').textContent.trim()]).toEqual(['2 recordings queued', 'Retry']);
    // A queue update after a language stored without a word to the chip draws the line and the button in it.
    localStorage.setItem('tavrin_ui_lang', 'ru');
    ipc.dispatch('chip-queue-update', QUEUE(5));
    expect([$('chip-text').textContent, $('chip-retry-btn').textContent.trim()]).toEqual(['5 записей в очереди', 'Повторить']);
  });

  it('gives the tray, the overlay and the chip the stored language at the page start and the new one at each switch', async () => {
    localStorage.setItem('tavrin_ui_lang', 'en');
    localStorage.setItem('tavrin_onboarding_done', '1');
    const { ipc } = await startMainPage({ session: SESSION, routes: ROUTES, answers: ANSWERS });
    await vi.waitFor(() => expect(ipc.calls.filter((c) => c.name === 'set_tray_language')).toEqual([
      { name: 'set_tray_language', args: { lang: 'en' } }]));
    expect(ipc.calls.filter((c) => c.args?.event === 'apply-lang').map((c) => c.args)).toEqual([
      { target: 'overlay', event: 'apply-lang', payload: { lang: 'en' } },
      { target: 'chip', event: 'apply-lang', payload: { lang: 'en' } },
    ]);
    await vi.waitFor(() => expect($('ui-lang-picker').value).toBe('en'));
    $('ui-lang-picker').value = 'ru';
    $('ui-lang-picker').dispatchEvent(new Event('change'));
    await vi.waitFor(() => expect(ipc.calls.filter((c) => c.name === 'set_tray_language').map((c) => c.args.lang)).toEqual(['en', 'ru']));
  });
});

describe('each page holds only the table of the language it shows', () => {
  // The languages whose table modules the pages load from here on, in order.
  function noteTableLoads() {
    const loaded = [];
    for (const lang of ['ru', 'en']) {
      vi.doMock(`../src/shared/strings/${lang}.js`, async (importOriginal) => {
        loaded.push(lang);
        return importOriginal();
      });
    }
    return loaded;
  }

  afterEach(() => {
    vi.doUnmock('../src/shared/strings/ru.js');
    vi.doUnmock('../src/shared/strings/en.js');
  });

  it.each([
    ['ru', 'en', 'ready', 'Settings'],
    ['en', 'ru', 'готов слушать', 'Настройки'],
  ])('the main page in %s loads its table only; a switch to %s loads the other and redraws', async (lang, other, status, title) => {
    localStorage.setItem('tavrin_ui_lang', lang);
    localStorage.setItem('tavrin_onboarding_done', '1');
    const loaded = noteTableLoads();
    await startMainPage({ session: SESSION, routes: ROUTES, answers: ANSWERS });
    await vi.waitFor(() => expect($('ui-lang-picker').value).toBe(lang));
    expect(loaded).toEqual([lang]);
    $('ui-lang-picker').value = other;
    $('ui-lang-picker').dispatchEvent(new Event('change'));
    await vi.waitFor(() => expect(document.documentElement.lang).toBe(other));
    expect([$('status').querySelector('.status__label').textContent, document.querySelector('[data-i18n="settings_title"]').textContent])
      .toEqual([status, title]);
    expect(loaded).toEqual([lang, other]);
  });

  it.each([
    ['chip', 'chip-overlay.html', '../src/chip/chip.js', () => $('chip-retry-btn').textContent.trim(), ['Повторить', 'Retry']],
    ['overlay', 'overlay.html', '../src/overlay/overlay.js', () => $('cancel-btn').textContent, ['✕ Отмена', '✕ Cancel']],
  ])('the %s page loads the stored table only, the other on apply-lang', async (_, markup, script, text, [before, after]) => {
    const loaded = noteTableLoads();
    loadMarkup(markup);
    const ipc = installFakeIpc();
    await import(script);
    await vi.waitFor(() => expect(ipc.listened()).toContain('apply-lang'));
    expect([loaded, text()]).toEqual([['ru'], before]);
    localStorage.setItem('tavrin_ui_lang', 'en');
    ipc.dispatch('apply-lang', { lang: 'en' });
    await vi.waitFor(() => expect(text()).toBe(after));
    expect(loaded).toEqual(['ru', 'en']);
  });
});

describe('forms answer with the pages\' messages, never the engine\'s', () => {
  it('no form lets the engine validate', async () => {
    loadMarkup('index.html');
    expect([...document.querySelectorAll('form')].filter((f) => !f.noValidate).map((f) => f.id)).toEqual([]);
  });

  it.each([
    ['ru', 'Код состоит из 6 цифр', 'Введите корректный email'],
    ['en', 'Code must be 6 digits', 'Enter a valid email address'],
  ])('in %s a short code and an address without "@" show the page\'s messages under the form', async (lang, codeError, emailError) => {
    localStorage.setItem('tavrin_ui_lang', lang);
    const { service } = await startMainPage({ routes: { 'POST /auth/check-email': { body: { hasPassword: false } }, 'POST /auth/request': { body: {} } } });
    $('auth-email').value = 'bob';
    $('auth-email-form').requestSubmit();
    expect([$('auth-email-error').hidden, $('auth-email-error').textContent]).toEqual([false, emailError]);
    expect(service.requests).toEqual([]);
    $('auth-email').value = 'bob@example.org';
    $('auth-email-form').requestSubmit();
    await vi.waitFor(() => expect($('auth-step-code').hidden).toBe(false));
    $('auth-code').value = '12a4';
    $('auth-code-form').requestSubmit();
    expect([$('auth-code-error').hidden, $('auth-code-error').textContent]).toEqual([false, codeError]);
    expect(service.to('/auth/verify')).toEqual([]);
  });

  it('a new password of 7 characters, a support request and a reply without text reach their handlers', async () => {
    localStorage.setItem('tavrin_onboarding_done', '1');
    await mainViewInFull();
    $('set-password-new').value = '1234567';
    $('set-password-confirm').value = '1234567';
    $('set-password-form').requestSubmit();
    expect($('set-password-error').textContent).toBe('Пароль должен быть минимум 8 символов');
    $('support-form').requestSubmit();
    expect($('support-error').textContent).toBe('Заполните оба поля');
    const reply = document.querySelector('.support-ticket__reply');
    expect(reply.noValidate).toBe(true);
  });
});
