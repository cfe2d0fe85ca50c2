// A host page and a viewer page of one browser connected through the local signaling service:
// the data channels, input forwarding with move coalescing, keepalive, key resets and the
// host leaving and coming back, the controller vanishing. Fake page bridges record what would
// reach the native side; the pages' timers run in virtual time.
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  eventually, exposeChannels, fileLines, launchStoppableBrowser, liveObjects, openPage, panelLines, settle, status, until,
} from './lib/pages.mjs';
import { contextTests, fileRig } from './lib/rig-tests.mjs';

const rig = fileRig();
const test = contextTests(rig);

const statusIs = (page, id, text) =>
  until(page, ([i, t]) => document.getElementById(i).textContent === t, [id, text], { what: `${id} "${text}"`, timeoutMs: 20000 });

const hostLine = (page, text) =>
  until(page, (t) => Array.from(document.querySelectorAll('#log > div')).some((d) => d.textContent.endsWith(t)), text, {
    what: `host line "${text}"`,
  });

async function connectPair(ctx) {
  const host = await openPage(ctx, rig.ui, 'index.html');
  await host.click('#shareBtn');
  await statusIs(host, 'status', '等待控制端');
  const code = await host.textContent('#codeValue');
  const viewer = await openPage(ctx, rig.ui, `remote-view.html?code=${code}`);
  await statusIs(viewer, 'rvStatus', '已连接');
  await statusIs(host, 'status', '已连接');
  await hostLine(host, '控制通道已建立（control）');
  await exposeChannels(viewer);
  // Everything the host receives on "control" is recorded by the viewer's send below.
  await viewer.evaluate(() => {
    window.__control = window.__channels.find((c) => c.label === 'control');
    window.__fromHost = [];
    window.__control.addEventListener('message', (e) => window.__fromHost.push(JSON.parse(e.data)));
  });
  return { host, viewer, code };
}

// Sends texts (objects as JSON) on the viewer's control channel, back to back.
const sendControl = (viewer, ...msgs) =>
  viewer.evaluate((list) => {
    for (const m of list) window.__control.send(typeof m === 'string' ? m : JSON.stringify(m));
  }, msgs);

const countHostLines = async (host, text) => (await panelLines(host)).filter((l) => l === text).length;

const injected = (host) => host.evaluate(() => window.__fake.injected());

