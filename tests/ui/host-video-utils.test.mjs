import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import * as C from '../../ui/h264-chunk.js';
import * as V from '../../ui/host-video-utils.js';

const bytes = (...parts) => Uint8Array.from(parts.flat());
const SC4 = [0, 0, 0, 1];
const SC3 = [0, 0, 1];
const SPS = [0x67, 0x64, 0x00, 0x28, 0xac];
const SPS2 = [0x67, 0x42, 0x00, 0x1f];
const PPS = [0x68, 0xee, 0x3c, 0x80];
const PPS2 = [0x68, 0xce, 0x06];
const IDR = [0x65, 0x88, 0x84, 0x00, 0x10];
const SLICE = [0x41, 0x9a, 0x02];
const SEI = [0x06, 0x05, 0x01];
const AUD = [0x09, 0xf0];

const hex = (u) => Array.from(u, (b) => b.toString(16).padStart(2, '0')).join(' ');

describe('Annex-B split', () => {
  test('NAL units between three- and four-byte start codes', () => {
    const cases = [
      ['four-byte codes', bytes(SC4, SPS, SC4, PPS, SC4, IDR), [SPS, PPS, IDR]],
      ['three-byte codes', bytes(SC3, SEI, SC3, SLICE), [SEI, SLICE]],
      ['mixed codes', bytes(SC4, AUD, SC3, SPS, SC4, PPS, SC3, IDR), [AUD, SPS, PPS, IDR]],
      ['bytes before the first code are skipped', bytes([7, 7, 7], SC3, SLICE), [SLICE]],
      ['no start code: nothing', bytes(SLICE), []],
      ['empty unit', bytes(), []],
      ['a start code with nothing after it', bytes(SC4, SLICE, SC4), [SLICE]],
      ['adjacent start codes give no empty unit', bytes(SC4, SC4, SLICE), [SLICE]],
      // 00 00 03 is emulation prevention, not a start code.
      ['escaped zeros stay inside the unit', bytes(SC4, [0x41, 0, 0, 3, 1, 9]), [[0x41, 0, 0, 3, 1, 9]]],
    ];
    for (const [what, unit, want] of cases) {
      assert.deepEqual(V.splitNals(unit).map((n) => Array.from(n)), want, what);
    }
  });

  test('types are the first byte AND 0x1F; an IDR slice is type 5', () => {
    assert.deepEqual(V.nalTypes(bytes(SC4, AUD, SC4, SPS, SC4, PPS, SC4, SEI, SC4, IDR)), [9, 7, 8, 6, 5]);
    assert.equal(V.hasIdr(bytes(SC4, SPS, SC4, PPS, SC4, IDR)), true);
    assert.equal(V.hasIdr(bytes(SC4, SLICE)), false);
    // 0x25 is an IDR slice with another nal_ref_idc.
    assert.equal(V.hasIdr(bytes(SC3, [0x25, 1])), true);
  });
});

