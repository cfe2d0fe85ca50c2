// Screen capture as a page meets it in the real program under Xvfb: a page passes a
// shell.Channel to start_capture and receives JPEG frames of the screen, stop_capture ends the
// session, and closing the window that owns the channel ends it as well. The screen is two RandR
// monitors side by side; the root window is tiled with 32-pixel red and blue stripes, so the
// second monitor shows a pattern the page can check in every decoded frame.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { poll } from './lib/cdp.mjs';
import { describeSandboxes, reportingTest } from './lib/failures.mjs';
import { launch, missingBinary } from './lib/program.mjs';
import { startXvfb } from './lib/xvfb.mjs';

const run = promisify(execFile);

// The capture sends a frame only when the screen changes: each call tiles the root window with
// the same stripes anew, which the server counts as a change.
const redrawRoot = () => run('xsetroot', ['-bitmap', path.join(dir, 'stripes.xbm'), '-fg', '#ff0000', '-bg', '#0000ff'], { env: { ...process.env, ...xvfb.env() } });

let xvfb;
let proc;
let main;
let dir;

// 64 × 8 pixels: the left 32 columns set (foreground), the right 32 clear (background).
const STRIPES_XBM = `#define stripes_width 64
#define stripes_height 8
static unsigned char stripes_bits[] = {
${Array.from({ length: 8 }, () => '0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00').join(',\n')} };
`;

const test = reportingTest(() => describeSandboxes(proc ? [proc.sandbox] : []));

// Gives `page` a channel whose frames it decodes: window.__capture holds the count, whether
// every frame began with 0xFF, and the size and colour samples of the latest decoded frame.
// A sample is taken in the middle row at the centre of every stripe of the frame's right half.
async function armChannel(page) {
  await page.evaluate(`(() => {
    const state = { frames: 0, allJpeg: true, decoded: null, decoding: false };
    window.__capture = state;
    window.__channel = new shell.Channel(async (bytes) => {
      state.frames += 1;
      if (bytes[0] !== 0xff) state.allJpeg = false;
      if (state.decoding) return;
      state.decoding = true;
      try {
        const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
        const canvas = document.createElement('canvas');
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
        const ctx = canvas.getContext('2d');
        ctx.drawImage(bitmap, 0, 0);
        const y = Math.floor(bitmap.height / 2);
        const samples = [];
        for (let x = Math.ceil(bitmap.width / 2 / 64) * 64; x + 64 <= bitmap.width; x += 64) {
          const [r1, g1, b1] = ctx.getImageData(x + 16, y, 1, 1).data;
          const [r2, g2, b2] = ctx.getImageData(x + 48, y, 1, 1).data;
          samples.push([[r1, g1, b1], [r2, g2, b2]]);
        }
        state.decoded = { width: bitmap.width, height: bitmap.height, samples };
      } finally {
        state.decoding = false;
      }
    });
    return true;
  })()`);
}

// Records every payload of `event` in the main page.
async function record(event) {
  await main.evaluate(
    `Promise.resolve(shell.event.listen(${JSON.stringify(event)}, (e) => ((window.__events ||= {})[${JSON.stringify(event)}] ||= []).push(e.payload ?? null))).then(() => true)`,
  );
}
const recorded = (event) => main.evaluate(`(window.__events || {})[${JSON.stringify(event)}] || []`);

const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 24);

before(async () => {
  xvfb = await startXvfb({
    width: 3840,
    height: 1080,
    monitors: [
      { name: 'LEFT', x: 0, y: 0, width: 1920, height: 1080 },
      { name: 'RIGHT', x: 1920, y: 0, width: 1920, height: 1080 },
    ],
  });
  dir = await mkdtemp(path.join(tmpdir(), 'tessarin-capture-'));
  const xbm = path.join(dir, 'stripes.xbm');
  await writeFile(xbm, STRIPES_XBM);
  await run('xsetroot', ['-bitmap', xbm, '-fg', '#ff0000', '-bg', '#0000ff'], { env: { ...process.env, ...xvfb.env() } });
});

