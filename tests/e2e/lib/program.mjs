// Runs the program in a sandbox of its own: a temp dir that holds its roaming data (APPDATA),
// XDG folders, runtime dir (and with it the single-instance lock), temp dir and home (and in its
// state folder the crash log), plus a private Xvfb. Two sandboxes are two independent installations;
// two processes in one sandbox are a first and a second start.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, mkdir, readFile, readdir, rm, writeFile, chmod } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { CdpSession, listTargets, poll, waitForPageGone } from './cdp.mjs';
import { startXvfb } from './xvfb.mjs';

export const IDENTIFIER = 'com.kestrowl.host';
export const PACKAGE = 'kestrowl-host';
export const CRASH_LOG = 'kestrowl-host-crash.log';
export const MAIN_PAGE = /\/index\.html(?:[?#].*)?$/;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const verbose = !!process.env.TESSARIN_E2E_VERBOSE;

// The program's builds as CTest hands them over: the test build carries the test-only control
// commands, the release build must not.
export function binary(kind = 'test') {
  const name = kind === 'release' ? 'TESSARIN_BIN' : 'TESSARIN_TEST_BIN';
  const file = process.env[name];
  return { name, file, present: !!file && existsSync(file) };
}

// A skip reason when the binary of that kind is absent, else false. A present binary that fails
// is a failure, never a skip.
export function missingBinary(kind = 'test') {
  const b = binary(kind);
  if (b.present) return false;
  return b.file
    ? `${b.name}=${b.file} does not exist; build the program first`
    : `${b.name} is not set; run through CTest or point it at a build of the program`;
}

export async function freePort() {
  const server = createServer();
  await new Promise((resolve, reject) => server.listen(0, '127.0.0.1', resolve).once('error', reject));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function localDate(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

async function readText(file) {
  try {
    return await readFile(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return null;
    throw e;
  }
}

export class Sandbox {
  // options: {settings (object or raw text for settings.json), xvfb (share one), screen
  // ({width, height, depth, monitors} of a private Xvfb), env (extra variables)}
  static async create(options = {}) {
    const dir = await mkdtemp(path.join(tmpdir(), 'tessarin-e2e-'));
    const sb = new Sandbox(dir, options);
    try {
      for (const d of [sb.paths.appdata, sb.paths.config, sb.paths.tmp, sb.paths.home]) await mkdir(d, { recursive: true });
      await mkdir(sb.paths.run, { mode: 0o700 });
      await chmod(sb.paths.run, 0o700);
      if (options.settings !== undefined) await sb.writeSettings(options.settings);
      if (options.xvfb) sb.xvfb = options.xvfb;
      else {
        sb.xvfb = await startXvfb(options.screen);
        sb.ownsXvfb = true;
      }
    } catch (e) {
      await sb.dispose();
      throw e;
    }
    return sb;
  }

  constructor(dir, options) {
    this.dir = dir;
    this.options = options;
    this.processes = new Set();
    this.ownsXvfb = false;
    const appdata = path.join(dir, 'appdata');
    this.paths = {
      appdata,
      config: path.join(dir, 'config'),
      run: path.join(dir, 'run'),
      tmp: path.join(dir, 'tmp'),
      home: path.join(dir, 'home'),
      settings: path.join(appdata, IDENTIFIER, 'settings.json'),
      logDir: path.join(appdata, PACKAGE, 'logs'),
      crashLog: path.join(dir, 'home', '.local', 'state', CRASH_LOG),
    };
  }

  // The environment of a program process with DevTools on `port`. Nothing of the caller's
  // desktop session leaks in: no X or Wayland display, session bus or XDG folder of its own.
  env(port, extra = {}) {
    const base = {};
    for (const [k, v] of Object.entries(process.env)) {
      if (/^(XDG_|QT_|QTWEBENGINE_|WAYLAND_|DBUS_)/.test(k)) continue;
      if (['DISPLAY', 'XAUTHORITY', 'APPDATA', 'TMPDIR', 'HOME', 'WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS'].includes(k)) continue;
      base[k] = v;
    }
    const env = {
      ...base,
      APPDATA: this.paths.appdata,
      XDG_CONFIG_HOME: this.paths.config,
      XDG_RUNTIME_DIR: this.paths.run,
      TMPDIR: this.paths.tmp,
      HOME: this.paths.home,
      DISPLAY: this.xvfb.display,
      QT_QPA_PLATFORM: 'xcb',
      QTWEBENGINE_REMOTE_DEBUGGING: String(port),
      ...this.options.env,
      ...extra,
    };
    if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    for (const [k, v] of Object.entries(env)) if (v === undefined || v === null) delete env[k];
    return env;
  }

  // Starts a process in this sandbox. options: {bin ('test', 'release' or a path), port, env,
  // args, watchPages (record every page target the DevTools port lists while it runs)}.
  async start(options = {}) {
    const kind = options.bin ?? 'test';
    const file = kind === 'test' || kind === 'release' ? binary(kind).file : kind;
    if (!file) throw new Error(`no binary for ${kind}: ${missingBinary(kind)}`);
    const port = options.port ?? (await freePort());
    const proc = new ProgramProcess(this, file, port, options);
    this.processes.add(proc);
    return proc;
  }

  async writeSettings(content) {
    await mkdir(path.dirname(this.paths.settings), { recursive: true });
    await writeFile(this.paths.settings, typeof content === 'string' ? content : JSON.stringify(content, null, 2));
  }

  readSettingsText() {
    return readText(this.paths.settings);
  }

  // The settings file parsed, or null while it does not exist.
  async readSettings() {
    const text = await this.readSettingsText();
    return text === null ? null : JSON.parse(text);
  }

  // Every daily log file, oldest first, joined (a run may cross midnight).
  async readLog() {
    let names;
    try {
      names = await readdir(this.paths.logDir);
    } catch (e) {
      if (e.code === 'ENOENT') return '';
      throw e;
    }
    const logs = names.filter((n) => /^host-.*\.log$/.test(n)).sort();
    let text = '';
    for (const n of logs) text += (await readText(path.join(this.paths.logDir, n))) ?? '';
    return text;
  }

  // Today's log file, as its name is built from the local date.
  todayLogPath() {
    return path.join(this.paths.logDir, `host-${localDate()}.log`);
  }

  async readCrashLog() {
    return (await readText(this.paths.crashLog)) ?? '';
  }

  // Waits until the log holds a line matching `re` (a RegExp or a substring); returns the log.
  waitForLog(re, { timeoutMs = 15000 } = {}) {
    const test = typeof re === 'string' ? (t) => t.includes(re) : (t) => re.test(t);
    return poll(async () => {
      const t = await this.readLog();
      return test(t) ? t : null;
    }, { timeoutMs, intervalMs: 100, what: `log line ${re}` });
  }

  async dispose() {
    await Promise.all([...this.processes].map((p) => p.kill()));
    this.processes.clear();
    if (this.ownsXvfb && this.xvfb) await this.xvfb.stop();
    if (!process.env.TESSARIN_E2E_KEEP) await rm(this.dir, { recursive: true, force: true });
    else console.error(`kept sandbox ${this.dir}`);
  }
}

// One running process of the program with its DevTools endpoint.
export class ProgramProcess {
  constructor(sandbox, file, port, options) {
    this.sandbox = sandbox;
    this.file = file;
    this.port = port;
    this.stdout = '';
    this.stderr = '';
    this.sessions = new Map(); // target id -> CdpSession
    this.labels = new Map(); // window label -> target id, for windows the tests built
    this.pagesSeen = new Map(); // target id -> target, when watching
    this.startedAt = performance.now();
    // Its own process group, so teardown reaches the WebEngine helper processes too.
    this.child = spawn(file, options.args ?? [], {
      env: sandbox.env(port, options.env),
      cwd: sandbox.paths.home,
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    this.pid = this.child.pid;
    this.child.stdout.on('data', (d) => {
      this.stdout += d;
      if (verbose) process.stderr.write(`[${this.pid} out] ${d}`);
    });
    this.child.stderr.on('data', (d) => {
      this.stderr += d;
      if (verbose) process.stderr.write(`[${this.pid} err] ${d}`);
    });
    this.exit = null;
    this.exited = new Promise((resolve) => {
      this.child.once('error', (error) => {
        this.exit = { code: null, signal: null, error };
        resolve(this.exit);
      });
      this.child.once('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
    if (options.watchPages) this.watching = this.watchPages();
  }

  get running() {
    return this.exit === null;
  }

  async watchPages() {
    while (this.running) {
      try {
        for (const t of await listTargets(this.port)) if (t.type === 'page') this.pagesSeen.set(t.id, t);
      } catch {
        // not listening (yet, or any more)
      }
      await sleep(25);
    }
  }

  // Waits for the process to end; rejects when it still runs after `timeoutMs`.
  async waitForExit({ timeoutMs = 15000 } = {}) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`process ${this.pid} still runs after ${timeoutMs} ms\n${this.describe()}`)), timeoutMs);
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  describe() {
    const tail = (s) => s.split('\n').slice(-30).join('\n');
    const state = this.exit ? `exited (code ${this.exit.code}, signal ${this.exit.signal})` : 'running';
    return `program ${this.file} pid ${this.pid} port ${this.port}: ${state}\n--- stderr (tail)\n${tail(this.stderr)}\n--- stdout (tail)\n${tail(this.stdout)}`;
  }

  async pages() {
    return (await listTargets(this.port)).filter((t) => t.type === 'page');
  }

  // Finds the page target of a window: "main" (the page showing index.html that is no other
  // known window's), a label given to buildWindow, or a RegExp on the url. Waits for it.
  async target(which, { timeoutMs = 30000 } = {}) {
    const find = async () => {
      if (!this.running) throw Object.assign(new Error('the program has ended'), { abort: true });
      const pages = await this.pages();
      if (which instanceof RegExp) return pages.find((t) => which.test(t.url));
      if (which === 'main') {
        const others = new Set([...this.labels].filter(([l]) => l !== 'main').map(([, id]) => id));
        const known = this.labels.get('main');
        const candidates = pages.filter((t) => MAIN_PAGE.test(t.url) && !others.has(t.id));
        const t = candidates.find((c) => c.id === known) ?? candidates[0];
        if (t) this.labels.set('main', t.id);
        return t;
      }
      const id = this.labels.get(which);
      if (id === undefined) throw Object.assign(new Error(`no window labelled ${which} is known`), { abort: true });
      return pages.find((t) => t.id === id);
    };
    try {
      return await poll(find, { timeoutMs, what: `the page of ${which}` });
    } catch (e) {
      e.message += `\n${this.describe()}`;
      throw e;
    }
  }

  // A DevTools session on the page of a window (see target()).
  async page(which, options) {
    const t = await this.target(which, options);
    const cached = this.sessions.get(t.id);
    if (cached && !cached.closed) return cached;
    const s = await CdpSession.connect(t);
    this.sessions.set(t.id, s);
    return s;
  }

  // Like page(), but also waits until the document has loaded and the bridge is there.
  async loadedPage(which, { timeoutMs = 30000 } = {}) {
    const s = await this.page(which, { timeoutMs });
    await s.waitFor(`document.readyState === 'complete' && !!window.shell`, { timeoutMs });
    return s;
  }

  // Calls a command through the page bridge of `page` and returns its answer; a rejection
  // surfaces as a PageError whose `value` is the rejection (a plain string for commands).
  invoke(page, name, args) {
    const a = args === undefined ? '' : `, ${JSON.stringify(args)}`;
    return page.evaluate(`shell.invoke(${JSON.stringify(name)}${a})`);
  }

  // Starts a command without waiting for its answer (for commands that end the process or
  // close the calling window).
  fire(page, name, args) {
    const a = args === undefined ? '' : `, ${JSON.stringify(args)}`;
    return this.fireScript(page, `shell.invoke(${JSON.stringify(name)}${a})`);
  }

  // Starts a page call that returns a promise without waiting for it; the page may be gone
  // before DevTools answers.
  async fireScript(page, expression) {
    try {
      await page.evaluate(`void Promise.resolve(${expression}).catch(() => {}), true`);
    } catch (e) {
      if (!/socket (closed|is closed)/.test(e.message)) throw e;
    }
  }

  // Builds a window through the test build's hook, from the page `from`, and returns the new
  // window's page once loaded. The label is remembered for page(label).
  async buildWindow(from, label, pageName, { timeoutMs = 30000 } = {}) {
    const before = new Set((await this.pages()).map((t) => t.id));
    await this.invoke(from, '__test_build_window', { label, page: pageName });
    const re = new RegExp(`/${pageName.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?:[?#].*)?$`);
    const t = await poll(async () => (await this.pages()).find((p) => !before.has(p.id) && re.test(p.url)), {
      timeoutMs,
      what: `the page of the new window ${label}`,
    });
    this.labels.set(label, t.id);
    return this.loadedPage(label, { timeoutMs });
  }

  // Waits until the page target of a window is no longer listed.
  async waitForPageGone(which, options) {
    const id = which instanceof CdpSession ? which.target.id : this.labels.get(which);
    await waitForPageGone(this.port, id, options);
  }

  // Ends the process group: SIGTERM, then SIGKILL after a grace period. Helper processes that
  // outlived the main process are swept as well.
  async kill({ graceMs = 5000 } = {}) {
    for (const s of this.sessions.values()) s.close();
    const group = (sig) => {
      try {
        process.kill(-this.pid, sig);
      } catch {
        // the group is gone
      }
    };
    if (this.pid === undefined) return;
    if (this.running) {
      group('SIGTERM');
      const timer = setTimeout(() => group('SIGKILL'), graceMs);
      await this.exited;
      clearTimeout(timer);
    }
    group('SIGKILL');
    // Killed helpers linger for a moment until they are reaped; wait so that no test sees them.
    const deadline = Date.now() + graceMs;
    while (Date.now() < deadline) {
      try {
        process.kill(-this.pid, 0);
      } catch {
        break;
      }
      await sleep(20);
    }
    await this.watching;
  }

  readLog() {
    return this.sandbox.readLog();
  }
  readSettings() {
    return this.sandbox.readSettings();
  }
  readCrashLog() {
    return this.sandbox.readCrashLog();
  }
}

// One sandbox with one started process: the common case. options: those of Sandbox.create and
// of Sandbox.start. The result is the process; `dispose()` ends it and removes the sandbox.
export async function launch(options = {}) {
  const sandbox = await Sandbox.create(options);
  try {
    const proc = await sandbox.start(options);
    proc.dispose = () => sandbox.dispose();
    return proc;
  } catch (e) {
    await sandbox.dispose();
    throw e;
  }
}
