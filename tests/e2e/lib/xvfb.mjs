// A private X server for one test file or one program run. Xvfb picks a free display number
// itself (-displayfd) so parallel suites never collide; -noreset keeps RandR monitors and other
// server state alive when the last client disconnects.
import { spawn, spawnSync, execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);
const live = new Set();

// Killing the servers synchronously on exit keeps an aborted test run from leaking them.
process.on('exit', () => {
  for (const x of live) x.kill('SIGKILL');
});

// Why the X clipboard cannot be set or read here, or false.
export const xclipMissing = spawnSync('xclip', ['-version']).error ? 'xclip is not installed (scripts/setup.sh installs it)' : false;

export class Xvfb {
  constructor(child, number, options) {
    this.child = child;
    this.number = number;
    this.display = `:${number}`;
    this.options = options;
    this.clipboardOwners = new Set();
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  }

  // Environment for an X client of this server.
  env() {
    return { DISPLAY: this.display };
  }

  // Replaces the RandR 1.5 monitors. Each entry: {name, x, y, width, height, primary}. The
  // server's own output monitor ("screen") cannot be removed and stays listed after them.
  async setMonitors(monitors) {
    const { stdout } = await this.xrandr('--listmonitors');
    const args = [];
    for (const line of stdout.split('\n').slice(1)) {
      const m = /^\s*\d+:\s+[+*]*(\S+)\s/.exec(line);
      if (m && m[1] !== 'screen') args.push('--delmonitor', m[1]);
    }
    for (const mon of monitors) {
      // Millimetre sizes at ~96 dpi keep DPI-aware clients sane.
      const mmW = Math.round((mon.width * 25.4) / 96);
      const mmH = Math.round((mon.height * 25.4) / 96);
      const name = (mon.primary ? '*' : '') + mon.name;
      args.push('--setmonitor', name, `${mon.width}/${mmW}x${mon.height}/${mmH}+${mon.x}+${mon.y}`, 'none');
    }
    if (args.length) await this.xrandr(...args);
  }

  async listMonitors() {
    const { stdout } = await this.xrandr('--listmonitors');
    return stdout
      .split('\n')
      .slice(1)
      .map((line) => /^\s*\d+:\s+([+*]*)(\S+)\s+(\d+)\/\d+x(\d+)\/\d+\+(-?\d+)\+(-?\d+)/.exec(line))
      .filter(Boolean)
      .map((m) => ({
        name: m[2],
        primary: m[1].includes('*'),
        width: Number(m[3]),
        height: Number(m[4]),
        x: Number(m[5]),
        y: Number(m[6]),
      }));
  }

  // Makes `text` the CLIPBOARD selection, as another X client copying it would. xclip keeps
  // serving it in the background until another client takes the selection or the server stops;
  // the new owner may need a moment, so wait for readClipboard() before relying on it.
  setClipboard(text) {
    const p = spawn('xclip', ['-selection', 'clipboard', '-quiet'], { env: { ...process.env, DISPLAY: this.display }, stdio: ['pipe', 'ignore', 'ignore'] });
    this.clipboardOwners.add(p);
    p.once('exit', () => this.clipboardOwners.delete(p));
    p.stdin.end(text);
  }

  // The CLIPBOARD selection as another X client reads it; null when none owns it.
  readClipboard() {
    const r = spawnSync('xclip', ['-selection', 'clipboard', '-o'], { env: { ...process.env, DISPLAY: this.display }, encoding: 'utf8', timeout: 5000 });
    return r.status === 0 ? r.stdout : null;
  }

  xrandr(...args) {
    return run('xrandr', args, { env: { ...process.env, DISPLAY: this.display } });
  }

  async stop() {
    for (const p of this.clipboardOwners) p.kill();
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
      await this.exited;
      clearTimeout(timer);
    }
    live.delete(this.child);
  }
}

// Starts Xvfb. options: {width, height, depth, monitors, timeoutMs}.
export async function startXvfb(options = {}) {
  const { width = 1280, height = 800, depth = 24, monitors, timeoutMs = 10000 } = options;
  const child = spawn(
    'Xvfb',
    ['-displayfd', '3', '-screen', '0', `${width}x${height}x${depth}`, '-nolisten', 'tcp', '-noreset', '+extension', 'RANDR'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] },
  );
  live.add(child);
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));

  const number = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`Xvfb gave no display number within ${timeoutMs} ms`)), timeoutMs);
    const fail = (err) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      live.delete(child);
      reject(err);
    };
    child.stdio[3].on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(Number(out.slice(0, nl)));
      }
    });
    child.once('error', fail);
    child.once('exit', (code, signal) =>
      fail(new Error(`Xvfb ended before it was ready (code ${code}, signal ${signal}): ${stderr.trim()}`)),
    );
  });
  child.removeAllListeners('exit');
  // Keep the pipes from holding the event loop open.
  child.stdio[3].destroy();
  child.stderr.unref?.();
  child.unref();

  const xvfb = new Xvfb(child, number, { width, height, depth });
  if (monitors) await xvfb.setMonitors(monitors);
  return xvfb;
}
