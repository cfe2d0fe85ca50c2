// The viewer's input in Debian's chromium: real mouse and key events on the viewer page become
// ControlMessages on the "control" channel of a real peer connection, as a bare host receives
// them. The viewer's timers and animation frames run in virtual time, so pointer pacing is
// exact; the bare host runs in real time.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { eventually, fileLines, openPage, settle, until } from './lib/pages.mjs';
import { fileRig, hostViewerTests } from './lib/rig-tests.mjs';
import { startBareHost } from './lib/bare-host.mjs';
import { MOVE_THROTTLE_MS } from '../../ui/viewer-input.js';

const rig = fileRig();
const ends = hostViewerTests(rig, { viewerClock: true });
let nextRoom = 420000000;

function test(name, fn) {
  ends(name, async ({ hostCtx, viewerCtx, closers }) => {
    const code = String(nextRoom++);
    const host = await startBareHost(rig, hostCtx, code);
    closers.push(() => host.close());
    // A 1280 × 720 picture in a stage of another shape: black margins left and right.
    await host.page.evaluate(() =>
      window.__bare.useCanvasTrack(1280, 720, "ctx.fillStyle = n % 2 ? '#336699' : '#336698'; ctx.fillRect(0, 0, 1280, 720);"),
    );
    const viewer = await openPage(viewerCtx, rig.ui, `remote-view.html?code=${code}`);
    await viewer.setViewportSize({ width: 1000, height: 520 });
    await host.waitOpen();
    await until(viewer, () => document.getElementById('rvStatus').textContent === '已连接', null, { what: 'connected' });
    await until(viewer, () => document.getElementById('remoteVideo').videoWidth === 1280, null, { what: 'the picture' });
    await fn({ host, viewer, ctx: viewerCtx });
  });
}

// Client coordinates of the picture point (x, y) in 0..1, from the layout the page shows.
async function pictureAt(viewer) {
  const r = await viewer.evaluate(() => {
    const v = document.getElementById('remoteVideo');
    const b = v.getBoundingClientRect();
    const scale = Math.min(v.clientWidth / v.videoWidth, v.clientHeight / v.videoHeight);
    const w = v.videoWidth * scale;
    const h = v.videoHeight * scale;
    return { left: b.left + (v.clientWidth - w) / 2, top: b.top + (v.clientHeight - h) / 2, w, h };
  });
  assert.ok(r.left > 20, 'the stage has black margins beside the picture');
  // Mouse events carry whole pixels.
  return (x, y) => [Math.round(r.left + x * r.w), Math.round(r.top + y * r.h)];
}

// Control messages that arrived at the host since the last call, without the keepalive: once
// `count` of them are there (waiting up to 15 s), and whatever else comes within 250 ms after.
function inbox(host) {
  let seen = 0;
  const since = (all) => all.slice(seen).map((t) => JSON.parse(t)).filter((m) => m.type !== 'dc-ping' && m.type !== 'dc-pong');
  return async (count = 0) => {
    await eventually(async () => since(await host.control()).length >= count, { what: `${count} control messages at the host` });
    await settle(250);
    const all = await host.control();
    const got = since(all);
    seen = all.length;
    return got;
  };
}

// Messages without their send time, which only has to be there; positions carry at most three
// decimals.
const bare = (msgs) =>
  msgs.map((m) => {
    assert.equal(typeof m.t, 'number', JSON.stringify(m));
    for (const k of ['x', 'y']) if (k in m) assert.match(String(m[k]), /^(0|1)(\.\d{1,3})?$/, JSON.stringify(m));
    const { t, ...rest } = m;
    return rest;
  });

// Like deepEqual of bare messages, with positions to within 0.002: the pointer lands on whole
// pixels of a picture some 450 pixels high.
function sameMsgs(got, want) {
  const b = bare(got);
  const snap = (list, ref) =>
    list.map((m, i) => {
      const r = ref[i] || {};
      const out = { ...m };
      for (const k of ['x', 'y']) if (k in out && typeof r[k] === 'number' && Math.abs(out[k] - r[k]) <= 0.002) out[k] = r[k];
      return out;
    });
  assert.deepEqual(snap(b, want), want);
}

