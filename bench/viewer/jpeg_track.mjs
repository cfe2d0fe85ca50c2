#!/usr/bin/env node
// The host page's JPEG route, the part between a received JPEG and a video track: drawing on a
// canvas (the reference: decode to a bitmap, draw it on a shown canvas, the canvas's captured
// stream at 30 fps; the page's way in an engine without a generated track) against the ways this
// engine also offers: the bitmap wrapped as a VideoFrame written into a MediaStreamTrackGenerator,
// and ImageDecoder's VideoFrame written into one (the page's way where the engine has both; its
// frames are I420, what the encoder takes, where the bitmap's are BGRX). Each track plays in a shown <video>, so frames are really produced and consumed (WebRTC's
// encoder, which follows in the program, is not part of this). The program as built runs on its
// own Xvfb; 30 distinct JPEGs (quality 85, a UI-like picture with moving blocks) are made in the
// page first, then each way gets them at 30 per second for the same time. Reported: the CPU
// (user + system) of the program's whole process tree per frame, and the ratio to the reference.
//
//   node bench/viewer/jpeg_track.mjs [--program PATH] [--seconds 10] [--size 1920x1080]
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { Sandbox } from '../../tests/e2e/lib/program.mjs';

const { values: opt } = parseArgs({
  options: {
    program: { type: 'string', default: process.env.TESSARIN_BIN },
    seconds: { type: 'string', default: '10' },
    size: { type: 'string', default: '1920x1080' },
  },
});
if (!opt.program) {
  console.error('need --program (or TESSARIN_BIN)');
  process.exit(2);
}
if (process.getuid?.() === 0) process.env.QTWEBENGINE_DISABLE_SANDBOX = '1';
const [W, H] = opt.size.split('x').map(Number);
const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

function treeCpu(root) {
  const stats = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const all = readFileSync(`/proc/${name}/stat`, 'utf8');
      const f = all.slice(all.lastIndexOf(')') + 2).split(' ');
      stats.set(Number(name), { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / TICK });
    } catch {}
  }
  let sum = 0;
  for (const [pid, s] of stats) {
    for (let p = pid, hops = 0; p > 1 && hops < 64; hops++) {
      if (p === root) {
        sum += s.cpu;
        break;
      }
      p = stats.get(p)?.ppid ?? 0;
    }
  }
  return sum;
}

const SETUP = `(async () => {
  const W = ${W}, H = ${H};
  const off = new OffscreenCanvas(W, H);
  const g = off.getContext('2d');
  const jpegs = [];
  for (let i = 0; i < 30; i++) {
    g.fillStyle = '#f0f0f0'; g.fillRect(0, 0, W, H);
    g.fillStyle = '#2a5db0'; g.fillRect(0, 0, W, 40);
    g.fillStyle = '#333'; g.font = '16px sans-serif';
    for (let y = 60; y < H; y += 22) g.fillText('Line ' + y + ' of some text in a window, frame ' + i, 20 + (i * 7) % 200, y);
    for (let b = 0; b < 12; b++) { g.fillStyle = 'hsl(' + ((b * 30 + i * 12) % 360) + ',70%,50%)'; g.fillRect((b * 157 + i * 23) % (W - 200), (b * 89 + i * 11) % (H - 150), 200, 150); }
    jpegs.push(await off.convertToBlob({ type: 'image/jpeg', quality: 0.85 }));
  }
  window.__jt = { jpegs };
  return jpegs.length;
})()`;

// The generator ways differ only in how a received JPEG becomes a VideoFrame: `frameOf` is the
// source of an async function of the JPEG blob and the frame's timestamp in microseconds.
const generatorWay = (frameOf) => `(() => {
    const frameOf = ${frameOf};
    const gen = new MediaStreamTrackGenerator({ kind: 'video' });
    const writer = gen.writable.getWriter();
    const v = document.createElement('video');
    v.muted = true; v.autoplay = true;
    v.style.cssText = 'position:fixed;left:330px;top:0;width:320px;height:180px;z-index:99999';
    document.body.appendChild(v);
    v.srcObject = new MediaStream([gen]);
    let i = 0, busy = false, frames = 0;
    const t0 = performance.now();
    const t = setInterval(async () => {
      if (busy) return;
      busy = true;
      const f = await frameOf(window.__jt.jpegs[i++ % 30], Math.round((performance.now() - t0) * 1000));
      await writer.write(f); frames++; window.__jt.n = (window.__jt.n || 0) + 1; busy = false;
    }, 1000 / 30);
    window.__jt.stop = () => { clearInterval(t); gen.stop(); v.remove(); return frames; };
    return true;
  })()`;