describe('a connected session', () => {
  test('opens the four channels on both ends, each as configured', async (ctx) => {
    const { host, viewer } = await connectPair(ctx);
    await exposeChannels(host);
    const describeChannels = (page) =>
      page.evaluate(() =>
        window.__channels
          .filter((c) => c.readyState === 'open')
          // The default binary type differs between browser versions; only the binary channels set theirs.
          .map((c) => ({ label: c.label, ordered: c.ordered, maxRetransmits: c.maxRetransmits, binaryType: ['file', 'h264'].includes(c.label) ? c.binaryType : '-' }))
          .sort((a, b) => a.label.localeCompare(b.label)),
      );
    const viewerSide = await describeChannels(viewer);
    assert.deepEqual(viewerSide, [
      { label: 'chat', ordered: true, maxRetransmits: null, binaryType: '-' },
      { label: 'control', ordered: false, maxRetransmits: 0, binaryType: '-' },
      { label: 'file', ordered: true, maxRetransmits: null, binaryType: 'arraybuffer' },
      { label: 'h264', ordered: true, maxRetransmits: null, binaryType: 'arraybuffer' },
    ]);
    const hostSide = await describeChannels(host);
    assert.deepEqual(hostSide.map((c) => c.label), ['chat', 'control', 'file', 'h264']);
    assert.equal(hostSide.find((c) => c.label === 'h264').binaryType, 'arraybuffer');
    assert.equal(hostSide.find((c) => c.label === 'file').binaryType, 'arraybuffer');

    // The host announced itself on "control"; the viewer logged its screen.
    const lines = await fileLines(viewer, 'rv');
    assert.ok(lines.some((l) => /^被控端已就绪，屏幕 \d+×\d+$/.test(l)), lines.join('\n'));
    for (const opened of ['控制通道已建立', '聊天通道已建立', '文件通道已建立', '[M1] H.264 数据通道已建立']) {
      assert.ok(lines.includes(opened), `${opened}:\n${lines.join('\n')}`);
    }
    // Host side effects of "connected"; viewer buttons of a live session.
    assert.ok(await host.evaluate(() => window.__fake.calls.some((c) => c.name === 'notify_connection')));
    assert.equal(await host.evaluate(() => document.getElementById('voiceToggleBtn').disabled), false);
    assert.deepEqual(
      await viewer.evaluate(() =>
        ['modeBtn', 'fsBtn', 'pinBtn', 'shotBtn', 'chatToggleBtn', 'voiceToggleBtn', 'fileToggleBtn', 'discBtn'].filter(
          (id) => document.getElementById(id).disabled,
        ),
      ),
      [],
    );
    assert.equal(await viewer.evaluate(() => document.getElementById('remoteVideo').classList.contains('hidden')), false);

    // The HUD samples once a second from "connected" on and shows the round-trip time.
    const hud = () =>
      viewer.evaluate(() => ({
        shown: !document.getElementById('hud').classList.contains('hidden'),
        rtt: document.getElementById('hudRtt').textContent,
        quality: document.getElementById('hudQ').textContent,
        dot: document.getElementById('hudDot').className,
      }));
    for (let i = 0; i < 10 && !(await hud()).shown; i++) {
      await ctx.clock.runFor(1000);
      await settle(100);
    }
    const h = await hud();
    assert.ok(h.shown, 'the HUD shows');
    assert.match(h.rtt, /^(\d+|--) ms$/);
    assert.ok(
      [['优', 'good'], ['良', 'fair'], ['差', 'poor']].some(([text, q]) => h.quality === text && h.dot === `hud-dot hud-q-${q}`),
      JSON.stringify(h),
    );

    // Each sample writes only what changed: a rewrite of a field with the text it has would have
    // the window laid out and painted again every second of a still screen.
    const state = () =>
      viewer.evaluate(() =>
        Object.fromEntries(
          [document.getElementById('hud'), ...document.getElementById('hud').querySelectorAll('[id]')].map((el) => [
            el.id,
            `${el.className}|${el.children.length ? '' : el.textContent}`,
          ]),
        ),
      );
    await viewer.evaluate(() => {
      window.__hudWrites = [];
      window.__samples = 0;
      const read = RTCPeerConnection.prototype.getStats;
      RTCPeerConnection.prototype.getStats = function getStats(...a) {
        window.__samples += 1;
        return read.apply(this, a);
      };
      const hudEl = document.getElementById('hud');
      new MutationObserver((records) => {
        for (const r of records) window.__hudWrites.push((r.target.nodeType === 1 ? r.target : r.target.parentElement).id);
      }).observe(hudEl, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    for (let i = 0; i < 4; i++) {
      const before = await state();
      await viewer.evaluate(() => (window.__hudWrites.length = 0));
      await ctx.clock.runFor(1000);
      await settle(100);
      const after = await state();
      const written = await viewer.evaluate(() => [...new Set(window.__hudWrites)]);
      const same = written.filter((id) => before[id] === after[id]);
      assert.deepEqual(same, [], `fields written with what they showed: ${JSON.stringify({ written, before, after })}`);
    }
    assert.ok((await viewer.evaluate(() => window.__samples)) >= 3, 'the HUD sampled meanwhile');
  });

  test('forwards input: moves coalesced to one per 8 ms and flushed before a click; page messages stay on the page', async (ctx) => {
    const { host, viewer } = await connectPair(ctx);
    const move = (x) => ({ type: 'mouse-move', x, y: 0.5, t: 1 });
    const click = { type: 'mouse-click', button: 'left', action: 'down', x: 0.3, y: 0.5, t: 2 };
    const key = { type: 'key-down', code: 'KeyA', key: 'a', modifiers: { ctrl: false, alt: false, shift: false, meta: false }, t: 3 };
    await sendControl(
      viewer,
      move(0.1),
      move(0.2),
      move(0.3),
      click,
      { type: 'clipboard', text: 'x', ts: 1, t: 4 },
      { type: 'dc-pong', t: 5 },
      'not json',
      { type: 'bogus', t: 6 },
      key,
    );
    await hostLine(host, '[注入] bogus 失败：未知的控制消息类型：bogus');
    await hostLine(host, '控制消息不是合法 JSON，已忽略');
    assert.deepEqual(await injected(host), [
      JSON.stringify(move(0.1)),
      JSON.stringify(move(0.3)),
      JSON.stringify(click),
      JSON.stringify({ type: 'bogus', t: 6 }),
      JSON.stringify(key),
    ]);

    // A lone move inside the 8 ms goes when they are up, not before.
    await sendControl(viewer, move(0.7), move(0.8));
    await settle(300);
    assert.equal((await injected(host)).length, 5);
    await ctx.clock.runFor(8);
    await eventually(async () => (await injected(host)).length === 6, { what: 'the scheduled move' });
    assert.equal((await injected(host))[5], JSON.stringify(move(0.8)));

    // A ping from the viewer gets a pong at once.
    await sendControl(viewer, { type: 'dc-ping', t: 7 });
    await until(viewer, () => window.__fromHost.some((m) => m.type === 'dc-pong'), null, { what: 'the dc-pong' });
    // The viewer's own keepalive: a dc-ping every 8 s, each answered.
    const pongs = () => viewer.evaluate(() => window.__fromHost.filter((m) => m.type === 'dc-pong').length);
    await ctx.clock.runFor(8000);
    await eventually(async () => (await pongs()) === 2, { what: 'a pong for the first keepalive ping' });
    await ctx.clock.runFor(8000);
    await eventually(async () => (await pongs()) === 3, { what: 'a pong for the second keepalive ping' });
    // The host's log counts the messages it received.
    assert.ok((await panelLines(host)).some((l) => /^\[控制\] 已接收 \d+ 条控制消息$/.test(l)));
  });

  test('the control channel closing and the viewer leaving each reset the keys', async (ctx) => {
    const { host, viewer } = await connectPair(ctx);
    await viewer.evaluate(() => window.__control.close());
    await hostLine(host, '控制通道已关闭');
    await eventually(async () => (await injected(host)).length === 1, { what: 'a key reset' });
    assert.deepEqual(await injected(host), ['{"type":"key-reset"}']);

    await viewer.click('#discBtn');
    await hostLine(host, '控制端已断开');
    await statusIs(host, 'status', '等待控制端');
    assert.deepEqual(await injected(host), ['{"type":"key-reset"}', '{"type":"key-reset"}']);
  });

  test('the viewer refuses a message over the connection\'s largest on every channel, and input goes on', async (ctx) => {
    const { host, viewer } = await connectPair(ctx);
    const key = { type: 'key-down', code: 'KeyQ', key: 'q', modifiers: { ctrl: false, alt: false, shift: false, meta: false }, t: 1 };
    const tried = await viewer.evaluate(() => {
      return window.__channels
        .filter((c) => c.readyState === 'open')
        .map((c) => {
          let error = null;
          try {
            c.send('x'.repeat(300 * 1024));
          } catch (e) {
            error = e.message;
          }
          return { label: c.label, error, state: c.readyState };
        })
        .sort((a, b) => a.label.localeCompare(b.label));
    });
    const max = await liveObjects(viewer, 'RTCPeerConnection', 'function () { return this.find((p) => p.sctp).sctp.maxMessageSize; }');
    assert.ok(max < 300 * 1024, `the browser takes ${max} bytes at most`);
    const refused = `消息 ${300 * 1024} 字节，超过连接允许的最大 ${max} 字节，未发送`;
    assert.deepEqual(tried, ['chat', 'control', 'file', 'h264'].map((label) => ({ label, error: refused, state: 'open' })));
    await sendControl(viewer, key);
    await eventually(async () => (await injected(host)).includes(JSON.stringify(key)), { what: 'the key after the refused message' });
    assert.equal(await host.evaluate(() => window.__fake.injected().filter((m) => m.includes('key-reset')).length), 0);
  });

  test('a control channel that carries nothing for 20 s releases what the controller holds, logged once', async (ctx) => {
    const { host, viewer } = await connectPair(ctx);
    const resets = async () => (await injected(host)).filter((m) => m === '{"type":"key-reset"}').length;
    const line = '控制通道 20 秒没有任何消息，已释放控制端按住的键和鼠标键';
    const key = { type: 'key-down', code: 'KeyQ', key: 'q', modifiers: { ctrl: false, alt: false, shift: false, meta: false }, t: 1 };
    await sendControl(viewer, key);
    await eventually(async () => (await injected(host)).length === 1, { what: 'the key' });
    // The viewer's end goes quiet (its keepalive included) while both ends still read "open".
    await viewer.evaluate(() => {
      window.__control.send = () => {};
    });
    await ctx.clock.runFor(19999);
    await settle(300);
    assert.equal(await resets(), 0, 'released before 20 s of silence');
    await ctx.clock.runFor(1);
    await eventually(async () => (await resets()) === 1, { what: 'the release after 20 s of silence' });
    await ctx.clock.runFor(20000);
    await settle(300);
    assert.equal(await resets(), 1, (await panelLines(host)).join('\n'));
    assert.equal(await countHostLines(host, line), 1);
    assert.deepEqual(await status(host), { text: '已连接', cls: 'status is-ok' });

    // Traffic again, then silence again: one more release.
    await viewer.evaluate(() => {
      delete window.__control.send;
    });
    await sendControl(viewer, key);
    await eventually(async () => (await injected(host)).filter((m) => m.includes('key-down')).length === 2, { what: 'the second key' });
    await viewer.evaluate(() => {
      window.__control.send = () => {};
    });
    await ctx.clock.runFor(20000);
    await eventually(async () => (await resets()) === 2, { what: 'the second release' });
    assert.equal(await countHostLines(host, line), 2);
  });

  test("the status bar counts the connected controller: 0 once it left or the host stopped, 1 for the next", async (ctx) => {
    const { host, viewer, code } = await connectPair(ctx);
    const footerIs = (n, what) => until(host, (w) => document.getElementById('sbCount').textContent === w, String(n), { what });
    await footerIs(1, 'one controller connected');
    // The host's badge passes "控制端已断开" within the task that sets "等待控制端".
    await viewer.click('#discBtn');
    await hostLine(host, '控制端已断开');
    await statusIs(host, 'status', '等待控制端');
    await footerIs(0, 'no controller after it left');

    const next = await openPage(ctx, rig.ui, `remote-view.html?code=${code}`);
    await statusIs(next, 'rvStatus', '已连接');
    await footerIs(1, 'the next controller connected');
    await host.click('#stopBtn');
    await footerIs(0, 'no controller after the stop');
  });

  test('the host stopping and sharing again brings the viewer back without user action', async (ctx) => {
    const { host, viewer, code } = await connectPair(ctx);
    await host.click('#stopBtn');
    await statusIs(viewer, 'rvStatus', 'host 已断开');
    // Whatever the controller held down is let go when the host drops the connection itself.
    await eventually(async () => (await injected(host)).includes('{"type":"key-reset"}'), {
      what: 'a key reset on stop',
    });
    assert.deepEqual(
      await viewer.evaluate(() => ({
        video: document.getElementById('remoteVideo').classList.contains('hidden'),
        source: document.getElementById('remoteVideo').srcObject,
        placeholder: document.getElementById('placeholder').classList.contains('hidden'),
        mode: document.getElementById('modeBtn').disabled,
      })),
      { video: true, source: null, placeholder: false, mode: true },
    );
    assert.deepEqual(await status(host), { text: '未开始', cls: 'status is-idle' });

    // With fixed codes the cached code comes back; the viewer's open socket hears the host join.
    await host.click('#shareBtn');
    await statusIs(host, 'status', '已连接');
    assert.equal(await host.textContent('#codeValue'), code);
    await statusIs(viewer, 'rvStatus', '已连接');
    assert.ok((await fileLines(viewer, 'rv')).includes('检测到 host 加入'));
  });
});

// The controller's machine hangs: its browser (one of its own, in real time) stops, so that
// nothing closes and nothing answers; the host's checks go unanswered. ICE runs in real time:
// "disconnected" about 5 s after the last answered check, "failed" about 10 s later.
describe('a controller that vanishes without closing', () => {
  let far;
  before(async () => {
    far = await launchStoppableBrowser();
  });
  after(async () => {
    await far?.close();
  });

  // The host page's peer connection, real but never passing "disconnected" on to the page: the
  // page sees "connected" go straight to "failed", so that what "failed" leaves on the badge and
  // in the status bar is its own doing, not what "disconnected" left there before it.
  function withoutDisconnected() {
    const handler = Object.getOwnPropertyDescriptor(RTCPeerConnection.prototype, 'onconnectionstatechange');
    Object.defineProperty(RTCPeerConnection.prototype, 'onconnectionstatechange', {
      configurable: true,
      get: handler.get,
      set(fn) {
        handler.set.call(this, fn && ((e) => (this.connectionState === 'disconnected' ? undefined : fn.call(this, e))));
      },
    });
  }

  for (const c of [
    { state: 'disconnected', prepare: null },
    { state: 'failed', prepare: withoutDisconnected },
  ]) {
    test(`the host's connection going "${c.state}" reads "连接断开" and the status bar counts no controller`, async (ctx) => {
      if (c.prepare) await ctx.addInitScript(c.prepare);
      const host = await openPage(ctx, rig.ui, 'index.html');
      await host.click('#shareBtn');
      await statusIs(host, 'status', '等待控制端');
      const code = await host.textContent('#codeValue');
      const viewerCtx = await far.context();
      try {
        const viewer = await openPage(viewerCtx, rig.ui, `remote-view.html?code=${code}`);
        await statusIs(viewer, 'rvStatus', '已连接');
        await statusIs(host, 'status', '已连接');
        await until(host, () => document.getElementById('sbCount').textContent === '1', null, { what: 'one controller connected' });

        far.stop();
        await until(host, (t) => Array.from(document.querySelectorAll('#log > div')).some((d) => d.textContent.endsWith(t)), `P2P 状态：${c.state}`, {
          what: `the host's connection "${c.state}"`,
          timeoutMs: 60000,
        });
        const stateLines = (await panelLines(host)).filter((l) => l.startsWith('P2P 状态：'));
        assert.deepEqual(stateLines.slice(stateLines.indexOf('P2P 状态：connected')), ['P2P 状态：connected', `P2P 状态：${c.state}`]);
        assert.deepEqual(
          await host.evaluate(() => ({ badge: document.getElementById('status').textContent, count: document.getElementById('sbCount').textContent })),
          { badge: '连接断开', count: '0' },
        );
      } finally {
        far.resume();
        await viewerCtx.close();
      }
    });
  }
});

// The round-trip time the host page measures is set by the test (window.__rttMs), since
// loopback always measures under a millisecond: each of the host's peer connections hands out
// its real statistics with the candidate pairs' current round-trip time replaced. The sender
// parameters are read back from the real video sender of the newest connection.
const measureRtt = (host) =>
  liveObjects(
    host,
    'RTCPeerConnection',
    `function () {
      window.__pcs = window.__pcs || [];
      for (const pc of this) {
        if (window.__pcs.includes(pc)) continue;
        window.__pcs.push(pc);
        const real = pc.getStats.bind(pc);
        pc.getStats = async (...args) => {
          const report = await real(...args);
          const out = new Map();
          report.forEach((s, id) =>
            out.set(id, s.type === 'candidate-pair' && typeof s.currentRoundTripTime === 'number' ? { ...s, currentRoundTripTime: window.__rttMs / 1000 } : s),
          );
          return out;
        };
      }
    }`,
  );

const senderParameters = (host) =>
  host.evaluate(() => {
    const sender = window.__pcs.at(-1).getSenders().find((s) => s.track && s.track.kind === 'video');
    const p = sender.getParameters();
    const e = p.encodings[0];
    return { maxBitrate: e.maxBitrate, maxFramerate: e.maxFramerate, scaleResolutionDownBy: e.scaleResolutionDownBy, degradationPreference: p.degradationPreference };
  });

const sent = (cap) => ({ maxBitrate: cap, maxFramerate: 30, scaleResolutionDownBy: 1, degradationPreference: 'maintain-framerate' });

const bitrateLines = async (host) => (await panelLines(host)).filter((l) => l.startsWith('自适应码率'));

// One statistics tick of the host (every 5 s) at `rtt` ms; returns the adaptive-bitrate lines it logged.
async function txTick(ctx, host, rtt, expectLine) {
  const before = (await bitrateLines(host)).length;
  await host.evaluate((ms) => (window.__rttMs = ms), rtt);
  await ctx.clock.runFor(5000);
  if (expectLine) await eventually(async () => (await bitrateLines(host)).length > before, { what: `a tier for ${rtt} ms` });
  else await settle(300);
  return (await bitrateLines(host)).slice(before);
}

describe('the host\'s adaptive bitrate', () => {
  test('each statistics tick picks the tier for the measured RTT and sets it on the video sender, only when it changes', async (ctx) => {
    const { host, viewer, code } = await connectPair(ctx);
    await hostLine(host, '发送参数已应用：流畅优先·保帧率（上限 16 Mbps / 30 fps / 1:1 分辨率）');
    await measureRtt(host);
    assert.deepEqual(await senderParameters(host), sent(16000000));

    // [measured RTT in ms, cap on the sender after the tick, whether the tick applied a new tier]
    const cases = [
      [60, 4000000, true],
      [100, 4000000, false],
      [101, 2500000, true],
      [1000, 2500000, false],
      [29, 16000000, true],
      [0, 16000000, false],
      [30, 4000000, true],
      [150, 2500000, true],
    ];
    for (const [rtt, cap, applied] of cases) {
      const lines = await txTick(ctx, host, rtt, applied);
      assert.deepEqual(lines, applied ? [`自适应码率已应用：RTT ${rtt}ms → 上限 ${cap / 1e6} Mbps`] : [], `RTT ${rtt}`);
      assert.deepEqual(await senderParameters(host), sent(cap), `RTT ${rtt}`);
    }

    // A new connection starts from the full cap and forgets the last tier: the same tier is applied again.
    await viewer.click('#discBtn');
    await statusIs(host, 'status', '等待控制端');
    const again = await openPage(ctx, rig.ui, `remote-view.html?code=${code}`);
    await statusIs(again, 'rvStatus', '已连接');
    await statusIs(host, 'status', '已连接');
    await measureRtt(host);
    assert.deepEqual(await senderParameters(host), sent(16000000));
    assert.deepEqual(await txTick(ctx, host, 150, true), ['自适应码率已应用：RTT 150ms → 上限 2.5 Mbps']);
    assert.deepEqual(await senderParameters(host), sent(2500000));
  });
});
