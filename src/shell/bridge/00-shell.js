// window.shell: the page side of the native bridge.
//
// Commands and shell operations travel over Qt WebChannel (the `shellBridge` object); each call
// carries this document's random id so that answers meant for an earlier document of the same
// window are never taken for ours. Binary channels are long-polled from our own scheme with
// XMLHttpRequest: one answer holds every frame queued since the last poll (a lone frame as it is,
// several as a 4-byte little-endian length and the bytes each, as its content type says), and each
// frame is handed over as one Uint8Array of its own.
//
// The shell injects this script after Qt's web channel client, inside a function that runs only
// in the top frame of our own pages; `QWebChannel` comes from there.
(function () {
  'use strict';
  if (typeof QWebChannel !== 'function' || Object.prototype.hasOwnProperty.call(window, 'shell')) return;
  const WebChannel = QWebChannel;

  const randomId = () =>
    Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');

  const documentId = randomId();
  const pollBase = `${location.protocol}//${location.host}/__shell/channel/`;
  const pending = new Map(); // call id -> {resolve, reject}
  const waiting = []; // calls made before the web channel was ready
  const listeners = new Map(); // event name -> Set of handlers
  let bridge = null;
  let nextCall = 1;

  // Typed arrays travel as arrays of numbers in command arguments (never for channel frames).
  const replacer = (key, value) => {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) return Array.from(value);
    return value;
  };

  // Strings this long (file data above all) travel beside the JSON text, each named in it by a
  // placeholder object, so the native side takes them as they are instead of lexing them.
  const BULK_CHARS = 64 * 1024;

  function call(kind, name, args) {
    return new Promise((resolve, reject) => {
      let text;
      const bulk = [];
      try {
        text = JSON.stringify(args === undefined ? {} : args, (key, value) => {
          value = replacer(key, value);
          if (typeof value !== 'string' || value.length < BULK_CHARS) return value;
          bulk.push(value);
          return { __shellBulk: bulk.length - 1 };
        });
      } catch (e) {
        reject(`invalid arguments: ${e && e.message ? e.message : e}`);
        return;
      }
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const send = (b) => b.call(id, documentId, kind, name, text === undefined ? '{}' : text, bulk);
      if (bridge) send(bridge);
      else waiting.push(send);
    });
  }

  function onAnswer(doc, id, ok, payload) {
    if (doc !== documentId) return;
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (!ok) {
      p.reject(String(payload));
      return;
    }
    let value;
    try {
      value = JSON.parse(payload);
    } catch (e) {
      p.reject(`invalid answer: ${e.message}`);
      return;
    }
    p.resolve(value);
  }

  function report(error) {
    setTimeout(() => {
      throw error;
    });
  }

  function onEvent(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    let value = null;
    try {
      value = JSON.parse(payload);
    } catch (_) {
      value = null;
    }
    for (const handler of Array.from(handlers)) {
      try {
        handler({ event: name, payload: value });
      } catch (e) {
        report(e);
      }
    }
  }

  function connect() {
    const transport = window.qt && window.qt.webChannelTransport;
    if (!transport) {
      setTimeout(connect, 1);
      return;
    }
    new WebChannel(transport, (channel) => {
      const b = channel.objects.shellBridge;
      b.answered.connect(onAnswer);
      b.eventFired.connect(onEvent);
      // The first message of every document announces it, so the native side drops what the
      // previous document of this window left behind.
      b.call(0, documentId, 'hello', '', '{}', []);
      bridge = b;
      for (const send of waiting.splice(0)) send(b);
    });
  }

  function deliver(channel, frame) {
    if (typeof channel.onmessage !== 'function') return;
    try {
      channel.onmessage(frame);
    } catch (e) {
      report(e);
    }
  }

  // One poll at a time per channel; the next one starts before this answer's frames are handed
  // over, so frames sent meanwhile are already on their way.
  function poll(channel, token, seq) {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', `${pollBase}${token}?n=${seq}`);
    xhr.responseType = 'arraybuffer';
    xhr.onload = () => {
      const type = xhr.getResponseHeader('content-type') || '';
      const body = xhr.response;
      if (!(body instanceof ArrayBuffer) || type.startsWith('application/x-shell-end')) return;
      poll(channel, token, seq + 1);
      if (type.startsWith('application/x-shell-frame')) {
        deliver(channel, new Uint8Array(body));
        return;
      }
      const view = new DataView(body);
      let at = 0;
      while (at + 4 <= body.byteLength) {
        const size = view.getUint32(at, true);
        at += 4;
        deliver(channel, new Uint8Array(body.slice(at, at + size)));
        at += size;
      }
    };
    xhr.send();
  }

  class Channel {
    constructor(onmessage) {
      const token = randomId();
      Object.defineProperty(this, 'id', { value: token, enumerable: true });
      this.onmessage = typeof onmessage === 'function' ? onmessage : null;
      call('channel', 'register', { token }).then(
        () => poll(this, token, 0),
        (e) => report(new Error(`shell channel: ${e}`)),
      );
    }

    toJSON() {
      return { __shellChannel: this.id };
    }
  }

  function dropListener(name, handlers, handler) {
    if (!handlers.delete(handler) || handlers.size > 0 || listeners.get(name) !== handlers) return false;
    listeners.delete(name);
    return true;
  }

  const event = {
    listen(name, handler) {
      name = String(name);
      if (typeof handler !== 'function') return Promise.reject('event handler must be a function');
      let handlers = listeners.get(name);
      if (!handlers) {
        handlers = new Set();
        listeners.set(name, handlers);
      }
      const entry = (e) => handler(e); // one entry per listen, even for the same handler
      handlers.add(entry);
      return call('op', 'event:listen', { event: name }).then(
        () => () => {
          if (dropListener(name, handlers, entry)) call('op', 'event:unlisten', { event: name }).catch(() => {});
        },
        (error) => {
          dropListener(name, handlers, entry);
          throw error;
        },
      );
    },
    emit(name, payload) {
      return call('op', 'event:emit', { event: String(name), payload: payload === undefined ? null : payload }).then(
        () => undefined,
      );
    },
  };

  const op = (operation, args) => call('op', String(operation), args === undefined ? {} : args);

  const shell = Object.freeze({
    invoke: (name, args) => call('invoke', String(name), args),
    Channel,
    event: Object.freeze(event),
    window: Object.freeze({
      close: () => op('window:close'),
      setFullscreen: (on) => op('window:set-fullscreen', { fullscreen: !!on }),
      setAlwaysOnTop: (on) => op('window:set-always-on-top', { alwaysOnTop: !!on }),
      minimize: () => op('window:minimize'),
      show: () => op('window:show'),
      startDragging: () => op('window:start-dragging'),
    }),
    dialog: Object.freeze({
      save: (options) => op('dialog:save', options || {}),
    }),
    op,
  });
  Object.defineProperty(window, 'shell', { value: shell, enumerable: true });

  connect();
})();
