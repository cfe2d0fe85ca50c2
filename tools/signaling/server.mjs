#!/usr/bin/env node
// Local signaling service: the HTTP endpoints and the WebSocket that the pages use to meet,
// served on 127.0.0.1 for the run command and the tests. It issues 9-digit access codes, answers
// the room pre-check and the health probe, hands out an ICE server list, and relays every JSON
// message of a room's member to the room's other members, announcing joins and departures.
// Tests steer it through knobs (knobs.mjs) and read what happened in its journal (journal.mjs),
// either in-process (startSignaling) or over the control endpoint enabled by --test-control.
//
//   node tools/signaling/server.mjs [--port N] [--test-control] [--update-json FILE]
//
// It also stands in for the update site: GET /update.json answers with the manifest given by
// --update-json FILE (or the file named by TESSARIN_UPDATE_JSON), 404 when none was given.
//
// prints "listening 127.0.0.1:PORT" as its first line once it accepts connections.

import { readFileSync } from 'node:fs';
import http from 'node:http';
import { randomInt } from 'node:crypto';
import { pathToFileURL } from 'node:url';
import { WebSocketServer, WebSocket } from 'ws';
import { Journal } from './journal.mjs';
import { Knobs } from './knobs.mjs';
import { Rooms } from './rooms.mjs';

export const HOST = '127.0.0.1';
export const DEFAULT_PORT = 8787;
export const BASE_PATH = '/api/signal';
// Test-only; outside the base path, so no page ever reaches it.
export const CONTROL_PATH = '/__control';
export const UPDATE_PATH = '/update.json';

// There is no TURN server here. The list is not empty on purpose: an empty one makes the host page
// fall back to a public STUN server and show a warning. Nothing listens on this STUN address, so
// its binding requests fail at once and the peers connect over their host candidates.
export const LOCAL_ICE_SERVERS = [{ urls: 'stun:127.0.0.1:3478' }];

export const HOST_OFFLINE_MESSAGE = '被控端当前不在线（房间里没有 host）';

const ROUTES = new Map([
  ['/turn-credentials', { endpoint: 'turn-credentials', method: 'GET' }],
  ['/register', { endpoint: 'register', method: 'POST' }],
  ['/room-status', { endpoint: 'room-status', method: 'GET' }],
  ['/health', { endpoint: 'health', method: 'GET' }],
  ['/ws', { endpoint: 'ws', method: 'GET' }],
]);
const ROLES = new Set(['host', 'controller']);
const MAX_CONTROL_BODY = 1 << 20;

function corsHeaders(req) {
  const headers = {
    'Access-Control-Allow-Origin': '*',
    'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || 'Content-Type',
    'Access-Control-Max-Age': '600',
  };
  // Chromium asks before a secure page may reach a loopback address.
  if (req.headers['access-control-request-private-network'] === 'true') {
    headers['Access-Control-Allow-Private-Network'] = 'true';
  }
  return headers;
}

// Objects travel as JSON; a string is sent exactly as given (tests use it for broken bodies).
function encodeBody(body, contentType) {
  if (typeof body === 'string') return { text: body, type: contentType ?? 'text/plain; charset=utf-8' };
  return { text: JSON.stringify(body), type: contentType ?? 'application/json; charset=utf-8' };
}

// The head of an answer and its body's bytes.
function answer(req, status, body, contentType) {
  const headers = corsHeaders(req);
  let text = '';
  if (body !== undefined) {
    const enc = encodeBody(body, contentType);
    text = enc.text;
    headers['Content-Type'] = enc.type;
  }
  const bytes = Buffer.from(text, 'utf8');
  headers['Content-Length'] = bytes.length;
  headers['Cache-Control'] = 'no-store';
  return { headers, bytes };
}

function send(req, res, status, body, contentType) {
  const { headers, bytes } = answer(req, status, body, contentType);
  res.writeHead(status, headers);
  res.end(bytes);
}

