// The local signaling service over real loopback sockets: endpoints, rooms, relay, knobs,
// journal, the test control endpoint and the command line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { startSignaling, HOST_OFFLINE_MESSAGE, LOCAL_ICE_SERVERS } from '../../tools/signaling/server.mjs';

const SERVER = fileURLToPath(new URL('../../tools/signaling/server.mjs', import.meta.url));
const WAIT_MS = 3000;

function withTimeout(promise, ms, what) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

async function until(pred, what) {
  const deadline = Date.now() + WAIT_MS;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A signaling socket as a page opens it, with an inbox read in arrival order.
class Client {
  constructor(ws) {
    this.ws = ws;
    this.inbox = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => {
      ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() }));
    });
    ws.on('message', (data) => {
      const item = { text: data.toString('utf8') };
      try { item.msg = JSON.parse(item.text); } catch { item.msg = undefined; }
      const w = this.waiters.shift();
      if (w) w(item);
      else this.inbox.push(item);
    });
  }

  next(what = 'a message') {
    if (this.inbox.length) return Promise.resolve(this.inbox.shift());
    return withTimeout(new Promise((resolve) => this.waiters.push(resolve)), WAIT_MS, what);
  }

  send(obj) {
    this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  }

  // Pings and returns every message that arrived before the pong, so a test can tell that
  // something was not delivered: the service answers a socket's messages in order.
  async drainWithPing() {
    this.send({ type: 'ping' });
    const before = [];
    for (;;) {
      const item = await this.next('pong');
      if (item.msg?.type === 'pong') return before;
      before.push(item.msg);
    }
  }
}

function wsAddress(svc, room, role) {
  return `${svc.wsBase}/ws?room=${encodeURIComponent(room)}&role=${role}`;
}

// Starts a service for one test; every socket opened through `connect` and the service itself
// are closed when the test ends, whatever its outcome.
async function withService(fn, opts = {}) {
  const svc = await startSignaling(opts);
  const sockets = [];
  const connect = (room, role) => new Promise((resolve, reject) => {
    const ws = new WebSocket(wsAddress(svc, room, role));
    sockets.push(ws);
    const client = new Client(ws);
    ws.once('open', () => resolve(client));
    ws.once('error', reject);
  });
  try {
    await fn(svc, connect);
  } finally {
    for (const ws of sockets) ws.terminate();
    await svc.close();
  }
}

// Opens a socket that the service is expected to refuse; resolves with the HTTP status.
function refusedStatus(address) {
  return withTimeout(new Promise((resolve, reject) => {
    const ws = new WebSocket(address);
    ws.on('unexpected-response', (_req, res) => {
      resolve(res.statusCode);
      ws.terminate();
    });
    ws.on('open', () => {
      ws.terminate();
      reject(new Error('the handshake was accepted'));
    });
    ws.on('error', () => {});
  }), WAIT_MS, 'refusal');
}

async function getJson(url, init) {
  const res = await fetch(url, init);
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: res.status, headers: res.headers, text, json };
}

test('register issues distinct 9-digit codes and only by POST', () => withService(async (svc) => {
  const codes = [];
  for (let i = 0; i < 20; i++) {
    const r = await getJson(`${svc.base}/register?deviceName=${encodeURIComponent('Windows-Desktop-Host')}`, { method: 'POST' });
    assert.equal(r.status, 200);
    assert.match(r.json.accessCode, /^[1-9]\d{8}$/);
    codes.push(r.json.accessCode);
  }
  assert.equal(new Set(codes).size, codes.length);
  assert.deepEqual(svc.registered().sort(), [...codes].sort());
  assert.deepEqual(svc.journal.filter({ endpoint: 'register' }).map((e) => e.query.deviceName),
    codes.map(() => 'Windows-Desktop-Host'));

  const get = await getJson(`${svc.base}/register`);
  assert.equal(get.status, 405);
  assert.equal(svc.registered().length, codes.length);
}));

