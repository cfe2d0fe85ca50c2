// The viewer's input arithmetic: the letterboxed picture, normalised pointer positions, button
// and modifier names, text targets, and the pacing of pointer moves on a fake clock with fake
// animation frames.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import * as I from '../../ui/viewer-input.js';

describe('the picture inside its element', () => {
  test('scaled to fit and centred; without all four sizes it fills the box', () => {
    const cases = [
      ['wide picture in a square box', [1000, 1000, 1920, 1080], { left: 0, top: 218.75, width: 1000, height: 562.5 }],
      ['tall picture in a wide box', [1600, 900, 1080, 1920], { left: 546.875, top: 0, width: 506.25, height: 900 }],
      ['same aspect, scaled up', [2560, 1600, 1280, 800], { left: 0, top: 0, width: 2560, height: 1600 }],
      ['no picture size yet', [800, 600, 0, 0], { left: 0, top: 0, width: 800, height: 600 }],
      ['picture height only', [800, 600, 0, 1080], { left: 0, top: 0, width: 800, height: 600 }],
      ['a box of no size', [0, 600, 1920, 1080], { left: 0, top: 0, width: 0, height: 600 }],
    ];
    const close = (r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, Math.round(v * 1e6) / 1e6 + 0]));
    for (const [what, args, want] of cases) assert.deepEqual(close(I.contentRect(...args)), want, what);
  });

  test('pointer positions in the picture: 0..1, margins clamp to the edge, three decimals', () => {
    const box = { left: 100, top: 50 };
    // 1920 × 1080 in 1000 × 1000: the picture spans y 218.75 .. 781.25 of the box.
    const wide = [box, 1000, 1000, 1920, 1080];
    const cases = [
      ['centre', [600, 550, ...wide], { x: 0.5, y: 0.5 }],
      ['top edge of the picture', [600, 50 + 218.75, ...wide], { x: 0.5, y: 0 }],
      ['bottom edge of the picture', [600, 50 + 781.25, ...wide], { x: 0.5, y: 1 }],
      ['in the black margin above', [600, 60, ...wide], { x: 0.5, y: 0 }],
      ['in the black margin below', [600, 1040, ...wide], { x: 0.5, y: 1 }],
      ['left of the box', [20, 550, ...wide], { x: 0, y: 0.5 }],
      ['a third across rounds to 0.333', [100 + 1000 / 3, 550, ...wide], { x: 0.333, y: 0.5 }],
      ['two thirds rounds to 0.667', [100 + 2000 / 3, 550, ...wide], { x: 0.667, y: 0.5 }],
      ['0.0005 rounds up', [100.5, 550, ...wide], { x: 0.001, y: 0.5 }],
      // 1280 × 800 at 2:1 in a 1600 × 800 box: a 1280 wide picture with 160 px margins.
      ['left margin of a tall box', [box.left + 80, 450, box, 1600, 800, 1280, 800], { x: 0, y: 0.5 }],
      ['a quarter across', [box.left + 160 + 320, 50 + 600, box, 1600, 800, 1280, 800], { x: 0.25, y: 0.75 }],
      ['no picture size: the whole box', [box.left + 200, 50 + 150, box, 800, 600, 0, 0], { x: 0.25, y: 0.25 }],
      ['a box of no size counts as one pixel', [box.left, 50, box, 0, 0, 0, 0], { x: 0, y: 0 }],
    ];
    for (const [what, args, want] of cases) assert.deepEqual(I.normalize(...args), want, what);
    // Never -0 in a message.
    assert.ok(Object.is(I.normalize(100, 50, box, 10, 10, 10, 10).x, 0));
  });
});

describe('names', () => {
  test('button 2 is right, 1 is middle, every other number left', () => {
    const cases = [[0, 'left'], [1, 'middle'], [2, 'right'], [3, 'left'], [4, 'left'], [-1, 'left'], [undefined, 'left']];
    for (const [button, want] of cases) assert.equal(I.buttonName(button), want, String(button));
  });

  test('modifiers are the event\'s four states, in the order ctrl, alt, shift, meta', () => {
    const m = I.modifiersOf({ metaKey: true, shiftKey: 1, altKey: false });
    assert.deepEqual(Object.entries(m), [['ctrl', false], ['alt', false], ['shift', true], ['meta', true]]);
  });

  test('inputs, text areas, select boxes and editable elements take typed text', () => {
    const cases = [
      [{ tagName: 'INPUT' }, true],
      [{ tagName: 'input' }, true],
      [{ tagName: 'TEXTAREA' }, true],
      [{ tagName: 'SELECT' }, true],
      [{ tagName: 'DIV', isContentEditable: true }, true],
      [{ tagName: 'CANVAS', isContentEditable: false }, false],
      [{ tagName: 'VIDEO' }, false],
      [{ tagName: 'BUTTON' }, false],
      [null, false],
    ];
    for (const [el, want] of cases) assert.equal(I.isTextTarget(el), want, JSON.stringify(el));
  });
});

