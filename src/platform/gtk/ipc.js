// The page side of the command bridge, run ahead of every page's scripts.
//
// invoke(name, args) posts "name\nJSON(args)" to the native handler `tavrin`
// and settles with its reply: "1" + answer JSON (resolved with the parsed
// value) or "0" + error text (rejected with that string). Large byte arrays
// (arrays of integers 0..255) travel as Base64 text in both directions and
// are plain arrays again on arrival.
// addListener/removeListener keep the page's own event listeners; the native
// side delivers events by calling dispatch(event, payload).
(function () {
  'use strict';
  if (window.__TAVRIN_IPC__) return;

  const messageHandlers = window.webkit && window.webkit.messageHandlers;
  const channel = messageHandlers && messageHandlers.tavrin;
  const listeners = new Map(); // id -> { event, fn }
  let nextId = 1;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  const BINARY_MIN = 65536;

  function isByteArray(v) {
    if (!Array.isArray(v) || v.length < BINARY_MIN) return false;
    for (let i = 0; i < v.length; i++) {
      const x = v[i];
      if ((x & 255) !== x) return false;
    }
    return true;
  }

  function bytesFromBase64(text) {
    // slice() of a typed array is the quickest way to a plain array here.
    if (typeof Uint8Array.fromBase64 === 'function')
      return Array.prototype.slice.call(Uint8Array.fromBase64(text));
    const binary = atob(text);
    const out = new Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  function base64FromBytes(bytes) {
    const u8 = Uint8Array.from(bytes);
    if (typeof u8.toBase64 === 'function') return u8.toBase64();
    let binary = '';
    for (let i = 0; i < u8.length; i += 32768)
      binary += String.fromCharCode.apply(null, u8.subarray(i, i + 32768));
    return btoa(binary);
  }

  // The message for a call: its text alone, or with its large byte arrays
  // taken out of the JSON text and sent beside it.
  function message(name, args) {
    let rest = args;
    let keys = null;
    let blobs = null;
    if (args !== null && typeof args === 'object' && !Array.isArray(args)) {
      for (const k of Object.keys(args)) {
        if (!isByteArray(args[k])) continue;
        if (keys === null) {
          keys = [];
          blobs = [];
          rest = Object.assign({}, args);
        }
        keys.push(k);
        blobs.push(base64FromBytes(args[k]));
        delete rest[k];
      }
    }
    const text = JSON.stringify(rest);
    if (text === undefined) throw new TypeError('not serialisable');
    const call = name + '\n' + text;
    return keys === null ? call : { call, keys, blobs };
  }

  function invoke(name, args) {
    if (typeof name !== 'string' || name.length === 0 || name.includes('\n'))
      return Promise.reject('bridge: invalid command name');
    if (!channel) return Promise.reject('bridge: unavailable');
    let msg;
    try {
      msg = message(name, args ?? {});
    } catch (e) {
      return Promise.reject('bridge: arguments are not serialisable: ' + errorText(e));
    }
    let sent;
    try {
      sent = channel.postMessage(msg);
    } catch (e) {
      return Promise.reject('bridge: ' + errorText(e));
    }
    return Promise.resolve(sent).then(
      (reply) => {
        if (typeof reply !== 'string' || reply.length === 0) throw 'bridge: malformed reply';
        const kind = reply.charCodeAt(0);
        if (kind === 0x31 /* "1" */) return JSON.parse(reply.slice(1));
        if (kind === 0x32 /* "2" */) return bytesFromBase64(reply.slice(1));
        throw reply.slice(1);
      },
      (e) => {
        throw 'bridge: ' + errorText(e);
      },
    );
  }

  function addListener(event, fn) {
    if (typeof fn !== 'function') throw new TypeError('listener must be a function');
    const id = nextId++;
    listeners.set(id, { event: String(event), fn });
    return id;
  }

  function removeListener(id) {
    return listeners.delete(id);
  }

  function dispatch(event, payload) {
    // Listeners added by a handler wait for the next event; removed ones are
    // not called any more.
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event || !listeners.has(id)) continue;
      try {
        entry.fn(payload);
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  }

  Object.defineProperty(window, '__TAVRIN_IPC__', {
    value: Object.freeze({ invoke, addListener, removeListener, dispatch }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
