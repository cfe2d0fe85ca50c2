#!/usr/bin/env node
// What watching another host costs the viewer program: two installations of the program (host
// and viewer, each on its own Xvfb, the local signaling service between them), the host's screen
// changed 30 times a second by an X client (bench/lib/screen.mjs: 40 blocks of 1/64 of the
// screen in new places and colours each frame, and the frame's number in the top-left corner).
// Per screen size, against references measured in the same run:
//
// - Pictures shown per second: the distinct frame numbers the viewer page showed, read off its
//   visible picture (whichever `.rv-video` element shows, canvas or video: at every animation
//   frame for a canvas, at every presented frame for a video). Reference: the frames the X
//   client painted per second. Goal ≥ 28.5 a second.
// - CPU per picture shown: user + system seconds of every process of the viewer program's tree
//   (the program, its web engine's renderers, GPU and utility processes) over a window of the
//   changing screen, divided by the distinct pictures shown in it. The reader runs during that
//   window and its cost is counted. A second window without it gives the viewer's own cost,
//   per picture the video element presented by its own count (where the pictures show on a
//   canvas, at the reader's rate), with its threads.
//   Reference: ffmpeg decoding the same kind of stream on one thread: the same painted screen
//   recorded by ffmpeg x11grab -> libx264 with the host's encoder settings (preset ultrafast,
//   tune zerolatency, one thread, no B-frames, key frame every 60, average bitrate 15 % of
//   pixels x fps clamped to 2-10 Mbit/s), then `ffmpeg -threads 1 -i rec.mp4 -f null -`, its
//   user + system time (its own getrusage, -benchmark) per decoded frame, start-up left out (a
//   run of the first 30 frames is subtracted). Ratio goal ≤ 3. With it: where the viewer's CPU
//   went, by process and by thread (the engine names its threads).
// - Still screen: the viewer's and the host's trees' CPU as a share of one core over an
//   unchanging screen, connected and settled. Goal ≤ 1 % each. No peer is installed to compare
//   with (no x11vnc here): raw shares only. With --still-stages, where that share goes: the same
//   still screen measured again with one more part of the work taken away at each step (in the
//   pages, by replacing what they call), each step's share beside the one before:
//     1. the pages' statistics readings answered at once with nothing (the viewer's heads-up
//        figures once a second; both ends' watch for the peer's voice, ten a second);
//     2. and the viewer decodes nothing: the host's once-a-second refresh of a still picture no
//        longer reaches the viewer's element as a new picture;
//     3. and the viewer's picture element paused: a playing element has the engine compose a
//        frame at every display refresh, new picture or not;
//     4. and the host's window not drawn (its page hidden): its figures change every second.
//   What stays after step 4 is the two programs with a live peer connection and nothing to show.
// - Memory (at --memory-size, 1920x1080 by default, when --minutes > 0): the viewer program's
//   tree, sum of Pss and of held (Pss_Anon + Pss_Shmem) beside it, before the viewer window
//   opens, at connect, after each minute of the changing screen (the picture reader idle: it draws
//   the picture into a canvas of its own, which the engine keeps for minutes), after the reader's
//   window, and after the window closes.
//   Goals: Pss ≤ 400 MiB after 10 minutes; growth ≤ 32 MiB from minute 1 to minute 10. The
//   reference is the same program before the window opens.
// - Glass to glass: bench/glass/glass.mjs, run for the same sizes on route C with --glass.
//
//   node bench/viewer/view_cost.mjs [--bin PATH] [--sizes 1280x720,1920x1080,2560x1440]
//        [--minutes 10] [--memory-size 1920x1080] [--seconds 20] [--still 20] [--record 10]
//        [--route 1|C|canvas] [--glass] [--still-stages] [--env NAME=VALUE]... [--json FILE]
// --bin defaults to TESSARIN_TEST_BIN: the test build, whose host is told to encode with x264
// alone, so the figures are the software encoder's stream on any machine. Any build of the
// program can be measured by pointing --bin at it (an absolute or relative path).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { poll } from '../../tests/e2e/lib/cdp.mjs';
import { Sandbox } from '../../tests/e2e/lib/program.mjs';
import { X11Client } from '../../tests/e2e/lib/x11_client.mjs';
import { loadAverage, mib, threadBreakdown, treeCpu, treeDelta, treeMemory, treeThreads } from '../lib/procs.mjs';
import { MARK_READER, MARK_START, MARK_STOP, distinctShown, startPainter } from '../lib/screen.mjs';
import { HOST_ROUTES, Session, forceRoute, localSignaling } from '../lib/session.mjs';

