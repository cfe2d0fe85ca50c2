// A small X11 protocol client over the server's local socket, for tests that look at what the
// X server holds: the pointer's position and buttons, the keys down, and the keymap. Speaks only
// the few core requests it needs; needs no Xlib and no authorisation (Xvfb without -auth).
import { createConnection } from 'node:net';

// Keysyms tests look for, by their X names.
export const KEYSYM = {
  a: 0x61, c: 0x63, q: 0x71, w: 0x77,
  Return: 0xff0d, KP_Enter: 0xff8d, F13: 0xffca,
  Shift_L: 0xffe1, Shift_R: 0xffe2, Control_L: 0xffe3, Control_R: 0xffe4,
  Alt_L: 0xffe9, Super_L: 0xffeb, Super_R: 0xffec,
};

// Button bits of a pointer state.
export const BUTTON_MASK = { 1: 0x100, 2: 0x200, 3: 0x400, 4: 0x800, 5: 0x1000 };

export class X11Client {
  // display: ":N"
  static async connect(display) {
    const n = /^:(\d+)/.exec(display)?.[1];
    if (n === undefined) throw new Error(`unsupported display ${display}`);
    const socket = createConnection(`/tmp/.X11-unix/X${n}`);
    await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
    const client = new X11Client(socket);
    await client.setup();
    return client;
  }

  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.waiters = [];
    this.queue = Promise.resolve();
    socket.on('data', (d) => {
      this.buffer = Buffer.concat([this.buffer, d]);
      this.pump();
    });
    socket.on('error', (e) => this.failAll(e));
    socket.on('close', () => this.failAll(new Error('X connection closed')));
  }

  failAll(error) {
    for (const w of this.waiters.splice(0)) w.reject(error);
  }

  // Takes whole messages from the buffer: the setup answer first, then replies, errors and
  // events (events are skipped).
  pump() {
    for (;;) {
      const w = this.waiters[0];
      if (!w) return;
      const size = w.size(this.buffer);
      if (size === null || this.buffer.length < size) return;
      const msg = this.buffer.subarray(0, size);
      this.buffer = this.buffer.subarray(size);
      if (w.kind === 'setup' || msg[0] === 1) {
        this.waiters.shift();
        w.resolve(msg);
      } else if (msg[0] === 0) {
        this.waiters.shift();
        w.reject(new Error(`X error ${msg[1]} for request ${msg[10]}`));
      }
    }
  }

  expect(kind) {
    return new Promise((resolve, reject) => {
      const size =
        kind === 'setup'
          ? (b) => (b.length < 8 ? null : 8 + b.readUInt16LE(6) * 4)
          : (b) => (b.length < 32 ? null : b[0] === 1 ? 32 + b.readUInt32LE(4) * 4 : 32);
      this.waiters.push({ kind, size, resolve, reject });
      this.pump();
    });
  }

  async setup() {
    const req = Buffer.alloc(12);
    req.write('l', 0, 'latin1');
    req.writeUInt16LE(11, 2);
    const answer = this.expect('setup');
    this.socket.write(req);
    const b = await answer;
    if (b[0] !== 1) throw new Error(`X connection refused: ${b.subarray(8, 8 + b[1]).toString('latin1')}`);
    this.minKeycode = b[34];
    this.maxKeycode = b[35];
    const vendorLength = b.readUInt16LE(24);
    const formats = b[29];
    const screen = 40 + Math.ceil(vendorLength / 4) * 4 + formats * 8;
    this.root = b.readUInt32LE(screen);
    this.width = b.readUInt16LE(screen + 20);
    this.height = b.readUInt16LE(screen + 22);
  }

  // One request at a time, so each reply belongs to the request before it.
  request(bytes) {
    const run = async () => {
      const reply = this.expect('reply');
      this.socket.write(bytes);
      return reply;
    };
    const p = this.queue.then(run, run);
    this.queue = p.catch(() => {});
    return p;
  }

  // {x, y, buttons: [1..5 held]}
  async queryPointer() {
    const req = Buffer.alloc(8);
    req[0] = 38;
    req.writeUInt16LE(2, 2);
    req.writeUInt32LE(this.root, 4);
    const r = await this.request(req);
    const mask = r.readUInt16LE(24);
    const buttons = Object.entries(BUTTON_MASK)
      .filter(([, bit]) => mask & bit)
      .map(([b]) => Number(b));
    return { x: r.readInt16LE(16), y: r.readInt16LE(18), buttons };
  }

  // The keycodes the server has down.
  async keysDown() {
    const req = Buffer.alloc(4);
    req[0] = 44;
    req.writeUInt16LE(1, 2);
    const r = await this.request(req);
    const down = [];
    for (let code = 0; code < 256; code++) if (r[8 + (code >> 3)] & (1 << (code & 7))) down.push(code);
    return down;
  }

  // keycode -> keysyms (NoSymbol left out), for the whole keymap as it is now.
  async keymap() {
    const count = this.maxKeycode - this.minKeycode + 1;
    const req = Buffer.alloc(8);
    req[0] = 101;
    req.writeUInt16LE(2, 2);
    req[4] = this.minKeycode;
    req[5] = count;
    const r = await this.request(req);
    const per = r[1];
    const map = new Map();
    for (let i = 0; i < count; i++) {
      const syms = [];
      for (let j = 0; j < per; j++) {
        const s = r.readUInt32LE(32 + (i * per + j) * 4);
        if (s) syms.push(s);
      }
      map.set(this.minKeycode + i, syms);
    }
    return map;
  }

  // The keycodes that carry `keysym`, first-level carriers first.
  async keycodesOf(keysym) {
    const map = await this.keymap();
    return [...map].filter(([, syms]) => syms.includes(keysym)).sort((a, b) => a[1].indexOf(keysym) - b[1].indexOf(keysym)).map(([code]) => code);
  }

  close() {
    this.socket.destroy();
  }
}
