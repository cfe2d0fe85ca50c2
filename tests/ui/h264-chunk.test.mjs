import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import * as C from '../../ui/h264-chunk.js';

// A unit whose bytes tell their own position, so a misplaced chunk shows.
function unitOf(length, salt = 0) {
  const u = new Uint8Array(length);
  for (let i = 0; i < length; i++) u[i] = (i * 31 + salt) & 0xff;
  return u;
}

function parse(msg) {
  const v = new DataView(msg.buffer, msg.byteOffset, msg.byteLength);
  return { kind: v.getUint8(0), seq: v.getUint32(1), offset: v.getUint32(5), total: v.getUint32(9), payload: msg.subarray(13) };
}

function chunk(kind, seq, offset, total, payload) {
  const msg = new Uint8Array(13 + payload.length);
  const v = new DataView(msg.buffer);
  v.setUint8(0, kind);
  v.setUint32(1, seq);
  v.setUint32(5, offset);
  v.setUint32(9, total);
  msg.set(payload, 13);
  return msg;
}

function receiver() {
  let t = 0;
  const units = [];
  const r = C.createReassembler({ onUnit: (u) => units.push(u), now: () => t });
  return { r, units, advance: (ms) => (t += ms) };
}

describe('message size', () => {
  test('the connection\'s SCTP size, else 16000, never above 60000', () => {
    const cases = [
      ['no connection', null, 16000],
      ['no transport yet', { sctp: null }, 16000],
      ['reported 262144', { sctp: { maxMessageSize: 262144 } }, 60000],
      ['reported Infinity', { sctp: { maxMessageSize: Infinity } }, 60000],
      ['reported 65535', { sctp: { maxMessageSize: 65535 } }, 60000],
      ['reported 1200', { sctp: { maxMessageSize: 1200 } }, 1200],
      ['reported 0', { sctp: { maxMessageSize: 0 } }, 16000],
      ['reported 13 (no room for a payload)', { sctp: { maxMessageSize: 13 } }, 16000],
      ['reported NaN', { sctp: { maxMessageSize: NaN } }, 16000],
    ];
    for (const [what, pc, want] of cases) assert.equal(C.maxMessageSize(pc), want, what);
  });
});

describe('sender split', () => {
  const max = 1000;

  test('a unit of max-13 bytes is one message, kind 1, offset 0', () => {
    const unit = unitOf(max - 13);
    const msgs = C.split(unit, 7, max);
    assert.equal(msgs.length, 1);
    assert.equal(msgs[0].byteLength, max);
    const m = parse(msgs[0]);
    assert.deepEqual([m.kind, m.seq, m.offset, m.total], [1, 7, 0, max - 13]);
    assert.deepEqual(m.payload, unit);
  });

  test('a unit of max-12 bytes is two messages: kind 1 then 2, same seq and total', () => {
    const unit = unitOf(max - 12);
    const msgs = C.split(unit, 8, max).map(parse);
    assert.deepEqual(
      msgs.map((m) => [m.kind, m.seq, m.offset, m.total, m.payload.length]),
      [
        [1, 8, 0, max - 12, max - 13],
        [2, 8, max - 13, max - 12, 1],
      ],
    );
  });

  test('a long unit is cut into full pieces in ascending order, the last shorter', () => {
    const unit = unitOf(5000, 3);
    const msgs = C.split(unit, 0xfffffffe, max).map(parse);
    assert.equal(msgs.length, 6);
    assert.ok(msgs.every((m) => m.seq === 0xfffffffe && m.total === 5000));
    assert.deepEqual(msgs.map((m) => m.offset), [0, 987, 1974, 2961, 3948, 4935]);
    assert.deepEqual(msgs.map((m) => m.kind), [1, 2, 2, 2, 2, 2]);
    assert.equal(msgs[5].payload.length, 65);
    const joined = new Uint8Array(5000);
    for (const m of msgs) joined.set(m.payload, m.offset);
    assert.deepEqual(joined, unit);
  });

  test('seq is written as an unsigned 32-bit number', () => {
    assert.equal(parse(C.split(unitOf(10), 2 ** 32 + 5, max)[0]).seq, 5);
  });

  test('an empty unit sends nothing', () => {
    assert.deepEqual(C.split(new Uint8Array(0), 1, max), []);
  });

  test('sendUnit stops at the first failed send', () => {
    const sent = [];
    let calls = 0;
    const channel = {
      send(m) {
        calls += 1;
        if (calls === 2) throw new Error('closed');
        sent.push(m);
      },
    };
    const errors = console.error;
    console.error = () => {};
    try {
      assert.equal(C.sendUnit(channel, unitOf(3000), 1, max), false);
    } finally {
      console.error = errors;
    }
    assert.equal(calls, 2);
    assert.equal(sent.length, 1);
    assert.equal(C.sendUnit({ send: (m) => sent.push(m) }, unitOf(3000), 2, max), true);
  });
});

