// A remote session as the two users meet it: two installations of the program, each on its own
// X server, and the local signaling service. The host shares and shows its code; the other
// opens a viewer with that code; the peer connection and its four data channels open; input
// sent on the viewer's "control" channel reaches the host's X server; closing the viewer
// releases the keys on the host and the host waits for the next controller.
//
// The pages signal to the site built into them (ui/config.js); Chromium's host resolver maps that
// address onto the service the pair starts (lib/installations.mjs), so no fixed port is taken.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { poll } from './lib/cdp.mjs';
import { describeSandboxes, reportingTest } from './lib/failures.mjs';
import { InstallationPair, SCREEN, unreachableReason } from './lib/installations.mjs';

const pair = new InstallationPair();
let signaling;
let hostProc;
let viewerProc;
let host; // the host's main page
let viewer; // the viewer window's page
let code;
let x11 = null;

const evaluate = (page, expr) => page.evaluate(expr);
const statusOf = (page, id) => evaluate(page, `document.getElementById(${JSON.stringify(id)}).textContent`);
const waitStatus = (page, id, text, timeoutMs = 30000) =>
  page.waitFor(`document.getElementById(${JSON.stringify(id)}).textContent === ${JSON.stringify(text)}`, { timeoutMs });
const hostLines = () =>
  evaluate(host, `Array.from(document.querySelectorAll('#log > div'), (d) => d.textContent.replace(/^\\[[^\\]]*\\] /, ''))`);

// Calls fn with `this` bound to the array of every live object made by ctor in the page (found
// through the DevTools heap; the pages keep their objects in closures).
async function onLiveObjects(page, ctor, fn) {
  const { result } = await page.send('Runtime.evaluate', { expression: `${ctor}.prototype` });
  const { objects } = await page.send('Runtime.queryObjects', { prototypeObjectId: result.objectId });
  const r = await page.send('Runtime.callFunctionOn', {
    objectId: objects.objectId,
    functionDeclaration: fn,
    returnByValue: true,
  });
  if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
  return r.result.value;
}

const openChannels = (page) =>
  onLiveObjects(page, 'RTCDataChannel', 'function () { return Array.from(this).filter((c) => c.readyState === "open").map((c) => c.label).sort(); }');
const connectionStates = (page) =>
  onLiveObjects(page, 'RTCPeerConnection', 'function () { return Array.from(this).map((p) => p.connectionState); }');

const test = reportingTest(() => describeSandboxes(pair.sandboxes));

