#!/usr/bin/env node
// Glass-to-glass delay of the host's picture on loopback: two installations of the program on
// their own X servers and the local signaling service; an X client turns the host's whole screen
// to a new colour, and the viewer's page notices it on its visible surface (the centre pixel,
// read at every animation frame). The delay from the change to the first viewer frame showing it
// is reported as median and 95th percentile, and as a ratio to the capture's frame interval
// (fps 30: 33.3 ms), for each screen size and route. For route 1 and the canvas route the host
// page's own canvas is watched too, which splits the delay into the host part (capture, JPEG,
// page decode and draw) and the rest (canvas track, WebRTC encode, transport, decode, display).
//
//   node bench/glass/glass.mjs [--bin PATH] [--samples N] [--sizes 1280x800,1920x1080]
//                              [--routes 1,C] [--json FILE]
// --bin defaults to TESSARIN_TEST_BIN: the test build, told to encode with x264 alone, so the
// figures are the software encoder's on any machine.
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { HOST_ROUTES, Session, forceRoute, localSignaling } from '../lib/session.mjs';

const { values: opt } = parseArgs({
  options: {
    bin: { type: 'string', default: process.env.TESSARIN_TEST_BIN },
    samples: { type: 'string', default: '40' },
    warmup: { type: 'string', default: '5' },
    sizes: { type: 'string', default: '1280x800,1920x1080' },
    routes: { type: 'string', default: '1,C' },
    // Leave the host page's canvas unwatched (the watcher reads a pixel back at every frame).
    'no-host-watch': { type: 'boolean', default: false },
    json: { type: 'string' },
  },
});
if (!opt.bin) {
  console.error('need --bin (or TESSARIN_TEST_BIN): the test build of the program');
  process.exit(2);
}
const BIN = path.resolve(opt.bin);
const FPS = 30;
const INTERVAL_MS = 1000 / FPS;
const ROUTES = HOST_ROUTES;
// Full-screen colours, each far from the one before.
const COLOURS = [0xe03020, 0x20c040, 0x3040e0, 0xf0d020, 0xe020d0, 0x20d0e0];
const rgbOf = (p) => [(p >> 16) & 255, (p >> 8) & 255, p & 255];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => performance.timeOrigin + performance.now();

// Installed in a page: at every animation frame, while a colour is expected, reads the centre
// pixel of the surface and notes the time it first shows that colour.
const WATCHER = `(() => {
  if (window.__glass) return true;
  const k = document.createElement('canvas');
  k.width = k.height = 1;
  const g = k.getContext('2d', { willReadFrequently: true });
  const shown = (el) => el && !el.classList.contains('hidden');
  const w = (window.__glass = { expect: null, hits: new Map(), frames: 0, waiters: new Map() });
  // The viewer's visible picture (whichever .rv-video element shows, canvas or video), or in
  // the host page its own canvas.
  const surfaces = () => {
    const views = document.querySelectorAll('.rv-video');
    for (const el of views) {
      if (!shown(el)) continue;
      if (el.tagName === 'VIDEO' && el.videoWidth) return [el, el.videoWidth, el.videoHeight];
      if (el.tagName === 'CANVAS' && el.width) return [el, el.width, el.height];
    }
    const s = document.getElementById('screenCanvas');
    if (s && s.width && s.height && !views.length) return [s, s.width, s.height];
    return null;
  };
  const tick = () => {
    requestAnimationFrame(tick);
    w.frames += 1;
    const e = w.expect;
    if (!e) return;
    const surface = surfaces();
    if (!surface) return;
    const [src, sw, sh] = surface;
    g.drawImage(src, sw >> 1, sh >> 1, 1, 1, 0, 0, 1, 1);
    const d = g.getImageData(0, 0, 1, 1).data;
    if (Math.abs(d[0] - e.rgb[0]) > 48 || Math.abs(d[1] - e.rgb[1]) > 48 || Math.abs(d[2] - e.rgb[2]) > 48) return;
    const t = performance.timeOrigin + performance.now();
    w.expect = null;
    w.hits.set(e.id, t);
    const waiter = w.waiters.get(e.id);
    if (waiter) waiter(t);
  };
  requestAnimationFrame(tick);
  w.arm = (id, rgb) => { w.expect = { id, rgb }; return true; };
  w.hit = (id, ms) => w.hits.has(id) ? w.hits.get(id) : new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    w.waiters.set(id, (t) => { clearTimeout(timer); resolve(t); });
  });
  return true;
})()`;

// Calls `fn` (source of an async function of one connected RTCPeerConnection's stats report) on
// the page's connected peer connection; null without one.
async function onStats(page, fn) {
  const { result } = await page.send('Runtime.evaluate', { expression: 'RTCPeerConnection.prototype' });
  const { objects } = await page.send('Runtime.queryObjects', { prototypeObjectId: result.objectId });
  const r = await page.send('Runtime.callFunctionOn', {
    objectId: objects.objectId,
    awaitPromise: true,
    returnByValue: true,
    functionDeclaration: `async function () {
      const pc = Array.from(this).find((p) => p.connectionState === 'connected');
      if (!pc) return null;
      const stats = await pc.getStats();
      return (${fn})(stats);
    }`,
  });
  return r.result.value;
}

// The codec of the video the viewer's connection receives ("H264", "VP8" ...), or "-" without one.
async function videoCodec(viewer) {
  const codec = await onStats(viewer, `(stats) => {
    for (const s of stats.values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video' && s.codecId) return stats.get(s.codecId).mimeType.replace('video/', '');
    }
    return '-';
  }`);
  return codec ?? '-';
}

