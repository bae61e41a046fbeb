// Failures of the service client and the transcription streams carry their
// kind as fields, so that callers sort them without reading their texts:
//   kind "network"        the connection failed, dropped or was aborted
//   kind "not-signed-in"  no session token; nothing was sent
//   kind "session"        the service refused the token (401)
//   kind "status"         any other non-2xx answer; `status`, `code`, and
//                         `current` and `cap` where the body counts them (the
//                         service's concurrency limit)
//   kind "quota"          a 402 answer or the service's "quota_exceeded"
//   kind "stream"         an "error" object in a streamed answer; `code`
//   kind "recoverable"    result polling reported a recoverable failure; `recoveryId`
//   kind "poll-failed"    result polling gave nothing usable
//   kind "timeout"        nothing usable after the hard time limit
// `code` is the service's error code (the `error` field of a JSON body, or
// the stream's error message). The name stays "Error", so the text form that
// is logged and shown ("Error: " and the message) is unchanged.
import { failureText } from './log.js';

export class ServiceError extends Error {
  constructor(message, kind, fields = {}) {
    super(message);
    // Not enumerable: the error compares and prints as its message.
    for (const [key, value] of Object.entries({ kind, ...fields })) {
      Object.defineProperty(this, key, { value, writable: true, configurable: true });
    }
  }
}

// The fields of a JSON body: its `error` code, and the counts of a limit.
function bodyFields(body) {
  let data;
  try {
    data = JSON.parse(body);
  } catch {
    return {};
  }
  const fields = {};
  if (typeof data?.error === 'string') fields.code = data.error;
  if (typeof data?.current === 'number' && typeof data?.cap === 'number') {
    fields.current = data.current;
    fields.cap = data.cap;
  }
  return fields;
}

/** The kind of a non-2xx answer of `status` whose body names the error `code`. */
export function statusKind(status, code) {
  return status === 402 || code === 'quota_exceeded' ? 'quota' : 'status';
}

/** The failure of a non-2xx answer: "<status>: <body>". */
export function statusError(status, body) {
  const fields = bodyFields(body);
  return new ServiceError(`${status}: ${body}`, statusKind(status, fields.code), { status, code: fields.code, ...fields });
}

/** The failure of an "error" object in a streamed answer. */
export function streamError(message) {
  const text = message == null || message === '' ? 'transcribe error' : String(message);
  const kind = text === 'quota_exceeded' ? 'quota' : 'stream';
  return new ServiceError(text, kind, { code: text });
}

const PLATFORM_NETWORK_NAMES = new Set(['TypeError', 'AbortError', 'TimeoutError', 'NetworkError']);

/**
 * Marks a failure of the web platform's fetch or stream reading as
 * network-type and returns it unchanged otherwise; its name and message stay.
 */
export function asNetwork(e) {
  if (e !== null && typeof e === 'object' && e.kind === undefined && PLATFORM_NETWORK_NAMES.has(e.name)) {
    try {
      Object.defineProperty(e, 'kind', { value: 'network', writable: true, configurable: true });
    } catch {
      // A frozen error keeps no kind; its text still says what it is.
    }
  }
  return e;
}

// Failures without a kind (native command errors, foreign errors) are known
// by these phrases in their text form. "Load failed" is how WebKitGTK's fetch
// reports a refused or dropped connection.
const NETWORK_PHRASES = [
  'Failed to fetch', 'NetworkError', 'ECONNREFUSED', 'ENOTFOUND', 'signal is aborted', 'AbortError',
  'operation was aborted', 'TimeoutError', 'fetch failed', 'stream connection dropped',
  'connection was closed', 'connection closed', 'Load failed',
].map((p) => p.toLowerCase());

/** True when the error text names a network-type failure (any case). */
export function isNetworkError(text) {
  const lower = String(text ?? '').toLowerCase();
  return NETWORK_PHRASES.some((p) => lower.includes(p));
}

/** True for a network-type failure: by its kind, or by its text when it has none. */
export function isNetworkFailure(e) {
  if (e?.kind !== undefined) return e.kind === 'network';
  return isNetworkError(failureText(e));
}