const move = (x, y) => ({ type: 'mouse-move', x, y });
const click = (button, action, x, y) => ({ type: 'mouse-click', button, action, x, y });
const NO_MODS = { ctrl: false, alt: false, shift: false, meta: false };

describe('the pointer', () => {
  test('a press enters control mode with a move first; moves are paced per frame; a release anywhere ends the drag', async ({ host, viewer, ctx }) => {
    const at = await pictureAt(viewer);
    const next = inbox(host);

    // Not in control mode: moving sends nothing.
    await viewer.mouse.move(...at(0.5, 0.5));
    await ctx.clock.runFor(50);
    assert.deepEqual(await next(), []);

    await viewer.mouse.move(...at(0.25, 0.75));
    await viewer.mouse.down();
    const first = await next(2);
    sameMsgs(first, [move(0.25, 0.75), click('left', 'down', 0.25, 0.75)]);
    // Field order as the host reads them, t last.
    assert.deepEqual(Object.keys(first[1]), ['type', 'button', 'action', 'x', 'y', 't']);
    assert.deepEqual(Object.keys(first[0]), ['type', 'x', 'y', 't']);
    assert.deepEqual(
      await viewer.evaluate(() => ['remoteVideo', 'h264Canvas'].map((id) => document.getElementById(id).classList.contains('is-control-active'))),
      [true, true],
    );
    assert.ok((await fileLines(viewer, 'rv')).includes('已进入控制状态'));

    // The press's move restarts the 8 ms spacing of moves (viewer-input's tests pin it): a
    // frame sooner than that passes the move on to the frame after. Where the frames fall
    // relative to the press depends on the clock's reading when the page took it over, which
    // moves with the machine's load; past those 8 ms the next frame sends.
    await ctx.clock.runFor(MOVE_THROTTLE_MS);
    // Three moves before the next animation frame: nothing yet, then the newest one.
    for (const x of [0.3, 0.35, 0.4]) await viewer.mouse.move(...at(x, 0.5));
    assert.deepEqual(await next(), []);
    await ctx.clock.runFor(16);
    sameMsgs(await next(1), [move(0.4, 0.5)]);
    await ctx.clock.runFor(100);
    assert.deepEqual(await next(), [], 'nothing new, nothing sent');

    // In the black margin the position clamps to the edge.
    await viewer.mouse.move(at(0, 0.5)[0] - 10, at(0, 0.5)[1]);
    await ctx.clock.runFor(16);
    sameMsgs(await next(1), [move(0, 0.5)]);

    // Over the toolbar (outside the stage) moves are not sent, but the release is, after a
    // move to where it happened (clamped onto the top edge); control mode stays.
    const shot = await viewer.locator('#shotBtn').boundingBox();
    await viewer.mouse.move(shot.x + 5, shot.y + 5);
    await ctx.clock.runFor(16);
    assert.deepEqual(await next(), []);
    await viewer.mouse.up();
    const up = bare(await next(2));
    assert.equal(up.length, 2);
    assert.equal(up[0].type, 'mouse-move');
    assert.equal(up[0].y, 0);
    assert.deepEqual(up[1], click('left', 'up', up[0].x, 0));
    assert.equal(await viewer.evaluate(() => document.getElementById('remoteVideo').classList.contains('is-control-active')), true);

    // Other buttons; the context menu is suppressed on the picture in control mode.
    await viewer.evaluate(() => window.addEventListener('contextmenu', (e) => (window.__menuPrevented = e.defaultPrevented)));
    await viewer.mouse.move(...at(0.5, 0.5));
    await viewer.mouse.down({ button: 'right' });
    await viewer.mouse.up({ button: 'right' });
    await viewer.mouse.down({ button: 'middle' });
    await viewer.mouse.up({ button: 'middle' });
    sameMsgs(await next(8), [
      move(0.5, 0.5),
      click('right', 'down', 0.5, 0.5),
      move(0.5, 0.5),
      click('right', 'up', 0.5, 0.5),
      move(0.5, 0.5),
      click('middle', 'down', 0.5, 0.5),
      move(0.5, 0.5),
      click('middle', 'up', 0.5, 0.5),
    ]);
    assert.equal(await viewer.evaluate(() => window.__menuPrevented), true);

    // A wheel step: a move to where it happened, then the step; the page does not scroll.
    await viewer.evaluate(() =>
      document.getElementById('stage').addEventListener('wheel', (e) => setTimeout(() => (window.__wheelPrevented = e.defaultPrevented))),
    );
    await viewer.mouse.move(...at(0.75, 0.25));
    await viewer.mouse.wheel(0, 120);
    sameMsgs(await next(2), [move(0.75, 0.25), { type: 'mouse-wheel', deltaX: 0, deltaY: 120, deltaMode: 0, x: 0.75, y: 0.25 }]);
    await ctx.clock.runFor(1);
    assert.equal(await viewer.evaluate(() => window.__wheelPrevented), true);
  });

  test('the HUD over the picture is not the picture', async ({ host, viewer, ctx }) => {
    const at = await pictureAt(viewer);
    const next = inbox(host);
    for (let i = 0; i < 10 && (await viewer.evaluate(() => document.getElementById('hud').classList.contains('hidden'))); i++) {
      await ctx.clock.runFor(1000);
      await settle(100);
    }
    const hud = await viewer.locator('#hud').boundingBox();
    assert.ok(hud, 'the HUD shows');
    await viewer.mouse.move(...at(0.5, 0.5));
    await viewer.mouse.down();
    await viewer.mouse.up();
    await next(4);
    await viewer.mouse.move(hud.x + hud.width / 2, hud.y + hud.height / 2);
    await ctx.clock.runFor(16);
    assert.deepEqual(await next(), []);
  });
});