// Where the track's part of the delay goes: the host's encode time per frame, the viewer's jitter
// buffer and decode time per frame (milliseconds, averages over the whole connection).
async function trackBreakdown(host, viewer) {
  const encode = await onStats(host, `(stats) => {
    for (const s of stats.values()) {
      if (s.type === 'outbound-rtp' && s.kind === 'video' && s.framesEncoded) return (s.totalEncodeTime / s.framesEncoded) * 1000;
    }
    return null;
  }`);
  const receive = await onStats(viewer, `(stats) => {
    for (const s of stats.values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video' && s.framesDecoded) {
        return {
          jitterBuffer: s.jitterBufferEmittedCount ? (s.jitterBufferDelay / s.jitterBufferEmittedCount) * 1000 : null,
          decode: (s.totalDecodeTime / s.framesDecoded) * 1000,
        };
      }
    }
    return null;
  }`);
  return { encode, ...(receive ?? {}) };
}

function quantile(sorted, q) {
  if (!sorted.length) return NaN;
  const i = (sorted.length - 1) * q;
  const lo = Math.floor(i);
  const hi = Math.ceil(i);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (i - lo);
}

function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  return { n: s.length, median: quantile(s, 0.5), p95: quantile(s, 0.95), samples: values.map((v) => Math.round(v * 10) / 10) };
}

async function measure(env, size, routeName) {
  const [width, height] = size.split('x').map(Number);
  const route = ROUTES[routeName];
  let session;
  try {
    session = await Session.start({
      bin: BIN,
      env,
      width,
      height,
      hostEnv: { TESSARIN_TEST_H264: 'x264' },
      background: COLOURS[0],
      beforeShare: forceRoute(routeName),
    });
    const { host, x11, win } = session;
    const lines = () => session.lines();
    if (!(await lines()).some((l) => l.includes(route.line))) throw new Error(`the host did not take ${routeName}:\n${(await lines()).join('\n')}`);
    const viewer = await session.openViewer();
    await viewer.evaluate(WATCHER);
    const watchHost = routeName !== 'C' && !opt['no-host-watch'];
    if (watchHost) await host.evaluate(WATCHER);

    // The picture is live once the first colour shows.
    await viewer.evaluate(`window.__glass.arm(-1, ${JSON.stringify(rgbOf(COLOURS[0]))})`);
    if ((await viewer.evaluate(`window.__glass.hit(-1, 30000)`)) === null) throw new Error('the viewer never showed the picture');
    const codec = await videoCodec(viewer);

    const total = Number(opt.warmup) + Number(opt.samples);
    const e2e = [];
    const hostPart = [];
    let missed = 0;
    const framesBefore = await viewer.evaluate('window.__glass.frames');
    const tStart = now();
    for (let i = 0; i < total; i++) {
      const pixel = COLOURS[(i % (COLOURS.length - 1)) + 1];
      const rgb = JSON.stringify(rgbOf(pixel));
      await viewer.evaluate(`window.__glass.arm(${i}, ${rgb})`);
      if (watchHost) await host.evaluate(`window.__glass.arm(${i}, ${rgb})`);
      // Out of step with the capture's frame clock.
      await sleep(Math.random() * INTERVAL_MS);
      const t0 = now();
      await x11.fill(win, pixel);
      await x11.sync();
      const seen = await viewer.evaluate(`window.__glass.hit(${i}, 3000)`);
      const seenHost = watchHost ? await host.evaluate(`window.__glass.hit(${i}, 100)`) : null;
      if (i >= Number(opt.warmup)) {
        if (seen === null) missed += 1;
        else e2e.push(seen - t0);
        if (seenHost !== null) hostPart.push(seenHost - t0);
      }
      await sleep(120 + Math.random() * 80);
    }
    const rafRate = ((await viewer.evaluate('window.__glass.frames')) - framesBefore) / ((now() - tStart) / 1000);
    const track = routeName !== 'C' ? await trackBreakdown(host, viewer) : null;
    await session.closeViewer().catch(() => {});
    return { size, route: routeName, codec, track, e2e: summary(e2e), host: watchHost ? summary(hostPart) : null, missed, viewerFrameRate: rafRate };
  } finally {
    await session?.dispose();
  }
}

const signaling = await localSignaling();
const results = [];
try {
  for (const size of opt.sizes.split(',')) {
    for (const route of opt.routes.split(',')) {
      const r = await measure(signaling.env, size, route);
      results.push(r);
      const f = (v) => v.toFixed(1);
      const ratio = (v) => (v / INTERVAL_MS).toFixed(2);
      let line = `${size} route ${route}: median ${f(r.e2e.median)} ms (${ratio(r.e2e.median)} intervals), p95 ${f(r.e2e.p95)} ms (${ratio(r.e2e.p95)}), n=${r.e2e.n}, missed ${r.missed}`;
      if (r.host) line += `; host canvas median ${f(r.host.median)} ms (${ratio(r.host.median)})`;
      line += `; codec ${r.codec}; viewer frames ${r.viewerFrameRate.toFixed(0)}/s`;
      if (r.track) {
        const t = (v) => (typeof v === 'number' ? v.toFixed(1) : '?');
        line += `; track: encode ${t(r.track.encode)} ms, jitter buffer ${t(r.track.jitterBuffer)} ms, decode ${t(r.track.decode)} ms per frame`;
      }
      console.log(line);
    }
  }
} finally {
  await signaling.close();
}
if (opt.json) {
  await mkdir(path.dirname(opt.json), { recursive: true });
  await writeFile(opt.json, JSON.stringify({ fps: FPS, intervalMs: INTERVAL_MS, results }, null, 2));
}
