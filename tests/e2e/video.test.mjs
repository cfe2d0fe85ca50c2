// The host's picture end to end: two installations of the program, each on its own X server, and
// the local signaling service. An X client paints coloured blocks over the host's whole screen;
// the host shares; the other installation opens a viewer with the code; the blocks appear in the
// viewer (in its page, and on its X screen as a person sees the window), and a new pattern
// painted on the host follows. Once for each route of the host page:
// the plain canvas route, route 1 (the same video track with H.264 forced), both sending the
// native JPEG frames decoded into a generated track as this engine allows, and route C (H.264
// units of the native encoder on the "h264" channel). The host runs the test build with x264 as its only
// encoder (also on a machine with a GPU encoder); the routes are chosen through the page's
// configuration globals, as a build with other settings would choose them. Then the program as
// built, with its own configuration: route C on any machine.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { poll } from './lib/cdp.mjs';
import { describeSandboxes, reportingTest } from './lib/failures.mjs';
import { InstallationPair, SCREEN, SHOWN, unreachableReason } from './lib/installations.mjs';
import { launch, missingBinary } from './lib/program.mjs';
import { X11Client } from './lib/x11_client.mjs';
import { surfaceSampler, openViewer, closeViewer } from './lib/viewer.mjs';

const TIMEOUT = { timeout: 240000 };

// Four quadrants of distinct colours, and the same four rotated by one: a picture that is
// mirrored, cropped or stale shows the wrong colour somewhere.
const PALETTE = [0xdc2828, 0x28b43c, 0x2846d2, 0xf0c814];
const QUADRANTS = [
  [0.25, 0.25],
  [0.75, 0.25],
  [0.25, 0.75],
  [0.75, 0.75],
];
const rgbOf = (pixel) => [(pixel >> 16) & 255, (pixel >> 8) & 255, pixel & 255];
const near = (got, want, tol = 32) => Array.isArray(got) && got.every((v, i) => Math.abs(v - want[i]) <= tol);

const pair = new InstallationPair();
let hostProc;
let viewerProc;
let host;
let x11;
let screenWin;

const hostLines = () =>
  host.evaluate(`Array.from(document.querySelectorAll('#log > div'), (d) => d.textContent.replace(/^\\[[^\\]]*\\] /, ''))`);

async function paint(shift) {
  const w = SCREEN.width / 2;
  const h = SCREEN.height / 2;
  await x11.fillRects(
    screenWin,
    QUADRANTS.map(([qx, qy], i) => ({
      x: qx < 0.5 ? 0 : w,
      y: qy < 0.5 ? 0 : h,
      width: w,
      height: h,
      pixel: PALETTE[(i + shift) % PALETTE.length],
    })),
  );
  await x11.sync();
}

// Waits until the viewer's picture shows the pattern painted with `shift` in every quadrant.
async function untilViewerShows(sample, shift, what) {
  let last;
  await poll(
    async () => {
      last = await sample(QUADRANTS);
      return last && last.colours.every((c, i) => near(c, rgbOf(PALETTE[(i + shift) % PALETTE.length])));
    },
    { timeoutMs: 30000, intervalMs: 100, what: `${what} (last sample ${JSON.stringify(last)})` },
  );
  return last;
}

// The viewer's window as a person sees it, on the viewer's X screen: where the pattern painted
// with `shift` lies, each quadrant's colour found over a good part of the screen and to the
// left of / above the one it should be left of / above. Every fourth pixel of every fourth row
// is looked at.
let viewerX11;
async function viewerScreenShows(shift, what) {
  let last;
  await poll(
    async () => {
      viewerX11 ??= await X11Client.connect(pair.sandboxes[1].xvfb.display);
      const img = await viewerX11.pixels(0, 0, viewerX11.width, viewerX11.height);
      const found = QUADRANTS.map(() => ({ n: 0, x: 0, y: 0 }));
      for (let py = 0; py < img.height; py += 4) {
        for (let px = 0; px < img.width; px += 4) {
          const c = img.rgb(px, py);
          const q = QUADRANTS.findIndex((_, i) => near(c, rgbOf(PALETTE[(i + shift) % PALETTE.length]), 24));
          if (q < 0) continue;
          found[q].n += 1;
          found[q].x += px;
          found[q].y += py;
        }
      }
      const samples = (img.width / 4) * (img.height / 4);
      last = found.map((f) => ({ share: Math.round((f.n / samples) * 1000) / 1000, x: Math.round(f.x / f.n), y: Math.round(f.y / f.n) }));
      const [tl, tr, bl, br] = last;
      return last.every((f) => f.share >= 0.02) && tl.x < tr.x && bl.x < br.x && tl.y < bl.y && tr.y < br.y;
    },
    { timeoutMs: 30000, intervalMs: 250, what },
  ).catch((e) => {
    throw new Error(`${e.message} (last ${JSON.stringify(last)})`);
  });
}

const reported = reportingTest(() => describeSandboxes(pair.sandboxes));
const test = (name, fn) => reported(name, TIMEOUT, fn);

