// A small X11 protocol client over the server's local socket, for tests that look at what the
// X server holds (the pointer's position and buttons, the keys down, the keymap, and the top-level
// windows with their titles, map state, stacking and the input focus) and that put
// a picture on the screen (a full-screen window of a solid colour or of coloured blocks). Speaks
// only the few core requests it needs; needs no Xlib and no authorisation (Xvfb without -auth).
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
    this.idBase = b.readUInt32LE(12);
    this.idMask = b.readUInt32LE(16);
    this.nextId = 1;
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

  // The colours of the screen's pixels in a rectangle, as the server holds them (what a person
  // sees): {width, height, rgb(x, y) -> [r, g, b]} for x, y inside it. Assumes the 24-bit
  // TrueColor root of a default Xvfb (32 bits a pixel).
  async pixels(x, y, width, height) {
    const req = Buffer.alloc(20);
    req[0] = 73; // GetImage
    req[1] = 2; // ZPixmap
    req.writeUInt16LE(5, 2);
    req.writeUInt32LE(this.root, 4);
    req.writeInt16LE(x, 8);
    req.writeInt16LE(y, 10);
    req.writeUInt16LE(width, 12);
    req.writeUInt16LE(height, 14);
    req.writeUInt32LE(0xffffffff, 16);
    const r = await this.request(req);
    if (r[1] !== 24) throw new Error(`GetImage: depth ${r[1]}, not 24`);
    const data = r.subarray(32);
    if (data.length < width * height * 4) throw new Error(`GetImage: ${data.length} bytes for ${width}x${height}`);
    return {
      width,
      height,
      rgb: (px, py) => {
        const o = (py * width + px) * 4;
        return [data[o + 2], data[o + 1], data[o]];
      },
    };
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

  // The atom of `name` (made if the server has none yet).
  async atom(name) {
    const bytes = Buffer.from(name, 'latin1');
    const req = Buffer.alloc(8 + Math.ceil(bytes.length / 4) * 4);
    req[0] = 16; // InternAtom
    req.writeUInt16LE(req.length / 4, 2);
    req.writeUInt16LE(bytes.length, 4);
    bytes.copy(req, 8);
    const r = await this.request(req);
    return r.readUInt32LE(8);
  }

  // The children of `wid` (the root by default), bottom of the stack first.
  async children(wid = this.root) {
    const r = await this.request(X11Client.words(15, 0, [wid])); // QueryTree
    const n = r.readUInt16LE(16);
    return Array.from({ length: n }, (_, i) => r.readUInt32LE(32 + i * 4));
  }

  // The value of a property of 8-bit items as text (UTF-8), or null when the window has none.
  async textProperty(wid, atom) {
    const r = await this.request(X11Client.words(20, 0, [wid, atom, 0, 0, 1024])); // GetProperty, any type
    if (r[1] !== 8) return null;
    return r.subarray(32, 32 + r.readUInt32LE(16)).toString('utf8');
  }

  // 'unmapped', 'unviewable' (mapped under an unmapped parent) or 'viewable'.
  async mapState(wid) {
    const r = await this.request(X11Client.words(3, 0, [wid])); // GetWindowAttributes
    return ['unmapped', 'unviewable', 'viewable'][r[26]];
  }

  // The window that has the keyboard focus (0 none, 1 the pointer's root).
  async inputFocus() {
    const req = Buffer.alloc(4);
    req[0] = 43; // GetInputFocus
    req.writeUInt16LE(1, 2);
    const r = await this.request(req);
    return r.readUInt32LE(8);
  }

  // The top-level windows (children of the root), bottom of the stack first, as {id, title
  // (_NET_WM_NAME, else WM_NAME, else null), windowClass (the class of WM_CLASS, null without
  // one: a toolkit's own helper windows), state (see mapState)}.
  async topLevels() {
    this.netWmName ??= await this.atom('_NET_WM_NAME');
    const out = [];
    for (const id of await this.children()) {
      const title = (await this.textProperty(id, this.netWmName)) ?? (await this.textProperty(id, 39)); // 39: WM_NAME
      const windowClass = (await this.textProperty(id, 67))?.split('\0')[1] ?? null; // 67: WM_CLASS, instance\0class\0
      out.push({ id, title, windowClass, state: await this.mapState(id) });
    }
    return out;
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

  // A request without a reply; the next request that has one (see sync) reports its error.
  post(bytes) {
    const run = async () => {
      this.socket.write(bytes);
    };
    const p = this.queue.then(run, run);
    this.queue = p.catch(() => {});
    return p;
  }

  // Resolves once the server has handled every request sent before (one round trip).
  async sync() {
    const req = Buffer.alloc(4);
    req[0] = 43; // GetInputFocus
    req.writeUInt16LE(1, 2);
    await this.request(req);
  }

  newId() {
    return this.idBase | (this.nextId++ & this.idMask);
  }

  // A request of `opcode` with `data` byte 1 and 32-bit `words` after the 4-byte header.
  static words(opcode, data, words) {
    const req = Buffer.alloc(4 + words.length * 4);
    req[0] = opcode;
    req[1] = data;
    req.writeUInt16LE(1 + words.length, 2);
    words.forEach((w, i) => req.writeUInt32LE(w >>> 0, 4 + i * 4));
    return req;
  }

  // Maps a borderless override-redirect window over the whole screen, filled with `pixel`
  // (0xRRGGBB on a 24-bit TrueColor screen), above every other window. Returns its id.
  async fullScreenWindow(pixel) {
    const wid = this.newId();
    const CW_BACK_PIXEL = 0x2;
    const CW_OVERRIDE_REDIRECT = 0x200;
    const req = X11Client.words(1, 0, [
      wid,
      this.root,
      0, // x, y
      (this.width | (this.height << 16)) >>> 0,
      0 | (1 << 16), // border 0, class InputOutput
      0, // visual CopyFromParent
      CW_BACK_PIXEL | CW_OVERRIDE_REDIRECT,
      pixel,
      1,
    ]);
    await this.post(req);
    await this.post(X11Client.words(8, 0, [wid])); // MapWindow
    await this.sync();
    return wid;
  }

  // Puts the window above its siblings again (a window the program raises may have covered it).
  async raise(wid) {
    const CW_STACK_MODE = 0x40;
    await this.post(X11Client.words(12, 0, [wid, CW_STACK_MODE, 0])); // ConfigureWindow, Above
  }

  // Gives the window a new background and repaints it at once.
  async fill(wid, pixel) {
    await this.post(X11Client.words(2, 0, [wid, 0x2, pixel])); // ChangeWindowAttributes
    await this.post(X11Client.words(61, 0, [wid, 0, 0])); // ClearArea of the whole window
  }

  // Paints rectangles [{x, y, width, height, pixel}] into the window.
  async fillRects(wid, rects) {
    if (!this.gc) {
      this.gc = this.newId();
      await this.post(X11Client.words(55, 0, [this.gc, wid, 0x4, 0])); // CreateGC with a foreground
    }
    for (const r of rects) {
      await this.post(X11Client.words(56, 0, [this.gc, 0x4, r.pixel])); // ChangeGC foreground
      const req = X11Client.words(70, 0, [wid, this.gc, 0, 0]); // PolyFillRectangle
      req.writeInt16LE(r.x, 12);
      req.writeInt16LE(r.y, 14);
      req.writeUInt16LE(r.width, 16);
      req.writeUInt16LE(r.height, 18);
      await this.post(req);
    }
  }

  close() {
    this.socket.destroy();
  }
}
