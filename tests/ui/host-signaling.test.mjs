// The host page's signaling client and approval dialog against the local signaling service, in
// Debian's chromium with a fake page bridge; timers run in virtual time.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { eventually, fileLines, liveObjects, openPage, panelLines, roomMember, settle, status, until } from './lib/pages.mjs';
import { contextTests, fileRig } from './lib/rig-tests.mjs';

const rig = fileRig();
// A test with its own browser context in virtual time; knobs are lifted afterwards.
const test = contextTests(rig);

const hasLine = (page, text) =>
  until(page, (t) => Array.from(document.querySelectorAll('#log > div')).some((d) => d.textContent.endsWith(t)), text, {
    what: `log line "${text}"`,
  });

const countLines = async (page, text) => (await panelLines(page)).filter((l) => l === text).length;

const journal = (pattern) => rig.signaling.journal.filter(pattern, { since: test.since });

// An offer as a viewer makes it, from a peer connection in a blank page of the same context.
async function makeOffer(ctx) {
  const page = await ctx.newPage();
  return page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.createDataChannel('control', { ordered: false, maxRetransmits: 0 });
    await pc.setLocalDescription(await pc.createOffer());
    window.__pc = pc;
    return pc.localDescription.sdp;
  });
}

async function startSharing(ctx, bridge = {}) {
  const host = await openPage(ctx, rig.ui, 'index.html', { bridge });
  await host.click('#shareBtn');
  await until(host, () => document.getElementById('status').textContent === '等待控制端', null, { what: 'the host socket to open' });
  const code = await host.textContent('#codeValue');
  assert.match(code, /^\d{9}$/);
  return { host, code };
}

