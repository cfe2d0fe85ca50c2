// The host page's video pipeline in Debian's chromium. The fake page bridge stands in for the
// native capture: the tests hand FrameMessages to the page's own frame channel (real JPEG files,
// and real H.264 units from the page's VideoEncoder in Annex-B, tagged 0x01 as the native
// encoder tags them). A bare controller page (tests/ui/fixtures/receiver.*) joins through the
// local signaling service over a real peer connection and records what arrives: the video
// track, or the units of the "h264" channel decoded onto a canvas; the viewer page itself shows
// the same picture on its visible surface.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { eventually, openPage, panelLines, settle, status, until } from './lib/pages.mjs';
import { contextTests, fileRig } from './lib/rig-tests.mjs';

const A = [220, 40, 40];
const B = [30, 170, 60];
const C = [40, 60, 210];
const rig = fileRig();
// Real time unless a test asks for virtual time.
const test = contextTests(rig, { clock: false });

const near = (got, want, tol = 24) => Array.isArray(got) && got.every((v, i) => Math.abs(v - want[i]) <= tol);

const hostLine = (page, text) =>
  until(page, (t) => Array.from(document.querySelectorAll('#log > div')).some((d) => d.textContent.endsWith(t)), text, {
    what: `host line "${text}"`,
  });

const countLines = async (page, text) => (await panelLines(page)).filter((l) => l === text).length;

// The host page with its capture under the test's control. `setup` runs in the page before the
// start (the configuration globals can be changed there).
async function openHost(ctx, bridge = {}, setup) {
  const host = await openPage(ctx, rig.ui, 'index.html', { bridge: { capture: 'manual', ...bridge } });
  if (setup) await host.evaluate(setup);
  return host;
}

async function share(host) {
  const before = await host.evaluate(() => window.__fake.captures.length);
  await host.click('#shareBtn');
  await until(host, (n) => window.__fake.captures.length > n, before, { what: 'start_capture' });
}

const waitingForController = (host) =>
  until(host, () => document.getElementById('status').textContent === '等待控制端', null, { what: 'the host socket to open' });

// Delivers JPEG frames of w x h in `rgb` on the capture's channel, all in one task.
const sendJpeg = (host, w, h, rgb, count = 1) =>
  host.evaluate(
    async ([w, h, rgb, count]) => {
      const bytes = await window.__frames.jpeg(w, h, rgb);
      for (let i = 0; i < count; i++) window.__fake.frame(bytes);
    },
    [w, h, rgb, count],
  );

// An encoder in the host page; units go out as FrameMessages (0x01 + Annex-B). `strip` removes
// the SPS and PPS from the unit, as an encoder does that sends them only once. Resolves with the
// NAL types sent.
const startEncoder = (host, w, h) =>
  host.evaluate(async ([w, h]) => {
    window.__enc = await window.__frames.h264(w, h);
    return true;
  }, [w, h]);

const sendUnit = (host, rgb, { key = false, strip = false } = {}) =>
  host.evaluate(
    async ([rgb, key, strip]) => {
      const HostVideoUtils = await import('/host-video-utils.js');
      let unit = await window.__enc.unit(rgb, key);
      if (strip) {
        const keep = HostVideoUtils.splitNals(unit).filter((n) => ![7, 8].includes(n[0] & 0x1f));
        const parts = keep.flatMap((n) => [Uint8Array.of(0, 0, 0, 1), n]);
        unit = new Uint8Array(parts.reduce((s, p) => s + p.length, 0));
        let at = 0;
        for (const p of parts) {
          unit.set(p, at);
          at += p.length;
        }
      }
      const msg = new Uint8Array(unit.length + 1);
      msg[0] = 0x01;
      msg.set(unit, 1);
      window.__fake.frame(msg);
      return HostVideoUtils.nalTypes(unit);
    },
    [rgb, key, strip],
  );

async function joinReceiver(ctx, host) {
  const code = await host.textContent('#codeValue');
  const rx = await ctx.newPage();
  await rx.goto(`${rig.ui.url}/__fixtures/receiver.html`);
  await rx.evaluate(([base, code]) => window.rx.join(base, code), [rig.signaling.wsBase, code]);
  return rx;
}

const rxState = (rx) => rx.evaluate(() => ({ ...window.rx, pc: undefined, join: undefined }));

const peerReadies = (code) =>
  rig.signaling.journal.filter({ kind: 'ws', event: 'message', dir: 'in', role: 'host', room: code, type: 'peer-ready' }, { since: test.since }).length;

// The engine as one without ImageDecoder and MediaStreamTrackGenerator: the page draws its JPEG
// frames on the canvas and captures the canvas.
const withoutGenerator = () => {
  window.MediaStreamTrackGenerator = undefined;
};

