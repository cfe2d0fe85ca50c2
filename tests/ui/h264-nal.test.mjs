// The viewer's view of H.264 access units: Annex-B splitting, parameter sets, the decoder
// configuration. The real stream comes from libx264 through ffmpeg, made when the test runs; its
// configuration record is checked against the one ffmpeg writes into an MP4 file.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import * as N from '../../ui/h264-nal.js';

const bytes = (...b) => Uint8Array.from(b);
const arrays = (list) => list.map((u) => Array.from(u));

describe('Annex-B split', () => {
  test('start codes of three and four bytes, leading bytes, empty and trailing cases', () => {
    const cases = [
      ['one NAL, 4-byte start code', bytes(0, 0, 0, 1, 0x65, 1, 2), [[0x65, 1, 2]]],
      ['one NAL, 3-byte start code', bytes(0, 0, 1, 0x41, 9), [[0x41, 9]]],
      [
        'mixed codes: the zero before a 3-byte code belongs to the start code',
        bytes(0, 0, 0, 1, 0x67, 0x64, 0, 0x28, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 1, 0x65, 0x88),
        [[0x67, 0x64, 0, 0x28], [0x68, 0xee], [0x65, 0x88]],
      ],
      ['bytes before the first start code are skipped', bytes(9, 9, 0, 0, 1, 0x06, 5), [[0x06, 5]]],
      ['no start code at all', bytes(0x65, 1, 2, 3), []],
      ['empty input', bytes(), []],
      ['a start code with nothing after it', bytes(0, 0, 0, 1), []],
      ['back-to-back start codes give no empty NAL unit', bytes(0, 0, 1, 0, 0, 1, 0x41, 7), [[0x41, 7]]],
      [
        'emulation prevention (00 00 03) and 00 00 02 do not split',
        bytes(0, 0, 1, 0x41, 0, 0, 3, 1, 0, 0, 2, 5),
        [[0x41, 0, 0, 3, 1, 0, 0, 2, 5]],
      ],
      ['a NAL unit may end in 00 00', bytes(0, 0, 1, 0x41, 7, 0, 0), [[0x41, 7, 0, 0]]],
      ['a 1 after one zero only is payload', bytes(0, 0, 1, 0x41, 0, 1, 0, 0, 1, 0x42), [[0x41, 0, 1], [0x42]]],
    ];
    for (const [what, input, want] of cases) assert.deepEqual(arrays(N.splitAnnexB(input)), want, what);
  });

  test('the NAL units are views of the unit, not copies', () => {
    const unit = bytes(0, 0, 1, 0x41, 7, 8);
    const [nal] = N.splitAnnexB(unit);
    assert.equal(nal.buffer, unit.buffer);
    assert.equal(nal.byteOffset, 3);
  });
});

describe('parameter sets and key units', () => {
  test('the last SPS and PPS of a unit are kept; an IDR slice makes a key unit', () => {
    const sps1 = bytes(0x67, 0x42, 0xc0, 0x1f);
    const sps2 = bytes(0x67, 0x64, 0x00, 0x28);
    const pps = bytes(0x68, 0xce);
    const cases = [
      ['IDR with parameter sets', [sps1, pps, bytes(0x65, 1)], { sps: sps1, pps, key: true }],
      ['two SPS: the later wins', [sps1, sps2, pps, bytes(0x65, 1)], { sps: sps2, pps, key: true }],
      ['a P slice alone', [bytes(0x41, 1)], { sps: null, pps: null, key: false }],
      ['nal_ref_idc bits do not change the type', [bytes(0x25, 1), bytes(0x07 | 0x60, 0x64, 0, 0x28)], { sps: bytes(0x67, 0x64, 0, 0x28), pps: null, key: true }],
      ['SEI and AUD only', [bytes(0x06, 5), bytes(0x09, 0xf0)], { sps: null, pps: null, key: false }],
    ];
    for (const [what, nals, want] of cases) {
      const got = N.inspect(nals);
      assert.deepEqual(
        { sps: got.sps && Array.from(got.sps), pps: got.pps && Array.from(got.pps), key: got.key },
        { sps: want.sps && Array.from(want.sps), pps: want.pps && Array.from(want.pps), key: want.key },
        what,
      );
    }
  });

  test('the length-prefixed form keeps every NAL unit in order, parameter sets included', () => {
    const nals = [bytes(0x67, 0x64, 0, 0x28), bytes(0x68, 0xee), new Uint8Array(300).fill(0x65, 0, 1)];
    const out = N.toLengthPrefixed(nals);
    assert.equal(out.length, 4 + 4 + 4 + 2 + 4 + 300);
    assert.deepEqual(Array.from(out.subarray(0, 14)), [0, 0, 0, 4, 0x67, 0x64, 0, 0x28, 0, 0, 0, 2, 0x68, 0xee]);
    assert.deepEqual(Array.from(out.subarray(14, 19)), [0, 0, 1, 0x2c, 0x65]);
    assert.equal(N.toLengthPrefixed([]).length, 0);
  });
});

