#!/usr/bin/env node
// The host beside its peers on one changing screen. For each screen size an X client repaints
// the screen 30 times a second (40 solid blocks of an eighth of the screen each, new places and
// colours every frame, and the frame's number in the top-left corner), and in the same run:
//   - Tessarin: two installations of the program as built (the release build, default
//     configuration: whatever route the host page takes on this machine, which it prints) and
//     the local signaling service; the viewer's frames are counted where it draws them, and the
//     frame numbers are read off its visible surface for glass to glass.
//   - x11vnc, read by our own RFB client (rfb.mjs) that takes every update as fast as the server
//     sends them; a delivered frame is one FramebufferUpdate.
//   - the encode floor (the reference of the CPU ratio): ffmpeg grabbing the same screen with
//     x11grab and encoding it with libx264 -preset ultrafast -tune zerolatency with the same
//     thread count as the host's x264 (1).
// Reported per size: CPU per delivered frame (Tessarin: user + system time of the host's whole
// process tree, the page processes included; x11vnc and ffmpeg: their own process), delivered
// frames per second, bytes per delivered frame, the CPU ratio to the floor and the bytes ratio to
// x11vnc, glass to glass in frame intervals (median, 95th percentile), and the still screen with
// the viewer connected as a share of one core. With --runs N each figure in the table is the
// median of N runs.
//
// The JPEG route (--jpeg, with the test build: its encoder switch set to none) and its two ways
// from JPEG to video track (--ways track,canvas: decoded into a generated track, the page's way
// where the engine allows it; or drawn on the canvas and captured, the page's way in an engine
// without a generated track, forced by hiding it from the host page), each way once per run, one
// table row per way. Bytes per frame are counted only on the "h264" channel.
//
//   node bench/peer/peer.mjs [--bin PATH] [--sizes 1280x720,1920x1080,2560x1440] [--seconds 15]
//                            [--glass 10] [--idle 10] [--runs 1] [--json FILE]
//                            [--jpeg] [--ways track,canvas] [--still-only] [--host-hidden]
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { Sandbox, freePort } from '../../tests/e2e/lib/program.mjs';
import { X11Client } from '../../tests/e2e/lib/x11_client.mjs';
import { loadAverage as load, processName, threadCpu, treeCpu, treeDelta } from '../lib/procs.mjs';
import { MARK_READER, MARK_START, MARK_STOP, glassDelays, startPainter as paintScreen } from '../lib/screen.mjs';
import { Session, localSignaling } from '../lib/session.mjs';
import { ENCODING, RfbClient } from './rfb.mjs';

const { values: opt } = parseArgs({
  options: {
    bin: { type: 'string', default: process.env.TESSARIN_BIN },
    sizes: { type: 'string', default: '1280x720,1920x1080,2560x1440' },
    seconds: { type: 'string', default: '15' },
    idle: { type: 'string', default: '10' },
    glass: { type: 'string', default: '10' },
    runs: { type: 'string', default: '1' },
    json: { type: 'string' },
    jpeg: { type: 'boolean', default: false },
    ways: { type: 'string', default: 'track' },
    // Only the still screen (no changing screen, no peers): for comparing the idle cost of builds.
    'still-only': { type: 'boolean', default: false },
    // The host's window as the program leaves it by default (hidden to the tray at start), not
    // shown: a hidden page paints nothing.
    'host-hidden': { type: 'boolean', default: false },
  },
});
if (!opt.bin) {
  console.error('need --bin (or TESSARIN_BIN): the program as built');
  process.exit(2);
}
const BIN = path.resolve(opt.bin);
const SECONDS = Number(opt.seconds);
const WARMUP_SECONDS = 3;
const GLASS_SECONDS = Number(opt.glass);
const RUNS = Number(opt.runs);
// x11vnc as it comes, told only what a fair run needs: the screen to serve, loopback only
// (-localhost), a viewer may share the screen and the server outlives it (-shared -forever), no
// password warning or rc file (-nopw -norc), quiet. Its polling (-wait 20, -defer 20), its use of
// the DAMAGE extension and MIT-SHM, and its thread model stay at their defaults.
const X11VNC_OPTIONS = ['-localhost', '-shared', '-forever', '-nopw', '-norc', '-quiet'];
// What a common VNC viewer asks for by default: Tight with JPEG quality 8 and zlib level 2,
// copy-rect, raw as the last resort, and LastRect so the server needs no rectangle count up front.
const VNC_ENCODINGS = [ENCODING.tight, ENCODING.copyRect, ENCODING.raw, ENCODING.jpegQuality(8), ENCODING.compressLevel(2), ENCODING.lastRect];
const FPS = 30;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A painter that changes the screen FPS times a second until stopped (bench/lib/screen.mjs).
const startPainter = (x11, win, width, height) => paintScreen(x11, win, width, height, { fps: FPS });

