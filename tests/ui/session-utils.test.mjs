import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { virtualTime } from './lib/virtual-time.mjs';

import * as S from '../../ui/session-utils.js';

describe('signaling addresses', () => {
  test('toWsBase replaces only the first "http"', () => {
    const cases = [
      ['https://sig.example.com/api/signal', 'wss://sig.example.com/api/signal'],
      ['http://127.0.0.1:8787/api/signal', 'ws://127.0.0.1:8787/api/signal'],
      ['https://http.example.com/http/api/signal', 'wss://http.example.com/http/api/signal'],
      ['wss://already.example.com/api/signal', 'wss://already.example.com/api/signal'],
    ];
    for (const [base, want] of cases) assert.equal(S.toWsBase(base), want, base);
  });

  test('socket address appends room and role, the code URI-encoded', () => {
    assert.equal(
      S.signalSocketUrl('https://sig.example.com/api/signal', '123456789', 'host'),
      'wss://sig.example.com/api/signal/ws?room=123456789&role=host',
    );
    assert.equal(
      S.signalSocketUrl('http://127.0.0.1:8787/api/signal', '12 3&x=4', 'controller'),
      'ws://127.0.0.1:8787/api/signal/ws?room=12%203%26x%3D4&role=controller',
    );
  });

  test('maskRoom hides the room value up to the next "&" and nothing else', () => {
    const cases = [
      ['wss://s/api/signal/ws?room=123456789&role=host', 'wss://s/api/signal/ws?room=******&role=host'],
      ['ws://s/ws?role=controller&room=987654321', 'ws://s/ws?role=controller&room=******'],
      ['ws://s/ws?room=&role=host', 'ws://s/ws?room=******&role=host'],
      ['ws://s/ws?role=host', 'ws://s/ws?role=host'],
    ];
    for (const [url, want] of cases) assert.equal(S.maskRoom(url), want, url);
  });
});

describe('reconnect schedule', () => {
  test('delays are 1, 2, 4, 8 s and then 10 s for ever', () => {
    const delays = Array.from({ length: 12 }, (_, i) => S.reconnectDelay(i + 1));
    assert.deepEqual(delays, [1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000]);
    assert.equal(S.reconnectDelay(60), 10000);
  });

  test('the controller gives up after 95 s of delays (11 reopenings, the 12th timer ends it)', () => {
    let sum = 0;
    for (let n = 1; n <= 11; n++) sum += S.reconnectDelay(n);
    assert.equal(sum, 85000);
    assert.equal(sum + S.reconnectDelay(12), 95000);
  });

  test('the self-check runs beside attempts 3, 8, 13, 18 and no others', () => {
    const due = [];
    for (let n = 1; n <= 30; n++) if (S.selfCheckDue(n)) due.push(n);
    assert.deepEqual(due, [3, 8, 13, 18, 23, 28]);
  });
});

describe('ICE server list', () => {
  const fallback = S.fallbackIce('stun.example.net');

  test('the fallback is one STUN server on port 3478 without credentials', () => {
    assert.deepEqual(fallback, [{ urls: 'stun:stun.example.net:3478' }]);
  });

  test('answers are normalised; missing, odd and empty values give the fallback', () => {
    const turn = { urls: ['turn:t.example.net:3478'], username: 'u', credential: 'c' };
    const stun = { urls: 'stun:s.example.net:3478' };
    const cases = [
      ['one object', turn, [turn], 'ok'],
      ['an array', [turn, stun], [turn, stun], 'ok'],
      ['empty array', [], fallback, 'empty'],
      ['absent', undefined, fallback, 'missing'],
      ['null', null, fallback, 'missing'],
      ['a string', 'turn:x', fallback, 'missing'],
      ['a number', 42, fallback, 'missing'],
    ];
    for (const [what, value, servers, kind] of cases) {
      const got = S.normalizeIceServers(value, fallback);
      assert.deepEqual(got, { servers, kind }, what);
    }
  });

  test('a credentials body: JSON with an object, an array or nothing usable; bad JSON falls back', () => {
    const turn = { urls: 'turn:t.example.net:3478', username: 'u', credential: 'c' };
    const cases = [
      ['object', JSON.stringify({ iceServers: turn, ttl: 600 }), [turn], 'ok'],
      ['array', JSON.stringify({ iceServers: [turn, turn] }), [turn, turn], 'ok'],
      ['empty', JSON.stringify({ iceServers: [] }), fallback, 'empty'],
      ['no field', JSON.stringify({ servers: [turn] }), fallback, 'missing'],
      ['JSON null', 'null', fallback, 'missing'],
      ['bad JSON', '{"iceServers": [', fallback, 'bad-json'],
      ['HTML error page', '<html>502</html>', fallback, 'bad-json'],
    ];
    for (const [what, body, servers, kind] of cases) {
      const got = S.iceServersFromBody(body, fallback);
      assert.deepEqual([got.servers, got.kind], [servers, kind], what);
      if (kind === 'bad-json') assert.ok(got.error.length > 0, what);
    }
    assert.equal(S.iceServersFromBody(JSON.stringify({ iceServers: turn, ttl: 600 }), fallback).answer.ttl, 600);
  });

  test('the returned list is a copy', () => {
    const input = [{ urls: 'stun:a:3478' }];
    const got = S.normalizeIceServers(input, fallback);
    got.servers.push({ urls: 'stun:b:3478' });
    assert.equal(input.length, 1);
    const fb = S.normalizeIceServers([], fallback);
    fb.servers.push({ urls: 'stun:c:3478' });
    assert.equal(fallback.length, 1);
  });

  test('credential lifetime is the stated ttl, else ten minutes', () => {
    const cases = [
      [{ ttl: 3600 }, 3600000],
      [{ ttl: '120' }, 120000],
      [{ ttl: 0 }, 600000],
      [{ ttl: -5 }, 600000],
      [{ ttl: 'soon' }, 600000],
      [{}, 600000],
      [null, 600000],
    ];
    for (const [answer, want] of cases) assert.equal(S.iceLifetimeMs(answer), want, JSON.stringify(answer));
  });
});