const HERE = path.dirname(new URL(import.meta.url).pathname);
const { values: opt } = parseArgs({
  options: {
    bin: { type: 'string', default: process.env.TESSARIN_TEST_BIN },
    sizes: { type: 'string', default: '1280x720,1920x1080,2560x1440' },
    minutes: { type: 'string', default: '10' },
    'memory-size': { type: 'string', default: '1920x1080' },
    seconds: { type: 'string', default: '20' },
    still: { type: 'string', default: '20' },
    record: { type: 'string', default: '10' },
    // The host's route forced, as glass.mjs forces it (1: a video track with H.264; C: units on
    // the "h264" channel; canvas: JPEG drawn and captured); default: whatever its page chooses.
    route: { type: 'string' },
    glass: { type: 'boolean', default: false },
    'still-stages': { type: 'boolean', default: false },
    'glass-samples': { type: 'string', default: '40' },
    json: { type: 'string' },
    // More of both programs' environment, NAME=VALUE, repeatable; e.g. QT_QUICK_BACKEND=rhi has
    // the windows drawn through OpenGL whatever renderer it has.
    env: { type: 'string', multiple: true, default: [] },
  },
});
if (!opt.bin) {
  console.error('need --bin (or TESSARIN_TEST_BIN): a build of the program');
  process.exit(2);
}
const BIN = path.resolve(opt.bin);
const EXTRA_ENV = Object.fromEntries(
  opt.env.map((kv) => {
    const at = kv.indexOf('=');
    if (at <= 0) throw new Error(`--env: NAME=VALUE, not ${kv}`);
    return [kv.slice(0, at), kv.slice(at + 1)];
  }),
);
const FPS = 30;
const WARMUP_SECONDS = 3;
const SECONDS = Number(opt.seconds);
const STILL_SECONDS = Number(opt.still);
const MINUTES = Number(opt.minutes);
const RECORD_SECONDS = Number(opt.record);
const KEY_INTERVAL = 2 * FPS;
const ROUTES = HOST_ROUTES;
if (opt.route && !ROUTES[opt.route]) throw new Error(`--route: one of ${Object.keys(ROUTES).join(', ')}`);
const GOALS = { pssMiB: 400, growthMiB: 32, cpuRatio: 3, shownPerSecond: 28.5, stillPercent: 1 };
// A window must end before the frame numbers come round again (2^12 frames: 136 s at 30 a second).
if (SECONDS > 120) throw new Error('--seconds: at most 120');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const f1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
const f2 = (v) => (Number.isFinite(v) ? v.toFixed(2) : '-');
const f3 = (v) => (Number.isFinite(v) ? v.toFixed(3) : '-');

// The host's average bitrate when none is set (src/h264/h264_worker.cpp, h264_bitrate).
const hostBitrate = (width, height) => Math.min(10e6, Math.max(2e6, Math.floor((width * height * FPS * 15) / 100)));

// In the viewer page: the access units handed to its video decoders (any VideoDecoder), so a
// shortfall of pictures shown can be told apart from units that never arrived.
const UNIT_COUNTER = `(() => {
  if (window.__units) return true;
  window.__units = { decoded: 0 };
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (...a) { window.__units.decoded += 1; return decode.apply(this, a); };
  return true;
})()`;

