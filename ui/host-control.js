// The "control" data channel of the present controller: its handshake, the watch for its
// silence, and the input it carries, forwarded to the native injector with pointer moves
// coalesced. Keys a vanished controller may have left held down are released here.

import { hasBridge, invoke } from './bridge.js';
import * as U from './session-utils.js';
import { errorText } from './values.js';

const MOVE_COALESCE_MS = 8;
const CONTROL_COUNT_LOG_MS = 2000;
// The viewer sends at least a keepalive every 8 s on "control"; this much silence means its end
// is gone even if ours still reads "open".
const CONTROL_SILENCE_MS = 20000;
const KEY_RESET = '{"type":"key-reset"}';

// o: {log(text, kind), captureSize() -> {w, h} (told in the handshake), onClipboard(msg) (the
//   controller's clipboard), onOpenChanged() (the channel opened or closed: the clipboard watch
//   follows it)}
export function createHostControl(o) {
  const { log } = o;
  let controlDc = null; // replaced by the next peer connection's
  let controlCount = 0;
  let controlCountLoggedAt = 0;

  function bind(dc) {
    controlDc = dc;
    // Re-armed by every message; when it fires, whatever that controller holds is let go, once.
    let silenceTimer = null;
    const stopSilenceWatch = () => {
      if (silenceTimer !== null) clearTimeout(silenceTimer);
      silenceTimer = null;
    };
    const watchSilence = () => {
      stopSilenceWatch();
      silenceTimer = setTimeout(() => {
        silenceTimer = null;
        if (controlDc !== dc) return;
        log(`控制通道 ${CONTROL_SILENCE_MS / 1000} 秒没有任何消息，已释放控制端按住的键和鼠标键`, 'warn');
        sendKeyReset();
      }, CONTROL_SILENCE_MS);
    };
    U.onOpenOnce(dc, () => {
      watchSilence();
      log(`控制通道已建立（${dc.label}）`);
      const size = o.captureSize();
      try {
        dc.send(
          JSON.stringify({
            type: 'control-ack',
            screen: { w: window.screen.width, h: window.screen.height },
            capture: { w: size.w, h: size.h },
            t: Date.now(),
          }),
        );
      } catch (e) {
        console.warn('control-ack 发送失败', e);
      }
      o.onOpenChanged();
    });
    dc.onmessage = (ev) => {
      if (controlDc === dc) watchSilence();
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch (_) {
        log('控制消息不是合法 JSON，已忽略', 'warn');
        return;
      }
      onControlMessage(msg, ev.data, dc);
    };
    dc.onclose = () => {
      stopSilenceWatch();
      log('控制通道已关闭', 'warn');
      if (controlDc === dc) controlDc = null;
      sendKeyReset();
      o.onOpenChanged();
    };
    dc.onerror = () => log('控制通道出错', 'err');
  }

  function injectMove(msg) {
    invoke('inject_control', { msg: JSON.stringify(msg) }).catch((e) => log(`[注入] 鼠标移动失败：${errorText(e)}`, 'err'));
  }

  const moves = U.createMoveCoalescer({
    forward: injectMove,
    now: () => performance.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (id) => clearTimeout(id),
    intervalMs: MOVE_COALESCE_MS,
  });

  function forwardControl(text, type) {
    if (!hasBridge()) {
      log('未检测到桌面运行时，无法注入远程输入', 'err');
      return;
    }
    invoke('inject_control', { msg: text }).catch((e) => log(`[注入] ${type || '?'} 失败：${errorText(e)}`, 'err'));
  }

  function onControlMessage(msg, text, dc) {
    controlCount += 1;
    const now = Date.now();
    if (now - controlCountLoggedAt > CONTROL_COUNT_LOG_MS) {
      controlCountLoggedAt = now;
      log(`[控制] 已接收 ${controlCount} 条控制消息`);
    }
    const type = msg && typeof msg === 'object' ? msg.type : undefined;
    switch (type) {
      case 'mouse-move':
        moves.move(msg);
        return;
      case 'mouse-click':
      case 'mouse-wheel':
        // The host acts where the pointer last was.
        moves.flush();
        forwardControl(text, type);
        return;
      case 'clipboard':
        o.onClipboard(msg);
        return;
      case 'dc-ping':
        if (dc.readyState === 'open') {
          try {
            dc.send(JSON.stringify({ type: 'dc-pong', t: Date.now() }));
          } catch (_) {
            // the next ping tries again
          }
        }
        return;
      case 'dc-pong':
        return;
      default:
        forwardControl(text, type);
    }
  }

  // Releases keys a vanished controller may have left held down on this machine.
  function sendKeyReset() {
    if (!hasBridge()) {
      log('未检测到桌面运行时，无法发送 key-reset', 'err');
      return;
    }
    invoke('inject_control', { msg: KEY_RESET }).catch((e) => log(`key-reset 失败：${errorText(e)}`, 'warn'));
  }

  return {
    bind,
    isOpen: () => !!(controlDc && controlDc.readyState === 'open'),
    // True when sent.
    send(msg) {
      const dc = controlDc;
      if (!dc || dc.readyState !== 'open') return false;
      dc.send(JSON.stringify(msg));
      return true;
    },
    count: () => controlCount,
    sendKeyReset,
    // The connection went, and its channel with it; a move still waiting goes nowhere.
    peerClosed() {
      controlDc = null;
      moves.reset();
    },
  };
}