describe('the keyboard', () => {
  test('keys go in control mode unless a text field has the focus; leaving control and losing focus reset the keys', async ({ host, viewer, ctx }) => {
    const at = await pictureAt(viewer);
    const next = inbox(host);

    await viewer.keyboard.press('KeyA');
    assert.deepEqual(await next(), [], 'no keys before control mode');

    await viewer.mouse.click(...at(0.5, 0.5));
    await next(4);
    await viewer.keyboard.press('KeyA');
    await viewer.keyboard.down('Shift');
    await viewer.keyboard.press('KeyB');
    await viewer.keyboard.up('Shift');
    const keys = bare(await next(6));
    assert.deepEqual(keys, [
      { type: 'key-down', code: 'KeyA', key: 'a', modifiers: NO_MODS },
      { type: 'key-up', code: 'KeyA', key: 'a', modifiers: NO_MODS },
      { type: 'key-down', code: 'ShiftLeft', key: 'Shift', modifiers: { ...NO_MODS, shift: true } },
      { type: 'key-down', code: 'KeyB', key: 'B', modifiers: { ...NO_MODS, shift: true } },
      { type: 'key-up', code: 'KeyB', key: 'B', modifiers: { ...NO_MODS, shift: true } },
      { type: 'key-up', code: 'ShiftLeft', key: 'Shift', modifiers: NO_MODS },
    ]);

    // A text field with the focus (as the chat input will be) keeps its keys.
    await viewer.evaluate(() => {
      const panel = document.getElementById('chatPanel');
      panel.classList.remove('hidden');
      const input = document.createElement('input');
      input.id = 'testInput';
      panel.appendChild(input);
      input.focus();
    });
    await viewer.keyboard.press('KeyC');
    assert.deepEqual(await next(), []);
    assert.equal(await viewer.evaluate(() => document.getElementById('testInput').value), 'c');
    await viewer.evaluate(() => {
      document.getElementById('testInput').remove();
      document.getElementById('chatPanel').classList.add('hidden');
    });

    // The window losing the focus releases the keys on the host.
    const other = await viewer.context().newPage();
    await other.bringToFront();
    // Headless pages all keep the focus; the event is what the window would get.
    await viewer.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
    assert.deepEqual(bare(await next(1)), [{ type: 'key-reset' }]);
    await other.close();
    await viewer.bringToFront();

    // A click outside the stage leaves control mode, with a key reset; then keys stay here.
    await viewer.click('#rvStatus');
    assert.deepEqual(bare(await next(1)), [{ type: 'key-reset' }]);
    assert.equal(await viewer.evaluate(() => document.getElementById('remoteVideo').classList.contains('is-control-active')), false);
    assert.ok((await fileLines(viewer, 'rv')).includes('已退出控制状态'));
    await viewer.keyboard.press('KeyD');
    assert.deepEqual(await next(), []);
  });

  test('view-only sends nothing but the key reset of a lost focus', async ({ host, viewer }) => {
    const at = await pictureAt(viewer);
    const next = inbox(host);
    await viewer.mouse.click(...at(0.5, 0.5));
    assert.equal((await next(4)).length, 4);

    // Switching to view-only leaves control mode (one key reset, from the button, none from
    // the click outside the stage that it also is).
    await viewer.click('#modeBtn');
    assert.equal(await viewer.textContent('#modeBtn'), '👁️ 仅观看');
    assert.deepEqual(bare(await next(1)), [{ type: 'key-reset' }]);

    await viewer.mouse.move(...at(0.3, 0.3));
    await viewer.mouse.down();
    await viewer.mouse.move(...at(0.4, 0.4));
    await viewer.mouse.up();
    await viewer.mouse.wheel(0, 100);
    await viewer.keyboard.press('KeyA');
    assert.deepEqual(await next(), []);
    assert.equal(await viewer.evaluate(() => document.getElementById('remoteVideo').classList.contains('is-control-active')), false);

    await viewer.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
    assert.deepEqual(bare(await next(1)), [{ type: 'key-reset' }]);

    await viewer.click('#modeBtn');
    assert.equal(await viewer.textContent('#modeBtn'), '🖱️ 控制模式');
    await viewer.mouse.click(...at(0.5, 0.5));
    assert.deepEqual(bare(await next(4)).map((m) => m.type), ['mouse-move', 'mouse-click', 'mouse-move', 'mouse-click']);
  });
});