// In the viewer page: the frames the visible decoded-picture video element presents between
// start and stop, by its own count (null where the pictures show on a canvas).
const PRESENTED_START = `(() => {
  const v = document.getElementById('h264Video');
  const c = (window.__presented = { n: null, on: true });
  if (!v || v.classList.contains('hidden')) return true;
  let first = null;
  const seen = (now, meta) => {
    if (!c.on) return;
    if (first === null) first = meta.presentedFrames;
    c.n = meta.presentedFrames - first;
    v.requestVideoFrameCallback(seen);
  };
  v.requestVideoFrameCallback(seen);
  return true;
})()`;
const PRESENTED_STOP = '(window.__presented.on = false, window.__presented.n)';

// Memory of the viewer's tree now: {pssMiB, heldMiB, rssMiB, at (s since the run began)}, and
// with `parts` the same by process.
const runStart = performance.now();
function memoryNow(pid, label, withParts = false) {
  const parts = withParts ? {} : null;
  const m = treeMemory(pid, parts);
  const out = { label, at: Math.round((performance.now() - runStart) / 100) / 10, pssMiB: mib(m.pss), heldMiB: mib(m.held), rssMiB: mib(m.rss), load: loadAverage() };
  if (parts) out.byProcess = Object.fromEntries(Object.entries(parts).map(([k, v]) => [k, { pssMiB: mib(v.pss), heldMiB: mib(v.held), anonMiB: mib(v.anon), shmemMiB: mib(v.shmem) }]));
  console.log(`  memory ${label}: Pss ${f1(out.pssMiB)} MiB, held ${f1(out.heldMiB)} MiB (VmRSS sum ${f1(out.rssMiB)}), load ${out.load}`);
  return out;
}

// The CPU share of one core of each tree over `seconds`, with its processes' shares.
async function stillShares(trees, seconds) {
  const before = trees.map(([, pid]) => treeCpu(pid));
  const threads0 = trees.map(([, pid]) => treeThreads(pid));
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const wall = (performance.now() - t0) / 1000;
  const out = {};
  trees.forEach(([name, pid], i) => {
    const after = treeCpu(pid);
    const b = threadBreakdown(threads0[i], treeThreads(pid));
    out[name] = {
      percent: (treeDelta(before[i], after) / wall) * 100,
      processes: b.processes.filter((p) => p.seconds > 0).map((p) => ({ name: p.name, percent: (p.seconds / wall) * 100 })),
      threads: b.threads.filter((t) => t.seconds > 0).slice(0, 8).map((t) => ({ ...t, percent: (t.seconds / wall) * 100 })),
    };
  });
  return { seconds: wall, load: loadAverage(), ...out };
}

// The steps of --still-stages, each taking away one more part of a still screen's work (see the
// top of this file): [label, the viewer page's change, the host page's change].
const NO_STATS = `(() => {
  const nothing = function () { return Promise.resolve(new Map()); };
  RTCPeerConnection.prototype.getStats = nothing;
  RTCRtpReceiver.prototype.getStats = nothing;
  return true;
})()`;
const STILL_STAGES = [
  ['as it is (measured again here, after the changing screen)', null, null],
  ['statistics readings answered with nothing, both ends', NO_STATS, NO_STATS],
  ['and the viewer decodes nothing', '(VideoDecoder.prototype.decode = function () {}, true)', null],
  ["and the viewer's picture element paused", `(Array.from(document.querySelectorAll('video.rv-video'), (v) => v.pause()), true)`, null],
  ["and the host's page hidden", null, `(document.body.style.display = 'none', true)`],
];

async function stillStages(session, viewer, trees) {
  const out = [];
  for (const [label, inViewer, inHost] of STILL_STAGES) {
    if (inViewer) await viewer.evaluate(inViewer);
    if (inHost) await session.host.evaluate(inHost);
    await sleep(2000);
    out.push({ label, ...(await stillShares(trees, STILL_SECONDS)) });
  }
  return out;
}

