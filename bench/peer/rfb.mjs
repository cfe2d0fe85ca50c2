// A small RFB 3.8 client for the peer benchmark: it connects to a VNC server on loopback
// without a password, asks for Tight with JPEG, and reads every framebuffer update as fast as
// the server sends them (one incremental request after each update), counting updates,
// rectangles, the pixels they cover and the bytes on the wire. It does not decode pictures: it
// walks each rectangle's encoding far enough to know its length, so every byte is consumed and
// the stream never loses step.
import { createConnection } from 'node:net';

export const ENCODING = {
  raw: 0,
  copyRect: 1,
  tight: 7,
  lastRect: -224,
  // Tight's pseudo-encodings: JPEG quality level 0..9 and zlib compression level 0..9.
  jpegQuality: (level) => -32 + level,
  compressLevel: (level) => -256 + level,
};

// Tight's sub-encodings (the high half of the compression-control byte).
const TIGHT_FILL = 0x08;
const TIGHT_JPEG = 0x09;
const TIGHT_EXPLICIT_FILTER = 0x04;
const FILTER_COPY = 0;
const FILTER_PALETTE = 1;
const FILTER_GRADIENT = 2;
// Below this many bytes Tight sends basic-compression data as it is, without zlib or a length.
const TIGHT_MIN_TO_COMPRESS = 12;

// The pixel format the client asks for: 32 bits, depth 24, little-endian true colour. With it
// Tight sends 3-byte pixels (its TPIXEL).
export const PIXEL_FORMAT = { bitsPerPixel: 32, depth: 24, bigEndian: 0, trueColour: 1, redMax: 255, greenMax: 255, blueMax: 255, redShift: 16, greenShift: 8, blueShift: 0 };

// Bytes of one Tight pixel for a pixel format.
export function tightPixelSize(format) {
  const compact = format.bitsPerPixel === 32 && format.depth === 24 && format.trueColour && format.redMax === 255 && format.greenMax === 255 && format.blueMax === 255;
  return compact ? 3 : format.bitsPerPixel / 8;
}

