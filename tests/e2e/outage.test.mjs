// A short outage of the signaling service in the middle of a live session, as a day of use meets
// it: two installations of the program, each on its own X server, and the local signaling
// service between them. The service is stopped for about 20 s and started again on the same
// port while a viewer window shows the host's screen. Nobody touches the viewer: once the service
// is back both ends find each other again by themselves, and a colour painted on the host's
// screen after the outage shows in the viewer. Later in the day the host's user turns on
// "连接时弹窗确认": after each outage the host asks again, and a click on "允许" (real input on
// the host's main window, which is shown) brings the session back.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { poll } from './lib/cdp.mjs';
import { describeSandboxes, reportingTest } from './lib/failures.mjs';
import { InstallationPair, SOURCE, unreachableReason } from './lib/installations.mjs';
import { openViewer, surfaceSampler } from './lib/viewer.mjs';
import { X11Client } from './lib/x11_client.mjs';

const OUTAGE_MS = 20000;
// From the service's restart to the session shown again: each end's backoff may be at its 10 s
// step when the service comes back, then a new connection is negotiated, on a machine that may
// be loaded.
const BACK_MS = 90000;
const TIMEOUT = { timeout: 300000 };

const pair = new InstallationPair();
let viewerProc;
let host; // the host's main page
let viewer; // the viewer window's page
let sample; // samples the viewer's visible picture
let x11; // a client of the host's X server
let screenWin; // a window over the whole host screen, painted by the test

const statusOf = (page, id) => page.evaluate(`document.getElementById(${JSON.stringify(id)}).textContent`);
const hostLines = () =>
  host.evaluate(`Array.from(document.querySelectorAll('#log > div'), (d) => d.textContent.replace(/^\\[[^\\]]*\\] /, ''))`);
const statuses = async () => `host "${await statusOf(host, 'status')}", viewer "${await statusOf(viewer, 'rvStatus')}"`;

// Waits for `probe`; a timeout names both ends' statuses at that moment.
async function waitBoth(probe, what, timeoutMs = BACK_MS) {
  try {
    return await poll(probe, { timeoutMs, intervalMs: 200, what });
  } catch (e) {
    e.message += ` (${await statuses().catch(() => 'statuses unreadable')})`;
    throw e;
  }
}

const near = (got, want, tol = 40) => got.every((v, i) => Math.abs(v - want[i]) <= tol);
const POINTS = [
  [0.1, 0.1],
  [0.9, 0.1],
  [0.5, 0.5],
  [0.1, 0.9],
  [0.9, 0.9],
];

// Paints the host's whole screen in `rgb` and waits until the viewer's picture shows it.
async function hostColourShows(rgb, what) {
  // The host's main window comes forward when it asks for approval: the painted window goes
  // back on top so that the whole screen shows the colour.
  await x11.raise(screenWin);
  await x11.fill(screenWin, (rgb[0] << 16) | (rgb[1] << 8) | rgb[2]);
  await x11.sync();
  let last = null;
  await waitBoth(
    async () => {
      last = await sample(POINTS);
      return last && last.colours.every((c) => near(c, rgb));
    },
    `${what}: the viewer's picture in ${JSON.stringify(rgb)}`,
    30000,
  ).catch((e) => {
    e.message += ` (last sample ${JSON.stringify(last)})`;
    throw e;
  });
}