// One size: the viewer's cost on the changing screen, the still screen, and with `memory` the
// memory timeline over MINUTES of the changing screen.
async function measureViewer(env, width, height, memory) {
  let session;
  let painter;
  try {
    session = await Session.start({
      bin: BIN,
      env,
      width,
      height,
      hostEnv: { TESSARIN_TEST_H264: 'x264' },
      beforeShare: opt.route ? forceRoute(opt.route) : null,
    });
    const { viewerProc, hostProc } = session;
    const out = { route: session.route, memory: memory ? { samples: [] } : null };
    await sleep(3000);
    if (memory) out.memory.samples.push(memoryNow(viewerProc.pid, 'before the viewer window opens', true));
    const viewer = await session.openViewer();
    await viewer.evaluate(MARK_READER);
    await viewer.evaluate(UNIT_COUNTER);
    await poll(() => viewer.evaluate('window.__mark.surfaceNow()'), { timeoutMs: 30000, what: 'the first picture' });
    out.surface = await viewer.evaluate('window.__mark.surfaceNow()');
    if (memory) out.memory.samples.push(memoryNow(viewerProc.pid, 'at connect', true));

    // ---- still screen, settled
    await sleep(5000);
    out.still = await stillShares([['viewer', viewerProc.pid], ['host', hostProc.pid]], STILL_SECONDS);

    // ---- changing screen
    painter = startPainter(session.x11, session.win, width, height, { fps: FPS });
    const paintStart = performance.now();
    await sleep(WARMUP_SECONDS * 1000);

    // Without the reader: the viewer's CPU alone, by thread, and the pictures its video element
    // presented meanwhile (its own count; a frame callback costs next to nothing).
    await viewer.evaluate(PRESENTED_START);
    let cpu0 = treeCpu(viewerProc.pid);
    const bareThreads0 = treeThreads(viewerProc.pid);
    let t0 = performance.now();
    await sleep(SECONDS * 1000);
    const bare = { cpu: treeDelta(cpu0, treeCpu(viewerProc.pid)), wall: (performance.now() - t0) / 1000 };
    bare.breakdown = threadBreakdown(bareThreads0, treeThreads(viewerProc.pid));
    bare.presented = await viewer.evaluate(PRESENTED_STOP);

    // ---- the rest of the memory timeline: after each minute of the changing screen, before the
    // reader runs: it draws the picture into a canvas of its own at every presented frame, and
    // the engine keeps such drawings in memory of its own for minutes, which the viewer's own
    // figure must not carry.
    if (memory) {
      for (let minute = 1; minute <= MINUTES; minute++) {
        await sleep(Math.max(0, paintStart + minute * 60000 - performance.now()));
        out.memory.samples.push(memoryNow(viewerProc.pid, `after minute ${minute}`, minute === MINUTES));
      }
      out.memory.paintedPerSecond = painter.painted() / ((performance.now() - paintStart) / 1000);
    }
    // With the reader: pictures shown, and the CPU they cost (the reader's share included).
    await viewer.evaluate(MARK_START);
    cpu0 = treeCpu(viewerProc.pid);
    const threads0 = treeThreads(viewerProc.pid);
    const units0 = await viewer.evaluate('window.__units.decoded');
    const painted0 = painter.painted();
    t0 = performance.now();
    await sleep(SECONDS * 1000);
    const cpu = treeDelta(cpu0, treeCpu(viewerProc.pid));
    const breakdown = threadBreakdown(threads0, treeThreads(viewerProc.pid));
    const mark = await viewer.evaluate(MARK_STOP);
    const wall = (performance.now() - t0) / 1000;
    const units = (await viewer.evaluate('window.__units.decoded')) - units0;
    const painted = painter.painted() - painted0;
    const shown = distinctShown(mark.seen);
    out.changing = {
      load: loadAverage(),
      seconds: wall,
      surface: mark.surface,
      paintedPerSecond: painted / wall,
      unitsPerSecond: units / wall,
      shownPerSecond: shown / wall,
      reads: mark.reads,
      videoPresented: mark.presented,
      unreadable: mark.unread,
      cpuSeconds: cpu,
      cpuPerShownMs: (cpu * 1000) / Math.max(1, shown),
      // Without the reader: the viewer's CPU per second, and per picture at the rate shown above.
      bareCpuPerSecond: bare.cpu / bare.wall,
      // Per picture the element presented in that window; where it cannot count (a canvas), at
      // the rate the reader found.
      barePresentedPerSecond: bare.presented === null ? null : bare.presented / bare.wall,
      bareCpuPerShownMs: ((bare.cpu / bare.wall) * 1000) / Math.max(1e-9, bare.presented === null ? shown / wall : bare.presented / bare.wall),
      bareThreads: bare.breakdown.threads.slice(0, 12).map((t) => ({ ...t, msPerShown: (t.seconds * 1000) / Math.max(1, bare.presented ?? shown) })),
      processes: breakdown.processes.map((p) => ({ name: p.name, seconds: p.seconds, msPerShown: (p.seconds * 1000) / Math.max(1, shown) })),
      threads: breakdown.threads.slice(0, 15).map((t) => ({ ...t, msPerShown: (t.seconds * 1000) / Math.max(1, shown) })),
    };

    if (memory) out.memory.samples.push(memoryNow(viewerProc.pid, "after the reader's window (not the viewer's own)", true));

    await painter.stop();
    painter = null;
    if (opt['still-stages']) {
      await sleep(5000);
      out.stillStages = await stillStages(session, viewer, [['viewer', viewerProc.pid], ['host', hostProc.pid]]);
    }
    if (memory) {
      await session.closeViewer();
      await sleep(5000);
      out.memory.samples.push(memoryNow(viewerProc.pid, 'after the viewer window closes', true));
    }
    return out;
  } finally {
    await painter?.stop();
    await session?.dispose();
  }
}

