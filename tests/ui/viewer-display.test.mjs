// The viewer's picture in Debian's chromium: H.264 access units made by the browser's own
// encoder (Annex-B) travel as H264Chunk messages over a real peer connection's "h264" channel,
// are reassembled, decoded with WebCodecs and drawn on the viewer's canvas (pixels sampled); a
// canvas video track shows in the video element; exactly one surface is visible; the
// screenshot saves the visible picture at its full size.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { fileLines, openPage, settle, until } from './lib/pages.mjs';
import { fileRig, hostViewerTests } from './lib/rig-tests.mjs';
import { startBareHost } from './lib/bare-host.mjs';

const rig = fileRig();
// Both ends run in real time: the decoder and the media pipeline do anyway.
const test = hostViewerTests(rig, { viewerClock: false });
let nextRoom = 410000000;

// Pictures of the encoded stream: the left half one colour, the right half another; the pair
// changes at picture 10.
const PAINT_PAIRS = `
  const pair = i < 10 ? ['#ff0000', '#0000ff'] : ['#00ff00', '#ffff00'];
  const w = ctx.canvas.width, h = ctx.canvas.height;
  ctx.fillStyle = pair[0]; ctx.fillRect(0, 0, w / 2, h);
  ctx.fillStyle = pair[1]; ctx.fillRect(w / 2, 0, w - w / 2, h);
`;
const RED = [255, 0, 0];
const BLUE = [0, 0, 255];
const GREEN = [0, 255, 0];
const YELLOW = [255, 255, 0];
const MAGENTA = [255, 0, 255];

function near(got, want, what) {
  assert.ok(
    got.every((v, i) => Math.abs(v - want[i]) <= 40),
    `${what}: got rgb(${got.join(', ')}), want about rgb(${want.join(', ')})`,
  );
}

async function connect({ hostCtx, viewerCtx, closers }, prepareHost) {
  const code = String(nextRoom++);
  const host = await startBareHost(rig, hostCtx, code);
  closers.push(() => host.close());
  if (prepareHost) await prepareHost(host);
  const viewer = await openPage(viewerCtx, rig.ui, `remote-view.html?code=${code}`);
  viewer.dialogs = [];
  viewer.on('dialog', (d) => {
    viewer.dialogs.push(d.message());
    d.accept().catch(() => {});
  });
  await host.waitOpen();
  await until(viewer, () => document.getElementById('rvStatus').textContent === '已连接', null, { what: 'the viewer connected' });
  return { host, viewer, code };
}

const surfaces = (viewer) =>
  viewer.evaluate(() => ({
    video: !document.getElementById('remoteVideo').classList.contains('hidden'),
    canvas: !document.getElementById('h264Canvas').classList.contains('hidden'),
  }));

// Pixels of the viewer's canvas bitmap, as a DevTools reader sees them.
const canvasPixel = (viewer, x, y) =>
  viewer.evaluate(([px, py]) => {
    const c = document.getElementById('h264Canvas');
    return Array.from(c.getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3));
  }, [x, y]);

// Pixels of the video element's current picture.
const videoPixel = (viewer, x, y) =>
  viewer.evaluate(([px, py]) => {
    const v = document.getElementById('remoteVideo');
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(v, 0, 0);
    return Array.from(ctx.getImageData(px, py, 1, 1).data.slice(0, 3));
  }, [x, y]);

const encode = (host, w, h, frames, paint, keys) =>
  host.page.evaluate(([a, b, n, p, k]) => window.__bare.encode(a, b, n, p, k), [w, h, frames, paint, keys]);
const send = (host, indices, max, firstSeq) =>
  host.page.evaluate(([i, m, s]) => window.__bare.sendUnits(i, m, s), [indices, max, firstSeq]);
const range = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);

// A decoder too slow to keep up, as the page sees one: what it is given waits until released.
// Every chunk handed to it is noted, and every picture it puts out counted.
const slowDecoder = (viewer) =>
  viewer.evaluate(() => {
    const Native = VideoDecoder;
    const proto = Native.prototype;
    const realDecode = proto.decode;
    const slow = { held: [], given: [], lastGivenAt: 0, stalled: true, out: 0 };
    window.__slow = slow;
    window.VideoDecoder = class extends Native {
      constructor(init) {
        super({ ...init, output: (frame) => ((slow.out += 1), init.output(frame)) });
      }
    };
    proto.decode = function decode(chunk) {
      slow.given.push(chunk.type);
      slow.lastGivenAt = performance.now();
      if (slow.stalled) slow.held.push([this, chunk]);
      else realDecode.call(this, chunk);
    };
    slow.release = () => {
      slow.stalled = false;
      for (const [d, chunk] of slow.held.splice(0)) realDecode.call(d, chunk);
    };
  });

