// The bridge's commands as functions, one for each command of its list
// (bridge.json), named as the command in camel case and taking its arguments
// in the list's order: pendingSave(wav, style) calls `pending_save` with
// { wav, style }. An optional argument left undefined is not sent. Each
// resolves with the command's answer and rejects with its error text.
import { invoke } from '../fw/core.js';

// The arguments under their keys, without those left undefined.
function args(keys, values) {
  const out = {};
  keys.forEach((key, i) => {
    if (values[i] !== undefined) out[key] = values[i];
  });
  return out;
}

/**
 * `get_hotkey`
 * @returns {Promise<string>}
 */
export const getHotkey = () => invoke('get_hotkey');

/**
 * `set_hotkey`
 * @param {string} combo
 * @returns {Promise<null>}
 */
export const setHotkey = (combo) => invoke('set_hotkey', args(['combo'], [combo]));

/**
 * `suspend_hotkey`
 * @returns {Promise<null>}
 */
export const suspendHotkey = () => invoke('suspend_hotkey');

/**
 * `resume_hotkey`
 * @returns {Promise<null>}
 */
export const resumeHotkey = () => invoke('resume_hotkey');

/**
 * `get_hotkey_refusal`
 * @returns {Promise<string | null>}
 */
export const getHotkeyRefusal = () => invoke('get_hotkey_refusal');

/**
 * `set_chip_visible`
 * @param {boolean} visible
 * @returns {Promise<null>}
 */
export const setChipVisible = (visible) => invoke('set_chip_visible', args(['visible'], [visible]));

/**
 * `configure_overlay`
 * @returns {Promise<null>}
 */
export const configureOverlay = () => invoke('configure_overlay');

/**
 * `set_tray_language`
 * @param {string} lang
 * @returns {Promise<null>}
 */
export const setTrayLanguage = (lang) => invoke('set_tray_language', args(['lang'], [lang]));

/**
 * `quit_anyway`
 * @returns {Promise<null>}
 */
export const quitAnyway = () => invoke('quit_anyway');

/**
 * `client_meta`
 * @returns {Promise<object>}
 */
export const clientMeta = () => invoke('client_meta');

/**
 * `is_recording`
 * @returns {Promise<boolean>}
 */
export const isRecording = () => invoke('is_recording');

/**
 * `check_microphone`
 * @returns {Promise<boolean>}
 */
export const checkMicrophone = () => invoke('check_microphone');

/**
 * `start_recording`
 * @param {boolean} [streaming]
 * @returns {Promise<null>}
 */
export const startRecording = (streaming) => invoke('start_recording', args(['streaming'], [streaming]));

/**
 * `stop_recording`
 * @returns {Promise<Uint8Array>}
 */
export const stopRecording = () => invoke('stop_recording');

/**
 * `snapshot_recording`
 * @returns {Promise<Uint8Array>}
 */
export const snapshotRecording = () => invoke('snapshot_recording');

/**
 * `snapshot_recent`
 * @param {number} seconds
 * @returns {Promise<Uint8Array>}
 */
export const snapshotRecent = (seconds) => invoke('snapshot_recent', args(['seconds'], [seconds]));

/**
 * `snapshot_chunk_wav`
 * @param {number} sinceSamples
 * @param {number} [maxWindowSec]
 * @returns {Promise<Array>}
 */
export const snapshotChunkWav = (sinceSamples, maxWindowSec) => invoke('snapshot_chunk_wav', args(['sinceSamples', 'maxWindowSec'], [sinceSamples, maxWindowSec]));

/**
 * `pull_pcm16_chunk`
 * @returns {Promise<Uint8Array>}
 */
export const pullPcm16Chunk = () => invoke('pull_pcm16_chunk');

/**
 * `set_preview_ramp`
 * @param {number} firstTickSec
 * @param {number} fastStepSec
 * @param {number} fastUntilSec
 * @param {number} tickSec
 * @returns {Promise<null>}
 */
export const setPreviewRamp = (firstTickSec, fastStepSec, fastUntilSec, tickSec) => invoke('set_preview_ramp', args(['firstTickSec', 'fastStepSec', 'fastUntilSec', 'tickSec'], [firstTickSec, fastStepSec, fastUntilSec, tickSec]));

/**
 * `set_preview_tick_sec`
 * @param {number} tickSec
 * @returns {Promise<null>}
 */
export const setPreviewTickSec = (tickSec) => invoke('set_preview_tick_sec', args(['tickSec'], [tickSec]));

/**
 * `get_style`
 * @returns {Promise<string>}
 */
export const getStyle = () => invoke('get_style');

/**
 * `set_style`
 * @param {string} style
 * @returns {Promise<null>}
 */
export const setStyle = (style) => invoke('set_style', args(['style'], [style]));

/**
 * `get_auth_token`
 * @returns {Promise<string | null>}
 */
export const getAuthToken = () => invoke('get_auth_token');

/**
 * `get_auth_email`
 * @returns {Promise<string | null>}
 */
export const getAuthEmail = () => invoke('get_auth_email');

/**
 * `set_auth_session`
 * @param {string} token
 * @param {string} email
 * @returns {Promise<null>}
 */
