// Plan and notices in the real client window against the stand-in service: the
// billing row of a free account, an upgrade whose checkout page goes to the
// recording browser of the private environment (never a real one) with its link
// left to copy, the watch that notices the new plan, and a service notice that
// stays dismissed, with screenshots of the main view in both languages.
// Run by with_service_and_keyring.sh (TAVRIN_SERVICE_BASE and the keyring).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Driver, privateEnv, screenshot, serviceControl, signInWithCode, sleep, visible } from './driver.mjs';

const binary = process.env.TAVRIN_BINARY;
const serviceBase = process.env.TAVRIN_SERVICE_BASE;
assert.ok(binary, 'TAVRIN_BINARY must name the client built with TAVRIN_TEST_AUTOMATION');
assert.ok(serviceBase, 'TAVRIN_SERVICE_BASE must name the stand-in service (with_service_and_keyring.sh)');

const EMAIL = 'e2e.plan@example.org';
const NOTICE = { id: 'e2e-notice-1', text: 'Плановые работы сегодня в 23:00', action_label: 'Подробнее', action_url: 'https://status.tavrin.example/1' };
let envInfo;
let driver;

const control = serviceControl(serviceBase);

const text = (id) => driver.eval(`document.getElementById('${id}')?.textContent ?? null`);
const toastTitles = () => driver.eval(`[...document.querySelectorAll('.toast__title')].map((t) => t.textContent)`);

// A screenshot with the billing row (and the notice above it) in view.
async function shot(name) {
  await driver.eval(`(document.getElementById('billing-row').scrollIntoView({ block: 'center' }), true)`);
  await screenshot(driver, name, 1500);
}

async function reloadIn(lang) {
  await driver.eval(`(localStorage.setItem('tavrin_ui_lang', '${lang}'), location.reload(), true)`);
  await sleep(500);
  await driver.waitFor(`document.readyState === 'complete' && document.documentElement.lang === '${lang}'`, 15000);
  await driver.waitFor(visible('billing-row'), 20000);
}

before(async () => {
  envInfo = privateEnv();
  await control('POST', '/__control/preview-config', { notice: NOTICE });
  driver = await Driver.start(envInfo.env);
  await driver.newSession(binary);
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
  await signInWithCode(driver, control, EMAIL);
  await driver.waitFor(`document.getElementById('app-version').textContent === 'v2.0.0-75'`, 15000);
});

after(async () => {
  if (driver) console.error(driver.stderr.split('\n').slice(-60).join('\n'));
  await driver?.stop();
  await fetch(`${serviceBase}/__control/preview-config`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ notice: null }),
  }).catch(() => {});
  envInfo?.cleanup();
});

test('a free account: plan, quota, bar, upgrade buttons, parallel badge and the notice', async () => {
  await driver.waitFor(visible('billing-row'), 20000);
  assert.equal(await text('billing-plan'), 'Free');
  assert.equal(await text('billing-quota'), 'Использовано 0 сек из 30 мин в этом месяце');
  assert.equal(await driver.eval(visible('billing-progress')), true);
  assert.equal(await driver.eval(`document.getElementById('billing-progress-bar').style.width`), '0%');
  assert.equal(await driver.eval(visible('billing-pro-badge')), false);
  // The stand-in's prices: 29900 and 69900 kopecks.
  assert.deepEqual(await driver.eval(`[...document.querySelectorAll('#billing-upgrade-btns button')].map((b) => b.textContent)`),
    ['Lite · 299 ₽/мес', 'Pro · 699 ₽/мес']);
  assert.equal(await text('parallel-cap-badge'), 'до 1 одновременно');
  await driver.waitFor(`document.getElementById('notice-banner')?.dataset.noticeId === '${NOTICE.id}'`, 15000);
  assert.equal(await driver.eval(`document.querySelector('#notice-banner .notice-banner__text').textContent`), NOTICE.text);
  assert.equal(await driver.eval(`document.getElementById('notice-banner').nextElementSibling.id`), 'billing-row');
  await shot('ru-main-plan');
});

