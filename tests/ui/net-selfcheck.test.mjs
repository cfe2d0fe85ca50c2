// The host's network self-check against a fake fetch and WebSocket in virtual time: each way the
// two probes can end gives its own verdict, exactly once, and leaves no timer or socket behind.
// Its HTTP probe also goes to the local signaling service over real sockets, there to be seen
// letting go of an answer that does not finish.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { startSignaling } from '../../tools/signaling/server.mjs';
import { createNetSelfCheck, HEALTH_REQUEST_TIMEOUT_MS, PROBE_TIMEOUT_MS } from '../../ui/net-selfcheck.js';
import { virtualTime } from './lib/virtual-time.mjs';

const settle = () => new Promise((r) => setImmediate(r));

const REPAIR = ['err', '【自检】修复：① 完全退出程序（包括托盘图标），修复 WebView2 运行环境后重新打开程序；② 若仍无效，请重启电脑。'];
const DOWN = (first) => [['err', first], REPAIR];
const HTTP_FINE = ['warn', '【自检】HTTP 正常（120ms）但本系统 WebSocket 连不上（code=1006），正在连公共 WS 做对照…'];
const WS_FINE = ['err', '【自检】结论：程序内 WebSocket 能力正常，只有本系统的 WS 失败 → 问题特定于对本系统服务器的 WS 连接（请把这两行日志截图发给技术支持）'];
const WS_BLOCKED = ['err', '【自检】结论：程序内所有 WebSocket 都连不出去 → WebView2 的 WS 被环境级拦截。修复：重启电脑后重试；若重启后仍失败，请把本日志截图发给技术支持'];
const echo = (text) => ['warn', `【自检】WS 对照（公共服务，与本系统无关）：${text}`];

// `signalBase`: a real service's (the page's own fetch is used); else a fake fetch answers.
function harness({ socketThrows = false, signalBase } = {}) {
  const vt = virtualTime();
  const lines = [];
  const requests = [];
  const sockets = [];
  class FakeSocket {
    constructor(url) {
      if (socketThrows) throw new Error('bad url');
      this.url = url;
      this.closed = false;
      sockets.push(this);
    }
    close() {
      this.closed = true;
    }
  }
  const check = createNetSelfCheck({
    log: (text, kind) => lines.push([kind, text]),
    signalBase: signalBase || 'http://sig.test/api/signal',
    echoBase: 'ws://echo.test',
    fetch: signalBase ? undefined : (url) => new Promise((resolve, reject) => requests.push({ url, resolve, reject })),
    WebSocket: FakeSocket,
    timers: vt.timers,
    now: vt.now,
  });
  return { vt, lines, requests, sockets, check };
}

// The HTTP probe answers fine after 120 ms; the comparison socket then exists.
async function httpFine(h) {
  h.vt.advance(120);
  h.requests[0].resolve({ ok: true, status: 200 });
  await settle();
}

// Every event the socket can still fire after the verdict; none may log again.
function lateSocketEvents(handlers) {
  handlers.onopen?.();
  handlers.onerror?.();
  handlers.onclose?.({ code: 1006 });
}

const cases = [
  {
    name: 'no HTTP answer within the limit: the network is down; the late answer changes nothing',
    async run(h) {
      h.vt.advance(PROBE_TIMEOUT_MS);
      h.requests[0].resolve({ ok: true, status: 200 });
      await settle();
    },
    want: DOWN('【自检】HTTP 探测超时（>6s）→ 程序内网络整体不可达。'),
  },
  {
    name: 'HTTP refused: the network is down',
    async run(h) {
      h.requests[0].reject(new Error('net::ERR_CONNECTION_REFUSED'));
      await settle();
    },
    want: DOWN('【自检】HTTP 也不通（net::ERR_CONNECTION_REFUSED）→ 程序内网络整体不可达。'),
  },
  {
    name: 'HTTP answers 503: the service is there but unwell; no comparison',
    async run(h) {
      h.requests[0].resolve({ ok: false, status: 503 });
      await settle();
    },
    want: [['warn', '【自检】HTTP 503，服务端可达但响应异常，稍后继续重连。']],
  },
  {
    name: 'the comparison socket opens: only our WebSocket fails',
    async run(h) {
      await httpFine(h);
      h.vt.advance(300);
      h.sockets[0].onopen();
    },
    want: [HTTP_FINE, echo('连接成功（300ms 内握手通过）'), WS_FINE],
  },
  {
    name: 'the comparison socket errs: every WebSocket is blocked',
    async run(h) {
      await httpFine(h);
      h.sockets[0].onerror();
    },
    want: [HTTP_FINE, echo('连接失败（error 事件）'), WS_BLOCKED],
  },
  {
    name: 'the comparison socket closes with a code: every WebSocket is blocked',
    async run(h) {
      await httpFine(h);
      h.sockets[0].onclose({ code: 1015 });
    },
    want: [HTTP_FINE, echo('连接失败（code=1015）'), WS_BLOCKED],
  },
  {
    name: 'the comparison socket says nothing within the limit: every WebSocket is blocked',
    async run(h) {
      await httpFine(h);
      h.vt.advance(PROBE_TIMEOUT_MS - 1);
      assert.deepEqual(h.lines, [HTTP_FINE], 'no verdict before the limit');
      h.vt.advance(1);
    },
    want: [HTTP_FINE, echo('超时（6 秒无响应）'), WS_BLOCKED],
  },
  {
    name: 'the comparison socket cannot be made: every WebSocket is blocked',
    options: { socketThrows: true },
    async run(h) {
      await httpFine(h);
    },
    want: [HTTP_FINE, echo('创建失败（bad url）'), WS_BLOCKED],
  },
];

