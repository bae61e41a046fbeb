// One language at a time in the real client window: the gate's forms answer
// with the page's own messages (never the engine's bubbles), a switch redraws
// the main view at once, and the chip and the overlay follow it; screenshots
// of the main view, the chip and the overlay in both languages.
// Run by with_service_and_keyring.sh (TAVRIN_SERVICE_BASE and the keyring).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Driver, invokeInPage, privateEnv, screenshot, serviceControl, signInWithCode, sleep, visible } from './driver.mjs';

const binary = process.env.TAVRIN_BINARY;
const serviceBase = process.env.TAVRIN_SERVICE_BASE;
assert.ok(binary, 'TAVRIN_BINARY must name the client built with TAVRIN_TEST_AUTOMATION');
assert.ok(serviceBase, 'TAVRIN_SERVICE_BASE must name the stand-in service (with_service_and_keyring.sh)');

const EMAIL = 'e2e.languages@example.org';
let envInfo;
let driver;

const control = serviceControl(serviceBase);
const invoke = (name, args = {}) => driver.run(invokeInPage, name, args);
const text = (id) => driver.eval(`document.getElementById('${id}')?.textContent ?? null`);

// The visible texts of the main window that hold Cyrillic beyond the
// product's name and the Russian language's own.
const cyrillicLeft = () => driver.eval(`(() => {
  const out = [];
  const walk = (el) => {
    if (el.hidden || el.getClientRects().length === 0 || ['SCRIPT', 'STYLE'].includes(el.tagName)) return;
    for (const a of ['placeholder', 'aria-label', 'title']) if (el.hasAttribute(a)) out.push(el.getAttribute(a));
    for (const c of el.childNodes) {
      if (c.nodeType === Node.TEXT_NODE) out.push(c.textContent);
      else if (c.nodeType === Node.ELEMENT_NODE) walk(c);
    }
  };
  walk(document.body);
  return out.map((t) => t.trim()).filter((t) => /[\\u0400-\\u04FF]/.test(t.replaceAll('ТАВРИН', '').replaceAll('Русский', '')));
})()`);

async function switchTo(lang) {
  await driver.eval(`(() => {
    const picker = document.getElementById('ui-lang-picker');
    picker.value = '${lang}';
    picker.dispatchEvent(new Event('change'));
    return true;
  })()`);
  await driver.waitFor(`document.documentElement.lang === '${lang}'`, 10000);
}

// The chip's last render line, as the chip page logs it to the main page.
const chipRender = () => driver.eval(`document.getElementById('log').textContent.split('\\n')
  .find((l) => l.includes('[chip +') && l.includes('render → ')) ?? ''`);

async function showChipAndOverlay() {
  await invoke('fw:event.emit_to', { target: 'chip', event: 'chip-queue-update', payload: { entries: [{ status: 'pending', retry_count: 0 }, { status: 'cached', retry_count: 3 }] } });
  assert.deepEqual(await invoke('set_chip_visible', { visible: true }), { ok: null });
  assert.deepEqual(await invoke('fw:window.show', { label: 'overlay' }), { ok: null });
  assert.deepEqual(await invoke('configure_overlay'), { ok: null });
  await invoke('fw:event.emit_to', { target: 'overlay', event: 'overlay-state', payload: { state: 'recording', text: 'Hello' } });
  await invoke('fw:event.emit_to', { target: 'overlay', event: 'overlay-concurrent', payload: { used: 2, cap: 3 } });
  await invoke('fw:event.emit_to', { target: 'overlay', event: 'overlay-visible', payload: true });
}

async function hideChipAndOverlay() {
  await invoke('fw:event.emit_to', { target: 'overlay', event: 'overlay-visible', payload: false });
  await invoke('fw:event.emit_to', { target: 'overlay', event: 'overlay-state', payload: { state: 'idle', text: '' } });
  await invoke('fw:window.hide', { label: 'overlay' });
  await invoke('set_chip_visible', { visible: false });
}

before(async () => {
  envInfo = privateEnv();
  driver = await Driver.start(envInfo.env);
  await driver.newSession(binary);
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
});

after(async () => {
  if (driver) console.error(driver.stderr.split('\n').slice(-60).join('\n'));
  await driver?.stop();
  envInfo?.cleanup();
});

test('in Russian the code form shows "Код состоит из 6 цифр" under it, not the engine\'s bubble', async () => {
  await driver.waitFor(visible('auth-step-email'), 15000);
  await driver.eval(`(() => {
    document.getElementById('auth-email').value = ${JSON.stringify(EMAIL)};
    document.getElementById('auth-email-form').requestSubmit();
    return true;
  })()`);
  await driver.waitFor(visible('auth-step-code'), 15000);
  assert.equal(await driver.eval(`document.querySelector('#auth-step-code .auth-step__hint').textContent`),
    `Код отправлен на ${EMAIL}. Действует 10 минут.`);
  await driver.eval(`(() => {
    document.getElementById('auth-code').value = '12a';
    document.getElementById('auth-code-form').requestSubmit();
    return true;
  })()`);
  await driver.waitFor(visible('auth-code-error'), 5000);
  assert.equal(await text('auth-code-error'), 'Код состоит из 6 цифр');
  await screenshot(driver, 'ru-gate-code-error');
  await driver.eval(`(document.getElementById('auth-back').click(), true)`);
});

test('a switch to English redraws the main view at once, and the chip follows it', async () => {
  await signInWithCode(driver, control, EMAIL);
  await driver.waitFor(visible('billing-row'), 20000);
  await driver.waitFor(`document.getElementById('parallel-cap-badge').textContent !== ''`, 20000);
  // The chip's own first show after a sign-in ends after 2.5 s.
  await sleep(3500);
  await showChipAndOverlay();
  await driver.waitFor(`document.getElementById('log').textContent.includes('text="2 записи в очереди"')`, 10000);
  await screenshot(driver, 'ru-languages-main', 1200);

  await switchTo('en');
  assert.equal(await driver.eval(`document.querySelector('#status .status__label').textContent`), 'ready');
  assert.match(await text('billing-quota'), /^Used .* of 30 min this month$/);
  assert.equal(await text('parallel-cap-badge'), 'up to 1 at once');
  assert.deepEqual(await cyrillicLeft(), []);
  await invoke('fw:event.emit_to', { target: 'chip', event: 'chip-queue-update', payload: { entries: [{ status: 'pending', retry_count: 0 }, { status: 'cached', retry_count: 3 }] } });
  await driver.waitFor(`document.getElementById('log').textContent.includes('text="2 recordings queued"')`, 10000);
  assert.match(await chipRender(), /text="2 recordings queued"/);
  await screenshot(driver, 'en-languages-main', 1200);

  await driver.eval(`(document.getElementById('app-main').scrollTo(0, 1e9), true)`);
  await sleep(300);
  assert.deepEqual(await cyrillicLeft(), []);
  await screenshot(driver, 'en-languages-main-end', 800);
  await hideChipAndOverlay();
  await switchTo('ru');
  assert.equal(await driver.eval(`document.querySelector('#status .status__label').textContent`), 'готов слушать');
});