test('turn-credentials answers a non-empty loopback STUN list without credentials; health answers 200', () => withService(async (svc) => {
  const turn = await getJson(`${svc.base}/turn-credentials`);
  assert.equal(turn.status, 200);
  assert.ok(Array.isArray(turn.json.iceServers) && turn.json.iceServers.length > 0);
  for (const s of turn.json.iceServers) {
    assert.match(s.urls, /^stun:127\.0\.0\.1:\d+$/);
    assert.equal(s.username, undefined);
    assert.equal(s.credential, undefined);
  }
  const health = await getJson(`${svc.base}/health`);
  assert.equal(health.status, 200);
}));

test('turn-credentials answers the list the service was started with', () => withService(async (svc) => {
  const turn = await getJson(`${svc.base}/turn-credentials`);
  assert.deepEqual(turn.json, { iceServers: { urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' } });
}, { iceServers: { urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' } }));

test('room-status follows who is in the room', () => withService(async (svc, connect) => {
  const room = '123456789';
  const status = async () => (await getJson(`${svc.base}/room-status?room=${room}&role=controller`)).json;
  const offline = { ready: false, hosts: 0, controllers: 0, reason: 'host-offline', message: HOST_OFFLINE_MESSAGE };

  assert.deepEqual(await status(), offline);
  const controller = await connect(room, 'controller');
  assert.deepEqual(await status(), { ...offline, controllers: 1 });
  const host = await connect(room, 'host');
  assert.deepEqual(await status(), { ready: true, hosts: 1, controllers: 1 });
  await controller.next('peer-joined');
  host.ws.close();
  assert.deepEqual(await controller.next('peer-left'), { text: '{"type":"peer-left","role":"host"}', msg: { type: 'peer-left', role: 'host' } });
  assert.deepEqual(await status(), { ...offline, controllers: 1 });

  // Another room is unaffected, and a pre-check without a room is refused.
  await connect('987654321', 'host');
  assert.deepEqual(await status(), { ...offline, controllers: 1 });
  assert.equal((await getJson(`${svc.base}/room-status?role=controller`)).status, 400);
}));

test('members are told of later joins and of departures, with the role concerned', () => withService(async (svc, connect) => {
  const room = '111222333';
  const host = await connect(room, 'host');
  const c1 = await connect(room, 'controller');
  assert.deepEqual((await host.next('peer-joined')).msg, { type: 'peer-joined', role: 'controller' });
  // The member that joins is not told who is there.
  assert.deepEqual(await c1.drainWithPing(), []);

  const c2 = await connect(room, 'controller');
  assert.deepEqual((await host.next()).msg, { type: 'peer-joined', role: 'controller' });
  assert.deepEqual((await c1.next()).msg, { type: 'peer-joined', role: 'controller' });

  c1.ws.close();
  assert.deepEqual((await host.next()).msg, { type: 'peer-left', role: 'controller' });
  assert.deepEqual((await c2.next()).msg, { type: 'peer-left', role: 'controller' });
  assert.deepEqual(await c2.drainWithPing(), []);
}));

test('messages reach every other member of the room unchanged, never the sender or another room', () => withService(async (svc, connect) => {
  const room = '222333444';
  const host = await connect(room, 'host');
  const c1 = await connect(room, 'controller');
  const c2 = await connect(room, 'controller');
  const stranger = await connect('999888777', 'host');
  await host.next(); await host.next(); await c1.next();

  // Raw texts, so that field order, spacing and non-ASCII text must survive as sent.
  const sent = [
    [c1, '{"type":"hello","role":"controller"}'],
    [host, '{"type":"peer-ready","role":"host"}'],
    [c1, '{"sdp":"v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n","type":"offer"}'],
    [host, '{ "type": "answer", "sdp": "v=0 应答" }'],
    [c1, JSON.stringify({ type: 'ice', candidate: { candidate: 'candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'ab' } })],
    [host, '{"type":"some-future-type","x":1}'],
  ];
  for (const [from, text] of sent) {
    from.send(text);
    for (const to of [host, c1, c2].filter((c) => c !== from)) {
      assert.equal((await to.next(text)).text, text);
    }
  }
  for (const c of [host, c1, c2, stranger]) assert.deepEqual(await c.drainWithPing(), []);
}));

test('pings are answered with pongs unless withheld for the matching sockets', () => withService(async (svc, connect) => {
  const room = '333444555';
  const host = await connect(room, 'host');
  const controller = await connect(room, 'controller');
  await host.next();

  controller.send({ type: 'ping' });
  assert.deepEqual((await controller.next('pong')).msg, { type: 'pong' });

  svc.knobs.withholdPongs({ role: 'controller' });
  const since = svc.journal.last;
  controller.send({ type: 'ping' });
  await svc.journal.waitFor({ type: 'ping', role: 'controller', action: 'withhold-pong' }, { since });
  // The host still gets its pong, and the controller's next message is what the host sends.
  assert.deepEqual(await host.drainWithPing(), []);
  host.send({ type: 'peer-ready', role: 'host' });
  assert.deepEqual((await controller.next()).msg, { type: 'peer-ready', role: 'host' });

  svc.knobs.withholdPongs(false);
  assert.deepEqual(await controller.drainWithPing(), []);
}));

test('the close knob closes the matching sockets with the chosen code', async (t) => {
  const cases = [
    { code: 1000, reason: 'bye' },
    { code: 1011, reason: '' },
    { code: 4001, reason: 'kicked' },
    { code: 1006, reason: '' }, // dropped without a close frame
  ];
  for (const { code, reason } of cases) {
    await t.test(`code ${code}`, () => withService(async (svc, connect) => {
      const room = '444555666';
      const host = await connect(room, 'host');
      const controller = await connect(room, 'controller');
      await host.next();
      assert.equal(svc.knobs.closeSockets({ role: 'controller' }, code, reason), 1);
      assert.deepEqual(await withTimeout(controller.closed, WAIT_MS, 'close'), { code, reason });
      assert.deepEqual((await host.next()).msg, { type: 'peer-left', role: 'controller' });
      assert.equal(host.ws.readyState, WebSocket.OPEN);
    }));
  }
  await t.test('codes that cannot be sent are refused', () => withService(async (svc) => {
    for (const code of [999, 1004, 1005, 1015, 2000, 5000]) {
      assert.throws(() => svc.knobs.closeSockets({}, code), /cannot be sent/);
    }
  }));
});

test('the ws endpoint knob refuses, delays, drops or closes handshakes', () => withService(async (svc, connect) => {
  const room = '555666777';
  svc.knobs.setHttp('ws', { status: 503, times: 2 });
  assert.equal(await refusedStatus(wsAddress(svc, room, 'host')), 503);
  assert.equal(await refusedStatus(wsAddress(svc, room, 'host')), 503);
  (await connect(room, 'host')).ws.close(); // the override has lifted itself

  svc.knobs.setHttp('ws', { closeCode: 4002, closeReason: 'full', times: 1 });
  const doomed = await connect(room, 'controller');
  assert.deepEqual(await withTimeout(doomed.closed, WAIT_MS, 'close'), { code: 4002, reason: 'full' });

  svc.knobs.setHttp('ws', { destroy: true, times: 1 });
  await assert.rejects(connect(room, 'controller'));

  // Malformed addresses are refused whatever the knobs say.
  assert.equal(await refusedStatus(`${svc.wsBase}/ws?room=${room}`), 400);
  assert.equal(await refusedStatus(`${svc.wsBase}/ws?room=${room}&role=admin`), 400);
  assert.equal(await refusedStatus(`${svc.wsBase}/ws?role=host`), 400);
  assert.equal(await refusedStatus(`${svc.wsBase}/socket?room=${room}&role=host`), 404);
}));

test('relay knobs drop or delay messages by type and sender', () => withService(async (svc, connect) => {
  const room = '666777888';
  const host = await connect(room, 'host');
  const controller = await connect(room, 'controller');
  await host.next();

  // A dropped offer never arrives: the answer sent after it is the host's next message.
  svc.knobs.setRelay('offer', { drop: true, times: 1 });
  controller.send({ type: 'offer', sdp: 'lost' });
  controller.send({ type: 'offer', sdp: 'kept' });
  assert.deepEqual((await host.next()).msg, { type: 'offer', sdp: 'kept' });

  // A delayed candidate arrives after the offer sent behind it.
  svc.knobs.setRelay('ice', { delayMs: 300 });
  controller.send({ type: 'ice', candidate: { candidate: 'late' } });
  controller.send({ type: 'offer', sdp: 'second' });
  assert.deepEqual((await host.next()).msg, { type: 'offer', sdp: 'second' });
  assert.deepEqual((await host.next()).msg, { type: 'ice', candidate: { candidate: 'late' } });

  // A rule restricted to the host as sender leaves the controller's messages alone.
  svc.knobs.setRelay('ice', { drop: true, from: 'host' });
  host.send({ type: 'ice', candidate: { candidate: 'from host' } });
  controller.send({ type: 'ice', candidate: { candidate: 'from controller' } });
  assert.deepEqual((await host.next()).msg, { type: 'ice', candidate: { candidate: 'from controller' } });
  assert.deepEqual(await controller.drainWithPing(), []);

  assert.deepEqual(svc.journal.filter({ dir: 'in', type: 'ice' }).map((e) => [e.role, e.action]),
    [['controller', 'delay'], ['host', 'drop'], ['controller', 'relay']]);
  assert.deepEqual(svc.knobs.snapshot().relay, { ice: { drop: true, from: 'host' } });
  svc.knobs.reset();
  assert.deepEqual(svc.knobs.snapshot(), { http: {}, withholdPongs: false, relay: {} });
}));

test('endpoint knobs override status and body, lift after `times`, and delay answers', async (t) => {
  const endpoints = [
    ['turn-credentials', 'GET', '/turn-credentials'],
    ['register', 'POST', '/register?deviceName=x'],
    ['room-status', 'GET', '/room-status?room=123456789&role=controller'],
    ['health', 'GET', '/health'],
  ];
  for (const [endpoint, method, path] of endpoints) {
    await t.test(endpoint, () => withService(async (svc) => {
      const call = () => getJson(`${svc.base}${path}`, { method });
      const real = await call();
      assert.equal(real.status, 200);

      const cases = [
        [{ status: 503 }, 503, { error: 'HTTP 503' }, undefined],
        [{ status: 502, body: 'upstream <b>down</b>' }, 502, undefined, 'upstream <b>down</b>'],
        [{ body: '{"iceServers": [' }, 200, undefined, '{"iceServers": ['],
        [{ body: { iceServers: [], accessCode: '', ready: 'yes' } }, 200, { iceServers: [], accessCode: '', ready: 'yes' }, undefined],
        [{ status: 201 }, 201, 'real', undefined],
      ];
      for (const [override, status, json, text] of cases) {
        svc.knobs.setHttp(endpoint, { ...override, times: 1 });
        const r = await call();
        assert.equal(r.status, status, JSON.stringify(override));
        if (json === 'real') assert.deepEqual(Object.keys(r.json), Object.keys(real.json));
        else if (json !== undefined) assert.deepEqual(r.json, json);
        if (text !== undefined) assert.equal(r.text, text);
        assert.equal((await call()).status, 200, 'the override lifted itself');
      }

      svc.knobs.setHttp(endpoint, { destroy: true });
      await assert.rejects(call(), TypeError);
      await assert.rejects(call(), TypeError);
      svc.knobs.setHttp(endpoint, null);
      assert.equal((await call()).status, 200);
    }));
  }

  await t.test('a delayed answer comes after a later undelayed one', () => withService(async (svc) => {
    svc.knobs.setHttp('health', { delayMs: 1500, times: 1 });
    const order = [];
    const slow = getJson(`${svc.base}/health`).then((r) => order.push(['health', r.status]));
    await getJson(`${svc.base}/turn-credentials`).then((r) => order.push(['turn-credentials', r.status]));
    await withTimeout(slow, WAIT_MS, 'delayed health');
    assert.deepEqual(order, [['turn-credentials', 200], ['health', 200]]);
  }));

  await t.test('closing the service ends requests still held by a delay', async () => {
    const svc = await startSignaling();
    svc.knobs.setHttp('register', { delayMs: 60000, times: 1 });
    const held = fetch(`${svc.base}/register`, { method: 'POST' });
    await until(() => svc.knobs.snapshot().http.register === undefined, 'the request is held');
    await withTimeout(svc.close(), WAIT_MS, 'close');
    await assert.rejects(withTimeout(held, WAIT_MS, 'held request'), TypeError);
  });

  await t.test('a stalled answer is its head and its body but the last byte, held until the caller lets go', () => withService(async (svc) => {
    svc.knobs.setHttp('turn-credentials', { stall: true, times: 1 });
    svc.setUpdate({ body: '{"version":"1.2.0"}', stall: true });
    const cases = [
      ['turn-credentials', `${svc.base}/turn-credentials`, JSON.stringify({ iceServers: LOCAL_ICE_SERVERS })],
      ['update', `${svc.url}/update.json`, '{"version":"1.2.0"}'],
    ];
    for (const [endpoint, url, full] of cases) {
      const since = svc.journal.last;
      // Resolves once all but the last byte are in; `ended` tells whether the answer ever ended.
      const got = await withTimeout(new Promise((resolve, reject) => {
        const req = http.get(url, (res) => {
          let bytes = Buffer.alloc(0);
          const state = { req, res, ended: false };
          res.on('end', () => (state.ended = true));
          res.on('data', (chunk) => {
            bytes = Buffer.concat([bytes, chunk]);
            if (bytes.length === full.length - 1) resolve({ ...state, bytes });
          });
          res.on('error', () => {});
        });
        req.on('error', reject);
      }), WAIT_MS, `${endpoint}: the first bytes`);
      assert.equal(got.res.statusCode, 200, endpoint);
      assert.equal(Number(got.res.headers['content-length']), full.length, endpoint);
      assert.equal(got.bytes.toString(), full.slice(0, -1), endpoint);
      assert.equal(got.ended, false, endpoint);
      assert.deepEqual(svc.journal.filter({ kind: 'http', endpoint }, { since }).map((e) => [e.status, e.stalled]), [[200, true]]);
      assert.deepEqual(svc.journal.filter({ kind: 'http-cut' }, { since }), []);
      got.req.destroy();
      const cut = await svc.journal.waitFor({ kind: 'http-cut' }, { since, timeoutMs: WAIT_MS });
      assert.equal(cut.endpoint, endpoint);
    }
    // The endpoint's knob lifted itself; the update answer holds until replaced.
    assert.equal((await getJson(`${svc.base}/turn-credentials`)).status, 200);
  }));

  await t.test('bad knobs are refused', () => withService(async (svc) => {
    const bad = [
      () => svc.knobs.setHttp('nope', { status: 500 }),
      () => svc.knobs.setHttp('health', { stauts: 500 }),
      () => svc.knobs.setHttp('health', { status: 42 }),
      () => svc.knobs.setHttp('health', { times: 0 }),
      () => svc.knobs.setHttp('health', { delayMs: -1 }),
      () => svc.knobs.setHttp('health', { closeCode: 4000 }),
      () => svc.knobs.setHttp('ws', { stall: true }),
      () => svc.knobs.setRelay('offer', {}),
      () => svc.knobs.setRelay('offer', { drop: true, to: 'host' }),
      () => svc.knobs.withholdPongs({ socket: 1 }),
    ];
    for (const f of bad) assert.throws(f, TypeError, f.toString());
  }));
});

test('every answer carries CORS headers, preflights included', () => withService(async (svc) => {
  const origin = 'tessarin://localhost';
  const requests = [
    ['GET', '/turn-credentials', {}, 200],
    ['POST', '/register?deviceName=x', {}, 200],
    ['GET', '/room-status?room=1&role=controller', {}, 200],
    ['GET', '/health', {}, 200],
    ['GET', '/register', {}, 405],
    ['GET', '/nowhere', {}, 404],
    ['GET', '/ws?room=1&role=host', {}, 426],
    ['OPTIONS', '/register', { 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type,x-trace' }, 204],
    ['OPTIONS', '/health', { 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Private-Network': 'true' }, 204],
  ];
  for (const [method, path, headers, status] of requests) {
    const res = await fetch(`${svc.base}${path}`, { method, headers: { Origin: origin, ...headers } });
    await res.arrayBuffer();
    const what = `${method} ${path}`;
    assert.equal(res.status, status, what);
    assert.equal(res.headers.get('access-control-allow-origin'), '*', what);
    assert.match(res.headers.get('access-control-allow-methods'), /GET.*POST.*OPTIONS/, what);
    if (method === 'OPTIONS') {
      const asked = headers['Access-Control-Request-Headers'];
      assert.equal(res.headers.get('access-control-allow-headers'), asked ?? 'Content-Type', what);
      assert.equal(res.headers.get('access-control-allow-private-network'),
        headers['Access-Control-Request-Private-Network'] ? 'true' : null, what);
    }
  }
  svc.knobs.setHttp('turn-credentials', { status: 500, body: 'boom' });
  const failed = await fetch(`${svc.base}/turn-credentials`, { headers: { Origin: origin } });
  assert.equal(failed.status, 500);
  assert.equal(failed.headers.get('access-control-allow-origin'), '*');
  await failed.arrayBuffer();
}));

test('the journal records requests, socket lifecycles and messages in order', () => withService(async (svc, connect) => {
  const room = '777888999';
  await getJson(`${svc.base}/room-status?room=${room}&role=controller`);
  const host = await connect(room, 'host');
  const controller = await connect(room, 'controller');
  await host.next();
  controller.send({ type: 'hello', role: 'controller' });
  await host.next();
  controller.send('not json');
  controller.send({ type: 'ping' });
  await controller.next();
  controller.ws.close(4000, 'done');
  await host.next();

  const seen = svc.journal.entries.map((e) => {
    if (e.kind === 'http') return ['http', e.method, e.endpoint, e.status];
    if (e.event === 'message') return ['msg', e.dir, e.role, e.type, e.action ?? e.fromRole ?? ''];
    return [e.event, e.role, e.code ?? ''];
  });
  assert.deepEqual(seen, [
    ['http', 'GET', 'room-status', 200],
    ['http', 'GET', 'ws', 101],
    ['open', 'host', ''],
    ['http', 'GET', 'ws', 101],
    ['open', 'controller', ''],
    ['msg', 'out', 'host', 'peer-joined', ''],
    ['msg', 'in', 'controller', 'hello', 'relay'],
    ['msg', 'out', 'host', 'hello', 'controller'],
    ['msg', 'in', 'controller', null, 'ignore'],
    ['msg', 'in', 'controller', 'ping', 'pong'],
    ['msg', 'out', 'controller', 'pong', ''],
    ['close', 'controller', 4000],
    ['msg', 'out', 'host', 'peer-left', ''],
  ]);
  const entries = svc.journal.entries;
  assert.ok(entries.every((e, i) => i === 0 || e.seq > entries[i - 1].seq));
  assert.ok(entries.filter((e) => e.kind === 'ws').every((e) => e.room === room));
  assert.deepEqual(svc.journal.filter({ type: 'hello', dir: 'out' })[0].payload, { type: 'hello', role: 'controller' });
  assert.equal(svc.journal.filter({ action: 'ignore' })[0].raw, 'not json');
  assert.deepEqual(entries[0].query, { room, role: 'controller' });

  await assert.rejects(svc.journal.waitFor({ type: 'never' }, { timeoutMs: 50 }), /no journal entry/);
  svc.journal.clear();
  assert.deepEqual(svc.journal.entries, []);
}));

test('the control endpoint steers a service and reads its journal; it is off by default', async (t) => {
  await t.test('off', () => withService(async (svc) => {
    assert.equal((await getJson(`${svc.url}/__control/knobs`)).status, 404);
  }));
  await t.test('on', () => withService(async (svc, connect) => {
    const control = (op, body) => getJson(`${svc.url}/__control${op}`,
      body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });

    const set = await control('/knobs', {
      http: { register: { status: 500, times: 1 } },
      withholdPongs: { role: 'host' },
      relay: { answer: { delayMs: 10 } },
    });
    assert.deepEqual(set.json, {
      http: { register: { status: 500, times: 1 } },
      withholdPongs: { role: 'host' },
      relay: { answer: { delayMs: 10 } },
    });
    assert.deepEqual((await control('/knobs')).json, set.json);
    assert.equal((await getJson(`${svc.base}/register`, { method: 'POST' })).status, 500);
    assert.equal((await control('/knobs', { http: { health: { nope: 1 } } })).status, 400);
    assert.equal((await control('/knobs', 'not an object')).status, 400);

    const room = '101202303';
    const host = await connect(room, 'host');
    const controller = await connect(room, 'controller');
    await host.next();
    assert.deepEqual((await control('/rooms')).json.rooms[room].map((m) => m.role), ['host', 'controller']);

    const since = (await control('/journal')).json.last;
    const waiting = control(`/journal/wait?type=offer&dir=out&since=${since}`);
    controller.send({ type: 'offer', sdp: 'x' });
    const offer = await waiting;
    assert.equal(offer.status, 200);
    assert.deepEqual([offer.json.role, offer.json.payload], ['host', { type: 'offer', sdp: 'x' }]);
    assert.equal((await control(`/journal/wait?type=never&timeoutMs=50`)).status, 408);
    assert.deepEqual((await control(`/journal?kind=ws&event=open`)).json.entries.map((e) => e.role), ['host', 'controller']);

    assert.deepEqual((await control('/close', { role: 'host', code: 4003, reason: 'x' })).json, { closed: 1 });
    assert.deepEqual(await withTimeout(host.closed, WAIT_MS, 'close'), { code: 4003, reason: 'x' });
    assert.equal((await control('/close', { code: 1 })).status, 400);

    assert.deepEqual((await control('/reset', {})).json, { ok: true });
    assert.deepEqual((await control('/knobs')).json, { http: {}, withholdPongs: false, relay: {} });
    assert.deepEqual((await control('/journal')).json.entries, []);
    assert.equal(controller.ws.readyState, WebSocket.OPEN);
  }, { testControl: true }));
});

// Runs the command line; resolves with the first stdout line and the process.
function runCli(args) {
  const child = spawn(process.execPath, [SERVER, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const firstLine = new Promise((resolve) => {
    const rl = createInterface({ input: child.stdout });
    rl.once('line', resolve);
    rl.once('close', () => resolve(null));
  });
  return { child, exited, firstLine, stderr: () => stderr };
}

test('the command line prints its address first, serves, and stops on SIGTERM', async () => {
  const run = runCli(['--port', '0', '--test-control']);
  try {
    const line = await withTimeout(run.firstLine, 10000, 'first line');
    const m = /^listening 127\.0\.0\.1:(\d+)$/.exec(line);
    assert.ok(m, `first line: ${line}`);
    const url = `http://127.0.0.1:${m[1]}`;
    assert.equal((await getJson(`${url}/api/signal/health`)).status, 200);
    assert.equal((await getJson(`${url}/__control/knobs`)).status, 200);

    // A second service on the same port fails plainly.
    const clash = runCli(['--port', m[1]]);
    assert.deepEqual(await withTimeout(clash.exited, 10000, 'clash exit'), { code: 1, signal: null });
    assert.match(clash.stderr(), /cannot listen on 127\.0\.0\.1:\d+/);
  } finally {
    run.child.kill('SIGTERM');
  }
  assert.deepEqual(await withTimeout(run.exited, 10000, 'exit'), { code: 0, signal: null });

  for (const args of [['--port', 'x'], ['--port'], ['--port', '70000'], ['--tls']]) {
    const bad = runCli(args);
    assert.deepEqual(await withTimeout(bad.exited, 10000, 'exit'), { code: 2, signal: null }, args.join(' '));
    assert.match(bad.stderr(), /usage:/);
  }
});
