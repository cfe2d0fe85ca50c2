// The viewer page's signaling client against the local signaling service, in Debian's chromium
// with a fake page bridge; timers run in virtual time.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { eventually, fileLines, liveObjects, openPage, roomMember, settle, status, until } from './lib/pages.mjs';
import { contextTests, fileRig } from './lib/rig-tests.mjs';

const OFFLINE_TEXT = '对方（被控端）当前不在线。请确认他那台电脑上的远程程序已启动、并且没有被关闭到托盘后断网。';
const rig = fileRig();
const test = contextTests(rig);
let nextRoom = 300000000;

const journal = (pattern) => rig.signaling.journal.filter(pattern, { since: test.since });
const room = () => String(nextRoom++);

// How a service can fail to finish an answer: no head at all, or a body that stops short.
const UNFINISHED = [
  ['does not answer', { delayMs: 60000 }],
  ['stalls after the first bytes of its answer', { stall: true }],
];

const hasLine = (page, text) =>
  until(page, (t) => window.__fake.lines('rv').includes(t), text, { what: `viewer line "${text}"` });

const countLines = async (page, text) => (await fileLines(page, 'rv')).filter((l) => l === text).length;

const statusIs = (page, text) =>
  until(page, (t) => document.getElementById('rvStatus').textContent === t, text, { what: `status "${text}"` });

// A host that answers every hello with a peer-ready, as the host page does on its first hello.
async function readyHost(code, members) {
  const host = await roomMember(rig.signaling, code, 'host', (msg, send) => {
    if (msg.type === 'hello') send({ type: 'peer-ready', role: 'host' });
  });
  members.push(host);
  return host;
}

async function openViewer(ctx, code) {
  return openPage(ctx, rig.ui, `remote-view.html?code=${encodeURIComponent(code)}`);
}

describe('viewer start-up', () => {
  test('the code from the query is trimmed and must be nine digits; no code makes no request', async (ctx) => {
    const cases = [
      [null, '缺少访问码', '缺少访问码（请从主窗口连接）', 0],
      ['', '缺少访问码', '缺少访问码（请从主窗口连接）', 0],
      ['12345678', '访问码无效', '正在连接…', 0],
      ['1234567890', '访问码无效', '正在连接…', 0],
      ['12345678a', '访问码无效', '正在连接…', 0],
      [' 123456789 ', '等待 host', '正在连接…', 1],
    ];
    for (const [code, want, placeholder, requests] of cases) {
      const before = journal({ kind: 'http', endpoint: 'turn-credentials' }).length;
      const page = code === null ? await openPage(ctx, rig.ui, 'remote-view.html') : await openViewer(ctx, code);
      await statusIs(page, want);
      await settle(200);
      assert.equal(await page.textContent('#placeholder'), placeholder, `${code}`);
      assert.equal(journal({ kind: 'http', endpoint: 'turn-credentials' }).length - before, requests, `${code}`);
      await page.close();
    }
    // The trimmed code went to the pre-check and the socket, URI-encoded.
    assert.ok(journal({ kind: 'http', endpoint: 'room-status' }).some((e) => e.query.room === '123456789'));
    assert.ok(journal({ kind: 'ws', event: 'open', role: 'controller', room: '123456789' }).length >= 1);
  });

  for (const [how, knob] of UNFINISHED) {
    test(`a room pre-check that ${how} counts as passed after 8 s and the connection goes on to its socket`, async (ctx, members) => {
      rig.signaling.knobs.setHttp('room-status', { ...knob, times: 1 });
      const code = room();
      await readyHost(code, members);
      const page = await openViewer(ctx, code);
      // The status comes back with the pre-check's request, after the credentials.
      await eventually(() => journal({ kind: 'http', endpoint: 'turn-credentials' }).length === 1, { what: 'the credentials' });
      await statusIs(page, '信令连接中');
      await ctx.clock.runFor(7999);
      await settle(200);
      assert.equal((await status(page, 'rvStatus')).text, '信令连接中');
      assert.equal(journal({ kind: 'ws', event: 'open', role: 'controller', room: code }).length, 0);
      await ctx.clock.runFor(1);
      await hasLine(page, '房间预检不可用（8 秒内没有收到完整响应），改为直接连接');
      await eventually(() => journal({ kind: 'ws', event: 'open', role: 'controller', room: code }).length === 1, { what: 'the socket' });
      await hasLine(page, 'host 已就绪');
      await eventually(() => journal({ kind: 'http-cut', endpoint: 'room-status' }).length === 1, { what: 'the request let go' });
    });
  }

  test('peer-joined and peer-ready from the host back to back give one offer', async (ctx, members) => {
    const code = room();
    const host = await roomMember(rig.signaling, code, 'host', (msg, send) => {
      if (msg.type === 'hello') {
        send({ type: 'peer-ready', role: 'host' });
        send({ type: 'peer-joined', role: 'host' });
        send({ type: 'peer-ready', role: 'host' });
      }
    });
    members.push(host);
    const page = await openViewer(ctx, code);
    await hasLine(page, '已发送 offer');
    await eventually(async () => (await countLines(page, '已发过 offer，忽略重复触发')) === 2, { what: 'both repeats refused' });
    await settle(300);
    assert.equal(journal({ kind: 'ws', event: 'message', dir: 'in', role: 'controller', type: 'offer' }).length, 1);
    assert.equal(await countLines(page, '已发过 offer，忽略重复触发'), 2);
    assert.deepEqual(await status(page, 'rvStatus'), { text: '建立 P2P 中', cls: 'status is-busy' });
  });
});