describe('SPS/PPS completion', () => {
  // Each row: units fed in order, with the expected result of each as NAL lists (or 'same').
  const cases = [
    {
      what: 'a unit that brings its own SPS and PPS goes unchanged and fills the cache',
      units: [bytes(SC4, SPS, SC4, PPS, SC4, IDR)],
      want: [{ same: true, key: true }],
      cache: [SPS, PPS],
    },
    {
      what: 'a later IDR unit without parameter sets gets both in front, with four-byte codes',
      units: [bytes(SC3, SPS, SC3, PPS, SC3, IDR), bytes(SC3, SLICE), bytes(SC3, IDR)],
      want: [
        { same: true, key: true },
        { same: true, key: false },
        { out: bytes(SC4, SPS, SC4, PPS, SC3, IDR), key: true },
      ],
      cache: [SPS, PPS],
    },
    {
      what: 'the same IDR unit before any SPS and PPS goes unchanged',
      units: [bytes(SC4, IDR)],
      want: [{ same: true, key: true }],
      cache: [null, null],
    },
    {
      what: 'with only an SPS seen, an IDR unit goes unchanged',
      units: [bytes(SC4, SPS, SC4, SLICE), bytes(SC4, IDR)],
      want: [{ same: true, key: false }, { same: true, key: true }],
      cache: [SPS, null],
    },
    {
      what: 'the first SPS and PPS are kept; later ones never replace them',
      units: [bytes(SC4, SPS, SC4, PPS, SC4, IDR), bytes(SC4, SPS2, SC4, PPS2, SC4, IDR), bytes(SC4, IDR)],
      want: [
        { same: true, key: true },
        { same: true, key: true },
        { out: bytes(SC4, SPS, SC4, PPS, SC4, IDR), key: true },
      ],
      cache: [SPS, PPS],
    },
    {
      what: 'an IDR unit that holds a PPS but no SPS still gets both',
      units: [bytes(SC4, SPS, SC4, PPS, SC4, IDR), bytes(SC4, PPS2, SC4, IDR)],
      want: [{ same: true, key: true }, { out: bytes(SC4, SPS, SC4, PPS, SC4, PPS2, SC4, IDR), key: true }],
      cache: [SPS, PPS],
    },
  ];
  for (const c of cases) {
    test(c.what, () => {
      const cache = V.createSpsPpsCache();
      c.units.forEach((unit, i) => {
        const got = cache.complete(unit);
        const want = c.want[i];
        assert.equal(got.key, want.key, `key of unit ${i}`);
        if (want.same) assert.equal(got.unit, unit, `unit ${i} is passed on as it is`);
        else assert.equal(hex(got.unit), hex(want.out), `unit ${i}`);
      });
      const [sps, pps] = c.cache;
      assert.equal(cache.sps && hex(cache.sps), sps && hex(bytes(SC4, sps)));
      assert.equal(cache.pps && hex(cache.pps), pps && hex(bytes(SC4, pps)));
    });
  }

  test('a reset forgets both', () => {
    const cache = V.createSpsPpsCache();
    cache.complete(bytes(SC4, SPS, SC4, PPS, SC4, IDR));
    cache.reset();
    const idr = bytes(SC4, IDR);
    assert.equal(cache.complete(idr).unit, idr);
  });
});

// A channel that records each message; `buffered` is what it reports as bufferedAmount and
// `failAt` the index of the message whose send throws.
function fakeChannel({ buffered = 0, failAt = -1 } = {}) {
  const ch = {
    bufferedAmount: buffered,
    sent: [],
    failAt,
    send(msg) {
      if (ch.sent.length === ch.failAt) {
        ch.failAt = -1;
        throw new Error('send queue is full');
      }
      ch.sent.push(msg);
    },
  };
  return ch;
}

const seqsOf = (ch) => [...new Set(ch.sent.map((m) => new DataView(m.buffer, m.byteOffset).getUint32(1)))];

