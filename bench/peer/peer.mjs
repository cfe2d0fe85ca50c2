#!/usr/bin/env node
// The host beside its peers on one changing screen. For each screen size an X client repaints
// the host's screen 30 times a second (40 solid blocks of an eighth of the screen each, new
// places and colours every frame), and in the same run:
//   - Tessarin: two installations of the program as built (the release build, default
//     configuration: whatever route the host page takes on this machine, which it prints) and
//     the local signaling service; the viewer's frames are counted where it draws them.
//   - the encode floor (the reference): ffmpeg grabbing the same screen with x11grab and encoding
//     it with libx264 -preset ultrafast -tune zerolatency with the same thread count as the
//     host's x264 (1), to a null sink, for the same number of frames.
// Reported per size: host CPU per delivered frame (user + system time of the host's whole
// process tree, the page processes included, over the window), delivered frames per second at
// the viewer, bytes per delivered frame (the host page's own count of bytes sent on the "h264"
// channel), and the ratio of the CPU per frame to the floor's CPU per frame (ffmpeg's own CPU
// time, start-up included: under 0.2 ms per frame here). Then the still screen: with the viewer
// still connected and nothing drawn, the host tree's CPU as a share of one core.
// Not here: a VNC peer (x11vnc is not installed by the project) and glass-to-glass on the
// changing screen (bench/glass measures it on full-screen colour changes).
//
//   node bench/peer/peer.mjs [--bin PATH] [--sizes 1280x720,1920x1080,2560x1440] [--seconds 15]
//                            [--idle 10] [--still-only] [--host-hidden]
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { poll } from '../../tests/e2e/lib/cdp.mjs';
import { Sandbox } from '../../tests/e2e/lib/program.mjs';
import { X11Client } from '../../tests/e2e/lib/x11_client.mjs';
import { closeViewer, openViewer } from '../../tests/e2e/lib/viewer.mjs';

const SOURCE = path.resolve(new URL('../..', import.meta.url).pathname);
const { values: opt } = parseArgs({
  options: {
    bin: { type: 'string', default: process.env.TESSARIN_BIN },
    sizes: { type: 'string', default: '1280x720,1920x1080,2560x1440' },
    seconds: { type: 'string', default: '15' },
    idle: { type: 'string', default: '10' },
    // Only the still screen (no changing screen, no floor): for comparing the idle cost of builds.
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
const FPS = 30;
const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()); // /proc's time unit
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// user + system seconds of one process, and its parent, from /proc.
function procStat(pid) {
  try {
    const all = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = all.slice(all.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / TICK };
  } catch {
    return null;
  }
}

// CPU seconds of each thread of one process, by "name/tid".
function threadCpu(pid) {
  const out = new Map();
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {} // the process has ended
  for (const tid of tids) {
    try {
      const all = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = all.slice(all.indexOf('(') + 1, all.lastIndexOf(')'));
      const f = all.slice(all.lastIndexOf(')') + 2).split(' ');
      out.set(`${name}/${tid}`, (Number(f[11]) + Number(f[12])) / TICK);
    } catch {}
  }
  return out;
}

// A process's name and, for the engine's helpers, its --type.
function processName(pid) {
  try {
    const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    const type = cmd.find((a) => a.startsWith('--type='));
    return path.basename(cmd[0]) + (type ? `[${type.slice(7)}]` : '');
  } catch {
    return String(pid);
  }
}

// CPU seconds of `root` and every process below it, by pid (exited ones are not counted).
function treeCpu(root) {
  const stats = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = procStat(Number(name));
    if (s) stats.set(Number(name), s);
  }
  const inTree = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; hops++) {
      if (p === root) return true;
      p = stats.get(p)?.ppid ?? 0;
    }
    return false;
  };
  const out = new Map();
  for (const [pid, s] of stats) if (inTree(pid)) out.set(pid, s.cpu);
  return out;
}
const treeDelta = (before, after) => [...after].reduce((sum, [pid, cpu]) => sum + cpu - (before.get(pid) ?? 0), 0);