describe('the H.264 canvas', () => {
  test('units from the "h264" channel are decoded and drawn on the canvas, which becomes the one visible surface', async (ends) => {
    const { host, viewer } = await connect(ends);
    const units = await encode(host, 640, 360, 20, PAINT_PAIRS);
    assert.equal(units.length, 20);
    assert.ok(units[0].key && !units[1].key, 'a key picture, then delta pictures');
    const codec = await host.page.evaluate(() => {
      const { sps, pps } = H264Nal.inspect(H264Nal.splitAnnexB(window.__bare.units[0].bytes));
      return sps && pps ? H264Nal.codecString(sps) : null;
    });
    assert.ok(codec, 'the key unit carries SPS and PPS');

    // A delta unit before any parameter set is not decoded; the picture does not start.
    assert.ok(await send(host, [1], 16000, 0));
    await until(viewer, () => window.__fake.lines('rv').includes('[M1] VideoDecoder 已创建'), null, { what: 'the decoder' });
    await settle(300);
    assert.deepEqual(await surfaces(viewer), { video: false, canvas: false });
    assert.ok(!(await fileLines(viewer, 'rv')).some((l) => l.startsWith('[M1] VideoDecoder configured')));

    // Cut into 1200-byte messages: the key unit spans many.
    assert.ok(await send(host, range(0, 10), 1200, 1));
    await until(viewer, () => document.getElementById('h264Canvas').width === 640, null, { what: 'a drawn frame' });
    assert.deepEqual(await surfaces(viewer), { video: false, canvas: true });
    assert.deepEqual(await viewer.evaluate(() => [document.getElementById('h264Canvas').height, document.getElementById('placeholder').classList.contains('hidden')]), [360, true]);
    await until(viewer, () => {
      const p = document.getElementById('h264Canvas').getContext('2d').getImageData(160, 180, 1, 1).data;
      return p[0] > 200 && p[2] < 60;
    }, null, { what: 'the red half' });
    near(await canvasPixel(viewer, 160, 180), RED, 'left half');
    near(await canvasPixel(viewer, 480, 180), BLUE, 'right half');

    const lines = await fileLines(viewer, 'rv');
    assert.ok(lines.includes(`[M1] VideoDecoder configured: ${codec}`), lines.join('\n'));
    assert.ok(lines.includes('[显示层] 初始 → canvas'), lines.join('\n'));
    assert.equal(lines.filter((l) => l.startsWith('[M1] VideoDecoder configured')).length, 1);
    assert.deepEqual(await viewer.evaluate(() => document.getElementById('rvStatus').className), 'status is-ok');

    // The stream goes on: the next pictures replace the first.
    assert.ok(await send(host, range(10, 20), 16000, 11));
    await until(viewer, () => {
      const p = document.getElementById('h264Canvas').getContext('2d').getImageData(160, 180, 1, 1).data;
      return p[1] > 200 && p[0] < 60;
    }, null, { what: 'the green half' });
    near(await canvasPixel(viewer, 160, 180), GREEN, 'left half after the change');
    near(await canvasPixel(viewer, 480, 180), YELLOW, 'right half after the change');
    assert.equal(await viewer.evaluate(() => document.getElementById('shotBtn').disabled), false);

    // The screenshot is the canvas picture at its full size.
    await viewer.click('#shotBtn');
    await until(viewer, () => window.__fake.calls.some((c) => c.name === 'save_screenshot'), null, { what: 'save_screenshot' });
    const shot = await viewer.evaluate(async () => {
      const call = window.__fake.calls.find((c) => c.name === 'save_screenshot');
      const bin = atob(call.args.data);
      const bytes = Uint8Array.from(bin, (ch) => ch.charCodeAt(0));
      const bmp = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const c = new OffscreenCanvas(bmp.width, bmp.height);
      const ctx = c.getContext('2d');
      ctx.drawImage(bmp, 0, 0);
      return {
        filename: call.args.filename,
        png: Array.from(bytes.slice(1, 4)),
        size: [bmp.width, bmp.height],
        left: Array.from(ctx.getImageData(160, 180, 1, 1).data.slice(0, 3)),
        right: Array.from(ctx.getImageData(480, 180, 1, 1).data.slice(0, 3)),
      };
    });
    assert.match(shot.filename, /^remote-41\d{7}-\d+\.png$/);
    assert.deepEqual(shot.png, [0x50, 0x4e, 0x47]);
    assert.deepEqual(shot.size, [640, 360]);
    near(shot.left, GREEN, 'screenshot left');
    near(shot.right, YELLOW, 'screenshot right');
    await until(viewer, () => document.getElementById('shotBtn').textContent === '✓ 已保存', null, { what: 'the saved label' });
    assert.equal(await viewer.textContent('#pageMessageText'), `截图已保存到：\n/home/user/Downloads/${shot.filename}`);
    assert.equal(await viewer.evaluate(() => document.getElementById('pageMessage').classList.contains('hidden')), false);
    assert.deepEqual(viewer.dialogs, [], 'no message box');
    assert.equal(await viewer.evaluate(() => document.getElementById('rvStatus').textContent), '已连接');
    await until(viewer, () => document.getElementById('shotBtn').textContent === '📷 截图', null, { what: 'the label back', timeoutMs: 5000 });
  });

  test('a decoder that falls more than a second behind gets no delta units until the next key unit, then catches up from it', async (ends) => {
    const { host, viewer } = await connect(ends);
    // Key pictures at 0 and 60; the colours change at picture 10.
    const units = await encode(host, 640, 360, 80, PAINT_PAIRS, [0, 60]);
    assert.deepEqual(units.map((u, i) => [i, u.key]).filter(([, key]) => key).map(([i]) => i), [0, 60]);
    await slowDecoder(viewer);

    // A burst is taken whole: nothing came out late yet.
    assert.ok(await send(host, range(0, 41), 16000, 0));
    await until(viewer, () => window.__slow.given.length === 41, null, { what: 'the burst given to the decoder' });
    // Its pictures come out more than a second after their units went in.
    await until(viewer, () => performance.now() - window.__slow.lastGivenAt > 1100, null, { what: 'a second without decoding' });
    await viewer.evaluate(() => window.__slow.release());
    await until(viewer, () => {
      const p = document.getElementById('h264Canvas').getContext('2d').getImageData(160, 180, 1, 1).data;
      return p[1] > 200 && p[0] < 60;
    }, null, { what: 'the late green pictures' });
    // The next delta units are dropped, up to the key unit; from it on every unit is taken again.
    assert.ok(await send(host, range(41, 80), 16000, 41));
    await until(viewer, () => window.__slow.given.length >= 61, null, { what: 'the units from the key on' });
    assert.deepEqual(await viewer.evaluate(() => window.__slow.given), ['key', ...Array(40).fill('delta'), 'key', ...Array(19).fill('delta')]);
    const behind = (await fileLines(viewer, 'rv')).filter((l) => l.startsWith('[M1] 解码落后'));
    assert.deepEqual(behind, ['[M1] 解码落后超过 1000 ms，跳到下一关键帧']);
    near(await canvasPixel(viewer, 480, 180), YELLOW, 'right half after catching up');
    assert.equal(await viewer.evaluate(() => document.getElementById('rvStatus').textContent), '已连接');
  });

  // Only pictures since the last key unit count: those before it, still in the decoder when the
  // key unit went in, may come out late without the units after the key unit being dropped.
  test('pictures from before a key unit that come out late do not hold back the units after it', async (ends) => {
    const { host, viewer } = await connect(ends);
    const units = await encode(host, 320, 180, 100, PAINT_PAIRS, [0, 60]);
    assert.deepEqual(units.map((u, i) => [i, u.key]).filter(([, key]) => key).map(([i]) => i), [0, 60]);
    await slowDecoder(viewer);

    // A burst held in the decoder for more than a second.
    assert.ok(await send(host, range(0, 41), 16000, 0));
    await until(viewer, () => window.__slow.given.length === 41, null, { what: 'the burst given to the decoder' });
    await until(viewer, () => performance.now() - window.__slow.lastGivenAt > 1100, null, { what: 'a second without decoding' });
    // The next key unit and its delta units go in behind it; then the decoder catches up: the
    // burst's pictures come out late, those of the new key unit in time.
    assert.ok(await send(host, range(60, 80), 16000, 41));
    await until(viewer, () => window.__slow.given.length === 61, null, { what: 'the key unit and its units given' });
    await viewer.evaluate(() => window.__slow.release());
    await until(viewer, () => window.__slow.out === 61, null, { what: 'every picture out' });

    assert.ok(await send(host, range(80, 100), 16000, 61));
    await until(viewer, () => window.__slow.given.length === 81 || window.__fake.lines('rv').some((l) => l.startsWith('[M1] 解码落后')), null, {
      what: 'the last units taken or dropped',
    });
    assert.deepEqual((await fileLines(viewer, 'rv')).filter((l) => l.startsWith('[M1] 解码落后')), []);
    assert.deepEqual(await viewer.evaluate(() => window.__slow.given), ['key', ...Array(40).fill('delta'), 'key', ...Array(39).fill('delta')]);
    await until(viewer, () => window.__slow.out === 81, null, { what: 'the last pictures out' });
    near(await canvasPixel(viewer, 240, 90), YELLOW, 'right half of the last picture');
  });
});