// The chunks waiting in the page's video decoders (the largest queue), or null without one.
async function decodeQueue(page) {
  const { result } = await page.send('Runtime.evaluate', { expression: 'VideoDecoder.prototype' });
  const { objects } = await page.send('Runtime.queryObjects', { prototypeObjectId: result.objectId });
  const r = await page.send('Runtime.callFunctionOn', {
    objectId: objects.objectId,
    returnByValue: true,
    functionDeclaration: `function () { const q = Array.from(this, (d) => d.decodeQueueSize); return q.length ? Math.max(...q) : null; }`,
  });
  return r.result.value;
}

// Median and largest of the sampled decoder queues ('-' where no decoder was found: not route C).
function queueFigures(queued) {
  const q = queued.filter((n) => n !== null);
  return q.length ? { median: median(q), max: Math.max(...q) } : { median: '-', max: '-' };
}

function quantile(values, q) {
  const s = [...values].sort((a, b) => a - b);
  if (!s.length) return NaN;
  const i = (s.length - 1) * q;
  const lo = Math.floor(i);
  const hi = Math.ceil(i);
  return s[lo] + (s[hi] - s[lo]) * (i - lo);
}
const median = (values) => quantile(values, 0.5);

const COUNTER = `(() => {
  if (window.__peer) return true;
  window.__peer = { drawn: 0 };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...a) {
    if (this.canvas && this.canvas.id === 'h264Canvas') window.__peer.drawn += 1;
    return draw.apply(this, a);
  };
  for (const id of ['remoteVideo', 'h264Video']) {
    const v = document.getElementById(id);
    const onVideo = () => { window.__peer.drawn += 1; v.requestVideoFrameCallback(onVideo); };
    if (v && v.requestVideoFrameCallback) v.requestVideoFrameCallback(onVideo);
  }
  return true;
})()`;

// In the host page before sharing: the engine as one without a generated track.
const HIDE_GENERATOR = `(window.MediaStreamTrackGenerator = undefined, true)`;

