// The viewer's control mode and "control" channel (ui/viewer-control.js) apart from the page:
// fake elements, events and channel, animation frames and timers in virtual time. What goes to
// the host for a sequence of pointer, key and focus events, including a channel that is backed
// up, and the channel's keepalive.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { createViewerControl } from '../../ui/viewer-control.js';
import { virtualTime } from './lib/virtual-time.mjs';

function fakeTarget(props) {
  const listeners = new Map();
  return {
    ...props,
    addEventListener(type, fn) {
      if (!listeners.has(type)) listeners.set(type, []);
      listeners.get(type).push(fn);
    },
    fire(type, ev = {}) {
      const event = { type, target: this, preventDefault() {}, ...ev };
      for (const fn of listeners.get(type) || []) fn(event);
      return event;
    },
  };
}

function fakeElement(id) {
  const classes = new Set();
  return fakeTarget({
    id,
    tagName: 'DIV',
    textContent: '',
    classList: {
      toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)),
      contains: (name) => classes.has(name),
    },
    focus() {},
  });
}

// A control unit bound to fake elements with an open channel. `live`: a picture is shown.
function controlRig({ live = true } = {}) {
  const vt = virtualTime();
  const elements = new Map();
  const $ = (id) => {
    if (!elements.has(id)) elements.set(id, fakeElement(id));
    return elements.get(id);
  };
  const stage = $('stage');
  const frames = new Map();
  let nextFrame = 1;
  const sent = [];
  const clipboard = [];
  let channelChanges = 0;
  const channel = {
    readyState: 'open',
    bufferedAmount: 0,
    send: (text) => sent.push(JSON.parse(text)),
  };
  const win = fakeTarget();
  const doc = fakeTarget();
  const control = createViewerControl({
    $,
    log: () => {},
    surface: { active: () => $('remoteVideo'), isTarget: (t) => t === stage, pointerAt: (ev) => ({ x: ev.x, y: ev.y }) },
    isLive: () => live,
    onChannelChange: () => (channelChanges += 1),
    onClipboard: (msg) => clipboard.push(msg),
    window: win,
    document: doc,
    now: vt.now,
    requestFrame: (fn) => {
      frames.set(nextFrame, fn);
      return nextFrame++;
    },
    cancelFrame: (id) => frames.delete(id),
    timers: vt.timers,
  });
  control.bind();
  control.attach(channel);
  channel.onopen();
  const at = (x, y) => ({ x, y, clientX: 0, clientY: 0 });
  return {
    vt,
    channel,
    control,
    clipboard,
    channelChanges: () => channelChanges,
    controlShown: () => $('remoteVideo').classList.contains('is-control-active'),
    // What the host got, without send times and keepalive pings.
    taken: () =>
      sent.splice(0).filter((m) => m.type !== 'dc-ping').map(({ t, ...rest }) => {
        assert.equal(typeof t, 'number');
        return rest;
      }),
    // The next animation frame, 16 ms on.
    frame() {
      vt.advance(16);
      const due = [...frames.values()];
      frames.clear();
      for (const fn of due) fn();
    },
    press: (x, y, button = 0) => stage.fire('mousedown', { button, ...at(x, y) }),
    release: (x, y, button = 0) => win.fire('mouseup', { button, ...at(x, y) }),
    // Over `target` inside the stage (the HUD, say), the event comes to the stage's listener.
    move: (x, y, target = stage) => stage.fire('pointermove', { ...at(x, y), target }),
    wheel: (x, y, deltaY, target = stage) => stage.fire('wheel', { deltaY, ...at(x, y), target }),
    key: (type, code, target = $('stage')) => doc.fire(type, { code, key: code, target }),
    text: fakeTarget({ tagName: 'INPUT' }),
    blur: () => win.fire('blur'),
    viewOnly: () => $('modeBtn').fire('click'),
    elsewhere: fakeTarget(),
  };
}

const move = (x, y) => ({ type: 'mouse-move', x, y });
const click = (action, x, y, button = 'left') => ({ type: 'mouse-click', button, action, x, y });
const NO_MODS = { ctrl: false, alt: false, shift: false, meta: false };