// Watches the frames the page makes and writes into its generated track (a `setup` of openHost):
// every VideoFrame made or decoded (to see that each is closed), every frame written (its size
// and centre colour), the decodes begun; `__spy.hold()` keeps decoded pictures from reaching the
// page until `__spy.release()`.
const spyOnFrames = () => {
  const spy = { frames: [], written: [], decodes: 0, gate: null, open: null };
  window.__spy = spy;
  const Native = window.VideoFrame;
  window.VideoFrame = class extends Native {
    constructor(...a) {
      super(...a);
      spy.frames.push(this);
    }
  };
  const decode = ImageDecoder.prototype.decode;
  ImageDecoder.prototype.decode = async function (...a) {
    spy.decodes += 1;
    const result = await decode.apply(this, a);
    spy.frames.push(result.image);
    if (spy.gate) await spy.gate;
    return result;
  };
  spy.hold = () => (spy.gate = new Promise((r) => (spy.open = r)));
  spy.release = () => {
    spy.gate = null;
    spy.open();
  };
  const write = WritableStreamDefaultWriter.prototype.write;
  WritableStreamDefaultWriter.prototype.write = function (chunk) {
    if (chunk instanceof Native) {
      const [w, h] = [chunk.displayWidth, chunk.displayHeight];
      const g = new OffscreenCanvas(w, h).getContext('2d');
      g.drawImage(chunk, 0, 0);
      spy.written.push({ size: [w, h], rgb: Array.from(g.getImageData(w >> 1, h >> 1, 1, 1).data.subarray(0, 3)) });
    }
    return write.call(this, chunk);
  };
  // A closed frame has no size any more.
  spy.openFrames = () => spy.frames.filter((f) => f.codedWidth !== 0).length;
};

const spy = (host) => host.evaluate(() => ({ written: __spy.written, decodes: __spy.decodes, open: __spy.openFrames() }));

// A host sharing in route C, with a key unit of A kept for the controller it waits for.
async function routeCWaiting(ctx) {
  const host = await openHost(ctx, { h264: true });
  await share(host);
  await startEncoder(host, 320, 180);
  await sendUnit(host, A, { key: true });
  await waitingForController(host);
  return host;
}

// Keeps drawing frames of `rgb` on the host until the receiver's video shows that colour.
async function untilVideoShows(host, rx, rgb, w = 640, h = 360) {
  let last;
  await eventually(
    async () => {
      await sendJpeg(host, w, h, rgb);
      last = await rx.evaluate(() => window.rx.videoColour());
      return near(last, rgb);
    },
    { what: `the receiver's video to show ${rgb} (last ${JSON.stringify(last)})`, timeoutMs: 20000 },
  );
}

describe('canvas routes', () => {
  for (const [route, bridge, lines, codec, engine] of [
    [
      'route 1 (an encoder, the channel flag off)',
      { h264: true },
      [
        '[路径] H.264 硬件能力=有，实际走=方案1 真实轨+强制H.264',
        '已请求原生抓屏：原生分辨率（不缩放） @ 30fps，JPEG 质量 85，WebRTC 强制 H.264 硬件编码',
        '画面已就绪（方案1 真实轨+强制 H.264），视频轨已建立',
        '[方案1] 已用 setCodecPreferences 强制视频协商 H.264 硬件编码',
      ],
      'H264',
    ],
    [
      'the plain canvas route (no encoder)',
      { h264: false },
      [
        '硬件 H.264 编码器探测：不可用（将走软件 JPEG 路径）',
        '[路径] H.264 硬件能力=无，实际走=软件JPEG真实轨',
        '已请求原生抓屏：原生分辨率（不缩放） @ 30fps，JPEG 质量 85',
        '画面已就绪（640x360），视频轨已建立',
      ],
      null,
    ],
    [
      'the plain canvas route, drawn on the canvas (an engine without a generated track)',
      { h264: false },
      ['[路径] H.264 硬件能力=无，实际走=软件JPEG真实轨', '画面已就绪（640x360），视频轨已建立'],
      null,
      withoutGenerator,
    ],
  ]) {
    const setup = `(${engine ?? (() => {})})(), window.USE_HW_H264_DC = false`;
    test(`${route}: JPEG frames reach the controller as its video track`, async (ctx) => {
      const host = await openHost(ctx, bridge, setup);
      await share(host);
      const cap = await host.evaluate(() => ({ useHw: window.__fake.capture().useHw, options: window.__fake.capture().options }));
      assert.deepEqual(cap, { useHw: false, options: { monitorIndex: 0, targetWidth: 0, targetHeight: 0, fps: 30, quality: 85 } });
      // The placeholder size until the first frame says otherwise.
      assert.deepEqual(await host.evaluate(() => [screenCanvas.width, screenCanvas.height]), [1280, 720]);

      await sendJpeg(host, 640, 360, A);
      await waitingForController(host);
      assert.deepEqual(
        await host.evaluate(() => ({
          size: [screenCanvas.width, screenCanvas.height],
          canvasHidden: screenCanvas.classList.contains('hidden'),
          placeholderHidden: document.getElementById('placeholder').classList.contains('hidden'),
        })),
        { size: [640, 360], canvasHidden: false, placeholderHidden: true },
      );

      const rx = await joinReceiver(ctx, host);
      await until(host, () => document.getElementById('status').textContent === '已连接', null, { what: 'connected' });
      await untilVideoShows(host, rx, B);
      await untilVideoShows(host, rx, C);
      assert.deepEqual(await rx.evaluate(() => window.rx.videoSize()), [640, 360]);
      // The answer offers the video only in the codecs the host allows.
      const answered = await rx.evaluate(() => window.rx.answeredVideoCodecs());
      if (codec) assert.deepEqual([...new Set(answered)], [codec]);
      else assert.ok(answered.length > 1 && answered.includes('VP8'), answered.join(' '));
      const all = await panelLines(host);
      for (const l of lines) assert.ok(all.includes(l), `missing "${l}" in\n${all.join('\n')}`);
      if (!codec) assert.ok(!all.some((l) => l.startsWith('[方案1]')), 'nothing forced');
      // Nothing on the "h264" channel in a canvas route.
      assert.equal((await rxState(rx)).units.length, 0);
    });

    // A canvas track gives a new connection only frames drawn after it came up; on a still screen
    // the capture sends its picture again every second, and that repeat reaches the newcomer.
    test(`${route}: a controller that joins after the last frame sees the still picture when it is sent again`, async (ctx) => {
      const host = await openHost(ctx, bridge, setup);
      await share(host);
      await sendJpeg(host, 640, 360, A);
      await waitingForController(host);
      const rx = await joinReceiver(ctx, host);
      await until(host, () => document.getElementById('status').textContent === '已连接', null, { what: 'connected' });
      const again = setInterval(() => sendJpeg(host, 640, 360, A).catch(() => {}), 1000);
      try {
        let last;
        await eventually(
          async () => {
            last = await rx.evaluate(() => window.rx.videoColour());
            return near(last, A);
          },
          { what: `the receiver's video to show ${A} (last ${JSON.stringify(last)})`, timeoutMs: 20000 },
        );
      } finally {
        clearInterval(again);
      }
    });
  }
});

