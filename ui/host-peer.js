// The host's one peer connection: the answer to the controller's offer (once the local user
// allowed it, where asked), the video track with its sender's limits and codec, the ICE servers
// and candidates, the connection's state, and the sender statistics that set the bitrate cap.

import { invoke } from './bridge.js';
import { CAPTURE_OPTIONS, SIGNALING_BASE as SIGNAL_BASE, STUN_HOST as STUN, TX_OPTIONS } from './config.js';
import * as PS from './peer-session.js';
import * as U from './session-utils.js';
import { errorText } from './values.js';

const TX_STATS_MS = 5000;

const HOST_ICE_TEXTS = {
  failed: (why) => `TURN 凭证接口请求失败（${why}），降级为公共 STUN。若信令也连不上，请检查 ui/config.js 里的 SIGNALING_BASE。`,
  http: (status, body) => `TURN 凭证接口返回 HTTP ${status} ${body.slice(0, 200)}，降级为公共 STUN`,
  got: (n) => `已获取 TURN 凭证，${n} 个 iceServer`,
  missing:
    `未获取到 TURN 凭证，已降级使用公共 STUN（${STUN}）。` +
    '同一局域网 / 普通 NAT 下仍可建连；若双方都在严格 NAT 或企业防火墙后可能连不上。' +
    '请检查信令服务端的 TURN 密钥配置。',
  empty: `TURN 凭证为空，已降级使用公共 STUN（${STUN}）。`,
};

const maxBitrate = () => TX_OPTIONS.maxBitrate || 8000000;
const maxFramerate = () => CAPTURE_OPTIONS.fps || 25;