describe('reassembly', () => {
  test('chunks in any order, as ArrayBuffer or view, give the unit once', () => {
    const unit = unitOf(2500, 9);
    const msgs = C.split(unit, 4, 1000);
    const { r, units } = receiver();
    r.push(msgs[2].buffer.slice(0)); // ArrayBuffer, as the channel delivers it
    r.push(msgs[0]);
    assert.equal(units.length, 0);
    r.push(msgs[1]);
    assert.equal(units.length, 1);
    assert.deepEqual(units[0], unit);
    assert.equal(r.pending, 0);
  });

  test('a repeated chunk counts once and does not complete the unit early', () => {
    const unit = unitOf(2000);
    const msgs = C.split(unit, 1, 1000);
    const { r, units } = receiver();
    r.push(msgs[0]);
    r.push(msgs[0]);
    r.push(msgs[0]);
    assert.equal(units.length, 0, 'three copies of the first chunk are not a whole unit');
    r.push(msgs[1]);
    r.push(msgs[2]);
    assert.equal(units.length, 1);
    assert.deepEqual(units[0], unit);
    r.push(msgs[2]);
    assert.equal(units.length, 1, 'a late repeat after completion makes no second unit');
  });

  test('a payload running past the declared total is cut at the total', () => {
    const { r, units } = receiver();
    r.push(chunk(1, 3, 0, 4, Uint8Array.of(1, 2, 3, 4, 5, 6, 7)));
    assert.deepEqual(units, [Uint8Array.of(1, 2, 3, 4)]);
    r.push(chunk(1, 5, 0, 6, Uint8Array.of(1, 2)));
    r.push(chunk(2, 5, 2, 6, Uint8Array.of(3, 4, 5, 6, 7, 8)));
    assert.deepEqual(units[1], Uint8Array.of(1, 2, 3, 4, 5, 6));
  });

  test('malformed messages are dropped', () => {
    const { r, units } = receiver();
    const cases = [
      ['12 bytes', new Uint8Array(12)],
      ['total 0', chunk(1, 1, 0, 0, Uint8Array.of(1))],
      ['offset equal to total', chunk(1, 1, 4, 4, Uint8Array.of(1))],
      ['offset beyond total', chunk(2, 1, 9, 4, Uint8Array.of(1))],
      ['empty payload', chunk(1, 1, 0, 4, new Uint8Array(0))],
      ['declared total above the limit', chunk(1, 1, 0, C.MAX_UNIT_BYTES + 1, Uint8Array.of(1))],
      ['not binary', 'hello'],
    ];
    const errors = console.error;
    console.error = () => {};
    try {
      for (const [what, msg] of cases) {
        r.push(msg);
        assert.equal(units.length, 0, what);
        assert.equal(r.pending, 0, what);
      }
    } finally {
      console.error = errors;
    }
  });

  test('a declared size of 8 MiB is taken, one byte more is refused before any allocation', () => {
    assert.equal(C.MAX_UNIT_BYTES, 8 * 1024 * 1024);
    const { r, units } = receiver();
    const big = unitOf(C.MAX_UNIT_BYTES, 5);
    for (const m of C.split(big, 1, 60000)) r.push(m);
    assert.equal(units.length, 1);
    assert.deepEqual(units[0], big);
    r.push(chunk(1, 2, 0, C.MAX_UNIT_BYTES + 1, Uint8Array.of(1)));
    r.push(chunk(1, 3, 0, 0xffffffff, Uint8Array.of(1)));
    assert.equal(r.pending, 0, 'no record, so no buffer, for an over-large unit');
  });

  test('inconsistent chunks are dropped: a unit with holes is never passed on', () => {
    const cases = [
      // [what, chunks as [offset, total, payload length], units expected after all of them]
      ['overlapping the end of a stored chunk', [[0, 10, 6], [4, 10, 6]], 0],
      ['overlapping the start of a stored chunk', [[4, 10, 6], [0, 10, 6]], 0],
      ['inside a stored chunk', [[0, 10, 8], [2, 10, 2]], 0],
      ['covering a stored chunk', [[3, 10, 2], [0, 10, 10]], 0],
      ['another total for the same unit', [[0, 10, 5], [5, 12, 5]], 0],
      ['the rest, after an overlapping chunk was dropped, still completes', [[0, 10, 6], [4, 10, 6], [6, 10, 4]], 1],
      ['adjacent chunks are not overlapping', [[5, 10, 5], [0, 10, 5]], 1],
      // Stored bytes are kept 32 to a word: ranges that meet or cross word boundaries.
      ['one byte over the end of a chunk that ends mid-word', [[0, 100, 40], [39, 100, 61]], 0],
      ['inside a chunk spanning several words', [[0, 100, 90], [64, 100, 1]], 0],
      ['covering a one-byte chunk on a word boundary', [[32, 100, 1], [0, 100, 100]], 0],
      ['the last byte of a word under a chunk starting there', [[31, 100, 1], [31, 100, 69]], 0],
      ['chunks meeting at word boundaries, last first', [[96, 100, 4], [64, 100, 32], [33, 100, 31], [32, 100, 1], [0, 100, 32]], 1],
      ['one byte a message, backwards', Array.from({ length: 70 }, (_, i) => [69 - i, 70, 1]), 1],
    ];
    for (const [what, chunks, want] of cases) {
      const { r, units } = receiver();
      for (const [offset, total, length] of chunks) {
        const payload = new Uint8Array(length).map((_, i) => (offset + i) & 0xff);
        r.push(chunk(offset === 0 ? 1 : 2, 9, offset, total, payload));
      }
      assert.equal(units.length, want, what);
      if (want) assert.deepEqual(Array.from(units[0]), Array.from({ length: chunks[0][1] }, (_, i) => i), what);
    }
  });

  test('incomplete units expire after 3 s, checked when a new unit starts', () => {
    const { r, units, advance } = receiver();
    r.push(chunk(1, 1, 0, 10, Uint8Array.of(1, 2, 3)));
    advance(3000);
    r.push(chunk(1, 2, 0, 10, Uint8Array.of(1)));
    assert.equal(r.pending, 2, 'exactly 3000 ms old is kept');
    advance(1);
    r.push(chunk(1, 3, 0, 10, Uint8Array.of(1)));
    assert.equal(r.pending, 2, 'unit 1 is gone');
    r.push(chunk(2, 1, 3, 10, Uint8Array.of(4, 5, 6, 7, 8, 9, 10)));
    assert.equal(units.length, 0, 'the rest of unit 1 starts a fresh record');
  });

  test('with 64 incomplete units a 65th removes the lowest seq and is itself reassembled', () => {
    const { r, units } = receiver();
    for (let seq = 100; seq < 164; seq++) r.push(chunk(1, seq, 0, 2, Uint8Array.of(seq & 0xff)));
    assert.equal(r.pending, 64);
    r.push(chunk(1, 164, 0, 2, Uint8Array.of(1)));
    assert.equal(r.pending, 64);
    r.push(chunk(2, 100, 1, 2, Uint8Array.of(2)));
    assert.equal(units.length, 0, 'unit 100 was dropped for the cap');
    r.push(chunk(2, 164, 1, 2, Uint8Array.of(2)));
    r.push(chunk(2, 101, 1, 2, Uint8Array.of(9)));
    assert.deepEqual(units, [Uint8Array.of(1, 2), Uint8Array.of(101, 9)]);
  });

  test('split and reassembly agree across message sizes, Infinity and 0 included', () => {
    for (const reported of [Infinity, 0, 16000, 1200, 14]) {
      const max = C.maxMessageSize({ sctp: { maxMessageSize: reported } });
      const { r, units } = receiver();
      const sizes = [1, max - 13, max - 12, 3 * max + 7, 200000];
      sizes.forEach((size, seq) => {
        const msgs = C.split(unitOf(size, seq), seq, max);
        assert.ok(msgs.every((m) => m.byteLength <= max), `${reported}: a message exceeds ${max}`);
        for (const m of msgs.reverse()) r.push(m);
      });
      assert.deepEqual(units.map((u) => u.length), sizes, String(reported));
      units.forEach((u, seq) => assert.deepEqual(u, unitOf(sizes[seq], seq)));
    }
  });
});