describe('route C', () => {
  // The screen changed after the last key unit and then went still: the still screen's refresh is
  // a delta unit, so the key unit alone would show the newcomer the picture before the change
  // until the next key unit, many seconds later.
  test('a controller that joins after the picture changed since the last key unit sees the picture of now', async (ctx) => {
    const host = await openHost(ctx, { h264: true });
    await share(host);
    await startEncoder(host, 320, 180);
    await sendUnit(host, A, { key: true });
    await waitingForController(host);
    await sendUnit(host, B);
    await sendUnit(host, B); // the refresh of the still screen

    const rx = await joinReceiver(ctx, host);
    await hostLine(host, '控制端可立即出画');
    await until(rx, () => window.rx.decoded >= 3, null, { what: 'the kept units decoded' });
    const s = await rxState(rx);
    assert.deepEqual(s.units.map((u) => u.seq), [0, 1, 2]);
    assert.deepEqual(s.decodeErrors, []);
    assert.ok(near(await rx.evaluate(() => window.rx.canvasColour()), B), 'the picture of now, not the key unit\'s');
  });

  // The units kept for a newcomer start again at each key unit: the delta units of the one before
  // refer to pictures the newcomer never decodes.
  test('a controller that joins gets the newest key unit and the units after it, none of an older key unit\'s', async (ctx) => {
    const host = await openHost(ctx, { h264: true });
    await share(host);
    await startEncoder(host, 320, 180);
    await sendUnit(host, A, { key: true });
    await waitingForController(host);
    await sendUnit(host, B);
    await sendUnit(host, B);
    await sendUnit(host, C, { key: true });
    await sendUnit(host, A);

    const rx = await joinReceiver(ctx, host);
    await hostLine(host, '控制端可立即出画');
    // A live key unit after the kept ones: once it is there, so is everything kept.
    await sendUnit(host, B, { key: true });
    await until(rx, () => window.rx.units.some((u, i) => i > 0 && u.types.includes(5)), null, { what: 'the live key unit' });
    assert.deepEqual((await rxState(rx)).units.map((u) => [u.seq, u.types.includes(5)]), [[0, true], [1, false], [2, true]]);
    await until(rx, () => window.rx.decoded === 3, null, { what: 'the units decoded' });
    assert.deepEqual((await rxState(rx)).decodeErrors, []);
    assert.ok(near(await rx.evaluate(() => window.rx.canvasColour()), B), 'the live picture');
  });

  test('units reach the controller on "h264"; the kept key unit goes first, with SPS and PPS in front', async (ctx) => {
    const host = await openHost(ctx, { h264: true });
    await share(host);
    const cap = await host.evaluate(() => window.__fake.capture());
    assert.equal(cap.useHw, true);
    assert.equal(cap.options.bitrate, 16000000);

    await startEncoder(host, 320, 180);
    // The first unit releases the start; without a channel it is only kept.
    assert.deepEqual((await sendUnit(host, A, { key: true })).filter((t) => [5, 7, 8].includes(t)), [7, 8, 5]);
    await waitingForController(host);
    assert.equal(await host.evaluate(() => screenCanvas.classList.contains('hidden')), true);
    // A later key unit without parameter sets, and a delta unit, before the controller is there.
    assert.ok(!(await sendUnit(host, B, { key: true, strip: true })).includes(7));
    await sendUnit(host, B);

    const rx = await joinReceiver(ctx, host);
    await hostLine(host, '[M1] H.264 数据通道已就绪');
    const resent = (await panelLines(host)).find((l) => l.startsWith('[M1] 已补发最近关键帧（'));
    assert.match(resent, /^\[M1\] 已补发最近关键帧（\d+ 字节），控制端可立即出画$/);
    await until(rx, () => window.rx.decoded >= 2, null, { what: 'the kept units decoded' });
    let s = await rxState(rx);
    // The kept key unit came, completed with the first SPS and PPS, then the delta unit after it;
    // the key unit before them is not sent.
    assert.equal(s.units.length, 2);
    assert.deepEqual(s.units[0].types.filter((t) => [5, 7, 8].includes(t)), [7, 8, 5]);
    assert.ok(!s.units[1].types.includes(5), 'a delta unit');
    assert.deepEqual(s.units.map((u) => u.seq), [0, 1]);
    assert.ok(near(await rx.evaluate(() => window.rx.canvasColour()), B), 'the kept units show B');

    for (let i = 0; i < 5; i++) await sendUnit(host, C);
    await until(rx, () => window.rx.decoded >= 7, null, { what: 'the delta units decoded' });
    s = await rxState(rx);
    assert.deepEqual(s.units.map((u) => u.seq), [0, 1, 2, 3, 4, 5, 6]);
    assert.equal(s.tracks, 0, 'no video track in route C');
    assert.deepEqual(s.decodeErrors, []);
    assert.ok(near(await rx.evaluate(() => window.rx.canvasColour()), C), 'the picture follows');

    const lines = await panelLines(host);
    for (const l of [
      '硬件 H.264 编码器探测：可用',
      '[路径] H.264 硬件能力=有，实际走=方案C DC 直传',
      '已请求原生硬件 H.264 抓屏（M1-v2 兜底：原生硬件 H.264 直出 @ 30fps，经 DataChannel 传输）',
      '画面已就绪（M1-v2 硬件 H.264(DataChannel)），视频轨已建立',
    ]) {
      assert.ok(lines.includes(l), `missing "${l}"`);
    }
    // Events that only speak in route C.
    await host.evaluate(() => window.__fake.fire('capture-h264-ready', null));
    await hostLine(host, '[路径确认] 硬件 H.264 编码器已就绪，走 DataChannel 直传');
  });

  test('the first JPEG falls back once to route 1, builds the track from that frame and re-invites the controller', async (ctx) => {
    const host = await routeCWaiting(ctx);
    const code = await host.textContent('#codeValue');
    const rx = await joinReceiver(ctx, host);
    await until(rx, () => window.rx.decoded >= 1, null, { what: 'route C running' });
    await until(host, () => document.getElementById('status').textContent === '已连接', null, { what: 'connected' });
    assert.equal(peerReadies(code), 1);

    await sendJpeg(host, 800, 450, B);
    await hostLine(host, '已回退方案1：真实 canvas 视频轨已建立（800x450，JPEG → canvas → WebRTC H.264）');
    await until(rx, () => window.rx.tracks === 1, null, { what: 'the second connection with a video track' });
    await untilVideoShows(host, rx, C, 800, 450);

    // A second JPEG and a late failure event change nothing more.
    await host.evaluate(() => window.__fake.fire('capture-h264-failed', '[M1] 编码失败'));
    await sendJpeg(host, 800, 450, C);
    await settle(300);
    const lines = await panelLines(host);
    const expectOnce = [
      '原生采集端改发 JPEG（硬件编码器不可用），已自动回退方案1 真实视频轨',
      '[回退] 等首帧 JPEG 解出真实分辨率后再建立视频轨（避免 300x150 糊屏）',
      '[回退] 原 P2P 按 DC 模式协商、SDP 里没有视频轨，关闭后由控制端重连重建',
    ];
    for (const l of expectOnce) assert.equal(lines.filter((x) => x === l).length, 1, l);
    assert.ok(!lines.some((l) => l.startsWith('[路径纠偏]')));
    assert.equal(peerReadies(code), 2);
    const s = await rxState(rx);
    assert.equal(s.connections, 2);
    assert.ok(s.states.includes('2:connected'), s.states.join(' '));
    assert.deepEqual(await host.evaluate(() => [screenCanvas.width, screenCanvas.height, screenCanvas.classList.contains('hidden')]), [800, 450, false]);

    // After a stop and a new start, route C is tried again.
    await host.click('#stopBtn');
    await until(host, () => document.getElementById('status').textContent === '未开始', null, { what: 'stopped' });
    assert.equal(await host.evaluate(() => screenCanvas.classList.contains('hidden')), true);
    await share(host);
    assert.equal(await host.evaluate(() => window.__fake.capture().useHw), true);
    assert.equal(await countLines(host, '[路径] H.264 硬件能力=有，实际走=方案C DC 直传'), 2);
    // ... and its one fallback is there again: the new capture's first JPEG takes it.
    await sendJpeg(host, 640, 360, A);
    await until(
      host,
      () => Array.from(document.querySelectorAll('#log > div')).filter((d) => d.textContent.endsWith('原生采集端改发 JPEG（硬件编码器不可用），已自动回退方案1 真实视频轨')).length === 2,
      null,
      { what: 'the second capture\'s fallback' },
    );
    assert.equal(await host.evaluate(() => window.__fake.capture().useHw), true, 'the fallback needs no new capture');
  });

  test('the send statistics are read only once a video track is sent: not in route C, again after the fallback', async (ctx) => {
    const host = await routeCWaiting(ctx);
    await host.evaluate(() => {
      window.__statReads = 0;
      const read = RTCPeerConnection.prototype.getStats;
      RTCPeerConnection.prototype.getStats = function (...a) {
        window.__statReads += 1;
        return read.apply(this, a);
      };
    });
    const rx = await joinReceiver(ctx, host);
    await until(rx, () => window.rx.decoded >= 1, null, { what: 'route C running' });
    await until(host, () => document.getElementById('status').textContent === '已连接', null, { what: 'connected' });
    // One statistics period and a little.
    await settle(5600);
    assert.equal(await host.evaluate(() => window.__statReads), 0);

    await sendJpeg(host, 800, 450, B);
    await until(rx, () => window.rx.tracks === 1, null, { what: 'the second connection with a video track' });
    await untilVideoShows(host, rx, C, 800, 450);
    await until(
      host,
      () => Array.from(document.querySelectorAll('#log > div')).some((d) => d.textContent.includes('实际发送：800x450')),
      null,
      { what: 'a send statistics line', timeoutMs: 15000 },
    );
    assert.ok((await host.evaluate(() => window.__statReads)) >= 1);
  });

  test('above the high-water mark whole units are skipped until the next key unit', async (ctx) => {
    const host = await routeCWaiting(ctx);
    const rx = await joinReceiver(ctx, host);
    await until(rx, () => window.rx.decoded >= 1, null, { what: 'the kept key unit' });

    // In one task, so the channel cannot drain in between: a delta unit of 2 MB goes out whole
    // and leaves the channel above the mark; the next delta unit and even a key unit are skipped.
    const sent = await host.evaluate(async () => {
      const big = new Uint8Array(2 * 1024 * 1024).fill(0x5a);
      big.set([0, 0, 0, 1, 0x41], 0);
      const delta = await window.__enc.unit([0, 0, 0], false);
      const key = await window.__enc.unit([0, 0, 0], true);
      const tag = (u) => {
        const m = new Uint8Array(u.length + 1);
        m[0] = 1;
        m.set(u, 1);
        return m;
      };
      window.__keyLength = key.length;
      for (const u of [big, delta, key]) window.__fake.frame(tag(u));
      return true;
    });
    assert.ok(sent);
    await until(rx, () => window.rx.units.length >= 2, null, { what: 'the big unit' });
    // Drained now: a delta unit still waits for a key unit, which goes.
    await settle(300);
    await sendUnit(host, B);
    await sendUnit(host, B, { key: true });
    await until(rx, () => window.rx.units.length >= 3, null, { what: 'the key unit after the skip' });
    await settle(300);
    const s = await rxState(rx);
    assert.deepEqual(
      s.units.map((u) => [u.seq, u.length === 2 * 1024 * 1024, u.types.includes(5)]),
      [
        [0, false, true],
        [1, true, false],
        [2, false, true],
      ],
    );
  });
});

