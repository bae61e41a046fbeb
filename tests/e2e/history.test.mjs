// The history panel through the real client: an entry restyled through the
// stand-in service is stored as a new entry and inserted into the focused
// probe window, the main window hidden first; the tray's history item brings
// the main window back with the panel open and its search emptied. Run by
// with_dictation_env.sh beside trayer (with_trayer.sh).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Client, Probe, historyEntries, waitUntil } from './dictation_harness.mjs';
import { invokeInPage, privateEnv, screenshot, sleep } from './driver.mjs';

const EMAIL = 'history.user@example.org';
const RAW = 'привет мир. как дела';
// The stand-in's "business" style: each sentence capitalised and closed.
const RESTYLED = 'Привет мир. Как дела.';

let envInfo;
let client;
let probe;

const xdotool = (...args) => execFileSync('xdotool', args).toString().trim();
const evalPage = (expr) => client.driver.eval(expr);
const invoke = (name, args = {}) => client.driver.run(invokeInPage, name, args);
const mainVisible = async () => (await invoke('fw:window.is_visible', { label: 'main' })).ok;
const panelShown = `!document.getElementById('history-panel').hidden`;
// Clicks an element of the page found by a selector.
const clickIn = (selector) => evalPage(`(() => { document.querySelector(${JSON.stringify(selector)}).click(); return true; })()`);

