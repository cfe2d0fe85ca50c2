#!/usr/bin/env node
// CPU cost per message of the viewer's reassembly of the "h264" channel (ui/h264-chunk.js, the
// page's own script, loaded as the page loads it) when a peer cuts one unit as finely as the
// format allows.
//
// The subject: one unit of --bytes (default the largest the viewer accepts, 8 MiB) sent as
// 14-byte messages (one payload byte each) in reverse order. Its CPU per message is taken over
// the first tenth and over the last tenth of that run.
// The references, both measured in this run:
//   - the first tenth of the same run: a reassembler whose cost per message grows with what it
//     holds shows it as a ratio last/first well above 1;
//   - the same unit sent in 16 KiB messages in order, as an honest host sends it (repeated until
//     enough messages have been timed), CPU per message.
// The messages of each timed tenth are made before its clock starts (the rest are made on the
// way, untimed); the tenths include the reassembler's own allocations (the first tenth the
// unit's buffers). CPU is process.cpuUsage (user + system): one thread.
//
//   node bench/viewer/reassembly.mjs [--bytes N] [--script PATH] [--json FILE]
// --script: another build of h264-chunk.js to measure (for a comparison with an older one).
// Exits 1 when last/first > 1.5 or tiny/in-order > 3.
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import vm from 'node:vm';

const ROOT = path.resolve(new URL('../..', import.meta.url).pathname);
const { values: opt } = parseArgs({
  options: {
    bytes: { type: 'string', default: String(8 * 1024 * 1024) },
    script: { type: 'string', default: path.join(ROOT, 'ui/h264-chunk.js') },
    json: { type: 'string' },
  },
});

vm.runInThisContext(readFileSync(opt.script, 'utf8'), { filename: opt.script });
const C = globalThis.H264Chunk;
const HEADER = C.HEADER;
const total = Number(opt.bytes);
if (!Number.isInteger(total) || total < 100 || total > C.MAX_UNIT_BYTES) {
  console.error(`--bytes must be an integer in 100..${C.MAX_UNIT_BYTES}`);
  process.exit(2);
}

const unit = new Uint8Array(total);
for (let i = 0; i < total; i++) unit[i] = (i * 131 + 7) & 0xff;

const cpuMicros = () => {
  const u = process.cpuUsage();
  return u.user + u.system;
};

function oneByteMessage(buf, seq, offset) {
  const v = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  v.setUint8(0, offset === 0 ? C.KIND_FIRST : C.KIND_MORE);
  v.setUint32(1, seq);
  v.setUint32(5, offset);
  v.setUint32(9, total);
  buf[HEADER] = unit[offset];
  return buf;
}

// The reverse run: offsets total-1 .. 0. Returns the CPU per message (µs) of its first and last
// tenth.
function reverseRun(seq) {
  let done = null;
  const r = C.createReassembler({ onUnit: (u) => (done = u), now: () => 0 });
  const tenth = Math.floor(total / 10);
  const timed = (first, count) => {
    const msgs = [];
    for (let k = 0; k < count; k++) msgs.push(oneByteMessage(new Uint8Array(HEADER + 1), seq, first - k));
    const t0 = cpuMicros();
    for (const m of msgs) r.push(m);
    return (cpuMicros() - t0) / count;
  };
  const firstTenth = timed(total - 1, tenth);
  const scratch = new Uint8Array(HEADER + 1);
  const lastStart = tenth - 1;
  for (let offset = total - 1 - tenth; offset > lastStart; offset--) r.push(oneByteMessage(scratch, seq, offset));
  const lastTenth = timed(lastStart, tenth);
  if (!done || done.length !== total || Buffer.compare(Buffer.from(done), Buffer.from(unit)) !== 0) {
    throw new Error('the reverse run did not give back the unit');
  }
  return { firstTenth, lastTenth, messages: total };
}

// The unit in 16 KiB messages in order, repeated until at least 20000 messages were timed.
function inOrderRun(firstSeq) {
  let units = 0;
  const r = C.createReassembler({ onUnit: () => (units += 1), now: () => 0 });
  const perUnit = C.split(unit, 0, 16 * 1024).length;
  const rounds = Math.max(3, Math.ceil(20000 / perUnit));
  const all = [];
  for (let k = 0; k < rounds; k++) all.push(C.split(unit, firstSeq + k, 16 * 1024));
  const t0 = cpuMicros();
  for (const msgs of all) for (const m of msgs) r.push(m);
  const per = (cpuMicros() - t0) / (rounds * perUnit);
  if (units !== rounds) throw new Error(`the in-order run gave ${units} of ${rounds} units`);
  return { perMessage: per, messages: rounds * perUnit };
}

const reverse = reverseRun(1);
const inOrder = inOrderRun(100);
const growth = reverse.lastTenth / reverse.firstTenth;
const versusInOrder = reverse.lastTenth / inOrder.perMessage;
const result = {
  script: path.relative(ROOT, opt.script) || opt.script,
  unitBytes: total,
  reverse14Byte: { messages: reverse.messages, firstTenthMicrosPerMessage: reverse.firstTenth, lastTenthMicrosPerMessage: reverse.lastTenth },
  inOrder16KiB: { messages: inOrder.messages, microsPerMessage: inOrder.perMessage },
  ratioLastToFirstTenth: growth,
  ratioTinyToInOrder: versusInOrder,
  limits: { lastToFirst: 1.5, tinyToInOrder: 3 },
};
const fmt = (x) => x.toFixed(3);
console.log(`unit ${total} bytes (${opt.script})`);
console.log(`reverse, 14-byte messages: ${reverse.messages} messages; first tenth ${fmt(reverse.firstTenth)} µs/msg, last tenth ${fmt(reverse.lastTenth)} µs/msg`);
console.log(`in order, 16 KiB messages: ${inOrder.messages} messages; ${fmt(inOrder.perMessage)} µs/msg`);
console.log(`last/first tenth: ${fmt(growth)} (limit 1.5); last tenth/in order: ${fmt(versusInOrder)} (limit 3)`);
if (opt.json) writeFileSync(opt.json, `${JSON.stringify(result, null, 2)}\n`);
process.exit(growth <= 1.5 && versusInOrder <= 3 ? 0 : 1);
