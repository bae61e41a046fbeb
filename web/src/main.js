// Main window page: brand, version footer and a diagnostic line for now.
import { invoke } from './fw/core.js';
import { listen } from './fw/event.js';
import { getAllWindows } from './fw/window.js';
import { applyTranslations } from './i18n.js';

function log(text) {
  console.log(`[tavrin] ${text}`);
}

async function showVersion() {
  const el = document.getElementById('app-version');
  try {
    const { getVersion } = await import('./fw/app.js');
    el.textContent = await getVersion();
  } catch (e) {
    log(`version query failed: ${e}`);
  }
}

async function showDiagnostics() {
  const el = document.getElementById('diag');
  try {
    const meta = await invoke('client_meta');
    const windows = await getAllWindows();
    const labels = windows.map((w) => w.label).join(', ');
    el.textContent = `${meta.platform}/${meta.arch} ${meta.os_version} · ${meta.app_version} · windows: ${labels}`;
  } catch (e) {
    log(`client_meta failed: ${e}`);
  }
}

async function countPendingTicks() {
  document.body.dataset.pendingTicks = '0';
  await listen('pending-tick', () => {
    document.body.dataset.pendingTicks = String(Number(document.body.dataset.pendingTicks) + 1);
  });
}

// Links leave the page for the system browser.
function routeLinks() {
  document.addEventListener('click', async (ev) => {
    const a = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
    if (!a || !/^(https?:|mailto:|tel:)/.test(a.getAttribute('href'))) return;
    ev.preventDefault();
    try {
      const { openUrl } = await import('./fw/opener.js');
      await openUrl(a.href);
    } catch (e) {
      log(`open link failed: ${e}`);
    }
  });
}

document.addEventListener('DOMContentLoaded', () => {
  applyTranslations();
  routeLinks();
  countPendingTicks().catch((e) => log(`listen(pending-tick) failed: ${e}`));
  showVersion();
  showDiagnostics();
});