async function tessarin(signalingEnv, width, height, way) {
  let session;
  let painter;
  try {
    session = await Session.start({
      bin: BIN,
      env: signalingEnv,
      width,
      height,
      hostEnv: opt.jpeg ? { TESSARIN_TEST_H264: 'none' } : {},
      hostSettings: { minimizeOnStart: String(opt['host-hidden']) },
      beforeShare: (host) => (way === 'canvas' ? host.evaluate(HIDE_GENERATOR) : null),
    });
    const { hostProc, x11, win, route } = session;
    const lines = () => session.lines();
    const viewer = await session.openViewer();
    await viewer.evaluate(COUNTER);
    if (opt['still-only']) return { route, ...(await still(hostProc, session)) };

    painter = startPainter(x11, win, width, height);
    await sleep(WARMUP_SECONDS * 1000);
    const cpu0 = treeCpu(hostProc.pid);
    const drawn0 = await viewer.evaluate('window.__peer.drawn');
    const painted0 = painter.painted();
    const t0 = performance.now();
    await sleep(SECONDS * 1000);
    const cpu1 = treeCpu(hostProc.pid);
    const drawn1 = await viewer.evaluate('window.__peer.drawn');
    const wall = (performance.now() - t0) / 1000;
    const painted = painter.painted() - painted0;
    const rates = (await lines()).map((l) => /已发 ([\d.]+) Mbps/.exec(l)).filter(Boolean).map((m) => Number(m[1]));
    const mbps = rates.length ? rates.slice(-2).reduce((a, b) => a + b, 0) / Math.min(2, rates.length) : NaN;
    const delivered = drawn1 - drawn0;
    const hostCpu = treeDelta(cpu0, cpu1);

    // Glass to glass on the same changing screen, read off the viewer's visible surface (after
    // the CPU window: the reader costs the viewer a read-back at every animation frame).
    await viewer.evaluate(MARK_READER);
    // The page's clock against this script's (both wall-clock based): the offset is checked, not assumed.
    const offsets = [];
    for (let i = 0; i < 5; i++) {
      const a = performance.timeOrigin + performance.now();
      const p = await viewer.evaluate('performance.timeOrigin + performance.now()');
      const b = performance.timeOrigin + performance.now();
      offsets.push([p - (a + b) / 2, b - a]);
    }
    const [clockOffset, clockRoundTrip] = offsets.sort((x, y) => x[1] - y[1])[0];
    await viewer.evaluate(MARK_START);
    const tg = performance.now();
    // Where a long delay waits: the units queued in the viewer's decoder, once a second.
    const queued = [];
    while (performance.now() - tg < GLASS_SECONDS * 1000) {
      await sleep(1000);
      queued.push(await decodeQueue(viewer));
    }
    const mark = await viewer.evaluate(MARK_STOP);
    const glassWall = (performance.now() - tg) / 1000;
    await painter.stop();
    const glass = glassDelays(mark.seen, painter.paintedAt);
    painter = null;

    return {
      route,
      glass: { median: median(glass), p95: quantile(glass, 0.95), n: glass.length, shownPerSecond: mark.seen.length / glassWall, unreadFrames: mark.unread, clockOffset, clockRoundTrip, decodeQueue: queueFigures(queued) },
      fps: delivered / wall,
      paintedFps: painted / wall,
      cpuPerFrameMs: (hostCpu * 1000) / Math.max(1, delivered),
      bytesPerFrame: (mbps * 1e6) / 8 / (delivered / wall),
      ...(await still(hostProc, session)),
    };
  } finally {
    await painter?.stop();
    await session?.dispose();
  }
}

// The still screen, the viewer connected: the host tree's CPU as a share of a core.
async function still(hostProc, session) {
  await sleep(3000);
  const treeThreads = (pids) => new Map([...pids].flatMap((pid) => [...threadCpu(pid)].map(([k, v]) => [`${processName(pid)}:${k}`, v])));
  const idle0 = treeCpu(hostProc.pid);
  const threads0 = treeThreads(idle0.keys());
  const ti = performance.now();
  await sleep(Number(opt.idle) * 1000);
  const idle1 = treeCpu(hostProc.pid);
  const idleWall = (performance.now() - ti) / 1000;
  const idle = treeDelta(idle0, idle1) / idleWall;
  // Which processes of the tree the still screen costs (name: share of a core).
  const idleParts = [...idle1]
    .map(([pid, cpu]) => [pid, (cpu - (idle0.get(pid) ?? 0)) / idleWall])
    .filter(([, share]) => share > 0)
    .map(([pid, share]) => `${processName(pid)} ${(share * 100).toFixed(2)}%`);
  if (process.env.PEER_THREADS) {
    const threads1 = treeThreads(idle1.keys());
    const parts = [...threads1].map(([k, v]) => [k, (v - (threads0.get(k) ?? 0)) / idleWall]).filter(([, v]) => v > 0.0005);
    console.log('host tree threads on the still screen:', parts.map(([k, v]) => `${k} ${(v * 100).toFixed(2)}%`).join(', '));
  }
  await session.closeViewer().catch(() => {});
  return { idleShare: idle, idleParts };
}

