// The viewer's recovery of a lost peer connection, in Debian's chromium. The bare host runs in a
// browser of its own, so that the connection is lost for real: the host closes its peer
// connection, or its whole browser is stopped for a while and continued. ICE runs in real time
// (the viewer sees "disconnected" about 5 s after the last answered check and "failed" about
// 10 s later); the viewer's own timers, the 30 s grace among them, run in virtual time.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  eventually, fileLines, launchStoppableBrowser, openPage, recordStatus, settle, startRig, status, statusTrail, until,
} from './lib/pages.mjs';
import { startBareHost } from './lib/bare-host.mjs';

// Four real ICE failures take about a minute.
const TIMEOUT = { timeout: 180000 };
let rig;
let hostBrowser;
let since = 0;
let nextRoom = 430000000;

before(async () => {
  rig = await startRig();
  hostBrowser = await launchStoppableBrowser();
});

after(async () => {
  await hostBrowser?.close();
  await rig?.close();
});

// A viewer connected to a bare host; the viewer's status changes are recorded from then on.
function test(name, fn) {
  it(name, TIMEOUT, async () => {
    since = rig.signaling.journal.last;
    const hostCtx = await hostBrowser.context();
    const viewerCtx = await rig.browser.context({ clock: true });
    let host;
    try {
      const code = String(nextRoom++);
      host = await startBareHost(rig, hostCtx, code);
      const viewer = await openPage(viewerCtx, rig.ui, `remote-view.html?code=${code}`);
      await host.waitOpen();
      await statusIs(viewer, '已连接');
      await recordStatus(viewer, 'rvStatus');
      await fn({ host, viewer, ctx: viewerCtx, code });
    } finally {
      hostBrowser.resume();
      await host?.close();
      await viewerCtx.close();
      await hostCtx.close();
    }
  });
}

const statusIs = (page, text) =>
  until(page, (t) => document.getElementById('rvStatus').textContent === t, text, { what: `status "${text}"`, timeoutMs: 30000 });

// Waits for the n-th occurrence of a viewer line (real time: ICE decides when it comes).
const nthLine = (page, text, n = 1, timeoutMs = 30000) =>
  until(page, ([t, k]) => window.__fake.lines('rv').filter((l) => l === t).length >= k, [text, n], {
    what: `viewer line "${text}" (${n})`,
    timeoutMs,
  });

const recoveryLines = async (page) =>
  (await fileLines(page, 'rv')).filter((l) => l.startsWith('P2P 瞬断') || l.startsWith('P2P 自愈失败'));

const offers = (code) =>
  rig.signaling.journal.filter({ kind: 'ws', event: 'message', dir: 'in', role: 'controller', room: code, type: 'offer' }, { since }).length;

// Runs virtual time in steps, letting the signaling pongs of each step arrive.
async function advance(ctx, ms, step = 5000) {
  for (let done = 0; done < ms; done += step) {
    await ctx.clock.runFor(Math.min(step, ms - done));
    await settle(50);
  }
}

const sessionControls = (page) =>
  page.evaluate(() =>
    Object.fromEntries(['modeBtn', 'shotBtn', 'chatToggleBtn', 'fileToggleBtn'].map((id) => [id, !document.getElementById(id).disabled])),
  );

const RECOVERING = { text: '连接不稳定 · 正在恢复', cls: 'status is-warn' };
const UNSTABLE = { text: '连接不稳定', cls: 'status is-warn' };
const OFFERING = { text: '建立 P2P 中', cls: 'status is-busy' };
const CONNECTED = { text: '已连接', cls: 'status is-ok' };
const LOST = { text: '连接断开', cls: 'status is-err' };
const RECONNECTING = { text: '信令重连中', cls: 'status is-warn' };
const WAITING = { text: '等待 host', cls: 'status is-busy' };

