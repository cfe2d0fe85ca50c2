// A private D-Bus session bus (a dbus-daemon with no service files, so only what a test starts is
// on it) and the tests' notification daemon on it (tests/shell/fake_notifications.cpp), which
// records every Notify call it answers.
import { spawn, execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { poll } from './cdp.mjs';

const run = promisify(execFile);
const BUS_CONFIG = new URL('../../shell/private-session-bus.conf', import.meta.url).pathname;
const live = new Set();

process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

// A skip reason when the notification daemon's binary is missing, else false.
export function missingNotificationDaemon() {
  const file = process.env.TESSARIN_FAKE_NOTIFICATIONS;
  if (file && existsSync(file)) return false;
  return file ? `TESSARIN_FAKE_NOTIFICATIONS=${file} does not exist; build the tests first` : 'TESSARIN_FAKE_NOTIFICATIONS is not set';
}

// Starts `file` with `args` and resolves once a line of its standard output matches `ready`;
// resolves with the child, that line and a reader of the lines seen so far.
function startChild(file, args, env, ready, what) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  live.add(child);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  exited.then(() => live.delete(child));
  let out = '';
  let err = '';
  const lines = [];
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${err}`)), 10000);
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended with ${code}: ${err}`));
    });
    child.stdout.on('data', (d) => {
      out += d;
      let nl;
      while ((nl = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, nl);
        out = out.slice(nl + 1);
        lines.push(line);
        if (ready.test(line)) {
          clearTimeout(timer);
          resolve({ child, exited, readyLine: line, lines });
        }
      }
    });
  });
}

async function stopChild(child, exited) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  await exited;
}

export class SessionBus {
  static async start() {
    const dir = await mkdtemp(path.join(tmpdir(), 'tessarin-bus-'));
    try {
      const { child, exited, readyLine } = await startChild(
        'dbus-daemon',
        [`--config-file=${BUS_CONFIG}`, `--address=unix:dir=${dir}`, '--nofork', '--print-address'],
        process.env,
        /^unix:/,
        'dbus-daemon',
      );
      return new SessionBus(dir, child, exited, readyLine.trim());
    } catch (e) {
      await rm(dir, { recursive: true, force: true });
      throw e;
    }
  }

  constructor(dir, child, exited, address) {
    this.dir = dir;
    this.child = child;
    this.exited = exited;
    this.address = address;
  }

  // Whether a connection owns `name` now.
  async hasOwner(name) {
    const { stdout } = await run('dbus-send', [
      `--bus=${this.address}`,
      '--print-reply=literal',
      '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner',
      `string:${name}`,
    ]);
    return /boolean true/.test(stdout);
  }

  // Starts the tests' notification daemon on this bus; `refuse` makes it answer with an error.
  async startNotificationDaemon({ refuse = false } = {}) {
    const { child, exited, lines } = await startChild(
      process.env.TESSARIN_FAKE_NOTIFICATIONS,
      refuse ? ['--refuse'] : [],
      { ...process.env, DBUS_SESSION_BUS_ADDRESS: this.address },
      /^READY$/,
      'the notification daemon',
    );
    const bus = this;
    return {
      // The Notify calls received so far, their arguments by name.
      calls: () => lines.filter((l) => l.startsWith('NOTIFY ')).map((l) => JSON.parse(l.slice(7))),
      // Waits until `count` calls have arrived; returns them.
      async waitForCalls(count) {
        return poll(() => (this.calls().length >= count ? this.calls() : null), { what: `${count} Notify calls` });
      },
      // Ends the daemon and waits until the bus has dropped its name.
      async stop() {
        await stopChild(child, exited);
        await poll(async () => !(await bus.hasOwner('org.freedesktop.Notifications')), {
          what: 'the notification service gone from the bus',
        });
      },
    };
  }

  async stop() {
    await stopChild(this.child, this.exited);
    await rm(this.dir, { recursive: true, force: true });
  }
}
