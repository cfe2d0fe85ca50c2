// The H.264 path of a capture as the host page meets it. The program as built encodes with the
// first encoder of this machine (a GPU encoder, else x264): a capture that asks for H.264 sends
// 0x01 + Annex-B units that the page's own WebCodecs decoder turns back into the screen's
// picture. Through the test build's encoder switch: without any encoder the program says so
// (detect_h264_encoder false) and the capture falls back to JPEG with the nested reason; an
// encoder that cannot be opened makes the capture fall back too.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { programsOnOneXvfb } from './lib/installations.mjs';
import { missingBinary } from './lib/program.mjs';

const NO_HARDWARE =
  '[M1] 硬件 H.264 编码器创建失败，降级软件 JPEG：激活硬件 H.264 编码器失败：未找到硬件 H.264 编码器';

const programs = programsOnOneXvfb({ width: 1280, height: 800 });
const { start, test } = programs;

// The capture sends a frame only when the screen changes: each call paints the root window anew.
let shade = 0;
async function changeScreen() {
  shade = (shade + 1) % 8;
  await promisify(execFile)('xsetroot', ['-solid', `#${(0x202020 + shade * 0x101010).toString(16)}`], {
    env: { ...process.env, ...programs.xvfb.env() },
  });
}

// Changes the screen every 200 ms until `condition` holds in `page`.
async function changeScreenUntil(page, condition) {
  const ticker = setInterval(() => changeScreen().catch(() => {}), 200);
  try {
    await page.waitFor(condition, { timeoutMs: 20000 });
  } finally {
    clearInterval(ticker);
  }
}

// Starts a capture from the page with every frame and capture event recorded in window.__cap.
async function startCapture(page, args) {
  return page.call(async (args) => {
    const cap = (window.__cap = { frames: [], events: [] });
    const names = ['capture-first-frame', 'capture-m1', 'capture-h264-ready', 'capture-h264-failed', 'capture-stopped'];
    for (const name of names) await shell.event.listen(name, (e) => cap.events.push({ name, payload: e.payload }));
    const channel = new shell.Channel((bytes) => cap.frames.push(bytes));
    return shell.invoke('start_capture', { onFrame: channel, ...args });
  }, args);
}

const stopCapture = (page) => page.evaluate(`shell.invoke('stop_capture')`);

// Starts a capture that asks for H.264 where the encoder cannot serve it: the first frame goes to
// the encoder that fails, the JPEG frames after it follow the screen's changes. Answers the events
// (without the stop's) and the first byte of each frame.
async function captureFallingBackToJpeg(main) {
  assert.equal(await startCapture(main, { options: { fps: 10 }, useHw: true }), null);
  await main.waitFor(`__cap.events.some((e) => e.name === 'capture-h264-failed')`, { timeoutMs: 20000 });
  await changeScreenUntil(main, `__cap.frames.length >= 2`);
  await stopCapture(main);
  return main.evaluate(`({
    events: __cap.events.filter((e) => e.name !== 'capture-stopped'),
    firstBytes: __cap.frames.map((f) => f[0]),
  })`);
}