describe('host signaling client', () => {
  for (const [how, halt, after] of [
    ['a manual stop', (host) => host.click('#stopBtn'), { text: '未开始', cls: 'status is-idle' }],
    ['a pause', (host) => host.evaluate(() => window.__fake.fire('service-paused', true)), { text: '已暂停', cls: 'status is-idle' }],
  ]) {
    test(`reconnects after 1, 2, 4, 8, 10, 10 … s with self-checks at attempts 3 and 8, and never after ${how}`, async (ctx) => {
      const { host, code } = await startSharing(ctx);
      const attempts = () => journal({ kind: 'http', endpoint: 'ws', status: 503 }).length;
      const selfChecks = () => journal({ kind: 'http', endpoint: 'health' }).length;
      rig.signaling.knobs.setHttp('ws', { status: 503 });
      assert.equal(rig.signaling.knobs.closeSockets({ room: code, role: 'host' }, 4000), 1);

      const delays = [1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000];
      for (let n = 1; n <= delays.length; n++) {
        const d = delays[n - 1];
        await hasLine(host, `信令连接已断开（code=${n === 1 ? 4000 : 1006}），${d / 1000} 秒后自动重连（第 ${n} 次）`);
        assert.deepEqual(await status(host), { text: '信令重连中', cls: 'status is-err' });
        const wantChecks = n >= 8 ? 2 : n >= 3 ? 1 : 0;
        await eventually(() => selfChecks() === wantChecks, { what: `${wantChecks} self-checks by attempt ${n}` });
        await ctx.clock.runFor(d - 1);
        await settle();
        assert.equal(attempts(), n - 1, `attempt ${n} opened before its ${d} ms were up`);
        await ctx.clock.runFor(1);
        await eventually(() => attempts() === n, { what: `reconnect attempt ${n}` });
      }
      assert.equal(selfChecks(), 2);
      assert.equal(await countLines(host, '正在重连信令…'), 8);

      // The self-check found the service's HTTP side up and the comparison socket failing.
      const lines = await panelLines(host);
      assert.ok(lines.some((l) => /^【自检】HTTP 正常（\d+ms）但本系统 WebSocket 连不上（code=1006），正在连公共 WS 做对照…$/.test(l)), lines.join('\n'));
      await hasLine(host, '【自检】WS 对照（公共服务，与本系统无关）：连接失败（error 事件）');
      assert.ok((await panelLines(host)).some((l) => l.startsWith('【自检】结论：程序内所有 WebSocket 都连不出去')));

      // Attempt 9 is pending; halting the session makes its timer open nothing.
      await hasLine(host, '信令连接已断开（code=1006），10 秒后自动重连（第 9 次）');
      await halt(host);
      await until(host, (s) => document.getElementById('status').textContent === s, after.text);
      await ctx.clock.runFor(60000);
      await settle(300);
      assert.equal(attempts(), 8);
      assert.equal(await countLines(host, '正在重连信令…'), 8);
      assert.deepEqual(await status(host), after);
    });
  }

  test('a controller that joins and says hello gets exactly one peer-ready; a host reconnect and a later join each invite again', async (ctx) => {
    const { host, code } = await startSharing(ctx);
    const peerReadies = () => journal({ kind: 'ws', event: 'message', dir: 'in', role: 'host', room: code, type: 'peer-ready' }).length;

    const first = await roomMember(rig.signaling, code, 'controller');
    first.send({ type: 'hello', role: 'controller' });
    await hasLine(host, '已发过 peer-ready，忽略重复触发（正常）');
    assert.equal(peerReadies(), 1);
    assert.deepEqual(first.received.filter((m) => m.type === 'peer-ready'), [{ type: 'peer-ready', role: 'host' }]);
    const lines = await panelLines(host);
    assert.ok(lines.indexOf('控制端已加入') < lines.indexOf('收到控制端打招呼'), lines.join('\n'));

    // A type the host does not know is logged and dropped.
    first.send({ type: 'bogus' });
    await hasLine(host, '未知消息类型：bogus');

    // The host's socket drops and comes back after 1 s; the first controller is still there.
    rig.signaling.knobs.closeSockets({ room: code, role: 'host' }, 4001);
    await hasLine(host, '信令连接已断开（code=4001），1 秒后自动重连（第 1 次）');
    await ctx.clock.runFor(1000);
    await until(host, () => document.getElementById('status').textContent === '等待控制端');

    // The host is not told who is already in the room: the first controller's next hello (as after
    // its own reconnect, without leaving) is invited again.
    first.send({ type: 'hello', role: 'controller' });
    await eventually(() => peerReadies() === 2, { what: 'a peer-ready for the hello after the host reconnect' });

    const second = await roomMember(rig.signaling, code, 'controller');
    second.send({ type: 'hello', role: 'controller' });
    await eventually(() => peerReadies() === 3, { what: 'a peer-ready for the controller that came after the reconnect' });
    await settle(300);
    assert.equal(peerReadies(), 3);
    await first.close();
    await second.close();
  });

  test('the host\'s own signaling lines in the file log never carry the code', async (ctx) => {
    const { host, code } = await startSharing(ctx);
    // A reconnect logs the socket again.
    rig.signaling.knobs.closeSockets({ room: code, role: 'host' }, 4001);
    await hasLine(host, '信令连接已断开（code=4001），1 秒后自动重连（第 1 次）');
    await ctx.clock.runFor(1000);
    await until(host, () => document.getElementById('status').textContent === '等待控制端');
    const signal = await fileLines(host, 'signal');
    const connected = `信令 WebSocket 已连接 ${rig.signaling.wsBase}/ws?room=******&role=host`;
    assert.deepEqual(signal, ['注册成功 accessCode=******', connected, connected]);
    const all = await host.evaluate(() => window.__fake.calls.filter((c) => c.name === 'log_from_frontend').map((c) => c.args.message));
    assert.ok(!all.some((l) => l.includes(code)), all.filter((l) => l.includes(code)).join('\n'));
  });

  test('a controller leaving resets its keys on this machine and the host waits for the next one', async (ctx) => {
    const { host, code } = await startSharing(ctx);
    const member = await roomMember(rig.signaling, code, 'controller');
    await hasLine(host, '控制端已加入');
    await member.close();
    await hasLine(host, '控制端已断开');
    assert.deepEqual(await status(host), { text: '等待控制端', cls: 'status is-busy' });
    assert.deepEqual(await host.evaluate(() => window.__fake.injected()), ['{"type":"key-reset"}']);
  });
});