// Starts one way; frames go in at 30 per second until window.__jt.stop(); answers when running.
const WAYS = {
  canvas: `(() => {
    const c = document.createElement('canvas');
    c.width = ${W}; c.height = ${H};
    c.style.cssText = 'position:fixed;left:0;top:0;width:320px;height:180px;z-index:99999';
    document.body.appendChild(c);
    const ctx = c.getContext('2d', { alpha: false, desynchronized: true });
    const v = document.createElement('video');
    v.muted = true; v.autoplay = true;
    v.style.cssText = 'position:fixed;left:330px;top:0;width:320px;height:180px;z-index:99999';
    document.body.appendChild(v);
    v.srcObject = c.captureStream(30);
    let i = 0, busy = false, frames = 0;
    const t = setInterval(async () => {
      if (busy) return;
      busy = true;
      const bmp = await createImageBitmap(window.__jt.jpegs[i++ % 30]);
      ctx.drawImage(bmp, 0, 0); bmp.close(); frames++; window.__jt.n = (window.__jt.n || 0) + 1; busy = false;
    }, 1000 / 30);
    window.__jt.stop = () => { clearInterval(t); v.srcObject.getTracks().forEach((k) => k.stop()); c.remove(); v.remove(); return frames; };
    return true;
  })()`,
  'bitmap VideoFrame → generator': generatorWay(`async (blob, timestamp) => {
    const bmp = await createImageBitmap(blob);
    const f = new VideoFrame(bmp, { timestamp });
    bmp.close();
    return f;
  }`),
  'ImageDecoder VideoFrame → generator': generatorWay(`async (blob, timestamp) => {
    const dec = new ImageDecoder({ data: await blob.arrayBuffer(), type: 'image/jpeg' });
    const { image } = await dec.decode();
    dec.close();
    const f = new VideoFrame(image, { timestamp });
    image.close();
    return f;
  }`),
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const box = await Sandbox.create({ settings: { minimizeOnStart: 'false' }, screen: { width: 1920, height: 1080 } });
try {
  const proc = await box.start({ bin: path.resolve(opt.program) });
  const page = await proc.loadedPage('main');
  await page.evaluate(SETUP);
  const results = {};
  for (const [name, start] of Object.entries(WAYS)) {
    if (!(await page.evaluate(start))) throw new Error(`${name} did not start`);
    await sleep(2000);
    const c0 = treeCpu(proc.pid);
    const n0 = await page.evaluate('window.__jt.n || 0');
    const t0 = performance.now();
    await sleep(Number(opt.seconds) * 1000);
    const cpu = treeCpu(proc.pid) - c0;
    const wall = (performance.now() - t0) / 1000;
    const frames = (await page.evaluate('window.__jt.n || 0')) - n0;
    await page.evaluate('window.__jt.stop()');
    results[name] = { cpuPerFrameMs: (cpu * 1000) / Math.max(1, frames), share: cpu / wall, fps: frames / wall };
    await sleep(1500);
  }
  const ref = results.canvas.cpuPerFrameMs;
  console.log(`reference: decode → draw on a shown canvas → canvas.captureStream(30) (the host page's JPEG route without a generated track), ${opt.size}, program's whole process tree`);
  for (const [name, r] of Object.entries(results))
    console.log(`${name}: ${r.fps.toFixed(1)} fps, ${r.cpuPerFrameMs.toFixed(2)} ms CPU per frame (${(r.share * 100).toFixed(1)} % of a core), ${(r.cpuPerFrameMs / ref).toFixed(2)}x the reference`);
} finally {
  await box.dispose();
}
