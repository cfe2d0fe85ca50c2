// The viewer as its user meets it: two installations of the program, each on its own X server,
// and the local signaling service. The host shares; the other installation opens a viewer on
// its code and shows the host's picture. Real pointer and key events dispatched to the viewer
// page (DevTools Input domain, as the window system would deliver them) move the pointer,
// press the buttons and keys on the host's X server; the screenshot button writes a PNG that
// decodes to the picture's size. Twice: with the picture as a video track (the test build's
// switch takes every H.264 encoder away from the host), and as H.264 units decoded by the viewer
// and shown in the video element of its generated track (the host encodes with x264 alone).
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

import { poll } from './lib/cdp.mjs';
import { describeSandboxes, reportingTest } from './lib/failures.mjs';
import { InstallationPair, SCREEN, unreachableReason } from './lib/installations.mjs';
import { X11Client, KEYSYM } from './lib/x11_client.mjs';

const TIMEOUT = { timeout: 180000 };

const ROUTES = [
  { name: 'the video track', surface: 'remoteVideo', hostEnv: { TESSARIN_TEST_H264: 'none' } },
  { name: 'decoded H.264', surface: 'h264Video', hostEnv: { TESSARIN_TEST_H264: 'x264' } },
];

// State of the route under test.
let pair;
let hostProc;
let viewerProc;
let host;
let viewer;
let x11;
let dialogs = [];

const evaluate = (page, expr) => page.evaluate(expr);
// In the viewer page: the elements that show a picture (one at a time), and a picture's size.
const SURFACES = `['remoteVideo', 'h264Video', 'h264Canvas'].map((id) => document.getElementById(id))`;
const SHOWN = `${SURFACES}.filter((e) => !e.classList.contains('hidden'))`;
const PICTURE_SIZE = `((e) => (e.tagName === 'VIDEO' ? [e.videoWidth, e.videoHeight] : [e.width, e.height]))`;
const waitStatus = (page, id, text, timeoutMs = 30000) =>
  page.waitFor(`document.getElementById(${JSON.stringify(id)}).textContent === ${JSON.stringify(text)}`, { timeoutMs });

// Client coordinates of picture point (x, y), from the layout the viewer shows, in whole pixels.
async function pictureAt() {
  const r = await evaluate(
    viewer,
    `(() => {
      const el = ${SHOWN}[0];
      const [pw, ph] = ${PICTURE_SIZE}(el);
      const b = el.getBoundingClientRect();
      const scale = Math.min(el.clientWidth / pw, el.clientHeight / ph);
      return { left: b.left + (el.clientWidth - pw * scale) / 2, top: b.top + (el.clientHeight - ph * scale) / 2, w: pw * scale, h: ph * scale };
    })()`,
  );
  return (x, y) => ({ x: Math.round(r.left + x * r.w), y: Math.round(r.top + y * r.h) });
}

// One mouse event as the window system would hand it to the page.
function mouse(type, at, { button = 'none', buttons = 0, clickCount = 0 } = {}) {
  return viewer.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button, buttons, clickCount });
}

function key(type, { key: k, code, vk, text }) {
  return viewer.send('Input.dispatchKeyEvent', {
    type,
    key: k,
    code,
    windowsVirtualKeyCode: vk,
    nativeVirtualKeyCode: vk,
    ...(type === 'keyDown' && text ? { text, unmodifiedText: text } : {}),
  });
}

// Where the host's pointer should be for picture point (x, y): the captured monitor is the
// whole X screen here.
const hostPoint = (x, y) => ({ x: x * SCREEN.width, y: y * SCREEN.height });

async function hostPointerNear(want, what) {
  await poll(
    async () => {
      const p = await x11.queryPointer();
      return Math.abs(p.x - want.x) <= 2 && Math.abs(p.y - want.y) <= 2;
    },
    { timeoutMs: 10000, what },
  );
}

const reported = reportingTest(() => describeSandboxes(pair?.sandboxes ?? []));
const test = (name, fn) => reported(name, TIMEOUT, fn);