describe('the host picture in the viewer', { skip: unreachableReason() }, () => {
  before(async () => {
    ({ hostProc, viewerProc, host } = await pair.start({ hostEnv: { TESSARIN_TEST_H264: 'x264' } }));
    x11 = await X11Client.connect(pair.sandboxes[0].xvfb.display);
    screenWin = await x11.fullScreenWindow(0x000000);
    await poll(async () => (await hostLines()).includes('硬件 H.264 编码器探测：可用'), { timeoutMs: 20000, what: 'the probe' });
  });

  after(async () => {
    x11?.close();
    viewerX11?.close();
    viewerX11 = null;
    await pair.dispose();
  });

  const routes = [
    ['the plain canvas route', { USE_HW_H264: false, USE_HW_H264_DC: true }, '[路径] H.264 硬件能力=有，实际走=软件JPEG真实轨', 'video'],
    ['route 1', { USE_HW_H264: true, USE_HW_H264_DC: false }, '[路径] H.264 硬件能力=有，实际走=方案1 真实轨+强制H.264', 'video'],
    ['route C', { USE_HW_H264: true, USE_HW_H264_DC: true }, '[路径] H.264 硬件能力=有，实际走=方案C DC 直传', 'h264'],
  ];
  routes.forEach(([route, globals, routeLine, carrier]) => {
    test(`${route}: the pattern on the host display appears in the viewer and follows a change`, async () => {
      await paint(0);
      await host.call((g) => !!Object.assign(window, g), globals);
      // Counts the generated tracks the page makes from now on.
      await host.evaluate(`(() => {
        const Generator = window.__Generator || (window.__Generator = window.MediaStreamTrackGenerator);
        window.__generated = 0;
        window.MediaStreamTrackGenerator = class extends Generator {
          constructor(...a) { super(...a); window.__generated += 1; }
        };
        return true;
      })()`);
      const before = (await hostLines()).length;
      await host.evaluate(`document.getElementById('shareBtn').click(), true`);
      await host.waitFor(`document.getElementById('status').textContent === '等待控制端'`, { timeoutMs: 30000 });
      const lines = (await hostLines()).slice(before);
      assert.ok(lines.includes(routeLine), lines.join('\n'));
      const code = await host.evaluate(`document.getElementById('codeValue').textContent`);

      const viewer = await openViewer(viewerProc, code);
      try {
        await host.waitFor(`document.getElementById('status').textContent === '已连接'`, { timeoutMs: 30000 });
        const sample = await surfaceSampler(viewer);
        const first = await untilViewerShows(sample, 0, 'the first pattern');
        assert.deepEqual([first.surface, first.element], carrier === 'h264' ? ['canvas', 'h264Video'] : ['video', 'remoteVideo']);
        assert.deepEqual(first.size, [SCREEN.width, SCREEN.height]);
        await viewerScreenShows(0, 'the first pattern on the viewer\'s screen');
        await paint(1);
        await untilViewerShows(sample, 1, 'the changed pattern');
        await viewerScreenShows(1, 'the changed pattern on the viewer\'s screen');
        // The JPEG frames became the track's frames without a canvas.
        assert.equal(await host.evaluate('window.__generated'), carrier === 'video' ? 1 : 0);
        if (carrier === 'h264') {
          // The screen stays still: the host sends its picture again once a second, the viewer
          // decodes it and, the picture being the same, does not show it again; a change after
          // the quiet spell shows.
          await viewer.evaluate(`(() => {
            const c = (window.__still = { decoded: 0, presented: 0 });
            const decode = VideoDecoder.prototype.decode;
            VideoDecoder.prototype.decode = function (...a) { c.decoded += 1; return decode.apply(this, a); };
            const v = document.getElementById('h264Video');
            const seen = () => { c.presented += 1; v.requestVideoFrameCallback(seen); };
            v.requestVideoFrameCallback(seen);
            c.take = () => { const out = { decoded: c.decoded, presented: c.presented }; c.decoded = 0; c.presented = 0; return out; };
            return true;
          })()`);
          let still;
          await poll(
            async () => {
              still = await viewer.evaluate('window.__still.take()');
              return still.decoded >= 2 && still.presented === 0;
            },
            { timeoutMs: 40000, intervalMs: 3000, what: 'a still spell with refreshes decoded and no picture shown again' },
          ).catch((e) => {
            throw new Error(`${e.message} (last window ${JSON.stringify(still)})`);
          });
          await paint(2);
          await untilViewerShows(sample, 2, 'the change after the still spell');
          const all = await hostLines();
          assert.ok(all.some((l) => /^\[M1\] 已补发最近关键帧（\d+ 字节），控制端可立即出画$/.test(l)), all.join('\n'));
        }
      } finally {
        await closeViewer(viewerProc, viewer);
        await host.evaluate(`document.getElementById('stopBtn').click(), true`);
        await host.waitFor(`document.getElementById('status').textContent === '未开始'`, { timeoutMs: 15000 });
        // The native side takes a new capture only once the old session has ended.
        await poll(async () => (await hostProc.invoke(host, 'capture_running')) === false, { timeoutMs: 15000, what: 'the capture to end' });
      }
    });
  });
});