describe('viewer control mode', () => {
  // [what, live, steps (on the rig), what the host gets, control mode shown at the end]
  const cases = [
    ['a press on the picture sends a move to it first; the release anywhere sends a move and the release', true, (r) => {
      r.press(0.25, 0.75);
      r.release(0.5, 0, 0);
    }, [move(0.25, 0.75), click('down', 0.25, 0.75), move(0.5, 0), click('up', 0.5, 0)], true],
    ['without a picture a press enters nothing and sends nothing; moves and keys neither', false, (r) => {
      r.press(0.5, 0.5);
      r.move(0.6, 0.6);
      r.frame();
      r.key('keydown', 'KeyA');
      r.release(0.5, 0.5);
    }, [], false],
    ['moves wait for the next frame, and only the newest goes; nothing new sends nothing', true, (r) => {
      r.press(0.1, 0.1);
      r.release(0.1, 0.1);
      r.move(0.2, 0.2);
      r.move(0.3, 0.3);
      r.move(0.4, 0.4);
      r.frame();
      r.frame();
    }, [move(0.1, 0.1), click('down', 0.1, 0.1), move(0.1, 0.1), click('up', 0.1, 0.1), move(0.4, 0.4)], true],
    ['a backed-up channel holds pointer moves until it drains, but not the move before a press nor the press', true, (r) => {
      r.press(0.1, 0.1);
      r.channel.bufferedAmount = 70000;
      r.move(0.2, 0.2);
      r.frame();
      r.press(0.3, 0.3, 2);
      r.move(0.4, 0.4);
      r.frame();
      r.channel.bufferedAmount = 0;
      r.frame();
    }, [move(0.1, 0.1), click('down', 0.1, 0.1), move(0.3, 0.3), click('down', 0.3, 0.3, 'right'), move(0.4, 0.4)], true],
    ['only the release of a press the host got is sent', true, (r) => {
      r.press(0.1, 0.1);
      r.release(0.1, 0.1);
      r.release(0.2, 0.2, 2);
      r.channel.readyState = 'closing';
      r.press(0.3, 0.3, 1);
      r.channel.readyState = 'open';
      r.release(0.3, 0.3, 1);
    }, [move(0.1, 0.1), click('down', 0.1, 0.1), move(0.1, 0.1), click('up', 0.1, 0.1)], true],
    ['moves and wheel steps over what is not the picture and keys into a text field stay on the page; a wheel step sends a move first', true, (r) => {
      r.press(0.1, 0.1);
      r.move(0.9, 0.9, r.elsewhere);
      r.frame();
      r.wheel(0.9, 0.9, 120, r.elsewhere);
      r.key('keydown', 'KeyA', r.text);
      r.key('keydown', 'KeyB');
      r.wheel(0.5, 0.5, 120);
    }, [
      move(0.1, 0.1), click('down', 0.1, 0.1),
      { type: 'key-down', code: 'KeyB', key: 'KeyB', modifiers: NO_MODS },
      move(0.5, 0.5), { type: 'mouse-wheel', deltaX: 0, deltaY: 120, deltaMode: 0, x: 0.5, y: 0.5 },
    ], true],
    ['view-only leaves control mode with a key reset and sends nothing after but the reset of a lost focus', true, (r) => {
      r.press(0.1, 0.1);
      r.viewOnly();
      r.press(0.2, 0.2);
      r.move(0.3, 0.3);
      r.frame();
      r.key('keydown', 'KeyA');
      r.blur();
    }, [move(0.1, 0.1), click('down', 0.1, 0.1), { type: 'key-reset' }, { type: 'key-reset' }], false],
    ['losing the picture leaves control mode without a message; keys stay here until a new press', true, (r) => {
      r.press(0.1, 0.1);
      r.control.reset();
      r.key('keydown', 'KeyA');
      r.release(0.1, 0.1);
    }, [move(0.1, 0.1), click('down', 0.1, 0.1)], false],
  ];

  for (const [what, live, steps, want, shown] of cases) {
    test(what, () => {
      const r = controlRig({ live });
      steps(r);
      assert.deepEqual(r.taken(), want);
      assert.equal(r.controlShown(), shown);
    });
  }
});

describe('viewer control channel', () => {
  test('an open channel pings every 8 s until the keepalive stops; pings are answered, clipboards handed on', () => {
    const r = controlRig();
    const pings = [];
    const send = r.channel.send;
    r.channel.send = (text) => {
      if (JSON.parse(text).type === 'dc-ping') pings.push(r.vt.now());
      send(text);
    };
    r.vt.advance(24000);
    assert.deepEqual(pings, [8000, 16000, 24000]);
    r.channel.onmessage({ data: JSON.stringify({ type: 'dc-ping' }) });
    r.channel.onmessage({ data: JSON.stringify({ type: 'clipboard', text: '剪贴板' }) });
    const error = console.error;
    console.error = () => {};
    try {
      r.channel.onmessage({ data: '{not json' });
    } finally {
      console.error = error;
    }
    assert.deepEqual(r.taken(), [{ type: 'dc-pong' }]);
    assert.deepEqual(r.clipboard, [{ type: 'clipboard', text: '剪贴板' }]);
    assert.equal(r.channelChanges(), 1);
    r.channel.onclose();
    assert.equal(r.channelChanges(), 2);

    // Opening again does not add a second keepalive.
    r.channel.onopen();
    r.vt.advance(8000);
    assert.deepEqual(pings, [8000, 16000, 24000, 32000]);
    r.control.stopKeepalive();
    r.vt.advance(60000);
    assert.equal(pings.length, 4);
    assert.equal(r.vt.pendingTimers(), 0);
  });

  test('without its channel nothing is sent, and control mode ends without a key reset', () => {
    const r = controlRig();
    r.press(0.1, 0.1);
    r.taken();
    r.control.detach();
    assert.equal(r.control.isOpen(), false);
    assert.equal(r.controlShown(), false);
    assert.equal(r.control.send({ type: 'key-reset' }), false);
    r.move(0.2, 0.2);
    r.frame();
    r.vt.advance(8000);
    assert.deepEqual(r.taken(), []);
  });
});
