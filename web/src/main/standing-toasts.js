// Toasts that report something that may stop being so. Each stands under a
// key until what it reports ends: a later text on the clipboard ends the
// "on the clipboard" claim, a queued recording that leaves the queue ends
// what was said of it, a sign-out ends them all. Main thread of the page.
import { dismissToast } from './toast.js';

const standing = new Map();
// Fact -> the toast that last spoke of it.
const latest = new Map();
// Toasts already taken down by either rule.
const takenDown = new WeakSet();

function takeDown(toast) {
  if (toast === null || typeof toast !== 'object' || takenDown.has(toast)) return;
  takenDown.add(toast);
  dismissToast(toast);
}

/** `toast` (what showToast returned) stands until `key` ends; one per key. */
export function standWhile(key, toast) {
  endStanding(key);
  if (toast) standing.set(key, toast);
}

/** What the toast under `key` reported is no longer so. */
export function endStanding(key) {
  const toast = standing.get(key);
  if (toast === undefined) return;
  standing.delete(key);
  takeDown(toast);
}

/** What stood under `from` stands under `to` now (a held recording became a queue entry). */
export function moveStanding(from, to) {
  const toast = standing.get(from);
  if (toast === undefined) return;
  standing.delete(from);
  standWhile(to, toast);
}

/** How the latest deliveries went: failed and queued, or delivered from the queue. */
export const DELIVERY = 'delivery';

/** `toast` is the newest word on `fact`: the toast that spoke of it before goes. Answers `toast`. */
export function newestOf(fact, toast) {
  const old = latest.get(fact);
  if (old !== undefined && old !== toast) takeDown(old);
  if (toast) latest.set(fact, toast);
  else latest.delete(fact);
  return toast;
}

/** Ends every standing toast (the session ended). */
export function endAllStanding() {
  for (const key of [...standing.keys()]) endStanding(key);
}

export const CLIPBOARD = 'clipboard';
/** The key of what was said about the queued recording `id`. */
export const queued = (id) => `queued:${id}`;

/** A new text went to the clipboard: the earlier claim is no longer true. */
export function clipboardReplaced() {
  endStanding(CLIPBOARD);
}

/** `toast` says which text is on the clipboard. */
export function noteClipboardToast(toast) {
  standWhile(CLIPBOARD, toast);
}
