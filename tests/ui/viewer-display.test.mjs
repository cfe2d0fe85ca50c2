// The viewer's picture in Debian's chromium: H.264 access units made by the browser's own
// encoder (Annex-B) travel as H264Chunk messages over a real peer connection's "h264" channel,
// are reassembled, decoded with WebCodecs and shown by the viewer: written into a generated
// video track that a video element of its own plays, or drawn on the canvas in an engine
// without generated tracks (pixels sampled); how far the decoder may fall behind; a canvas
// video track shows in the video element; exactly one surface is visible; the screenshot
// saves the visible picture at its full size.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { eventually, fileLines, openPage, settle, until } from './lib/pages.mjs';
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

// Which of the three elements show.
const surfaces = (viewer) =>
  viewer.evaluate(() => {
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    return { video: shown('remoteVideo'), decoded: shown('h264Video'), canvas: shown('h264Canvas') };
  });

// The decoded picture as the visible element shows it, at the picture's own size: {id, size,
// rgb (at each [x, y] in picture pixels)}, or null while no element shows a decoded picture.
const decodedPicture = (viewer, points) =>
  viewer.evaluate((pts) => {
    const el = ['h264Video', 'h264Canvas'].map((id) => document.getElementById(id)).find((e) => !e.classList.contains('hidden'));
    if (!el) return null;
    const [w, h] = el.tagName === 'VIDEO' ? [el.videoWidth, el.videoHeight] : [el.width, el.height];
    if (!w || !h) return null;
    const k = new OffscreenCanvas(w, h);
    const g = k.getContext('2d');
    g.drawImage(el, 0, 0, w, h);
    return { id: el.id, size: [w, h], rgb: pts.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3))) };
  }, points);

const isNear = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 40);

// Waits until the decoded picture shows `want` (colours at `points`); returns the reading.
async function decodedShows(viewer, points, want, what) {
  let last = null;
  await eventually(
    async () => {
      last = await decodedPicture(viewer, points);
      return last && last.rgb.every((rgb, i) => isNear(rgb, want[i]));
    },
    { what, timeoutMs: 20000 },
  ).catch((e) => {
    throw new Error(`${e.message} (last ${JSON.stringify(last)})`);
  });
  return last;
}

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

// A decoder too slow to keep up, as the page sees one: what it is given waits until released
// (all of it, or the first `count` units); a reset drops what it holds, as the real one drops
// its queue. Every chunk handed to it is noted, and every picture it puts out counted.
// What it holds is at work past its queue, or with `waiting` still waiting to start: then its
// decodeQueueSize counts it, as the real one counts the requests it has not begun.
const slowDecoder = (viewer, { waiting = false } = {}) =>
  viewer.evaluate((countWaiting) => {
    const Native = VideoDecoder;
    const proto = Native.prototype;
    const realDecode = proto.decode;
    const realReset = proto.reset;
    const slow = { held: [], given: [], lastGivenAt: 0, stalled: true, out: 0, resets: 0 };
    if (countWaiting) {
      const queued = Object.getOwnPropertyDescriptor(proto, 'decodeQueueSize').get;
      Object.defineProperty(proto, 'decodeQueueSize', {
        configurable: true,
        get() {
          return slow.held.filter(([d]) => d === this).length + queued.call(this);
        },
      });
    }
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
    proto.reset = function reset() {
      slow.resets += 1;
      slow.held = slow.held.filter(([d]) => d !== this);
      return realReset.call(this);
    };
    slow.release = (count = Infinity) => {
      if (count === Infinity) slow.stalled = false;
      for (const [d, chunk] of slow.held.splice(0, count)) realDecode.call(d, chunk);
    };
  }, waiting);

// Stops the viewer page's clock (performance.now) until the returned function runs it on from
// where it stood: what happens meanwhile happens at one instant, however loaded the machine.
async function stopViewerClock(viewer) {
  await viewer.evaluate(() => {
    const real = performance.now.bind(performance);
    const stoppedAt = real();
    performance.now = () => stoppedAt;
    window.__runClock = () => {
      const lost = real() - stoppedAt;
      performance.now = () => real() - lost;
    };
  });
  return () => viewer.evaluate(() => window.__runClock());
}

