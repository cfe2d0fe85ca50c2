// The peer benchmark's VNC client: where each framebuffer update ends, built from bytes laid out
// by hand, and the client reading a stream of them from a server over a real socket.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createServer } from 'node:net';
import { test } from 'node:test';

import { ENCODING, RfbClient, compactLength, parseFramebufferUpdate } from './rfb.mjs';

const u16 = (v) => [(v >> 8) & 255, v & 255];
const s32 = (v) => {
  const b = Buffer.alloc(4);
  b.writeInt32BE(v);
  return [...b];
};
const header = (x, y, w, h, encoding) => [...u16(x), ...u16(y), ...u16(w), ...u16(h), ...s32(encoding)];
const filled = (n, v = 0xab) => new Array(n).fill(v);
// Tight's compact length of n.
const compact = (n) => (n < 0x80 ? [n] : n < 0x4000 ? [(n & 0x7f) | 0x80, n >> 7] : [(n & 0x7f) | 0x80, ((n >> 7) & 0x7f) | 0x80, n >> 14]);
const update = (count, rects) => Buffer.from([0, 0, ...u16(count), ...rects.flat()]);

test('compact lengths of one, two and three bytes', () => {
  const table = [
    [[0x00], 0, 1],
    [[0x7f], 127, 1],
    [[0x80, 0x01], 128, 2],
    [[0xff, 0x7f], 16383, 2],
    [[0x80, 0x80, 0x01], 16384, 3],
    [[0xff, 0xff, 0xff], 4194303, 3],
  ];
  for (const [bytes, value, size] of table) {
    assert.deepEqual(compactLength(Buffer.from(bytes), 0), { value, size }, `${bytes}`);
    assert.equal(compactLength(Buffer.from(bytes.slice(0, size - 1)), 0), null, `${bytes} cut short`);
  }
});

// Each rectangle as it goes on the wire (32-bit pixels: Tight's pixels are 3 bytes), and the
// kind the parser must name.
const RECTS = [
  ['raw 3×2', [...header(0, 0, 3, 2, ENCODING.raw), ...filled(3 * 2 * 4)], 'raw'],
  ['copy-rect', [...header(10, 10, 50, 40, ENCODING.copyRect), ...u16(0), ...u16(0)], 'copy-rect'],
  ['Tight fill', [...header(0, 0, 400, 300, ENCODING.tight), 0x80, 1, 2, 3], 'fill'],
  ['Tight JPEG, 2-byte length', [...header(0, 0, 256, 256, ENCODING.tight), 0x90, ...compact(300), ...filled(300)], 'jpeg'],
  ['Tight JPEG, 3-byte length', [...header(0, 0, 1024, 1024, ENCODING.tight), 0x90, ...compact(20000), ...filled(20000)], 'jpeg'],
  // Two colours, 8×1: one bit a pixel is 1 byte, under 12: sent as it is, no length.
  ['Tight mono palette, small', [...header(0, 0, 8, 1, ENCODING.tight), 0x40 | 0x05, 1, 1, ...filled(6), 0x5a], 'palette'],
  // Two colours, 20×10: ceil(20/8) = 3 bytes a row, 30 bytes: zlib with a length.
  ['Tight mono palette, zlib', [...header(0, 0, 20, 10, ENCODING.tight), 0x40 | 0x01, 1, 1, ...filled(6), ...compact(17), ...filled(17)], 'palette+zlib'],
  // Five colours, 3×3: one byte a pixel, 9 bytes: as it is.
  ['Tight 5-colour palette, small', [...header(0, 0, 3, 3, ENCODING.tight), 0x60, 1, 4, ...filled(15), ...filled(9)], 'palette'],
  ['Tight 5-colour palette, zlib', [...header(0, 0, 64, 64, ENCODING.tight), 0x60, 1, 4, ...filled(15), ...compact(200), ...filled(200)], 'palette+zlib'],
  // No explicit filter: copy, 3 bytes a pixel; 2×2 is 12 bytes, the first size that is compressed.
  ['Tight copy, implicit filter', [...header(0, 0, 2, 2, ENCODING.tight), 0x10, ...compact(5), ...filled(5)], 'copy+zlib'],
  ['Tight copy, 1×3 as it is', [...header(0, 0, 1, 3, ENCODING.tight), 0x00, ...filled(9)], 'copy'],
  ['Tight gradient', [...header(0, 0, 100, 50, ENCODING.tight), 0x70, 2, ...compact(1000), ...filled(1000)], 'gradient+zlib'],
];

