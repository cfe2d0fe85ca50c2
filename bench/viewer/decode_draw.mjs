#!/usr/bin/env node
// The viewer's cost per frame on the H.264 route: from the VideoDecoder.decode() call of an
// access unit until its frame has been drawn on the canvas (drawImage returned), and the whole
// viewer path from the unit's first H264Chunk message until then (reassembly, Annex-B
// rewriting, decode, draw). The reference is the frame interval at 30 fps (33.3 ms): the
// figure is the ratio of each to it.
//
// It runs the real program on its own Xvfb with the local signaling service, and opens a
// viewer window. A bare host in the signaling room announces itself, so the viewer builds its
// peer connection with the four data channels; no host program runs beside it, so nothing else
// competes for the machine. The units are a libx264 stream made by ffmpeg when the bench runs
// (moving test pattern, ultrafast/zerolatency as a live encoder makes them), handed to the
// viewer page's own "h264" data channel object as message events at 30 per second, so they go
// through the page's own message handler. Decode and draw are timed by wrapping
// VideoDecoder.prototype.decode and CanvasRenderingContext2D.prototype.drawImage in the page.
// Each size gets a fresh program (a new decoder).
//
//   node bench/viewer/decode_draw.mjs [--program PATH] [--frames N] [--json FILE]
// Defaults: TESSARIN_BIN from the environment, 300 frames per size.
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { Sandbox } from '../../tests/e2e/lib/program.mjs';
import { roomMember } from '../../tests/ui/lib/pages.mjs';

const ROOT = path.resolve(new URL('../..', import.meta.url).pathname);
const { values: opt } = parseArgs({
  options: {
    program: { type: 'string', default: process.env.TESSARIN_BIN },
    frames: { type: 'string', default: '300' },
    json: { type: 'string' },
  },
});
if (!opt.program) {
  console.error('need --program (or TESSARIN_BIN)');
  process.exit(2);
}
opt.program = path.resolve(opt.program);
if (process.getuid?.() === 0) process.env.QTWEBENGINE_DISABLE_SANDBOX = '1';

const FPS = 30;
const INTERVAL_MS = 1000 / FPS;
const WARMUP = 30;
const SIZES = [
  { width: 1280, height: 800, bitrate: '6M' },
  { width: 1920, height: 1080, bitrate: '10M' },
];

const percentile = (v, q) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

// Access units of a libx264 stream, cut at its access unit delimiters.
async function encodeStream({ width, height, bitrate }, frames) {
  const dir = await mkdtemp(path.join(tmpdir(), 'tessarin-bench-viewer-'));
  try {
    const file = path.join(dir, 'stream.h264');
    execFileSync('ffmpeg', [
      '-hide_banner', '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=${FPS}`,
      '-frames:v', String(frames),
      '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-pix_fmt', 'yuv420p',
      '-b:v', bitrate, '-g', '60', '-x264-params', 'aud=1',
      '-f', 'h264', file,
    ]);
    const bytes = await readFile(file);
    const starts = [];
    for (let i = 0; i + 4 < bytes.length; i++) {
      if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 0 && bytes[i + 3] === 1 && (bytes[i + 4] & 0x1f) === 9) starts.push(i);
    }
    const units = starts.map((s, k) => bytes.subarray(s, k + 1 < starts.length ? starts[k + 1] : bytes.length));
    if (units.length !== frames) throw new Error(`expected ${frames} access units, found ${units.length}`);
    return units;
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

// Runs in the viewer page: times decode → draw per frame and feeds the units at 30 per second.
function pageSide(b64Units, intervalMs) {
  const units = b64Units.map((b) => Uint8Array.from(atob(b), (c) => c.charCodeAt(0)));
  const dc = window.__h264;
  const decodeCalls = [];
  const byTs = new Map();
  const dispatchAt = [];
  const decodeDraw = [];
  const whole = [];
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    const call = { ts: chunk.timestamp, at: performance.now(), k: decodeCalls.length };
    decodeCalls.push(call);
    byTs.set(call.ts, call);
    return decode.call(this, chunk);
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
    const r = draw.call(this, img, ...rest);
    if (img instanceof VideoFrame) {
      const done = performance.now();
      const call = byTs.get(img.timestamp);
      if (call) {
        decodeDraw.push({ k: call.k, ms: done - call.at });
        whole.push({ k: call.k, ms: done - dispatchAt[call.k] });
      }
    }
    return r;
  };
  return new Promise((resolve) => {
    const t0 = performance.now();
    let i = 0;
    const step = () => {
      if (i < units.length) {
        dispatchAt[i] = performance.now();
        for (const msg of H264Chunk.split(units[i], i, 60000)) {
          dc.dispatchEvent(new MessageEvent('message', { data: msg.buffer.slice(msg.byteOffset, msg.byteOffset + msg.byteLength) }));
        }
        i += 1;
        setTimeout(step, Math.max(0, t0 + i * intervalMs - performance.now()));
        return;
      }
      // Let the last frames come out.
      setTimeout(() => {
        VideoDecoder.prototype.decode = decode;
        CanvasRenderingContext2D.prototype.drawImage = draw;
        resolve({ decodeDraw, whole, decoded: decodeCalls.length, drawn: decodeDraw.length });
      }, 1000);
    };
    step();
  });
}