// The head with the whole body's length and all of the body but its last byte, then nothing:
// the connection stays open until the caller lets go of it or the service closes.
function sendStalled(req, res, status, body, contentType) {
  const { headers, bytes } = answer(req, status, body, contentType);
  res.writeHead(status, headers);
  res.write(bytes.subarray(0, Math.max(0, bytes.length - 1)));
}

// Answers a WebSocket handshake with a plain HTTP refusal and drops the connection.
function refuseUpgrade(req, socket, status, body) {
  const enc = encodeBody(body ?? { error: `HTTP ${status}` });
  const lines = [
    `HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? 'Unknown'}`,
    ...Object.entries(corsHeaders(req)).map(([k, v]) => `${k}: ${v}`),
    `Content-Type: ${enc.type}`,
    `Content-Length: ${Buffer.byteLength(enc.text)}`,
    'Connection: close',
  ];
  socket.end(`${lines.join('\r\n')}\r\n\r\n${enc.text}`);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_CONTROL_BODY) reject(new Error('body too large'));
      else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// The type of a received text when it is a JSON object with a text `type`, else null.
function messageType(msg) {
  return msg !== null && typeof msg === 'object' && !Array.isArray(msg) && typeof msg.type === 'string'
    ? msg.type : null;
}

// Journal query from URL parameters: since/socket/seq are numbers, everything else text.
function journalQuery(params) {
  const pattern = {};
  let since = 0;
  let timeoutMs = 5000;
  for (const [k, v] of params) {
    if (k === 'since') since = Number(v);
    else if (k === 'timeoutMs') timeoutMs = Number(v);
    else if (k === 'socket' || k === 'status' || k === 'code') pattern[k] = Number(v);
    else pattern[k] = v;
  }
  return { pattern, since, timeoutMs };
}

