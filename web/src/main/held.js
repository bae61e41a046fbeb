// Recordings that the disk refused to keep: held in the page's memory as
// queue entries of their own, delivered and sent again by the pending retry
// under the same rules as queued ones while the client runs, and moved to
// the queue on disk as soon as it takes them. Also the notices that tell the
// user, once until the disk takes a write again, that recordings or the
// history cannot be kept on disk, and why.
//
// Each held recording is copied to the native side too (pending_hold), which
// tries the disk once more at every quit and when this page's process ends;
// a quit that takes some there tells the page which (keptOnDisk).
//
//   holdRecording(wav, style) -> id     heldEntries()   heldWav(id)   isHeld(id)
//   markHeldCached(id)   bumpHeld(id, error)   releaseHeld(id)   forgetHeld(id)   keepHeldOnDisk(busy)
//   keptOnDisk(id, pendingId)   keptAs(id) -> pending id or undefined
//   diskRefused(what, errorText)   diskAccepted(what)    what: 'recordings' | 'history'
import * as native from '../shared/commands.js';
import { tf, translate } from '../shared/i18n.js';
import { refusalOf } from '../shared/refusals.js';
import { failureText, log } from './log.js';
import { showToast } from './toast.js';
import { wavDurationSec } from './wav-length.js';
import { moveStanding, queued } from './standing-toasts.js';

// id -> { meta, wav }; meta has the fields of a pending_list entry.
const held = new Map();
let sequence = 0;
// The notices shown since the disk last took a write.
const told = new Set();
// Held id -> the pending id of the queue entry the native side made of it.
const kept = new Map();

// The native copy follows the page's; a failure leaves the page's alone.
function copyToNative(id, wav, style) {
  native.pendingHold(id, wav, style).catch((e) => log(`pending_hold failed: ${failureText(e)}`));
}

function dropNativeCopy(id) {
  native.pendingUnhold(id).catch((e) => log(`pending_unhold failed: ${failureText(e)}`));
}

const NOTICES = {
  recordings: ['toast_disk_recordings_title', 'toast_disk_recordings_msg'],
  history: ['toast_disk_history_title', 'toast_disk_history_msg'],
};

// The kinds of a refused write the user is told in words of their own.
const CAUSES = {
  no_space: 'disk_cause_no_space',
  disk_quota: 'disk_cause_quota',
  read_only: 'disk_cause_read_only',
  disk_io: 'disk_cause_io',
};

/** Why the disk refused, in the interface language; the error itself when it is no known cause. */
export function diskCause(errorText) {
  const text = String(errorText ?? '');
  const key = CAUSES[refusalOf(text)];
  return key ? translate(key) : text;
}

/** Tells the user that `what` cannot be kept on disk, once until diskAccepted(what). */
export function diskRefused(what, errorText) {
  if (told.has(what)) return;
  told.add(what);
  const [title, message] = NOTICES[what];
  showToast({ kind: 'warn', title: translate(title), message: tf(message, { cause: diskCause(errorText) }), durationMs: null });
}

/** The disk took a write of `what` again: a later refusal is told again. */
export function diskAccepted(what) {
  told.delete(what);
}

/** Holds a recording that could not be staged; answers its id. */
export function holdRecording(wav, style) {
  const now = Date.now();
  const id = `memory-${now}-${++sequence}`;
  held.set(id, {
    wav,
    meta: {
      id,
      style,
      created_at: now,
      retry_count: 0,
      last_tried_at: null,
      last_error: null,
      wav_bytes: wav?.length ?? 0,
      status: 'pending',
      duration_seconds: wav ? wavDurationSec(wav) : null,
      target_window: null,
    },
  });
  copyToNative(id, wav, style);
  return id;
}

export const isHeld = (id) => held.has(id);

/** The held recordings as queue entries, oldest first. */
export function heldEntries() {
  return [...held.values()].map(({ meta }) => ({ ...meta }));
}

export function heldWav(id) {
  return held.get(id)?.wav;
}

export function markHeldCached(id) {
  const h = held.get(id);
  if (h) h.meta.status = 'cached';
}

export function bumpHeld(id, error) {
  const h = held.get(id);
  if (!h) return;
  h.meta.retry_count += 1;
  h.meta.last_tried_at = Date.now();
  h.meta.last_error = [...String(error)].slice(0, 120).join('');
}

/** Forgets a held recording that the queue on disk holds now. */
export function forgetHeld(id) {
  if (held.delete(id)) dropNativeCopy(id);
}

/**
 * The native side kept the held recording `id` on disk as `pendingId` (a
 * quit that asks first): the page holds it no longer, and what it would do
 * with it goes to the queue entry (keptAs). The queue entry is cached as
 * the held one was.
 */
export async function keptOnDisk(id, pendingId) {
  const h = held.get(id);
  if (!h) return;
  held.delete(id);
  kept.set(id, pendingId);
  moveStanding(queued(id), queued(pendingId));
  diskAccepted('recordings');
  log(`held recording ${id} kept as pending ${pendingId}`);
  if (h.meta.status === 'cached') {
    try {
      await native.pendingMarkCached(pendingId);
    } catch {
      // It is sent by automatic passes then; it stays queued either way.
    }
  }
}

/** The pending id a held recording became on disk, or undefined. */
export const keptAs = (id) => kept.get(id);

/** Lets go of a delivered recording, and of what its stop left on disk. Never fails. */
export async function releaseHeld(id) {
  const h = held.get(id);
  if (!h) return;
  held.delete(id);
  dropNativeCopy(id);
  try {
    await native.pendingRelease(h.wav);
  } catch (e) {
    log(`pending_release failed: ${failureText(e)}`);
  }
}

/**
 * Moves the held recordings that no one is sending (`busy`) to the queue on
 * disk, oldest first, until the disk refuses one. Never fails.
 */
export async function keepHeldOnDisk(busy) {
  for (const [id, h] of [...held]) {
    if (busy(id)) continue;
    let pendingId;
    try {
      pendingId = await native.pendingSave(h.wav, h.meta.style);
    } catch {
      return;
    }
    held.delete(id);
    dropNativeCopy(id);
    moveStanding(queued(id), queued(pendingId));
    diskAccepted('recordings');
    log(`held recording ${id} kept as pending ${pendingId}`);
    if (h.meta.status === 'cached') {
      try {
        await native.pendingMarkCached(pendingId);
      } catch {
        // It is sent by automatic passes then; it stays queued either way.
      }
    }
  }
}