for (const route of ROUTES) describe(`viewer display and input, picture by ${route.name}`, { skip: unreachableReason() }, () => {
  before(async () => {
    pair = new InstallationPair();
    dialogs = [];
    ({ hostProc, viewerProc, host } = await pair.start({ hostEnv: route.hostEnv }));
    x11 = await X11Client.connect(pair.sandboxes[0].xvfb.display);
  });

  after(async () => {
    x11?.close();
    await pair.dispose();
  });

  test('the viewer opens on the host\'s code and shows its picture on one surface', async () => {
    await evaluate(host, `document.getElementById('shareBtn').click()`);
    await waitStatus(host, 'status', '等待控制端');
    const code = await evaluate(host, `document.getElementById('codeValue').textContent`);
    const main = await viewerProc.loadedPage('main');
    await viewerProc.invoke(main, 'open_remote_view', { code });
    viewer = await viewerProc.loadedPage(/\/remote-view\.html\?code=\d{9}$/);
    await viewer.send('Page.enable');
    // Message boxes of the page: none is expected. The shell shows one as a modal box that
    // DevTools cannot close, and the page (its heartbeat too) would wait on it from then on.
    viewer.on('Page.javascriptDialogOpening', (p) => dialogs.push(p.message));
    await waitStatus(viewer, 'rvStatus', '已连接');
    await viewer.waitFor(
      `(() => { const shown = ${SHOWN};
        return shown.length === 1 && shown[0].id === ${JSON.stringify(route.surface)} && ${PICTURE_SIZE}(shown[0])[0] > 0; })()`,
      { timeoutMs: 30000 },
    );
    assert.equal(await evaluate(viewer, `document.getElementById('shotBtn').disabled`), false);
  });

  test('a press on the picture moves the host pointer there and presses the button; moves follow; the release ends it', async () => {
    const at = await pictureAt();
    const a = at(0.25, 0.75);
    await mouse('mouseMoved', a);
    await mouse('mousePressed', a, { button: 'left', buttons: 1, clickCount: 1 });
    await hostPointerNear(hostPoint(0.25, 0.75), 'the host pointer at 25 % / 75 %');
    await poll(async () => (await x11.queryPointer()).buttons.includes(1), { timeoutMs: 10000, what: 'button 1 held on the host' });
    assert.equal(await evaluate(viewer, `document.getElementById(${JSON.stringify(route.surface)}).classList.contains('is-control-active')`), true);

    // A drag: moves while the button is held go through the animation-frame pacing.
    for (const f of [0.3, 0.4, 0.5, 0.6]) await mouse('mouseMoved', at(f, 0.5), { buttons: 1 });
    await hostPointerNear(hostPoint(0.6, 0.5), 'the host pointer at 60 % / 50 %');
    await mouse('mouseReleased', at(0.6, 0.5), { button: 'left', buttons: 0, clickCount: 1 });
    await poll(async () => (await x11.queryPointer()).buttons.length === 0, { timeoutMs: 10000, what: 'button 1 released on the host' });

    // The right button, pressed somewhere else at once: the move goes first.
    const b = at(0.8, 0.2);
    await mouse('mouseMoved', b);
    await mouse('mousePressed', b, { button: 'right', buttons: 2, clickCount: 1 });
    await poll(async () => (await x11.queryPointer()).buttons.includes(3), { timeoutMs: 10000, what: 'button 3 held on the host' });
    const p = await x11.queryPointer();
    assert.ok(Math.abs(p.x - 0.8 * SCREEN.width) <= 2 && Math.abs(p.y - 0.2 * SCREEN.height) <= 2, `pressed at ${p.x},${p.y}`);
    await mouse('mouseReleased', b, { button: 'right', buttons: 0, clickCount: 1 });
    await poll(async () => (await x11.queryPointer()).buttons.length === 0, { timeoutMs: 10000, what: 'button 3 released' });
  });

  test('keys typed in control mode are pressed on the host; leaving control mode releases them', async () => {
    const [a] = await x11.keycodesOf(KEYSYM.a);
    const [shift] = await x11.keycodesOf(KEYSYM.Shift_L);
    const A = { key: 'a', code: 'KeyA', vk: 65, text: 'a' };
    await key('keyDown', A);
    await poll(async () => (await x11.keysDown()).includes(a), { timeoutMs: 10000, what: 'A held on the host' });
    await key('keyUp', A);
    await poll(async () => !(await x11.keysDown()).includes(a), { timeoutMs: 10000, what: 'A released on the host' });

    // Shift held, then the user clicks outside the picture: the host lets go of it.
    await key('keyDown', { key: 'Shift', code: 'ShiftLeft', vk: 16 });
    await poll(async () => (await x11.keysDown()).includes(shift), { timeoutMs: 10000, what: 'Shift held on the host' });
    const badge = await viewer.call(() => {
      const r = document.getElementById('rvStatus').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    });
    await mouse('mouseMoved', badge);
    await mouse('mousePressed', badge, { button: 'left', buttons: 1, clickCount: 1 });
    await mouse('mouseReleased', badge, { button: 'left', buttons: 0, clickCount: 1 });
    await poll(async () => (await x11.keysDown()).length === 0, { timeoutMs: 10000, what: 'the keys released on the host' });
    assert.equal(await evaluate(viewer, `${SURFACES}.some((e) => e.classList.contains('is-control-active'))`), false);
    // Out of control mode, keys stay in the viewer.
    await key('keyDown', A);
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(!(await x11.keysDown()).includes(a));
    await key('keyUp', A);
  });

  test('the screenshot button saves the picture as a PNG of its full size', async () => {
    // The picture at the host's full size (the sender may start smaller and step up).
    await viewer.waitFor(`${PICTURE_SIZE}(${SHOWN}[0])[0] === ${SCREEN.width}`, { timeoutMs: 60000 });
    const size = await evaluate(viewer, `${PICTURE_SIZE}(${SHOWN}[0])`);
    assert.equal(await evaluate(viewer, `${SHOWN}.map((e) => e.id).join()`), route.surface);
    const shot = await viewer.call(() => {
      const r = document.getElementById('shotBtn').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    });
    // A message box would hold the page, and with it every wait on the page: it ends the wait.
    let stopListening;
    const boxOpened = new Promise((_, reject) => {
      stopListening = viewer.on('Page.javascriptDialogOpening', (p) => reject(new Error(`a message box opened: ${p.message}`)));
    });
    await mouse('mouseMoved', shot);
    await mouse('mousePressed', shot, { button: 'left', buttons: 1, clickCount: 1 });
    await mouse('mouseReleased', shot, { button: 'left', buttons: 0, clickCount: 1 });

    const said = await Promise.race([
      viewer.waitFor(
        `(() => { const box = document.getElementById('pageMessage');
          const t = box && !box.classList.contains('hidden') ? document.getElementById('pageMessageText').textContent : '';
          return t.startsWith('截图已保存到：\\n') && t; })()`,
        { timeoutMs: 20000 },
      ),
      boxOpened,
    ]).finally(stopListening);
    assert.deepEqual(dialogs, [], 'no message box');
    const file = said.slice('截图已保存到：\n'.length);
    // No USERPROFILE in the sandbox: the temporary folder.
    assert.equal(path.dirname(file), pair.sandboxes[1].paths.tmp);
    assert.match(path.basename(file), /^remote-\d{9}-\d+\.png$/);
    assert.ok(readdirSync(pair.sandboxes[1].paths.tmp).includes(path.basename(file)));
    assert.deepEqual([...readFileSync(file).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    // Decoded by ffmpeg: its size is the picture's, and every pixel is there.
    const probe = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', file]).toString().trim();
    assert.equal(probe, size.join(','));
    const rgb = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 64 * 1024 * 1024 });
    assert.equal(rgb.length, size[0] * size[1] * 3);

    // The session goes on under the message: a press on the picture still reaches the host.
    assert.equal(await evaluate(viewer, `document.getElementById('rvStatus').textContent`), '已连接');
    const at = (await pictureAt())(0.5, 0.5);
    await mouse('mouseMoved', at);
    await mouse('mousePressed', at, { button: 'left', buttons: 1, clickCount: 1 });
    await hostPointerNear(hostPoint(0.5, 0.5), 'the host pointer at 50 % / 50 % after the screenshot');
    await mouse('mouseReleased', at, { button: 'left', buttons: 0, clickCount: 1 });
    await poll(async () => (await x11.queryPointer()).buttons.length === 0, { timeoutMs: 10000, what: 'button 1 released after the screenshot' });
    assert.equal(await evaluate(viewer, `document.getElementById('pageMessageText').textContent`), said);
    assert.deepEqual(dialogs, []);
  });
});