// Starts the service on 127.0.0.1. `port` 0 picks a free one. Resolves once it listens.
// `update`: the answer of GET /update.json, {body (text), contentType, status, delayMs, stall
// (as the endpoint knob)}, or null for 404; the returned setUpdate() replaces it.
export async function startSignaling({ port = 0, testControl = false, iceServers = LOCAL_ICE_SERVERS, update = null } = {}) {
  let updateAnswer = update;
  const journal = new Journal();
  const rooms = new Rooms();
  const registered = new Map(); // access code -> {deviceName, at}
  const timers = new Set();
  let closing = false;

  const later = (ms, fn) => {
    const t = setTimeout(() => {
      timers.delete(t);
      fn();
    }, ms);
    timers.add(t);
  };
  const sleep = (ms) => new Promise((resolve) => later(ms, resolve));

  const knobs = new Knobs((filter, code, reason) => {
    let n = 0;
    for (const m of rooms.all()) {
      if (!(filter.room === undefined || filter.room === m.room)) continue;
      if (!(filter.role === undefined || filter.role === m.role)) continue;
      if (m.ws.readyState !== WebSocket.OPEN) continue;
      closeSocket(m.ws, code, reason);
      n++;
    }
    return n;
  });

  function closeSocket(ws, code, reason) {
    if (code === 1006) ws.terminate();
    else ws.close(code, reason);
  }

  function issueCode() {
    for (;;) {
      const code = String(randomInt(100_000_000, 1_000_000_000));
      if (!registered.has(code) && !rooms.has(code)) return code;
    }
  }

  // The real answer of each endpoint: [status, body].
  const answers = {
    'turn-credentials': () => [200, { iceServers }],
    register: (query) => {
      const accessCode = issueCode();
      registered.set(accessCode, { deviceName: query.deviceName ?? '', at: Date.now() });
      return [200, { accessCode }];
    },
    'room-status': (query) => {
      const room = query.room ?? '';
      if (room === '') return [400, { error: 'room is required' }];
      const { hosts, controllers } = rooms.counts(room);
      if (hosts > 0) return [200, { ready: true, hosts, controllers }];
      return [200, { ready: false, hosts, controllers, reason: 'host-offline', message: HOST_OFFLINE_MESSAGE }];
    },
    health: () => [200, { ok: true }],
  };

  async function onRequest(req, res) {
    const url = new URL(req.url, `http://${HOST}`);
    if (testControl && (url.pathname === CONTROL_PATH || url.pathname.startsWith(`${CONTROL_PATH}/`))) {
      return onControl(req, res, url);
    }
    const query = Object.fromEntries(url.searchParams);
    const update = url.pathname === UPDATE_PATH && (req.method === 'GET' || req.method === 'HEAD');
    const route = url.pathname.startsWith(`${BASE_PATH}/`) ? ROUTES.get(url.pathname.slice(BASE_PATH.length)) : undefined;
    // A caller that lets go before the whole answer was sent (a held or stalled one).
    res.on('close', () => {
      if (!res.writableFinished && !closing) {
        journal.add({ kind: 'http-cut', method: req.method, path: url.pathname, endpoint: update ? 'update' : route?.endpoint ?? null, query });
      }
    });
    if (update) {
      const u = updateAnswer;
      if (u?.delayMs) await sleep(u.delayMs);
      if (closing) return;
      if (!u) send(req, res, 404, { error: 'no update.json was given to this service' });
      else (u.stall ? sendStalled : send)(req, res, u.status ?? 200, String(u.body ?? ''), u.contentType ?? 'application/json; charset=utf-8');
      journal.add({
        kind: 'http', method: req.method, path: url.pathname, endpoint: 'update', query: {}, status: u ? (u.status ?? 200) : 404,
        ...(u?.stall ? { stalled: true } : {}),
      });
      return;
    }
    const record = (status, extra = {}) => journal.add({
      kind: 'http', method: req.method, path: url.pathname, endpoint: route?.endpoint ?? null, query, status, ...extra,
    });

    if (req.method === 'OPTIONS') {
      send(req, res, 204);
      record(204);
      return;
    }
    if (!route) {
      send(req, res, 404, { error: 'not found' });
      record(404);
      return;
    }
    if (route.endpoint === 'ws') {
      send(req, res, 426, { error: 'WebSocket upgrade required' });
      record(426);
      return;
    }
    if (req.method !== route.method) {
      res.setHeader('Allow', `${route.method}, OPTIONS`);
      send(req, res, 405, { error: `use ${route.method}` });
      record(405);
      return;
    }

    const o = knobs.takeHttp(route.endpoint);
    if (o?.delayMs) await sleep(o.delayMs);
    if (closing) return;
    if (o?.destroy) {
      record(null, { destroyed: true });
      req.socket.destroy();
      return;
    }
    let status;
    let body;
    if (o?.body !== undefined) {
      [status, body] = [o.status ?? 200, o.body];
    } else if (o?.status !== undefined && (o.status < 200 || o.status > 299)) {
      [status, body] = [o.status, { error: `HTTP ${o.status}` }];
    } else {
      [status, body] = answers[route.endpoint](query);
      if (o?.status !== undefined) status = o.status;
    }
    (o?.stall ? sendStalled : send)(req, res, status, body, o?.contentType);
    record(status, { body, ...(o ? { overridden: true } : {}), ...(o?.stall ? { stalled: true } : {}) });
  }

  async function onUpgrade(req, socket, head) {
    socket.on('error', () => {});
    const url = new URL(req.url, `http://${HOST}`);
    const query = Object.fromEntries(url.searchParams);
    const record = (status, extra = {}) => journal.add({
      kind: 'http', method: req.method, path: url.pathname, endpoint: 'ws', query, status, ...extra,
    });
    if (url.pathname !== `${BASE_PATH}/ws`) {
      refuseUpgrade(req, socket, 404);
      record(404);
      return;
    }
    const room = query.room ?? '';
    const role = query.role ?? '';
    if (room === '' || !ROLES.has(role)) {
      refuseUpgrade(req, socket, 400, { error: 'room and role (host or controller) are required' });
      record(400);
      return;
    }
    const o = knobs.takeHttp('ws');
    if (o?.delayMs) await sleep(o.delayMs);
    if (closing) {
      socket.destroy();
      return;
    }
    if (o?.destroy) {
      record(null, { destroyed: true });
      socket.destroy();
      return;
    }
    if (o?.status !== undefined && o.status !== 101) {
      refuseUpgrade(req, socket, o.status, o.body);
      record(o.status, { overridden: true });
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      record(101, o ? { overridden: true } : {});
      if (o?.closeCode !== undefined) onDoomedConnection(ws, room, role, o);
      else onConnection(ws, room, role);
    });
  }

  // A socket that the ws override closes right after the handshake: it never joins its room.
  function onDoomedConnection(ws, room, role, o) {
    const socketId = -1;
    journal.add({ kind: 'ws', event: 'open', socket: socketId, room, role });
    ws.on('error', () => {});
    ws.on('close', (code, reason) => {
      journal.add({ kind: 'ws', event: 'close', socket: socketId, room, role, code, reason: reason.toString() });
    });
    closeSocket(ws, o.closeCode, o.closeReason ?? '');
  }

  function deliver(to, text, type, payload, from) {
    if (to.ws.readyState !== WebSocket.OPEN) return;
    to.ws.send(text);
    journal.add({
      kind: 'ws', event: 'message', dir: 'out', socket: to.id, room: to.room, role: to.role, type, payload,
      ...(from ? { from: from.id, fromRole: from.role } : {}),
    });
  }

  function notify(to, msg) {
    deliver(to, JSON.stringify(msg), msg.type, msg);
  }

  function relay(sender, text, type, payload) {
    for (const other of rooms.others(sender)) deliver(other, text, type, payload, sender);
  }

  function onConnection(ws, room, role) {
    const member = rooms.join(ws, room, role);
    journal.add({ kind: 'ws', event: 'open', socket: member.id, room, role });
    // The member that joins is not told who is already there.
    for (const other of rooms.others(member)) notify(other, { type: 'peer-joined', role });

    ws.on('message', (data, isBinary) => onMessage(member, data, isBinary));
    ws.on('error', () => {});
    ws.on('close', (code, reason) => {
      rooms.leave(member);
      journal.add({ kind: 'ws', event: 'close', socket: member.id, room, role, code, reason: reason.toString() });
      if (closing) return;
      for (const other of rooms.others(member)) notify(other, { type: 'peer-left', role });
    });
  }

  function onMessage(member, data, isBinary) {
    const base = { kind: 'ws', event: 'message', dir: 'in', socket: member.id, room: member.room, role: member.role };
    if (isBinary) {
      journal.add({ ...base, type: null, binary: true, action: 'ignore' });
      return;
    }
    const text = data.toString('utf8');
    let payload;
    try {
      payload = JSON.parse(text);
    } catch {
      journal.add({ ...base, type: null, raw: text, action: 'ignore' });
      return;
    }
    const type = messageType(payload);
    if (type === null) {
      journal.add({ ...base, type: null, payload, action: 'ignore' });
      return;
    }
    if (type === 'ping') {
      const withheld = knobs.pongWithheld(member);
      journal.add({ ...base, type, payload, action: withheld ? 'withhold-pong' : 'pong' });
      if (!withheld) notify(member, { type: 'pong' });
      return;
    }
    const rule = knobs.takeRelay(type, member);
    if (rule?.drop) {
      journal.add({ ...base, type, payload, action: 'drop' });
      return;
    }
    if (rule?.delayMs !== undefined) {
      journal.add({ ...base, type, payload, action: 'delay', delayMs: rule.delayMs });
      later(rule.delayMs, () => relay(member, text, type, payload));
      return;
    }
    journal.add({ ...base, type, payload, action: 'relay' });
    relay(member, text, type, payload);
  }

  async function onControl(req, res, url) {
    const sub = url.pathname.slice(CONTROL_PATH.length);
    const op = `${req.method} ${sub}`;
    try {
      const body = req.method === 'POST' ? await readBody(req) : '';
      const input = body.trim() === '' ? {} : JSON.parse(body);
      switch (op) {
        case 'OPTIONS /knobs': case 'OPTIONS /close': case 'OPTIONS /reset':
          return send(req, res, 204);
        case 'GET /knobs':
          return send(req, res, 200, knobs.snapshot());
        case 'POST /knobs':
          knobs.apply(input);
          return send(req, res, 200, knobs.snapshot());
        case 'POST /close': {
          const { code = 1000, reason = '', ...filter } = input;
          return send(req, res, 200, { closed: knobs.closeSockets(filter, code, reason) });
        }
        case 'POST /reset':
          knobs.reset();
          journal.clear();
          return send(req, res, 200, { ok: true });
        case 'GET /journal': {
          const { pattern, since } = journalQuery(url.searchParams);
          return send(req, res, 200, { entries: journal.filter(pattern, { since }), last: journal.last });
        }
        case 'GET /journal/wait': {
          const { pattern, since, timeoutMs } = journalQuery(url.searchParams);
          try {
            return send(req, res, 200, await journal.waitFor(pattern, { since, timeoutMs }));
          } catch (e) {
            return send(req, res, 408, { error: e.message });
          }
        }
        case 'GET /rooms':
          return send(req, res, 200, { rooms: rooms.describe(), registered: [...registered.keys()] });
        default:
          return send(req, res, 404, { error: `no control operation ${op}` });
      }
    } catch (e) {
      return send(req, res, 400, { error: e.message });
    }
  }

  const server = http.createServer((req, res) => {
    onRequest(req, res).catch((e) => {
      if (!res.headersSent) send(req, res, 500, { error: e.message });
    });
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    onUpgrade(req, socket, head).catch(() => socket.destroy());
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, HOST, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const actualPort = server.address().port;
  const url = `http://${HOST}:${actualPort}`;

  async function close() {
    if (closing) return;
    closing = true;
    for (const t of timers) clearTimeout(t);
    timers.clear();
    journal.abandon();
    for (const ws of wss.clients) ws.terminate();
    wss.close();
    const closed = new Promise((resolve) => server.close(resolve));
    server.closeAllConnections();
    await closed;
  }

  return {
    url,
    base: `${url}${BASE_PATH}`,
    wsBase: `ws://${HOST}:${actualPort}${BASE_PATH}`,
    port: actualPort,
    close,
    knobs,
    journal,
    rooms: () => rooms.describe(),
    registered: () => [...registered.keys()],
    setUpdate(u) {
      updateAnswer = u;
    },
  };
}

function parseArgs(argv) {
  const opts = { port: DEFAULT_PORT, testControl: false, updateJson: process.env.TESSARIN_UPDATE_JSON || null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') {
      const v = argv[++i];
      if (!/^\d+$/.test(v ?? '') || Number(v) > 65535) throw new Error(`bad port "${v}"`);
      opts.port = Number(v);
    } else if (a === '--update-json') {
      const v = argv[++i];
      if (!v) throw new Error('--update-json needs a file');
      opts.updateJson = v;
    } else if (a === '--test-control') {
      opts.testControl = true;
    } else {
      throw new Error(`unknown argument "${a}"`);
    }
  }
  return opts;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\nusage: server.mjs [--port N] [--test-control] [--update-json FILE]\n`);
    process.exit(2);
  }
  if (opts.updateJson) {
    try {
      opts.update = { body: readFileSync(opts.updateJson, 'utf8') };
    } catch (e) {
      process.stderr.write(`signaling: cannot read ${opts.updateJson}: ${e.message}\n`);
      process.exit(2);
    }
  }
  let service;
  try {
    service = await startSignaling(opts);
  } catch (e) {
    process.stderr.write(`signaling: cannot listen on ${HOST}:${opts.port}: ${e.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`listening ${HOST}:${service.port}\n`);
  const stop = () => service.close().then(() => process.exit(0));
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) main();