describe('decoder configuration', () => {
  test('codec string: "avc1." and the three bytes after the NAL header in lower-case hex', () => {
    const cases = [
      [bytes(0x67, 0x64, 0x00, 0x28, 0xac), 'avc1.640028'],
      [bytes(0x67, 0x42, 0xe0, 0x1f), 'avc1.42e01f'],
      [bytes(0x27, 0x4d, 0x40, 0x0a), 'avc1.4d400a'],
    ];
    for (const [sps, want] of cases) assert.equal(N.codecString(sps), want);
    assert.throws(() => N.codecString(bytes(0x67, 0x64, 0)));
  });

  test('the configuration record: one SPS, one PPS, 4-byte lengths, nothing after the PPS', () => {
    const sps = bytes(0x67, 0x64, 0x00, 0x28, 0xac, 0xd9);
    const pps = bytes(0x68, 0xeb, 0xe3);
    assert.deepEqual(
      Array.from(N.avcDescription(sps, pps)),
      [1, 0x64, 0x00, 0x28, 0xff, 0xe1, 0, 6, ...sps, 1, 0, 3, ...pps],
    );
    assert.throws(() => N.avcDescription(bytes(0x67, 0x64), pps));
    assert.throws(() => N.avcDescription(sps, bytes()));
  });

  test('timestamp step: 1000000 / fps to the nearest microsecond, 25 fps when unset', () => {
    const cases = [
      [30, 33333],
      [25, 40000],
      [60, 16667],
      [24, 41667],
      [0, 40000],
      [undefined, 40000],
      [NaN, 40000],
      [-5, 40000],
      ['30', 40000],
    ];
    for (const [fps, want] of cases) assert.equal(N.timestampStep(fps), want, String(fps));
  });
});

describe('a real High-profile stream from libx264', () => {
  let dir;
  let stream;
  let mp4;

  before(() => {
    dir = mkdtempSync(path.join(tmpdir(), 'tessarin-nal-'));
    const h264 = path.join(dir, 'high.h264');
    const mp4File = path.join(dir, 'high.mp4');
    const ffmpeg = (...args) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=30', '-frames:v', '5', '-c:v', 'libx264', '-profile:v', 'high', '-level', '4.0', '-pix_fmt', 'yuv420p', '-f', 'h264', h264);
    ffmpeg('-i', h264, '-c', 'copy', mp4File);
    stream = new Uint8Array(readFileSync(h264));
    mp4 = new Uint8Array(readFileSync(mp4File));
    rmSync(dir, { recursive: true, force: true });
  });

  test('the first unit holds SPS, PPS and an IDR slice; the codec string is avc1.640028', () => {
    const nals = N.splitAnnexB(stream);
    const types = nals.map(N.nalType);
    assert.deepEqual(types.slice(0, 2), [7, 8]);
    assert.ok(types.includes(5), `types ${types}`);
    assert.ok(types.includes(1), 'later pictures are P or B slices');
    const { sps, pps, key } = N.inspect(nals);
    assert.ok(key);
    assert.equal(N.codecString(sps), 'avc1.640028');
    assert.ok(pps.length > 0);

    // No byte is lost: what lies between the NAL units is start codes and nothing else.
    let pos = 0;
    for (const nal of nals) {
      const gap = Array.from(stream.subarray(pos, nal.byteOffset)).join(',');
      assert.ok(gap === '0,0,1' || gap === '0,0,0,1', `gap before offset ${nal.byteOffset}: ${gap}`);
      pos = nal.byteOffset + nal.length;
    }
    assert.equal(pos, stream.length);
  });

  test('our configuration record is the one ffmpeg writes into MP4, up to the PPS', () => {
    const { sps, pps } = N.inspect(N.splitAnnexB(stream));
    const ours = N.avcDescription(sps, pps);
    const at = Buffer.from(mp4).indexOf('avcC');
    assert.ok(at > 0, 'ffmpeg wrote an avcC box');
    const boxSize = new DataView(mp4.buffer, mp4.byteOffset + at - 4, 4).getUint32(0);
    const theirs = mp4.subarray(at + 4, at - 4 + boxSize);
    // For High profile ffmpeg appends chroma format and bit depths; we leave them out.
    assert.ok(theirs.length >= ours.length);
    assert.deepEqual(Array.from(theirs.subarray(0, ours.length)), Array.from(ours));
  });
});