// ffmpeg on `args`, with its own CPU time (-benchmark: user and system time from its
// getrusage) on standard error and its progress (frame counts) on standard output.
function ffmpegBench(args) {
  const out = spawnSync('ffmpeg', ['-nostdin', '-hide_banner', '-nostats', '-benchmark', '-progress', 'pipe:1', ...args], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (out.status !== 0) throw new Error(`ffmpeg ${args.join(' ')} exited with ${out.status}: ${out.stderr}`);
  return out;
}

// The reference: the same painted screen recorded with the host's encoder settings, then
// decoded by ffmpeg on one thread. Per decoded frame: the CPU of decoding the whole recording
// less that of its first HEAD frames, over the frames between (start-up left out); the median of
// three runs.
const HEAD = 30;
async function ffmpegDecode(width, height) {
  const box = await Sandbox.create({ screen: { width, height } });
  const dir = mkdtempSync(path.join(tmpdir(), 'view-cost-'));
  const rec = path.join(dir, 'rec.mp4');
  let x11;
  let painter;
  try {
    x11 = await X11Client.connect(box.xvfb.display);
    const win = await x11.fullScreenWindow(0x202020);
    painter = startPainter(x11, win, width, height, { fps: FPS });
    await sleep(1000);
    const bitrate = hostBitrate(width, height);
    const encode = ['-f', 'x11grab', '-framerate', String(FPS), '-video_size', `${width}x${height}`, '-i', box.xvfb.display, '-t', String(RECORD_SECONDS),
      '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-threads', '1', '-bf', '0', '-g', String(KEY_INTERVAL), '-b:v', String(bitrate),
      '-pix_fmt', 'yuv420p', '-y', rec];
    await new Promise((resolve, reject) => {
      const child = spawn('ffmpeg', ['-nostdin', '-v', 'error', ...encode], { stdio: ['ignore', 'ignore', 'pipe'] });
      let err = '';
      child.stderr.on('data', (d) => (err += d));
      child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`ffmpeg recording exited with ${code}: ${err}`))));
    });
    await painter.stop();
    painter = null;
    const decode = (extra) => {
      const child = ffmpegBench(['-threads', '1', '-i', rec, ...extra, '-f', 'null', '-']);
      const bench = /bench: utime=([\d.]+)s stime=([\d.]+)s rtime=([\d.]+)s/.exec(child.stderr);
      const frames = [...child.stdout.matchAll(/^frame=(\d+)/gm)].pop();
      if (!bench || !frames) throw new Error(`ffmpeg decode: no figures in\n${child.stderr}`);
      return { cpu: Number(bench[1]) + Number(bench[2]), frames: Number(frames[1]) };
    };
    const perFrame = [];
    let full;
    for (let i = 0; i < 3; i++) {
      full = decode([]);
      const head = decode(['-frames:v', String(HEAD)]);
      perFrame.push((full.cpu - head.cpu) / (full.frames - head.frames));
    }
    perFrame.sort((a, b) => a - b);
    const probe = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'format=bit_rate', '-of', 'csv=p=0', rec], { encoding: 'utf8' }).trim();
    return { frames: full.frames, bitrate, recordedBitrate: Number(probe), cpuPerFrameMs: perFrame[1] * 1000, runsMs: perFrame.map((v) => v * 1000), load: loadAverage() };
  } finally {
    await painter?.stop();
    x11?.close();
    await box.dispose();
    rmSync(dir, { recursive: true, force: true });
  }
}