describe('the video element', () => {
  test('a canvas track shows in the video element; decoded units take over; the host leaving hides both', async (ends) => {
    const { host, viewer } = await connect(ends, (h) =>
      h.page.evaluate(() => window.__bare.useCanvasTrack(320, 240, "ctx.fillStyle = '#ff00ff'; ctx.fillRect(0, 0, 320, 240); ctx.fillStyle = n % 2 ? '#fe00ff' : '#ff00fe'; ctx.fillRect(0, 0, 1, 1);")),
    );
    await until(viewer, () => document.getElementById('remoteVideo').videoWidth === 320, null, { what: 'the video playing' });
    assert.deepEqual(await surfaces(viewer), { video: true, canvas: false });
    await until(viewer, () => {
      const v = document.getElementById('remoteVideo');
      const c = document.createElement('canvas');
      c.width = 320;
      c.height = 240;
      c.getContext('2d').drawImage(v, 0, 0);
      const p = c.getContext('2d').getImageData(160, 120, 1, 1).data;
      return p[0] > 200 && p[2] > 200 && p[1] < 60;
    }, null, { what: 'magenta in the video' });
    near(await videoPixel(viewer, 160, 120), MAGENTA, 'video centre');
    assert.ok((await fileLines(viewer, 'rv')).includes('[显示层] 初始 → video'));

    // The H.264 route takes over on its first decoded picture; the video is hidden, not stopped.
    await encode(host, 320, 240, 3, PAINT_PAIRS);
    assert.ok(await send(host, [0, 1, 2], 16000, 0));
    await until(viewer, () => !document.getElementById('h264Canvas').classList.contains('hidden'), null, { what: 'the canvas shown' });
    assert.deepEqual(await surfaces(viewer), { video: false, canvas: true });
    assert.ok((await fileLines(viewer, 'rv')).includes('[显示层] video → canvas'));

    // The host leaves the room: no surface, no picture source, the view buttons off.
    await host.member.close();
    await until(viewer, () => document.getElementById('rvStatus').textContent === 'host 已断开', null, { what: 'host 已断开' });
    assert.deepEqual(await surfaces(viewer), { video: false, canvas: false });
    assert.deepEqual(
      await viewer.evaluate(() => ({
        source: document.getElementById('remoteVideo').srcObject,
        placeholder: document.getElementById('placeholder').classList.contains('hidden'),
        disabled: ['modeBtn', 'fsBtn', 'pinBtn', 'shotBtn'].map((id) => document.getElementById(id).disabled),
      })),
      { source: null, placeholder: false, disabled: [true, true, true, true] },
    );
    assert.ok((await fileLines(viewer, 'rv')).includes('[显示层] canvas → none'));
    // Without a picture a press on the stage does not enter control mode.
    const stage = await viewer.locator('#stage').boundingBox();
    await viewer.mouse.click(stage.x + stage.width / 2, stage.y + stage.height - 5);
    assert.deepEqual(
      await viewer.evaluate(() => ['remoteVideo', 'h264Canvas'].map((id) => document.getElementById(id).classList.contains('is-control-active'))),
      [false, false],
    );
    assert.ok(!(await fileLines(viewer, 'rv')).includes('已进入控制状态'));
  });
});

describe('decoder failures', () => {
  test('a decoder error shows a toast and stops decoding for the rest of the connection', async (ends) => {
    const { host, viewer } = await connect(ends);
    await encode(host, 320, 240, 3, PAINT_PAIRS);
    // A unit whose SPS names no profile this decoder knows: configured, then refused.
    await host.page.evaluate(() => {
      const bad = Uint8Array.of(0, 0, 0, 1, 0x67, 0x00, 0x00, 0x00, 0xff, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00);
      window.__bare.units.unshift({ bytes: bad, key: true });
    });
    assert.ok(await send(host, [0], 16000, 0));
    await until(viewer, () => document.getElementById('rvToast').textContent.startsWith('[M1] 解码器错误：'), null, { what: 'the decoder error toast' });
    assert.ok((await fileLines(viewer, 'rv')).includes('[M1] VideoDecoder configured: avc1.000000'));
    // Good units after it are dropped: the decoder stays closed until the next connection.
    assert.ok(await send(host, [1, 2, 3], 16000, 1));
    await settle(500);
    assert.deepEqual(await surfaces(viewer), { video: false, canvas: false });
    assert.equal(await viewer.evaluate(() => document.getElementById('h264Canvas').width), 300, 'the canvas keeps its default size');
  });
});
