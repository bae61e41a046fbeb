// The page side of the command bridge, run ahead of every page's scripts.
//
// invoke(name, args, options) posts "name\nJSON(args)" to the native handler
// `tavrin` and settles with its reply: "1" + answer JSON (resolved with the
// parsed value), "2" + answer JSON + "\n" + Base64 bytes or "3" + answer
// JSON + "\n" + the id of a transfer of the page extension (a byte array:
// the whole answer when the JSON is null, else the answer array's first
// item), or "0" + error text (rejected with that string).
// Byte arrays: a Uint8Array argument (top-level key) travels as bytes and
// reaches the command as bytes: through the page extension's
// window.__TAVRIN_BYTES__ when the page has it, else as Base64 text. With
// options.binary, byte answers arrive as Uint8Array; without it they are
// plain arrays of integers 0..255, and large plain byte arrays in the
// arguments travel as Base64 text, to be JSON arrays again on the native
// side.
// addListener/removeListener keep the page's own event listeners; the native
// side delivers events by calling dispatch(event, payload).
// Each change of the document's lang attribute (the pages keep it in the
// interface language) is told to the native side, whose dialogs for
// alert() and confirm() take their buttons' language from it.
(function () {
  'use strict';
  if (window.__TAVRIN_IPC__) return;

  const messageHandlers = window.webkit && window.webkit.messageHandlers;
  const channel = messageHandlers && messageHandlers.tavrin;
  const carrier = window.__TAVRIN_BYTES__; // the page extension's, when it is loaded
  const listeners = new Map(); // id -> { event, fn }
  let nextId = 1;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  const BINARY_MIN = 65536;
  const PIECE = 32768;

  function isByteArray(v) {
    if (!Array.isArray(v) || v.length < BINARY_MIN) return false;
    for (let i = 0; i < v.length; i++) {
      const x = v[i];
      if ((x & 255) !== x) return false;
    }
    return true;
  }

  function bytesFromBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  function base64FromBytes(u8) {
    if (typeof u8.toBase64 === 'function') return u8.toBase64();
    const parts = [];
    for (let i = 0; i < u8.length; i += PIECE)
      parts.push(String.fromCharCode.apply(null, u8.subarray(i, i + PIECE)));
    return btoa(parts.join(''));
  }

  // The message for a call: its text alone, or with its byte arrays taken
  // out of the JSON text and sent beside it.
  function message(name, args, binary) {
    let rest = args;
    const out = { keys: [], blobs: [], byteKeys: [] };
    if (carrier) out.byteIds = [];
    else out.byteBlobs = [];
    if (args !== null && typeof args === 'object' && !Array.isArray(args) && !ArrayBuffer.isView(args)) {
      for (const k of Object.keys(args)) {
        const v = args[k];
        const typed = v instanceof Uint8Array;
        if (!typed && !isByteArray(v)) continue;
        if (rest === args) rest = Object.assign({}, args);
        delete rest[k];
        if (typed) {
          out.byteKeys.push(k);
          if (carrier) out.byteIds.push(carrier.put(v));
          else out.byteBlobs.push(base64FromBytes(v));
        } else {
          out.keys.push(k);
          out.blobs.push(base64FromBytes(Uint8Array.from(v)));
        }
      }
    }
    const text = JSON.stringify(rest);
    if (text === undefined) throw new TypeError('not serialisable');
    const call = name + '\n' + text;
    if (rest === args && !binary) return call;
    out.call = call;
    out.binary = binary;
    if (carrier) out.carrier = true;
    return out;
  }

  // The byte array of a transfer the native side sent ahead of its reply.
  function transferred(id) {
    return new Promise((resolve, reject) => carrier.take(id, resolve, reject));
  }

  // The answer of a reply that names its byte array `bytes`.
  function withBytes(value, bytes) {
    if (value === null) return bytes;
    if (!Array.isArray(value) || value.length === 0) throw 'bridge: malformed reply';
    value[0] = bytes;
    return value;
  }

  function answerOf(reply, binary) {
    if (typeof reply !== 'string' || reply.length === 0) throw 'bridge: malformed reply';
    const kind = reply.charCodeAt(0);
    if (kind === 0x31 /* "1" */) return JSON.parse(reply.slice(1));
    if (kind === 0x32 /* "2" */ || kind === 0x33 /* "3" */) {
      const newline = reply.indexOf('\n');
      if (newline < 0) throw 'bridge: malformed reply';
      const value = JSON.parse(reply.slice(1, newline));
      const rest = reply.slice(newline + 1);
      if (kind === 0x33) {
        if (!carrier) throw 'bridge: malformed reply';
        return transferred(Number(rest)).then((u8) =>
          withBytes(value, binary ? u8 : Array.prototype.slice.call(u8)),
        );
      }
      const decoded = bytesFromBase64(rest);
      return withBytes(value, binary ? decoded : Array.prototype.slice.call(decoded));
    }
    throw reply.slice(1);
  }

  function invoke(name, args, options) {
    if (typeof name !== 'string' || name.length === 0 || name.includes('\n'))
      return Promise.reject('bridge: invalid command name');
    if (!channel) return Promise.reject('bridge: unavailable');
    const binary = options?.binary === true;
    let msg;
    try {
      msg = message(name, args ?? {}, binary);
    } catch (e) {
      return Promise.reject('bridge: arguments are not serialisable: ' + errorText(e));
    }
    let sent;
    try {
      sent = channel.postMessage(msg);
    } catch (e) {
      return Promise.reject('bridge: ' + errorText(e));
    }
    msg = null;
    return Promise.resolve(sent).then(
      (reply) => answerOf(reply, binary),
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

  function followLanguage() {
    const doc = window.document;
    if (!doc || typeof window.MutationObserver !== 'function') return;
    const tell = (records) => {
      const root = doc.documentElement;
      if (!root || !records.some((r) => r.target === root)) return;
      invoke('fw:app.set_dialog_language', { lang: root.lang }).catch(() => {});
    };
    new window.MutationObserver(tell).observe(doc, { subtree: true, attributes: true, attributeFilter: ['lang'] });
  }

  followLanguage();

  Object.defineProperty(window, '__TAVRIN_IPC__', {
    value: Object.freeze({ invoke, addListener, removeListener, dispatch }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
