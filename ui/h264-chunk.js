// Framing of H.264 access units on the "h264" data channel: the sender cuts a unit into
// messages that fit the connection's largest message, the receiver puts them back together.
// Each message is a 13-byte big-endian header {kind u8, seq u32, offset u32, total u32} and a
// payload.

const HEADER = 13;
const KIND_FIRST = 1;
const KIND_MORE = 2;
const DEFAULT_MAX_MESSAGE = 16000;
const MAX_MESSAGE_CAP = 60000;
const REASM_TIMEOUT_MS = 3000;
const REASM_MAX_PENDING = 64;
// The receiver allocates a unit's declared size up front; a larger claim is refused rather
// than letting a peer make the page allocate without bound. A key frame at 1080p and the
// highest bitrate the host asks for is well under a megabyte.
const MAX_UNIT_BYTES = 8 * 1024 * 1024;

// Largest message to send on the connection. A reported size that cannot even hold a header
// (0, negative, not a number) counts as not reported; Infinity is capped like any other.
function maxMessageSize(pc) {
  const reported = pc && pc.sctp ? pc.sctp.maxMessageSize : undefined;
  const usable = typeof reported === 'number' && reported > HEADER;
  return Math.min(usable ? reported : DEFAULT_MAX_MESSAGE, MAX_MESSAGE_CAP);
}

function header(kind, seq, offset, total) {
  const msg = new Uint8Array(HEADER);
  const view = new DataView(msg.buffer);
  view.setUint8(0, kind);
  view.setUint32(1, seq >>> 0);
  view.setUint32(5, offset >>> 0);
  view.setUint32(9, total >>> 0);
  return msg;
}

// The messages of one unit (Uint8Array) under sequence number `seq`, in send order.
function split(unit, seq, maxMessage) {
  const total = unit.byteLength;
  if (total === 0) return [];
  const room = maxMessage - HEADER;
  const messages = [];
  for (let offset = 0; offset < total; offset += room) {
    const payload = unit.subarray(offset, Math.min(total, offset + room));
    const msg = new Uint8Array(HEADER + payload.byteLength);
    msg.set(header(offset === 0 ? KIND_FIRST : KIND_MORE, seq, offset, total), 0);
    msg.set(payload, HEADER);
    messages.push(msg);
  }
  return messages;
}

// Sends one unit on a channel. A failed send abandons the rest of the unit; returns whether
// every message went out.
function sendUnit(channel, unit, seq, maxMessage) {
  for (const msg of split(unit, seq, maxMessage)) {
    try {
      channel.send(msg);
    } catch (e) {
      console.error('[M1] H.264 分块发送失败：', e);
      return false;
    }
  }
  return true;
}

function bytesOf(data) {
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (Object.prototype.toString.call(data) === '[object ArrayBuffer]') return new Uint8Array(data);
  throw new TypeError('H264Chunk: not binary data');
}

// Bit sets over the bytes of a unit, one bit a byte in 32-bit words: a range [from, to) is
// tested and marked a word at a time.
const highBits = (lo) => (0xffffffff << lo) >>> 0; // bits lo..31
const lowBits = (hi) => (hi === 31 ? 0xffffffff : ((1 << (hi + 1)) - 1) >>> 0); // bits 0..hi

function anyMarked(bits, from, to) {
  const first = from >>> 5;
  const last = (to - 1) >>> 5;
  if (first === last) return (bits[first] & highBits(from & 31) & lowBits((to - 1) & 31)) !== 0;
  if ((bits[first] & highBits(from & 31)) !== 0) return true;
  for (let w = first + 1; w < last; w++) if (bits[w] !== 0) return true;
  return (bits[last] & lowBits((to - 1) & 31)) !== 0;
}

function mark(bits, from, to) {
  const first = from >>> 5;
  const last = (to - 1) >>> 5;
  if (first === last) {
    bits[first] |= highBits(from & 31) & lowBits((to - 1) & 31);
    return;
  }
  bits[first] |= highBits(from & 31);
  bits.fill(0xffffffff, first + 1, last);
  bits[last] |= lowBits((to - 1) & 31);
}

// Reassembly of units from messages in any order. Each complete unit goes to `onUnit` as one
// Uint8Array. Incomplete units are dropped when older than `timeoutMs`, and the lowest
// sequence numbers go first when more than `maxPending` are incomplete. The first chunk stored
// at an offset wins; repeats are ignored. A unit is complete when its chunks cover every byte:
// a chunk that overlaps bytes already stored from another offset, or that states another total
// for the unit, cannot come from an honest sender and is dropped, so a unit with holes is
// never passed on as whole.
function createReassembler({
  onUnit,
  now,
  timeoutMs = REASM_TIMEOUT_MS,
  maxPending = REASM_MAX_PENDING,
  maxUnitBytes = MAX_UNIT_BYTES,
}) {
  // seq -> {total, got, data, stored, t0}; `stored` has a bit for each byte already written, so
  // that a chunk costs the same whatever its place and however many came before it (a peer may
  // send a unit a byte at a time, in any order).
  const records = new Map();

  function sweep() {
    const t = now();
    let remaining = records.size;
    const seqs = Array.from(records.keys()).sort((a, b) => a - b);
    for (const seq of seqs) {
      const r = records.get(seq);
      if (t - r.t0 > timeoutMs || remaining > maxPending) {
        records.delete(seq);
        remaining -= 1;
      }
    }
  }

  function push(data) {
    try {
      const bytes = bytesOf(data);
      if (bytes.byteLength < HEADER) return;
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const seq = view.getUint32(1);
      const offset = view.getUint32(5);
      const total = view.getUint32(9);
      if (total === 0 || offset >= total || total > maxUnitBytes) return;
      const payload = bytes.subarray(HEADER, HEADER + Math.min(bytes.byteLength - HEADER, total - offset));
      if (payload.byteLength === 0) return;
      let r = records.get(seq);
      if (!r) {
        r = { total, got: 0, data: new Uint8Array(total), stored: new Uint32Array(Math.ceil(total / 32)), t0: now() };
        records.set(seq, r);
        sweep();
        if (!records.has(seq)) return;
      }
      if (total !== r.total) return;
      const end = offset + payload.byteLength;
      // A repeat of a stored chunk, or a chunk over bytes stored from another, changes nothing.
      if (anyMarked(r.stored, offset, end)) return;
      mark(r.stored, offset, end);
      r.data.set(payload, offset);
      r.got += payload.byteLength;
      if (r.got >= r.total) {
        records.delete(seq);
        onUnit(r.data);
      }
    } catch (e) {
      console.error('[M1] H.264 分块重组失败：', e);
    }
  }

  return {
    push,
    reset: () => records.clear(),
    get pending() {
      return records.size;
    },
  };
}

export {
  HEADER,
  KIND_FIRST,
  KIND_MORE,
  MAX_UNIT_BYTES,
  maxMessageSize,
  split,
  sendUnit,
  createReassembler,
};
