// Page-level test rig: the pages of ui/ served from a local HTTP server exactly as they are, except
// for the build settings (the /*@build:NAME*/ literals), which are filled in as the build fills
// them in; Debian's chromium driven by playwright-core; a fake page bridge that answers the
// commands the pages call and records them; and the local signaling service.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const UI_DIR = fileURLToPath(new URL('../../../ui/', import.meta.url));
export const SIGNALING_DIR = fileURLToPath(new URL('../../../tools/signaling/', import.meta.url));
// Test pages of their own (a bare receiver of the host's video) under /__fixtures/.
export const FIXTURES_DIR = fileURLToPath(new URL('../fixtures/', import.meta.url));
const FIXTURES_PREFIX = '__fixtures/';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// The same substitution tools/gen_assets makes: the string literal after each marker.
export function applyBuildSettings(text, settings) {
  let out = text;
  for (const [name, value] of Object.entries(settings)) {
    const marker = `/*@build:${name}*/`;
    out = out.replace(
      new RegExp(`${marker.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}([ \\t]*)"(?:[^"\\\\\\n]|\\\\.)*"`, 'g'),
      (_, space) => `${marker}${space}${JSON.stringify(value)}`,
    );
  }
  return out;
}

// Serves ui/ on 127.0.0.1. settings: build settings applied to the scripts.
export async function serveUi(settings) {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '');
    const fixture = rel.startsWith(FIXTURES_PREFIX);
    const root = fixture ? FIXTURES_DIR : UI_DIR;
    const file = path.join(root, fixture ? rel.slice(FIXTURES_PREFIX.length) : rel);
    if (!file.startsWith(root) || rel === '' || file === root) {
      res.writeHead(404).end();
      return;
    }
    try {
      let body = await readFile(file);
      const ext = path.extname(file);
      if (ext === '.js') body = Buffer.from(applyBuildSettings(body.toString('utf8'), settings));
      res.writeHead(200, { 'Content-Type': TYPES[ext] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

export async function startSignalingService(options) {
  const { startSignaling } = await import(path.join(SIGNALING_DIR, 'server.mjs'));
  return startSignaling(options);
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Two pages of one browser connect over their host candidates.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  // A fake microphone (a beep), granted without a prompt: voice between the pages.
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
];

const CLOCK_START = Date.parse('2026-01-05T08:00:00Z');

// The browser, launched on a fresh temporary profile. Each test takes a context of its own
// (`clock` installs virtual time in it before any page loads; it is the context's one clock).
export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  return {
    browser,
    async context({ clock = false } = {}) {
      const context = await browser.newContext();
      if (clock) {
        // Paused: page timers move only when the test runs the clock.
        await context.clock.install({ time: CLOCK_START });
        await context.clock.pauseAt(CLOCK_START + 1000);
      }
      return context;
    },
    close: () => browser.close().catch(() => {}),
  };
}

// A browser in a process group of its own, which the test can stop and continue as a whole: a
// peer whose machine hangs for a while. Its pages must not be driven while it is stopped.
export async function launchStoppableBrowser() {
  const server = await chromium.launchServer({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  const browser = await chromium.connect(server.wsEndpoint());
  // The launcher makes the browser the leader of a new process group.
  const group = -server.process().pid;
  let stopped = false;
  return {
    browser,
    context: () => browser.newContext(),
    stop() {
      process.kill(group, 'SIGSTOP');
      stopped = true;
    },
    resume() {
      if (stopped) process.kill(group, 'SIGCONT');
      stopped = false;
    },
    async close() {
      this.resume();
      await browser.close().catch(() => {});
      await server.close();
    },
  };
}

// The fake page bridge, installed before the page's own scripts. options: {store (key -> text),
// accessCode (answer of get_access_code), fail (command -> error text), paused, h264 (answer of
// detect_h264_encoder, default false; 'hold': unanswered until __fake.answerProbe), capture
// ('auto': a started capture sends one JPEG frame of 320 x 180 and "capture-first-frame", as the
// native side does; 'manual': frames only come from the test through __fake.frame),
// failHwCapture (error text of start_capture with useHw true), captureEnd ('auto': a capture
// that stop_capture stopped ends a moment after the answer, as the native side's does: it is
// still reported running, refuses a new start, and then "capture-stopped" comes; 'manual': it
// ends only by __fake.endCapture), hold (names of commands that do not answer until
// __fake.release(name)), devices (the
// device book), recent (the recent list), autostart, hostname, version, dialog ('manual': each
// save dialog waits for __fake.answerDialog(path or null); otherwise it is cancelled at once),
// holdWrites (save_file_chunk calls wait for __fake.releaseWrites()), writeMs (each
// save_file_chunk takes this many ms of real time, one after the other, as the native side runs
// them: writes queue behind a slow disk)}.
function fakeBridge(options) {
  const opts = options || {};
  const calls = [];
  const emitted = [];
  const windowOps = [];
  const handlers = new Map();
  const store = Object.assign({}, opts.store || {});
  const fail = Object.assign({}, opts.fail || {});
  let paused = !!opts.paused;
  let accessCode = opts.accessCode === undefined ? null : opts.accessCode;
  const captureMode = opts.capture || 'auto';
  const captureEnd = opts.captureEnd || 'auto';
  // A task of its own, outside the virtual clock: later than stop_capture's answer, not timed.
  const later = (fn) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      fn();
    };
    ch.port2.postMessage(null);
  };
  // The running capture: {onFrame, useHw, options}, as start_capture received them.
  let capture = null;
  const captures = [];
  let answerProbe = null;
  const hold = new Set(opts.hold || []);
  const held = []; // calls of held commands: {name, resume()}
  const devices = (opts.devices || []).map((d) => Object.assign({}, d));
  let recent = (opts.recent || []).map((r) => Object.assign({}, r));
  let autostart = !!opts.autostart;
  // Files written by save_file_chunk: path -> list of Uint8Array pieces.
  const files = new Map();
  const dialogs = [];
  let heldWrites = opts.holdWrites ? [] : null;
  let writeQueue = Promise.resolve();
  // save_file_chunk calls not yet answered.
  let writesPending = 0;
  const INPUT_TYPES = ['mouse-move', 'mouse-click', 'mouse-wheel', 'key-down', 'key-up', 'key-reset'];

  function fire(name, payload) {
    for (const h of Array.from(handlers.get(name) || [])) h({ event: name, payload: payload === undefined ? null : payload });
  }

  const answers = {
    store_get: (a) => (Object.prototype.hasOwnProperty.call(store, a.key) ? store[a.key] : null),
    store_set: (a) => {
      store[a.key] = a.value;
      return null;
    },
    get_access_code: () => accessCode,
    save_access_code: (a) => {
      accessCode = a.code;
      return null;
    },
    clear_access_code: () => {
      accessCode = null;
      return null;
    },
    get_paused: () => paused,
    set_paused: (a) => {
      paused = !!a.paused;
      // As the native side does: every window hears the new value (not on a timer, which
      // virtual time would hold back).
      Promise.resolve().then(() => fire('service-paused', paused));
      return null;
    },
    log_from_frontend: () => null,
    // Where the native side would have written it; the page only shows the answer.
    save_screenshot: (a) => `/home/user/Downloads/${a.filename}`,
    detect_h264_encoder: () => (opts.h264 === 'hold' ? new Promise((resolve) => (answerProbe = resolve)) : !!opts.h264),
    start_capture: (a) => {
      if (capture) throw '采集已经在运行中';
      if (a.useHw && opts.failHwCapture) throw opts.failHwCapture;
      capture = { onFrame: a.onFrame, useHw: !!a.useHw, options: a.options };
      captures.push(capture);
      if (captureMode === 'auto') {
        const mine = capture;
        window.__frames.jpeg(320, 180, [40, 90, 160]).then((bytes) => {
          if (capture !== mine) return;
          fire('capture-first-frame', '320x180');
          mine.onFrame.onmessage(bytes);
        });
      }
      return null;
    },
    stop_capture: () => {
      const stopping = capture;
      if (stopping && captureEnd === 'auto') later(() => capture === stopping && window.__fake.endCapture());
      return null;
    },
    capture_running: () => capture !== null,
    notify_connection: () => null,
    // The main window's shell and its settings and about pages. The device book keeps the
    // native side's limit of 20 codes.
    get_hostname: () => (opts.hostname === undefined ? 'test-pc' : opts.hostname),
    get_app_version: () => opts.version || { version: '1.1.13', date: '2026-01-01' },
    get_autostart: () => autostart,
    set_autostart: (a) => {
      autostart = !!a.enabled;
      Promise.resolve().then(() => fire('autostart-changed', autostart));
      return null;
    },
    copy_access_code: () => null,
    open_remote_view: () => null,
    open_download_url: () => null,
    get_recent_connections: () => (store.recentConnections === '[]' ? [] : recent),
    add_recent_connection: (a) => {
      recent = [{ code: a.code, name: a.name, lastConnected: Date.now() }, ...recent.filter((r) => r.code !== a.code)];
      return null;
    },
    get_devices: () => devices.map((d) => Object.assign({}, d)),
    save_device: (a) => {
      const found = devices.find((d) => d.code === a.code);
      if (found) Object.assign(found, { alias: a.alias, note: a.note, lastConnectedAt: Date.now() });
      else if (devices.length >= 20) throw '设备列表已满';
      else devices.push({ code: a.code, alias: a.alias, note: a.note, lastConnectedAt: Date.now() });
      return null;
    },
    delete_device: (a) => {
      const i = devices.findIndex((d) => d.code === a.code);
      if (i >= 0) devices.splice(i, 1);
      return null;
    },
    save_file_chunk: (a) => {
      const write = () => {
        if (a.truncate || !files.has(a.path)) files.set(a.path, []);
        // Base64 text, as the pages send file pieces, or an array of byte values.
        const bytes = typeof a.data === 'string' ? Uint8Array.from(atob(a.data), (c) => c.charCodeAt(0)) : new Uint8Array(a.data);
        files.get(a.path).push(bytes);
        return null;
      };
      let done;
      if (heldWrites) done = new Promise((resolve) => heldWrites.push(() => resolve(write())));
      else if (opts.writeMs) {
        done = writeQueue.then(() => new Promise((resolve) => setTimeout(resolve, opts.writeMs))).then(write);
        writeQueue = done.catch(() => {});
      } else return write();
      writesPending += 1;
      return done.finally(() => (writesPending -= 1));
    },
    clipboard_write: () => null,
    clipboard_start_watch: () => null,
    clipboard_stop_watch: () => null,
    inject_control: (a) => {
      // The native side refuses what it does not know.
      let type;
      try {
        type = JSON.parse(a.msg).type;
      } catch (_) {
        type = undefined;
      }
      if (!INPUT_TYPES.includes(type)) throw `未知的控制消息类型：${type}`;
      return null;
    },
  };

  window.__fake = {
    calls,
    emitted,
    windowOps,
    store,
    fail,
    hold,
    // The held calls of `name` are answered now, and later ones at once.
    release(name) {
      hold.delete(name);
      for (const h of held.filter((x) => x.name === name)) {
        held.splice(held.indexOf(h), 1);
        h.resume();
      }
    },
    devices,
    fire,
    listening: () => Array.from(handlers.keys()),
    lines: (module) => calls.filter((c) => c.name === 'log_from_frontend' && (!module || c.args.module === module)).map((c) => c.args.message),
    injected: () => calls.filter((c) => c.name === 'inject_control').map((c) => c.args.msg),
    captures,
    capture: () => capture,
    files,
    dialogs,
    // The save dialog that waits longest is answered with `path` (null: cancelled).
    answerDialog(path) {
      const d = dialogs.find((x) => !x.answered);
      if (!d) return false;
      d.answered = true;
      d.resolve(path);
      return true;
    },
    // Lets held writes run, and every later one at once.
    releaseWrites() {
      const held = heldWrites || [];
      heldWrites = null;
      for (const w of held) w();
    },
    heldWrites: () => (heldWrites ? heldWrites.length : 0),
    writesPending: () => writesPending,
    // SHA-256 (hex) and length of a written file, or null when none.
    async fileDigest(path) {
      const parts = files.get(path);
      if (!parts) return null;
      const blob = new Blob(parts);
      const digest = await crypto.subtle.digest('SHA-256', await blob.arrayBuffer());
      return { size: blob.size, sha256: Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('') };
    },
    answerProbe: (value) => answerProbe(value),
    // The running capture ends (as one that was stopped, or on its own): no longer running, then
    // "capture-stopped" unless `quiet` (the event is then the test's to fire). False when none ran.
    endCapture({ quiet = false } = {}) {
      if (!capture) return false;
      capture = null;
      if (!quiet) fire('capture-stopped', null);
      return true;
    },
    // Delivers one FrameMessage (Uint8Array) on the running capture's channel; false when none runs.
    frame(bytes) {
      if (!capture) return false;
      capture.onFrame.onmessage(bytes);
      return true;
    },
  };

  // Frame makers for FrameMessages: real JPEG files and real H.264 units in Annex-B.
  window.__frames = {
    // A JPEG of w x h filled with rgb ([r, g, b]), optionally with a second colour in the right half.
    async jpeg(w, h, rgb, right) {
      const c = new OffscreenCanvas(w, h);
      const g = c.getContext('2d');
      g.fillStyle = `rgb(${rgb.join(',')})`;
      g.fillRect(0, 0, w, h);
      if (right) {
        g.fillStyle = `rgb(${right.join(',')})`;
        g.fillRect(w / 2, 0, w - w / 2, h);
      }
      const blob = await c.convertToBlob({ type: 'image/jpeg', quality: 0.95 });
      return new Uint8Array(await blob.arrayBuffer());
    },
    // An H.264 encoder of w x h frames: unit(rgb, key) resolves to the next access unit in
    // Annex-B as the native encoder sends it (without the 0x01 tag).
    async h264(w, h) {
      const pending = [];
      const encoder = new VideoEncoder({
        output: (chunk) => {
          const data = new Uint8Array(chunk.byteLength);
          chunk.copyTo(data);
          pending.shift().resolve(data);
        },
        error: (e) => {
          for (const p of pending.splice(0)) p.reject(e);
        },
      });
      encoder.configure({ codec: 'avc1.42001f', width: w, height: h, bitrate: 2000000, framerate: 30, latencyMode: 'realtime', avc: { format: 'annexb' } });
      const c = new OffscreenCanvas(w, h);
      const g = c.getContext('2d');
      let n = 0;
      return {
        unit(rgb, key) {
          g.fillStyle = `rgb(${rgb.join(',')})`;
          g.fillRect(0, 0, w, h);
          const frame = new VideoFrame(c, { timestamp: n++ * 33333 });
          const out = new Promise((resolve, reject) => pending.push({ resolve, reject }));
          encoder.encode(frame, { keyFrame: !!key });
          frame.close();
          return out;
        },
        close: () => encoder.close(),
      };
    },
  };

  const op = (name, args) => {
    windowOps.push({ name, args });
    return fail[name] ? Promise.reject(fail[name]) : Promise.resolve(null);
  };

  function reply(name, args) {
    const answer = answers[name];
    if (!answer) return Promise.reject(`命令 ${name} 暂不可用`);
    try {
      return Promise.resolve(answer(args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  window.shell = Object.freeze({
    invoke(name, args) {
      // File pieces are recorded by their length, not their bytes.
      const recorded =
        name === 'save_file_chunk' && args && args.data ? Object.assign({}, args, { data: undefined, length: args.data.length }) : args;
      calls.push({ name, args: recorded === undefined ? {} : JSON.parse(JSON.stringify(recorded)) });
      if (fail[name]) return Promise.reject(fail[name]);
      if (hold.has(name)) return new Promise((resolve) => held.push({ name, resume: () => resolve(reply(name, args)) }));
      return reply(name, args);
    },
    Channel: class {
      constructor(onmessage) {
        this.onmessage = onmessage;
      }
    },
    event: Object.freeze({
      listen(name, handler) {
        if (!handlers.has(name)) handlers.set(name, new Set());
        handlers.get(name).add(handler);
        return Promise.resolve(() => handlers.get(name).delete(handler));
      },
      emit(name, payload) {
        emitted.push({ name, payload });
        fire(name, payload);
        return Promise.resolve();
      },
    }),
    window: Object.freeze({
      close: () => op('window:close'),
      setFullscreen: (on) => op('window:set-fullscreen', { fullscreen: !!on }),
      setAlwaysOnTop: (on) => op('window:set-always-on-top', { alwaysOnTop: !!on }),
      show: () => op('window:show'),
    }),
    dialog: Object.freeze({
      save: (options) => {
        if (opts.dialog !== 'manual') return Promise.resolve(null);
        return new Promise((resolve) => dialogs.push({ options: JSON.parse(JSON.stringify(options || {})), resolve, answered: false }));
      },
    }),
  });
}

// Opens a page of ui/ in a new tab of `context` with the fake bridge (options.bridge: see
// fakeBridge).
export async function openPage(context, ui, pagePath, options = {}) {
  const page = await context.newPage();
  page.on('pageerror', (e) => {
    page.errors = page.errors || [];
    page.errors.push(e);
  });
  await page.addInitScript(fakeBridge, options.bridge ?? {});
  await page.goto(`${ui.url}/${pagePath}`);
  return page;
}

// Polls `fn` in the page (with `arg`) in real time until it returns a truthy value.
export async function until(page, fn, arg, { timeoutMs = 15000, what = String(fn) } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last value ${JSON.stringify(last)}`);
    await sleep(25);
  }
}

// Waits in real time until `probe` (a node-side function) is truthy.
export async function eventually(probe, { timeoutMs = 15000, what = String(probe) } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Lets the page's pending network events and promise callbacks run without moving virtual time.
export const settle = (ms = 150) => sleep(ms);

// The message the page keeps shown (ui/page-message.js), or null while none is shown.
export const pageMessage = (page) =>
  page.evaluate(() => {
    const box = document.getElementById('pageMessage');
    return box && !box.classList.contains('hidden') ? document.getElementById('pageMessageText').textContent : null;
  });

// Waits until the page shows the message `text`.
export const pageMessageIs = (page, text) =>
  until(
    page,
    (t) => {
      const box = document.getElementById('pageMessage');
      return !!box && !box.classList.contains('hidden') && document.getElementById('pageMessageText').textContent === t;
    },
    text,
    { what: `the message "${text}"` },
  );

export const status = (page, id = 'status') =>
  page.evaluate((i) => {
    const el = document.getElementById(i);
    return { text: el.textContent, cls: el.className };
  }, id);

// Records every text and class that the status element `id` takes, in order, including those
// replaced again within the same task, as window.__statusTrail [{text, cls}]; read it with
// statusTrail. The page sets the text and then the class.
export const recordStatus = (page, id = 'status') =>
  page.evaluate((i) => {
    const el = document.getElementById(i);
    const trail = [];
    window.__statusTrail = trail;
    let text = el.textContent;
    new MutationObserver((records) => {
      // Each class record holds the value before it: the value after it is the next one's.
      const classes = records.filter((r) => r.type === 'attributes');
      const after = classes.map((r, k) => (k + 1 < classes.length ? classes[k + 1].oldValue : el.className));
      let k = 0;
      for (const r of records) {
        if (r.type === 'childList') text = Array.from(r.addedNodes, (n) => n.textContent).join('');
        else trail.push({ text, cls: after[k++] });
      }
    }).observe(el, { childList: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true });
  }, id);

export const statusTrail = (page) => page.evaluate(() => window.__statusTrail.slice());

// Lines the page sent to the file log, optionally of one module.
export const fileLines = (page, module) => page.evaluate((m) => window.__fake.lines(m), module);

// Lines of the host's log panel, without their time stamps.
export const panelLines = (page) =>
  page.evaluate(() => Array.from(document.querySelectorAll('#log > div'), (d) => d.textContent.replace(/^\[[^\]]*\] /, '')));

// Calls `fn` (source text of a function) with `this` bound to the array of every live object
// that `ctor` made in the page, found through the DevTools heap (the pages keep their objects in
// closures); returns its JSON-able result.
export async function liveObjects(page, ctor, fn) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { result } = await cdp.send('Runtime.evaluate', { expression: `${ctor}.prototype` });
    const { objects } = await cdp.send('Runtime.queryObjects', { prototypeObjectId: result.objectId });
    const r = await cdp.send('Runtime.callFunctionOn', { objectId: objects.objectId, functionDeclaration: fn, returnByValue: true });
    return r.result.value;
  } finally {
    await cdp.detach().catch(() => {});
  }
}

// Every RTCDataChannel alive in the page, kept as window.__channels for the test's evaluate calls.
export const exposeChannels = (page) =>
  liveObjects(page, 'RTCDataChannel', 'function () { window.__channels = Array.from(this); }');

// A bare member of a signaling room (host or controller) speaking over a node socket; `react`
// answers each received message (msg, send) => void.
export async function roomMember(signaling, room, role, react) {
  const { default: WebSocket } = await import('ws');
  const ws = new WebSocket(`${signaling.wsBase}/ws?room=${encodeURIComponent(room)}&role=${role}`);
  const received = [];
  const send = (obj) => ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    received.push(msg);
    if (react) react(msg, send);
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  return {
    received,
    send,
    close: () =>
      new Promise((resolve) => {
        if (ws.readyState === WebSocket.CLOSED) return resolve();
        ws.once('close', resolve);
        ws.close();
      }),
  };
}

// Runs the rig of one test file: the signaling service, the ui server and the browser.
export async function startRig(extraSettings = {}) {
  const signaling = await startSignalingService({});
  const ui = await serveUi({
    TESSARIN_SIGNALING_BASE: signaling.base,
    // Nothing listens here: the host's self-check compares against a socket that fails at
    // once, and no test reaches a public service.
    TESSARIN_WS_ECHO_BASE: 'ws://127.0.0.1:1',
    TESSARIN_STUN_HOST: '127.0.0.1',
    // The local service stands in for the update site too (its update.json set per test).
    TESSARIN_UPDATE_SITE: signaling.url,
    ...extraSettings,
  });
  const browser = await launchBrowser();
  return {
    signaling,
    ui,
    browser,
    async close() {
      await browser.close();
      await ui.close();
      await signaling.close();
    },
  };
}