test('the notice action goes to the recording browser; a dismissed notice stays away after a reload', async () => {
  await driver.eval(`(document.querySelector('#notice-banner .notice-banner__action').click(), true)`);
  const deadline = Date.now() + 15000;
  while (!envInfo.openedUrls().includes(NOTICE.action_url)) {
    assert.ok(Date.now() < deadline, `the notice link was not opened: ${JSON.stringify(envInfo.openedUrls())}`);
    await sleep(200);
  }
  await driver.eval(`(document.querySelector('#notice-banner .notice-banner__close').click(), true)`);
  assert.equal(await driver.eval(`document.getElementById('notice-banner') === null`), true);
  await reloadIn('en');
  await sleep(2000);
  assert.equal(await driver.eval(`document.getElementById('notice-banner') === null`), true);
  assert.equal(await text('billing-quota'), 'Used 0 sec of 30 min this month');
  await shot('en-main-plan');
});

test('upgrade: the checkout page opens in the recording browser, and the new plan is noticed', async () => {
  await reloadIn('ru');
  await driver.eval(`(document.querySelectorAll('#billing-upgrade-btns button')[1].click(), true)`);
  const deadline = Date.now() + 15000;
  let checkout;
  while (!(checkout = envInfo.openedUrls().find((u) => u.includes('/checkout?')))) {
    assert.ok(Date.now() < deadline, 'the checkout page was not opened');
    await sleep(200);
  }
  assert.match(checkout, /^https:\/\/pay\.tavrin\.example\/checkout\?plan=pro_monthly&order=[0-9a-f]+$/);
  await driver.waitFor(`[...document.querySelectorAll('.toast__title')].some((t) => t.textContent === 'Открываем страницу оплаты в браузере')`, 5000);
  assert.equal(await driver.eval(`document.querySelector('.toast .toast__link')?.value`), checkout);
  await shot('ru-checkout-started');

  await control('POST', '/__control/account', { email: EMAIL, plan: 'pro' });
  await driver.waitFor(`document.getElementById('billing-plan').textContent === 'Pro'`, 15000);
  await driver.waitFor(`[...document.querySelectorAll('.toast__title')].some((t) => t.textContent === 'Тариф Pro активирован')`, 5000);
  assert.equal(await driver.eval(`document.getElementById('billing-plan').dataset.plan`), 'pro');
  assert.equal(await driver.eval(visible('billing-pro-badge')), true);
  assert.equal(await driver.eval(visible('billing-upgrade-btns')), false);
  assert.equal(await driver.eval(visible('billing-payg')), true);
  assert.match(await text('billing-quota'), /^Месяц: 0 сек \/ 1800 мин$/);
  assert.ok((await toastTitles()).includes('Тариф Pro активирован'));
  await shot('ru-main-pro');
});

test('in English the started checkout offers its link to copy too', async () => {
  await control('POST', '/__control/account', { email: EMAIL, plan: 'free' });
  await reloadIn('en');
  await driver.waitFor(`document.getElementById('billing-plan').textContent === 'Free'`, 15000);
  const before = envInfo.openedUrls().length;
  await driver.eval(`(document.querySelectorAll('#billing-upgrade-btns button')[0].click(), true)`);
  const deadline = Date.now() + 15000;
  let opened;
  while (!(opened = envInfo.openedUrls().slice(before).find((u) => u.includes('/checkout?')))) {
    assert.ok(Date.now() < deadline, 'the checkout page was not opened');
    await sleep(200);
  }
  assert.match(opened, /plan=lite_monthly/);
  await driver.waitFor(`[...document.querySelectorAll('.toast__title')].some((t) => t.textContent === 'Opening the payment page in your browser')`, 15000);
  assert.equal(await driver.eval(`document.querySelector('.toast .toast__link')?.value`), opened);
  assert.equal(await driver.eval(`document.querySelector('.toast .toast__action')?.textContent`), 'Copy link');
  await shot('en-checkout-started');
});
