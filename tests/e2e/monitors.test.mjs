// The overlay and chip on a primary monitor that is not at the screen's
// origin (run by xorg-dummy-run.sh: a 3360x1080 screen whose primary
// monitor, 1440x900, lies at x 1920, right of a 1920-wide area).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Driver, invokeInPage, privateEnv } from './driver.mjs';
import { showPanels, windowInfo } from './panel_windows.mjs';

const binary = process.env.TAVRIN_BINARY;
assert.ok(binary, 'TAVRIN_BINARY must name the client built with TAVRIN_TEST_AUTOMATION');

let envInfo;
let driver;

before(async () => {
  envInfo = privateEnv();
  driver = await Driver.start(envInfo.env);
  await driver.newSession(binary);
  await driver.waitFor(`document.readyState === 'complete' && location.pathname === '/index.html'`, 30000);
});

after(async () => {
  if (driver) console.error(driver.stderr.split('\n').slice(-40).join('\n'));
  await driver?.stop();
  envInfo?.cleanup();
});

test('the overlay and chip are placed on the primary monitor at x 1920, not at the screen\'s left edge', async () => {
  const primary = await driver.run(invokeInPage, 'fw:window.primary_monitor', {});
  assert.deepEqual([primary.ok?.position, primary.ok?.size], [{ x: 1920, y: 0 }, { width: 1440, height: 900 }],
    JSON.stringify(primary));
  const panels = await showPanels(driver);
  const overlay = windowInfo(panels.overlay);
  const chip = windowInfo(panels.chip);
  // Centred on the primary, and at its right edge.
  assert.deepEqual([overlay.x, overlay.y], [1920 + 490, 16]);
  assert.deepEqual([chip.x, chip.y], [1920 + 1102, 8]);
  // Their inner sizes, whole inside the primary.
  assert.deepEqual([overlay.width, overlay.height, chip.width, chip.height], [460, 122, 330, 52]);
  for (const w of [overlay, chip]) assert.ok(w.x >= 1920 && w.x + w.width <= 3360, JSON.stringify(w));
});