describe('remote session', { skip: unreachableReason() }, () => {
  before(async () => {
    ({ signaling, hostProc, viewerProc, host } = await pair.start());
  });

  after(async () => {
    x11?.close();
    await pair.dispose();
  });

  test('a pause while nothing is shared is taken back by the host page', async () => {
    assert.equal(await hostProc.invoke(host, 'set_paused', { paused: true }), null);
    await poll(async () => (await hostLines()).includes('尚未开始共享，无可暂停的对象（已保持「运行中」）'), {
      timeoutMs: 10000,
      what: 'the host page to refuse the pause',
    });
    await poll(async () => (await hostProc.invoke(host, 'get_paused')) === false, { timeoutMs: 10000, what: 'the flag cleared' });
    assert.equal(await statusOf(host, 'status'), '未开始');
  });

  test('the host registers, shows its code and waits for a controller', async () => {
    await evaluate(host, `document.getElementById('shareBtn').click()`);
    await waitStatus(host, 'status', '等待控制端');
    code = await statusOf(host, 'codeValue');
    assert.match(code, /^\d{9}$/);
    assert.ok(signaling.registered().includes(code));
    assert.equal(signaling.journal.filter({ kind: 'ws', event: 'open', role: 'host', room: code }).length, 1);

    // The file log has the signaling lines, and the code in none of them.
    const log = await pair.sandboxes[0].waitForLog('[signal] 信令 WebSocket 已连接 ');
    const signalLines = log.split('\n').filter((l) => l.includes('[signal]'));
    assert.ok(signalLines.some((l) => l.endsWith('/ws?room=******&role=host')), signalLines.join('\n'));
    assert.ok(signalLines.some((l) => l.endsWith('注册成功 accessCode=******')), signalLines.join('\n'));
    assert.ok(!signalLines.some((l) => l.includes(code)), signalLines.join('\n'));
  });

  test('the other installation opens a viewer with that code; the connection and its four channels open', async () => {
    const main = await viewerProc.loadedPage('main');
    assert.equal(await viewerProc.invoke(main, 'open_remote_view', { code }), null);
    viewer = await viewerProc.loadedPage(/\/remote-view\.html\?code=\d{9}$/);

    await waitStatus(viewer, 'rvStatus', '已连接');
    await waitStatus(host, 'status', '已连接');
    const four = ['chat', 'control', 'file', 'h264'];
    await poll(async () => JSON.stringify(await openChannels(viewer)) === JSON.stringify(four), { timeoutMs: 20000, what: 'four open channels in the viewer' });
    await poll(async () => JSON.stringify(await openChannels(host)) === JSON.stringify(four), { timeoutMs: 20000, what: 'four open channels in the host' });
    assert.ok((await connectionStates(viewer)).includes('connected'));
    assert.ok((await connectionStates(host)).includes('connected'));
    assert.ok((await hostLines()).includes('控制通道已建立（control）'));
  });

  test('a move and a key on the "control" channel move the pointer and press the key on the host display', async () => {
    const { X11Client, KEYSYM } = await import('./lib/x11_client.mjs');
    x11 = await X11Client.connect(pair.sandboxes[0].xvfb.display);
    await onLiveObjects(
      viewer,
      'RTCDataChannel',
      'function () { window.__control = Array.from(this).find((c) => c.label === "control" && c.readyState === "open"); }',
    );
    const send = (msg) => evaluate(viewer, `window.__control.send(${JSON.stringify(JSON.stringify(msg))}), true`);

    await send({ type: 'mouse-move', x: 0.25, y: 0.75, t: Date.now() });
    await poll(
      async () => {
        const p = await x11.queryPointer();
        return p.x === 0.25 * SCREEN.width && p.y === 0.75 * SCREEN.height;
      },
      { timeoutMs: 10000, what: 'the host pointer at 25 % / 75 %' },
    );

    const [a] = await x11.keycodesOf(KEYSYM.a);
    await send({ type: 'key-down', code: 'KeyA', key: 'a', modifiers: { ctrl: false, alt: false, shift: false, meta: false }, t: Date.now() });
    await poll(async () => (await x11.keysDown()).includes(a), { timeoutMs: 10000, what: 'A held on the host' });
    // Left held on purpose: closing the viewer must release it.
  });

  test('closing the viewer makes the host reset the keys and wait for the next controller', async () => {
    await evaluate(viewer, `document.getElementById('discBtn').click(), true`).catch(() => {});
    await viewerProc.waitForPageGone(viewer, { timeoutMs: 20000 });
    await poll(async () => (await hostLines()).includes('控制端已断开'), { timeoutMs: 20000, what: 'the host to see the controller leave' });
    await waitStatus(host, 'status', '等待控制端');
    assert.equal(signaling.journal.filter({ kind: 'ws', event: 'message', dir: 'out', role: 'host', room: code, type: 'peer-left' }).length, 1);
    await poll(async () => (await x11.keysDown()).length === 0, { timeoutMs: 10000, what: 'the keys released on the host' });
  });

  test('stop and share in one go, and pause and resume, bring the host back to waiting with its capture running', async () => {
    const connected = async () => (await hostLines()).filter((l) => l === '信令已连接').length;
    const failures = async () => (await hostLines()).filter((l) => /^(启动失败|恢复服务失败|采集失败)/.test(l));
    const rounds = [
      ['stop and share', `document.getElementById('stopBtn').click(), document.getElementById('shareBtn').click(), true`],
      ['pause and resume', `(shell.invoke('set_paused', { paused: true }), shell.invoke('set_paused', { paused: false }), true)`],
    ];
    for (let round = 0; round < 6; round++) {
      const [what, steps] = rounds[round % 2];
      const before = await connected();
      await evaluate(host, steps);
      await poll(async () => (await connected()) === before + 1, { timeoutMs: 30000, what: `round ${round} (${what}): the socket back` });
      await waitStatus(host, 'status', '等待控制端');
      assert.deepEqual(await failures(), [], `round ${round} (${what})`);
      assert.equal(await hostProc.invoke(host, 'capture_running'), true, `round ${round} (${what}): the capture runs`);
    }
    // The last stopped capture's end has long come; nothing changed the session since.
    await poll(async () => (await hostLines()).filter((l) => l === '本机屏幕采集已停止').length >= 6, { timeoutMs: 15000, what: 'the end of every stopped capture' });
    assert.equal(await statusOf(host, 'status'), '等待控制端');
    assert.deepEqual(
      await evaluate(host, `[document.getElementById('shareBtn').disabled, document.getElementById('stopBtn').disabled]`),
      [true, false],
    );
    assert.deepEqual(await failures(), []);
    assert.equal(await hostProc.invoke(host, 'capture_running'), true);
  });
});