after(async () => {
  await proc?.dispose();
  await xvfb?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

describe('screen capture', { skip: missingBinary('test') }, () => {
  before(async () => {
    proc = await launch({ xvfb, settings: { minimizeOnStart: 'false' } });
    main = await proc.loadedPage('main');
    await record('capture-first-frame');
    await record('capture-stopped');
    await record('capture-error');
  });

  test('a page receives JPEG frames of the second monitor until stop_capture', async () => {
    const viewer = await proc.buildWindow(main, 'about', 'about.html');
    await armChannel(viewer);
    assert.deepEqual(await proc.invoke(main, 'list_monitors'), [
      { index: 1, name: '显示器 1', width: 1920, height: 1080, primary: true },
      { index: 2, name: '显示器 2', width: 1920, height: 1080, primary: false },
      { index: 3, name: '显示器 3', width: 3840, height: 1080, primary: false },
    ]);

    const started = await viewer.evaluate(
      `shell.invoke('start_capture', { onFrame: window.__channel, options: [2, 0, 0, 10, 95] }).then((v) => v ?? null)`,
    );
    assert.equal(started, null);
    assert.equal(await proc.invoke(main, 'capture_running'), true);
    const decoded = await poll(
      async () => {
        const s = await viewer.evaluate('window.__capture');
        if (s.frames >= 3 && s.decoded) return s;
        await redrawRoot();
        return null;
      },
      { timeoutMs: 30000, intervalMs: 200, what: 'three frames and one decoded' },
    );
    assert.ok(decoded.allJpeg, 'every frame is a JPEG');
    assert.equal(decoded.decoded.width, 1920);
    assert.equal(decoded.decoded.height, 1080);
    assert.ok(decoded.decoded.samples.length >= 10);
    for (const [red, blue] of decoded.decoded.samples) {
      assert.ok(near(red, [255, 0, 0]), `red stripe sampled as ${red}`);
      assert.ok(near(blue, [0, 0, 255]), `blue stripe sampled as ${blue}`);
    }
    assert.deepEqual(await recorded('capture-first-frame'), ['1920x1080']);

    assert.equal(await proc.invoke(main, 'stop_capture'), null);
    await main.waitFor(`((window.__events || {})['capture-stopped'] || []).length === 1`, { timeoutMs: 15000 });
    assert.equal(await proc.invoke(main, 'capture_running'), false);
    const after = (await viewer.evaluate('window.__capture')).frames;
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await viewer.evaluate('window.__capture')).frames, after, 'no frame after the stop');
    assert.deepEqual(await recorded('capture-error'), []);
  });

  // A page whose script needs 200 ms per frame, on a screen that changes all the time: the
  // capture makes a frame only once the page has taken the last one, so nothing piles up for the
  // page; sent ahead at the 30 a second the capture could make, some 100 frames would still be
  // on their way to the page when the capture stops.
  test('a page that takes its frames slowly is sent only what it takes', async () => {
    const slow = await proc.buildWindow(main, 'settings', 'about.html');
    await slow.evaluate(`(() => {
      const state = (window.__slow = { frames: 0 });
      window.__slowChannel = new shell.Channel(() => {
        state.frames += 1;
        const until = performance.now() + 200;
        while (performance.now() < until);
      });
      return true;
    })()`);
    const stoppedBefore = (await recorded('capture-stopped')).length;
    assert.equal(await slow.evaluate(`shell.invoke('start_capture', { onFrame: window.__slowChannel, options: [2, 0, 0, 30, 75] }).then((v) => v ?? null)`), null);
    let changing = true;
    const painter = (async () => {
      while (changing) {
        await redrawRoot();
        await new Promise((r) => setTimeout(r, 30));
      }
    })();
    await new Promise((r) => setTimeout(r, 4000));
    changing = false;
    await painter;
    assert.equal(await proc.invoke(main, 'stop_capture'), null);
    await main.waitFor(`((window.__events || {})['capture-stopped'] || []).length === ${stoppedBefore + 1}`, { timeoutMs: 15000 });
    const atStop = (await slow.evaluate('window.__slow')).frames;
    await new Promise((r) => setTimeout(r, 3000)); // whatever was sent reaches the page
    const atEnd = (await slow.evaluate('window.__slow')).frames;
    assert.ok(atStop >= 5, `only ${atStop} frames while capturing`);
    assert.ok(atEnd - atStop <= 1, `${atEnd - atStop} frames were still on their way after the stop (${atStop} before)`);
  });

  test('closing the window that owns the channel ends the session', async () => {
    const owner = await proc.buildWindow(main, 'remote-view-7', 'about.html');
    await armChannel(owner);
    const stoppedBefore = (await recorded('capture-stopped')).length;
    assert.equal(
      await owner.evaluate(`shell.invoke('start_capture', { onFrame: window.__channel, options: { fps: 30 } }).then((v) => v ?? null)`),
      null,
    );
    await owner.waitFor('window.__capture.frames >= 1', { timeoutMs: 30000 });
    assert.equal(await proc.invoke(main, 'capture_running'), true);

    await proc.fireScript(owner, 'shell.window.close()');
    await proc.waitForPageGone(owner);
    // The session learns that the channel is gone when it next sends, at the next change.
    await poll(
      async () => {
        if ((await recorded('capture-stopped')).length === stoppedBefore + 1) return true;
        await redrawRoot();
        return false;
      },
      { timeoutMs: 15000, intervalMs: 200, what: 'capture-stopped' },
    );
    assert.equal(await proc.invoke(main, 'capture_running'), false);
    assert.deepEqual(await recorded('capture-error'), []);
  });
});
