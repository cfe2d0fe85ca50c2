// The signaling socket life shared by the two pages, over real loopback sockets (the `ws`
// client stands in for the browser's WebSocket class) with its timers in virtual time.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket, { WebSocketServer } from 'ws';

import { virtualTime } from './lib/virtual-time.mjs';

import * as SC from '../../ui/signal-client.js';

async function until(pred, what) {
  const deadline = Date.now() + 5000;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

// A socket client whose every callback is written to `events`; `received` holds what the
// server got, per connection in connection order.
function setup(server, extra = {}) {
  const clock = virtualTime();
  const events = [];
  const lines = [];
  const client = SC.createSocket({
    WebSocket,
    timers: clock.timers,
    now: clock.now,
    log: (text, kind) => lines.push(kind ? `${kind}: ${text}` : text),
    onOpen: (url) => events.push(['open', url]),
    onMessage: (data) => events.push(['message', String(data)]),
    onError: (why) => events.push(['error', why]),
    onClose: (code, why) => events.push(['close', code, why]),
    onCreateFailed: () => events.push(['create-failed']),
    onReconnectScheduled: (n, code) => events.push(['scheduled', n, code, clock.now()]),
    onReconnectDue: (n) => events.push(['due', n, clock.now()]),
    ...extra,
  });
  return { clock, events, lines, client, url: (room) => `${server.base}/ws?room=${room}&role=host` };
}

const server = { base: '', wss: null, conns: [] };

before(async () => {
  server.wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((r) => server.wss.once('listening', r));
  server.base = `ws://127.0.0.1:${server.wss.address().port}`;
  server.wss.on('connection', (sock, req) => {
    const conn = { sock, url: req.url, got: [] };
    sock.on('message', (data) => conn.got.push(JSON.parse(String(data))));
    server.conns.push(conn);
  });
});

after(() => {
  for (const c of server.conns) c.sock.terminate();
  return new Promise((r) => server.wss.close(r));
});

const opened = (s, n) => until(() => s.events.filter((e) => e[0] === 'open').length === n, `${n} openings`);
const kinds = (s) => s.events.map((e) => e[0]);

describe('signal socket', () => {
  test('a replaced socket reports nothing more; a released one reports its close with the reason', async () => {
    // Client sockets whose message events can be held back, as a busy page's are.
    const sockets = [];
    const held = [];
    class HoldingSocket extends WebSocket {
      constructor(...args) {
        super(...args);
        this.holding = false;
        sockets.push(this);
      }
      get onmessage() {
        return super.onmessage;
      }
      set onmessage(fn) {
        super.onmessage = (ev) => (this.holding ? held.push(() => fn(ev)) : fn(ev));
      }
    }
    const s = setup(server, { WebSocket: HoldingSocket });
    s.client.open(s.url('111111111'));
    await opened(s, 1);
    const first = server.conns.at(-1);
    // A message that came in on the first socket before it was replaced and reaches the client's
    // handler only afterwards: it must not count.
    sockets[0].holding = true;
    first.sock.send('{"type":"late"}');
    await until(() => held.length === 1, 'the late message at the first socket');
    s.client.open(s.url('222222222'));
    await opened(s, 2);
    const second = server.conns.at(-1);
    for (const deliver of held.splice(0)) deliver();
    second.sock.send('{"type":"pong"}');
    await until(() => s.events.some((e) => e[0] === 'message'), 'the second socket\'s message');
    s.client.release('stop');
    assert.equal(s.client.isOpen(), false, 'a released socket is no longer the current one');
    await until(() => s.events.some((e) => e[0] === 'close'), 'the released socket\'s close');
    await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(s.events, [
      ['open', s.url('111111111')],
      ['open', s.url('222222222')],
      ['message', '{"type":"pong"}'],
      ['close', 1005, 'stop'],
    ]);
    assert.deepEqual(s.lines, [
      '连接信令：ws://127.0.0.1:' + server.wss.address().port + '/ws?room=******&role=host',
      '连接信令：ws://127.0.0.1:' + server.wss.address().port + '/ws?room=******&role=host',
    ]);
    assert.deepEqual([first.url, second.url], ['/ws?room=111111111&role=host', '/ws?room=222222222&role=host']);
  });

  test('the current socket closing is forgotten before onClose; messages go only while open, and send says whether one went', async () => {
    const s = setup(server);
    assert.equal(s.client.send({ type: 'dropped' }), false); // no socket yet
    s.client.open(s.url('333333333'));
    assert.equal(s.client.send({ type: 'dropped' }), false); // still connecting
    await opened(s, 1);
    const conn = server.conns.at(-1);
    assert.equal(s.client.send({ type: 'hello' }), true);
    await until(() => conn.got.length === 1, 'the hello');
    conn.sock.close(4001);
    await until(() => kinds(s).includes('close'), 'the close');
    assert.deepEqual(s.events.at(-1), ['close', 4001, null]);
    assert.equal(s.client.isOpen(), false);
    assert.equal(s.client.send({ type: 'dropped' }), false);
    await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(conn.got, [{ type: 'hello' }]);
  });

  test('heartbeat: a ping every 15 s from its start; stopping it stops the pings', async () => {
    const s = setup(server);
    s.client.open(s.url('444444444'));
    await opened(s, 1);
    const conn = server.conns.at(-1);
    s.client.startHeartbeat();
    s.clock.advance(14999);
    s.clock.advance(1);
    s.clock.advance(15000);
    await until(() => conn.got.length === 2, 'two pings');
    s.client.stopHeartbeat();
    s.clock.advance(60000);
    await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(conn.got, [{ type: 'ping' }, { type: 'ping' }]);
    assert.equal(s.clock.pendingTimers(), 0);
    s.client.release();
  });

  test('pong watchdog: silence past the limit closes the socket on a tick; a pong postpones it', async () => {
    const s = setup(server, { pongTimeoutMs: 40000, pongTickMs: 5000 });
    s.client.open(s.url('555555555'));
    await opened(s, 1);
    s.client.startPongWatchdog();
    s.clock.advance(20000);
    s.client.notePong(); // at 20 s: the socket may stay silent until past 60 s
    s.clock.advance(40000);
    assert.equal(s.lines.length, 1, 'no verdict at 60 s');
    s.clock.advance(5000);
    assert.deepEqual(s.lines.slice(1), ['心跳 pong 超时，主动重连信令']);
    await until(() => kinds(s).includes('close'), 'the close');
    assert.deepEqual(s.events.at(-1).slice(2), [null], 'the ordinary close path');
    s.client.stopPongWatchdog();
    assert.equal(s.clock.pendingTimers(), 0);
  });

  test('backoff: 1, 2, 4, 8, 10 s with the attempt number; an opening or a reset starts again at 1', async () => {
    const s = setup(server);
    for (let n = 1; n <= 6; n++) {
      s.client.scheduleReconnect(1006);
      s.clock.advance(10000);
    }
    const due = s.events.filter((e) => e[0] === 'due').map((e) => e.slice(1));
    assert.deepEqual(due, [[1, 1000], [2, 12000], [3, 24000], [4, 38000], [5, 50000], [6, 60000]]);
    assert.equal(s.lines[2], 'warn: 信令连接已断开（code=1006），4 秒后自动重连（第 3 次）');
    // A new schedule replaces a pending one; clearReconnect cancels it.
    s.client.scheduleReconnect(1001);
    s.client.clearReconnect();
    s.clock.advance(60000);
    assert.equal(s.events.filter((e) => e[0] === 'due').length, 6);
    assert.equal(s.client.attempts(), 7);
    s.client.resetAttempts();
    s.client.scheduleReconnect(1001);
    assert.deepEqual(s.events.at(-1), ['scheduled', 1, 1001, 120000]);
    s.client.open(s.url('666666666'));
    await opened(s, 1);
    assert.equal(s.client.attempts(), 0, 'an opening resets the count');
    s.client.stopTimers();
    assert.equal(s.clock.pendingTimers(), 0);
    s.client.release();
  });

  test('a socket that cannot be created is reported and leaves no current socket', () => {
    const s = setup(server);
    s.client.open('not a socket address');
    assert.deepEqual(s.events, [['create-failed']]);
    assert.equal(s.client.isOpen(), false);
  });
});