describe('with the viewer page', () => {
  // The colour at the centre of the viewer's visible surface: [kind, [r, g, b]] or null. Decoded
  // H.264 pictures ("canvas") show in their own video element, or on the canvas.
  const viewerShows = (viewer) =>
    viewer.evaluate(() => {
      const v = document.getElementById('remoteVideo');
      const d = document.getElementById('h264Video');
      const c = document.getElementById('h264Canvas');
      const shown = (el) => !el.classList.contains('hidden');
      if ([v, d, c].filter(shown).length > 1) return ['both'];
      const [kind, src, w, h] = shown(d)
        ? ['canvas', d, d.videoWidth, d.videoHeight]
        : shown(c)
          ? ['canvas', c, c.width, c.height]
          : shown(v)
            ? ['video', v, v.videoWidth, v.videoHeight]
            : [];
      if (!kind || !w || !h) return null;
      const k = new OffscreenCanvas(w, h);
      const g = k.getContext('2d');
      g.drawImage(src, 0, 0, w, h);
      return [kind, Array.from(g.getImageData(w >> 1, h >> 1, 1, 1).data.subarray(0, 3))];
    });

  // The viewer ignores the host's peer-ready while its old connection still counts as connected;
  // it offers again once that connection has failed, and then receives the track.
  test('route C shows its decoded pictures; after the fallback it shows the video track of the new connection', async (ctx) => {
    const host = await routeCWaiting(ctx);
    const code = await host.textContent('#codeValue');
    const viewer = await openPage(ctx, rig.ui, `remote-view.html?code=${code}`);
    let last;
    const shows = (kind, rgb) =>
      eventually(
        async () => {
          last = await viewerShows(viewer);
          return last && last[0] === kind && near(last[1], rgb);
        },
        { what: `the viewer's ${kind} to show ${rgb} (last ${JSON.stringify(last)})`, timeoutMs: 20000 },
      );
    await shows('canvas', A);
    await sendUnit(host, B);
    await shows('canvas', B);

    await sendJpeg(host, 640, 360, C);
    await hostLine(host, '已回退方案1：真实 canvas 视频轨已建立（640x360，JPEG → canvas → WebRTC H.264）');
    await eventually(
      async () => {
        await sendJpeg(host, 640, 360, C);
        last = await viewerShows(viewer);
        return last && last[0] === 'video' && near(last[1], C);
      },
      { what: `the viewer's video to show C (last ${JSON.stringify(last)})`, timeoutMs: 30000 },
    );
    assert.equal(peerReadies(code), 2);
    await until(host, () => document.getElementById('status').textContent === '已连接', null, { what: 'connected again' });
  });
});