async function measure(size, frames) {
  const units = await encodeStream(size, frames);
  const { startSignaling } = await import(path.join(ROOT, 'tools', 'signaling', 'server.mjs'));
  const signaling = await startSignaling({ port: 0 });
  const config = await readFile(path.join(ROOT, 'ui', 'config.js'), 'utf8');
  const site = new URL(/\/\*@build:TESSARIN_SIGNALING_BASE\*\/\s*"([^"]*)"/.exec(config)[1]).host;
  const env = {
    WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS:
      '--disable-features=WebRtcHideLocalIpsWithMdns ' + `"--host-resolver-rules=MAP ${site} 127.0.0.1:${signaling.port}"`,
  };
  const sandboxes = [];
  let member = null;
  try {
    sandboxes.push(await Sandbox.create({ settings: { minimizeOnStart: 'false' }, env, screen: { width: size.width, height: size.height } }));
    const viewerProc = await sandboxes[0].start({ bin: opt.program });
    const viewerMain = await viewerProc.loadedPage('main');
    const code = String(500000000 + Math.floor(Math.random() * 99999999));
    member = await roomMember(signaling, code, 'host', (msg, send) => {
      if (msg.type === 'hello') send({ type: 'peer-ready', role: 'host' });
    });
    await viewerProc.invoke(viewerMain, 'open_remote_view', { code });
    const viewer = await viewerProc.loadedPage(/\/remote-view\.html\?code=\d{9}$/);
    await viewer.waitFor(`document.getElementById('rvStatus').textContent === '建立 P2P 中'`, { timeoutMs: 30000 });
    // The page's own "h264" channel of its live connection, found through the DevTools heap.
    const { result } = await viewer.send('Runtime.evaluate', { expression: 'RTCDataChannel.prototype' });
    const { objects } = await viewer.send('Runtime.queryObjects', { prototypeObjectId: result.objectId });
    await viewer.send('Runtime.callFunctionOn', {
      objectId: objects.objectId,
      functionDeclaration: 'function () { window.__h264 = Array.from(this).find((c) => c.label === "h264" && c.readyState !== "closed"); }',
    });
    if (!(await viewer.evaluate('!!window.__h264'))) throw new Error('the viewer has no "h264" channel');
    const b64 = units.map((u) => Buffer.from(u).toString('base64'));
    const r = await viewer.call(pageSide, b64, INTERVAL_MS);
    const engine = (/Chrome\/[\d.]+/.exec(await viewer.evaluate('navigator.userAgent')) || ['?'])[0];
    const shown = await viewer.evaluate(`[document.getElementById('h264Canvas').width, document.getElementById('h264Canvas').height, !document.getElementById('h264Canvas').classList.contains('hidden')]`);
    if (r.drawn < frames - 5) throw new Error(`only ${r.drawn} of ${frames} frames drawn (${r.decoded} decoded)`);
    const pick = (list) => list.filter((s) => s.k >= WARMUP).map((s) => s.ms);
    const dd = pick(r.decodeDraw);
    const wh = pick(r.whole);
    return {
      size: `${size.width}x${size.height}`,
      engine,
      canvas: `${shown[0]}x${shown[1]}`,
      canvasShown: shown[2],
      frames: dd.length,
      bytesPerFrame: Math.round(units.reduce((n, u) => n + u.length, 0) / units.length),
      decodeDraw: { median: percentile(dd, 0.5), p95: percentile(dd, 0.95) },
      whole: { median: percentile(wh, 0.5), p95: percentile(wh, 0.95) },
      samples: r.decodeDraw.map((x) => [x.k, Math.round(x.ms * 10) / 10]),
    };
  } finally {
    await member?.close();
    await Promise.all(sandboxes.map((sb) => sb.dispose()));
    await signaling.close();
  }
}

const frames = Number(opt.frames);
const results = [];
for (const size of SIZES) results.push(await measure(size, frames));

const fmt = (ms) => `${ms.toFixed(2)} ms (${(ms / INTERVAL_MS).toFixed(3)} × frame interval)`;
console.log(`viewer decode + draw per frame on the H.264 route, frame interval ${INTERVAL_MS.toFixed(1)} ms (${FPS} fps), ${frames - WARMUP} frames after ${WARMUP} of warm-up`);
for (const r of results) {
  console.log(`${r.size} (canvas ${r.canvas}, ${r.bytesPerFrame} bytes per unit, ${r.engine})`);
  console.log(`  decode()→drawn   median ${fmt(r.decodeDraw.median)}, p95 ${fmt(r.decodeDraw.p95)}`);
  console.log(`  first chunk→drawn median ${fmt(r.whole.median)}, p95 ${fmt(r.whole.p95)}`);
}
if (opt.json) {
  await mkdir(path.dirname(path.resolve(opt.json)), { recursive: true });
  const out = results.map((r) => ({
    ...r,
    intervalMs: INTERVAL_MS,
    ratio: {
      decodeDrawMedian: r.decodeDraw.median / INTERVAL_MS,
      decodeDrawP95: r.decodeDraw.p95 / INTERVAL_MS,
      wholeMedian: r.whole.median / INTERVAL_MS,
      wholeP95: r.whole.p95 / INTERVAL_MS,
    },
  }));
  await writeFile(opt.json, JSON.stringify(out, null, 2));
}
