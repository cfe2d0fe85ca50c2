// What the viewer needs to know about an H.264 access unit before WebCodecs can decode it: the
// NAL units of an Annex-B byte stream, the parameter sets among them, whether the unit starts a
// picture sequence, and the decoder's configuration (codec string and AVC decoder configuration
// record) built from one SPS and one PPS. The decoder takes length-prefixed NAL units, so each
// unit is rewritten into that form. Pure functions over Uint8Array.

const NAL_IDR = 5;
const NAL_SPS = 7;
const NAL_PPS = 8;
const DEFAULT_FPS = 25;

// The NAL units of an Annex-B unit, as views into it. A start code is 00 00 01, or 00 00 00 01
// whose leading zero then belongs to the start code rather than to the NAL unit before it.
// Bytes before the first start code are skipped; empty NAL units are left out.
function splitAnnexB(bytes) {
  const n = bytes.length;
  const nals = [];
  let start = -1;
  let i = 0;
  while (i + 2 < n) {
    const b2 = bytes[i + 2];
    // A start code ending at i + 2 needs a 1 there; one beginning at i + 1 or i + 2 needs a
    // 0 there. So any other byte rules out all three, and so does a 1 not preceded by 00.
    if (b2 > 1) {
      i += 3;
      continue;
    }
    if (b2 === 0) {
      i += 1;
      continue;
    }
    if (bytes[i + 1] === 0 && bytes[i] === 0) {
      if (start >= 0) {
        const end = i > start && bytes[i - 1] === 0 ? i - 1 : i;
        if (end > start) nals.push(bytes.subarray(start, end));
      }
      start = i + 3;
    }
    i += 3;
  }
  if (start >= 0 && start < n) nals.push(bytes.subarray(start, n));
  return nals;
}

const nalType = (nal) => nal[0] & 0x1f;

// The last SPS and the last PPS of a unit (null when absent) and whether it holds an IDR slice.
function inspect(nals) {
  let sps = null;
  let pps = null;
  let key = false;
  for (const nal of nals) {
    const t = nalType(nal);
    if (t === NAL_SPS) sps = nal;
    else if (t === NAL_PPS) pps = nal;
    else if (t === NAL_IDR) key = true;
  }
  return { sps, pps, key };
}

const hex2 = (b) => b.toString(16).padStart(2, '0');

// "avc1." + profile, constraint flags and level of the SPS, two lower-case hex digits each.
function codecString(sps) {
  if (!sps || sps.length < 4) throw new Error('SPS 过短，无法得到编码参数');
  return `avc1.${hex2(sps[1])}${hex2(sps[2])}${hex2(sps[3])}`;
}

// The AVC decoder configuration record with one SPS and one PPS and 4-byte NAL lengths. The
// fields that some profiles add after the PPS are left out.
function avcDescription(sps, pps) {
  if (!sps || sps.length < 4) throw new Error('SPS 过短，无法生成解码配置');
  if (!pps || pps.length === 0) throw new Error('缺少 PPS，无法生成解码配置');
  if (sps.length > 0xffff || pps.length > 0xffff) throw new Error('参数集过长，无法生成解码配置');
  const out = new Uint8Array(11 + sps.length + pps.length);
  let p = 0;
  out[p++] = 1;
  out[p++] = sps[1];
  out[p++] = sps[2];
  out[p++] = sps[3];
  out[p++] = 0xff;
  out[p++] = 0xe1;
  out[p++] = sps.length >> 8;
  out[p++] = sps.length & 0xff;
  out.set(sps, p);
  p += sps.length;
  out[p++] = 1;
  out[p++] = pps.length >> 8;
  out[p++] = pps.length & 0xff;
  out.set(pps, p);
  return out;
}

// Every NAL unit in order, each behind its length as a 4-byte big-endian integer.
function toLengthPrefixed(nals) {
  let size = 0;
  for (const nal of nals) size += 4 + nal.length;
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  let p = 0;
  for (const nal of nals) {
    view.setUint32(p, nal.length);
    out.set(nal, p + 4);
    p += 4 + nal.length;
  }
  return out;
}

// Microseconds between decode timestamps at the capture rate; 25 fps when none is configured.
function timestampStep(fps) {
  const rate = typeof fps === 'number' && Number.isFinite(fps) && fps > 0 ? fps : DEFAULT_FPS;
  return Math.round(1000000 / rate);
}

export {
  NAL_IDR,
  NAL_SPS,
  NAL_PPS,
  splitAnnexB,
  nalType,
  inspect,
  codecString,
  avcDescription,
  toLengthPrefixed,
  timestampStep,
};
