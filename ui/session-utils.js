// Pure helpers shared by the host page and the viewer page: signaling addresses, backoff, the
// ICE server list, message sizes and the host's pointer-move coalescing. No DOM and no network
// here, so node's test runner imports it as it is.

import { errorText } from './values.js';

const HEARTBEAT_MS = 15000;
const RECONNECT_BASE_MS = 1000;
const RECONNECT_MAX_MS = 10000;
// Credentials without a stated lifetime are treated as good for this long.
const DEFAULT_ICE_LIFETIME_MS = 10 * 60 * 1000;

// The socket base: the first "http" becomes "ws", so https -> wss and http -> ws.
function toWsBase(base) {
  return String(base).replace('http', 'ws');
}

function signalSocketUrl(base, code, role) {
  return `${toWsBase(base)}/ws?room=${encodeURIComponent(code)}&role=${role}`;
}

// The address as it may be shown or logged: the room value hidden.
function maskRoom(url) {
  return String(url).replace(/room=[^&]*/, 'room=******');
}

// Delay before reconnect attempt n (1-based): 1, 2, 4, 8 s, then 10 s for every later one.
function reconnectDelay(n) {
  return Math.min(RECONNECT_BASE_MS * 2 ** Math.max(0, n - 1), RECONNECT_MAX_MS);
}

// The host runs its network self-check beside attempts 3, 8, 13, ...
function selfCheckDue(n) {
  return n === 3 || (n > 3 && (n - 3) % 5 === 0);
}

function fallbackIce(stunHost) {
  return [{ urls: `stun:${stunHost}:3478` }];
}

// The ICE server list from the `iceServers` value of a credentials answer. `kind` tells how it
// was obtained: "ok", "missing" (no usable value) or "empty" (an empty list); the last two
// give the fallback list.
function normalizeIceServers(value, fallback) {
  let list = null;
  if (Array.isArray(value)) list = value.slice();
  else if (value !== null && typeof value === 'object') list = [value];
  if (list === null) return { servers: fallback.slice(), kind: 'missing' };
  if (list.length === 0) return { servers: fallback.slice(), kind: 'empty' };
  return { servers: list, kind: 'ok' };
}

// The ICE server list from the body text of a 2xx credentials answer. Adds `answer` (the parsed
// body) and, for a body that is not JSON, kind "bad-json" with the parse `error`.
function iceServersFromBody(text, fallback) {
  let answer;
  try {
    answer = JSON.parse(text);
  } catch (e) {
    return { servers: fallback.slice(), kind: 'bad-json', answer: null, error: errorText(e) };
  }
  const value = answer !== null && typeof answer === 'object' ? answer.iceServers : undefined;
  return { ...normalizeIceServers(value, fallback), answer };
}

// How long the credentials of an answer stay usable: its `ttl` in seconds when it states one.
function iceLifetimeMs(answer) {
  const ttl = answer && typeof answer === 'object' ? Number(answer.ttl) : NaN;
  return Number.isFinite(ttl) && ttl > 0 ? ttl * 1000 : DEFAULT_ICE_LIFETIME_MS;
}



// Closes a socket, peer connection or the like; a failure to close only goes to the console.
function closeQuietly(thing, what) {
  try {
    thing.close();
  } catch (e) {
    console.warn(what, e);
  }
}

// Largest message a peer connection's channels may carry: what its SCTP transport reports, or
// 65536 bytes (what every peer takes) while it reports nothing usable.
const DEFAULT_MAX_MESSAGE_BYTES = 65536;

function maxMessageBytes(pc) {
  const reported = pc && pc.sctp ? pc.sctp.maxMessageSize : undefined;
  return typeof reported === 'number' && reported > 0 ? reported : DEFAULT_MAX_MESSAGE_BYTES;
}

// Size of a channel message on the wire: UTF-8 bytes of a text, bytes of binary data.
function messageBytes(data) {
  if (typeof data === 'string') return new TextEncoder().encode(data).byteLength;
  if (data && typeof data.byteLength === 'number') return data.byteLength;
  if (data && typeof data.size === 'number') return data.size;
  return 0;
}