describe('pipeline details (virtual time)', () => {
  const clocked = (name, fn) => test(name, fn, { clock: true });

  clocked('a start before the probe answered waits for it and still takes route C', async (ctx) => {
    const host = await openHost(ctx, { h264: 'hold' });
    await host.click('#shareBtn');
    await settle(300);
    assert.equal(await host.evaluate(() => window.__fake.captures.length), 0);
    await host.evaluate(() => window.__fake.answerProbe(true));
    await until(host, () => window.__fake.capture() !== null, null, { what: 'start_capture' });
    assert.equal(await host.evaluate(() => window.__fake.capture().useHw), true);
    // In route C the native first-frame event releases the start on its own.
    await host.evaluate(() => window.__fake.fire('capture-first-frame', '1280x800'));
    await waitingForController(host);
    await hostLine(host, '画面已就绪（M1-v2 硬件 H.264(DataChannel)），视频轨已建立');
  });

  clocked('route C refused by the native side goes on at once as route 1', async (ctx) => {
    const host = await openHost(ctx, { h264: true, failHwCapture: '创建编码线程失败' });
    await share(host);
    assert.deepEqual(await host.evaluate(() => window.__fake.captures.map((c) => c.useHw)), [false]);
    await hostLine(host, 'M1-v2 兜底路径初始化失败，回退方案1 真实轨：创建编码线程失败');
    await sendJpeg(host, 320, 180, A);
    await hostLine(host, '画面已就绪（方案1 真实轨+强制 H.264），视频轨已建立');
  });

  for (const [route, bridge, text] of [
    [
      'route C',
      { h264: true },
      '启动抓屏后 8 秒内没有收到任何画面帧。（当前走原生硬件 H.264 路径：若本机异步编码器未及时吐首帧，可把 USE_HW_H264_DC 设为 false 回退软件 JPEG 真实轨；详见 stderr 的 [M1] 诊断）',
    ],
    [
      'a canvas route',
      { h264: false },
      '启动抓屏后 8 秒内没有收到任何画面帧。常见原因：① 画面完全静止且系统未投递新帧（动一下鼠标试试）；② 处于锁屏 / 安全桌面（系统隔离，抓不到）；③ 显卡驱动不支持 Windows Graphics Capture。',
    ],
  ]) {
    clocked(`no frame within 8 s fails the start (${route}) and stops the capture`, async (ctx) => {
      const host = await openHost(ctx, bridge);
      await share(host);
      await ctx.clock.runFor(7999);
      await settle();
      assert.equal((await status(host)).text, '已注册');
      await ctx.clock.runFor(1);
      await hostLine(host, `启动失败：${text}`);
      assert.deepEqual(await status(host), { text: '连接失败', cls: 'status is-err' });
      // The failed start stopped the capture.
      assert.equal(await host.evaluate(() => window.__fake.capture()), null);
      assert.ok(await host.evaluate(() => window.__fake.calls.some((c) => c.name === 'stop_capture')));
    });
  }

  clocked('"capture-h264-failed" without any JPEG forces the track after 4 s', async (ctx) => {
    const host = await openHost(ctx, { h264: true });
    await share(host);
    await host.evaluate(() => window.__fake.fire('capture-first-frame', '1280x800'));
    await waitingForController(host);
    await host.evaluate(() => window.__fake.fire('capture-h264-failed', ''));
    await hostLine(host, '[回退] 已进入待建轨状态，等首帧 JPEG 真正画上 canvas 后自动建轨');
    const lines = await panelLines(host);
    const at = lines.indexOf('[路径纠偏] 硬件 H.264 不可用 → 立即退回真实视频轨');
    assert.ok(at >= 0);
    assert.deepEqual(lines.slice(at, at + 4), [
      '[路径纠偏] 硬件 H.264 不可用 → 立即退回真实视频轨',
      '硬件 H.264 编码器不可用，已自动回退真实视频轨',
      '[回退] 等首帧 JPEG 解出真实分辨率后再建立视频轨（避免 300x150 糊屏）',
      '[回退] 已进入待建轨状态，等首帧 JPEG 真正画上 canvas 后自动建轨',
    ]);
    // The canvas was a placeholder of 1280 x 720, large enough to keep.
    assert.deepEqual(await host.evaluate(() => [screenCanvas.width, screenCanvas.height]), [1280, 720]);
    await ctx.clock.runFor(3999);
    await settle();
    assert.equal(await countLines(host, '[回退] 4 秒内未收到任何 JPEG 真实帧，强制建立视频轨（画面可能仍为黑，请检查抓屏本身）'), 0);
    await ctx.clock.runFor(1);
    await hostLine(host, '[回退] 4 秒内未收到任何 JPEG 真实帧，强制建立视频轨（画面可能仍为黑，请检查抓屏本身）');
    await hostLine(host, '已回退方案1：真实 canvas 视频轨已建立（1280x720，JPEG → canvas → WebRTC H.264）');
    // No controller yet: the invitation waits for one, and a JPEG now changes nothing more.
    await sendJpeg(host, 320, 180, A);
    await settle();
    assert.equal(await countLines(host, '原生采集端改发 JPEG（硬件编码器不可用），已自动回退方案1 真实视频轨'), 0);
  });

  // [how the picture becomes the track, setup, the centre colour of the track's newest picture]
  for (const [mechanism, setup, newest] of [
    ['a generated track', spyOnFrames, () => window.__spy.written.at(-1)?.rgb],
    ['the canvas', withoutGenerator, () => Array.from(screenCanvas.getContext('2d').getImageData(160, 90, 1, 1).data.subarray(0, 3))],
  ]) {
    clocked(`one decode at a time, newest wins; the metrics count it (${mechanism})`, async (ctx) => {
      const host = await openHost(ctx, { h264: false }, setup);
      await share(host);
      await sendJpeg(host, 320, 180, A);
      await waitingForController(host);
      await until(host, () => document.getElementById('placeholder').classList.contains('hidden'), null, { what: 'the picture' });
      // Eleven frames in one task: the first is decoded, ten arrive meanwhile, the last is drawn next.
      await host.evaluate(async ([a, b]) => {
        const first = await window.__frames.jpeg(320, 180, a);
        const middle = await window.__frames.jpeg(320, 180, [0, 0, 0]);
        const last = await window.__frames.jpeg(320, 180, b);
        window.__fake.frame(first);
        for (let i = 0; i < 9; i++) window.__fake.frame(middle);
        window.__fake.frame(last);
        // An empty message only counts as received; a bare 0x01 is an empty unit and dropped.
        window.__fake.frame(new Uint8Array(0));
        window.__fake.frame(Uint8Array.of(1));
      }, [A, B]);
      let px;
      await eventually(async () => near((px = await host.evaluate(newest)), B), { what: `the newest frame drawn (${px})` });
      await ctx.clock.runFor(1000);
      await settle();
      const m = await host.evaluate(() =>
        Object.fromEntries(['mRes', 'mFps', 'mIn', 'mDrawn', 'mDrop'].map((id) => [id, document.getElementById(id).textContent])),
      );
      // 1 + 11 + 2 received; drawn: the first frame, then the first and the last of the burst.
      assert.deepEqual(m, { mRes: '320x180', mFps: '2.0 fps（收到 13.0）', mIn: '14', mDrawn: '3', mDrop: '10' });

      // A still screen: a tick writes only the fields whose text changed, and nothing once none does.
      await host.evaluate(() => {
        window.__written = [];
        const fields = ['mRes', 'mFps', 'mIn', 'mDrawn', 'mDrop', 'mCtrl'];
        const seen = new MutationObserver((records) => {
          for (const r of records) window.__written.push((r.target.id ? r.target : r.target.parentElement).id);
        });
        for (const id of fields) seen.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
      });
      const written = async () => {
        await settle();
        return host.evaluate(() => window.__written.splice(0).sort());
      };
      await ctx.clock.runFor(1000);
      assert.deepEqual(await written(), ['mFps']);
      assert.equal(await host.evaluate(() => document.getElementById('mFps').textContent), '-');
      await ctx.clock.runFor(3000);
      assert.deepEqual(await written(), []);
      await host.evaluate(() => window.__fake.frame(new Uint8Array(0)));
      await ctx.clock.runFor(1000);
      assert.deepEqual(await written(), ['mIn']);
      assert.equal(await host.evaluate(() => document.getElementById('mIn').textContent), '15');

      await host.click('#stopBtn');
      await settle();
      const after = await host.evaluate(() =>
        Object.fromEntries(['mFps', 'mIn', 'mDrawn', 'mDrop'].map((id) => [id, document.getElementById(id).textContent])),
      );
      assert.deepEqual(after, { mFps: '-', mIn: '0', mDrawn: '0', mDrop: '0' });
      assert.equal(await host.evaluate(() => document.getElementById('placeholder').classList.contains('hidden')), false);
    });
  }
});

