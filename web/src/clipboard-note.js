// The toast that says a text is on the clipboard: a later text on the
// clipboard takes it down, so no toast goes on claiming a replaced text.
import { dismissToast } from './toast.js';

let standing;

/** Main thread of the page. `toast` is the element showToast returned. */
export function noteClipboardToast(toast) {
  standing = toast;
}

/** A new text went to the clipboard: the earlier claim is no longer true. */
export function clipboardReplaced() {
  if (standing) dismissToast(standing);
  standing = undefined;
}