function iconCentre() {
  const tree = execFileSync('xwininfo', ['-root', '-tree']).toString();
  const line = tree.split('\n').find((l) => l.includes('("tavrin-main" "tavrin-main")'));
  const m = line?.match(/(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/);
  return m ? { x: Number(m[3]) + Math.floor(Number(m[1]) / 2), y: Number(m[4]) + Math.floor(Number(m[2]) / 2) } : null;
}

function shownWindows() {
  try {
    return xdotool('search', '--onlyvisible', '--class', '^Tavrin$').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

const shot = (name) => screenshot(client.driver, name);

before(async () => {
  envInfo = privateEnv();
  client = new Client(envInfo.env);
  await client.launch();
  await client.signIn(EMAIL);
  probe = await Probe.start('History probe');
});

after(async () => {
  if (client?.driver) console.error(client.output().split('\n').slice(-60).join('\n'));
  if (client?.driver) console.error((await client.logLines().catch(() => [])).slice(-80).join('\n'));
  probe?.stop();
  await client?.driver?.stop();
  envInfo?.cleanup();
});

test('an entry restyled through the service is stored anew and inserted into the focused window', async () => {
  const entry = {
    id: 'seed-1', created_at: Date.now(), duration_sec: 4.5, style: 'clean', text_raw: RAW, text_clean: 'Привет мир. как дела.',
    status: 'delivered', source: 'live', device_label: '',
  };
  assert.deepEqual(await invoke('history_append', { entry }), { ok: null });
  await clickIn('#history-open-btn');
  await client.driver.waitFor(`${panelShown} && document.querySelectorAll('#history-delivered-list .history-entry').length === 1`, 15000);

  await clickIn('.history-entry[data-id="seed-1"] [data-action="restyle"]');
  await client.driver.waitFor(`document.querySelectorAll('.restyle-popover .restyle-chip').length === 9`, 5000);
  await clickIn('.restyle-chip[data-style="business"]');
  const [restyled] = await waitUntil('the restyled entry in the history file', () => {
    const added = historyEntries(envInfo.env).filter((e) => e.id.startsWith('restyle-'));
    return added.length > 0 && added;
  }, 15000);
  assert.deepEqual(
    [restyled.style, restyled.text_raw, restyled.text_clean, restyled.status, restyled.source, restyled.duration_sec],
    ['business', RAW, RESTYLED, 'delivered', 'live', 4.5]);
  await client.driver.waitFor(
    `[...document.querySelectorAll('#history-delivered-list .history-entry')].map((e) => e.dataset.id).join() === ${JSON.stringify(`${restyled.id},seed-1`)}`,
    15000);
  assert.ok((await client.toastText()).includes('Переработано'), await client.toastText());

  await probe.set('');
  probe.focus();
  assert.equal(await mainVisible(), true);
  await clickIn(`.history-entry[data-id="${restyled.id}"] [data-action="insert"]`);
  await waitUntil('the restyled text in the probe', () => probe.text === RESTYLED, 15000)
    .catch(() => assert.fail(`probe: "${probe.text}"`));
  assert.equal(await mainVisible(), false, 'the main window was hidden before the paste');
});

test('the tray\'s history item shows the main window with the panel open and its search emptied', async () => {
  await evalPage(`(() => {
    document.getElementById('history-close-btn').click();
    const search = document.getElementById('history-search');
    search.value = 'nothing matches this';
    search.dispatchEvent(new Event('input'));
    return true;
  })()`);
  assert.equal(await evalPage(panelShown), false);
  const icon = await waitUntil('the tray icon', () => iconCentre(), 30000);
  const shown = shownWindows();
  xdotool('mousemove', String(icon.x), String(icon.y), 'click', '3');
  await waitUntil('the menu', () => shownWindows().some((id) => !shown.includes(id)), 30000);
  await sleep(300);
  xdotool('key', 'Up', 'Up', 'Return'); // the middle item: "История"
  await client.driver.waitFor(
    `${panelShown} && document.getElementById('history-search').value === '' && document.querySelectorAll('#history-delivered-list .history-entry').length === 2`,
    30000);
  assert.equal(await mainVisible(), true);
});

test('the panel in both languages: a queued recording, a long entry, the restyle chips', async () => {
  // A cached recording stays queued: automatic passes leave it alone.
  const wav = [...Buffer.from('RIFF')].concat(new Array(8000).fill(0));
  const saved = await invoke('pending_save', { wav, style: 'clean' });
  assert.ok(saved.ok, JSON.stringify(saved));
  assert.deepEqual(await invoke('pending_mark_cached', { id: saved.ok }), { ok: null });
  const long = {
    id: 'seed-long', created_at: Date.now(), duration_sec: 73, style: 'notes', text_raw: 'x',
    text_clean: 'Длинная запись, которая не помещается в три строки превью. '.repeat(6).trim(),
    status: 'cancelled', source: 'retry', device_label: '',
  };
  assert.deepEqual(await invoke('history_append', { entry: long }), { ok: null });
  for (const lang of ['ru', 'en']) {
    // The mark goes with the page that is reloaded.
    await evalPage(`(window.__beforeReload = true, localStorage.setItem('tavrin_ui_lang', '${lang}'), location.reload(), true)`);
    await client.driver.waitFor(
      `!window.__beforeReload && document.readyState === 'complete' && document.documentElement.lang === '${lang}'`, 15000);
    await client.driver.waitFor(`!document.getElementById('app-main').hidden`, 15000);
    await client.driver.waitFor(`document.getElementById('app-version').textContent.startsWith('v')`, 15000);
    await clickIn('#history-open-btn');
    await client.driver.waitFor(
      `document.querySelectorAll('#history-delivered-list .history-entry').length === 3 && document.querySelectorAll('#history-fallback-list .history-entry').length === 1`,
      15000);
    const label = await evalPage(`document.getElementById('history-fallback-label').textContent`);
    assert.equal(label, lang === 'ru' ? 'Ожидают доставки (1)' : 'Pending delivery (1)');
    await clickIn('.history-entry[data-id="seed-long"] .history-entry__expand');
    assert.equal(await evalPage(`document.querySelector('.history-entry[data-id="seed-long"] .history-entry__preview--expanded') !== null`), true);
    await clickIn('.history-entry[data-id="seed-1"] [data-action="restyle"]');
    await client.driver.waitFor(`document.querySelectorAll('.restyle-popover .restyle-chip').length === 9`, 5000);
    // Nothing in the panel is wider than the panel.
    const overflow = await evalPage(`(() => {
      const panel = document.getElementById('history-panel');
      const right = panel.getBoundingClientRect().right;
      return [...panel.querySelectorAll('*')].filter((el) => el.getBoundingClientRect().right > right + 0.5).map((el) => el.className || el.id);
    })()`);
    assert.deepEqual(overflow, []);
    await shot(`${lang}-history`);
    await evalPage(`(document.querySelector('.restyle-popover').closest('.history-entry').scrollIntoView({ block: 'end' }), true)`);
    await shot(`${lang}-history-restyle`);
  }
});
