// Control mode and the "control" channel of the viewer: a press on the picture enters control
// mode, and then the user's pointer, buttons, wheel and keys go to the host as control messages;
// the channel's keepalive and the messages that come back on it.
import { errorText } from './values.js';
import * as Input from './viewer-input.js';

const DC_KEEPALIVE_MS = 8000;
const DC_BACKPRESSURE = 65536;

// o: {$, log(text),
//     surface: {active() (the element that shows the picture), isTarget(target) (the picture
//               or its margin), pointerAt(ev) (0..1 in the picture)},
//     isLive() (a picture is there to aim at), onChannelChange() (the channel opened or closed),
//     onClipboard(msg) (the host's clipboard),
//     window, document, now(), requestFrame(fn), cancelFrame(id), timers ({setInterval,
//     clearInterval}) (the page's when not given)}
export function createViewerControl(o) {
  const { $, log, surface } = o;
  const win = o.window || window;
  const doc = o.document || document;
  const timers = o.timers || globalThis;
  let dc = null;
  let keepaliveTimer = null;
  let badJson = 0;

  const view = {
    viewOnly: false,
    controlActive: false,
    // Buttons (event button numbers) whose press went to the host and whose release has not.
    pressed: new Set(),
  };

  function markControl(on) {
    for (const id of ['remoteVideo', 'h264Video', 'h264Canvas']) {
      const el = $(id);
      if (el) el.classList.toggle('is-control-active', on);
    }
  }

  function labelModeButton() {
    const mode = $('modeBtn');
    if (mode) mode.textContent = view.viewOnly ? '👁️ 仅观看' : '🖱️ 控制模式';
  }

  // Leaves control mode without telling the host (the picture is gone).
  function reset() {
    view.viewOnly = false;
    view.controlActive = false;
    view.pressed.clear();
    markControl(false);
    labelModeButton();
  }

  // Sends a message on the control channel; false when it cannot go (closed, or a pointer move
  // while the channel is backed up).
  function send(msg) {
    const ch = dc;
    if (!ch || ch.readyState !== 'open') return false;
    if (msg.type === 'mouse-move' && ch.bufferedAmount > DC_BACKPRESSURE) return false;
    msg.t = Date.now();
    try {
      ch.send(JSON.stringify(msg));
      return true;
    } catch (e) {
      log(`[控制] 发送失败：${errorText(e)}`);
      return false;
    }
  }

  const isOpen = () => !!(dc && dc.readyState === 'open');

  function activateControl() {
    if (view.viewOnly || view.controlActive) return;
    view.controlActive = true;
    markControl(true);
    try {
      surface.active().focus({ preventScroll: true });
    } catch (e) {
      console.warn('[控制] 聚焦画面失败', e);
    }
    log('已进入控制状态');
  }

  function deactivateControl() {
    if (!view.controlActive) return;
    view.controlActive = false;
    markControl(false);
    send({ type: 'key-reset' });
    log('已退出控制状态');
  }

  const moves = Input.createMoveThrottle({
    now: o.now || (() => performance.now()),
    requestFrame: o.requestFrame || ((fn) => requestAnimationFrame(fn)),
    cancelFrame: o.cancelFrame || ((id) => cancelAnimationFrame(id)),
    send: (pos) => send({ type: 'mouse-move', x: pos.x, y: pos.y }),
    // Past the pacing and the back-pressure: the click or wheel step after it must land here.
    sendNow: (pos) => {
      try {
        dc.send(JSON.stringify({ type: 'mouse-move', x: pos.x, y: pos.y, t: Date.now() }));
        return true;
      } catch (e) {
        log(`[控制] 即时移动发送失败：${errorText(e)}`);
        return false;
      }
    },
  });

  function sendMoveImmediate(pos) {
    if (!isOpen()) return;
    moves.immediate(pos);
  }

  const controlling = () => view.controlActive && !view.viewOnly;

  function onPointerMove(ev) {
    if (!controlling() || !surface.isTarget(ev.target)) return;
    moves.move(surface.pointerAt(ev));
  }

  function onMouseDown(ev) {
    // Control needs a picture to aim at.
    if (view.viewOnly || !o.isLive() || !surface.isTarget(ev.target)) return;
    activateControl();
    const pos = surface.pointerAt(ev);
    sendMoveImmediate(pos);
    if (send({ type: 'mouse-click', button: Input.buttonName(ev.button), action: 'down', x: pos.x, y: pos.y })) view.pressed.add(ev.button);
    ev.preventDefault();
  }

  // Anywhere in the window, so a drag that ends outside the picture still ends on the host. Only
  // the release of a press the host got: a click on the toolbar must neither release a button
  // on the host nor move its pointer to the edge.
  function onMouseUp(ev) {
    if (!controlling() || !view.pressed.delete(ev.button)) return;
    const pos = surface.pointerAt(ev);
    sendMoveImmediate(pos);
    send({ type: 'mouse-click', button: Input.buttonName(ev.button), action: 'up', x: pos.x, y: pos.y });
  }

  function onWheel(ev) {
    if (!controlling() || !surface.isTarget(ev.target)) return;
    const pos = surface.pointerAt(ev);
    sendMoveImmediate(pos);
    send({ type: 'mouse-wheel', deltaX: ev.deltaX || 0, deltaY: ev.deltaY || 0, deltaMode: ev.deltaMode || 0, x: pos.x, y: pos.y });
    ev.preventDefault();
  }

  function onKey(ev) {
    if (!controlling() || Input.isTextTarget(ev.target)) return;
    send({ type: ev.type === 'keydown' ? 'key-down' : 'key-up', code: ev.code, key: ev.key, modifiers: Input.modifiersOf(ev) });
    ev.preventDefault();
  }

  // A click that ends outside the stage leaves control mode. A press on the picture released
  // over another element clicks their common ancestor, which holds the stage: not outside.
  function onDocumentClick(ev) {
    const stage = $('stage');
    const t = ev.target;
    if (stage && t instanceof Node && (stage.contains(t) || t.contains(stage))) return;
    deactivateControl();
  }

  function toggleViewOnly() {
    view.viewOnly = !view.viewOnly;
    labelModeButton();
    if (view.viewOnly) deactivateControl();
  }

  function bind() {
    const on = (id, type, fn, opts) => {
      const el = $(id);
      if (el) el.addEventListener(type, fn, opts);
    };
    on('modeBtn', 'click', toggleViewOnly);
    on('stage', 'pointermove', onPointerMove);
    on('stage', 'mousedown', onMouseDown);
    on('stage', 'wheel', onWheel, { passive: false });
    on('stage', 'contextmenu', (ev) => {
      if (view.controlActive) ev.preventDefault();
    });
    win.addEventListener('mouseup', onMouseUp);
    doc.addEventListener('keydown', onKey);
    doc.addEventListener('keyup', onKey);
    doc.addEventListener('click', onDocumentClick);
    // Keys held on the host are released whenever this window stops receiving keys.
    win.addEventListener('blur', () => send({ type: 'key-reset' }));
  }

  function onMessage(ev) {
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch (e) {
      badJson += 1;
      if (badJson <= 5) console.error('[rv] 控制通道收到非法 JSON', e);
      else if (badJson === 6) console.warn('[rv] 控制通道多次收到非法 JSON，对端协议可能不匹配');
      return;
    }
    switch (msg && msg.type) {
      case 'control-ack':
        if (msg.screen) log(`被控端已就绪，屏幕 ${msg.screen.w}×${msg.screen.h}`);
        break;
      case 'clipboard':
        o.onClipboard(msg);
        break;
      case 'dc-ping':
        send({ type: 'dc-pong' });
        break;
      default:
        break;
    }
  }

  function startKeepalive() {
    stopKeepalive();
    keepaliveTimer = timers.setInterval(() => send({ type: 'dc-ping' }), DC_KEEPALIVE_MS);
  }

  function stopKeepalive() {
    if (keepaliveTimer !== null) timers.clearInterval(keepaliveTimer);
    keepaliveTimer = null;
  }

  // The control channel of a new peer connection.
  function attach(ch) {
    dc = ch;
    ch.onopen = () => {
      log('控制通道已建立');
      o.onChannelChange();
      startKeepalive();
    };
    ch.onclose = () => {
      log('控制通道已关闭');
      o.onChannelChange();
    };
    ch.onerror = () => log('控制通道出错');
    ch.onmessage = onMessage;
  }

  // The peer connection is gone: so is the channel, and with it control mode and any move
  // still waiting for its frame.
  function detach() {
    dc = null;
    deactivateControl();
    moves.drop();
    markControl(false);
  }

  return { bind, attach, detach, send, isOpen, reset, stopKeepalive };
}