// A painter that changes the screen FPS times a second until stopped.
function startPainter(x11, win, width, height) {
  let seed = 12345;
  const rand = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  let running = true;
  let painted = 0;
  const done = (async () => {
    const t0 = performance.now();
    while (running) {
      const rects = [];
      for (let i = 0; i < 40; i++) {
        const w = Math.round(width / 8);
        const h = Math.round(height / 8);
        rects.push({ x: Math.floor(rand() * (width - w)), y: Math.floor(rand() * (height - h)), width: w, height: h, pixel: Math.floor(rand() * 0xffffff) });
      }
      await x11.fillRects(win, rects);
      await x11.sync();
      painted += 1;
      const next = t0 + (painted * 1000) / FPS;
      await sleep(Math.max(0, next - performance.now()));
    }
  })();
  return { stop: async () => ((running = false), await done), painted: () => painted };
}

const COUNTER = `(() => {
  if (window.__peer) return true;
  window.__peer = { drawn: 0 };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...a) {
    if (this.canvas && this.canvas.id === 'h264Canvas') window.__peer.drawn += 1;
    return draw.apply(this, a);
  };
  const v = document.getElementById('remoteVideo');
  const onVideo = () => { window.__peer.drawn += 1; v.requestVideoFrameCallback(onVideo); };
  if (v && v.requestVideoFrameCallback) v.requestVideoFrameCallback(onVideo);
  return true;
})()`;

async function tessarin(signalingEnv, width, height) {
  const hostBox = await Sandbox.create({ settings: { minimizeOnStart: String(opt['host-hidden']) }, env: signalingEnv, screen: { width, height } });
  const viewerBox = await Sandbox.create({ settings: { minimizeOnStart: 'false' }, env: signalingEnv, screen: { width: 1920, height: 1080 } });
  let x11;
  let painter;
  try {
    const [hostProc, viewerProc] = await Promise.all([hostBox.start({ bin: BIN }), viewerBox.start({ bin: BIN })]);
    const host = await hostProc.loadedPage('main');
    await viewerProc.loadedPage('main');
    x11 = await X11Client.connect(hostBox.xvfb.display);
    const win = await x11.fullScreenWindow(0x202020);
    const lines = () => host.evaluate(`Array.from(document.querySelectorAll('#log > div'), (d) => d.textContent)`);
    await poll(async () => (await lines()).some((l) => l.includes('硬件 H.264 编码器探测：')), { timeoutMs: 20000, what: 'the probe' });
    await host.evaluate(`document.getElementById('shareBtn').click(), true`);
    await host.waitFor(`document.getElementById('status').textContent === '等待控制端'`, { timeoutMs: 30000 });
    const route = (await lines()).find((l) => l.includes('[路径]')) ?? '?';
    const code = await host.evaluate(`document.getElementById('codeValue').textContent`);
    const viewer = await openViewer(viewerProc, code);
    await host.waitFor(`document.getElementById('status').textContent === '已连接'`, { timeoutMs: 30000 });
    await viewer.evaluate(COUNTER);
    if (opt['still-only']) return { route, ...(await still(hostProc, viewerProc, viewer)) };

    painter = startPainter(x11, win, width, height);
    await sleep(3000); // warm-up
    const cpu0 = treeCpu(hostProc.pid);
    const drawn0 = await viewer.evaluate('window.__peer.drawn');
    const painted0 = painter.painted();
    const t0 = performance.now();
    await sleep(SECONDS * 1000);
    const cpu1 = treeCpu(hostProc.pid);
    const drawn1 = await viewer.evaluate('window.__peer.drawn');
    const wall = (performance.now() - t0) / 1000;
    const painted = painter.painted() - painted0;
    await painter.stop();
    painter = null;
    const rates = (await lines()).map((l) => /已发 ([\d.]+) Mbps/.exec(l)).filter(Boolean).map((m) => Number(m[1]));
    const mbps = rates.length ? rates.slice(-2).reduce((a, b) => a + b, 0) / Math.min(2, rates.length) : NaN;
    const delivered = drawn1 - drawn0;
    const hostCpu = treeDelta(cpu0, cpu1);
    return {
      route,
      fps: delivered / wall,
      paintedFps: painted / wall,
      cpuPerFrameMs: (hostCpu * 1000) / Math.max(1, delivered),
      bytesPerFrame: (mbps * 1e6) / 8 / (delivered / wall),
      ...(await still(hostProc, viewerProc, viewer)),
    };
  } finally {
    await painter?.stop();
    x11?.close();
    await Promise.all([hostBox.dispose(), viewerBox.dispose()]);
  }
}