// Stops the service (its port stays known), waits until both ends have seen it go, keeps it
// down for OUTAGE_MS in all, and starts it again on the same port. With `hostFirst` the host's
// socket is dropped half a second before the service goes: its reconnects then run half a second
// ahead of the viewer's, so the host is usually back in the room first and the viewer joins it
// (without, both come back within a few milliseconds, the viewer usually first).
async function outage({ hostFirst = false } = {}) {
  const { port } = pair.signaling;
  if (hostFirst) {
    pair.signaling.knobs.closeSockets({ role: 'host' }, 1006);
    await new Promise((r) => setTimeout(r, 500));
  }
  const startedAt = Date.now();
  await pair.signaling.close();
  pair.signaling = null;
  await waitBoth(
    async () => (await hostLines()).some((l) => l.startsWith('信令连接已断开（') && l.endsWith('秒后自动重连（第 1 次）')),
    'the host to see the service go',
    OUTAGE_MS,
  );
  await waitBoth(async () => (await statusOf(host, 'status')) !== '已连接', 'the host to end its connection', OUTAGE_MS);
  const left = OUTAGE_MS - (Date.now() - startedAt);
  if (left > 0) await new Promise((r) => setTimeout(r, left));
  const { startSignaling } = await import(path.join(SOURCE, 'tools', 'signaling', 'server.mjs'));
  pair.signaling = await startSignaling({ port });
}

// After an outage: a fresh negotiation through the new service, and both ends connected.
async function sessionBack(what) {
  const journal = () => pair.signaling.journal;
  await waitBoth(
    () => journal().filter({ kind: 'ws', event: 'message', dir: 'in', role: 'host', type: 'answer' }).length > 0,
    `${what}: the host's answer to a new offer`,
  );
  await waitBoth(
    async () => (await statusOf(host, 'status')) === '已连接' && (await statusOf(viewer, 'rvStatus')) === '已连接',
    `${what}: both ends connected`,
  );
}

const dialogShown = () => host.evaluate(`!document.getElementById('connConfirm').classList.contains('hidden')`);

const reported = reportingTest(() => describeSandboxes(pair.sandboxes));
const test = (name, fn) => reported(name, TIMEOUT, fn);

describe('a signaling outage during a live session', { skip: unreachableReason() }, () => {
  before(async () => {
    ({ viewerProc, host } = await pair.start());
    x11 = await X11Client.connect(pair.sandboxes[0].xvfb.display);
    screenWin = await x11.fullScreenWindow(0x202020);
  });

  after(async () => {
    x11?.close();
    await pair.dispose();
  });

  test('the host shares and a viewer shows its screen', async () => {
    await host.evaluate(`document.getElementById('shareBtn').click()`);
    await host.waitFor(`document.getElementById('status').textContent === '等待控制端'`, { timeoutMs: 30000 });
    const code = await statusOf(host, 'codeValue');
    viewer = await openViewer(viewerProc, code);
    sample = await surfaceSampler(viewer);
    await hostColourShows([200, 40, 40], 'before the outage');
  });

  test('the service stops for 20 s: with nobody at the viewer the session comes back, with a picture that follows the host', async () => {
    await outage();
    await sessionBack('after the outage');
    await hostColourShows([40, 70, 210], 'after the outage');
  });

  test('with "连接时弹窗确认" on, the host asks after each outage, and "允许" brings the session back', async () => {
    await host.evaluate(`document.querySelector('.nav-item[data-page="advanced"]').click(), true`);
    await host.waitFor(`document.getElementById('setConfirm').checked === false`);
    await host.evaluate(`document.getElementById('setConfirm').click(), true`);
    await waitBoth(async () => (await hostLines()).includes('已开启「连接时弹窗确认」'), 'the setting taken by the host page', 10000);
    // The live session goes on: the setting asks about the next connection.
    assert.equal(await dialogShown(), false);

    for (const [round, rgb, hostFirst] of [['first', [240, 200, 20], false], ['second', [20, 160, 90], true]]) {
      await outage({ hostFirst });
      await waitBoth(dialogShown, `the ${round} outage with it on: the approval dialog on the host`);
      assert.equal(await statusOf(host, 'status'), '等待本机确认');
      assert.equal((await host.clickElement('connAllow')).hit, 'connAllow');
      await waitBoth(async () => !(await dialogShown()), `the ${round} outage with it on: the dialog closed by the click`, 10000);
      await sessionBack(`the ${round} outage with it on`);
      await hostColourShows(rgb, `after the ${round} outage with it on`);
    }
  });
});