// Installed in the viewer's context before the page: counts what the page does with decoded
// pictures. Generated tracks made, pictures written to a track's writer (each VideoFrame
// written, in order, and whether the video element was paused then), pictures drawn on the
// H.264 canvas. `hold` keeps writes from reaching
// the track until `release()`, the writer reporting itself full meanwhile, as a track that has
// not yet taken its last picture does. `onFirstWrite` runs when the first picture is handed to
// the writer, before the track has it.
// generator false: an engine without generated tracks.
function pictureSpy(generator) {
  const spy = { generators: [], writes: [], pausedAtWrite: [], draws: 0, hold: false, held: [], onFirstWrite: null };
  window.__spy = spy;
  if (!generator) {
    window.MediaStreamTrackGenerator = undefined;
  } else {
    const Generator = window.MediaStreamTrackGenerator;
    window.MediaStreamTrackGenerator = class extends Generator {
      constructor(init) {
        super(init);
        spy.generators.push(this);
      }
    };
  }
  const W = WritableStreamDefaultWriter.prototype;
  const realWrite = W.write;
  const desired = Object.getOwnPropertyDescriptor(W, 'desiredSize');
  W.write = function write(chunk) {
    if (!(chunk instanceof VideoFrame)) return realWrite.call(this, chunk);
    spy.writes.push(chunk);
    spy.pausedAtWrite.push(document.getElementById('h264Video').paused);
    if (spy.writes.length === 1 && spy.onFirstWrite) spy.onFirstWrite();
    if (spy.hold) return new Promise((resolve, reject) => spy.held.push(() => realWrite.call(this, chunk).then(resolve, reject)));
    return realWrite.call(this, chunk);
  };
  Object.defineProperty(W, 'desiredSize', {
    configurable: true,
    get() {
      return spy.held.length ? 0 : desired.get.call(this);
    },
  });
  spy.release = () => {
    spy.hold = false;
    for (const go of spy.held.splice(0)) go();
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function drawImage(...a) {
    if (this.canvas && this.canvas.id === 'h264Canvas') spy.draws += 1;
    return draw.apply(this, a);
  };
}

const LEFT = [160, 180];
const RIGHT = [480, 180];

describe('decoded pictures', () => {
  for (const engine of [
    { name: 'in the generated track\'s video element', generator: true, id: 'h264Video', surfaces: { video: false, decoded: true, canvas: false } },
    { name: 'on the canvas where the engine has no generated track', generator: false, id: 'h264Canvas', surfaces: { video: false, decoded: false, canvas: true } },
  ]) {
    test(`units from the "h264" channel are decoded and shown ${engine.name}, the one visible surface; the first press maps to the picture and the screenshot is the picture at its size`, async (ends) => {
      await ends.viewerCtx.addInitScript(pictureSpy, engine.generator);
      const { host, viewer } = await connect(ends);
      // A key picture where the colours change: a decoder that falls behind on a loaded machine
      // starts again from it.
      const units = await encode(host, 640, 360, 20, PAINT_PAIRS, [0, 10]);
      assert.equal(units.length, 20);
      assert.deepEqual(units.map((u) => u.key), [true, ...Array(9).fill(false), true, ...Array(9).fill(false)]);
      const codec = await host.page.evaluate(() => {
        const { sps, pps } = H264Nal.inspect(H264Nal.splitAnnexB(window.__bare.units[0].bytes));
        return sps && pps ? H264Nal.codecString(sps) : null;
      });
      assert.ok(codec, 'the key unit carries SPS and PPS');

      // A delta unit before any parameter set is not decoded; the picture does not start.
      assert.ok(await send(host, [1], 16000, 0));
      await until(viewer, () => window.__fake.lines('rv').includes('[M1] VideoDecoder 已创建'), null, { what: 'the decoder' });
      await settle(300);
      assert.deepEqual(await surfaces(viewer), { video: false, decoded: false, canvas: false });
      assert.ok(!(await fileLines(viewer, 'rv')).some((l) => l.startsWith('[M1] VideoDecoder configured')));

      // The first picture: a press on the picture and the screenshot button at once, before the
      // element has shown it. The press lands at picture point (0.25, 0.75) of a 640 × 360
      // picture letterboxed in the element's box; the screenshot has nothing to take yet.
      await viewer.evaluate((generator) => {
        const at = () => {
          const el = ['h264Video', 'h264Canvas'].map((id) => document.getElementById(id)).find((e) => !e.classList.contains('hidden'));
          const b = el.getBoundingClientRect();
          const scale = Math.min(el.clientWidth / 640, el.clientHeight / 360);
          const x = b.left + (el.clientWidth - 640 * scale) / 2 + 0.25 * 640 * scale;
          const y = b.top + (el.clientHeight - 360 * scale) / 2 + 0.75 * 360 * scale;
          window.__early = { videoWidth: el.tagName === 'VIDEO' ? el.videoWidth : null, id: el.id };
          el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0, clientX: x, clientY: y }));
          window.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0, clientX: x, clientY: y }));
          // The canvas has its picture once drawn; the video element only once it has shown it.
          if (generator) document.getElementById('shotBtn').click();
        };
        if (generator) window.__spy.onFirstWrite = at;
        else {
          const draw = CanvasRenderingContext2D.prototype.drawImage;
          CanvasRenderingContext2D.prototype.drawImage = function drawImage(...a) {
            const r = draw.apply(this, a);
            if (this.canvas.id === 'h264Canvas' && !window.__early) at();
            return r;
          };
        }
      }, engine.generator);
      // Cut into 1200-byte messages: the key unit spans many.
      assert.ok(await send(host, range(0, 10), 1200, 1));
      await decodedShows(viewer, [LEFT, RIGHT], [RED, BLUE], 'the red and blue halves');
      assert.deepEqual(await surfaces(viewer), engine.surfaces);
      assert.equal(await viewer.evaluate(() => document.getElementById('placeholder').classList.contains('hidden')), true);
      const early = await viewer.evaluate(() => window.__early);
      assert.equal(early.id, engine.id);
      if (engine.generator) assert.equal(early.videoWidth, 0, 'the element did not know its size yet');
      const clicks = async () => (await host.control()).map((t) => JSON.parse(t)).filter((m) => m.type === 'mouse-click');
      await eventually(async () => (await clicks()).length === 2, { what: 'the press and the release at the host' });
      for (const m of await clicks()) assert.ok(Math.abs(m.x - 0.25) <= 0.002 && Math.abs(m.y - 0.75) <= 0.002, JSON.stringify(m));
      if (engine.generator) {
        await until(viewer, () => document.getElementById('pageMessageText').textContent === '画面还没出来，无法截图', null, { what: 'no picture to take yet' });
        assert.ok(!(await viewer.evaluate(() => window.__fake.calls.some((c) => c.name === 'save_screenshot'))));
      }

      const lines = await fileLines(viewer, 'rv');
      assert.ok(lines.includes(`[M1] VideoDecoder configured: ${codec}`), lines.join('\n'));
      assert.ok(lines.includes('[显示层] 初始 → canvas'), lines.join('\n'));
      assert.equal(lines.filter((l) => l.startsWith('[M1] VideoDecoder configured')).length, 1);
      assert.deepEqual(await viewer.evaluate(() => document.getElementById('rvStatus').className), 'status is-ok');

      // The stream goes on: the next pictures replace the first.
      assert.ok(await send(host, range(10, 20), 16000, 11));
      await decodedShows(viewer, [LEFT, RIGHT], [GREEN, YELLOW], 'the green and yellow halves');
      assert.equal(await viewer.evaluate(() => document.getElementById('shotBtn').disabled), false);
      // Every decoded picture went one way only.
      const spy = await viewer.evaluate(() => ({ generators: window.__spy.generators.length, writes: window.__spy.writes.length, draws: window.__spy.draws }));
      if (engine.generator) {
        assert.equal(spy.generators, 1);
        assert.equal(spy.draws, 0, 'nothing drawn on the canvas');
        assert.ok(spy.writes >= 2 && spy.writes <= 20, `${spy.writes} pictures written`);
        assert.equal(await viewer.evaluate(() => document.getElementById('h264Canvas').width), 300, 'the canvas keeps its default size');
      } else {
        assert.deepEqual([spy.generators, spy.writes], [0, 0]);
        assert.ok(spy.draws >= 2, `${spy.draws} pictures drawn`);
      }
      // The HUD reads the decoded pictures' size and rate.
      await until(viewer, () => document.getElementById('hudRes').textContent === '640×360' && /^\d+ fps$/.test(document.getElementById('hudFps').textContent), null, {
        what: 'the HUD reading the decoded pictures',
      });

      // The screenshot is the picture at its full size.
      await viewer.click('#shotBtn');
      await until(viewer, () => window.__fake.calls.some((c) => c.name === 'save_screenshot'), null, { what: 'save_screenshot' });
      const shot = await viewer.evaluate(async ([l, r]) => {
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
          left: Array.from(ctx.getImageData(l[0], l[1], 1, 1).data.slice(0, 3)),
          right: Array.from(ctx.getImageData(r[0], r[1], 1, 1).data.slice(0, 3)),
        };
      }, [LEFT, RIGHT]);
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
  }

  // A still screen: the host sends its picture again once a second. After a quiet spell, a
  // decoded picture the same as the one shown is not shown again; one that differs is.
  for (const engine of [{ name: 'the generated track', generator: true }, { name: 'the canvas', generator: false }]) {
    test(`after a quiet spell, a picture no different from the one shown is not given to ${engine.name} again; a changed one is`, async (ends) => {
      await ends.viewerCtx.addInitScript(pictureSpy, engine.generator);
      const { host, viewer } = await connect(ends);
      // One still picture, then at picture 16 another.
      const STILL = `
        const pair = i < 16 ? ['#ff0000', '#0000ff'] : ['#00ff00', '#ffff00'];
        const w = ctx.canvas.width, h = ctx.canvas.height;
        ctx.fillStyle = pair[0]; ctx.fillRect(0, 0, w / 2, h);
        ctx.fillStyle = pair[1]; ctx.fillRect(w / 2, 0, w - w / 2, h);
      `;
      await encode(host, 320, 180, 17, STILL, [0]);
      // Each decoded picture's bytes, read before the page has it.
      await viewer.evaluate(() => {
        const Native = VideoDecoder;
        window.__bytes = [];
        window.VideoDecoder = class extends Native {
          constructor(init) {
            super({
              ...init,
              output: (frame) => {
                const i = window.__bytes.length;
                window.__bytes.push(null);
                const copy = frame.clone();
                const b = new Uint8Array(copy.allocationSize());
                copy.copyTo(b).then(() => ((window.__bytes[i] = b), copy.close()));
                init.output(frame);
              },
            });
          }
        };
      });
      const given = () => viewer.evaluate(() => window.__spy.writes.length + window.__spy.draws);
      const sameAsBefore = (i) =>
        viewer.evaluate((k) => {
          const [a, b] = [window.__bytes[k - 1], window.__bytes[k]];
          return a.length === b.length && a.every((v, j) => v === b[j]);
        }, i);

      // A burst: every picture comes within the spell of the one before and is shown as it comes.
      assert.ok(await send(host, range(0, 12), 16000, 0));
      await until(viewer, () => window.__bytes.length === 12 && window.__bytes.every(Boolean), null, { what: 'the burst decoded' });
      await decodedShows(viewer, [[80, 90], [240, 90]], [RED, BLUE], 'the still picture');
      await eventually(async () => (await given()) >= 1, { what: 'the burst given' });

      // The host's refreshes, each after a spell longer than the viewer's quiet spell.
      let unchanged = 0;
      for (const i of [12, 13, 14, 15]) {
        await settle(800);
        const before = await given();
        assert.ok(await send(host, [i], 16000, i));
        await until(viewer, (k) => window.__bytes.length === k + 1 && window.__bytes[k], i, { what: `picture ${i} decoded` });
        const same = await sameAsBefore(i);
        if (same) unchanged += 1;
        // A changed picture is given; an unchanged one is not, now or a moment later.
        if (!same) await eventually(async () => (await given()) === before + 1, { what: `changed picture ${i} given` });
        await settle(300);
        assert.equal(await given(), before + (same ? 0 : 1), `picture ${i}, ${same ? 'the same' : 'changed'}`);
      }
      assert.ok(unchanged >= 1, 'the encoder sent at least one refresh that decodes to the very same picture');
      await decodedShows(viewer, [[80, 90], [240, 90]], [RED, BLUE], 'the still picture, still shown');

      // The screen changes after the spell: the new picture is shown.
      await settle(800);
      assert.ok(await send(host, [16], 16000, 16));
      await decodedShows(viewer, [[80, 90], [240, 90]], [GREEN, YELLOW], 'the changed picture');
    });
  }

  // The host leaves while a refresh after a quiet spell is being compared, and comes back: the
  // comparison of the gone connection holds nothing of the new one back.
  test('a comparison still under way when the host comes back neither holds back nor hides the new connection\'s pictures', async (ends) => {
    await ends.viewerCtx.addInitScript(pictureSpy, true);
    const { host, viewer, code } = await connect(ends);
    const ONE = "ctx.fillStyle = '#ff0000'; ctx.fillRect(0, 0, ctx.canvas.width, ctx.canvas.height);";
    const TWO = "ctx.fillStyle = '#0000ff'; ctx.fillRect(0, 0, ctx.canvas.width, ctx.canvas.height);";
    const CENTRE = [[160, 90]];
    await encode(host, 320, 180, 4, ONE);
    assert.ok(await send(host, [0, 1, 2], 16000, 0));
    await decodedShows(viewer, CENTRE, [RED], 'the first host\'s picture');
    // Reading a picture's bytes waits until released.
    await viewer.evaluate(() => {
      const copy = VideoFrame.prototype.copyTo;
      window.__copies = { waiting: 0, go: null };
      const gate = new Promise((resolve) => (window.__copies.go = resolve));
      VideoFrame.prototype.copyTo = function copyTo(...a) {
        window.__copies.waiting += 1;
        return gate.then(() => copy.apply(this, a));
      };
    });
    await settle(800);
    assert.ok(await send(host, [3], 16000, 3));
    await until(viewer, () => window.__copies.waiting >= 1, null, { what: 'the refresh being compared' });

    await host.member.close();
    await until(viewer, () => document.getElementById('rvStatus').textContent === 'host 已断开', null, { what: 'host 已断开' });
    const again = await startBareHost(rig, ends.hostCtx, code);
    ends.closers.push(() => again.close());
    await again.waitOpen();
    await encode(again, 320, 180, 3, TWO);
    assert.ok(await send(again, [0, 1, 2], 16000, 0));
    await decodedShows(viewer, CENTRE, [BLUE], 'the returning host\'s picture, the old comparison still waiting');
    // The old comparison ends: its picture is not shown over the new one.
    await viewer.evaluate(() => window.__copies.go());
    await settle(300);
    assert.deepEqual((await decodedPicture(viewer, CENTRE)).rgb.map((rgb) => isNear(rgb, BLUE)), [true]);
  });

  test('while the track still takes a picture, only the newest decoded picture waits: the ones between are closed, never written', async (ends) => {
    await ends.viewerCtx.addInitScript(pictureSpy, true);
    const { host, viewer } = await connect(ends);
    await encode(host, 320, 180, 20, PAINT_PAIRS);
    // Each decoded picture is noted.
    await viewer.evaluate(() => {
      const Native = VideoDecoder;
      window.__out = [];
      window.VideoDecoder = class extends Native {
        constructor(init) {
          super({ ...init, output: (frame) => (window.__out.push(frame), init.output(frame)) });
        }
      };
      window.__spy.hold = true;
    });
    assert.ok(await send(host, range(0, 20), 16000, 0));
    await until(viewer, () => window.__out.length === 20, null, { what: 'every picture decoded' });
    // The first is being written; 18 came and went while it was, closed; the last waits.
    const written = () => viewer.evaluate(() => window.__spy.writes.map((f) => window.__out.indexOf(f)));
    const during = await viewer.evaluate(() => window.__out.map((f, i) => (f.format === null ? i : -1)).filter((i) => i >= 0));
    assert.deepEqual([await written(), during], [[0], range(1, 19)]);
    await viewer.evaluate(() => window.__spy.release());
    await until(viewer, () => window.__spy.writes.length === 2 && window.__out.every((f) => f.format === null), null, { what: 'the newest written, every picture closed' });
    assert.deepEqual(await written(), [0, 19]);
    await decodedShows(viewer, [[80, 90], [240, 90]], [GREEN, YELLOW], 'the newest picture');
  });

  // The whole day: the host leaves, comes back, its connection is lost and found again. Each new
  // peer connection gets a new decoder; the window keeps its one generated track, and the
  // picture of a lost connection stays until the next one's.
  test('reconnects keep the one generated track: the last picture stays while a connection is rebuilt, the new one\'s pictures show in it', async (ends) => {
    await ends.viewerCtx.addInitScript(pictureSpy, true);
    const { host, viewer, code } = await connect(ends);
    const ONE = "ctx.fillStyle = '#ff0000'; ctx.fillRect(0, 0, ctx.canvas.width, ctx.canvas.height);";
    const TWO = "ctx.fillStyle = '#0000ff'; ctx.fillRect(0, 0, ctx.canvas.width, ctx.canvas.height);";
    const THREE = "ctx.fillStyle = '#00ff00'; ctx.fillRect(0, 0, ctx.canvas.width, ctx.canvas.height);";
    const CENTRE = [[160, 90]];
    const track = () =>
      viewer.evaluate(() => {
        const s = document.getElementById('h264Video').srcObject;
        const tracks = s ? s.getTracks() : [];
        return { generators: window.__spy.generators.length, tracks: tracks.length, same: tracks[0] === window.__spy.generators[0], state: tracks[0] && tracks[0].readyState };
      });
    const expectTrack = { generators: 1, tracks: 1, same: true, state: 'live' };
    await encode(host, 320, 180, 3, ONE);
    assert.ok(await send(host, [0, 1, 2], 16000, 0));
    await decodedShows(viewer, CENTRE, [RED], 'the first host\'s picture');
    assert.deepEqual(await track(), expectTrack);

    // The host leaves: no surface. It comes back: a new connection, a new decoder.
    await host.member.close();
    await until(viewer, () => document.getElementById('rvStatus').textContent === 'host 已断开', null, { what: 'host 已断开' });
    assert.deepEqual(await surfaces(viewer), { video: false, decoded: false, canvas: false });
    const again = await startBareHost(rig, ends.hostCtx, code);
    ends.closers.push(() => again.close());
    await again.waitOpen();
    await encode(again, 320, 180, 3, TWO);
    assert.ok(await send(again, [0, 1, 2], 16000, 0));
    await decodedShows(viewer, CENTRE, [BLUE], 'the returning host\'s picture');
    assert.deepEqual(await surfaces(viewer), { video: false, decoded: true, canvas: false });
    assert.deepEqual(await track(), expectTrack);

    // Its connection is lost; the host signals again and a new one is built. Until its first
    // picture, the last one of the lost connection stays.
    await again.loseConnection();
    await until(viewer, () => window.__fake.lines('rv').some((l) => /^P2P 状态：(disconnected|failed|closed)$/.test(l)), null, { what: 'the lost connection', timeoutMs: 30000 });
    again.member.send({ type: 'peer-ready', role: 'host' });
    await again.waitOpen();
    await until(viewer, () => window.__fake.lines('rv').filter((l) => l === '[M1] H.264 数据通道已建立').length === 3, null, { what: 'the third "h264" channel' });
    assert.deepEqual((await decodedPicture(viewer, CENTRE)).rgb.map((rgb) => isNear(rgb, BLUE)), [true], 'the last picture still shown');
    assert.deepEqual(await surfaces(viewer), { video: false, decoded: true, canvas: false });
    await encode(again, 320, 180, 3, THREE);
    assert.ok(await send(again, [0, 1, 2], 16000, 0));
    await decodedShows(viewer, CENTRE, [GREEN], 'the rebuilt connection\'s picture');
    assert.deepEqual(await track(), expectTrack);
    const lines = await fileLines(viewer, 'rv');
    assert.equal(lines.filter((l) => l === '[M1] VideoDecoder 已创建').length, 3, lines.join('\n'));
    // The engine pauses the element while it is hidden; it plays again before a picture goes in.
    const paused = await viewer.evaluate(() => window.__spy.pausedAtWrite);
    assert.ok(paused.length >= 3 && paused.every((p) => p === false), JSON.stringify(paused));
  });
});

