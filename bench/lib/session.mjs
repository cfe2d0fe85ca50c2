// Two installations of the program connected as a host and a viewer, each in a sandbox of its
// own with its own Xvfb, signaling through the local signaling service; and an X client on the
// host's screen with a full-screen window to paint on.
import { readFileSync } from 'node:fs';
import path from 'node:path';

import { poll } from '../../tests/e2e/lib/cdp.mjs';
import { Sandbox } from '../../tests/e2e/lib/program.mjs';
import { X11Client } from '../../tests/e2e/lib/x11_client.mjs';
import { closeViewer, openViewer } from '../../tests/e2e/lib/viewer.mjs';

const SOURCE = path.resolve(new URL('../..', import.meta.url).pathname);

// The local signaling service and the environment that sends the programs' pages to it (the
// site built into the pages is mapped onto it by the engine's host resolver). close() ends it.
// The host page's routes a benchmark can force: the page settings that choose each, and the
// line the host logs when it takes it.
export const HOST_ROUTES = {
  canvas: { globals: { USE_HW_H264: false, USE_HW_H264_DC: true }, line: '软件JPEG真实轨' },
  1: { globals: { USE_HW_H264: true, USE_HW_H264_DC: false }, line: '方案1 真实轨+强制H.264' },
  C: { globals: { USE_HW_H264: true, USE_HW_H264_DC: true }, line: '方案C DC 直传' },
};

// A Session.start beforeShare that makes the host page take route `name` of HOST_ROUTES.
export const forceRoute = (name) => (host) => host.call((g) => !!Object.assign(window, g), HOST_ROUTES[name].globals);

export async function localSignaling() {
  const { startSignaling } = await import(path.join(SOURCE, 'tools', 'signaling', 'server.mjs'));
  const signaling = await startSignaling({ port: 0 });
  const config = readFileSync(path.join(SOURCE, 'ui', 'config.js'), 'utf8');
  const site = new URL(process.env.TESSARIN_SIGNALING_BASE || /\/\*@build:TESSARIN_SIGNALING_BASE\*\/\s*"([^"]*)"/.exec(config)[1]).host;
  const env = {
    WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS:
      '--disable-features=WebRtcHideLocalIpsWithMdns ' + `"--host-resolver-rules=MAP ${site} 127.0.0.1:${signaling.port}"`,
  };
  return { port: signaling.port, env, close: () => signaling.close() };
}

export class Session {
  // Starts both programs and shares the host's screen (the viewer window is not open yet; see
  // openViewer). options: bin (path of the program), env (of both: localSignaling's), width and
  // height of the host's screen, hostEnv (more of the host's), hostSettings (default: its window
  // shown), viewerScreen (default 1920x1080), background (the painted window's first colour),
  // beforeShare(host page) (runs once the host's encoder probe is done).
  static async start(o) {
    const s = new Session();
    try {
      await s.#start(o);
    } catch (e) {
      await s.dispose();
      throw e;
    }
    return s;
  }

  async #start({ bin, env, width, height, hostEnv = {}, hostSettings = { minimizeOnStart: 'false' }, viewerScreen = { width: 1920, height: 1080 }, background = 0x202020, beforeShare }) {
    this.hostBox = await Sandbox.create({ settings: hostSettings, env: { ...env, ...hostEnv }, screen: { width, height } });
    this.viewerBox = await Sandbox.create({ settings: { minimizeOnStart: 'false' }, env, screen: viewerScreen });
    [this.hostProc, this.viewerProc] = await Promise.all([this.hostBox.start({ bin }), this.viewerBox.start({ bin })]);
    this.host = await this.hostProc.loadedPage('main');
    this.viewerMain = await this.viewerProc.loadedPage('main');
    this.x11 = await X11Client.connect(this.hostBox.xvfb.display);
    this.win = await this.x11.fullScreenWindow(background);
    await poll(async () => (await this.lines()).some((l) => l.includes('硬件 H.264 编码器探测：')), { timeoutMs: 20000, what: 'the probe' });
    if (beforeShare) await beforeShare(this.host);
    await this.host.evaluate(`document.getElementById('shareBtn').click(), true`);
    await this.host.waitFor(`document.getElementById('status').textContent === '等待控制端'`, { timeoutMs: 30000 });
    // The route the host page took, as it logs it.
    this.route = (await this.lines()).find((l) => l.includes('[路径]')) ?? '?';
    this.code = await this.host.evaluate(`document.getElementById('codeValue').textContent`);
  }

  // The host page's log lines.
  lines() {
    return this.host.evaluate(`Array.from(document.querySelectorAll('#log > div'), (d) => d.textContent)`);
  }

  // Opens the viewer window for the host's code; returns its page once both ends are connected.
  async openViewer() {
    this.viewer = await openViewer(this.viewerProc, this.code);
    await this.host.waitFor(`document.getElementById('status').textContent === '已连接'`, { timeoutMs: 30000 });
    return this.viewer;
  }

  // Disconnects and waits until the viewer window is gone.
  async closeViewer() {
    const v = this.viewer;
    this.viewer = null;
    if (v) await closeViewer(this.viewerProc, v);
  }

  async dispose() {
    this.x11?.close();
    await Promise.all([this.hostBox?.dispose(), this.viewerBox?.dispose()]);
  }
}