describe('sending access units on the "h264" channel', () => {
  const unit = (n) => new Uint8Array(n).fill(0x41);
  const MAX = 1013; // 1000-byte payloads

  test('sequence numbers count units, not messages; bytes count sent units', () => {
    const s = V.createH264Sender({ chunk: C });
    const ch = fakeChannel();
    assert.equal(s.send(ch, unit(2500), true, MAX), 'sent');
    assert.equal(s.send(ch, unit(10), false, MAX), 'sent');
    assert.equal(ch.sent.length, 4);
    assert.deepEqual(seqsOf(ch), [0, 1]);
    assert.equal(s.seq, 2);
    assert.equal(s.bytesSent, 2510);
    s.reset();
    assert.equal(s.seq, 0);
    assert.equal(s.bytesSent, 0);
  });

  // Each step: [bufferedAmount, key unit?, expected result]. Units are 100 bytes; the mark 1000.
  const skipCases = [
    [
      'above the mark whole units are skipped until a key unit finds the channel below it',
      [
        [0, false, 'sent'],
        [1001, false, 'skipped'],
        [0, false, 'skipped'],
        [1001, true, 'skipped'],
        [1000, true, 'sent'],
        [0, false, 'sent'],
      ],
    ],
    ['a key unit above the mark is skipped too', [[5000, true, 'skipped'], [0, false, 'skipped'], [0, true, 'sent']]],
    ['exactly at the mark still sends', [[1000, false, 'sent'], [1000, false, 'sent']]],
  ];
  for (const [what, steps] of skipCases) {
    test(what, () => {
      const s = V.createH264Sender({ highWater: 1000, chunk: C });
      const ch = fakeChannel();
      const got = steps.map(([buffered, key]) => {
        ch.bufferedAmount = buffered;
        return s.send(ch, unit(100), key, MAX);
      });
      assert.deepEqual(got, steps.map((st) => st[2]));
      const sent = steps.filter((st) => st[2] === 'sent').length;
      // Skipped units take no sequence number and count no bytes.
      assert.deepEqual(seqsOf(ch), Array.from({ length: sent }, (_, i) => i));
      assert.equal(s.bytesSent, sent * 100);
    });
  }

  test('a send that fails part-way is not counted as sent, and units wait for the next key unit', () => {
    const s = V.createH264Sender({ chunk: C });
    const ch = fakeChannel({ failAt: 1 });
    const errors = [];
    const orig = console.error;
    console.error = (...a) => errors.push(a.join(' '));
    try {
      assert.equal(s.send(ch, unit(2500), true, MAX), 'failed');
    } finally {
      console.error = orig;
    }
    assert.equal(ch.sent.length, 1, 'the rest of the unit is abandoned');
    assert.equal(errors.length, 1);
    assert.equal(s.bytesSent, 0);
    assert.equal(s.send(ch, unit(10), false, MAX), 'skipped');
    assert.equal(s.send(ch, unit(10), true, MAX), 'sent');
    assert.deepEqual(seqsOf(ch), [0, 1]);
    assert.equal(s.bytesSent, 10);
  });

  test('a new channel starts without the skip of the old one', () => {
    const s = V.createH264Sender({ highWater: 1000, chunk: C });
    const ch = fakeChannel({ buffered: 2000 });
    assert.equal(s.send(ch, unit(10), false, MAX), 'skipped');
    s.resume();
    assert.equal(s.send(fakeChannel(), unit(10), false, MAX), 'sent');
  });
});

describe('route choice', () => {
  test('route C needs an encoder and the channel flag; route 1 an encoder without it', () => {
    const cases = [
      [true, true, true, 'C', '[路径] H.264 硬件能力=有，实际走=方案C DC 直传'],
      [true, true, false, '1', '[路径] H.264 硬件能力=有，实际走=方案1 真实轨+强制H.264'],
      [true, undefined, true, 'C', null],
      [true, undefined, undefined, '1', null],
      [true, false, true, 'canvas', '[路径] H.264 硬件能力=有，实际走=软件JPEG真实轨'],
      [false, true, true, 'canvas', '[路径] H.264 硬件能力=无，实际走=软件JPEG真实轨'],
      [false, true, false, 'canvas', null],
    ];
    for (const [hw, useHw, useDc, route, line] of cases) {
      const what = `hw=${hw} USE_HW_H264=${useHw} USE_HW_H264_DC=${useDc}`;
      assert.equal(V.chooseRoute(hw, useHw, useDc), route, what);
      if (line) assert.equal(V.routeLine(hw, route), line, what);
    }
  });
});

describe('texts', () => {
  test('first-frame time-out', () => {
    assert.equal(
      V.firstFrameTimeoutText(true, 8),
      '启动抓屏后 8 秒内没有收到任何画面帧。（当前走原生硬件 H.264 路径：若本机异步编码器未及时吐首帧，可把 USE_HW_H264_DC 设为 false 回退软件 JPEG 真实轨；详见 stderr 的 [M1] 诊断）',
    );
    assert.equal(
      V.firstFrameTimeoutText(false, 8),
      '启动抓屏后 8 秒内没有收到任何画面帧。常见原因：① 画面完全静止且系统未投递新帧（动一下鼠标试试）；② 处于锁屏 / 安全桌面（系统隔离，抓不到）；③ 显卡驱动不支持 Windows Graphics Capture。',
    );
  });

  test('metric fields', () => {
    const cases = [
      [V.resolutionText(1920, 1080), '1920x1080'],
      [V.resolutionText(0, 1080), '-'],
      [V.fpsText(29.96, 30.04), '30.0 fps（收到 30.0）'],
      [V.fpsText(12.34, 0), '12.3 fps'],
      [V.fpsText(0, 30), '-'],
    ];
    for (const [got, want] of cases) assert.equal(got, want);
  });
});
