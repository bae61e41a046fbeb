// The page side of the command bridge, run ahead of every page's scripts.
//
// invoke(name, args) posts "name\nJSON(args)" to the native handler `tavrin`
// and settles with its reply: "1" + answer JSON (resolved with the parsed
// value) or "0" + error text (rejected with that string).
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

  function invoke(name, args) {
    if (typeof name !== 'string' || name.length === 0 || name.includes('\n'))
      return Promise.reject('bridge: invalid command name');
    if (!channel) return Promise.reject('bridge: unavailable');
    let text;
    try {
      text = JSON.stringify(args ?? {});
    } catch (e) {
      return Promise.reject('bridge: arguments are not serialisable: ' + errorText(e));
    }
    if (text === undefined) return Promise.reject('bridge: arguments are not serialisable');
    let sent;
    try {
      sent = channel.postMessage(name + '\n' + text);
    } catch (e) {
      return Promise.reject('bridge: ' + errorText(e));
    }
    return Promise.resolve(sent).then(
      (reply) => {
        if (typeof reply !== 'string' || reply.length === 0) throw 'bridge: malformed reply';
        if (reply.charCodeAt(0) === 0x31 /* "1" */) return JSON.parse(reply.slice(1));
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
