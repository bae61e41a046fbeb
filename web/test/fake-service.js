// A scripted stand-in for the service behind `fetch`: records each request
// and answers by "METHOD /path" from the routes given.
import { vi } from 'vitest';

export const SERVICE = 'https://svc.test';

export function installFakeService(routes = {}) {
  const requests = [];
  const fetchFn = vi.fn(async (url, init = {}) => {
    const u = new URL(url);
    const headers = new Headers(init.headers);
    const request = {
      url: String(url),
      method: init.method ?? 'GET',
      path: u.pathname + u.search,
      headers,
      body: typeof init.body === 'string' ? JSON.parse(init.body) : init.body,
      signal: init.signal,
      /** A multipart body (bytes, their boundary in the Content-Type) read as FormData. */
      form: async () => new Response(init.body, { headers: { 'content-type': headers.get('content-type') } }).formData(),
    };
    requests.push(request);
    const route = routes[`${request.method} ${u.pathname}`];
    const answer = typeof route === 'function' ? await route(request) : route;
    if (answer === undefined) return new Response('{"error":"not found"}', { status: 404 });
    if (answer instanceof Error) throw answer;
    if (answer instanceof Response) return answer;
    const body = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body ?? {});
    return new Response(body, { status: answer.status ?? 200 });
  });
  vi.stubGlobal('fetch', fetchFn);
  return {
    requests,
    routes,
    /** Requests to `path` (without query), in order. */
    to(path) {
      return requests.filter((r) => new URL(r.url).pathname === path);
    },
  };
}

/** A promise with its resolve handle, to hold an answer back. */
export function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

/** An abort error as fetch raises it. */
function abortError(signal) {
  return signal?.reason ?? new DOMException('Fetch is aborted', 'AbortError');
}

/**
 * A streamed answer fed piece by piece (text is sent as UTF-8). Aborting
 * `signal` errors the body as fetch does; `cancelled` tells whether the
 * reader cancelled it.
 */
export function streamedAnswer(signal, { status = 200 } = {}) {
  let controller;
  const encoder = new TextEncoder();
  const handle = {
    cancelled: false,
    push(piece) {
      controller.enqueue(typeof piece === 'string' ? encoder.encode(piece) : piece);
    },
    end() {
      controller.close();
    },
    fail(error) {
      controller.error(error);
    },
  };
  const stream = new ReadableStream({
    start(c) {
      controller = c;
    },
    cancel() {
      handle.cancelled = true;
    },
  });
  signal?.addEventListener('abort', () => {
    try {
      controller.error(abortError(signal));
    } catch {
      // Already closed.
    }
  });
  handle.response = new Response(stream, { status });
  return handle;
}

/** An answer that never comes: rejects with the abort error once `signal` aborts. */
export function untilAborted(signal) {
  return new Promise((_, reject) => {
    if (signal?.aborted) reject(abortError(signal));
    signal?.addEventListener('abort', () => reject(abortError(signal)));
  });
}