// The still screen, the viewer connected: the host tree's CPU as a share of a core.
async function still(hostProc, viewerProc, viewer) {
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
  await closeViewer(viewerProc, viewer).catch(() => {});
  return { idleShare: idle, idleParts };
}

// ffmpeg's CPU per frame for the same screen and painter (its own process only).
async function floor(width, height) {
  const box = await Sandbox.create({ screen: { width, height } });
  let x11;
  let painter;
  try {
    x11 = await X11Client.connect(box.xvfb.display);
    const win = await x11.fullScreenWindow(0x202020);
    painter = startPainter(x11, win, width, height);
    const frames = SECONDS * FPS;
    const args = ['-v', 'error', '-f', 'x11grab', '-framerate', String(FPS), '-video_size', `${width}x${height}`, '-i', box.xvfb.display,
      '-frames:v', String(frames), '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-threads', '1', '-pix_fmt', 'yuv420p', '-f', 'null', '-'];
    const child = spawn('ffmpeg', args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let cpu = 0;
    const sampler = setInterval(() => {
      const s = procStat(child.pid);
      if (s) cpu = s.cpu;
    }, 50);
    const code = await new Promise((resolve) => child.on('exit', resolve));
    clearInterval(sampler);
    if (code !== 0) throw new Error(`ffmpeg exited with ${code}`);
    return { cpuPerFrameMs: (cpu * 1000) / frames };
  } finally {
    await painter?.stop();
    x11?.close();
    await box.dispose();
  }
}

const { startSignaling } = await import(path.join(SOURCE, 'tools', 'signaling', 'server.mjs'));
const signaling = await startSignaling({ port: 0 });
const config = readFileSync(path.join(SOURCE, 'ui', 'config.js'), 'utf8');
const site = new URL(process.env.TESSARIN_SIGNALING_BASE || /\/\*@build:TESSARIN_SIGNALING_BASE\*\/\s*"([^"]*)"/.exec(config)[1]).host;
const env = {
  WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS:
    '--disable-features=WebRtcHideLocalIpsWithMdns ' + `"--host-resolver-rules=MAP ${site} 127.0.0.1:${signaling.port}"`,
};
console.log(`reference: ffmpeg x11grab -> libx264 ultrafast zerolatency, 1 thread (the host's x264 runs 1 thread), CPU of ffmpeg's own process per frame`);
console.log(`tessarin: ${BIN}, host CPU = user+system of the host's whole process tree per frame drawn by the viewer`);
try {
  for (const size of opt.sizes.split(',')) {
    const [width, height] = size.split('x').map(Number);
    const t = await tessarin(env, width, height);
    if (opt['still-only']) {
      console.log(`${size}: ${t.route} | host window ${opt['host-hidden'] ? 'hidden' : 'shown'}, still screen ${opt.idle} s, load ${loadavg()[0].toFixed(1)}: ${(t.idleShare * 100).toFixed(2)} % of a core (${t.idleParts.join(', ')})`);
      continue;
    }
    const f = await floor(width, height);
    console.log(
      `${size}: ${t.route} | delivered ${t.fps.toFixed(1)} fps (painted ${t.paintedFps.toFixed(1)}) | host CPU ${t.cpuPerFrameMs.toFixed(1)} ms/frame = ` +
        `${(t.cpuPerFrameMs / f.cpuPerFrameMs).toFixed(2)}x the floor (${f.cpuPerFrameMs.toFixed(1)} ms/frame) | ${(t.bytesPerFrame / 1024).toFixed(1)} KiB/frame | ` +
        `still screen: ${(t.idleShare * 100).toFixed(2)} % of a core (${t.idleParts.join(', ')})`,
    );
  }
} finally {
  await signaling.close();
}