describe('viewer credentials', () => {
  const fetches = () => journal({ kind: 'http', endpoint: 'turn-credentials' }).length;
  const offers = (code) => journal({ kind: 'ws', event: 'message', dir: 'in', role: 'controller', room: code, type: 'offer' }).length;
  const viewerIce = (page) =>
    liveObjects(page, 'RTCPeerConnection', 'function () { return this.filter((p) => p.signalingState !== "closed").map((p) => p.getConfiguration().iceServers); }');

  for (const [how, knob] of UNFINISHED) {
    test(`a credentials request that ${how} gives the public STUN fallback after 8 s and the viewer goes on`, async (ctx, members) => {
      rig.signaling.knobs.setHttp('turn-credentials', { ...knob, times: 1 });
      const code = room();
      await readyHost(code, members);
      const page = await openViewer(ctx, code);
      await statusIs(page, '获取 TURN 凭证中');
      await ctx.clock.runFor(7999);
      await settle(200);
      assert.equal((await status(page, 'rvStatus')).text, '获取 TURN 凭证中');
      assert.equal(journal({ kind: 'ws', event: 'open', role: 'controller', room: code }).length, 0);
      await ctx.clock.runFor(1);
      await hasLine(page, 'host 已就绪');
      await eventually(() => offers(code) === 1, { what: 'the offer' });
      const lines = await fileLines(page, 'rv');
      assert.ok(lines.includes('TURN 凭证接口失败：8 秒内没有收到完整响应，降级为公共 STUN'), lines.join('\n'));
      assert.deepEqual((await viewerIce(page)).map((list) => list.map((server) => server.urls)), [[['stun:127.0.0.1:3478']]]);
      await eventually(() => journal({ kind: 'http-cut', endpoint: 'turn-credentials' }).length === 1, { what: 'the request let go' });
    });
  }

  test('credentials are fetched again for a new peer connection once their stated lifetime is over', async (ctx, members) => {
    const servers = [{ urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' }];
    // A short lifetime: the clock does not jump past the socket's 40 s pong limit.
    rig.signaling.knobs.setHttp('turn-credentials', { body: { iceServers: servers, ttl: 20 } });
    const code = room();
    const first = await readyHost(code, members);
    const page = await openViewer(ctx, code);
    await eventually(() => offers(code) === 1, { what: 'the first offer' });
    assert.equal(fetches(), 1);
    // The host leaves and comes back: each return is a new peer connection.
    let host = first;
    const again = async (n) => {
      await host.close();
      await statusIs(page, 'host 已断开');
      host = await readyHost(code, members);
      await eventually(() => offers(code) === n, { what: `offer ${n}` });
    };
    await again(2);
    assert.equal(fetches(), 1, 'credentials within their lifetime are used as they are');
    await ctx.clock.runFor(20000);
    await again(3);
    assert.equal(fetches(), 2, 'expired credentials are fetched again');
    const ice = await viewerIce(page);
    assert.equal(ice.length, 1);
    assert.deepEqual(ice[0].map((s) => s.urls), [['turn:127.0.0.1:3478']]);
  });
});

describe('viewer signaling client', () => {
  test('reconnects after 1, 2, 4, 8, 10 … s through a peer-connection teardown and gives up at the 12th timer', async (ctx, members) => {
    const code = room();
    await readyHost(code, members);
    const page = await openViewer(ctx, code);
    await hasLine(page, 'host 已就绪');
    const attempts = () => journal({ kind: 'http', endpoint: 'ws', status: 503 }).filter((e) => e.query.room === code).length;
    rig.signaling.knobs.setHttp('ws', { status: 503 });
    assert.equal(rig.signaling.knobs.closeSockets({ room: code, role: 'controller' }, 4000), 1);
    await statusIs(page, '信令重连中');
    assert.equal((await status(page, 'rvStatus')).cls, 'status is-warn');

    const delays = [1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000];
    for (let n = 1; n <= 12; n++) {
      const d = delays[n - 1];
      await hasLine(page, `信令连接已断开（code=${n === 1 ? 4000 : 1006}），${d / 1000} 秒后自动重连（第 ${n} 次）`);
      await ctx.clock.runFor(d - 1);
      await settle();
      assert.equal(attempts(), n - 1, `attempt ${n} before its ${d} ms were up`);
      await ctx.clock.runFor(1);
      if (n < 12) await eventually(() => attempts() === n, { what: `reopening ${n}` });
    }
    await statusIs(page, '连接断开');
    await settle(300);
    assert.equal(attempts(), 11, 'at most 11 reopenings follow one drop');
    assert.ok((await fileLines(page, 'rv')).includes('[诊断] closePc 调用，原因=信令重连次数用尽，P2P 状态=null，主机是否离线 hostOffline=false'));
    await ctx.clock.runFor(60000);
    await settle(300);
    assert.equal(attempts(), 11);
  });

  // [when, prepare, whether a socket is open to be closed by the disconnect]
  for (const [when, prepare, openSocket] of [
    ['while a reconnect is pending', async (page, code) => {
      rig.signaling.knobs.setHttp('ws', { status: 503 });
      rig.signaling.knobs.closeSockets({ room: code, role: 'controller' }, 4000);
      await hasLine(page, '信令连接已断开（code=4000），1 秒后自动重连（第 1 次）');
    }, false],
    ['while the socket is open', async () => {}, true],
  ]) {
    test(`disconnecting ${when} closes the window and reconnects nothing`, async (ctx, members) => {
      const code = room();
      await readyHost(code, members);
      const page = await openViewer(ctx, code);
      await hasLine(page, 'host 已就绪');
      await prepare(page, code);
      const opens = () => journal({ kind: 'http', endpoint: 'ws' }).filter((e) => e.query.room === code).length;
      const before = opens();
      await page.click('#discBtn');
      assert.deepEqual(await status(page, 'rvStatus'), { text: '未连接', cls: 'status is-idle' });
      assert.deepEqual(await page.evaluate(() => window.__fake.windowOps.map((o) => o.name)), ['window:close']);
      await ctx.clock.runFor(120000);
      await settle(300);
      assert.equal(opens(), before);
      assert.deepEqual(await status(page, 'rvStatus'), { text: '未连接', cls: 'status is-idle' });
      if (openSocket) await hasLine(page, '已主动断开');
      // The file log's signaling lines never carry the code.
      const signal = await fileLines(page, 'signal');
      assert.ok(signal.includes('信令 WebSocket 已连接 accessCode=******'), signal.join('\n'));
      assert.ok(!signal.some((l) => l.includes(code)), signal.join('\n'));
    });
  }

  test('a socket without pongs is closed 40 to 45 s after the last pong and reconnected', async (ctx, members) => {
    const code = room();
    await readyHost(code, members);
    const page = await openViewer(ctx, code);
    await hasLine(page, 'host 已就绪');
    const closes = () => journal({ kind: 'ws', event: 'close', role: 'controller', room: code }).length;
    const opens = () => journal({ kind: 'ws', event: 'open', role: 'controller', room: code }).length;

    // Answered pings keep it open.
    for (let i = 0; i < 4; i++) {
      await ctx.clock.runFor(15000);
      await eventually(() => journal({ kind: 'ws', event: 'message', dir: 'out', role: 'controller', room: code, type: 'pong' }).length === i + 1, {
        what: `pong ${i + 1}`,
      });
      await settle(100);
    }
    assert.equal(closes(), 0);

    // The last pong came at 60 s; from now on none.
    rig.signaling.knobs.withholdPongs({ role: 'controller' });
    await ctx.clock.runFor(40000);
    await settle(300);
    assert.equal(closes(), 0, 'closed 40 s after the last pong');
    assert.equal(await countLines(page, '心跳 pong 超时，主动重连信令'), 0);
    await ctx.clock.runFor(5000);
    await hasLine(page, '心跳 pong 超时，主动重连信令');
    await eventually(() => closes() === 1, { what: 'the socket to close' });
    await statusIs(page, '信令重连中');
    await ctx.clock.runFor(1000);
    await eventually(() => opens() === 2, { what: 'the reconnect' });
    await eventually(() => journal({ kind: 'ws', event: 'message', dir: 'in', role: 'controller', room: code, type: 'hello' }).length === 2, {
      what: 'the second hello',
    });
  });

  for (const [what, knob, message] of [
    ['the pre-check message of an empty room', null, '被控端当前不在线（房间里没有 host）'],
    ['the default text when the pre-check was unavailable', { status: 500 }, OFFLINE_TEXT],
    ['a service message as plain text', { body: { ready: false, reason: 'x', message: '<img src=x onerror="window.__xss=1"><b>离线</b>' } },
      '<img src=x onerror="window.__xss=1"><b>离线</b>'],
  ]) {
    test(`a host that never comes within 15 s is judged offline with ${what}`, async (ctx) => {
      const code = room();
      if (knob) rig.signaling.knobs.setHttp('room-status', knob);
      const page = await openViewer(ctx, code);
      await statusIs(page, '等待 host');
      await ctx.clock.runFor(14999);
      await settle(200);
      assert.deepEqual(await status(page, 'rvStatus'), { text: '等待 host', cls: 'status is-busy' });
      await ctx.clock.runFor(1);
      await statusIs(page, '无法连接');
      const shown = await page.evaluate(() => ({
        placeholder: document.getElementById('placeholder').textContent,
        elements: document.getElementById('placeholder').children.length + document.getElementById('rvToast').children.length,
        toast: document.getElementById('rvToast').textContent,
        toastShown: !document.getElementById('rvToast').classList.contains('hidden'),
        xss: window.__xss === 1,
      }));
      assert.deepEqual(shown, { placeholder: message, elements: 0, toast: message, toastShown: true, xss: false });
      await eventually(() => journal({ kind: 'ws', event: 'close', role: 'controller', room: code }).length === 1, { what: 'the socket to close' });
      // Final: nothing reconnects.
      await ctx.clock.runFor(120000);
      await settle(300);
      assert.equal(journal({ kind: 'ws', event: 'open', role: 'controller', room: code }).length, 1);
      assert.deepEqual(await status(page, 'rvStatus'), { text: '无法连接', cls: 'status is-err' });
      const toastGone = await page.evaluate(() => document.getElementById('rvToast').classList.contains('hidden'));
      assert.ok(toastGone, 'the toast is gone after 6 s');
    });
  }

  test('a socket that drops before any host signal keeps its join wait; the verdict cancels the pending reconnect', async (ctx) => {
    const code = room();
    const page = await openViewer(ctx, code);
    await statusIs(page, '等待 host');
    await ctx.clock.runFor(5000);
    rig.signaling.knobs.setHttp('ws', { status: 503 });
    rig.signaling.knobs.closeSockets({ room: code, role: 'controller' }, 4000);
    await hasLine(page, '信令连接已断开（code=4000），1 秒后自动重连（第 1 次）');
    const attempts = () => journal({ kind: 'http', endpoint: 'ws', status: 503 }).filter((e) => e.query.room === code).length;
    // Reopenings at 6, 8 and 12 s; the 4th would be at 20 s, after the verdict at 15 s.
    for (const step of [1000, 2000, 4000]) {
      await ctx.clock.runFor(step);
      await eventually(() => attempts() === [1000, 2000, 4000].indexOf(step) + 1, { what: 'a reopening' });
      await settle(200);
    }
    await ctx.clock.runFor(3000);
    await statusIs(page, '无法连接');
    await ctx.clock.runFor(60000);
    await settle(300);
    assert.equal(attempts(), 3);
    assert.equal(await page.textContent('#placeholder'), '被控端当前不在线（房间里没有 host）');
  });
});