describe('viewer recovery of a lost peer connection', () => {
  test('"disconnected" waits 30 s: back within them nothing is redone; past them a fresh offer recovers, and the count starts again', async ({ host, viewer, ctx, code }) => {
    // The host's machine hangs for a while: the viewer's checks go unanswered, then are answered again.
    hostBrowser.stop();
    await nthLine(viewer, 'P2P 状态：disconnected');
    assert.deepEqual(await status(viewer, 'rvStatus'), UNSTABLE);
    await advance(ctx, 29000);
    hostBrowser.resume();
    await nthLine(viewer, 'P2P 状态：connected', 2);
    await advance(ctx, 60000);
    assert.deepEqual(await recoveryLines(viewer), []);
    assert.equal(offers(code), 1, 'no new offer for a connection that came back');
    assert.deepEqual(await statusTrail(viewer), [UNSTABLE, CONNECTED]);

    // The host's peer connection is gone: the grace runs out and a recovery offers anew.
    for (const round of [1, 2]) {
      await host.loseConnection();
      await nthLine(viewer, 'P2P 状态：disconnected', round + 1);
      await advance(ctx, 29999);
      assert.deepEqual(await recoveryLines(viewer), Array(round - 1).fill('P2P 瞬断，启动第 1 次 ICE 重启自愈（disconnected 超时）'));
      await ctx.clock.runFor(1);
      // The count went back to 0 on the recovered connection: the second loss is a first recovery again.
      await nthLine(viewer, 'P2P 瞬断，启动第 1 次 ICE 重启自愈（disconnected 超时）', round);
      await nthLine(viewer, 'P2P 状态：connected', round + 2);
      await statusIs(viewer, '已连接');
      assert.equal(offers(code), round + 1);
    }
    assert.deepEqual(await statusTrail(viewer), [
      UNSTABLE, CONNECTED,
      UNSTABLE, RECOVERING, OFFERING, CONNECTED,
      UNSTABLE, RECOVERING, OFFERING, CONNECTED,
    ]);
    const lines = await fileLines(viewer, 'rv');
    assert.equal(lines.filter((l) => l === '检测到上一轮 P2P 已失效（disconnected），重置协商状态准备重建').length, 2);
    // What the recovered connection resets: the session is live with all its buttons.
    await host.waitOpen();
    assert.deepEqual(await sessionControls(viewer), { modeBtn: true, shotBtn: true, chatToggleBtn: true, fileToggleBtn: true });
    // Neither the negotiation timer nor a disconnected timer is left to fire.
    await advance(ctx, 40000);
    assert.deepEqual(await status(viewer, 'rvStatus'), CONNECTED);
    assert.equal(offers(code), 3);
    assert.equal((await recoveryLines(viewer)).length, 2);
  });

  test('"failed" recovers at once, three times without "connected"; the fourth loss gives the session up until the host signals again', async ({ host, viewer, ctx, code }) => {
    // Every later answer comes from a host that is gone at once: each fresh connection fails.
    await host.vanishAfterAnswers(true);
    await host.loseConnection();
    await nthLine(viewer, 'P2P 自愈失败 3 次（failed），判定对端不可达', 1, 120000);
    assert.deepEqual(await recoveryLines(viewer), [
      'P2P 瞬断，启动第 1 次 ICE 重启自愈（failed）',
      'P2P 瞬断，启动第 2 次 ICE 重启自愈（failed）',
      'P2P 瞬断，启动第 3 次 ICE 重启自愈（failed）',
      'P2P 自愈失败 3 次（failed），判定对端不可达',
    ]);
    assert.deepEqual(await statusTrail(viewer), [
      UNSTABLE,
      RECOVERING, OFFERING,
      RECOVERING, OFFERING,
      RECOVERING, OFFERING,
      LOST,
    ]);
    const lines = await fileLines(viewer, 'rv');
    assert.ok(lines.includes('[诊断] closePc 调用，原因=P2P 自愈超限，P2P 状态=failed，主机是否离线 hostOffline=false'), lines.join('\n'));
    assert.equal(offers(code), 4);
    assert.deepEqual(await sessionControls(viewer), { modeBtn: false, shotBtn: false, chatToggleBtn: true, fileToggleBtn: true });

    // Given up: no timer brings a further offer.
    await advance(ctx, 120000, 10000);
    assert.equal(offers(code), 4);
    assert.deepEqual(await status(viewer, 'rvStatus'), LOST);

    // The host signals again: a new connection, and a fresh count of recoveries.
    await host.vanishAfterAnswers(false);
    host.member.send({ type: 'peer-ready', role: 'host' });
    await statusIs(viewer, '已连接');
    await eventually(() => offers(code) === 5, { what: 'the fifth offer' });
    await host.loseConnection();
    await nthLine(viewer, 'P2P 状态：failed', 5);
    await nthLine(viewer, 'P2P 瞬断，启动第 1 次 ICE 重启自愈（failed）', 2);
    await nthLine(viewer, 'P2P 状态：connected', 3);
  });

  // The service goes for a while: it drops both sockets and refuses new ones. The host, as on
  // every loss of its socket, closes its peer connection; the viewer's recovery comes while its
  // own socket is still down. Then the service is back and both ends return, in either order.
  for (const hostFirst of [true, false]) {
    test(`a signaling outage: the recovery offer that could not go is made when the host is back (${hostFirst ? 'the host' : 'the viewer'} back first)`, async ({ host, viewer, ctx, code }) => {
      rig.signaling.knobs.setHttp('ws', { status: 503 });
      rig.signaling.knobs.closeSockets({ room: code }, 1006);
      await host.loseConnection();
      await statusIs(viewer, '信令重连中');
      // ICE finds the host gone in real time; the viewer's socket stays down meanwhile.
      await nthLine(viewer, 'P2P 瞬断，启动第 1 次 ICE 重启自愈（failed）', 1, 60000);
      await settle(300);
      assert.equal(offers(code), 1);

      rig.signaling.knobs.setHttp('ws', null);
      if (hostFirst) await host.rejoin();
      // The viewer's reconnect is due.
      await advance(ctx, 1000, 1000);
      await statusIs(viewer, hostFirst ? '已连接' : '等待 host');
      if (!hostFirst) {
        await advance(ctx, 5000);
        await host.rejoin();
        await statusIs(viewer, '已连接');
      }
      await host.waitOpen();
      assert.equal(offers(code), 2);
      // The offer that could not go armed no timer: the session stays connected.
      await advance(ctx, 60000);
      assert.deepEqual(await status(viewer, 'rvStatus'), CONNECTED);
      assert.deepEqual(await statusTrail(viewer), [RECONNECTING, UNSTABLE, RECOVERING, WAITING, OFFERING, CONNECTED]);
      const lines = await fileLines(viewer, 'rv');
      assert.equal(lines.filter((l) => l === '信令未连通，offer 未发出，等 host 重新上线后再发起').length, 1, lines.join('\n'));
      assert.equal(lines.filter((l) => l === '已发送 offer').length, 2);
    });
  }
});