describe('page values', () => {
  test('adaptive bitrate tiers follow the RTT', () => {
    const cases = [
      [0, 16000000, 16000000],
      [29, 16000000, 16000000],
      [30, 16000000, 4000000],
      [100, 16000000, 4000000],
      [101, 16000000, 2500000],
      [100, 3000000, 3000000],
      [500, 2000000, 2000000],
    ];
    for (const [rtt, max, want] of cases) assert.equal(S.adaptiveCapForRtt(rtt, max), want, `${rtt}/${max}`);
  });

  test('HUD quality needs both RTT and frame rate', () => {
    const cases = [
      [49, 20, 'good'],
      [50, 20, 'fair'],
      [49, 19, 'fair'],
      [149, 10, 'fair'],
      [150, 30, 'poor'],
      [10, 9, 'poor'],
      [null, 60, 'poor'],
      [10, null, 'poor'],
    ];
    for (const [rtt, fps, want] of cases) assert.equal(S.hudQuality(rtt, fps), want, `${rtt}/${fps}`);
  });

  test('candidates are added one at a time in order; a failing one is reported and the rest still go', async () => {
    const added = [];
    let busy = false;
    const pc = {
      async addIceCandidate(c) {
        assert.ok(!busy, 'one at a time');
        busy = true;
        await new Promise((r) => setImmediate(r));
        busy = false;
        if (c.bad) throw new Error(`bad ${c.id}`);
        added.push(c.id);
      },
    };
    const failures = [];
    await S.addCandidates(pc, [{ id: 1 }, { id: 2, bad: true }, { id: 3 }, { id: 4, bad: true }], (e) => failures.push(e.message));
    assert.deepEqual(added, [1, 3]);
    assert.deepEqual(failures, ['bad 2', 'bad 4']);
  });

  test('closeQuietly closes, and a failure to close goes to the console only', (t) => {
    const warn = t.mock.method(console, 'warn', () => {});
    let closed = 0;
    S.closeQuietly({ close: () => (closed += 1) }, 'x');
    assert.equal(closed, 1);
    assert.equal(warn.mock.callCount(), 0);
    const err = new Error('already gone');
    S.closeQuietly({ close: () => { throw err; } }, '关闭信令失败');
    assert.deepEqual(warn.mock.calls.map((c) => c.arguments), [['关闭信令失败', err]]);
  });
});