describe('the generated track', () => {
  const metric = (host, id) => host.evaluate((id) => document.getElementById(id).textContent, id);
  const failures = async (host) => (await panelLines(host)).filter((l) => /失败|意外/.test(l));

  test('each picture is decoded once and written; every frame is closed, the kept one at the stop; a new size goes out as it is', async (ctx) => {
    const host = await openHost(ctx, { h264: false }, spyOnFrames);
    await share(host);
    await sendJpeg(host, 320, 180, A);
    await waitingForController(host);
    await sendJpeg(host, 320, 180, B);
    await until(host, () => window.__spy.written.length >= 2, null, { what: 'B written' });
    // The still screen's repeat: the same bytes three times more.
    await host.evaluate(async (b) => {
      const bytes = await window.__frames.jpeg(320, 180, b);
      for (let i = 0; i < 3; i++) {
        window.__fake.frame(bytes);
        await new Promise((r) => setTimeout(r, 50));
      }
    }, B);
    await sendJpeg(host, 640, 360, C);
    await until(host, () => window.__spy.written.length >= 6, null, { what: 'C written' });
    let s = await spy(host);
    assert.deepEqual(s.written.map((w) => w.size), [[320, 180], [320, 180], [320, 180], [320, 180], [320, 180], [640, 360]]);
    const colours = s.written.map((w) => w.rgb);
    for (const [i, want] of [A, B, B, B, B, C].entries()) assert.ok(near(colours[i], want), `frame ${i}: ${colours[i]}`);
    // The repeats were not decoded again.
    assert.equal(s.decodes, 3);
    // Only the newest decoded picture is still open, kept for the next repeat.
    assert.equal(s.open, 1);
    assert.deepEqual(await host.evaluate(() => [screenCanvas.width, screenCanvas.height]), [640, 360]);
    await until(host, () => document.getElementById('mRes').textContent === '640x360', null, { what: 'the new size shown' });
    assert.equal(await metric(host, 'mDrawn'), '6');

    await host.click('#stopBtn');
    await until(host, () => document.getElementById('status').textContent === '未开始', null, { what: 'stopped' });
    s = await spy(host);
    assert.equal(s.open, 0);
    assert.equal(s.written.length, 6);
  });

  test('a JPEG that does not decode is skipped: the picture before it stays and the next one goes out', async (ctx) => {
    const host = await openHost(ctx, { h264: false }, spyOnFrames);
    await share(host);
    await sendJpeg(host, 320, 180, A);
    await waitingForController(host);
    // A JPEG's start and then nothing a decoder can read.
    await host.evaluate(() => window.__fake.frame(Uint8Array.of(0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4, 5, 6)));
    await until(
      host,
      () => Array.from(document.querySelectorAll('#log > div')).some((d) => d.textContent.includes('JPEG 解码失败（已跳过该帧）：')),
      null,
      { what: 'the decode failure logged' },
    );
    await sendJpeg(host, 320, 180, B);
    await until(host, () => window.__spy.written.length >= 2, null, { what: 'B written' });
    const s = await spy(host);
    assert.equal(s.written.length, 2);
    assert.ok(near(s.written[1].rgb, B));
    assert.equal(s.open, 1);
    const failed = await failures(host);
    assert.equal(failed.length, 1, failed.join('\n'));
    assert.match(failed[0], /^JPEG 解码失败（已跳过该帧）：/);
    // The broken frame was received but not drawn.
    await until(host, () => document.getElementById('mDrawn').textContent === '2', null, { what: 'two drawn' });
    assert.equal(await metric(host, 'mIn'), '3');
  });

  test('a stop while a JPEG is being decoded: its picture is closed and goes nowhere; the next capture starts from its own frames', async (ctx) => {
    const host = await openHost(ctx, { h264: false }, spyOnFrames);
    await share(host);
    await sendJpeg(host, 320, 180, A);
    await waitingForController(host);
    await host.evaluate(() => void window.__spy.hold());
    await sendJpeg(host, 320, 180, B);
    await until(host, () => window.__spy.decodes === 2, null, { what: 'the decode of B begun' });
    await host.click('#stopBtn');
    await until(host, () => document.getElementById('status').textContent === '未开始', null, { what: 'stopped' });
    await host.evaluate(() => window.__spy.release());
    await settle(300);
    let s = await spy(host);
    assert.equal(s.written.length, 1, 'B went nowhere');
    assert.equal(s.open, 0, 'B decoded after the stop is closed');
    assert.equal(await metric(host, 'mDrawn'), '0');

    await share(host);
    await sendJpeg(host, 320, 180, C);
    await waitingForController(host);
    await until(host, () => window.__spy.written.length >= 2, null, { what: 'C written' });
    s = await spy(host);
    assert.deepEqual(s.written.length, 2);
    assert.ok(near(s.written[1].rgb, C), `the new track's first frame: ${s.written[1].rgb}`);
    assert.equal(s.open, 1);
    assert.deepEqual(await failures(host), []);
  });
});