// Glass to glass for the same sizes on route C: bench/glass/glass.mjs as it is, its figures
// taken from its JSON.
async function glass(sizes) {
  const dir = mkdtempSync(path.join(tmpdir(), 'view-cost-glass-'));
  const json = path.join(dir, 'glass.json');
  try {
    const args = [path.join(HERE, '..', 'glass', 'glass.mjs'), '--bin', BIN, '--sizes', sizes.join(','), '--routes', 'C', '--samples', opt['glass-samples'], '--json', json];
    const code = await new Promise((resolve) => spawn(process.execPath, args, { stdio: 'inherit' }).once('exit', resolve));
    if (code !== 0) throw new Error(`glass.mjs exited with ${code}`);
    return JSON.parse(readFileSync(json, 'utf8'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const SIZES = opt.sizes.split(',').filter(Boolean);
const memorySize = MINUTES > 0 ? opt['memory-size'] : null;
const todo = [...SIZES.map((size) => ({ size, cost: true, memory: size === memorySize }))];
if (memorySize && !SIZES.includes(memorySize)) todo.push({ size: memorySize, cost: false, memory: true });

console.log(`Viewer cost: ${BIN}, host and viewer (each its own Xvfb; the viewer's 1920x1080) with the local signaling service;
  the host told to encode with x264 (TESSARIN_TEST_H264=x264), its window shown, route ${opt.route ? `forced to ${opt.route}` : 'as its page chooses'} (printed).
  The host's screen: an X client paints ${FPS} frames a second (40 blocks of 1/64 of the screen, new places and colours each
  frame, the frame number in the top-left corner: 12 cells of 24 px, and their complement below).
  Pictures shown = distinct frame numbers read off the viewer's visible picture (.rv-video: a canvas at each animation frame,
    a video at each presented frame). Reference: frames painted per second. Goal >= ${GOALS.shownPerSecond}/s.
  Viewer CPU = user+system seconds of every process of the viewer program's tree over ${SECONDS} s of the changing screen
    (after ${WARMUP_SECONDS} s warm-up), the reader running; per distinct picture shown. Reference: ffmpeg -threads 1 decoding
    ${RECORD_SECONDS} s of the same painted screen recorded by ffmpeg x11grab -> libx264 with the host's settings (ultrafast,
    zerolatency, 1 thread, no B-frames, key frame every ${KEY_INTERVAL}, average bitrate 15 % of pixels x fps in 2-10 Mbit/s): its own
    user+system time (-benchmark) per decoded frame, less a run of the first ${HEAD} frames (start-up), median of 3.
    Goal: ratio <= ${GOALS.cpuRatio}. A window of the same length without the reader gives the viewer's own cost, per
    picture its video element presented (its own count).
  Still screen: each tree's CPU over ${STILL_SECONDS} s of an unchanging screen, connected, settled; share of one core.
    Goal <= ${GOALS.stillPercent} % each. No peer to compare with here (x11vnc is not installed): raw shares.
  Memory${memorySize ? ` at ${memorySize} over ${MINUTES} minute(s)` : ' (skipped: --minutes 0)'}: the viewer program's tree, sum of Pss (held =
    Pss_Anon + Pss_Shmem beside it). Reference: the same tree before the viewer window opens. Goals: Pss <= ${GOALS.pssMiB} MiB
    after 10 minutes, growth <= ${GOALS.growthMiB} MiB from minute 1 to minute 10.
  Machine: ${execFileSync('nproc', { encoding: 'utf8' }).trim()} cores, load average at start ${loadAverage()}.${opt.env.length ? `\n  More environment of both programs: ${opt.env.join(' ')}` : ''}`);

const signaling = await localSignaling();
const results = [];
let glassResults = null;
try {
  for (const { size, cost, memory } of todo) {
    const [width, height] = size.split('x').map(Number);
    console.log(`\n${size}${memory ? ` (with the memory timeline over ${MINUTES} minute(s))` : ''}, load ${loadAverage()}`);
    const viewer = await measureViewer({ ...signaling.env, ...EXTRA_ENV }, width, height, memory);
    const reference = cost ? await ffmpegDecode(width, height) : null;
    const r = { size, ...viewer, reference };
    results.push(r);
    const c = viewer.changing;
    console.log(`  route: ${viewer.route}; surface ${c.surface}`);
    console.log(`  still screen (${f1(viewer.still.seconds)} s, load ${viewer.still.load}): viewer ${f2(viewer.still.viewer.percent)} %, host ${f2(viewer.still.host.percent)} % of a core (goal <= ${GOALS.stillPercent} % each)`);
    for (const side of ['viewer', 'host']) {
      console.log(`    ${side}: ${viewer.still[side].processes.map((p) => `${p.name} ${f2(p.percent)}%`).join(', ')}`);
      console.log(`      threads: ${viewer.still[side].threads.map((t) => `${t.thread}${t.count > 1 ? `x${t.count}` : ''} (${t.process.replace(/:\d+$/, '')}) ${f2(t.percent)}%`).join(', ')}`);
    }
    if (viewer.stillStages) {
      console.log(`  still screen, step by step (each ${STILL_SECONDS} s; the share each step took away in brackets):`);
      let before = null;
      for (const st of viewer.stillStages) {
        const less = (side) => (before ? ` (-${f2(before[side].percent - st[side].percent)})` : '');
        console.log(`    ${st.label}: viewer ${f2(st.viewer.percent)} %${less('viewer')}, host ${f2(st.host.percent)} %${less('host')}; load ${st.load}`);
        before = st;
      }
      for (const side of ['viewer', 'host']) {
        console.log(`    what stays on the ${side}: ${before[side].threads.map((t) => `${t.thread}${t.count > 1 ? `x${t.count}` : ''} (${t.process.replace(/:\d+$/, '')}) ${f2(t.percent)}%`).join(', ')}`);
      }
    }
    console.log(`  changing screen (${f1(c.seconds)} s, load ${c.load}): painted ${f1(c.paintedPerSecond)}/s, units to the viewer's decoder ${f1(c.unitsPerSecond)}/s, ` +
      `pictures shown ${f1(c.shownPerSecond)}/s (goal >= ${GOALS.shownPerSecond}; ${f2(c.shownPerSecond / c.paintedPerSecond)} of painted; ${c.reads} reads, ${c.unreadable} unreadable${c.videoPresented !== null ? `, the video's own count of frames presented ${c.videoPresented}` : ''})`);
    if (reference) {
      const ratio = c.cpuPerShownMs / reference.cpuPerFrameMs;
      r.cpuRatio = ratio;
      r.bareCpuRatio = c.bareCpuPerShownMs / reference.cpuPerFrameMs;
      console.log(`  viewer CPU ${f2(c.cpuPerShownMs)} ms per picture shown (${f2(c.cpuSeconds / c.seconds * 100)} % of a core); ffmpeg -threads 1 decode ${f3(reference.cpuPerFrameMs)} ms per frame ` +
        `(runs ${reference.runsMs.map(f3).join(', ')}; ${reference.frames} frames at ${f1(reference.recordedBitrate / 1e6)} Mbit/s, asked ${f1(reference.bitrate / 1e6)}; load ${reference.load})`);
      console.log(`  ratio ${f2(ratio)}x (goal <= ${GOALS.cpuRatio}); without the reader ${f2(c.bareCpuPerShownMs)} ms per picture${c.barePresentedPerSecond !== null ? ` (${f1(c.barePresentedPerSecond)} presented a second)` : ''}, ${f2(r.bareCpuRatio)}x`);
      console.log(`  without the reader, top threads (ms per picture): ${c.bareThreads.map((t) => `${t.thread}${t.count > 1 ? `x${t.count}` : ''} (${t.process}) ${f2(t.msPerShown)}`).join(', ')}`);
    }
    console.log(`  by process (ms per picture shown): ${c.processes.filter((p) => p.seconds > 0).map((p) => `${p.name} ${f2(p.msPerShown)}`).join(', ')}`);
    console.log(`  top threads (ms per picture shown): ${c.threads.map((t) => `${t.thread}${t.count > 1 ? `x${t.count}` : ''} (${t.process}) ${f2(t.msPerShown)}`).join(', ')}`);
    if (viewer.memory) {
      const s = viewer.memory.samples;
      const minute = (n) => s.find((x) => x.label === `after minute ${n}`);
      const first = minute(1);
      const last = minute(MINUTES);
      const m = { beforeOpenMiB: s[0].pssMiB, lastMinute: MINUTES, lastPssMiB: last?.pssMiB, lastHeldMiB: last?.heldMiB };
      m.pssOverGoal = last ? last.pssMiB / GOALS.pssMiB : NaN;
      m.growthMiB = first && last ? last.pssMiB - first.pssMiB : NaN;
      m.heldGrowthMiB = first && last ? last.heldMiB - first.heldMiB : NaN;
      viewer.memory.figures = m;
      console.log(`  memory: Pss after minute ${MINUTES} ${f1(m.lastPssMiB)} MiB = ${f2(m.pssOverGoal)} of the goal's ${GOALS.pssMiB} MiB (before the window opened: ${f1(m.beforeOpenMiB)} MiB); ` +
        `growth minute 1 -> ${MINUTES}: Pss ${f1(m.growthMiB)} MiB, held ${f1(m.heldGrowthMiB)} MiB (goal <= ${GOALS.growthMiB} MiB from minute 1 to 10${MINUTES === 10 ? '' : '; this run is shorter'})`);
    }
  }
  if (opt.glass) {
    console.log('\nGlass to glass, route C (bench/glass/glass.mjs):');
    glassResults = await glass(SIZES);
  }
} finally {
  await signaling.close();
}

// The table of goals.
console.log(`\n| size | shown/s (goal >= ${GOALS.shownPerSecond}) | painted/s | viewer ms CPU per picture | ffmpeg ms per frame | ratio (goal <= ${GOALS.cpuRatio}) | still viewer % | still host % (goal <= ${GOALS.stillPercent}) |`);
console.log('|---|---|---|---|---|---|---|---|');
for (const r of results) {
  if (!r.reference) continue;
  const c = r.changing;
  console.log(`| ${r.size} | ${f1(c.shownPerSecond)} | ${f1(c.paintedPerSecond)} | ${f2(c.cpuPerShownMs)} | ${f3(r.reference.cpuPerFrameMs)} | ${f2(r.cpuRatio)} | ${f2(r.still.viewer.percent)} | ${f2(r.still.host.percent)} |`);
}
for (const r of results) {
  if (!r.memory) continue;
  console.log(`\nMemory at ${r.size} (viewer tree, MiB): ${r.memory.samples.map((s) => `${s.label}: Pss ${f1(s.pssMiB)} / held ${f1(s.heldMiB)} (load ${s.load.split(' ')[0]})`).join('; ')}`);
}
if (opt.json) {
  await mkdir(path.dirname(path.resolve(opt.json)), { recursive: true });
  await writeFile(opt.json, JSON.stringify({ bin: BIN, fps: FPS, goals: GOALS, seconds: SECONDS, minutes: MINUTES, results, glass: glassResults }, null, 2));
}