// o: {log(text, kind), setStatus(text, kind), notice: {show(text), hide()} (no TURN credentials),
//   setVoiceButton(on), setControllers(n) (how many controllers are connected now),
//   send(msg) (to the controller over signaling),
//   approval: {needed(), ask()}, video: {routeC(), stream(), forceH264()},
//   voice: {take(p) (before the answer), onRemoteAudio(ev), release() (before the close)},
//   channels: {[label]: bind(dc)} (the channels the controller opens),
//   onClosed() (the connection closed: what held its channels lets them go)}
export function createHostPeer(o) {
  const { log, setStatus, setVoiceButton } = o;
  let iceServers = U.fallbackIce(STUN);
  let iceExpiresAt = Infinity;
  let pc = null;
  let videoSenderRef = null;
  let adaptBitrate = 0;
  let txStatsPrev = null;

  const ice = PS.createIceExchange({
    current: () => pc,
    send: (msg) => o.send(msg),
    log,
    addFailedText: (why) => `addIceCandidate 失败：${why}`,
  });

  const txStats = PS.createStatsPoller({
    periodMs: TX_STATS_MS,
    current: () => pc,
    // Without a video sender (route C) a reading has nothing to log and no bitrate to set, and
    // it is not free: every 5 s on an otherwise still host.
    wanted: (p) => !!videoSenderRef || p.getSenders().some((s) => s.track && s.track.kind === 'video'),
    onReport: (report) => onTxReport(report),
    onError: (e) => console.warn('读取发送统计失败', e),
  });

  // Resolves to an ICE server list; never fails. `quiet` keeps the status as it is (a refresh
  // for a new peer connection).
  async function fetchIceServers(quiet) {
    const got = await PS.fetchIceServers({
      base: SIGNAL_BASE,
      stunHost: STUN,
      quiet,
      setStatus,
      log,
      texts: HOST_ICE_TEXTS,
      notice: o.notice,
      errorBody: true,
    });
    iceExpiresAt = got.expiresAt;
    return got.servers;
  }

  function iceStale() {
    return Date.now() >= iceExpiresAt;
  }

  async function handleOffer(sdp) {
    if (!o.video.routeC() && !o.video.stream()) {
      log('收到 offer 但视频轨未就绪，已忽略（等首帧建立真实视频轨后重试）', 'warn');
      return;
    }
    if (o.approval.needed() && !(await o.approval.ask())) return;
    setStatus('建立 P2P 中', 'busy');
    if (pc && (pc.connectionState === 'closed' || pc.connectionState === 'failed')) close();
    // Credentials past their lifetime are fetched again before a new connection uses them.
    if (!pc && iceStale()) iceServers = await fetchIceServers(true);
    if (pc && pc.signalingState !== 'stable') {
      log(`忽略重复的 offer，当前状态：${pc.signalingState}`, 'warn');
      return;
    }
    if (!pc) await createPeerConnection();
    const p = pc;
    await p.setRemoteDescription({ type: 'offer', sdp });
    if (p !== pc) return;
    o.voice.take(p);
    await ice.flush(p);
    const answer = await p.createAnswer();
    if (p !== pc) return;
    await p.setLocalDescription(answer);
    if (p !== pc) return;
    o.send({ type: 'answer', sdp: p.localDescription.sdp });
    log('已发送 answer');
  }

  async function createPeerConnection() {
    const p = new RTCPeerConnection({ iceServers });
    pc = p;
    ice.watch(p);
    p.onconnectionstatechange = () => {
      if (p === pc) onConnectionState(p.connectionState);
    };
    p.ondatachannel = (ev) => {
      const label = ev.channel.label;
      if (p === pc && Object.hasOwn(o.channels, label)) o.channels[label](ev.channel);
    };
    p.ontrack = (ev) => {
      if (p === pc && ev.track.kind === 'audio') o.voice.onRemoteAudio(ev);
    };
    const stream = o.video.stream();
    if (stream) {
      const tracks = stream.getVideoTracks();
      if (tracks[0]) {
        try {
          tracks[0].contentHint = 'detail';
        } catch (e) {
          console.warn('contentHint 设置失败', e);
        }
      }
      for (const t of tracks) p.addTrack(t, stream);
      await applySenderQuality(p);
      if (o.video.forceH264()) preferH264(p);
    }
  }

  function preferH264(p) {
    try {
      const tr = p.getTransceivers().find((t) => t.sender && t.sender.track && t.sender.track.kind === 'video');
      if (!tr) {
        log('[方案1] 未找到视频 transceiver，无法锁定 H.264（可能用默认编码）', 'warn');
        return;
      }
      const caps = (RTCRtpSender.getCapabilities && RTCRtpSender.getCapabilities('video')) || { codecs: [] };
      const h264 = caps.codecs.filter((c) => /h264/i.test(c.mimeType));
      if (!h264.length) {
        log('[方案1] 本机能力列表没有 H.264，无法锁定（回退默认编码）', 'warn');
        return;
      }
      tr.setCodecPreferences(h264);
      log('[方案1] 已用 setCodecPreferences 强制视频协商 H.264 硬件编码', 'ok');
    } catch (e) {
      log(`[方案1] 设置 H.264 编码偏好失败：${errorText(e)}`, 'err');
    }
  }

  async function applySenderQuality(p) {
    const sender = p.getSenders().find((s) => s.track && s.track.kind === 'video');
    if (!sender) {
      log('未找到视频 sender，跳过发送参数设置（画质可能偏软）', 'warn');
      return;
    }
    videoSenderRef = sender;
    adaptBitrate = 0;
    const bitrate = maxBitrate();
    const fps = maxFramerate();
    let params;
    try {
      params = sender.getParameters();
      if (!params.encodings || params.encodings.length === 0) params.encodings = [{}];
      params.encodings[0].maxBitrate = bitrate;
      params.encodings[0].maxFramerate = fps;
      params.encodings[0].scaleResolutionDownBy = 1;
      params.degradationPreference = 'maintain-framerate';
    } catch (e) {
      log(`发送参数设置异常（已忽略）：${errorText(e)}`, 'warn');
      return;
    }
    try {
      await sender.setParameters(params);
      log(`发送参数已应用：流畅优先·保帧率（上限 ${bitrate / 1e6} Mbps / ${fps} fps / 1:1 分辨率）`, 'ok');
    } catch (e) {
      log(`发送参数被浏览器拒绝（不影响连通，画质可能偏软）：${errorText(e)}`, 'warn');
    }
  }

  function onConnectionState(state) {
    log(`P2P 状态：${state}`);
    if (state === 'connected') {
      notifyConnected();
    } else if (state === 'failed' || state === 'disconnected') {
      o.setControllers(0);
      setVoiceButton(false);
      stopTxStats();
      setStatus('连接断开', 'err');
    }
  }

  function notifyConnected() {
    setStatus('已连接', 'ok');
    o.setControllers(1);
    startTxStats();
    invoke('notify_connection').catch((e) => log(`发送连接通知失败（不影响连接）：${errorText(e)}`, 'warn'));
    setVoiceButton(true);
  }

  function startTxStats() {
    stopTxStats();
    txStats.start(pc);
  }

  function stopTxStats() {
    txStats.stop();
    txStatsPrev = null;
  }

  function onTxReport(report) {
    let rtt = null;
    let out = null;
    report.forEach((s) => {
      if (s.type === 'candidate-pair' && (s.nominated || s.selected) && typeof s.currentRoundTripTime === 'number') {
        rtt = Math.round(s.currentRoundTripTime * 1000);
      } else if (s.type === 'outbound-rtp' && (s.kind || s.mediaType) === 'video') {
        out = s;
      }
    });
    if (rtt !== null) applyAdaptiveBitrate(rtt);
    if (!out) return;
    let line = `实际发送：${out.frameWidth || '?'}x${out.frameHeight || '?'}`;
    const prev = txStatsPrev;
    if (prev && prev.ts < out.timestamp && typeof out.bytesSent === 'number' && typeof out.framesSent === 'number') {
      const secs = (out.timestamp - prev.ts) / 1000;
      const mbps = ((out.bytesSent - prev.bytes) * 8) / secs / 1e6;
      const fps = (out.framesSent - prev.frames) / secs;
      line += `，${mbps.toFixed(1)} Mbps，${fps.toFixed(1)} fps`;
    }
    if (out.qualityLimitationReason && out.qualityLimitationReason !== 'none') line += `，限制原因：${out.qualityLimitationReason}`;
    log(line);
    txStatsPrev = { ts: out.timestamp, bytes: out.bytesSent, frames: out.framesSent };
  }

  function applyAdaptiveBitrate(rtt) {
    const sender = videoSenderRef;
    if (!sender) return;
    const cap = U.adaptiveCapForRtt(rtt, maxBitrate());
    if (cap === adaptBitrate) return;
    adaptBitrate = cap;
    try {
      const params = sender.getParameters();
      if (!params.encodings || params.encodings.length === 0) params.encodings = [{}];
      params.encodings[0].maxBitrate = cap;
      params.encodings[0].scaleResolutionDownBy = 1;
      params.degradationPreference = 'maintain-framerate';
      sender.setParameters(params).then(
        () => log(`自适应码率已应用：RTT ${rtt}ms → 上限 ${cap / 1e6} Mbps`),
        (e) => log(`自适应码率设置被拒（不影响连通）：${errorText(e)}`, 'warn'),
      );
    } catch (e) {
      log(`自适应码率设置异常（已忽略）：${errorText(e)}`, 'warn');
    }
  }

  function close() {
    stopTxStats();
    // Voice goes with the connection it was on: off, and nothing to switch on until the next.
    setVoiceButton(false);
    o.voice.release();
    ice.clear();
    const p = pc;
    pc = null;
    if (p) U.closeQuietly(p, '关闭 P2P 失败');
    videoSenderRef = null;
    adaptBitrate = 0;
    o.setControllers(0);
    o.onClosed();
  }

  // After a fallback built the video track: a connection negotiated without video is closed,
  // so that the controller's next offer meets the track.
  function dropTrackless() {
    if (pc && (pc.connectionState === 'connected' || pc.connectionState === 'connecting')) {
      log('[回退] 原 P2P 按 DC 模式协商、SDP 里没有视频轨，关闭后由控制端重连重建', 'warn');
      close();
    }
  }

  return {
    handleOffer,
    onRemoteIce: (candidate) => ice.onRemote(candidate),
    close,
    dropTrackless,
    current: () => pc,
    fetchIceServers,
    // The list the next peer connection is made with.
    setIceServers(servers) {
      iceServers = servers;
    },
  };
}