describe('one capture after another', () => {
  const buttons = (host) =>
    host.evaluate(() => ({ share: !document.getElementById('shareBtn').disabled, stop: !document.getElementById('stopBtn').disabled }));
  const failures = async (host) => (await panelLines(host)).filter((l) => /失败|意外/.test(l));

  // [what, the two steps in one task]
  const cases = [
    ['stop and share', () => {
      document.getElementById('stopBtn').click();
      document.getElementById('shareBtn').click();
    }],
    ['pause and resume', () => {
      window.__fake.fire('service-paused', true);
      window.__fake.fire('service-paused', false);
    }],
  ];
  for (const [what, steps] of cases) {
    test(`${what} in one task: the next capture starts once the last has ended, and the late end of the last changes nothing`, async (ctx) => {
      // Captures end only when the test says: the native side takes its time.
      const host = await openPage(ctx, rig.ui, 'index.html', { bridge: { captureEnd: 'manual' } });
      await host.click('#shareBtn');
      await waitingForController(host);
      for (let round = 0; round < 4; round++) {
        const before = await host.evaluate(() => window.__fake.captures.length);
        await host.evaluate(`(${steps})()`);
        await settle(300);
        assert.equal(await host.evaluate(() => window.__fake.captures.length), before, `round ${round}: started while the last capture ran`);
        // Even rounds: the end is reported as it happens. Odd rounds: the capture is over but its
        // "capture-stopped" comes only after the next capture started.
        const lateEvent = round % 2 === 1;
        assert.ok(await host.evaluate((quiet) => window.__fake.endCapture({ quiet }), lateEvent));
        await until(host, (n) => window.__fake.captures.length === n + 1, before, { what: `round ${round}: the next capture` });
        await waitingForController(host);
        if (lateEvent) await host.evaluate(() => window.__fake.fire('capture-stopped', null));
        await settle(300);
        assert.deepEqual(await status(host), { text: '等待控制端', cls: 'status is-busy' }, `round ${round}`);
        assert.deepEqual(await buttons(host), { share: false, stop: true }, `round ${round}`);
        assert.notEqual(await host.evaluate(() => window.__fake.capture()), null, `round ${round}: the new capture runs`);
        assert.deepEqual(await failures(host), [], `round ${round}`);
        assert.equal(await countLines(host, '本机屏幕采集已停止'), round + 1);
      }
      // The session still ends on a capture that stops on its own.
      await host.evaluate(() => window.__fake.endCapture());
      await until(host, () => document.getElementById('status').textContent === '采集失败', null, { what: 'the unexpected end' });
      await hostLine(host, '采集失败：屏幕采集意外停止');
    });
  }

  test('a capture that does not end in time: the start goes on after 3 s and meets the refusal', async (ctx) => {
    const host = await openPage(ctx, rig.ui, 'index.html', { bridge: { captureEnd: 'manual' } });
    await host.click('#shareBtn');
    await waitingForController(host);
    await host.evaluate(() => {
      document.getElementById('stopBtn').click();
      document.getElementById('shareBtn').click();
    });
    await hostLine(host, '启动失败：采集已经在运行中');
    const polls = await host.evaluate(() => window.__fake.calls.filter((c) => c.name === 'capture_running').length);
    assert.ok(polls >= 10, `${polls} polls of the running capture`);
    assert.deepEqual(await buttons(host), { share: true, stop: false });
  });
});