describe('the decoder falling behind', () => {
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
    await decodedShows(viewer, [LEFT], [GREEN], 'the late green pictures');
    // The next delta units are dropped, up to the key unit; from it on every unit is taken again.
    assert.ok(await send(host, range(41, 80), 16000, 41));
    await until(viewer, () => window.__slow.given.length >= 61, null, { what: 'the units from the key on' });
    assert.deepEqual(await viewer.evaluate(() => window.__slow.given), ['key', ...Array(40).fill('delta'), 'key', ...Array(19).fill('delta')]);
    const behind = (await fileLines(viewer, 'rv')).filter((l) => l.startsWith('[M1] 解码落后'));
    assert.deepEqual(behind, ['[M1] 解码落后超过 1000 ms，跳到下一关键帧']);
    await decodedShows(viewer, [RIGHT], [YELLOW], 'right half after catching up');
    assert.equal(await viewer.evaluate(() => document.getElementById('rvStatus').textContent), '已连接');
  });

  // The backlog of a decoder slower than the stream outgrows the key spacing: every picture
  // that comes out is from before the newest key unit. The key unit ends it.
  test('a backlog still in the decoder when a key unit comes is dropped: the decoder starts again from the key unit, and the units after it are all taken', async (ends) => {
    const { host, viewer } = await connect(ends);
    const units = await encode(host, 320, 180, 100, PAINT_PAIRS, [0, 60]);
    assert.deepEqual(units.map((u, i) => [i, u.key]).filter(([, key]) => key).map(([i]) => i), [0, 60]);
    await slowDecoder(viewer);

    // A burst held in the decoder; the next key unit and its delta units come behind it.
    assert.ok(await send(host, range(0, 41), 16000, 0));
    await until(viewer, () => window.__slow.given.length === 41, null, { what: 'the burst given to the decoder' });
    await until(viewer, () => performance.now() - window.__slow.lastGivenAt > 200, null, { what: 'the burst waiting' });
    assert.ok(await send(host, range(60, 80), 16000, 41));
    await until(viewer, () => window.__slow.given.length === 61, null, { what: 'the key unit and its units given' });
    assert.deepEqual(await viewer.evaluate(() => [window.__slow.resets, window.__slow.held.length]), [1, 20]);
    await viewer.evaluate(() => window.__slow.release());
    await until(viewer, () => window.__slow.out === 20, null, { what: 'the pictures from the key unit on' });
    await decodedShows(viewer, [[240, 90]], [YELLOW], 'the key unit\'s pictures');

    assert.ok(await send(host, range(80, 100), 16000, 61));
    await until(viewer, () => window.__slow.out === 40, null, { what: 'the last pictures out' });
    assert.deepEqual(await viewer.evaluate(() => [window.__slow.given, window.__slow.resets]), [['key', ...Array(40).fill('delta'), 'key', ...Array(39).fill('delta')], 1]);
    const lines = await fileLines(viewer, 'rv');
    assert.deepEqual(lines.filter((l) => l.startsWith('[M1] 解码积压') || l.startsWith('[M1] 解码落后')), ['[M1] 解码积压 41 个单元，从最新关键帧重新开始']);
    // Configured once as far as the user is told.
    assert.equal(lines.filter((l) => l.startsWith('[M1] VideoDecoder configured')).length, 1);
    await settle(300);
    assert.equal(await viewer.evaluate(() => window.__slow.out), 40, 'no picture of the dropped backlog');
  });

  // Units given a moment ago, but more of them waiting to start than the decoder gets through
  // in that moment: the key unit ends them too.
  for (const c of [
    { waiting: 3, reset: false, name: 'three units waiting to start stay when a key unit comes; their pictures and the key unit\'s come out' },
    { waiting: 4, reset: true, name: 'more than three units waiting to start, all just given, are dropped when a key unit comes: the decoder starts again from the key unit, whose picture is the one shown' },
  ]) {
    test(c.name, async (ends) => {
      const { host, viewer } = await connect(ends);
      // Red and blue pictures, then a key picture in green and yellow.
      const units = await encode(host, 320, 180, 11, PAINT_PAIRS, [0, 10]);
      assert.deepEqual(units.map((u, i) => [i, u.key]).filter(([, key]) => key).map(([i]) => i), [0, 10]);
      await slowDecoder(viewer, { waiting: true });

      // No time passes at the viewer while the units and the key unit behind them come in.
      const runClock = await stopViewerClock(viewer);
      assert.ok(await send(host, [...range(0, c.waiting), 10], 16000, 0));
      await until(viewer, (n) => window.__slow.given.length === n, c.waiting + 1, { what: 'the units and the key unit given' });
      const held = await viewer.evaluate(() => [window.__slow.resets, window.__slow.held.length, window.__slow.held.map(([, chunk]) => chunk.type)]);
      await runClock();
      assert.deepEqual(held, c.reset ? [1, 1, ['key']] : [0, c.waiting + 1, ['key', ...Array(c.waiting - 1).fill('delta'), 'key']]);
      const lines = await fileLines(viewer, 'rv');
      assert.deepEqual(
        lines.filter((l) => l.startsWith('[M1] 解码积压') || l.startsWith('[M1] 解码落后')),
        c.reset ? [`[M1] 解码积压 ${c.waiting} 个单元，从最新关键帧重新开始`] : [],
      );
      assert.equal(lines.filter((l) => l.startsWith('[M1] VideoDecoder configured')).length, 1);

      await viewer.evaluate(() => window.__slow.release());
      const out = c.reset ? 1 : c.waiting + 1;
      await until(viewer, (n) => window.__slow.out === n, out, { what: `${out} pictures out` });
      await decodedShows(viewer, [[80, 90], [240, 90]], [GREEN, YELLOW], 'the key unit\'s picture');
      await settle(300);
      assert.equal(await viewer.evaluate(() => window.__slow.out), out, 'no picture of a dropped unit');
    });
  }

  test('a few units just given stay when a key unit comes; pictures from before it that come out late still hold back the delta units until the next key unit', async (ends) => {
    const { host, viewer } = await connect(ends);
    const units = await encode(host, 320, 180, 70, PAINT_PAIRS, [0, 4, 60]);
    assert.deepEqual(units.map((u, i) => [i, u.key]).filter(([, key]) => key).map(([i]) => i), [0, 4, 60]);
    await slowDecoder(viewer);

    // Four units and the key unit after them, back to back: a burst, not a backlog.
    assert.ok(await send(host, range(0, 5), 16000, 0));
    await until(viewer, () => window.__slow.given.length === 5, null, { what: 'the burst and the key unit given' });
    assert.deepEqual(await viewer.evaluate(() => [window.__slow.resets, window.__slow.held.length]), [0, 5]);
    // The units before the key unit come out more than a second late.
    await until(viewer, () => performance.now() - window.__slow.lastGivenAt > 1100, null, { what: 'a second without decoding' });
    await viewer.evaluate(() => window.__slow.release(4));
    await until(viewer, () => window.__slow.out === 4, null, { what: 'the late pictures' });
    // The next delta units are dropped, up to the next key unit.
    assert.ok(await send(host, range(5, 61), 16000, 5));
    await until(viewer, () => window.__slow.given.lastIndexOf('key') > 4, null, { what: 'the next key unit given' });
    assert.deepEqual(await viewer.evaluate(() => window.__slow.given), ['key', 'delta', 'delta', 'delta', 'key', 'key']);
    // The key unit still held is a backlog by then.
    const lines = await fileLines(viewer, 'rv');
    assert.deepEqual(lines.filter((l) => l.startsWith('[M1] 解码积压') || l.startsWith('[M1] 解码落后')), [
      '[M1] 解码落后超过 1000 ms，跳到下一关键帧',
      '[M1] 解码积压 1 个单元，从最新关键帧重新开始',
    ]);
  });
});

