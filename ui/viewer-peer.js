// The viewer's peer connection: the ICE server list it is built with, the offer with the video
// and audio transceivers and the four data channels, the answer and the ICE candidates, the
// connection's state, and the recovery of a lost connection by a fresh offer.
import { createIceExchange, fetchIceServers } from './peer-session.js';
import { closeQuietly, fallbackIce, limitMessageSize, maxMessageBytes } from './session-utils.js';
import { errorText } from './values.js';

// "disconnected" may come back by itself; after this long without that a fresh offer recovers.
const DISCONNECTED_GRACE_MS = 30000;
// Recoveries in a row without "connected" before the session is given up.
const PC_RECOVER_MAX = 3;
const NEGOTIATION_TIMEOUT_MS = 35000;
const OFFER_NOT_SENT = '信令未连通，offer 未发出，等 host 重新上线后再发起';

const ICE_TEXTS = {
  failed: (why) => `TURN 凭证接口失败：${why}，降级为公共 STUN`,
  http: (status) => `TURN 凭证接口返回 HTTP ${status}，降级为公共 STUN`,
  got: (n) => `已获取 TURN 凭证，${n} 个`,
};

// o: {signalBase, stunHost, log(text), setStatus(text, kind), toast(text, ms), isLive(),
//     setLive(on), send(msg) (to the host through signaling; true when it went), signalOpen()
//     (the signaling socket is open), hostOffline() (for the line of a teardown),
//     onCreated({control, chat, file, h264}) (a new connection: its data channels to their owners),
//     onVideo(stream, receiver), onRemoteAudio(trackEvent),
//     onConnected(p), onClosing() (before the connection closes), onClosed() (after),
//     RTCPeerConnection, timers ({setTimeout, clearTimeout}) (the page's when not given)}
export function createViewerPeer(o) {
  const { log, setStatus } = o;
  const timers = o.timers || globalThis;
  let iceServers = fallbackIce(o.stunHost);
  let iceExpiresAt = Infinity;
  let pc = null;
  let audioTransceiver = null;
  let offerSent = false;
  let negotiationTimer = null;
  let disconnectedTimer = null;
  let recoveryCount = 0;

  const ice = createIceExchange({
    current: () => pc,
    send: (msg) => o.send(msg),
    log,
    addFailedText: (why) => `addIce 失败 ${why}`,
  });

  // The list the next connection is built with. `quiet` leaves the status as it is. Never fails.
  async function loadIceServers(quiet) {
    const got = await fetchIceServers({ base: o.signalBase, stunHost: o.stunHost, quiet, setStatus, log, texts: ICE_TEXTS });
    iceExpiresAt = got.expiresAt;
    iceServers = got.servers;
  }

  function ensurePc() {
    if (pc) return pc;
    const Peer = o.RTCPeerConnection || RTCPeerConnection;
    const p = new Peer({ iceServers });
    pc = p;
    p.addTransceiver('video', { direction: 'recvonly' });
    // In the first offer so that turning the microphone on later needs no renegotiation.
    audioTransceiver = p.addTransceiver('audio', { direction: 'sendrecv' });

    const control = p.createDataChannel('control', { ordered: false, maxRetransmits: 0 });
    const chat = p.createDataChannel('chat', { ordered: true });
    const file = p.createDataChannel('file', { ordered: true });
    file.binaryType = 'arraybuffer';
    const h264 = p.createDataChannel('h264', { ordered: true });
    h264.binaryType = 'arraybuffer';
    for (const ch of [control, chat, file, h264]) limitMessageSize(ch, () => maxMessageBytes(p));
    o.onCreated({ control, chat, file, h264 });

    p.ontrack = (ev) => {
      if (p !== pc) return;
      if (ev.track.kind === 'audio') {
        o.onRemoteAudio(ev);
        return;
      }
      const stream = ev.streams && ev.streams[0];
      if (!stream) return;
      o.onVideo(stream, ev.receiver);
    };
    ice.watch(p);
    p.onconnectionstatechange = () => {
      if (p === pc) onState(p);
    };
    return p;
  }

  function clearNegotiationTimer() {
    if (negotiationTimer !== null) timers.clearTimeout(negotiationTimer);
    negotiationTimer = null;
  }

  function clearDisconnectedTimer() {
    if (disconnectedTimer !== null) timers.clearTimeout(disconnectedTimer);
    disconnectedTimer = null;
  }

  async function startOffer() {
    if (pc && ['closed', 'failed', 'disconnected'].includes(pc.connectionState)) {
      log(`检测到上一轮 P2P 已失效（${pc.connectionState}），重置协商状态准备重建`);
      close();
    }
    if (offerSent) {
      log('已发过 offer，忽略重复触发');
      return;
    }
    if (pc && pc.connectionState === 'connected') return;
    // An offer made now could not reach the host. None is made: once the socket is back, the
    // host's "peer-joined" or "peer-ready" asks for it.
    if (!o.signalOpen()) {
      log(OFFER_NOT_SENT);
      return;
    }
    offerSent = true;
    // Credentials past their lifetime are fetched again before a new connection uses them.
    if (!pc && Date.now() >= iceExpiresAt) await loadIceServers(true);
    const p = ensurePc();
    setStatus('建立 P2P 中', 'busy');
    log('发起 offer ...');
    const offer = await p.createOffer();
    if (p !== pc) return;
    await p.setLocalDescription(offer);
    if (p !== pc) return;
    if (!o.send({ type: 'offer', sdp: p.localDescription.sdp })) {
      // The socket went while the offer was made: it counts for nothing, and the connection
      // made for it goes, so that the host's next call meets a fresh one.
      log(OFFER_NOT_SENT);
      close('信令断开，offer 未发出');
      return;
    }
    log('已发送 offer');
    clearNegotiationTimer();
    negotiationTimer = timers.setTimeout(() => {
      negotiationTimer = null;
      o.toast('对方未响应，已取消本次连接', 6000);
      setStatus('连接超时', 'err');
      close('协商超时无应答');
    }, NEGOTIATION_TIMEOUT_MS);
  }

  async function onAnswer(sdp) {
    const p = pc;
    if (!p) return;
    try {
      await p.setRemoteDescription({ type: 'answer', sdp });
      await ice.flush(p);
      if (p === pc) clearNegotiationTimer();
    } catch (e) {
      log(`answer 失败 ${errorText(e)}`);
    }
  }

  // The host does not offer; answered all the same should one ever come.
  async function onHostOffer(sdp) {
    try {
      const p = ensurePc();
      await p.setRemoteDescription({ type: 'offer', sdp });
      await ice.flush(p);
      const answer = await p.createAnswer();
      await p.setLocalDescription(answer);
      o.send({ type: 'answer', sdp: p.localDescription.sdp });
      clearNegotiationTimer();
      log('已回应 answer（host 主动 offer 场景）');
    } catch (e) {
      log(`offer 处理失败 ${errorText(e)}`);
    }
  }

  function onState(p) {
    const state = p.connectionState;
    log(`P2P 状态：${state}`);
    switch (state) {
      case 'connected':
        recoveryCount = 0;
        clearDisconnectedTimer();
        clearNegotiationTimer();
        o.onConnected(p);
        break;
      case 'failed':
        clearDisconnectedTimer();
        recover('failed');
        break;
      case 'disconnected':
        if (o.isLive()) setStatus('连接不稳定', 'warn');
        clearDisconnectedTimer();
        disconnectedTimer = timers.setTimeout(() => {
          disconnectedTimer = null;
          if (p !== pc || p.connectionState === 'connected') return;
          recover('disconnected 超时');
        }, DISCONNECTED_GRACE_MS);
        break;
      case 'closed':
        clearDisconnectedTimer();
        break;
      default:
        break;
    }
  }

  function recover(reason) {
    if (recoveryCount >= PC_RECOVER_MAX) {
      log(`P2P 自愈失败 ${recoveryCount} 次（${reason}），判定对端不可达`);
      setStatus('连接断开', 'err');
      o.setLive(false);
      close('P2P 自愈超限');
      return;
    }
    recoveryCount += 1;
    log(`P2P 瞬断，启动第 ${recoveryCount} 次 ICE 重启自愈（${reason}）`);
    setStatus('连接不稳定 · 正在恢复', 'warn');
    startOffer().catch((e) => log(`ICE 重启失败 ${errorText(e)}`));
  }

  // Tears the peer connection down. A pending signaling reconnect is left running: the socket
  // must come back for the host to be asked again, however long the outage.
  function close(reason) {
    log(
      `[诊断] closePc 调用，原因=${reason || '未指定'}，P2P 状态=${pc ? pc.connectionState : 'null'}，主机是否离线 hostOffline=${o.hostOffline()}`,
    );
    o.onClosing();
    clearDisconnectedTimer();
    const p = pc;
    pc = null;
    if (p) closeQuietly(p, '关闭 P2P 失败');
    audioTransceiver = null;
    ice.clear();
    offerSent = false;
    clearNegotiationTimer();
    o.onClosed();
  }

  // The page goes away: the connection closes and nothing more is done for it.
  function abandon() {
    const p = pc;
    pc = null;
    if (p) closeQuietly(p, '关闭 P2P 失败');
  }

  return {
    current: () => pc,
    connected: () => !!(pc && pc.connectionState === 'connected'),
    transceiver: () => audioTransceiver,
    loadIceServers,
    // A new session offers again.
    resetOffer: () => {
      offerSent = false;
    },
    startOffer,
    onAnswer,
    onRemoteIce: (candidate) => ice.onRemote(candidate),
    onHostOffer,
    close,
    abandon,
  };
}