for (const c of cases) {
  test(c.name, async () => {
    const h = harness(c.options);
    h.check.probe(1006);
    assert.deepEqual(h.requests.map((r) => r.url), ['http://sig.test/api/signal/health']);
    await c.run(h);
    assert.deepEqual(h.lines, c.want);
    // The verdict is final: no timer is left to speak again, and the socket is let go.
    assert.equal(h.vt.pendingTimers(), 0, 'a timer outlived the verdict');
    for (const s of h.sockets) {
      assert.equal(s.url, 'ws://echo.test/raw');
      assert.equal(s.closed, true, 'the comparison socket stays open');
      assert.deepEqual([s.onopen, s.onerror, s.onclose], [null, null, null]);
    }
    const wantSockets = c.want.includes(HTTP_FINE) && !c.options?.socketThrows ? 1 : 0;
    assert.equal(h.sockets.length, wantSockets);
    h.vt.advance(10 * PROBE_TIMEOUT_MS);
    await settle();
    assert.deepEqual(h.lines, c.want, 'a second verdict');
  });
}

test('events the comparison socket fires after its verdict say nothing more', async () => {
  const h = harness();
  h.check.probe(4000);
  await httpFine(h);
  const handlers = { ...h.sockets[0] };
  handlers.onopen();
  lateSocketEvents(handlers);
  assert.equal(h.lines.filter((l) => l[1].startsWith('【自检】WS 对照')).length, 1, JSON.stringify(h.lines));
  assert.equal(h.lines.filter((l) => l[1].startsWith('【自检】结论')).length, 1);
});

test('a health answer that stops short ends its request: at once when its status is in, else after the probe\'s own verdict', async (t) => {
  const svc = await startSignaling();
  t.after(() => svc.close());
  const cut = (since) => svc.journal.waitFor({ kind: 'http-cut', endpoint: 'health' }, { since, timeoutMs: 5000 });
  // [knob, what happens before the request is let go, the verdict so far]
  const cases = [
    [{ stall: true }, () => {}, [[HTTP_FINE[0], HTTP_FINE[1].replace('120ms', '0ms')]]],
    [{ delayMs: 60000 }, async (h) => {
      h.vt.advance(PROBE_TIMEOUT_MS);
      assert.equal(h.vt.pendingTimers(), 1, 'the request is let go after the verdict, not with it');
      h.vt.advance(HEALTH_REQUEST_TIMEOUT_MS - PROBE_TIMEOUT_MS);
    }, DOWN('【自检】HTTP 探测超时（>6s）→ 程序内网络整体不可达。')],
  ];
  for (const [knob, run, want] of cases) {
    const since = svc.journal.last;
    svc.knobs.setHttp('health', knob);
    const h = harness({ signalBase: svc.base });
    h.check.probe(1006);
    await run(h);
    await cut(since);
    assert.deepEqual(h.lines, want, JSON.stringify(knob));
    await settle();
    assert.equal(h.vt.pendingTimers(), knob.stall ? 1 : 0, 'only the comparison socket\'s timer may be left');
    svc.knobs.setHttp('health', null);
  }
});
