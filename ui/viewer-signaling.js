// The viewer's signaling as the controller: the access code, the room pre-check, the socket with
// its reconnects, the wait for the host and the verdict that it is offline, and the host's
// messages handed on to the peer connection.
import { signalLog } from './peer-session.js';
import { signalSocketUrl } from './session-utils.js';
import { createSocket } from './signal-client.js';
import { fetchWithTimeout } from './timed-fetch.js';
import { errorText, isAccessCode } from './values.js';

const WS_RECONNECT_MAX = 12;
const WS_PONG_TIMEOUT = 40000;
const PONG_WATCHDOG_TICK_MS = 5000;
const HOST_JOIN_TIMEOUT = 15000;
// The pre-check only advises: the connection waits for it no longer than for the credentials.
const ROOM_STATUS_TIMEOUT_MS = 8000;
const OFFLINE_TEXT = '对方（被控端）当前不在线。请确认他那台电脑上的远程程序已启动、并且没有被关闭到托盘后断网。';

// o: {base (of the signaling endpoints), log(text), setStatus(text, kind), toast(text, ms),
//     showPlaceholder(text), clearPicture(), setLive(on),
//     peer: {connected(), loadIceServers(quiet), resetOffer(), startOffer(), onAnswer(sdp),
//            onRemoteIce(candidate), onHostOffer(sdp), close(reason)}}
export function createViewerSignaling(o) {
  const { log, setStatus, peer } = o;
  let accessCode = '';
  let manualClose = false;
  let hostOffline = false;
  let joinWaitTimer = null;
  let lastProbeMessage = '';

  async function checkRoomStatus(code) {
    const passed = { ok: true, degraded: true, reason: '', message: '' };
    let res;
    let data;
    try {
      res = await fetchWithTimeout(`${o.base}/room-status?room=${encodeURIComponent(code)}&role=controller`, {}, ROOM_STATUS_TIMEOUT_MS, {
        read: (r) => (r.ok ? r.text() : ''),
      });
      if (!res.ok) {
        log(`房间预检不可用（HTTP ${res.status}），改为直接连接`);
        return passed;
      }
      data = JSON.parse(res.body);
    } catch (e) {
      log(`房间预检不可用（${errorText(e)}），改为直接连接`);
      return passed;
    }
    if (data && data.ready === true) {
      log(`房间预检通过：被控端 ${data.hosts} 台，控制端 ${data.controllers} 台`);
      return { ok: true, degraded: false, reason: '', message: '' };
    }
    const reason = (data && data.reason) || 'unknown';
    const message = (data && data.message) || '房间当前不可用';
    log(`房间预检未通过：${reason} - ${message}`);
    return { ok: false, degraded: false, reason: String(reason), message: String(message) };
  }

  // At most WS_RECONNECT_MAX - 1 reopenings follow a drop; the offline verdict and a manual
  // close end reconnecting for good.
  const signal = createSocket({
    log,
    pongTimeoutMs: WS_PONG_TIMEOUT,
    pongTickMs: PONG_WATCHDOG_TICK_MS,
    onOpen() {
      hostOffline = false;
      signal.startHeartbeat();
      signal.startPongWatchdog();
      signalLog('info', '信令 WebSocket 已连接 accessCode=******');
      send({ type: 'hello', role: 'controller' });
      if (peer.connected()) {
        setStatus('已连接', 'ok');
        o.setLive(true);
        clearJoinWait();
      } else {
        setStatus('等待 host', 'busy');
        armJoinWait();
      }
    },
    onMessage: (data) => handleSignal(data),
    onError() {
      log('WebSocket 出错');
      signalLog('error', 'WebSocket 出错');
    },
    onClose: (code) => onWsClosed(code || 1006),
    onCreateFailed() {
      if (manualClose) setStatus('连接失败', 'err');
      else signal.scheduleReconnect(1006);
    },
    onReconnectDue(n) {
      if (manualClose) return;
      if (n >= WS_RECONNECT_MAX) {
        setStatus('连接断开', 'err');
        o.setLive(false);
        signal.stopPongWatchdog();
        peer.close('信令重连次数用尽');
        return;
      }
      openWs();
    },
  });
  const send = (obj) => signal.send(obj);

  function clearJoinWait() {
    if (joinWaitTimer !== null) clearTimeout(joinWaitTimer);
    joinWaitTimer = null;
  }

  function armJoinWait() {
    clearJoinWait();
    joinWaitTimer = setTimeout(() => {
      joinWaitTimer = null;
      if (peer.connected()) return;
      markHostOffline();
    }, HOST_JOIN_TIMEOUT);
  }

  function openWs() {
    signal.clearReconnect();
    signal.stopPongWatchdog();
    signal.open(signalSocketUrl(o.base, accessCode, 'controller'));
  }

  function onWsClosed(code) {
    signal.stopHeartbeat();
    signal.stopPongWatchdog();
    if (manualClose) {
      log('已主动断开');
      return;
    }
    signalLog('warn', `信令 WebSocket 断开 code=${code}`);
    if (hostOffline) {
      setStatus('无法连接', 'err');
      return;
    }
    setStatus('信令重连中', 'warn');
    signal.scheduleReconnect(code);
  }

  function markHostOffline() {
    hostOffline = true;
    signal.stopTimers();
    clearJoinWait();
    const text = lastProbeMessage || OFFLINE_TEXT;
    setStatus('无法连接', 'err');
    o.showPlaceholder(text);
    o.clearPicture();
    o.toast(text, 6000);
    o.setLive(false);
    signal.close();
  }

  function onHostLeft() {
    signal.clearReconnect();
    signal.resetAttempts();
    setStatus('host 已断开', 'err');
    peer.close('host 已离开 peer-left');
    o.clearPicture();
    o.showPlaceholder();
    o.setLive(false);
  }

  function handleSignal(data) {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch (e) {
      log(`收到非法 JSON 信令，已忽略：${errorText(e)}`);
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    switch (msg.type) {
      case 'pong':
        signal.notePong();
        break;
      case 'peer-joined':
      case 'peer-ready':
        if (msg.role === 'host') {
          clearJoinWait();
          log(msg.type === 'peer-joined' ? '检测到 host 加入' : 'host 已就绪');
          peer.startOffer().catch((e) => log(`offer 失败 ${errorText(e)}`));
        }
        break;
      case 'answer':
        peer.onAnswer(msg.sdp);
        break;
      case 'ice':
        peer.onRemoteIce(msg.candidate);
        break;
      case 'peer-left':
        if (msg.role === 'host') onHostLeft();
        break;
      case 'offer':
        peer.onHostOffer(msg.sdp);
        break;
      default:
        break;
    }
  }

  // `code` as the page was given it; it must be nine digits once trimmed.
  async function connect(code) {
    const trimmed = String(code).trim();
    if (!isAccessCode(trimmed)) {
      setStatus('访问码无效', 'err');
      return;
    }
    accessCode = trimmed;
    manualClose = false;
    peer.resetOffer();
    signal.resetAttempts();
    hostOffline = false;
    clearJoinWait();
    setStatus('信令连接中', 'busy');
    try {
      await peer.loadIceServers(false);
    } catch (e) {
      setStatus('连接失败', 'err');
      return;
    }
    if (manualClose) return;
    setStatus('信令连接中', 'busy');
    const probe = await checkRoomStatus(trimmed);
    if (manualClose) return;
    lastProbeMessage = probe.ok ? '' : probe.message || '';
    if (!probe.ok) log(`房间预检未通过（仅参考，仍尝试建连）：${probe.reason} - ${lastProbeMessage}`);
    openWs();
  }

  // The user ends the session: the peer connection goes, the socket is let go for good.
  function disconnect() {
    manualClose = true;
    hostOffline = false;
    clearJoinWait();
    signal.stopTimers();
    peer.close('主动断开');
    signal.release();
    setStatus('未连接', 'idle');
  }

  // The page goes away: no timer, no socket, nothing shown.
  function leave() {
    manualClose = true;
    signal.stopTimers();
    clearJoinWait();
    signal.release();
  }

  return {
    send,
    isOpen: () => signal.isOpen(),
    connect,
    disconnect,
    leave,
    clearJoinWait,
    hostOffline: () => hostOffline,
    accessCode: () => accessCode,
  };
}