// The CPU time of `pid`'s process tree and the counters `sample()` returns ({frames, ...}) over
// the measuring window, after the warm-up: their differences and the window's wall time.
async function measureWindow(pid, sample) {
  await sleep(WARMUP_SECONDS * 1000);
  const cpu0 = treeCpu(pid);
  const c0 = sample();
  const t0 = performance.now();
  await sleep(SECONDS * 1000);
  const cpu1 = treeCpu(pid);
  const c1 = sample();
  const out = { cpu: treeDelta(cpu0, cpu1), wall: (performance.now() - t0) / 1000 };
  for (const k of Object.keys(c1)) out[k] = c1[k] - c0[k];
  return out;
}

async function waitForPort(port, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = createConnection({ host: '127.0.0.1', port });
      s.once('connect', () => (s.destroy(), resolve(true))).once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on ${port}`);
    await sleep(100);
  }
}

// x11vnc on the same kind of screen, read by our VNC client (Tight, JPEG quality 8, compression
// level 2), one incremental update request after each update. A delivered frame is one
// FramebufferUpdate message; the share of the screen its rectangles cover is given beside it.
async function vnc(width, height) {
  const box = await Sandbox.create({ screen: { width, height } });
  let x11;
  let painter;
  let server;
  let client;
  try {
    x11 = await X11Client.connect(box.xvfb.display);
    const win = await x11.fullScreenWindow(0x202020);
    painter = startPainter(x11, win, width, height);
    const port = await freePort();
    server = spawn('x11vnc', ['-display', box.xvfb.display, ...X11VNC_OPTIONS, '-rfbport', String(port)], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, HOME: box.paths.home },
    });
    let log = '';
    server.stderr.on('data', (d) => (log = (log + d).slice(-4000)));
    const exited = new Promise((resolve) => server.once('exit', resolve));
    await Promise.race([waitForPort(port, 20000), exited.then((c) => Promise.reject(new Error(`x11vnc exited with ${c}:\n${log}`)))]);
    client = await RfbClient.connect({ port, encodings: VNC_ENCODINGS });
    if (client.width !== width || client.height !== height) throw new Error(`x11vnc serves ${client.width}x${client.height}`);
    const w = await measureWindow(server.pid, () => ({ frames: client.stats.updates, bytes: client.stats.bytes, pixels: client.stats.pixels }));
    if (client.error) throw client.error;
    const frames = Math.max(1, w.frames);
    await painter.stop();
    painter = null;
    // The still screen, the client still connected.
    await sleep(3000);
    const idle0 = treeCpu(server.pid);
    const ti = performance.now();
    await sleep(Number(opt.idle) * 1000);
    const idle = treeDelta(idle0, treeCpu(server.pid)) / ((performance.now() - ti) / 1000);
    return {
      fps: w.frames / w.wall,
      cpuPerFrameMs: (w.cpu * 1000) / frames,
      bytesPerFrame: w.bytes / frames,
      coverage: w.pixels / frames / (width * height),
      kinds: client.stats.kinds,
      idleShare: idle,
    };
  } finally {
    client?.close();
    if (server && server.exitCode === null) {
      server.kill('SIGTERM');
      await new Promise((resolve) => server.once('exit', resolve));
    }
    await painter?.stop();
    x11?.close();
    await box.dispose();
  }
}

// The encode floor: ffmpeg grabbing the same painted screen and encoding it with libx264
// ultrafast zerolatency on one thread (its own process's CPU per encoded frame over the same
// window, start-up and warm-up left out). Its output (CRF 23, ffmpeg's default, where the host
// runs ABR at its own bitrate) is counted for reference only.
async function floor(width, height) {
  const box = await Sandbox.create({ screen: { width, height } });
  let x11;
  let painter;
  let child;
  try {
    x11 = await X11Client.connect(box.xvfb.display);
    const win = await x11.fullScreenWindow(0x202020);
    painter = startPainter(x11, win, width, height);
    const args = ['-nostdin', '-v', 'error', '-nostats', '-progress', 'pipe:2', '-stats_period', '0.25',
      '-f', 'x11grab', '-framerate', String(FPS), '-video_size', `${width}x${height}`, '-i', box.xvfb.display,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-threads', '1', '-pix_fmt', 'yuv420p', '-f', 'h264', 'pipe:1'];
    child = spawn('ffmpeg', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let frames = 0;
    let bytes = 0;
    let text = '';
    child.stdout.on('data', (d) => (bytes += d.length));
    child.stderr.on('data', (d) => {
      text = (text + d).slice(-2000);
      for (const m of String(d).matchAll(/^frame=(\d+)/gm)) frames = Number(m[1]);
    });
    const w = await measureWindow(child.pid, () => ({ frames, bytes }));
    if (child.exitCode !== null) throw new Error(`ffmpeg exited with ${child.exitCode}: ${text}`);
    const n = Math.max(1, w.frames);
    return { fps: w.frames / w.wall, cpuPerFrameMs: (w.cpu * 1000) / n, bytesPerFrame: w.bytes / n };
  } finally {
    if (child && child.exitCode === null) {
      child.kill('SIGINT');
      await new Promise((resolve) => child.once('exit', resolve));
    }
    await painter?.stop();
    x11?.close();
    await box.dispose();
  }
}

const signaling = await localSignaling();
const env = signaling.env;
const INTERVAL_MS = 1000 / FPS;
console.log(`The same X client repaints each screen ${FPS} times a second (40 blocks of 1/64 of the screen and a frame number in the top-left corner).
  Tessarin: ${BIN} (release build, default configuration) host and viewer with the local signaling service. Host CPU = user+system
    time of the host's whole process tree (page processes included); a delivered frame = one picture drawn by the viewer; bytes = the
    host page's own count of what it sent; glass to glass = paint of a frame number -> first animation frame of the viewer showing it.
  x11vnc: ${X11VNC_OPTIONS.join(' ')}; read by our own RFB 3.8 client (bench/peer/rfb.mjs) asking for Tight, JPEG quality 8,
    compression level 2, one incremental request after each update. CPU = the x11vnc process; a delivered frame = one
    FramebufferUpdate (its rectangles' share of the screen is given); bytes = every byte the client read. No glass to glass (the
    client walks the encodings without decoding pictures).
  floor (the reference of the CPU ratio): ffmpeg x11grab -> libx264 -preset ultrafast -tune zerolatency -threads 1 (the host's
    x264 runs one thread), CPU of ffmpeg's own process per encoded frame; bytes at ffmpeg's default CRF 23, for reference only.
  Each side ${WARMUP_SECONDS} s warm-up, then ${SECONDS} s measured; glass to glass over ${GLASS_SECONDS} s more; still screen ${opt.idle} s. Runs per size: ${RUNS}.`);
const WAYS = opt.ways.split(',');
const results = [];
const f1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
const f2 = (v) => (Number.isFinite(v) ? v.toFixed(2) : '-');
try {
  for (const size of opt.sizes.split(',')) {
    const [width, height] = size.split('x').map(Number);
    const runs = [];
    for (let run = 0; run < RUNS; run++) {
      const loadBefore = load();
      const ways = {};
      for (const way of WAYS) ways[way] = await tessarin(env, width, height, way);
      if (opt['still-only']) {
        for (const [way, t] of Object.entries(ways)) {
          console.log(`${size} ${way} run ${run + 1}: ${t.route} | host window ${opt['host-hidden'] ? 'hidden' : 'shown'}, still screen ${opt.idle} s, load ${load()}: ${f2(t.idleShare * 100)} % of a core (${t.idleParts.join(', ')})`);
        }
        continue;
      }
      const v = await vnc(width, height);
      const f = await floor(width, height);
      const r = { size, run: run + 1, load: `${loadBefore} -> ${load()}`, tessarin: ways, x11vnc: v, floor: f };
      runs.push(r);
      results.push(r);
      console.log(
        `${size} run ${run + 1} (load average ${r.load}):\n` +
          Object.entries(ways).map(([way, t]) => `  tessarin (${way}; ${t.route}): ${f1(t.fps)} fps (painted ${f1(t.paintedFps)}), ${f1(t.cpuPerFrameMs)} ms/frame, ${f1(t.bytesPerFrame / 1024)} KiB/frame, ` +
          `glass median ${f2(t.glass.median / INTERVAL_MS)} p95 ${f2(t.glass.p95 / INTERVAL_MS)} intervals (n ${t.glass.n}, ${f1(t.glass.shownPerSecond)} numbers shown/s, ${t.glass.unreadFrames} unreadable reads, page clock ${f1(t.glass.clockOffset)} ms off within ${f1(t.glass.clockRoundTrip)}, ` +
          `units queued in the viewer's decoder: median ${t.glass.decodeQueue.median}, max ${t.glass.decodeQueue.max}), ` +
          `still screen ${f2(t.idleShare * 100)} % of a core (${t.idleParts.join(', ')})\n`).join('') +
          `  x11vnc: ${f1(v.fps)} updates/s, ${f1(v.cpuPerFrameMs)} ms/update, ${f1(v.bytesPerFrame / 1024)} KiB/update, ${f1(v.coverage * 100)} % of the screen per update ` +
          `(${Object.entries(v.kinds).map(([k, n]) => `${k} ${n}`).join(', ')}), still screen ${f2(v.idleShare * 100)} % of a core\n` +
          `  floor: ${f1(f.fps)} fps, ${f1(f.cpuPerFrameMs)} ms/frame, ${f1(f.bytesPerFrame / 1024)} KiB/frame`,
      );
    }
    if (opt['still-only']) continue;
    // Medians of the runs, one table per size.
    const m = (pick) => median(runs.map(pick));
    const row = (name, cpu, fps, bytes, glassMedian, glassP95, idle) =>
      `| ${name} | ${f1(cpu)} | ${f2(cpu / m((r) => r.floor.cpuPerFrameMs))}x | ${f1(fps)} | ${f1(bytes / 1024)} | ${f2(bytes / m((r) => r.x11vnc.bytesPerFrame))}x | ${glassMedian} | ${glassP95} | ${idle} |`;
    console.log(`\n${size}, medians of ${runs.length} run(s), load average ${runs.map((r) => r.load).join('; ')}`);
    console.log('| host | CPU ms per delivered frame | CPU / floor | delivered fps | KiB per frame | bytes / x11vnc | glass median (intervals) | glass p95 (intervals) | still screen, % of a core |');
    console.log('|---|---|---|---|---|---|---|---|---|');
    for (const way of WAYS) {
      const t = (pick) => m((r) => pick(r.tessarin[way]));
      console.log(row(WAYS.length > 1 ? `Tessarin (${way})` : 'Tessarin', t((x) => x.cpuPerFrameMs), t((x) => x.fps), t((x) => x.bytesPerFrame),
        f2(t((x) => x.glass.median) / INTERVAL_MS), f2(t((x) => x.glass.p95) / INTERVAL_MS), f2(t((x) => x.idleShare) * 100)));
    }
    console.log(row('x11vnc (Tight, JPEG)', m((r) => r.x11vnc.cpuPerFrameMs), m((r) => r.x11vnc.fps), m((r) => r.x11vnc.bytesPerFrame), '-', '-', f2(m((r) => r.x11vnc.idleShare) * 100)));
    console.log(row('ffmpeg libx264 floor', m((r) => r.floor.cpuPerFrameMs), m((r) => r.floor.fps), m((r) => r.floor.bytesPerFrame), '-', '-', '-'));
    console.log('');
  }
} finally {
  await signaling.close();
}
if (opt.json) {
  mkdirSync(path.dirname(opt.json), { recursive: true });
  writeFileSync(opt.json, JSON.stringify({ fps: FPS, x11vnc: X11VNC_OPTIONS, encodings: VNC_ENCODINGS, results }, null, 2));
}
