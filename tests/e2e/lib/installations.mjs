// How the end-to-end files set up the programs they test: programs in fresh sandboxes sharing
// one X server of the file's, or two installations (a host and a viewer), each on an X server of
// its own, with the local signaling service between them.
import { before, after } from 'node:test';
import { readFileSync } from 'node:fs';
import path from 'node:path';

import { describeSandboxes, reportingTest } from './failures.mjs';
import { Sandbox, launch, missingBinary } from './program.mjs';
import { startXvfb } from './xvfb.mjs';

// Settings that keep the main window shown after start-up.
export const SHOWN = { minimizeOnStart: 'false' };
// The X screen of each installation of a pair.
export const SCREEN = { width: 1280, height: 800 };
export const SOURCE = process.env.TESSARIN_SOURCE ?? path.resolve(new URL('../../..', import.meta.url).pathname);

// Programs started on one X server that the file's `before` hook starts (xvfbOptions as for
// startXvfb); its `after` hook ends them and the X server. Returns {start, test}: start(options)
// launches one (options as for launch, settings SHOWN unless given); test is a reportingTest
// whose failures carry the state and logs of every program started.
export function programsOnOneXvfb(xvfbOptions) {
  let xvfb;
  const started = new Set();
  before(async () => {
    xvfb = await startXvfb(xvfbOptions);
  });
  after(async () => {
    await Promise.all([...started].map((p) => p.dispose()));
    await xvfb?.stop();
  });
  return {
    // The shared X server, once the suite has started.
    get xvfb() {
      return xvfb;
    },
    async start(options = {}) {
      const proc = await launch({ xvfb, settings: SHOWN, ...options });
      started.add(proc);
      return proc;
    },
    test: reportingTest(() => describeSandboxes([...started].map((p) => p.sandbox))),
  };
}

// The signaling site of the build: CTest passes the build setting; else the source default.
export function builtSignalingBase() {
  if (process.env.TESSARIN_SIGNALING_BASE) return process.env.TESSARIN_SIGNALING_BASE;
  const config = readFileSync(path.join(SOURCE, 'ui', 'config.js'), 'utf8');
  return /\/\*@build:TESSARIN_SIGNALING_BASE\*\/\s*"([^"]*)"/.exec(config)[1];
}

// Why a pair cannot meet here (the skip reason), or false.
export function unreachableReason() {
  const missing = missingBinary('test');
  if (missing) return missing;
  const base = new URL(builtSignalingBase());
  if (base.protocol !== 'http:') return `the build signals to ${base.origin}, not to a local plain-HTTP service`;
  return false;
}

// Two installations of the test build and the local signaling service. The pages signal to the
// site built into them; Chromium's host resolver maps that address onto the service started
// here, so no fixed port is taken. After start(): signaling, sandboxes ([host's, viewer's]),
// hostProc, viewerProc and host (the host's main page); the viewer's main page is loaded too.
// dispose() ends whatever start() got to.
export class InstallationPair {
  constructor() {
    this.signaling = null;
    this.sandboxes = [];
  }

  // hostEnv: extra environment of the host's installation; settings: both installations';
  // browserArgs: more browser arguments of both; hostBin: 'test' (default) or 'release', the
  // build the host runs.
  async start({ hostEnv = {}, settings = SHOWN, browserArgs = '', hostBin = 'test' } = {}) {
    const { startSignaling } = await import(path.join(SOURCE, 'tools', 'signaling', 'server.mjs'));
    this.signaling = await startSignaling({ port: 0 });
    const site = new URL(builtSignalingBase()).host;
    const env = {
      WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS:
        '--disable-features=WebRtcHideLocalIpsWithMdns ' +
        `"--host-resolver-rules=MAP ${site} 127.0.0.1:${this.signaling.port}"` +
        (browserArgs ? ` ${browserArgs}` : ''),
    };
    this.sandboxes.push(await Sandbox.create({ settings, env: { ...env, ...hostEnv }, screen: SCREEN }));
    this.sandboxes.push(await Sandbox.create({ settings, env, screen: SCREEN }));
    [this.hostProc, this.viewerProc] = await Promise.all(this.sandboxes.map((sb, i) => sb.start({ bin: i === 0 ? hostBin : 'test' })));
    this.host = await this.hostProc.loadedPage('main');
    await this.viewerProc.loadedPage('main');
    return this;
  }

  async dispose() {
    await Promise.all(this.sandboxes.map((sb) => sb.dispose()));
    await this.signaling?.close();
  }
}