describe('pointer move coalescing', () => {
  function setup() {
    const clock = virtualTime();
    const sent = [];
    const c = S.createMoveCoalescer({
      forward: (m) => sent.push({ at: clock.now(), x: m.x }),
      now: clock.now,
      setTimer: clock.setTimer,
      clearTimer: clock.clearTimer,
    });
    return { clock, sent, c };
  }

  test('the first move goes at once; moves within 8 ms collapse to the newest, sent when 8 ms are up', () => {
    const { clock, sent, c } = setup();
    c.move({ x: 1 });
    assert.deepEqual(sent, [{ at: 0, x: 1 }]);
    clock.advance(2);
    c.move({ x: 2 });
    clock.advance(3);
    c.move({ x: 3 });
    assert.equal(sent.length, 1, 'held back inside the 8 ms');
    assert.equal(clock.pendingTimers(), 1, 'one flush scheduled, not one per move');
    clock.advance(3);
    assert.deepEqual(sent, [{ at: 0, x: 1 }, { at: 8, x: 3 }]);
  });

  test('a move 8 ms or more after the last forwarded one goes at once', () => {
    const { clock, sent, c } = setup();
    c.move({ x: 1 });
    clock.advance(8);
    c.move({ x: 2 });
    clock.advance(30);
    c.move({ x: 3 });
    assert.deepEqual(sent.map((s) => s.at), [0, 8, 38]);
    assert.equal(clock.pendingTimers(), 0);
  });

  test('three moves within 8 ms, then a click: one move with the last position goes first', () => {
    const { clock, sent, c } = setup();
    const order = [];
    c.move({ x: 0 });
    clock.advance(20);
    sent.length = 0;
    c.move({ x: 1 }); // forwarded at once: 20 ms since the last
    clock.advance(1);
    c.move({ x: 2 });
    clock.advance(1);
    c.move({ x: 3 });
    clock.advance(1);
    c.move({ x: 4 });
    // The click handler flushes before forwarding the click.
    c.flush();
    order.push('click');
    assert.deepEqual(sent.map((s) => s.x), [1, 4]);
    assert.equal(clock.pendingTimers(), 0, 'the scheduled flush was cancelled');
    clock.advance(50);
    assert.deepEqual(sent.map((s) => s.x), [1, 4], 'nothing more after the click');
  });

  test('flush with nothing pending forwards nothing; reset drops the pending move', () => {
    const { clock, sent, c } = setup();
    c.flush();
    assert.equal(sent.length, 0);
    c.move({ x: 1 });
    clock.advance(1);
    c.move({ x: 2 });
    assert.ok(c.hasPending());
    c.reset();
    clock.advance(100);
    assert.deepEqual(sent.map((s) => s.x), [1]);
    assert.ok(!c.hasPending());
  });
});

describe('channel message size', () => {
  test('the limit is what the SCTP transport reports, else 65536', () => {
    const cases = [
      [{ sctp: { maxMessageSize: 262144 } }, 262144],
      [{ sctp: { maxMessageSize: Infinity } }, Infinity],
      [{ sctp: { maxMessageSize: 0 } }, 65536],
      [{ sctp: { maxMessageSize: undefined } }, 65536],
      [{ sctp: null }, 65536],
      [null, 65536],
    ];
    for (const [pc, want] of cases) assert.equal(S.maxMessageBytes(pc), want, JSON.stringify(pc));
  });

  test('a limited channel passes messages up to the limit and throws for larger ones, counting UTF-8 bytes', () => {
    const sent = [];
    const channel = { send: (d) => sent.push(d) };
    let max = 12;
    S.limitMessageSize(channel, () => max);
    const cases = [
      // [what, message, goes]
      ['12 ASCII bytes', 'x'.repeat(12), true],
      ['13 ASCII bytes', 'x'.repeat(13), false],
      ['4 characters of 3 UTF-8 bytes each: 12 bytes', '确认连接', true],
      ['5 characters of 3 UTF-8 bytes each: 15 bytes', '确认连接吗', false],
      ['a pair of surrogates is 4 bytes: 3 of them are 12', '😀😀😀', true],
      ['binary of 12 bytes', new Uint8Array(12), true],
      ['an ArrayBuffer of 13 bytes', new ArrayBuffer(13), false],
      ['a view of 13 bytes', new Uint8Array(40).subarray(3, 16), false],
      ['a blob of 13 bytes', new Blob([new Uint8Array(13)]), false],
    ];
    for (const [what, msg, goes] of cases) {
      sent.length = 0;
      if (goes) {
        channel.send(msg);
        assert.deepEqual(sent, [msg], what);
      } else {
        assert.throws(() => channel.send(msg), /^Error: 消息 13 字节|^Error: 消息 15 字节/, what);
        assert.equal(sent.length, 0, what);
      }
    }
    // The limit is read at each send: the connection may learn it late.
    max = 300000;
    channel.send('x'.repeat(300000));
    assert.equal(sent.length, 1);
    assert.throws(() => channel.send('x'.repeat(300001)), { message: '消息 300001 字节，超过连接允许的最大 300000 字节，未发送' });
  });
});
