// Client of the transcription and account service: the session token, the
// client identity and its headers, plain and authenticated requests, and the
// records of the transcription log.
import { SERVICE_URL } from './build-config.js';
import * as native from '../shared/commands.js';
import { getTranscriptionLang, getUiLang } from '../shared/i18n.js';
import { failureText, log } from './log.js';
import { ServiceError, asNetwork, statusKind } from './errors.js';
import { expire, getSessionToken } from './session.js';

export { getSessionToken, setSessionToken } from './session.js';

const DEVICE_ID_KEY = 'tavrin_device_id';

let clientIdentity = null;

export function getClientIdentity() {
  return clientIdentity;
}

/** Printable ASCII only, trimmed, at most 80 characters. */
export function sanitise(value) {
  return String(value ?? '')
    .replace(/[^\x20-\x7E]/g, '')
    .trim()
    .slice(0, 80);
}

function deviceId() {
  let id = null;
  try {
    id = localStorage.getItem(DEVICE_ID_KEY);
  } catch {
    id = null;
  }
  if (!id) {
    id = crypto.randomUUID();
    try {
      localStorage.setItem(DEVICE_ID_KEY, id);
    } catch {
      // Lives for this page load only.
    }
  }
  return id;
}

/** Builds the client identity from client_meta; once per page load. */
export async function loadClientIdentity() {
  let meta;
  try {
    meta = await native.clientMeta();
  } catch (e) {
    log(`client meta unavailable: ${failureText(e).slice(0, 60)}`);
    return;
  }
  const identity = {
    app_version: sanitise(meta?.app_version),
    platform: sanitise(meta?.platform),
    arch: sanitise(meta?.arch),
    os_version: sanitise(meta?.os_version),
    device_model: sanitise(meta?.device_model),
    device_id: sanitise(deviceId()),
    locale: sanitise(globalThis.navigator?.language),
  };
  clientIdentity = identity;
  const model = identity.device_model ? ` ${identity.device_model}` : '';
  log(`client meta: ${identity.app_version} ${identity.platform}/${identity.arch} ${identity.os_version}${model}`);
}

function clientHeaders(headers, id) {
  headers.set('X-App-Version', id.app_version);
  headers.set('X-Platform', id.platform);
  if (id.os_version) headers.set('X-OS-Version', id.os_version);
  if (id.arch) headers.set('X-Arch', id.arch);
  if (id.device_model) headers.set('X-Device-Model', id.device_model);
  headers.set('X-Device-Id', id.device_id);
  if (id.locale) headers.set('X-Locale', id.locale);
  // Texts the service writes for people (such as the quota line) come in the
  // interface language.
  headers.set('Accept-Language', getUiLang());
}

/**
 * A request with the bearer token and the client headers. Rejects with
 * "not signed in" (kind "not-signed-in") without a session; on 401 the session
 * expires (the sign-out it leads to is waited for) and it rejects with
 * "session expired" (kind "session"). The platform's network and abort errors
 * pass through unchanged, marked as kind "network".
 */
export async function authenticatedRequest(path, init = {}) {
  const token = getSessionToken();
  if (!token) throw new ServiceError('not signed in', 'not-signed-in');
  const headers = new Headers(init.headers ?? {});
  headers.set('Authorization', `Bearer ${token}`);
  const identity = clientIdentity;
  if (identity) clientHeaders(headers, identity);
  let response;
  try {
    response = await fetch(SERVICE_URL + path, {
      method: init.method,
      headers,
      body: init.body,
      signal: init.signal,
    });
  } catch (e) {
    throw asNetwork(e);
  }
  if (response.status === 401) {
    log('session expired — please sign in again');
    await expire();
    throw new ServiceError('session expired', 'session', { status: 401 });
  }
  return response;
}

/**
 * A request without client headers or 401 handling. `body` goes as JSON;
 * `bearer` is a token to send in the Authorization header.
 */
export function plainFetch(path, { method = 'POST', body, bearer } = {}) {
  const headers = {};
  const init = { method, headers };
  if (body !== undefined) {
    headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  if (bearer) headers.Authorization = `Bearer ${bearer}`;
  return fetch(SERVICE_URL + path, init);
}

/** The answer body as an object; a body that is not a JSON object counts as {}. */
export async function readJsonObject(response) {
  try {
    const data = await response.json();
    return data !== null && typeof data === 'object' ? data : {};
  } catch {
    return {};
  }
}

/** A plain request and its answer: {ok, status, data}. */
export async function plainRequest(path, options) {
  const response = await plainFetch(path, options);
  const data = await readJsonObject(response);
  return { ok: response.ok, status: response.status, data };
}

/** The error text of a failed plain request: its `error`, else "HTTP <status>". */
export function errorText({ status, data }) {
  const error = data?.error;
  return error != null && error !== '' ? String(error) : `HTTP ${status}`;
}

/**
 * The failure of a failed plain request: its error text, of kind "quota"
 * (402, or the code quota_exceeded) or "status", with its status and code.
 */
export function answerError(answer) {
  const code = typeof answer.data?.error === 'string' ? answer.data.error : undefined;
  return new ServiceError(errorText(answer), statusKind(answer.status, code), { status: answer.status, code });
}

/** The query part that carries the transcription language; empty for "auto". */
export function languageQuery() {
  const lang = getTranscriptionLang();
  return lang === 'auto' ? '' : `&language=${lang}`;
}

/** Appends one record (`ts` first, then the fields, `event` first) to the transcription log. */
export function logTranscriptionEvent(fields) {
  try {
    const { event, ...rest } = fields;
    const entry = JSON.stringify({ ts: new Date().toISOString(), event, ...rest });
    native.appendTranscriptionLog(entry).catch(() => {});
  } catch {
    // Never fails towards the caller.
  }
}
