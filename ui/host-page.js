// Host role of the main window: sharing and the access code, the signaling client, the one peer
// connection with its data channels and input forwarding, the approval dialog, the status text
// and the log panel. index.js reads the status text and never calls in here.
import { hasBridge, hasEvents, invoke, listen } from './bridge.js';
import {
  CAPTURE_OPTIONS,
  DEVICE_NAME as REGISTER_NAME,
  SIGNALING_BASE as SIGNAL_BASE,
  STUN_HOST as STUN,
  TX_OPTIONS,
  WS_ECHO_BASE as ECHO_BASE,
} from './config.js';
import { createHostApproval } from './host-approval.js';
import { createHostControl } from './host-control.js';
import { createHostPanel } from './host-panel.js';
import { createHostSide } from './host-side.js';
import { createHostVideo } from './host-video.js';
import { createNetSelfCheck } from './net-selfcheck.js';
import * as PS from './peer-session.js';
import * as U from './session-utils.js';
import * as SC from './signal-client.js';
import { errorText, readFlag } from './values.js';

(function () {

  const FALLBACK_ICE = U.fallbackIce(STUN);
  const ICE_FETCH_TIMEOUT_MS = 8000;
  const REGISTER_TIMEOUT_MS = 8000;
  const TX_STATS_MS = 5000;

  const maxBitrate = () => TX_OPTIONS.maxBitrate || 8000000;
  const maxFramerate = () => CAPTURE_OPTIONS.fps || 25;

  // ---- session state
  let accessCode = ''; // code of the current sharing session
  let cachedCode = ''; // code kept for the next start
  let useFixedCode = true;
  let confirmOnConnect = false;
  let clipboardSync = false;
  let sharingIntent = false; // signaling reconnects only while set
  let manualStop = false;
  let paused = false;
  let startGen = 0; // bumped by stop and pause; an older start that wakes up gives up
  let iceServers = FALLBACK_ICE.slice();
  let iceExpiresAt = Infinity;
  let pc = null;
  let videoSenderRef = null;
  let adaptBitrate = 0;
  let txStatsTimer = null;
  let txStatsPrev = null;

  // ---- signaling client state (the socket itself: `signal`, below)
  let peerReadySent = false;
  let pendingIce = [];


  const $ = (id) => document.getElementById(id);

  const panel = createHostPanel({ $ });
  const { setStatus, log, onError, showNotice, hideNotice, setShareEnabled, setStopEnabled, resetUi, setVoiceButton, showCode, showNoCode } =
    panel;
  const { signalLog } = PS;

  const approval = createHostApproval({ $, log, setStatus, required: () => confirmOnConnect });

  // ---- settings and the stored code
  async function readStoredFlag(key, fallback) {
    try {
      return readFlag(await invoke('store_get', { key }), fallback);
    } catch (e) {
      log(`读取配置项 ${key} 失败，使用默认值 ${fallback}：${errorText(e)}`, 'warn');
      return fallback;
    }
  }

  async function loadStoredCode() {
    if (!useFixedCode) {
      cachedCode = '';
      showNoCode();
      log('未启用固定访问码，每次「开始共享」都会生成新码');
      return;
    }
    try {
      const code = await invoke('get_access_code');
      if (code) {
        cachedCode = String(code);
        showCode(cachedCode);
        log(`已从本地读取访问码（${cachedCode}），本次启动复用`);
      }
    } catch (e) {
      console.warn('读取访问码失败', e);
    }
  }

  async function ensureAccessCode() {
    if (useFixedCode && cachedCode) return cachedCode;
    const code = await register();
    try {
      await invoke('save_access_code', { code });
    } catch (e) {
      console.warn('保存访问码失败', e);
    }
    cachedCode = code;
    if (!useFixedCode) log(`未启用固定访问码，本次已重新注册：${code}`);
    return code;
  }

  // ---- signaling: HTTP endpoints
  // Resolves to an ICE server list; never fails. `quiet` keeps the status as it is (a refresh
  // for a new peer connection).
  async function fetchIceServers(quiet) {
    if (!quiet) setStatus('获取 TURN 凭证中', 'busy');
    const failed = (text) =>
      log(`TURN 凭证接口请求失败（${text}），降级为公共 STUN。若信令也连不上，请检查 ui/config.js 里的 SIGNALING_BASE。`, 'warn');
    let got = null;
    try {
      const res = await SC.fetchWithTimeout(`${SIGNAL_BASE}/turn-credentials`, {}, ICE_FETCH_TIMEOUT_MS);
      const body = await res.text();
      if (res.ok) {
        got = U.iceServersFromBody(body, FALLBACK_ICE);
        if (got.kind === 'bad-json') failed(got.error);
      } else {
        log(`TURN 凭证接口返回 HTTP ${res.status} ${body.slice(0, 200)}，降级为公共 STUN`, 'warn');
      }
    } catch (e) {
      failed(errorText(e));
    }
    const { servers, kind, answer } =
      got && got.kind !== 'bad-json' ? got : { servers: FALLBACK_ICE.slice(), kind: 'missing', answer: null };
    if (kind === 'missing') {
      showNotice(
        `未获取到 TURN 凭证，已降级使用公共 STUN（${STUN}）。` +
          '同一局域网 / 普通 NAT 下仍可建连；若双方都在严格 NAT 或企业防火墙后可能连不上。' +
          '请检查信令服务端的 TURN 密钥配置。',
      );
    } else if (kind === 'empty') {
      showNotice(`TURN 凭证为空，已降级使用公共 STUN（${STUN}）。`);
    } else {
      hideNotice();
      log(`已获取 TURN 凭证，${servers.length} 个 iceServer`, 'ok');
    }
    // Only real credentials age; the public STUN entry needs none.
    iceExpiresAt = kind === 'ok' ? Date.now() + U.iceLifetimeMs(answer) : Infinity;
    return servers;
  }

  async function register() {
    setStatus('注册中', 'busy');
    // A service that never answers (or never finishes its answer) must not hold the page here.
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), REGISTER_TIMEOUT_MS);
    let data;
    try {
      const res = await fetch(`${SIGNAL_BASE}/register?deviceName=${encodeURIComponent(REGISTER_NAME)}`, {
        method: 'POST',
        signal: ctl.signal,
      });
      if (!res.ok) {
        const body = await res.text().catch(() => '');
        throw new Error(`注册失败：HTTP ${res.status} ${body}`);
      }
      data = await res.json();
    } catch (e) {
      if (ctl.signal.aborted) throw new Error(`注册失败：${REGISTER_TIMEOUT_MS / 1000} 秒内无响应`);
      throw e;
    } finally {
      clearTimeout(timer);
    }
    if (!data || !data.accessCode) throw new Error('注册响应里没有 accessCode');
    const code = String(data.accessCode);
    log('已注册，accessCode=******', 'ok');
    signalLog('info', '注册成功 accessCode=******');
    return code;
  }

  const selfCheck = createNetSelfCheck({ log, signalBase: SIGNAL_BASE, echoBase: ECHO_BASE });

  // ---- signaling: the socket. Attempts are unlimited while sharing; a socket let go by stop
  // or pause only says so when it has closed.
  const signal = SC.createSocket({
    log,
    onOpen(url) {
      // A controller that arrives after a reconnect must be invited again.
      peerReadySent = false;
      setStatus('等待控制端', 'busy');
      log('信令已连接', 'ok');
      signalLog('info', `信令 WebSocket 已连接 ${U.maskRoom(url)}`);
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
      if (U.selfCheckDue(n)) selfCheck.probe(code);
    },
    onReconnectDue() {
      if (manualStop || paused || !accessCode || !sharingIntent) return;
      log('正在重连信令…');
      openSignaling();
    },
  });
  const sendSignal = (obj) => signal.send(obj);

  function openSignaling() {
    setStatus('信令连接中', 'busy');
    signal.open(U.signalSocketUrl(SIGNAL_BASE, accessCode, 'host'));
  }

  function onSocketClosed(code) {
    signal.stopHeartbeat();
    closePc();
    if (manualStop) {
      log('已主动停止共享', 'ok');
      resetUi();
    } else if (paused) {
      log('服务暂停中，信令已断开', 'ok');
    } else if (sharingIntent && accessCode) {
      signal.scheduleReconnect(code);
    } else {
      log(`信令连接已断开（code=${code}）`, 'warn');
      setStatus('连接断开', 'err');
      resetUi();
    }
  }

  function sendPeerReady() {
    if (peerReadySent) {
      log('已发过 peer-ready，忽略重复触发（正常）');
      return;
    }
    peerReadySent = true;
    sendSignal({ type: 'peer-ready', role: 'host' });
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
        handleOffer(msg.sdp).catch((e) => onError('处理 offer 失败', e));
        break;
      case 'ice':
        onRemoteIce(msg.candidate);
        break;
      case 'peer-left':
        if (msg.role === 'controller') onControllerLeft();
        break;
      default:
        log(`未知消息类型：${type}`, 'warn');
    }
  }

  function onRemoteIce(candidate) {
    if (!candidate) return;
    if (!pc || !pc.remoteDescription) {
      pendingIce.push(candidate);
      return;
    }
    pc.addIceCandidate(candidate).catch((e) => log(`addIceCandidate 失败：${errorText(e)}`, 'warn'));
  }

  function onControllerLeft() {
    setStatus('控制端已断开', 'err');
    log('控制端已断开', 'warn');
    closePc();
    sendKeyReset();
    peerReadySent = false;
    // An approval was given for that controller, not for whoever comes next.
    approval.revoke();
    approval.cancel();
    if (signal.isOpen()) setStatus('等待控制端', 'busy');
  }

  // ---- sharing: start, stop, pause, resume, code reset
  async function start() {
    if (paused) {
      log('服务处于暂停状态，请先点「继续服务」再开始共享', 'warn');
      setStatus('已暂停', 'idle');
      return;
    }
    const gen = ++startGen;
    setShareEnabled(false);
    // Stop can end a start that is still waiting on the service.
    setStopEnabled(true);
    peerReadySent = false;
    approval.revoke();
    try {
      const servers = await fetchIceServers(false);
      if (gen !== startGen) return;
      iceServers = servers;
      const code = await ensureAccessCode();
      if (gen !== startGen) return;
      accessCode = code;
      showCode(code);
      setStatus('已注册', 'ok');
      await video.startCapture();
      if (gen !== startGen) return;
      sharingIntent = true;
      setStopEnabled(true);
      manualStop = false;
      openSignaling();
    } catch (e) {
      if (gen !== startGen) return;
      onError('启动失败', e);
      stopAll(true);
    }
  }

  function stopAll(silent) {
    startGen += 1;
    manualStop = true;
    sharingIntent = false;
    paused = false;
    invoke('set_paused', { paused: false }).catch((e) => console.warn('清除暂停标志失败', e));
    approval.revoke();
    approval.cancel();
    signal.stopTimers();
    video.stopCapture().catch((e) => log(`停止采集失败：${errorText(e)}`, 'err'));
    closePc();
    signal.release('stop');
    accessCode = '';
    showNoCode();
    resetUi();
    if (!silent) {
      setStatus('未开始', 'idle');
      log('已停止共享', 'ok');
    }
  }

  function pauseService() {
    if (paused) return;
    if (!accessCode) {
      log('尚未开始共享，无可暂停的对象（已保持「运行中」）', 'warn');
      invoke('set_paused', { paused: false }).catch((e) => console.warn('回滚暂停标志失败', e));
      setStatus('未开始', 'idle');
      return;
    }
    startGen += 1;
    paused = true;
    manualStop = false;
    signal.stopTimers();
    approval.cancel();
    video.stopCapture().catch((e) => log(`停止采集失败：${errorText(e)}`, 'err'));
    closePc();
    signal.release('pause');
    setStatus('已暂停', 'idle');
    log('服务已暂停：信令连接断开，不再接受新的控制端', 'warn');
  }

  async function resumeService() {
    if (!accessCode || !paused) return;
    paused = false;
    manualStop = false;
    const gen = ++startGen;
    try {
      await video.startCapture();
    } catch (e) {
      if (gen !== startGen) return;
      onError('恢复服务失败', e);
      paused = true;
      return;
    }
    if (gen !== startGen) return;
    openSignaling();
    setStatus('等待控制端', 'busy');
    setShareEnabled(false);
    setStopEnabled(true);
  }

  // Resolves with the new code; on failure the error path has run and it rejects.
  async function resetAccessCode() {
    try {
      await invoke('clear_access_code');
    } catch (e) {
      log(`清除访问码失败：${errorText(e)}`, 'err');
    }
    cachedCode = '';
    stopAll(true);
    setStatus('未开始', 'idle');
    let code;
    try {
      code = await register();
    } catch (e) {
      onError('重置访问码失败', e);
      throw e;
    }
    try {
      await invoke('save_access_code', { code });
    } catch (e) {
      log(`保存访问码失败：${errorText(e)}`, 'err');
    }
    cachedCode = code;
    showCode(code);
    log('访问码已重置（详见上方显示）', 'ok');
    setStatus('未开始', 'idle');
    return code;
  }

  // ---- the peer connection
  function iceStale() {
    return Date.now() >= iceExpiresAt;
  }

  async function handleOffer(sdp) {
    if (!video.routeC() && !video.stream()) {
      log('收到 offer 但视频轨未就绪，已忽略（等首帧建立真实视频轨后重试）', 'warn');
      return;
    }
    if (approval.needed() && !(await approval.ask())) return;
    setStatus('建立 P2P 中', 'busy');
    if (pc && (pc.connectionState === 'closed' || pc.connectionState === 'failed')) closePc();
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
    voice.takeTransceiver(p);
    await flushPendingIce(p);
    const answer = await p.createAnswer();
    if (p !== pc) return;
    await p.setLocalDescription(answer);
    if (p !== pc) return;
    sendSignal({ type: 'answer', sdp: p.localDescription.sdp });
    log('已发送 answer');
  }

  async function createPeerConnection() {
    const p = new RTCPeerConnection({ iceServers });
    pc = p;
    p.onicecandidate = (ev) => {
      if (p === pc && ev.candidate) sendSignal({ type: 'ice', candidate: ev.candidate.toJSON() });
    };
    p.onconnectionstatechange = () => {
      if (p === pc) onConnectionState(p.connectionState);
    };
    p.ondatachannel = (ev) => {
      if (p === pc) bindChannel(ev.channel);
    };
    p.ontrack = (ev) => {
      if (p === pc && ev.track.kind === 'audio') voice.onRemoteAudio(ev);
    };
    const stream = video.stream();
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
      if (video.forceH264()) preferH264(p);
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

  async function flushPendingIce(p) {
    const queued = pendingIce;
    pendingIce = [];
    await U.addCandidates(p, queued, (e) => log(`补加缓存 ICE 失败：${errorText(e)}`, 'warn'));
  }

  function onConnectionState(state) {
    log(`P2P 状态：${state}`);
    if (state === 'connected') {
      notifyConnected();
    } else if (state === 'failed' || state === 'disconnected') {
      setVoiceButton(false);
      stopTxStats();
      setStatus('连接断开', 'err');
    }
  }

  function notifyConnected() {
    setStatus('已连接', 'ok');
    startTxStats();
    invoke('notify_connection').catch((e) => log(`发送连接通知失败（不影响连接）：${errorText(e)}`, 'warn'));
    setVoiceButton(true);
  }

  function startTxStats() {
    stopTxStats();
    const p = pc;
    txStatsTimer = setInterval(() => sampleTxStats(p), TX_STATS_MS);
  }

  function stopTxStats() {
    if (txStatsTimer !== null) clearInterval(txStatsTimer);
    txStatsTimer = null;
    txStatsPrev = null;
  }

  async function sampleTxStats(p) {
    if (!p || p !== pc) return;
    // Without a video sender (route C) a reading has nothing to log and no bitrate to set, and
    // it is not free: every 5 s on an otherwise still host.
    if (!videoSenderRef && !p.getSenders().some((s) => s.track && s.track.kind === 'video')) return;
    let report;
    try {
      report = await p.getStats();
    } catch (e) {
      console.warn('读取发送统计失败', e);
      return;
    }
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

  function closePc() {
    stopTxStats();
    video.onPeerClosed();
    voice.onPeerClosed();
    pendingIce = [];
    const p = pc;
    pc = null;
    if (p) U.closeQuietly(p, '关闭 P2P 失败');
    videoSenderRef = null;
    adaptBitrate = 0;
    control.peerClosed();
    side.peerClosed();
  }

  // ---- data channels and input forwarding
  function bindChannel(dc) {
    switch (dc.label) {
      case 'control':
        control.bind(dc);
        break;
      case 'chat':
        side.bindChat(dc);
        break;
      case 'file':
        side.bindFile(dc);
        break;
      case 'h264':
        video.bindH264Channel(dc);
        break;
      default:
        break;
    }
  }

  const control = createHostControl({
    log,
    captureSize: () => video.captureSize(),
    onClipboard: (msg) => side.clip.applyRemoteClipboard(msg),
    onOpenChanged: () => side.clip.syncClipboardWatch(),
  });
  const { sendKeyReset } = control;

  const video = createHostVideo({
    $,
    log,
    currentPc: () => pc,
    controlCount: () => control.count(),
    onTrackBuilt: () => reinviteWithTrack(),
  });

  // After a fallback built the track: a connection negotiated without video is closed, and the
  // controller is invited to offer again, this time meeting the track.
  function reinviteWithTrack() {
    if (pc && (pc.connectionState === 'connected' || pc.connectionState === 'connecting')) {
      log('[回退] 原 P2P 按 DC 模式协商、SDP 里没有视频轨，关闭后由控制端重连重建', 'warn');
      closePc();
    }
    peerReadySent = false;
    sendPeerReady();
  }

  // ---- Voice, chat, file transfer and clipboard sync (the logic is shared with the viewer).
  const side = createHostSide({ $, log, control });
  const { clip } = side;
  const voice = {
    takeTransceiver: side.takeTransceiver,
    onRemoteAudio: side.onRemoteAudio,
    onPeerClosed: side.releaseVoice,
  };
  window.__side = side.hooks;

  // ---- events from the native side and the other windows
  function listenAll() {
    if (!hasEvents()) return;
    const on = (name, handler) => listen(name, handler, () => log(`事件监听 ${name} 注册失败`, 'err'));
    on('service-paused', (e) => {
      if (readFlag(e.payload, false)) pauseService();
      else resumeService();
    });
    on('toggle-pause', (e) => {
      invoke('set_paused', { paused: readFlag(e.payload, false) }).catch((err) => console.warn('切换暂停失败', err));
    });
    on('single-instance-focus', () => log('已有实例在运行，已聚焦到主窗口'));
    on('fixedcode-changed', (e) => {
      useFixedCode = readFlag(e.payload, false);
      log(`已${useFixedCode ? '启用' : '停用'}固定访问码`);
      loadStoredCode();
    });
    on('confirmconnect-changed', (e) => {
      confirmOnConnect = readFlag(e.payload, false);
      log(`已${confirmOnConnect ? '开启' : '关闭'}「连接时弹窗确认」`);
    });
    on('reset-code-request', () => {
      resetAccessCode().then(
        () => {
          if (cachedCode) window.shell.event.emit('code-changed', cachedCode).catch(() => {});
        },
        (e) => log(`重置访问码失败（来自设置窗口）：${errorText(e)}`, 'err'),
      );
    });
    on('capture-error', (e) => {
      if (video.takeCaptureEnd()) {
        log(`已停止的采集未能启动：${errorText(e.payload)}`, 'warn');
        return;
      }
      onError('采集失败', e.payload);
      stopAll(true);
      setStatus('采集失败', 'err');
    });
    on('capture-stopped', () => {
      log('本机屏幕采集已停止', 'warn');
      // The end of a capture stopped here before: the one running now (if any) is another.
      if (video.takeCaptureEnd()) return;
      if (sharingIntent && !paused) {
        // Nobody asked for it: leave the room cleanly instead of keeping a session without a picture.
        onError('采集失败', '屏幕采集意外停止');
        stopAll(true);
        setStatus('采集失败', 'err');
        return;
      }
      video.stopCapture().catch((err) => console.warn('停止采集失败', err));
      resetUi();
    });
    on('clipsync-changed', (e) => {
      clipboardSync = readFlag(e.payload, false);
      side.clipboardSettingChanged(clipboardSync);
    });
    on('clipboard-changed', (e) => clip.sendClipboard(typeof e.payload === 'string' ? e.payload : ''));
    on('capture-perf', (e) => log(`[原生耗时分解] ${e.payload}`));
    on('capture-m1', (e) => log(`[M1] ${e.payload}`, 'warn'));
    for (const name of ['capture-first-frame', 'capture-h264-failed', 'capture-h264-ready']) {
      on(name, (e) => video.onCaptureEvent(name, e.payload));
    }
  }

  // ---- page load
  function boot() {
    setStatus('未开始', 'idle');
    log(`被控端就绪，信令地址：${SIGNAL_BASE}`);
    video.probe();
    if (!hasBridge()) {
      log('未检测到桌面运行时：本页面必须在 Tessarin 程序内运行，普通浏览器无法抓取屏幕', 'err');
    }
    const share = $('shareBtn');
    if (share) share.addEventListener('click', () => start());
    const stop = $('stopBtn');
    if (stop) stop.addEventListener('click', () => stopAll(false));
    resetUi();
    side.bindUi();
    listenAll();
    Promise.all([
      readStoredFlag('useFixedCode', true),
      readStoredFlag('confirmOnConnect', false),
      readStoredFlag('clipboardSync', false),
    ]).then(([fixed, confirm, clip]) => {
      useFixedCode = fixed;
      confirmOnConnect = confirm;
      clipboardSync = clip;
      side.setClipboardSync(clip);
      return loadStoredCode();
    });
    window.addEventListener('pagehide', () => {
      manualStop = true;
      signal.stopHeartbeat();
      clip.release();
      signal.release('stop');
      closePc();
      video.stopCapture().catch(() => {});
    });
  }

  boot();
})();