// Makes `channel.send` refuse a message above `maxBytes()` by throwing, as a send that fails
// does, instead of passing it on: an over-large message closes the channel at this end only,
// and the peer would go on holding whatever input it was given.
function limitMessageSize(channel, maxBytes) {
  const send = channel.send;
  channel.send = function (data) {
    const max = maxBytes();
    // A UTF-16 code unit is at most 3 bytes of UTF-8: short texts need no counting.
    const size = typeof data === 'string' && data.length * 3 <= max ? 0 : messageBytes(data);
    if (size > max) throw new Error(`消息 ${size} 字节，超过连接允许的最大 ${max} 字节，未发送`);
    return send.call(this, data);
  };
  return channel;
}

// Adds remote ICE candidates to a peer connection one at a time, in list order. A candidate
// that fails goes to `onFailure` (with the error) and the rest are still added.
async function addCandidates(pc, candidates, onFailure) {
  for (const c of candidates) {
    try {
      await pc.addIceCandidate(c);
    } catch (e) {
      onFailure(e);
    }
  }
}

// The host's sender bitrate cap for a round-trip time.
function adaptiveCapForRtt(rttMs, maxBitrate) {
  if (rttMs < 30) return maxBitrate;
  if (rttMs <= 100) return Math.min(4000000, maxBitrate);
  return Math.min(2500000, maxBitrate);
}

// The viewer's link quality from RTT (ms) and frames per second; null means unknown.
function hudQuality(rtt, fps) {
  const known = (v) => typeof v === 'number' && Number.isFinite(v);
  if (known(rtt) && rtt < 50 && known(fps) && fps >= 20) return 'good';
  if (known(rtt) && rtt < 150 && known(fps) && fps >= 10) return 'fair';
  return 'poor';
}

// Forwards at most one pointer move per `intervalMs`, newest position wins. `move` takes a new
// position, `flush` forwards the pending one now (the host calls it before clicks and wheel
// steps), `reset` forgets it. The clock and timers are passed in so tests can run it in
// virtual time.
function createMoveCoalescer({ forward, now, setTimer, clearTimer, intervalMs = 8 }) {
  let pending = null;
  let timer = null;
  let lastForwarded = -Infinity;

  function flush() {
    if (timer !== null) {
      clearTimer(timer);
      timer = null;
    }
    if (pending === null) return;
    const msg = pending;
    pending = null;
    forward(msg);
    lastForwarded = now();
  }

  function move(msg) {
    pending = msg;
    const since = now() - lastForwarded;
    if (since >= intervalMs) flush();
    else if (timer === null) timer = setTimer(flush, intervalMs - since);
  }

  function reset() {
    if (timer !== null) clearTimer(timer);
    timer = null;
    pending = null;
  }

  return { move, flush, reset, hasPending: () => pending !== null };
}

// Runs `fn` once, when `dc` opens; a channel announced to the answering end may already be open
// when it is handed over.
function onOpenOnce(dc, fn) {
  let opened = false;
  const once = () => {
    if (opened) return;
    opened = true;
    fn();
  };
  dc.onopen = once;
  if (dc.readyState === 'open') queueMicrotask(once);
}

export {
  onOpenOnce,
  HEARTBEAT_MS,
  DEFAULT_ICE_LIFETIME_MS,
  toWsBase,
  signalSocketUrl,
  maskRoom,
  reconnectDelay,
  selfCheckDue,
  fallbackIce,
  normalizeIceServers,
  iceServersFromBody,
  iceLifetimeMs,
  closeQuietly,
  DEFAULT_MAX_MESSAGE_BYTES,
  maxMessageBytes,
  messageBytes,
  limitMessageSize,
  addCandidates,
  adaptiveCapForRtt,
  hudQuality,
  createMoveCoalescer,
};