test('an update of every kind of rectangle ends where its last byte is, and not before', () => {
  for (const [name, bytes, kind] of RECTS) {
    for (const [what, msg] of [
      ['counted', update(2, [bytes, RECTS[2][1]])],
      ['ended by LastRect', update(0xffff, [bytes, header(0, 0, 0, 0, ENCODING.lastRect)])],
    ]) {
      // A following message must not be read as part of this one.
      const stream = Buffer.concat([msg, Buffer.from([0, 0, 0, 1])]);
      const r = parseFramebufferUpdate(stream);
      assert.equal(r.end, msg.length, `${name} (${what})`);
      assert.equal(r.rects[0].kind, kind, `${name} (${what})`);
      assert.equal(r.rects.length, what === 'counted' ? 2 : 1, `${name} (${what})`);
      // Any shorter prefix asks for more, and never for more than the message holds.
      for (let cut = 0; cut < msg.length; cut++) {
        const part = parseFramebufferUpdate(msg.subarray(0, cut));
        assert.ok(part.need > cut && part.need <= msg.length, `${name} (${what}) cut at ${cut}: ${JSON.stringify(part)}`);
      }
    }
  }
});

test('a rectangle the client did not ask for is an error, not a guess', () => {
  assert.throws(() => parseFramebufferUpdate(update(1, [header(0, 0, 4, 4, 16 /* ZRLE */), 0, 0, 0, 0])), /unexpected encoding 16/);
  assert.throws(() => parseFramebufferUpdate(update(1, [header(0, 0, 4, 4, ENCODING.tight), 0xa0, 0])), /Tight: unknown compression control/);
  assert.throws(() => parseFramebufferUpdate(update(1, [header(0, 0, 4, 4, ENCODING.tight), 0x40, 3, 0])), /Tight: unknown filter 3/);
});

test('the client reads a stream of updates cut anywhere, asking for the next after each', async (t) => {
  const updates = [update(2, [RECTS[3][1], RECTS[6][1]]), Buffer.from([2]) /* Bell */, update(0xffff, [RECTS[11][1], header(0, 0, 0, 0, ENCODING.lastRect)]), update(1, [RECTS[0][1]])];
  const stream = Buffer.concat(updates);
  const requests = [];
  let encodings = null;
  const server = createServer(async (sock) => {
    let got = Buffer.alloc(0);
    let wake = () => {};
    let closed = false;
    sock.on('data', (d) => ((got = Buffer.concat([got, d])), wake()));
    sock.on('close', () => ((closed = true), wake()));
    sock.on('error', () => {});
    const need = async (n) => {
      while (got.length < n) {
        if (closed) throw new Error('closed');
        await new Promise((r) => (wake = r));
      }
      const b = got.subarray(0, n);
      got = got.subarray(n);
      return b;
    };
    sock.write('RFB 003.008\n');
    assert.equal((await need(12)).toString(), 'RFB 003.008\n');
    sock.write(Buffer.from([2, 2, 1])); // VNC authentication or None
    assert.equal((await need(1))[0], 1);
    sock.write(Buffer.from([0, 0, 0, 0]));
    assert.equal((await need(1))[0], 1); // shared
    const init = Buffer.alloc(24);
    init.writeUInt16BE(640, 0);
    init.writeUInt16BE(480, 2);
    init.writeUInt32BE(4, 20);
    sock.write(Buffer.concat([init, Buffer.from('test')]));
    const pf = await need(20);
    assert.equal(pf[0], 0);
    assert.equal(pf[4], 32);
    const head = await need(4);
    encodings = (await need(head.readUInt16BE(2) * 4)).length / 4;
    // The whole stream in uneven pieces, one at a time.
    const pieces = [1, 2, 5, 13, 100, 7, 3000, 1, 64];
    let at = 0;
    for (let i = 0; at < stream.length; i++) {
      const n = pieces[i % pieces.length];
      sock.write(stream.subarray(at, at + n));
      at += n;
      await new Promise((r) => setTimeout(r, 1));
    }
    for (;;) {
      const req = await need(10).catch(() => null);
      if (!req) return;
      requests.push(req[1]);
    }
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());
  const client = await RfbClient.connect({ port: server.address().port, encodings: [ENCODING.tight, ENCODING.jpegQuality(8)] });
  t.after(() => client.close());
  const deadline = Date.now() + 10000;
  while ((client.stats.updates < 3 || requests.length < 4) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  assert.equal(client.error, undefined);
  assert.equal(encodings, 2);
  assert.equal(client.stats.updates, 3);
  assert.equal(client.stats.rects, 4);
  assert.equal(client.stats.pixels, 256 * 256 + 20 * 10 + 100 * 50 + 3 * 2);
  // Handshake bytes (12 + 1 + 2 + 4 + 24 + 4) and every byte of the stream.
  assert.equal(client.stats.bytes, 47 + stream.length);
  // The first request is for the whole picture; one incremental request after each update.
  assert.deepEqual(requests, [0, 1, 1, 1]);
});
