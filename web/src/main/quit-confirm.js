// The tray's Quit while recordings are held in memory that the disk still
// refuses: the native side kept what it could and asks here first
// ("quit-confirm" {lost, kept}). The dialog says how many recordings would
// be lost; "quit anyway" ends the client (quit_anyway), "cancel" keeps it
// running. The held recordings the native side kept on disk are the queue's
// from then on, whatever the answer.
//
//   onQuitConfirm(payload)   redrawQuitDialog()   quitDialog() -> the open dialog or null
import * as native from '../shared/commands.js';
import { tf, translate, uiLocale } from '../shared/i18n.js';
import { state } from './dictation-state.js';
import { element } from './element.js';
import { keptOnDisk } from './held.js';
import { failureText, log } from './log.js';
import { recordsChanged } from './records-changed.js';

const DIALOG_ID = 'quit-confirm';

/** "{n} recordings" in the interface language, its plural form by the locale's rules. */
export function recordingsCount(n) {
  const form = new Intl.PluralRules(uiLocale()).select(n);
  return tf(`recordings_${['one', 'few', 'many'].includes(form) ? form : 'other'}`, { n });
}

export const quitDialog = () => document.getElementById(DIALOG_ID);

function closeDialog() {
  quitDialog()?.remove();
}

function button(cls, key, onClick) {
  const b = element('button', `btn ${cls}`, translate(key));
  b.type = 'button';
  b.dataset.action = key;
  b.addEventListener('click', onClick);
  return b;
}

function showDialog(lost) {
  closeDialog();
  const layer = element('div', 'quit-confirm');
  layer.id = DIALOG_ID;
  layer.dataset.lost = String(lost);
  layer.setAttribute('role', 'alertdialog');
  layer.setAttribute('aria-modal', 'true');
  const box = element('div', 'quit-confirm__box');
  const title = element('h2', 'quit-confirm__title', translate('quit_confirm_title'));
  title.id = `${DIALOG_ID}-title`;
  layer.setAttribute('aria-labelledby', title.id);
  const message = element('p', 'quit-confirm__msg', tf('quit_confirm_msg', { count: recordingsCount(lost) }));
  const actions = element('div', 'quit-confirm__actions');
  const cancel = button('btn--secondary', 'quit_confirm_cancel', () => {
    log('quit cancelled: held recordings kept in memory');
    closeDialog();
  });
  const quit = button('btn--primary', 'quit_confirm_quit', async () => {
    closeDialog();
    log(`quit confirmed: ${lost} held recording(s) given up`);
    try {
      await native.quitAnyway();
    } catch (e) {
      log(`quit_anyway failed: ${failureText(e)}`);
    }
  });
  actions.append(cancel, quit);
  box.append(title, message, actions);
  layer.append(box);
  layer.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeDialog();
  });
  document.body.append(layer);
  cancel.focus();
}

/** Draws the open dialog again in the interface language (after a switch). */
export function redrawQuitDialog() {
  const open = quitDialog();
  if (open) showDialog(Number(open.dataset.lost));
}

/** The native side's question: the kept ones leave the page's memory, then the dialog asks. */
export async function onQuitConfirm(payload) {
  const kept = payload?.kept && typeof payload.kept === 'object' ? payload.kept : {};
  const entries = Object.entries(kept).filter(([, id]) => typeof id === 'string' && id !== '');
  for (const [heldId, pendingId] of entries) {
    // A delivery of it under way keeps the queue entry from the passes too.
    if (state.stagedPendingIds.has(heldId)) state.stagedPendingIds.add(pendingId);
    await keptOnDisk(heldId, pendingId);
  }
  if (entries.length > 0) recordsChanged();
  const lost = Math.max(0, Math.trunc(Number(payload?.lost) || 0));
  if (lost === 0) return;
  showDialog(lost);
}