export const setAuthSession = (token, email) => invoke('set_auth_session', args(['token', 'email'], [token, email]));

/**
 * `clear_auth_session`
 * @returns {Promise<null>}
 */
export const clearAuthSession = () => invoke('clear_auth_session');

/**
 * `history_list`
 * @returns {Promise<Array<object>>}
 */
export const historyList = () => invoke('history_list');

/**
 * `history_append`
 * @param {object} entry
 * @returns {Promise<null>}
 */
export const historyAppend = (entry) => invoke('history_append', args(['entry'], [entry]));

/**
 * `history_delete`
 * @param {string} id
 * @returns {Promise<null>}
 */
export const historyDelete = (id) => invoke('history_delete', args(['id'], [id]));

/**
 * `history_clear`
 * @returns {Promise<null>}
 */
export const historyClear = () => invoke('history_clear');

/**
 * `pending_save`
 * @param {Uint8Array} wav
 * @param {string} style
 * @returns {Promise<string>}
 */
export const pendingSave = (wav, style) => invoke('pending_save', args(['wav', 'style'], [wav, style]));

/**
 * `pending_list`
 * @returns {Promise<Array<object>>}
 */
export const pendingList = () => invoke('pending_list');

/**
 * `pending_load`
 * @param {string} id
 * @returns {Promise<Uint8Array>}
 */
export const pendingLoad = (id) => invoke('pending_load', args(['id'], [id]));

/**
 * `pending_discard`
 * @param {string} id
 * @returns {Promise<null>}
 */
export const pendingDiscard = (id) => invoke('pending_discard', args(['id'], [id]));

/**
 * `pending_release`
 * @param {Uint8Array} wav
 * @returns {Promise<null>}
 */
export const pendingRelease = (wav) => invoke('pending_release', args(['wav'], [wav]));

/**
 * `pending_hold`
 * @param {string} id
 * @param {Uint8Array} wav
 * @param {string} style
 * @returns {Promise<null>}
 */
export const pendingHold = (id, wav, style) => invoke('pending_hold', args(['id', 'wav', 'style'], [id, wav, style]));

/**
 * `pending_unhold`
 * @param {string} id
 * @returns {Promise<null>}
 */
export const pendingUnhold = (id) => invoke('pending_unhold', args(['id'], [id]));

/**
 * `pending_bump_retry`
 * @param {string} id
 * @param {string} error
 * @returns {Promise<null>}
 */
export const pendingBumpRetry = (id, error) => invoke('pending_bump_retry', args(['id', 'error'], [id, error]));

/**
 * `pending_mark_cached`
 * @param {string} id
 * @returns {Promise<null>}
 */
export const pendingMarkCached = (id) => invoke('pending_mark_cached', args(['id'], [id]));

/**
 * `pending_update_stage`
 * @param {string} id
 * @param {string} failedStage
 * @param {string | null} [rawTranscript]
 * @param {string | null} [normalizedText]
 * @returns {Promise<null>}
 */
export const pendingUpdateStage = (id, failedStage, rawTranscript, normalizedText) => invoke('pending_update_stage', args(['id', 'failedStage', 'rawTranscript', 'normalizedText'], [id, failedStage, rawTranscript, normalizedText]));

/**
 * `pending_update_initial_meta`
 * @param {string} id
 * @param {number} durationSeconds
 * @param {string} targetWindow
 * @returns {Promise<null>}
 */
export const pendingUpdateInitialMeta = (id, durationSeconds, targetWindow) => invoke('pending_update_initial_meta', args(['id', 'durationSeconds', 'targetWindow'], [id, durationSeconds, targetWindow]));

/**
 * `append_transcription_log`
 * @param {string} entry
 * @returns {Promise<null>}
 */
export const appendTranscriptionLog = (entry) => invoke('append_transcription_log', args(['entry'], [entry]));

/**
 * `capture_target`
 * @param {string} requestId
 * @returns {Promise<object>}
 */
export const captureTarget = (requestId) => invoke('capture_target', args(['requestId'], [requestId]));

/**
 * `cancel_target`
 * @param {string} requestId
 * @returns {Promise<null>}
 */
export const cancelTarget = (requestId) => invoke('cancel_target', args(['requestId'], [requestId]));

/**
 * `direct_insert_to_target`
 * @param {string} requestId
 * @param {string} text
 * @returns {Promise<object>}
 */
export const directInsertToTarget = (requestId, text) => invoke('direct_insert_to_target', args(['requestId', 'text'], [requestId, text]));

/**
 * `check_accessibility`
 * @returns {Promise<boolean>}
 */
export const checkAccessibility = () => invoke('check_accessibility');

/**
 * `request_accessibility`
 * @returns {Promise<boolean>}
 */
export const requestAccessibility = () => invoke('request_accessibility');

/**
 * `paste`
 * @param {string} text
 * @returns {Promise<null>}
 */
export const paste = (text) => invoke('paste', args(['text'], [text]));

/**
 * `clipboard_set`
 * @param {string} text
 * @returns {Promise<null>}
 */
export const clipboardSet = (text) => invoke('clipboard_set', args(['text'], [text]));
