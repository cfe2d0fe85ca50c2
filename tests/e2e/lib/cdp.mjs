// A small DevTools protocol client over `ws`, enough to drive the pages of Qt WebEngine (whose
// DevTools endpoint playwright cannot attach to) and of Debian's chromium: list targets, attach
// to one page, evaluate expressions and wait for conditions.
import WebSocket from 'ws';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A page-side exception or promise rejection. `value` is what was thrown or rejected, as far as
// it survives JSON (a string rejection stays that string, an object comes back as its JSON
// form); `type` is its JavaScript typeof; `description` is the page's own rendering of it (for
// an Error its message and stack).
export class PageError extends Error {
  constructor(details, value) {
    const ex = details.exception ?? {};
    const description = ex.description ?? (typeof value === 'string' ? value : JSON.stringify(value)) ?? details.text;
    super(`page rejected: ${description}`);
    this.name = 'PageError';
    this.value = value;
    this.type = ex.type;
    this.className = ex.className;
    this.description = description;
    this.details = details;
  }
}

export class TimeoutError extends Error {
  constructor(what, ms) {
    super(`timed out after ${ms} ms waiting for ${what}`);
    this.name = 'TimeoutError';
  }
}

// Polls `probe` (async, returns a truthy value when done) until it answers or `timeoutMs` passes.
// Errors of the probe count as "not yet" and the last one is reported on timeout, except an
// error with `abort` set, which ends the wait at once.
export async function poll(probe, { timeoutMs = 10000, intervalMs = 50, what = 'a condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (e) {
      if (e?.abort) throw e;
      lastError = e;
    }
    if (Date.now() >= deadline) {
      const err = new TimeoutError(what, timeoutMs);
      if (lastError) err.cause = lastError;
      throw err;
    }
    await sleep(intervalMs);
  }
}

// GET /json/list of a DevTools endpoint; throws while nothing listens.
export async function listTargets(port, { host = '127.0.0.1' } = {}) {
  const res = await fetch(`http://${host}:${port}/json/list`, { signal: AbortSignal.timeout(2000) });
  if (!res.ok) throw new Error(`DevTools /json/list answered ${res.status}`);
  return res.json();
}

// Lists page targets, retrying until the endpoint is up.
export async function listPages(port, { timeoutMs = 20000 } = {}) {
  const targets = await poll(() => listTargets(port), { timeoutMs, what: `DevTools on port ${port}` });
  return targets.filter((t) => t.type === 'page');
}

function matcher(match) {
  if (typeof match === 'function') return match;
  if (match instanceof RegExp) return (t) => match.test(t.url);
  return (t) => t.url === match || t.url.includes(match);
}

// Waits for a page target whose url matches (a RegExp, a substring or a predicate of the target).
export async function waitForPage(port, match, { timeoutMs = 20000 } = {}) {
  const ok = matcher(match);
  return poll(
    async () => (await listTargets(port)).find((t) => t.type === 'page' && ok(t)),
    { timeoutMs, what: `a page matching ${match} on port ${port}` },
  );
}

// Waits until the target with this id is no longer listed.
export async function waitForPageGone(port, id, { timeoutMs = 10000 } = {}) {
  await poll(
    async () => {
      let targets;
      try {
        targets = await listTargets(port);
      } catch {
        return true; // the endpoint itself is gone
      }
      return !targets.some((t) => t.id === id);
    },
    { timeoutMs, what: `target ${id} to disappear` },
  );
}

// One DevTools session on one page target.
export class CdpSession {
  constructor(ws, target) {
    this.ws = ws;
    this.target = target;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Map();
    this.closed = false;
    ws.on('message', (data) => this.onMessage(JSON.parse(data.toString())));
    ws.on('close', () => this.onClose());
    ws.on('error', () => {});
  }

  static async connect(target, { timeoutMs = 10000 } = {}) {
    const ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        ws.terminate();
        reject(new TimeoutError(`the DevTools socket of ${target.url}`, timeoutMs));
      }, timeoutMs);
      ws.once('open', () => {
        clearTimeout(timer);
        resolve();
      });
      ws.once('error', (e) => {
        clearTimeout(timer);
        reject(e);
      });
    });
    return new CdpSession(ws, target);
  }

  onMessage(msg) {
    if (msg.id !== undefined) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}${msg.error.data ? ` (${msg.error.data})` : ''}`));
      else p.resolve(msg.result);
    } else if (msg.method) {
      for (const fn of this.listeners.get(msg.method) ?? []) fn(msg.params);
    }
  }

  onClose() {
    this.closed = true;
    for (const p of this.pending.values()) p.reject(new Error(`${p.method}: the page's DevTools socket closed`));
    this.pending.clear();
  }

  send(method, params = {}) {
    if (this.closed) return Promise.reject(new Error(`${method}: the page's DevTools socket is closed`));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  on(method, fn) {
    if (!this.listeners.has(method)) this.listeners.set(method, new Set());
    this.listeners.get(method).add(fn);
    return () => this.listeners.get(method).delete(fn);
  }

  // Evaluates an expression in the page's main world, awaiting a promise result. Returns the
  // value (JSON-transferable); a thrown exception or a rejection becomes a PageError.
  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
      userGesture: true,
    });
    if (r.exceptionDetails) throw new PageError(r.exceptionDetails, await this.exceptionValue(r.exceptionDetails));
    return r.result.value;
  }

  async exceptionValue(details) {
    const ex = details.exception ?? {};
    if ('value' in ex) return ex.value;
    if (!ex.objectId) return undefined;
    try {
      const r = await this.send('Runtime.callFunctionOn', {
        objectId: ex.objectId,
        functionDeclaration: 'function () { return this; }',
        returnByValue: true,
      });
      return r.result.value;
    } catch {
      return undefined;
    } finally {
      this.send('Runtime.releaseObject', { objectId: ex.objectId }).catch(() => {});
    }
  }

  // Calls a function in the page with JSON arguments: call(fn, ...args) ≡ evaluate(`(${fn})(...args)`).
  call(fn, ...args) {
    return this.evaluate(`(${fn})(...${JSON.stringify(args)})`);
  }

  // Waits until the expression is truthy in the page; returns its value.
  waitFor(expression, { timeoutMs = 10000, intervalMs = 50 } = {}) {
    return poll(() => this.evaluate(expression), { timeoutMs, intervalMs, what: `\`${expression}\`` });
  }

  // A left click on the middle of element `id`, by the input domain, as the window system hands
  // a click to the page (trusted input). Answers where it clicked and the id of the element that
  // was there, so a caller can tell that nothing covered its target.
  async clickElement(id) {
    const at = await this.call((i) => {
      const r = document.getElementById(i).getBoundingClientRect();
      const x = Math.round(r.left + r.width / 2);
      const y = Math.round(r.top + r.height / 2);
      return { x, y, hit: document.elementFromPoint(x, y)?.id };
    }, id);
    for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
      const press = type === 'mouseMoved' ? {} : { button: 'left', clickCount: 1, buttons: type === 'mousePressed' ? 1 : 0 };
      await this.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, ...press });
    }
    return at;
  }

  close() {
    if (!this.closed) this.ws.close();
    this.closed = true;
  }
}

// Waits for a matching page and attaches to it.
export async function attachPage(port, match, options = {}) {
  const target = await waitForPage(port, match, options);
  return CdpSession.connect(target, options);
}
