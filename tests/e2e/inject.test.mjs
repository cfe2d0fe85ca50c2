// Remote input as the user meets it: a page of the running program sends control messages
// through shell.invoke("inject_control"), and the X server's pointer, buttons and keys change.
// The server's state is read by a separate X client speaking the protocol directly.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { poll } from './lib/cdp.mjs';
import { describeSandboxes, rejectionText, reportingTest } from './lib/failures.mjs';
import { launch, missingBinary } from './lib/program.mjs';
import { X11Client, KEYSYM } from './lib/x11_client.mjs';
import { startXvfb } from './lib/xvfb.mjs';

const WIDTH = 1280;
const HEIGHT = 800;

let xvfb;
let proc;
let main;
let x11;

const send = (msg) => proc.invoke(main, 'inject_control', { msg: typeof msg === 'string' ? msg : JSON.stringify(msg) });
const key = (type, code, modifiers = {}) => send({ type, code, key: '', modifiers, t: Date.now() });
const click = (button, action) => send({ type: 'mouse-click', button, action, x: 0, y: 0, t: Date.now() });

async function keycode(keysym) {
  const codes = await x11.keycodesOf(keysym);
  assert.ok(codes.length > 0, `no keycode carries keysym 0x${keysym.toString(16)}`);
  return codes[0];
}

const reported = reportingTest(() => describeSandboxes(proc ? [proc.sandbox] : []));
function test(name, fn) {
  reported(name, async () => {
    try {
      await fn();
    } finally {
      // Whatever a test left pressed is let go before the next.
      if (proc?.running) await send({ type: 'key-reset' }).catch(() => {});
    }
  });
}