// Tight's compact length (1 to 3 bytes) at `at`: {value, size}, or null when not all there.
export function compactLength(buf, at) {
  let value = 0;
  for (let i = 0; i < 3; i++) {
    if (at + i >= buf.length) return null;
    const b = buf[at + i];
    if (i === 2) return { value: value | (b << 14), size: 3 };
    value |= (b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return { value, size: i + 1 };
  }
  return null;
}

// The body of one Tight rectangle starting at `at`: {end, kind}, or {need} (the length `buf`
// must reach before more can be said).
function tightBody(buf, at, w, h, tpixel) {
  if (at + 1 > buf.length) return { need: at + 1 };
  const control = buf[at] >> 4;
  let p = at + 1;
  if (control === TIGHT_FILL) return p + tpixel > buf.length ? { need: p + tpixel } : { end: p + tpixel, kind: 'fill' };
  if (control === TIGHT_JPEG) {
    const len = compactLength(buf, p);
    if (!len) return { need: buf.length + 1 };
    return { end: p + len.size + len.value, kind: 'jpeg' };
  }
  if (control > TIGHT_JPEG) throw new Error(`Tight: unknown compression control ${buf[at].toString(16)}`);
  let filter = FILTER_COPY;
  if (control & TIGHT_EXPLICIT_FILTER) {
    if (p + 1 > buf.length) return { need: p + 1 };
    filter = buf[p++];
  }
  let rowBytes = w * tpixel;
  let kind = 'copy';
  if (filter === FILTER_PALETTE) {
    if (p + 1 > buf.length) return { need: p + 1 };
    const colours = buf[p++] + 1;
    if (colours < 2) throw new Error('Tight: a palette of fewer than two colours');
    p += colours * tpixel;
    rowBytes = colours === 2 ? (w + 7) >> 3 : w;
    kind = 'palette';
  } else if (filter === FILTER_GRADIENT) {
    kind = 'gradient';
  } else if (filter !== FILTER_COPY) {
    throw new Error(`Tight: unknown filter ${filter}`);
  }
  const size = rowBytes * h;
  if (size < TIGHT_MIN_TO_COMPRESS) return { end: p + size, kind };
  const len = compactLength(buf, p);
  if (!len) return { need: buf.length + 1 };
  return { end: p + len.size + len.value, kind: `${kind}+zlib` };
}

// One FramebufferUpdate message (type 0) at the start of `buf`. Returns {need} while `buf` is
// too short to say where the message ends, else {end, rects: [{x, y, w, h, encoding, kind}]}.
export function parseFramebufferUpdate(buf, format = PIXEL_FORMAT) {
  if (buf.length < 4) return { need: 4 };
  if (buf[0] !== 0) throw new Error(`not a framebuffer update: message type ${buf[0]}`);
  const count = buf.readUInt16BE(2);
  const tpixel = tightPixelSize(format);
  const bpp = format.bitsPerPixel / 8;
  const rects = [];
  let p = 4;
  for (let i = 0; count === 0xffff || i < count; i++) {
    if (p + 12 > buf.length) return { need: p + 12 };
    const rect = { x: buf.readUInt16BE(p), y: buf.readUInt16BE(p + 2), w: buf.readUInt16BE(p + 4), h: buf.readUInt16BE(p + 6), encoding: buf.readInt32BE(p + 8) };
    p += 12;
    if (rect.encoding === ENCODING.lastRect) break;
    let end;
    if (rect.encoding === ENCODING.raw) {
      end = p + rect.w * rect.h * bpp;
      rect.kind = 'raw';
    } else if (rect.encoding === ENCODING.copyRect) {
      end = p + 4;
      rect.kind = 'copy-rect';
    } else if (rect.encoding === ENCODING.tight) {
      const body = tightBody(buf, p, rect.w, rect.h, tpixel);
      if (body.need !== undefined) return { need: body.need };
      end = body.end;
      rect.kind = body.kind;
    } else {
      throw new Error(`unexpected encoding ${rect.encoding}`);
    }
    if (end > buf.length) return { need: end };
    p = end;
    rects.push(rect);
  }
  return { end: p, rects };
}

// Any other server message at the start of `buf`: {end} or {need}.
function parseOther(buf) {
  switch (buf[0]) {
    case 1: // SetColourMapEntries
      if (buf.length < 6) return { need: 6 };
      return { end: 6 + buf.readUInt16BE(4) * 6 };
    case 2: // Bell
      return { end: 1 };
    case 3: // ServerCutText
      if (buf.length < 8) return { need: 8 };
      return { end: 8 + buf.readUInt32BE(4) };
    default:
      throw new Error(`unknown server message ${buf[0]}`);
  }
}

// Received bytes kept as a list of chunks, joined only when a parse needs them contiguous.
class Incoming {
  constructor() {
    this.chunks = [];
    this.length = 0;
  }
  push(chunk) {
    this.chunks.push(chunk);
    this.length += chunk.length;
  }
  joined() {
    if (this.chunks.length > 1) this.chunks = [Buffer.concat(this.chunks, this.length)];
    return this.chunks[0] ?? Buffer.alloc(0);
  }
  take(n) {
    const b = this.joined();
    this.chunks = n < b.length ? [b.subarray(n)] : [];
    this.length -= n;
    return b.subarray(0, n);
  }
}

export class RfbClient {
  // Connects, shakes hands (RFB 3.8, security None), sets 32-bit pixels and the encodings, and
  // asks for the first (whole) picture.
  static async connect({ host = '127.0.0.1', port, encodings }) {
    const socket = createConnection({ host, port });
    socket.setNoDelay(true);
    await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
    const client = new RfbClient(socket);
    await client.handshake(encodings);
    return client;
  }

  constructor(socket) {
    this.socket = socket;
    this.incoming = new Incoming();
    this.waiter = null;
    this.streaming = false;
    this.stats = { updates: 0, rects: 0, pixels: 0, bytes: 0, kinds: {} };
    this.onUpdate = null;
    socket.on('data', (d) => {
      this.stats.bytes += d.length;
      this.incoming.push(d);
      this.pump();
    });
    socket.on('error', (e) => this.fail(e));
    socket.on('close', () => this.fail(new Error('VNC connection closed')));
  }

  fail(error) {
    this.error ??= error;
    const w = this.waiter;
    this.waiter = null;
    w?.reject(error);
  }

  // During the handshake: resolves with exactly `n` bytes.
  read(n) {
    return new Promise((resolve, reject) => {
      if (this.error) return reject(this.error);
      this.waiter = { n, resolve, reject };
      this.pump();
    });
  }

  pump() {
    if (this.waiter) {
      if (this.incoming.length < this.waiter.n) return;
      const w = this.waiter;
      this.waiter = null;
      w.resolve(Buffer.from(this.incoming.take(w.n)));
      return;
    }
    if (!this.streaming) return;
    try {
      while (this.incoming.length > 0) {
        if (this.need && this.incoming.length < this.need) return;
        const buf = this.incoming.joined();
        const r = buf[0] === 0 ? parseFramebufferUpdate(buf, this.format) : parseOther(buf);
        if (r.need !== undefined || r.end > buf.length) {
          this.need = r.need ?? r.end;
          return;
        }
        this.need = 0;
        this.incoming.take(r.end);
        if (r.rects) this.updated(r.rects);
      }
    } catch (e) {
      this.socket.destroy();
      this.fail(e);
    }
  }

  updated(rects) {
    // The next request goes out at once: the server sends the next update as soon as it has one.
    this.request(true);
    const s = this.stats;
    s.updates += 1;
    s.rects += rects.length;
    for (const r of rects) {
      s.pixels += r.w * r.h;
      s.kinds[r.kind] = (s.kinds[r.kind] ?? 0) + 1;
    }
    this.onUpdate?.(rects);
  }

  async handshake(encodings) {
    const version = (await this.read(12)).toString('latin1');
    if (!/^RFB 003\.00[89]\n$/.test(version)) throw new Error(`unsupported server version ${JSON.stringify(version)}`);
    this.socket.write('RFB 003.008\n');
    const count = (await this.read(1))[0];
    if (count === 0) {
      const len = (await this.read(4)).readUInt32BE(0);
      throw new Error(`server refused: ${(await this.read(len)).toString('latin1')}`);
    }
    const types = [...(await this.read(count))];
    if (!types.includes(1)) throw new Error(`server offers no security type None (${types})`);
    this.socket.write(Buffer.from([1]));
    if ((await this.read(4)).readUInt32BE(0) !== 0) {
      const len = (await this.read(4)).readUInt32BE(0);
      throw new Error(`security failed: ${(await this.read(len)).toString('latin1')}`);
    }
    this.socket.write(Buffer.from([1])); // ClientInit: shared
    const init = await this.read(24);
    this.width = init.readUInt16BE(0);
    this.height = init.readUInt16BE(2);
    this.name = (await this.read(init.readUInt32BE(20))).toString('utf8');

    const f = PIXEL_FORMAT;
    const pf = Buffer.alloc(20);
    pf[0] = 0; // SetPixelFormat
    pf[4] = f.bitsPerPixel;
    pf[5] = f.depth;
    pf[6] = f.bigEndian;
    pf[7] = f.trueColour;
    pf.writeUInt16BE(f.redMax, 8);
    pf.writeUInt16BE(f.greenMax, 10);
    pf.writeUInt16BE(f.blueMax, 12);
    pf[14] = f.redShift;
    pf[15] = f.greenShift;
    pf[16] = f.blueShift;
    this.format = f;
    const enc = Buffer.alloc(4 + encodings.length * 4);
    enc[0] = 2; // SetEncodings
    enc.writeUInt16BE(encodings.length, 2);
    encodings.forEach((e, i) => enc.writeInt32BE(e, 4 + i * 4));
    this.socket.write(Buffer.concat([pf, enc]));
    this.streaming = true;
    this.need = 0;
    this.request(false);
    this.pump();
  }

  request(incremental) {
    const req = Buffer.alloc(10);
    req[0] = 3; // FramebufferUpdateRequest
    req[1] = incremental ? 1 : 0;
    req.writeUInt16BE(this.width, 6);
    req.writeUInt16BE(this.height, 8);
    this.socket.write(req);
  }

  close() {
    this.streaming = false;
    this.socket.destroy();
  }
}