describe('the video element', () => {
  test('a canvas track shows in the video element; decoded units take over; the host leaving hides both', async (ends) => {
    const { host, viewer } = await connect(ends, (h) =>
      h.page.evaluate(() => window.__bare.useCanvasTrack(320, 240, "ctx.fillStyle = '#ff00ff'; ctx.fillRect(0, 0, 320, 240); ctx.fillStyle = n % 2 ? '#fe00ff' : '#ff00fe'; ctx.fillRect(0, 0, 1, 1);")),
    );
    await until(viewer, () => document.getElementById('remoteVideo').videoWidth === 320, null, { what: 'the video playing' });
    assert.deepEqual(await surfaces(viewer), { video: true, decoded: false, canvas: false });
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
    await until(viewer, () => !document.getElementById('h264Video').classList.contains('hidden'), null, { what: 'the decoded pictures shown' });
    assert.deepEqual(await surfaces(viewer), { video: false, decoded: true, canvas: false });
    assert.ok((await fileLines(viewer, 'rv')).includes('[显示层] video → canvas'));

    // The host leaves the room: no surface, no picture source, the view buttons off.
    await host.member.close();
    await until(viewer, () => document.getElementById('rvStatus').textContent === 'host 已断开', null, { what: 'host 已断开' });
    assert.deepEqual(await surfaces(viewer), { video: false, decoded: false, canvas: false });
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
      await viewer.evaluate(() => ['remoteVideo', 'h264Video', 'h264Canvas'].map((id) => document.getElementById(id).classList.contains('is-control-active'))),
      [false, false, false],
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
    assert.deepEqual(await surfaces(viewer), { video: false, decoded: false, canvas: false });
    assert.deepEqual(
      await viewer.evaluate(() => [document.getElementById('h264Canvas').width, document.getElementById('h264Video').videoWidth]),
      [300, 0],
      'no picture on either element',
    );
  });
});
