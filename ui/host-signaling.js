// The host's signaling client: registration for an access code, and the socket of the code's
// room (signal-client.js), with its reconnects, the invitation of a controller ("peer-ready")
// and the controller's messages. Attempts are unlimited while sharing; a socket let go by stop
// or pause only says so when it has closed.

import { DEVICE_NAME as REGISTER_NAME, SIGNALING_BASE as SIGNAL_BASE } from './config.js';
import * as PS from './peer-session.js';
import * as U from './session-utils.js';
import * as SC from './signal-client.js';
import { FetchTimeoutError, fetchWithTimeout } from './timed-fetch.js';

// A start that waits on the service longer than this is told so and can be tried again.
const REGISTER_TIMEOUT_MS = 8000;

// o: {log(text, kind), setStatus(text, kind), onError(prefix, e), resetUi(),
//   phase() (what the sharing session is now: sessionPhase), code() (its access code),
//   selfCheck(closeCode) (beside some reconnect attempts), closePeer() (the socket is gone: the
//   connection and its approval go),
//   onOffer(sdp) -> Promise, onIce(candidate),
//   onControllerLeft() (its connection, the keys it held and its approval go)}
export function createHostSignaling(o) {
  const { log, setStatus } = o;
  let peerReadySent = false;

  async function register() {
    setStatus('注册中', 'busy');
    let res;
    try {
      res = await fetchWithTimeout(`${SIGNAL_BASE}/register?deviceName=${encodeURIComponent(REGISTER_NAME)}`, { method: 'POST' }, REGISTER_TIMEOUT_MS, {
        // A failure status is told even when its body breaks off.
        read: (r) => (r.ok ? r.text() : r.text().catch(() => '')),
      });
    } catch (e) {
      if (e instanceof FetchTimeoutError) throw new Error(`注册失败：${e.message}`);
      throw e;
    }
    if (!res.ok) throw new Error(`注册失败：HTTP ${res.status} ${res.body}`);
    const data = JSON.parse(res.body);
    if (!data || !data.accessCode) throw new Error('注册响应里没有 accessCode');
    const code = String(data.accessCode);
    log('已注册，accessCode=******', 'ok');
    PS.signalLog('info', '注册成功 accessCode=******');
    return code;
  }

  const signal = SC.createSocket({
    log,
    onOpen(url) {
      // A controller that arrives after a reconnect must be invited again.
      peerReadySent = false;
      setStatus('等待控制端', 'busy');
      log('信令已连接', 'ok');
      PS.signalLog('info', `信令 WebSocket 已连接 ${U.maskRoom(url)}`);
      signal.startHeartbeat();
    },
    onMessage: (data) => onSignalMessage(data),
    onError(why) {
      if (why === null) log('WebSocket 出错', 'err');
    },
    onClose(code, why) {
      if (why === 'stop') log('已主动停止共享', 'ok');
      else if (why === 'pause') log('服务暂停中，信令已断开', 'ok');
      else if (why === null) onSocketClosed(code);
    },
    onCreateFailed() {
      log('WebSocket 出错', 'err');
      onSocketClosed(1006);
    },
    onReconnectScheduled(n, code) {
      setStatus('信令重连中', 'err');
      if (U.selfCheckDue(n)) o.selfCheck(code);
    },
    onReconnectDue() {
      if (o.phase() !== 'sharing') return;
      log('正在重连信令…');
      open();
    },
  });
  const send = (obj) => signal.send(obj);

  function open() {
    setStatus('信令连接中', 'busy');
    signal.open(U.signalSocketUrl(SIGNAL_BASE, o.code(), 'host'));
  }

  function onSocketClosed(code) {
    signal.stopHeartbeat();
    o.closePeer();
    const phase = o.phase();
    if (phase === 'stopped') {
      log('已主动停止共享', 'ok');
      o.resetUi();
    } else if (phase === 'paused') {
      log('服务暂停中，信令已断开', 'ok');
    } else if (phase === 'sharing') {
      signal.scheduleReconnect(code);
    } else {
      log(`信令连接已断开（code=${code}）`, 'warn');
      setStatus('连接断开', 'err');
      o.resetUi();
    }
  }

  function sendPeerReady() {
    if (peerReadySent) {
      log('已发过 peer-ready，忽略重复触发（正常）');
      return;
    }
    peerReadySent = true;
    send({ type: 'peer-ready', role: 'host' });
  }

  function onSignalMessage(data) {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch (_) {
      log('收到非 JSON 消息，已忽略', 'warn');
      return;
    }
    const type = msg && typeof msg === 'object' ? msg.type : undefined;
    switch (type) {
      case 'pong':
        log('心跳 pong');
        break;
      case 'hello':
        if (msg.role === 'controller') {
          log('收到控制端打招呼');
          sendPeerReady();
        }
        break;
      case 'peer-joined':
        if (msg.role === 'controller') {
          log('控制端已加入');
          peerReadySent = false;
          sendPeerReady();
        }
        break;
      case 'offer':
        o.onOffer(msg.sdp).catch((e) => o.onError('处理 offer 失败', e));
        break;
      case 'ice':
        o.onIce(msg.candidate);
        break;
      case 'peer-left':
        if (msg.role === 'controller') onControllerLeft();
        break;
      default:
        log(`未知消息类型：${type}`, 'warn');
    }
  }

  function onControllerLeft() {
    setStatus('控制端已断开', 'err');
    log('控制端已断开', 'warn');
    o.onControllerLeft();
    peerReadySent = false;
    if (signal.isOpen()) setStatus('等待控制端', 'busy');
  }

  return {
    register,
    open,
    send,
    // The controller is invited (again), even if it was before.
    invite() {
      peerReadySent = false;
      sendPeerReady();
    },
    // A new start: the controller that comes is invited.
    resetPeerReady() {
      peerReadySent = false;
    },
    stopTimers: () => signal.stopTimers(),
    stopHeartbeat: () => signal.stopHeartbeat(),
    release: (why) => signal.release(why),
  };
}