describe('host session', () => {
  test('a pause and a quick resume leave one live socket: the old one\'s late close changes nothing', async (ctx) => {
    const { host, code } = await startSharing(ctx);
    await host.evaluate(() => {
      window.__fake.fire('service-paused', true);
      window.__fake.fire('service-paused', false);
    });
    await until(host, () => document.getElementById('status').textContent === '等待控制端');
    await hasLine(host, '服务暂停中，信令已断开');
    await eventually(() => journal({ kind: 'ws', event: 'open', role: 'host', room: code }).length === 2, { what: 'the resumed socket' });
    await eventually(() => journal({ kind: 'ws', event: 'close', role: 'host', room: code }).length === 1, { what: 'the paused socket\'s close' });
    await ctx.clock.runFor(30000);
    await settle(300);
    assert.equal(journal({ kind: 'ws', event: 'open', role: 'host', room: code }).length, 2);
    assert.equal(journal({ kind: 'ws', event: 'close', role: 'host', room: code }).length, 1);
    assert.equal(await countLines(host, '正在重连信令…'), 0);
    assert.deepEqual(await status(host), { text: '等待控制端', cls: 'status is-busy' });
  });

  test('the credentials answer decides the ICE servers of the connection and the notice bar', async (ctx) => {
    const stun = { urls: 'stun:127.0.0.1:3478' };
    const missing = '未获取到 TURN 凭证，已降级使用公共 STUN（127.0.0.1）。';
    const cases = [
      ['one object', { body: { iceServers: stun } }, [stun], null, '已获取 TURN 凭证，1 个 iceServer'],
      ['an empty list', { body: { iceServers: [] } }, [{ urls: 'stun:127.0.0.1:3478' }], 'TURN 凭证为空，已降级使用公共 STUN（127.0.0.1）。', null],
      ['an error status', { status: 500 }, [{ urls: 'stun:127.0.0.1:3478' }], missing, 'TURN 凭证接口返回 HTTP 500 {"error":"HTTP 500"}，降级为公共 STUN'],
      ['a body that is not JSON', { body: 'not json' }, [{ urls: 'stun:127.0.0.1:3478' }], missing, /^TURN 凭证接口请求失败（.+），降级为公共 STUN。/],
    ];
    for (const [what, knob, servers, notice, line] of cases) {
      rig.signaling.knobs.setHttp('turn-credentials', knob);
      const { host, code } = await startSharing(ctx);
      const shown = await host.evaluate(() => {
        const n = document.getElementById('notice');
        return n.classList.contains('hidden') ? null : n.textContent;
      });
      if (notice === null) assert.equal(shown, null, what);
      else assert.ok(shown?.startsWith(notice), `${what}: ${shown}`);
      const lines = await panelLines(host);
      if (line) assert.ok(lines.some((l) => (line instanceof RegExp ? line.test(l) : l === line)), `${what}:\n${lines.join('\n')}`);
      // The list is the configuration of the peer connection an offer creates.
      const member = await roomMember(rig.signaling, code, 'controller');
      member.send({ type: 'offer', sdp: await makeOffer(ctx) });
      await eventually(() => member.received.some((m) => m.type === 'answer'), { what: `${what}: the answer` });
      const used = await liveObjects(
        host,
        'RTCPeerConnection',
        'function () { return Array.from(this).filter((p) => p.signalingState !== "closed").map((p) => p.getConfiguration().iceServers.map((s) => [s.urls].flat())); }',
      );
      assert.deepEqual(used, [servers.map((s) => [s.urls].flat())], what);
      await member.close();
      await host.close();
    }
  });

  for (const [fixed, registrations] of [['true', 1], ['false', 2]]) {
    test(`with fixed codes ${fixed === 'true' ? 'on a second start reuses the code' : 'off every start registers'}; the code is stored and announced either way`, async (ctx) => {
      const registers = () => journal({ kind: 'http', endpoint: 'register' }).length;
      const bridge = { store: { useFixedCode: fixed } };
      const { host, code } = await startSharing(ctx, bridge);
      await host.click('#stopBtn');
      assert.equal(await host.textContent('#codeValue'), '尚未生成');
      await host.click('#shareBtn');
      await until(host, () => document.getElementById('status').textContent === '等待控制端');
      assert.equal(registers(), registrations);
      const second = await host.textContent('#codeValue');
      assert.equal(second === code, fixed === 'true');
      const saved = await host.evaluate(() => window.__fake.calls.filter((c) => c.name === 'save_access_code').map((c) => c.args.code));
      assert.deepEqual(saved, fixed === 'true' ? [code] : [code, second]);
      // Each registered code is announced, and the settings form shows the one in use.
      const announced = await host.evaluate(() => window.__fake.emitted.filter((e) => e.name === 'code-changed').map((e) => e.payload));
      assert.deepEqual(announced, saved);
      assert.equal(await host.textContent('#curCode'), second);
    });
  }

  test('a code reset registers a new code, announces it and starts nothing; a failed one announces nothing', async (ctx) => {
    const host = await openPage(ctx, rig.ui, 'index.html', { bridge: { accessCode: '111222333' } });
    await until(host, () => document.getElementById('codeValue').textContent === '111222333');
    await host.evaluate(() => window.__fake.fire('reset-code-request', null));
    await hasLine(host, '访问码已重置（详见上方显示）');
    const after = await host.evaluate(() => ({
      code: document.getElementById('codeValue').textContent,
      status: document.getElementById('status').textContent,
      emitted: window.__fake.emitted,
      cleared: window.__fake.calls.some((c) => c.name === 'clear_access_code'),
    }));
    assert.match(after.code, /^\d{9}$/);
    assert.notEqual(after.code, '111222333');
    assert.equal(after.status, '未开始');
    assert.deepEqual(after.emitted, [{ name: 'code-changed', payload: after.code }]);
    assert.ok(after.cleared);
    assert.equal(journal({ kind: 'ws', event: 'open', role: 'host' }).length, 0, 'a reset starts no sharing');
    assert.ok(!(await panelLines(host)).some((l) => l.includes(after.code)), 'the new code is not logged');

    rig.signaling.knobs.setHttp('register', { status: 500, times: 1 });
    await host.evaluate(() => window.__fake.fire('reset-code-request', null));
    await hasLine(host, '重置访问码失败（来自设置窗口）：注册失败：HTTP 500 {"error":"HTTP 500"}');
    assert.ok((await panelLines(host)).includes('重置访问码失败：注册失败：HTTP 500 {"error":"HTTP 500"}'));
    assert.deepEqual(await status(host), { text: '连接失败', cls: 'status is-err' });
    assert.equal((await host.evaluate(() => window.__fake.emitted)).length, 1);
  });

  // How a service can fail to finish an answer: no head at all, or a body that stops short.
  const UNFINISHED = [
    ['does not answer', { delayMs: 60000 }],
    ['stalls after the first bytes of its answer', { stall: true }],
  ];

  for (const [how, knob] of UNFINISHED) {
    test(`a credentials request that ${how} gives the public STUN fallback after 8 s and the start goes on`, async (ctx) => {
      rig.signaling.knobs.setHttp('turn-credentials', { ...knob, times: 1 });
      const host = await openPage(ctx, rig.ui, 'index.html');
      await host.click('#shareBtn');
      await until(host, () => document.getElementById('status').textContent === '获取 TURN 凭证中');
      await ctx.clock.runFor(7999);
      await settle(200);
      assert.equal((await status(host)).text, '获取 TURN 凭证中');
      await ctx.clock.runFor(1);
      await until(host, () => document.getElementById('status').textContent === '等待控制端');
      const lines = await panelLines(host);
      assert.ok(lines.includes('TURN 凭证接口请求失败（8 秒内没有收到完整响应），降级为公共 STUN。若信令也连不上，请检查 ui/config.js 里的 SIGNALING_BASE。'), lines.join('\n'));
      const notice = await host.evaluate(() => ({ text: document.getElementById('notice').textContent, shown: !document.getElementById('notice').classList.contains('hidden') }));
      assert.ok(notice.shown);
      assert.ok(notice.text.startsWith('未获取到 TURN 凭证，已降级使用公共 STUN（127.0.0.1）。同一局域网 / 普通 NAT 下仍可建连；'), notice.text);
      await eventually(() => journal({ kind: 'http-cut', endpoint: 'turn-credentials' }).length === 1, { what: 'the request let go' });
    });
  }

  for (const [how, knob] of UNFINISHED) {
    test(`a register that ${how} fails the start after 8 s; stop ends a start still waiting on it`, async (ctx) => {
      const buttons = (page) =>
        page.evaluate(() => ({ share: !document.getElementById('shareBtn').disabled, stop: !document.getElementById('stopBtn').disabled }));
      rig.signaling.knobs.setHttp('register', { ...knob, times: 2 });
      const host = await openPage(ctx, rig.ui, 'index.html');
      await host.click('#shareBtn');
      await until(host, () => document.getElementById('status').textContent === '注册中', null, { what: 'the register request' });
      assert.deepEqual(await buttons(host), { share: false, stop: true });
      await ctx.clock.runFor(7999);
      await settle(200);
      assert.equal((await status(host)).text, '注册中');
      await ctx.clock.runFor(1);
      await hasLine(host, '启动失败：注册失败：8 秒内没有收到完整响应');
      assert.deepEqual(await status(host), { text: '连接失败', cls: 'status is-err' });
      assert.deepEqual(await buttons(host), { share: true, stop: false });
      await eventually(() => journal({ kind: 'http-cut', endpoint: 'register' }).length === 1, { what: 'the request let go' });

      // The second request hangs too; stop lets go of it.
      await host.click('#shareBtn');
      await until(host, () => document.getElementById('status').textContent === '注册中', null, { what: 'the second register request' });
      await host.click('#stopBtn');
      assert.deepEqual(await status(host), { text: '未开始', cls: 'status is-idle' });
      assert.deepEqual(await buttons(host), { share: true, stop: false });
      await ctx.clock.runFor(8000);
      await settle(200);
      assert.deepEqual(await status(host), { text: '未开始', cls: 'status is-idle' }, 'the abandoned start stays abandoned');
      assert.equal((await panelLines(host)).filter((l) => l.startsWith('启动失败')).length, 1, 'no failure of the abandoned start');
      await eventually(() => journal({ kind: 'http-cut', endpoint: 'register' }).length === 2, { what: 'the abandoned request let go' });

      // The service answers again: sharing starts.
      await host.click('#shareBtn');
      await until(host, () => document.getElementById('status').textContent === '等待控制端', null, { what: 'sharing after the service answers' });
    });
  }

  test('credentials are fetched again for a new connection once their stated lifetime is over', async (ctx) => {
    const servers = [{ urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' }];
    rig.signaling.knobs.setHttp('turn-credentials', { body: { iceServers: servers, ttl: 60 } });
    const { host, code } = await startSharing(ctx);
    const fetches = () => journal({ kind: 'http', endpoint: 'turn-credentials' }).length;
    const connect = async () => {
      const member = await roomMember(rig.signaling, code, 'controller');
      member.send({ type: 'offer', sdp: await makeOffer(ctx) });
      await eventually(() => member.received.some((m) => m.type === 'answer'), { what: 'an answer' });
      await member.close();
      await until(host, () => document.getElementById('status').textContent === '等待控制端');
    };
    assert.equal(fetches(), 1);
    await connect();
    assert.equal(fetches(), 1, 'credentials within their lifetime are used as they are');
    await ctx.clock.runFor(60000);
    await connect();
    assert.equal(fetches(), 2, 'expired credentials are fetched again');
    await connect();
    assert.equal(fetches(), 2, 'the new ones serve the next connection');
  });

  test('capture stopping on its own while sharing ends the session cleanly; after a stop it is only noted', async (ctx) => {
    const { host, code } = await startSharing(ctx);
    assert.ok(await host.evaluate(() => window.__fake.endCapture()));
    await until(host, () => document.getElementById('status').textContent === '采集失败');
    assert.deepEqual(await status(host), { text: '采集失败', cls: 'status is-err' });
    await hasLine(host, '采集失败：屏幕采集意外停止');
    await eventually(() => journal({ kind: 'ws', event: 'close', role: 'host', room: code }).length === 1, { what: 'the host to leave the room' });
    assert.deepEqual(
      await host.evaluate(() => [document.getElementById('shareBtn').disabled, document.getElementById('stopBtn').disabled, document.getElementById('codeValue').textContent]),
      [false, true, '尚未生成'],
    );
    // The flag is cleared, as with every stop.
    assert.ok(await host.evaluate(() => window.__fake.calls.some((c) => c.name === 'set_paused' && c.args.paused === false)));

    await host.click('#shareBtn');
    await until(host, () => document.getElementById('status').textContent === '等待控制端');
    const noted = await countLines(host, '本机屏幕采集已停止');
    await host.click('#stopBtn');
    // The stopped capture's own end comes after the stop.
    await eventually(async () => (await countLines(host, '本机屏幕采集已停止')) === noted + 1, { what: 'the end of the stopped capture' });
    await settle(200);
    assert.deepEqual(await status(host), { text: '未开始', cls: 'status is-idle' });
  });
});

describe('confirm-on-connect', () => {
  const dialog = (host) =>
    host.evaluate(() => ({
      shown: !document.getElementById('connConfirm').classList.contains('hidden'),
      countdown: document.getElementById('connCountdown').textContent,
    }));

  // How often the page asked for its window to come forward.
  const windowShows = (host) => host.evaluate(() => window.__fake.windowOps.filter((o) => o.name === 'window:show').length);

  async function offerUnderConfirm(ctx, bridge = {}) {
    const { host, code } = await startSharing(ctx, { ...bridge, store: { confirmOnConnect: 'true' } });
    const member = await roomMember(rig.signaling, code, 'controller');
    const sdp = await makeOffer(ctx);
    member.send({ type: 'offer', sdp });
    await until(host, () => !document.getElementById('connConfirm').classList.contains('hidden'), null, { what: 'the dialog' });
    assert.deepEqual(await dialog(host), { shown: true, countdown: '30 秒后自动拒绝' });
    assert.deepEqual(await status(host), { text: '等待本机确认', cls: 'status is-busy' });
    await until(host, () => window.__fake.windowOps.some((o) => o.name === 'window:show'), null, { what: 'the window brought forward' });
    assert.equal(await windowShows(host), 1);
    const answers = () => journal({ kind: 'ws', event: 'message', dir: 'in', role: 'host', room: code, type: 'answer' }).length;
    return { host, code, member, sdp, answers };
  }

  test('allow answers the offer; the approval holds until that controller leaves', async (ctx) => {
    const { host, code, member, answers } = await offerUnderConfirm(ctx);
    await host.click('#connAllow');
    await hasLine(host, '本机已允许本次连接');
    await eventually(() => answers() === 1, { what: 'the answer' });
    assert.equal((await dialog(host)).shown, false);
    assert.ok(member.received.some((m) => m.type === 'answer' && /^v=0/.test(m.sdp)));

    await member.close();
    await hasLine(host, '控制端已断开');
    const next = await roomMember(rig.signaling, code, 'controller');
    next.send({ type: 'offer', sdp: await makeOffer(ctx) });
    await until(host, () => !document.getElementById('connConfirm').classList.contains('hidden'), null, {
      what: 'the dialog for the next controller',
    });
    assert.equal(answers(), 1);
    await next.close();
  });

  // What ends the allowed connection without the controller leaving the room.
  const interruptions = [
    [
      'a pause and a resume',
      async (ctx, host) => {
        await host.evaluate(() => window.__fake.fire('service-paused', true));
        await until(host, () => document.getElementById('status').textContent === '已暂停', null, { what: 'paused' });
        await host.evaluate(() => window.__fake.fire('service-paused', false));
      },
    ],
    [
      "the host's signaling socket dropping and coming back",
      async (ctx, host, code) => {
        rig.signaling.knobs.closeSockets({ room: code, role: 'host' }, 4001);
        await hasLine(host, '信令连接已断开（code=4001），1 秒后自动重连（第 1 次）');
        await ctx.clock.runFor(1000);
      },
    ],
  ];
  for (const [how, interrupt] of interruptions) {
    test(`an approval ends with its connection: after ${how} the next offer is asked for again`, async (ctx) => {
      const { host, code, member, answers } = await offerUnderConfirm(ctx);
      await host.click('#connAllow');
      await eventually(() => answers() === 1, { what: 'the answer' });
      await interrupt(ctx, host, code);
      await until(host, () => document.getElementById('status').textContent === '等待控制端', null, { what: 'the host back' });
      // Whoever comes with the code now, the allowed controller's own next offer included.
      member.send({ type: 'offer', sdp: await makeOffer(ctx) });
      await until(host, () => !document.getElementById('connConfirm').classList.contains('hidden'), null, {
        what: `the dialog after ${how}`,
      });
      await settle(300);
      assert.equal(answers(), 1);
      assert.equal(await countLines(host, '本机已允许本次连接'), 1);
      await member.close();
    });
  }

  test('the controller leaving withdraws the open dialog; an Allow click afterwards admits nobody', async (ctx) => {
    const { host, code, member, answers } = await offerUnderConfirm(ctx);
    await member.close();
    await hasLine(host, '控制端已断开');
    await until(host, () => document.getElementById('connConfirm').classList.contains('hidden'), null, { what: 'the dialog withdrawn' });
    assert.deepEqual(await status(host), { text: '等待控制端', cls: 'status is-busy' });
    // A click that was already on its way.
    await host.evaluate(() => document.getElementById('connAllow').click());
    await settle(300);
    assert.equal(answers(), 0);
    assert.equal(await countLines(host, '本机已允许本次连接'), 0);

    // The next controller is asked again.
    const next = await roomMember(rig.signaling, code, 'controller');
    next.send({ type: 'offer', sdp: await makeOffer(ctx) });
    await until(host, () => !document.getElementById('connConfirm').classList.contains('hidden'), null, { what: 'the dialog for the next controller' });
    await settle(300);
    assert.equal(answers(), 0);
    await next.close();
  });

  test('an allowed controller\'s next offer (its recovery) is answered without asking again', async (ctx) => {
    const { host, member, answers } = await offerUnderConfirm(ctx);
    await host.click('#connAllow');
    await eventually(() => answers() === 1, { what: 'the first answer' });
    // The viewer's recovery: a new peer connection of its own, offered in the same session.
    const dialogs = await host.evaluate(() => {
      window.__shown = 0;
      const box = document.getElementById('connConfirm');
      new MutationObserver(() => {
        if (!box.classList.contains('hidden')) window.__shown += 1;
      }).observe(box, { attributes: true, attributeFilter: ['class'] });
      return window.__shown;
    });
    assert.equal(dialogs, 0);
    member.send({ type: 'offer', sdp: await makeOffer(ctx) });
    await eventually(() => answers() === 2, { what: 'the answer to the recovery offer' });
    assert.equal(await host.evaluate(() => window.__shown), 0, 'no dialog for the recovery offer');
    assert.equal(await countLines(host, '本机已允许本次连接'), 1);
    assert.equal(await windowShows(host), 1, 'the window brought forward for the recovery offer');
    await member.close();
  });

  test('refuse sends nothing and the host waits again', async (ctx) => {
    const { host, member, answers } = await offerUnderConfirm(ctx);
    await host.click('#connReject');
    await hasLine(host, '本机拒绝了本次连接请求');
    assert.deepEqual(await status(host), { text: '等待控制端', cls: 'status is-busy' });
    assert.equal((await dialog(host)).shown, false);
    await settle(300);
    assert.equal(answers(), 0);
    // The buttons are detached with the decision.
    await host.evaluate(() => document.getElementById('connAllow').click());
    await settle(300);
    assert.equal(answers(), 0);
    await member.close();
  });

  test('no answer within 30 s refuses; an offer arriving meanwhile shares the same dialog', async (ctx) => {
    const { host, member, sdp, answers } = await offerUnderConfirm(ctx);
    await ctx.clock.runFor(10000);
    assert.deepEqual(await dialog(host), { shown: true, countdown: '20 秒后自动拒绝' });
    member.send({ type: 'offer', sdp });
    await settle(300);
    await ctx.clock.runFor(19999);
    assert.deepEqual(await dialog(host), { shown: true, countdown: '1 秒后自动拒绝' });
    await ctx.clock.runFor(1);
    await until(host, () => document.getElementById('connConfirm').classList.contains('hidden'));
    await eventually(async () => (await countLines(host, '本机拒绝了本次连接请求')) === 2, { what: 'both offers refused' });
    assert.deepEqual(await status(host), { text: '等待控制端', cls: 'status is-busy' });
    await settle(300);
    assert.equal(answers(), 0);
    assert.equal(await windowShows(host), 1, 'one dialog, one call to bring the window forward');
    await member.close();
  });

  test('a window that cannot come forward still gets its dialog, and Allow answers', async (ctx) => {
    const { host, member, answers } = await offerUnderConfirm(ctx, { fail: { 'window:show': 'the window is gone' } });
    await host.click('#connAllow');
    await eventually(() => answers() === 1, { what: 'the answer' });
    await hasLine(host, '本机已允许本次连接');
    await member.close();
  });

  test('with confirmation off the offer is answered and the window stays where it is', async (ctx) => {
    const { host, code } = await startSharing(ctx, { store: { confirmOnConnect: 'false' } });
    const member = await roomMember(rig.signaling, code, 'controller');
    member.send({ type: 'offer', sdp: await makeOffer(ctx) });
    await eventually(() => member.received.some((m) => m.type === 'answer'), { what: 'the answer' });
    await settle(300);
    assert.equal(await windowShows(host), 0);
    await member.close();
  });

  test('without the dialog in the page the offer is refused (fail-closed)', async (ctx) => {
    const { host, code } = await startSharing(ctx, { store: { confirmOnConnect: 'true' } });
    await host.evaluate(() => document.getElementById('connConfirm').remove());
    const member = await roomMember(rig.signaling, code, 'controller');
    member.send({ type: 'offer', sdp: await makeOffer(ctx) });
    await hasLine(host, '未找到确认弹窗的 DOM，按安全策略拒绝本次连接（fail-closed）');
    await hasLine(host, '本机拒绝了本次连接请求');
    await settle(300);
    assert.equal(journal({ kind: 'ws', event: 'message', dir: 'in', role: 'host', room: code, type: 'answer' }).length, 0);
    assert.equal(await windowShows(host), 0, 'no dialog, nothing to bring forward');
    await member.close();
  });
});
