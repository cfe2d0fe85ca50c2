// The socket life of the signaling client, shared by the host page and the viewer page: one
// current socket, the heartbeat, the pong watchdog and the reconnect backoff. What a role does on
// each event (statuses, limits, what a close means) comes in as callbacks. The socket class, the
// clock and the timers may be passed in so node's test runner can drive it; by default the page's
// own are used, looked up at each call.

import * as U from './session-utils.js';

// Options:
//   log(text, kind)          the page's log function
//   onOpen(url)              the current socket opened; the attempt count is back at 0
//   onMessage(data)          a message of the current socket
//   onError(why), onClose(code, why)
//                            `why` is null for the current socket and the reason given to
//                            release() for a socket let go on purpose; a socket replaced by
//                            open() reports nothing more. A closing current socket is
//                            forgotten before onClose runs.
//   onCreateFailed(error)    the socket could not even be created
//   onReconnectScheduled(n, code)  after the backoff line of attempt n is logged (optional)
//   onReconnectDue(n)        the delay of attempt n is over
//   pongTimeoutMs, pongTickMs  the watchdog's limit and period (only for startPongWatchdog)
//   WebSocket, timers ({setTimeout, clearTimeout, setInterval, clearInterval}), now()
function createSocket(opts) {
  const { log, onOpen, onMessage, onError, onClose, onCreateFailed, onReconnectDue } = opts;
  const onReconnectScheduled = opts.onReconnectScheduled || (() => {});
  const timers = opts.timers || globalThis;
  const now = opts.now || (() => Date.now());
  const Socket = () => opts.WebSocket || globalThis.WebSocket;

  let ws = null;
  const released = new WeakMap(); // socket let go by release() -> why
  let heartbeatTimer = null;
  let reconnectTimer = null;
  let watchdogTimer = null;
  let attempts = 0;
  let lastPong = 0;

  const isOpen = () => ws !== null && ws.readyState === Socket().OPEN;

  // Whether the message went: nothing is kept for a socket that is not open.
  function send(obj) {
    if (!isOpen()) return false;
    ws.send(JSON.stringify(obj));
    return true;
  }

  // null: the current socket; a text: let go by release(); undefined: replaced, ignored.
  function whyOf(sock) {
    return sock === ws ? null : released.get(sock);
  }

  function open(url) {
    log(`连接信令：${U.maskRoom(url)}`);
    // A socket that is being replaced goes first; its late events are ignored.
    const old = ws;
    ws = null;
    if (old) U.closeQuietly(old, '关闭信令失败');
    let sock;
    try {
      sock = new (Socket())(url);
    } catch (e) {
      onCreateFailed(e);
      return;
    }
    ws = sock;
    sock.onopen = () => {
      if (sock !== ws) return;
      attempts = 0;
      onOpen(url);
    };
    sock.onmessage = (ev) => {
      if (sock === ws) onMessage(ev.data);
    };
    sock.onerror = () => {
      const why = whyOf(sock);
      if (why !== undefined) onError(why);
    };
    sock.onclose = (ev) => {
      const why = whyOf(sock);
      if (why === undefined) return;
      if (why === null) ws = null;
      onClose(ev.code, why);
    };
  }

  // Forgets the current socket and closes it; its error and close still come, with `why`.
  function release(why) {
    const s = ws;
    ws = null;
    if (!s) return;
    released.set(s, why || 'released');
    U.closeQuietly(s, '关闭信令失败');
  }

  // Closes the current socket while it is connecting or open; its close takes the usual path.
  function close() {
    const S = Socket();
    if (ws && (ws.readyState === S.OPEN || ws.readyState === S.CONNECTING)) ws.close();
  }

  function startHeartbeat() {
    stopHeartbeat();
    heartbeatTimer = timers.setInterval(() => send({ type: 'ping' }), U.HEARTBEAT_MS);
  }

  function stopHeartbeat() {
    if (heartbeatTimer !== null) timers.clearInterval(heartbeatTimer);
    heartbeatTimer = null;
  }

  // Counts from now: an open socket that hears no pong for longer than the limit is closed.
  function startPongWatchdog() {
    stopPongWatchdog();
    lastPong = now();
    watchdogTimer = timers.setInterval(() => {
      if (isOpen() && now() - lastPong > opts.pongTimeoutMs) {
        log('心跳 pong 超时，主动重连信令');
        ws.close();
      }
    }, opts.pongTickMs);
  }

  function stopPongWatchdog() {
    if (watchdogTimer !== null) timers.clearInterval(watchdogTimer);
    watchdogTimer = null;
  }

  function clearReconnect() {
    if (reconnectTimer !== null) timers.clearTimeout(reconnectTimer);
    reconnectTimer = null;
  }

  function scheduleReconnect(code) {
    clearReconnect();
    attempts += 1;
    const n = attempts;
    const delay = U.reconnectDelay(n);
    log(`信令连接已断开（code=${code}），${delay / 1000} 秒后自动重连（第 ${n} 次）`, 'warn');
    onReconnectScheduled(n, code);
    reconnectTimer = timers.setTimeout(() => {
      reconnectTimer = null;
      onReconnectDue(n);
    }, delay);
  }

  function stopTimers() {
    stopHeartbeat();
    stopPongWatchdog();
    clearReconnect();
  }

  return {
    open,
    release,
    close,
    send,
    isOpen,
    startHeartbeat,
    stopHeartbeat,
    startPongWatchdog,
    stopPongWatchdog,
    notePong: () => {
      lastPong = now();
    },
    scheduleReconnect,
    clearReconnect,
    stopTimers,
    resetAttempts: () => {
      attempts = 0;
    },
    attempts: () => attempts,
  };
}

export {
  createSocket,
};