describe('remote input', { skip: missingBinary('test') }, () => {
  before(async () => {
    xvfb = await startXvfb({ width: WIDTH, height: HEIGHT });
    proc = await launch({ xvfb, settings: { minimizeOnStart: 'false' } });
    main = await proc.loadedPage('main');
    x11 = await X11Client.connect(xvfb.display);
  });

  after(async () => {
    x11?.close();
    await proc?.dispose();
    await xvfb?.stop();
  });

  test('moves the pointer over the whole desktop while nothing is captured', async () => {
    const cases = [
      [0.25, 0.5, 320, 400],
      [0, 0, 0, 0],
      [1, 1, WIDTH - 1, HEIGHT - 1],
      [1.5, -3, WIDTH - 1, 0],
      [0.5, 0.75, 640, 600],
    ];
    for (const [fx, fy, px, py] of cases) {
      assert.equal(await send({ type: 'mouse-move', x: fx, y: fy, t: Date.now() }), null);
      const p = await x11.queryPointer();
      assert.deepEqual([p.x, p.y], [px, py], `move to ${fx},${fy}`);
    }
  });

  test('presses and releases buttons where the pointer is', async () => {
    // The far corner is outside the program's own window.
    await send({ type: 'mouse-move', x: 1, y: 1 });
    for (const [button, x] of [['left', 1], ['right', 3], ['middle', 2]]) {
      assert.equal(await click(button, 'down'), null);
      assert.deepEqual((await x11.queryPointer()).buttons, [x], `${button} down`);
      assert.equal(await click(button, 'up'), null);
      assert.deepEqual((await x11.queryPointer()).buttons, [], `${button} up`);
    }
    const p = await x11.queryPointer();
    assert.deepEqual([p.x, p.y], [WIDTH - 1, HEIGHT - 1], 'a click does not move the pointer');
  });

  test('types keys with the modifiers of the message, left and right kept apart', async () => {
    const [ctrlL, ctrlR, a, enter, kpEnter] = await Promise.all(
      [KEYSYM.Control_L, KEYSYM.Control_R, KEYSYM.a, KEYSYM.Return, KEYSYM.KP_Enter].map(keycode),
    );
    assert.equal(await key('key-down', 'ControlRight'), null);
    assert.deepEqual(await x11.keysDown(), [ctrlR]);
    assert.equal(await key('key-down', 'KeyA', { ctrl: true }), null);
    assert.deepEqual(await x11.keysDown(), [ctrlL, a].sort((p, q) => p - q));
    assert.equal(await key('key-up', 'KeyA', { ctrl: false }), null);
    assert.deepEqual(await x11.keysDown(), []);

    assert.equal(await key('key-down', 'NumpadEnter'), null);
    assert.deepEqual(await x11.keysDown(), [kpEnter]);
    assert.notEqual(kpEnter, enter);
    assert.equal(await key('key-up', 'NumpadEnter'), null);
    assert.deepEqual(await x11.keysDown(), []);
  });

  test('lends a spare keycode to a key the keymap lacks, for as long as it is held', async () => {
    assert.deepEqual(await x11.keycodesOf(KEYSYM.F13), [], 'the default keymap has no F13');
    assert.equal(await key('key-down', 'F13'), null);
    const down = await x11.keysDown();
    assert.equal(down.length, 1);
    assert.deepEqual(await x11.keycodesOf(KEYSYM.F13), down);
    assert.equal(await key('key-up', 'F13'), null);
    assert.deepEqual(await x11.keysDown(), []);
    assert.deepEqual(await poll(async () => ((await x11.keycodesOf(KEYSYM.F13)).length ? null : []), { what: 'F13 unbound' }), []);
  });

  test('key-reset lets go of every key and button the host holds', async () => {
    await send({ type: 'mouse-move', x: 1, y: 1 });
    assert.equal(await key('key-down', 'KeyQ', { shift: true, meta: true }), null);
    assert.equal(await key('key-down', 'AltLeft'), null);
    assert.equal(await click('left', 'down'), null);
    assert.equal((await x11.keysDown()).length, 4);
    assert.deepEqual((await x11.queryPointer()).buttons, [1]);

    assert.equal(await send({ type: 'key-reset', t: Date.now() }), null);
    assert.deepEqual(await x11.keysDown(), []);
    assert.deepEqual((await x11.queryPointer()).buttons, []);
    // Nothing is left to release.
    assert.equal(await send('{"type":"key-reset"}'), null);
  });

  test('scrolls the window under the pointer in whole notches, carrying what is below one', async () => {
    // The program's own page is the X client under the pointer: the wheel deltas it receives
    // show which wheel clicks the server delivered. Chromium merges quick wheel events, so the
    // deltas are compared as running totals.
    const box = await main.evaluate(`(() => {
      window.__wheel = [0, 0];
      window.__moved = false;
      addEventListener('wheel', (e) => { __wheel[0] += e.deltaX; __wheel[1] += e.deltaY; }, { passive: true });
      addEventListener('mousemove', () => (__moved = true));
      return { x: screenX, y: screenY, w: innerWidth, h: innerHeight };
    })()`);
    await send({ type: 'mouse-move', x: (box.x + box.w / 2) / WIDTH, y: (box.y + box.h / 2) / HEIGHT });
    // Chromium drops a wheel event that comes before it has taken in the pointer's arrival.
    await poll(() => main.evaluate('__moved || null'), { what: 'the page to see the pointer' });
    const totals = (expected, what) =>
      poll(async () => {
        const t = await main.evaluate('__wheel');
        return t[0] === expected[0] && t[1] === expected[1] ? t : null;
      }, { what: `${what}: wheel totals ${expected}` });

    assert.equal(await send({ type: 'mouse-wheel', deltaMode: 0, deltaX: 0, deltaY: 100 }), null);
    const notch = await poll(async () => (await main.evaluate('__wheel'))[1] || null, { what: 'one notch down' });
    assert.ok(notch > 0, `one notch down scrolled by ${notch}`);
    assert.deepEqual(await main.evaluate('__wheel'), [0, notch]);

    assert.equal(await send({ type: 'mouse-wheel', deltaMode: 1, deltaX: -3 }), null);
    await totals([-notch, notch], 'three lines left');
    // Two halves to the right make one notch; a whole half or the rounding of one would not.
    assert.equal(await send({ type: 'mouse-wheel', deltaX: 50 }), null);
    assert.equal(await send({ type: 'mouse-wheel', deltaY: 0.4 }), null);
    assert.equal(await send({ type: 'mouse-wheel', deltaX: 50 }), null);
    await totals([0, notch], 'two halves to the right');
    assert.equal(await send({ type: 'mouse-wheel', deltaMode: 2, deltaY: -1 }), null);
    await totals([0, -4 * notch], 'one page up (five notches)');
    // Nothing else arrived before this last notch.
    assert.equal(await send({ type: 'mouse-wheel', deltaX: 100, deltaY: 100 }), null);
    await totals([notch, -3 * notch], 'one notch down and right');
  });

  test('answers a faulty message with its error text and changes nothing', async () => {
    const before = await x11.queryPointer();
    assert.match(await rejectionText(send('{'), 'unreadable JSON'), /^控制消息 JSON 解析失败：.+/);
    assert.equal(await rejectionText(send('[]'), 'array'), '控制消息缺少 type 字段');
    assert.equal(await rejectionText(send({ type: 'clipboard', text: 'x' }), 'clipboard'), '不支持的控制消息 type：clipboard');
    assert.equal(await rejectionText(send({ type: 'mouse-move', x: '0.5', y: 0.5 }), 'string x'), 'mouse-move 缺少 x');
    assert.equal(await rejectionText(click('left', 'press'), 'bad action'), '不支持的鼠标按键/动作：left / press');
    assert.equal(await rejectionText(key('key-down', 'F25'), 'F25'), '不支持的按键 code：F25');
    assert.match(
      await rejectionText(proc.invoke(main, 'inject_control', {}), 'no msg'),
      /inject_control.*msg/,
    );
    assert.deepEqual(await x11.queryPointer(), before);
    assert.deepEqual(await x11.keysDown(), []);
  });
});