describe('H.264 capture', { skip: missingBinary('test') }, () => {
  test('without any encoder: detect answers false and useHw falls back to JPEG', async () => {
    const proc = await start({ env: { TESSARIN_TEST_H264: 'none' } });
    const main = await proc.loadedPage('main');
    assert.equal(await proc.invoke(main, 'detect_h264_encoder'), false);

    const seen = await captureFallingBackToJpeg(main);
    const names = seen.events.map((e) => e.name);
    assert.deepEqual(names, ['capture-first-frame', 'capture-m1', 'capture-h264-failed']);
    assert.equal(seen.events[1].payload, NO_HARDWARE);
    assert.equal(seen.events[2].payload, NO_HARDWARE);
    assert.ok(seen.firstBytes.every((b) => b === 0xff), `JPEG frames only, got first bytes ${seen.firstBytes}`);
    await proc.sandbox.waitForLog(`[WARN] [capture] ${NO_HARDWARE}`);
  });

  test('an encoder that cannot be opened: the capture falls back to JPEG', async () => {
    const proc = await start({ env: { TESSARIN_TEST_H264: 'fail' } });
    const main = await proc.loadedPage('main');
    assert.equal(await proc.invoke(main, 'detect_h264_encoder'), true, 'listed, so the page asks for H.264');

    const seen = await captureFallingBackToJpeg(main);
    assert.deepEqual(seen.events.map((e) => e.name), ['capture-first-frame', 'capture-m1', 'capture-h264-failed']);
    assert.match(seen.events[2].payload, /^\[M1\] 硬件 H\.264 编码器创建失败，降级软件 JPEG：.*no-such-h264-encoder/);
    assert.equal(seen.events[1].payload, seen.events[2].payload);
    assert.ok(seen.firstBytes.every((b) => b === 0xff), `JPEG frames only, got first bytes ${seen.firstBytes}`);
  });

  test('the program as built: units the page decodes to the screen size', { skip: missingBinary('release') }, async () => {
    const proc = await start({ bin: 'release' });
    const main = await proc.loadedPage('main');
    assert.equal(await proc.invoke(main, 'detect_h264_encoder'), true);

    assert.equal(await startCapture(main, { options: { fps: 10 }, useHw: true }), null);
    await changeScreenUntil(main, `__cap.frames.length >= 3`);
    await stopCapture(main);

    const seen = await main.evaluate(`(async () => {
      const cap = window.__cap;
      // NAL unit types of an Annex-B unit.
      const types = (u) => {
        const t = [];
        for (let i = 0; i + 3 < u.length; i++)
          if (u[i] === 0 && u[i + 1] === 0 && u[i + 2] === 1) { t.push(u[i + 3] & 31); i += 2; }
        return t;
      };
      const first = cap.frames[0].subarray(1);
      const sps = first.indexOf(0x67);
      const codec = 'avc1.' + [...first.subarray(sps + 1, sps + 4)].map((b) => b.toString(16).padStart(2, '0')).join('');
      const decoded = await new Promise((resolve, reject) => {
        const decoder = new VideoDecoder({
          output: (frame) => { resolve({ width: frame.displayWidth, height: frame.displayHeight }); frame.close(); },
          error: (e) => reject(String(e)),
        });
        decoder.configure({ codec, optimizeForLatency: true });
        decoder.decode(new EncodedVideoChunk({ type: 'key', timestamp: 0, data: first }));
        decoder.flush().catch((e) => reject(String(e)));
      });
      return {
        events: cap.events.filter((e) => e.name !== 'capture-stopped'),
        firstBytes: cap.frames.map((f) => f[0]),
        head: [...first.subarray(0, 4)],
        firstTypes: types(first),
        decoded,
      };
    })()`);
    assert.deepEqual(seen.events.map((e) => e.name), ['capture-first-frame', 'capture-m1', 'capture-h264-ready']);
    assert.equal(seen.events[1].payload, '[M1] H.264 硬件编码器已创建（独立 MTA 线程）1280x800 @10fps, 目标 2000000bps');
    assert.ok(seen.firstBytes.every((b) => b === 0x01), `H.264 frames only, got first bytes ${seen.firstBytes}`);
    assert.deepEqual(seen.head, [0, 0, 0, 1]);
    for (const t of [7, 8, 5]) assert.ok(seen.firstTypes.includes(t), `NAL type ${t} in ${seen.firstTypes}`);
    assert.deepEqual(seen.decoded, { width: 1280, height: 800 });
    assert.match(proc.stderr, /\[M1\] MFT 属性已就绪（异步=false，MF_TRANSFORM_ASYNC_UNLOCK=1，MF_LOW_LATENCY=1）/);
  });
});