describe('full screen and always on top', () => {
  test('through the window interface; the state flips only when the call succeeds', async ({ viewer }) => {
    const ops = () => viewer.evaluate(() => window.__fake.windowOps.slice());
    await viewer.click('#fsBtn');
    await viewer.click('#pinBtn');
    await until(viewer, () => window.__fake.windowOps.length === 2, null, { what: 'two window calls' });
    assert.deepEqual(await ops(), [
      { name: 'window:set-fullscreen', args: { fullscreen: true } },
      { name: 'window:set-always-on-top', args: { alwaysOnTop: true } },
    ]);
    assert.equal(await viewer.textContent('#pinBtn'), '📌 已置顶');
    assert.equal(await viewer.textContent('#fsBtn'), '⛶ 全屏');

    // Refused: logged, and the remembered state (so the next request) stays.
    await viewer.evaluate(() => {
      window.__fake.fail['window:set-fullscreen'] = 'no';
      window.__fake.fail['window:set-always-on-top'] = 'no';
    });
    await viewer.click('#fsBtn');
    await viewer.click('#pinBtn');
    await until(viewer, () => window.__fake.lines('rv').includes('置顶失败：no'), null, { what: 'the refusal logged' });
    assert.ok((await fileLines(viewer, 'rv')).includes('全屏失败：no'));
    assert.equal(await viewer.textContent('#pinBtn'), '📌 已置顶');
    await viewer.evaluate(() => {
      delete window.__fake.fail['window:set-fullscreen'];
      delete window.__fake.fail['window:set-always-on-top'];
    });
    await viewer.click('#fsBtn');
    await viewer.click('#pinBtn');
    await until(viewer, () => window.__fake.windowOps.length === 6, null, { what: 'six window calls' });
    assert.deepEqual((await ops()).slice(4), [
      { name: 'window:set-fullscreen', args: { fullscreen: false } },
      { name: 'window:set-always-on-top', args: { alwaysOnTop: false } },
    ]);
    assert.equal(await viewer.textContent('#pinBtn'), '📌 置顶');
  });
});