// A fake clock with fake animation frames; frames run only when the test says so.
function rig({ refuse = () => false, failNow = () => false } = {}) {
  let t = 1000;
  let nextId = 1;
  const frames = new Map();
  const sent = [];
  const throttle = I.createMoveThrottle({
    now: () => t,
    requestFrame: (fn) => {
      const id = nextId++;
      frames.set(id, fn);
      return id;
    },
    cancelFrame: (id) => frames.delete(id),
    send: (pos) => {
      if (refuse(pos)) return false;
      sent.push(['throttled', pos.x, t]);
      return true;
    },
    sendNow: (pos) => {
      if (failNow(pos)) return false;
      sent.push(['now', pos.x, t]);
      return true;
    },
  });
  return {
    throttle,
    sent,
    frames,
    // One animation frame, `ms` after the last one.
    frame(ms = 16) {
      t += ms;
      const due = Array.from(frames.values());
      frames.clear();
      for (const fn of due) fn();
    },
    advance(ms) {
      t += ms;
    },
  };
}

const at = (x) => ({ x, y: 0.5 });

describe('pointer move pacing', () => {
  test('moves between frames coalesce: one frame, one message, the newest position', () => {
    const r = rig();
    r.throttle.move(at(0.1));
    r.throttle.move(at(0.2));
    r.throttle.move(at(0.3));
    assert.equal(r.frames.size, 1, 'one frame requested for three moves');
    assert.deepEqual(r.sent, []);
    r.frame();
    assert.deepEqual(r.sent, [['throttled', 0.3, 1016]]);
    assert.equal(r.throttle.pending, null);
    r.frame();
    assert.equal(r.sent.length, 1, 'nothing pending, nothing sent');
    assert.equal(r.frames.size, 0, 'and no further frame requested');
  });

  test('frames closer than 8 ms wait: the move goes on the first frame 8 ms after the last', () => {
    const r = rig();
    r.throttle.move(at(0.1));
    r.frame(16);
    r.throttle.move(at(0.2));
    r.frame(3); // 3 ms after the last move
    r.throttle.move(at(0.25));
    r.frame(4); // 7 ms
    assert.deepEqual(r.sent.map((s) => s[1]), [0.1]);
    assert.equal(r.frames.size, 1, 'still waiting for its frame');
    r.frame(1); // exactly 8 ms
    assert.deepEqual(r.sent, [['throttled', 0.1, 1016], ['throttled', 0.25, 1024]]);
  });

  test('a refused move stays pending and is retried with the newest position on later frames', () => {
    let full = true;
    const r = rig({ refuse: () => full });
    r.throttle.move(at(0.1));
    r.frame();
    assert.deepEqual(r.sent, []);
    assert.deepEqual(r.throttle.pending, at(0.1));
    r.throttle.move(at(0.4));
    r.frame(4); // refused move set the last move time: 4 ms is too soon, the send is not even tried
    full = false;
    r.frame(4);
    assert.deepEqual(r.sent, [['throttled', 0.4, 1024]]);
    assert.equal(r.throttle.pending, null);
  });

  test('an immediate move goes at once, clears the pending move and restarts the 8 ms', () => {
    const r = rig();
    r.throttle.move(at(0.1));
    r.throttle.immediate(at(0.9));
    assert.deepEqual(r.sent, [['now', 0.9, 1000]]);
    assert.equal(r.throttle.pending, null);
    assert.equal(r.frames.size, 0, 'the requested frame is cancelled');
    r.throttle.move(at(0.2));
    r.frame(5);
    assert.equal(r.sent.length, 1, 'within 8 ms of the immediate move');
    r.frame(5);
    assert.deepEqual(r.sent.at(-1), ['throttled', 0.2, 1010]);
  });

  test('an immediate move that fails is not taken as sent: it becomes the pending move', () => {
    const r = rig({ failNow: () => true });
    assert.equal(r.throttle.immediate(at(0.7)), false);
    assert.deepEqual(r.sent, []);
    assert.deepEqual(r.throttle.pending, at(0.7));
    r.frame();
    assert.deepEqual(r.sent, [['throttled', 0.7, 1016]]);
  });

  test('drop forgets the pending move and the requested frame', () => {
    const r = rig();
    r.throttle.move(at(0.3));
    r.throttle.drop();
    assert.equal(r.frames.size, 0);
    r.frame();
    assert.deepEqual(r.sent, []);
  });

  test('a steady stream of pointer events at 2 ms gives one move per frame at most, 8 ms apart', () => {
    const r = rig();
    let x = 0;
    // 4 ms frames (a 250 Hz display), pointer events every 2 ms.
    for (let i = 0; i < 50; i++) {
      r.throttle.move(at((x += 1) / 1000));
      r.advance(2);
      r.throttle.move(at((x += 1) / 1000));
      r.frame(2);
    }
    const times = r.sent.map((s) => s[2]);
    for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] >= 8, `gap ${times[i] - times[i - 1]}`);
    assert.equal(r.sent.length, 25, 'one per 8 ms over 200 ms');
    // Each message is the newest position at its frame.
    for (const [, px, t] of r.sent) assert.equal(px, (t - 1000) / 2 / 1000);
  });
});