describe('the default program', { skip: unreachableReason() || missingBinary('release') }, () => {
  const defaults = new InstallationPair();
  let win;
  let xc;

  after(async () => {
    xc?.close();
    await defaults.dispose();
  });

  // The release build as installed, with its built-in configuration and this machine's
  // encoders: the picture travels as H.264 units on the "h264" channel and the viewer decodes them.
  it('streams H.264 on the "h264" channel to a viewer that decodes it', TIMEOUT, async () => {
    const started = await defaults.start({ hostBin: 'release' });
    const page = started.host;
    const lines = () =>
      page.evaluate(`Array.from(document.querySelectorAll('#log > div'), (d) => d.textContent.replace(/^\\[[^\\]]*\\] /, ''))`);
    xc = await X11Client.connect(defaults.sandboxes[0].xvfb.display);
    win = await xc.fullScreenWindow(0x000000);
    const paintOn = async (shift) => {
      const w = SCREEN.width / 2;
      const h = SCREEN.height / 2;
      await xc.fillRects(
        win,
        QUADRANTS.map(([qx, qy], i) => ({ x: qx < 0.5 ? 0 : w, y: qy < 0.5 ? 0 : h, width: w, height: h, pixel: PALETTE[(i + shift) % PALETTE.length] })),
      );
      await xc.sync();
    };
    await paintOn(0);
    await poll(async () => (await lines()).includes('硬件 H.264 编码器探测：可用'), { timeoutMs: 20000, what: 'the probe' });
    await page.evaluate(`document.getElementById('shareBtn').click(), true`);
    await page.waitFor(`document.getElementById('status').textContent === '等待控制端'`, { timeoutMs: 30000 });
    assert.ok((await lines()).includes('[路径] H.264 硬件能力=有，实际走=方案C DC 直传'), (await lines()).join('\n'));
    // Beside the page's probe line, the native log names the encoder it found.
    await poll(async () => /\[INFO\] \[capture\] H\.264 编码器探测：(软件编码器 x264|硬件编码器 VA-API)/.test(await defaults.sandboxes[0].readLog()), {
      timeoutMs: 15000,
      what: 'the log line naming the encoder',
    });
    // The X server of a test has no GPU: its OpenGL is Mesa's rasterizer on the CPU, and the
    // program draws its windows in software.
    assert.match(await defaults.sandboxes[0].readLog(), /\[INFO\] \[app\] OpenGL 为软件光栅（(llvmpipe|softpipe|.*swrast)[^）]*），窗口改用软件绘制/);

    const code = await page.evaluate(`document.getElementById('codeValue').textContent`);
    const viewer = await openViewer(defaults.viewerProc, code);
    const sample = await surfaceSampler(viewer);
    let last;
    const shows = (shift) =>
      poll(
        async () => {
          last = await sample(QUADRANTS);
          return last && last.colours.every((c, i) => near(c, rgbOf(PALETTE[(i + shift) % PALETTE.length])));
        },
        { timeoutMs: 30000, intervalMs: 100, what: `pattern ${shift} in the viewer (last sample ${JSON.stringify(last)})` },
      );
    await shows(0);
    assert.deepEqual([last.surface, last.element], ['canvas', 'h264Video']);
    await paintOn(1);
    await shows(1);
    // The viewer's own statistics count decoded H.264 pictures.
    await viewer.waitFor(
      `!document.getElementById('h264Video').classList.contains('hidden') && /^[1-9]\\d* fps$/.test(document.getElementById('hudFps').textContent)`,
      { timeoutMs: 15000 },
    );

    // A viewer that joins now, the screen still since pattern 1, sees pattern 1. The last key unit
    // is of pattern 0 (the encoder puts the next one many refreshes later), so a late viewer given
    // only that would show the picture from before the change for up to a minute.
    await closeViewer(defaults.viewerProc, viewer);
    const late = await openViewer(defaults.viewerProc, code);
    const lateSample = await surfaceSampler(late);
    await poll(
      async () => {
        last = await lateSample(QUADRANTS);
        return last && last.colours.every((c, i) => near(c, rgbOf(PALETTE[(i + 1) % PALETTE.length])));
      },
      { timeoutMs: 15000, intervalMs: 100, what: 'pattern 1 in the late viewer' },
    );
  });
});

describe('the encoder switch of the test build', { skip: missingBinary('release') || missingBinary('test') }, () => {
  it('takes every encoder away in the test build only; the release build ignores it', TIMEOUT, async () => {
    for (const [bin, want] of [
      ['release', true],
      ['test', false],
    ]) {
      const proc = await launch({ bin, settings: SHOWN, screen: SCREEN, env: { TESSARIN_TEST_H264: 'none' } });
      try {
        const main = await proc.loadedPage('main');
        assert.equal(await proc.invoke(main, 'detect_h264_encoder'), want, `${bin} build`);
      } finally {
        await proc.dispose();
      }
    }
  });
});
