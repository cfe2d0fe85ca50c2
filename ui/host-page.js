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
  USE_HW_H264,
  USE_HW_H264_DC,
  WS_ECHO_BASE as ECHO_BASE,
} from './config.js';
import * as H264Chunk from './h264-chunk.js';
import * as V from './host-video-utils.js';
import * as U from './session-utils.js';
import * as SIDE from './side-channels.js';
import * as SC from './signal-client.js';
import { errorText, readFlag } from './values.js';

(function () {

  const FALLBACK_ICE = U.fallbackIce(STUN);
  const ICE_FETCH_TIMEOUT_MS = 8000;
  const REGISTER_TIMEOUT_MS = 8000;
  const PROBE_TIMEOUT_MS = 6000;
  const CONFIRM_TIMEOUT_SEC = 30;
  const TX_STATS_MS = 5000;
  const MOVE_COALESCE_MS = 8;
  const CONTROL_COUNT_LOG_MS = 2000;
  // The viewer sends at least a keepalive every 8 s on "control"; this much silence means its end
  // is gone even if ours still reads "open".
  const CONTROL_SILENCE_MS = 20000;
  const LOG_MAX_LINES = 200;
  const KEY_RESET = '{"type":"key-reset"}';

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
  let sessionApproved = false; // the local user allowed the present controller
  let pendingConfirm = null; // {promise, decide} of the open approval dialog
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

  // ---- data channels: one reference per label, replaced by the next peer connection's
  let controlDc = null;
  let chatDc = null;
  let fileDc = null;
  let controlCount = 0;
  let controlCountLoggedAt = 0;

  const $ = (id) => document.getElementById(id);

  // ---- status, log panel, notice
  function setStatus(text, kind) {
    const el = $('status');
    if (!el) return;
    el.textContent = text;
    el.className = `status is-${kind || 'idle'}`;
  }

  function timeOfDay() {
    const d = new Date();
    const p = (n) => String(n).padStart(2, '0');
    return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  }

  // Reading the panel's height lays the page out on the spot. The lines written while the
  // page's scripts start would each pay for a layout before the first paint (fonts included), so
  // the scroll to the end waits for the next frame, once for however many lines came meanwhile.
  let logScrollPending = false;
  function scrollLogToEnd(panel) {
    if (logScrollPending) return;
    logScrollPending = true;
    requestAnimationFrame(() => {
      logScrollPending = false;
      panel.scrollTop = panel.scrollHeight;
    });
  }

  function log(message, kind) {
    const k = kind || 'info';
    const text = String(message);
    const panel = $('log');
    if (panel) {
      const line = document.createElement('div');
      line.className = `l-${k}`;
      line.textContent = `[${timeOfDay()}] ${text}`;
      panel.appendChild(line);
      while (panel.childElementCount > LOG_MAX_LINES) panel.firstElementChild.remove();
      scrollLogToEnd(panel);
    }
    const level = k === 'warn' || k === 'err' ? 'warn' : 'info';
    invoke('log_from_frontend', { level, module: 'host', message: text }).catch(() => {});
  }

  // Straight to the file log under "signal"; the access code never appears in these lines.
  function signalLog(level, message) {
    invoke('log_from_frontend', { level, module: 'signal', message }).catch(() => {});
  }

  function onError(prefix, e) {
    log(`${prefix}：${errorText(e)}`, 'err');
    setStatus('连接失败', 'err');
  }

  function showNotice(text) {
    const el = $('notice');
    if (!el) return;
    el.textContent = text;
    el.classList.remove('hidden');
  }

  function hideNotice() {
    const el = $('notice');
    if (el) el.classList.add('hidden');
  }

  function setShareEnabled(on) {
    const b = $('shareBtn');
    if (b) b.disabled = !on;
  }

  function setStopEnabled(on) {
    const b = $('stopBtn');
    if (b) b.disabled = !on;
  }

  function resetUi() {
    setShareEnabled(true);
    setStopEnabled(false);
  }

  function setVoiceButton(on) {
    const b = $('voiceToggleBtn');
    if (b) b.disabled = !on;
  }

  function showCode(code) {
    const el = $('codeValue');
    if (!el) return;
    el.textContent = code;
    el.classList.remove('empty');
  }

  function showNoCode() {
    const el = $('codeValue');
    if (!el) return;
    el.textContent = '尚未生成';
    el.classList.add('empty');
  }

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
      if (U.selfCheckDue(n)) probeNetwork(code);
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
    sessionApproved = false;
    cancelApproval();
    if (signal.isOpen()) setStatus('等待控制端', 'busy');
  }

  // ---- network self-check
  const REPAIR_LINE =
    '【自检】修复：① 完全退出程序（包括托盘图标），修复 WebView2 运行环境后重新打开程序；② 若仍无效，请重启电脑。';

  function probeNetwork(closeCode) {
    const started = Date.now();
    let settled = false;
    const first = () => {
      if (settled) return false;
      settled = true;
      clearTimeout(timer);
      return true;
    };
    const timer = setTimeout(() => {
      if (!first()) return;
      log('【自检】HTTP 探测超时（>6s）→ 程序内网络整体不可达。', 'err');
      log(REPAIR_LINE, 'err');
    }, PROBE_TIMEOUT_MS);
    fetch(`${SIGNAL_BASE}/health`).then(
      (res) => {
        if (!first()) return;
        if (!res.ok) {
          log(`【自检】HTTP ${res.status}，服务端可达但响应异常，稍后继续重连。`, 'warn');
          return;
        }
        log(
          `【自检】HTTP 正常（${Date.now() - started}ms）但本系统 WebSocket 连不上（code=${closeCode}），正在连公共 WS 做对照…`,
          'warn',
        );
        probeControlWs();
      },
      (e) => {
        if (!first()) return;
        log(`【自检】HTTP 也不通（${errorText(e)}）→ 程序内网络整体不可达。`, 'err');
        log(REPAIR_LINE, 'err');
      },
    );
  }

  function probeControlWs() {
    const started = Date.now();
    let done = false;
    let sock = null;
    const end = (ok, text) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (sock) {
        sock.onopen = sock.onerror = sock.onclose = null;
        try {
          sock.close();
        } catch (_) {
          // already closed
        }
      }
      log(`【自检】WS 对照（公共服务，与本系统无关）：${text}`, 'warn');
      log(
        ok
          ? '【自检】结论：程序内 WebSocket 能力正常，只有本系统的 WS 失败 → 问题特定于对本系统服务器的 WS 连接（请把这两行日志截图发给技术支持）'
          : '【自检】结论：程序内所有 WebSocket 都连不出去 → WebView2 的 WS 被环境级拦截。修复：重启电脑后重试；若重启后仍失败，请把本日志截图发给技术支持',
        'err',
      );
    };
    const timer = setTimeout(() => end(false, '超时（6 秒无响应）'), PROBE_TIMEOUT_MS);
    try {
      sock = new WebSocket(`${ECHO_BASE}/raw`);
    } catch (e) {
      end(false, `创建失败（${errorText(e)}）`);
      return;
    }
    sock.onopen = () => end(true, `连接成功（${Date.now() - started}ms 内握手通过）`);
    sock.onerror = () => end(false, '连接失败（error 事件）');
    sock.onclose = (ev) => end(false, `连接失败（code=${ev.code}）`);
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
    sessionApproved = false;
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
    sessionApproved = false;
    cancelApproval();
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
    cancelApproval();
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

  // ---- approval of a connecting controller
  function cancelApproval() {
    if (pendingConfirm) pendingConfirm.decide(null);
  }

  // One decision at a time: offers that arrive while the dialog is open share it. Resolves true
  // (allowed), false (refused or timed out) or null (withdrawn: the controller left, or sharing
  // stopped).
  function waitConnectionApproval() {
    if (pendingConfirm) return pendingConfirm.promise;
    return requestApproval();
  }

  function requestApproval() {
    const box = $('connConfirm');
    const allow = $('connAllow');
    const reject = $('connReject');
    const countdown = $('connCountdown');
    if (!box || !allow || !reject) {
      log('未找到确认弹窗的 DOM，按安全策略拒绝本次连接（fail-closed）', 'warn');
      return Promise.resolve(false);
    }
    let left = CONFIRM_TIMEOUT_SEC;
    let resolve;
    const promise = new Promise((r) => (resolve = r));
    const show = () => {
      if (countdown) countdown.textContent = `${left} 秒后自动拒绝`;
    };
    const entry = {
      promise,
      decide(value) {
        if (pendingConfirm !== entry) return;
        pendingConfirm = null;
        clearInterval(timer);
        box.classList.add('hidden');
        allow.onclick = null;
        reject.onclick = null;
        resolve(value);
      },
    };
    pendingConfirm = entry;
    show();
    box.classList.remove('hidden');
    allow.onclick = () => entry.decide(true);
    reject.onclick = () => entry.decide(false);
    const timer = setInterval(() => {
      left = Math.max(0, left - 1);
      show();
      if (left <= 0) entry.decide(false);
    }, 1000);
    return promise;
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
    if (confirmOnConnect && !sessionApproved) {
      setStatus('等待本机确认', 'busy');
      const decision = await waitConnectionApproval();
      if (decision === null) return;
      if (!decision) {
        log('本机拒绝了本次连接请求', 'warn');
        setStatus('等待控制端', 'busy');
        return;
      }
      sessionApproved = true;
      log('本机已允许本次连接', 'ok');
    }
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
    controlDc = null;
    chatDc = null;
    fileDc = null;
    moves.reset();
    side.onPeerClosed();
  }

  // ---- data channels and input forwarding
  function bindChannel(dc) {
    switch (dc.label) {
      case 'control':
        bindDataChannel(dc);
        break;
      case 'chat':
        chatDc = dc;
        side.bindChat(dc);
        break;
      case 'file':
        fileDc = dc;
        dc.binaryType = 'arraybuffer';
        side.bindFile(dc);
        break;
      case 'h264':
        video.bindH264Channel(dc);
        break;
      default:
        break;
    }
  }

  function bindDataChannel(dc) {
    controlDc = dc;
    let opened = false;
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
    const onOpen = () => {
      if (opened) return;
      opened = true;
      watchSilence();
      log(`控制通道已建立（${dc.label}）`);
      const size = video.captureSize();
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
      side.evaluateClipboardWatch();
    };
    dc.onopen = onOpen;
    // An announced channel may already be open when it is handed over.
    if (dc.readyState === 'open') queueMicrotask(onOpen);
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
      side.evaluateClipboardWatch();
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
        side.applyRemoteClipboard(msg);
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

  // ---- Video: the picture the controller sees. One of three routes per capture, chosen at the
  // start: route C forwards the native encoder's H.264 units on the "h264" data channel; route 1
  // turns the native JPEG frames into the video track and forces H.264 in the negotiation; the
  // plain canvas route does the same without forcing.
  // Route C falls back to route 1 once, when the native side reports its encoder failed or
  // starts sending JPEG frames. The sharing session uses only what this object returns.
  //
  // How a JPEG becomes a frame of the track: where the engine has ImageDecoder and
  // MediaStreamTrackGenerator, each JPEG is decoded straight into a VideoFrame that is written
  // into a generated track. Drawing it on the canvas and capturing the canvas instead costs
  // about four times the CPU (bench/viewer/jpeg_track.mjs): the canvas is composited, read back
  // and converted for the encoder on every frame. The canvas (never visible; its preview strip
  // is hidden) then only records the picture's size; engines without those interfaces draw on
  // it and capture it as before.
  const video = (function () {
    const FIRST_FRAME_TIMEOUT_MS = 8000;
    const STREAM_FPS = 30;
    const FALLBACK_BUILD_MS = 4000;
    const METRICS_MS = 1000;
    const H264_STATS_MS = 5000;
    // Delta units kept after the last key unit for a controller that joins (the encoder puts a key
    // unit every 2 × its frame rate, at most 120 frames apart).
    const H264_TAIL_MAX = 240;
    const DRAW_REPORT_FRAMES = 30;
    const CTX_OPTIONS = { alpha: false, desynchronized: true };

    let H264_HW_AVAILABLE = false;
    // The route switches of the build, which a running page may flip through `window` (each
    // route's test does) before the next share.
    const routeSwitch = (name, built) => (typeof window[name] === 'boolean' ? window[name] : built);
    let h264ProbePromise = Promise.resolve(false);
    let useDcH264 = false; // route C
    let forceH264Codec = false; // route 1
    let screenStream = null;
    let ctx2d = null;
    let direct = false; // this capture's frames are written into a generated track
    let writer = null; // the writer of the generated track (direct), once built
    let lastFrame = null; // the newest decoded picture (direct): for a repeat and a later track
    let lastJpeg = null; // the bytes it was decoded from
    let drawing = false; // a JPEG is being decoded
    let pendingBuf = null; // the newest JPEG that arrived meanwhile
    let framesIn = 0;
    let framesDrawn = 0; // frames drawn, H.264 units and first-frame events
    let framesDropped = 0;
    let drawAccumMs = 0;
    let drawCount = 0;
    let h264Dc = null;
    const sender = V.createH264Sender(); // sequence numbers and bytes of the units sent
    const spsPps = V.createSpsPpsCache(); // first SPS and PPS of this capture
    let h264LastIdr = null;
    // The units after the last key unit, in order. The key unit alone shows a newcomer the picture
    // of that moment; the screen may have changed since and then gone still, and the still screen's
    // refresh only repeats the newest picture as a delta of the one before. So a controller that
    // joins gets these too and decodes its way to the picture of now. Bounded: past
    // H264_TAIL_MAX units (the encoder's key spacing is far below), only the key unit is resent.
    let h264Tail = [];
    let h264FallbackDone = false;
    let pendingTrackBuild = false; // a fallback waits for a real frame to build the track
    let canvasHasFrame = false;
    let firstFrameResolve = null;
    let firstFrameTimer = null;
    let fallbackTimer = null;
    let metricsTimer = null;
    let metricsPrev = null;
    let h264StatsTimer = null;
    let h264StatsPrev = null;
    // Bumped by every start and stop: frames, decodes and waits of an earlier capture end
    // quietly instead of touching the present one.
    let captureGen = 0;

    // ---- the end of a capture. The native side reports it ("capture-stopped", or "capture-error"
    // for one that failed to start) some time after stop_capture answered, and refuses a new
    // capture until then; its events name no capture. So a start waits for the end of every
    // capture stopped before it, and those ends are taken here, oldest first, never for the
    // present capture's.
    const CAPTURE_END_WAIT_MS = 3000;
    const CAPTURE_POLL_MS = 100;
    // A stopped capture whose end event never comes is forgotten after this long, so that it
    // cannot take a later capture's end for its own.
    const CAPTURE_END_FORGET_MS = 6000;
    let liveCapture = null; // gen of the capture start_capture was sent for, until it ends or stops
    const stoppedCaptures = []; // [{gen, ended, end}] stopped, end not seen yet; oldest first

    function noteCaptureStopped() {
      if (liveCapture === null) return;
      const rec = { gen: liveCapture, ended: null, end: null };
      liveCapture = null;
      let resolve;
      rec.ended = new Promise((r) => (resolve = r));
      const forget = setTimeout(() => rec.end(), CAPTURE_END_FORGET_MS);
      rec.end = () => {
        clearTimeout(forget);
        const i = stoppedCaptures.indexOf(rec);
        if (i >= 0) stoppedCaptures.splice(i, 1);
        resolve();
      };
      stoppedCaptures.push(rec);
    }

    // start_capture for capture `gen` was refused: nothing of it will end.
    function captureNeverRan(gen) {
      if (liveCapture === gen) liveCapture = null;
      const rec = stoppedCaptures.find((r) => r.gen === gen);
      if (rec) rec.end();
    }

    // "capture-stopped" or "capture-error": true when it is the end of a capture stopped before,
    // which changes nothing else; false when the present capture ended.
    function takeCaptureEnd() {
      const rec = stoppedCaptures[0];
      if (!rec) {
        liveCapture = null;
        return false;
      }
      rec.end();
      return true;
    }

    // Resolves once every capture stopped before has ended (its end event came, or the native side
    // no longer reports one running), or after CAPTURE_END_WAIT_MS; a start that goes on then
    // meets the native refusal.
    async function stoppedCapturesEnded() {
      if (stoppedCaptures.length === 0) return;
      const all = Promise.all(stoppedCaptures.map((r) => r.ended));
      let done = false;
      all.then(() => (done = true));
      const deadline = Date.now() + CAPTURE_END_WAIT_MS;
      while (!done && Date.now() < deadline) {
        const running = await invoke('capture_running').then((v) => readFlag(v, false), () => true);
        if (!running || done) return;
        let timer = null;
        await Promise.race([all, new Promise((r) => (timer = setTimeout(r, CAPTURE_POLL_MS)))]);
        clearTimeout(timer);
      }
    }

    const canvas = () => $('screenCanvas');
    const captureOptions = () => CAPTURE_OPTIONS;
    const txMaxBitrate = () => TX_OPTIONS.maxBitrate || 0;
    // A start or a wait that a stop overtook never settles; its caller has moved on.
    const abandoned = () => new Promise(() => {});

    function setHidden(id, hidden) {
      const el = $(id);
      if (el) el.classList.toggle('hidden', hidden);
    }

    // The canvas feeds the track only while rendered: shown, and at most clipped by its box.
    const showCanvas = (on) => setHidden('screenCanvas', !on);
    const showPlaceholder = (on) => setHidden('placeholder', !on);

    // The engine can turn a JPEG into a frame of a generated track without a canvas.
    const canDecodeToTrack = () =>
      typeof window.ImageDecoder === 'function' &&
      typeof window.VideoFrame === 'function' &&
      typeof window.MediaStreamTrackGenerator === 'function';

    function ensureContext() {
      if (direct) return true;
      const c = canvas();
      if (!ctx2d && c) ctx2d = c.getContext('2d', CTX_OPTIONS);
      return ctx2d;
    }

    // ---- the encoder probe (page load)
    function probe() {
      h264ProbePromise = invoke('detect_h264_encoder')
        .then(
          (answer) => !!answer,
          (e) => {
            console.warn('硬件 H.264 编码器探测失败', e);
            return false;
          },
        )
        .then((available) => {
          H264_HW_AVAILABLE = available;
          log(`硬件 H.264 编码器探测：${available ? '可用' : '不可用（将走软件 JPEG 路径）'}`);
          return available;
        });
    }

    // ---- start
    function armFirstFrameWait() {
      cancelFirstFrameWait();
      const wait = new Promise((resolve, reject) => {
        firstFrameResolve = resolve;
        firstFrameTimer = setTimeout(() => {
          firstFrameTimer = null;
          firstFrameResolve = null;
          reject(new Error(V.firstFrameTimeoutText(useDcH264, FIRST_FRAME_TIMEOUT_MS / 1000)));
        }, FIRST_FRAME_TIMEOUT_MS);
      });
      // The start awaits it only after start_capture answered.
      wait.catch(() => {});
      return wait;
    }

    function cancelFirstFrameWait() {
      if (firstFrameTimer !== null) clearTimeout(firstFrameTimer);
      firstFrameTimer = null;
      firstFrameResolve = null;
    }

    function releaseFirstFrame() {
      framesDrawn += 1;
      if (!firstFrameResolve) return;
      const resolve = firstFrameResolve;
      cancelFirstFrameWait();
      resolve();
    }

    function sizeCanvas(c, opts) {
      c.width = opts.targetWidth || 1280;
      c.height = opts.targetHeight || 720;
    }

    // Resolves once the first frame is there; rejects with an error text.
    async function startCapture() {
      if (!hasBridge()) throw new Error('未检测到桌面运行时：请启动 Tessarin 程序本身再开始共享（浏览器里无法抓取屏幕）');
      const c = canvas();
      direct = canDecodeToTrack();
      ctx2d = c && !direct ? c.getContext('2d', CTX_OPTIONS) : null;
      if (!c || (!direct && !ctx2d)) throw new Error('无法创建 canvas 2D 上下文');
      const gen = ++captureGen;
      // A start clicked before the probe answered still sees its real result.
      await h264ProbePromise.catch(() => {});
      if (gen !== captureGen) return abandoned();
      await stoppedCapturesEnded();
      if (gen !== captureGen) return abandoned();

      const route = V.chooseRoute(H264_HW_AVAILABLE, routeSwitch('USE_HW_H264', USE_HW_H264), routeSwitch('USE_HW_H264_DC', USE_HW_H264_DC));
      useDcH264 = route === 'C';
      forceH264Codec = route === '1';
      log(V.routeLine(H264_HW_AVAILABLE, route));

      const opts = captureOptions();
      const fps = opts.fps || 25;
      const firstFrame = armFirstFrameWait();
      const onFrameChannel = new window.shell.Channel((msg) => {
        if (gen === captureGen) onFrame(msg);
      });

      if (useDcH264) {
        sender.reset();
        sizeCanvas(c, opts);
        try {
          liveCapture = gen;
          await invoke('start_capture', { onFrame: onFrameChannel, useHw: true, options: { ...opts, bitrate: txMaxBitrate() } });
          if (gen !== captureGen) return abandoned();
          log(`已请求原生硬件 H.264 抓屏（M1-v2 兜底：原生硬件 H.264 直出 @ ${fps}fps，经 DataChannel 传输）`);
        } catch (e) {
          captureNeverRan(gen);
          if (gen !== captureGen) return abandoned();
          log(`M1-v2 兜底路径初始化失败，回退方案1 真实轨：${errorText(e)}`, 'warn');
          useDcH264 = false;
          forceH264Codec = true;
        }
      }
      if (!useDcH264) {
        sizeCanvas(c, opts);
        try {
          liveCapture = gen;
          await invoke('start_capture', { onFrame: onFrameChannel, useHw: false, options: opts });
        } catch (e) {
          captureNeverRan(gen);
          if (gen !== captureGen) return abandoned();
          cancelFirstFrameWait();
          throw e;
        }
        if (gen !== captureGen) return abandoned();
        const size = opts.targetWidth && opts.targetHeight ? `目标 ${opts.targetWidth}x${opts.targetHeight}` : '原生分辨率（不缩放）';
        log(
          `已请求原生抓屏：${size} @ ${fps}fps，JPEG 质量 ${opts.quality || 85}` +
            (forceH264Codec ? '，WebRTC 强制 H.264 硬件编码' : ''),
        );
      }

      await firstFrame;
      if (gen !== captureGen) return abandoned();
      // A fallback may have happened while waiting.
      if (!useDcH264) {
        if (!screenStream) screenStream = newTrackStream(c);
        showCanvas(true);
        pendingTrackBuild = false;
      } else {
        showCanvas(false);
      }
      showPlaceholder(false);
      startMetrics();
      const what = useDcH264 ? 'M1-v2 硬件 H.264(DataChannel)' : forceH264Codec ? '方案1 真实轨+强制 H.264' : `${c.width}x${c.height}`;
      log(`画面已就绪（${what}），视频轨已建立`, 'ok');
    }

    // ---- frames from the native side
    function bytesOf(msg) {
      if (msg instanceof Uint8Array) return msg;
      if (msg instanceof ArrayBuffer) return new Uint8Array(msg);
      if (ArrayBuffer.isView(msg)) return new Uint8Array(msg.buffer, msg.byteOffset, msg.byteLength);
      return null;
    }

    // Routing only: decoding runs asynchronously, H.264 units go straight on.
    function onFrame(msg) {
      framesIn += 1;
      const bytes = bytesOf(msg);
      if (!bytes || bytes.length === 0) return;
      if (bytes[0] === 0x01) {
        onH264Frame(bytes.subarray(1));
        return;
      }
      if (useDcH264) switchDcH264ToTrackPath('原生采集端改发 JPEG（硬件编码器不可用），已自动回退方案1 真实视频轨');
      onJpegFrame(bytes);
    }

    // One decode at a time; of the frames that arrive meanwhile only the newest is kept.
    function onJpegFrame(bytes) {
      if (drawing) {
        pendingBuf = bytes;
        framesDropped += 1;
        return;
      }
      decodeLoop(bytes);
    }

    async function decodeLoop(first) {
      const gen = captureGen;
      drawing = true;
      let next = first;
      while (next) {
        await decodeOne(next, gen);
        if (gen !== captureGen) return;
        next = pendingBuf;
        pendingBuf = null;
      }
      drawing = false;
    }

    async function decodeOne(bytes, gen) {
      const t0 = performance.now();
      if (direct) {
        if (!(await decodeToTrack(bytes, gen))) return;
      } else if (!(await drawOnCanvas(bytes, gen))) {
        return;
      }
      canvasHasFrame = true;
      if (pendingTrackBuild) buildTrackAfterFallback();
      drawAccumMs += performance.now() - t0;
      drawCount += 1;
      // Counts the drawn frame (once) and releases the first-frame wait.
      releaseFirstFrame();
    }

    // True when the frame was drawn.
    async function drawOnCanvas(bytes, gen) {
      let bitmap;
      try {
        bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
      } catch (e) {
        if (gen === captureGen) log(`JPEG 解码失败（已跳过该帧）：${errorText(e)}`, 'err');
        return false;
      }
      if (gen !== captureGen || !ensureContext()) {
        bitmap.close();
        return false;
      }
      const c = canvas();
      if (c.width !== bitmap.width || c.height !== bitmap.height) {
        c.width = bitmap.width;
        c.height = bitmap.height;
      }
      ctx2d.drawImage(bitmap, 0, 0);
      bitmap.close();
      return true;
    }

    const sameBytes = (a, b) => {
      if (!a || !b || a.length !== b.length) return false;
      for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
      return true;
    };

    // True when the picture was decoded (or is the one decoded last) and, once the track
    // exists, written into it. A still screen's repeat brings the same bytes again: it is not
    // decoded again, the kept picture goes out once more (a controller that joined since gets it).
    async function decodeToTrack(bytes, gen) {
      if (!(lastFrame && sameBytes(bytes, lastJpeg))) {
        let decoder = null;
        let image;
        try {
          decoder = new ImageDecoder({ data: bytes, type: 'image/jpeg' });
          ({ image } = await decoder.decode());
        } catch (e) {
          if (gen === captureGen) log(`JPEG 解码失败（已跳过该帧）：${errorText(e)}`, 'err');
          return false;
        } finally {
          if (decoder) decoder.close();
        }
        if (gen !== captureGen) {
          image.close();
          return false;
        }
        if (lastFrame) lastFrame.close();
        lastFrame = image;
        lastJpeg = bytes;
      }
      const c = canvas();
      if (c && (c.width !== lastFrame.displayWidth || c.height !== lastFrame.displayHeight)) {
        c.width = lastFrame.displayWidth;
        c.height = lastFrame.displayHeight;
      }
      if (!writer) return true;
      await writeLastFrame(gen);
      // A stop while the track took it: the frame belongs to no capture any more.
      return gen === captureGen;
    }

    // Every frame written is closed here once the track took it (or refused it): the engine
    // holds decoded pictures outside the page's heap, and an unclosed one is never freed.
    async function writeLastFrame(gen) {
      const w = writer;
      const frame = new VideoFrame(lastFrame, { timestamp: Math.round(performance.now() * 1000) });
      try {
        await w.write(frame);
      } catch (e) {
        if (gen === captureGen) console.warn('视频帧写入失败', e);
      } finally {
        frame.close();
      }
    }

    // The video track's stream: the canvas's captured stream, or a generated track that gets
    // the picture decoded so far at once and every later one as it is decoded.
    function newTrackStream(c) {
      if (!direct) return c.captureStream(STREAM_FPS);
      const generator = new MediaStreamTrackGenerator({ kind: 'video' });
      writer = generator.writable.getWriter();
      if (lastFrame) writeLastFrame(captureGen);
      return new MediaStream([generator]);
    }

    function dropLastFrame() {
      if (lastFrame) lastFrame.close();
      lastFrame = null;
      lastJpeg = null;
    }

    function onH264Frame(unit) {
      if (unit.length === 0) return;
      // Before anything else: the "h264" channel exists only once a controller connected.
      releaseFirstFrame();
      const { unit: au, key } = spsPps.complete(unit);
      if (key) {
        h264LastIdr = au;
        h264Tail = [];
      } else if (h264Tail) {
        h264Tail.push(au);
        if (h264Tail.length > H264_TAIL_MAX) h264Tail = null;
      }
      const dc = h264Dc;
      if (!useDcH264 || !dc || dc.readyState !== 'open') return;
      sendH264OverDc(dc, au, key);
    }

    // True when the whole unit went out.
    function sendH264OverDc(dc, unit, key) {
      return sender.send(dc, unit, key, H264Chunk.maxMessageSize(pc)) === 'sent';
    }

    // ---- fallback from route C to route 1
    function switchDcH264ToTrackPath(reason) {
      if (!useDcH264 || h264FallbackDone) return;
      h264FallbackDone = true;
      useDcH264 = false;
      forceH264Codec = true;
      log(reason, 'warn');
      stopH264TxStats();
      // It stays open but carries nothing any more.
      h264Dc = null;
      ensureContext();
      const c = canvas();
      if (c && (c.width < 640 || c.height < 360)) {
        const opts = captureOptions();
        c.width = opts.targetWidth || 1920;
        c.height = opts.targetHeight || 1080;
      }
      showCanvas(true);
      showPlaceholder(false);
      startMetrics();
      pendingTrackBuild = true;
      log('[回退] 等首帧 JPEG 解出真实分辨率后再建立视频轨（避免 300x150 糊屏）', 'warn');
      if (fallbackTimer !== null) clearTimeout(fallbackTimer);
      fallbackTimer = setTimeout(() => {
        fallbackTimer = null;
        if (!pendingTrackBuild || canvasHasFrame) return;
        log('[回退] 4 秒内未收到任何 JPEG 真实帧，强制建立视频轨（画面可能仍为黑，请检查抓屏本身）', 'err');
        canvasHasFrame = true;
        buildTrackAfterFallback();
      }, FALLBACK_BUILD_MS);
    }

    function buildTrackAfterFallback() {
      const c = canvas();
      if (!pendingTrackBuild || !c || !c.width || !c.height) return;
      if (!canvasHasFrame) {
        log('[回退] 尚未收到任何一张真实 JPEG 帧，暂不建轨（避免建出全黑视频轨）', 'warn');
        return;
      }
      pendingTrackBuild = false;
      if (screenStream) return;
      try {
        screenStream = newTrackStream(c);
      } catch (e) {
        log(`回退方案1 时建立视频轨失败：${errorText(e)}`, 'err');
        return;
      }
      log(`已回退方案1：真实 canvas 视频轨已建立（${c.width}x${c.height}，JPEG → canvas → WebRTC H.264）`, 'ok');
      // The track exists before the old connection goes, so the next offer meets it.
      reinviteWithTrack();
    }

    // ---- metrics
    function showMetrics(drawRate, receiveRate) {
      const track = screenStream && screenStream.getVideoTracks()[0];
      const settings = track && typeof track.getSettings === 'function' ? track.getSettings() : {};
      const c = canvas();
      const w = settings.width || (c ? c.width : 0);
      const h = settings.height || (c ? c.height : 0);
      // A field is written only when its text changes: a rewrite, even to the same text, makes
      // the engine lay out and repaint the window, every second on a still screen.
      const put = (id, text) => {
        const el = $(id);
        const t = String(text);
        if (el && el.textContent !== t) el.textContent = t;
      };
      put('mRes', V.resolutionText(w, h));
      put('mFps', V.fpsText(drawRate, receiveRate));
      put('mIn', framesIn);
      put('mDrawn', framesDrawn);
      put('mDrop', framesDropped);
      put('mCtrl', controlCount);
    }

    function startMetrics() {
      stopMetrics();
      metricsPrev = { t: performance.now(), framesIn, framesDrawn };
      metricsTimer = setInterval(tickMetrics, METRICS_MS);
    }

    function stopMetrics() {
      if (metricsTimer !== null) clearInterval(metricsTimer);
      metricsTimer = null;
      metricsPrev = null;
    }

    function tickMetrics() {
      const now = performance.now();
      const prev = metricsPrev;
      const secs = prev ? (now - prev.t) / 1000 : 0;
      const rate = (a, b) => (secs > 0 ? (a - b) / secs : 0);
      const receiveRate = prev ? rate(framesIn, prev.framesIn) : 0;
      const drawRate = prev ? rate(framesDrawn, prev.framesDrawn) : 0;
      metricsPrev = { t: now, framesIn, framesDrawn };
      showMetrics(drawRate, receiveRate);
      if (drawCount >= DRAW_REPORT_FRAMES) {
        log(`前端耗时：近 ${drawCount} 帧 解码+绘制均 ${(drawAccumMs / drawCount).toFixed(1)} ms/帧（累计丢帧 ${framesDropped}）`);
        drawAccumMs = 0;
        drawCount = 0;
      }
    }

    // ---- the "h264" channel
    function startH264TxStats() {
      stopH264TxStats();
      h264StatsPrev = { t: performance.now(), bytes: sender.bytesSent };
      h264StatsTimer = setInterval(() => {
        const now = performance.now();
        const secs = (now - h264StatsPrev.t) / 1000;
        const mbps = secs > 0 ? ((sender.bytesSent - h264StatsPrev.bytes) * 8) / secs / 1e6 : 0;
        h264StatsPrev = { t: now, bytes: sender.bytesSent };
        log(`[M1] H.264 经 DataChannel 已发 ${mbps.toFixed(2)} Mbps（累计 ${sender.bytesSent} 字节）`);
      }, H264_STATS_MS);
    }

    function stopH264TxStats() {
      if (h264StatsTimer !== null) clearInterval(h264StatsTimer);
      h264StatsTimer = null;
      h264StatsPrev = null;
    }

    function bindH264Channel(dc) {
      h264Dc = dc;
      dc.binaryType = 'arraybuffer';
      let opened = false;
      const onOpen = () => {
        if (opened) return;
        opened = true;
        log('[M1] H.264 数据通道已就绪', 'ok');
        // In the canvas routes the channel carries nothing.
        if (dc !== h264Dc || !useDcH264) return;
        startH264TxStats();
        sender.resume();
        const idr = h264LastIdr;
        if (idr && sendH264OverDc(dc, idr, true)) {
          log(`[M1] 已补发最近关键帧（${idr.length} 字节），控制端可立即出画`, 'ok');
          for (const au of h264Tail || []) if (!sendH264OverDc(dc, au, false)) break;
        }
      };
      dc.onopen = onOpen;
      // An announced channel may already be open when it is handed over.
      if (dc.readyState === 'open') queueMicrotask(onOpen);
      dc.onclose = () => log('[M1] H.264 数据通道已关闭');
      dc.onmessage = null;
    }

    // ---- stop (stop, pause, "capture-stopped", unload). The next start may try route C again.
    async function stopCapture() {
      captureGen += 1;
      noteCaptureStopped();
      const stopped = invoke('stop_capture').then(
        () => null,
        (e) => {
          console.warn('停止采集失败', e);
          return e;
        },
      );
      stopH264TxStats();
      sender.reset();
      spsPps.reset();
      h264LastIdr = null;
      h264Tail = [];
      h264FallbackDone = false;
      pendingTrackBuild = false;
      canvasHasFrame = false;
      if (fallbackTimer !== null) clearTimeout(fallbackTimer);
      fallbackTimer = null;
      stopMetrics();
      if (screenStream) for (const t of screenStream.getTracks()) t.stop();
      screenStream = null;
      writer = null;
      dropLastFrame();
      showCanvas(false);
      showPlaceholder(true);
      cancelFirstFrameWait();
      drawing = false;
      pendingBuf = null;
      framesIn = 0;
      framesDrawn = 0;
      framesDropped = 0;
      drawAccumMs = 0;
      drawCount = 0;
      showMetrics(0, 0);
      const failure = await stopped;
      if (failure !== null) throw failure;
    }

    function onCaptureEvent(name, payload) {
      if (name === 'capture-first-frame') {
        releaseFirstFrame();
      } else if (name === 'capture-h264-failed') {
        if (!useDcH264) return;
        const text = typeof payload === 'string' && payload ? payload : '硬件 H.264 不可用';
        log(`[路径纠偏] ${text} → 立即退回真实视频轨`, 'warn');
        switchDcH264ToTrackPath('硬件 H.264 编码器不可用，已自动回退真实视频轨');
        log('[回退] 已进入待建轨状态，等首帧 JPEG 真正画上 canvas 后自动建轨', 'warn');
      } else if (name === 'capture-h264-ready') {
        if (useDcH264) log('[路径确认] 硬件 H.264 编码器已就绪，走 DataChannel 直传', 'ok');
      }
    }

    return {
      probe,
      startCapture,
      stopCapture,
      stream: () => screenStream,
      routeC: () => useDcH264,
      forceH264: () => forceH264Codec,
      bindH264Channel,
      takeCaptureEnd,
      // The connection went: its channel and the channel statistics with it.
      onPeerClosed() {
        h264Dc = null;
        stopH264TxStats();
      },
      captureSize() {
        const c = canvas();
        return { w: c ? c.width : 0, h: c ? c.height : 0 };
      },
      // "capture-first-frame", "capture-h264-failed", "capture-h264-ready"
      onCaptureEvent,
    };
  })();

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
  let chatUnread = 0;

  function chatPageActive() {
    const page = document.querySelector('section.page[data-page="chat"]');
    return !!(page && page.classList.contains('is-active'));
  }

  function notifyChatUnread() {
    if (chatPageActive()) return;
    chatUnread += 1;
    const b = $('snChatUnread');
    if (!b) return;
    b.textContent = SIDE.unreadText(chatUnread);
    b.classList.remove('hidden');
  }

  function clearChatUnread() {
    chatUnread = 0;
    const b = $('snChatUnread');
    if (!b) return;
    b.textContent = '0';
    b.classList.add('hidden');
  }

  const chat = SIDE.createChat({
    $,
    ids: { log: 'chatLog', input: 'chatInput', send: 'chatSend' },
    channel: () => chatDc,
    report: (kind, text) => log(text, kind),
    notReadyText: '聊天发送失败：对端尚未连接或聊天通道未就绪',
    onReceived: notifyChatUnread,
  });
  const { sendChat, appendChat } = chat;

  const files = SIDE.createFiles({
    $,
    ids: { list: 'fileList', pick: 'filePickBtn', input: 'fileInput' },
    rowPrefix: 'fileRow-',
    channel: () => fileDc,
    report: (kind, text) => log(text, kind),
    hostTexts: true,
    invoke,
    saveDialog: (options) => window.shell.dialog.save(options),
  });
  const onFileMessage = files.onFileMessage;

  const clip = SIDE.createClipboard({
    invoke,
    log: (kind, text) => log(text, kind),
    channelOpen: () => !!(controlDc && controlDc.readyState === 'open'),
    send(msg) {
      const dc = controlDc;
      if (!dc || dc.readyState !== 'open') return false;
      dc.send(JSON.stringify(msg));
      return true;
    },
  });
  const syncClipboardWatch = clip.syncClipboardWatch;

  let voiceTransceiver = null;
  const mic = SIDE.createVoice({
    $,
    button: 'voiceToggleBtn',
    audio: 'hostAudio',
    transceiver: () => voiceTransceiver,
    log: (kind, text) => log(text, kind),
    mediaDevices: () => navigator.mediaDevices,
  });

  // An announced channel may already be open when it is handed over: its open is logged once.
  function onOpenOnce(dc, fn) {
    let opened = false;
    const once = () => {
      if (opened) return;
      opened = true;
      fn();
    };
    dc.onopen = once;
    if (dc.readyState === 'open') queueMicrotask(once);
  }

  function bindChatChannel(dc) {
    onOpenOnce(dc, () => log('聊天通道已建立', 'ok'));
    dc.onclose = () => {
      log('聊天通道已关闭', 'warn');
      if (chatDc === dc) chatDc = null;
    };
    dc.onerror = () => log('聊天通道出错', 'err');
    dc.onmessage = (ev) => chat.onChatMessage(ev);
  }

  function bindFileChannel(dc) {
    onOpenOnce(dc, () => log('文件通道已建立', 'ok'));
    dc.onclose = () => {
      log('文件通道已关闭', 'warn');
      if (fileDc === dc) fileDc = null;
    };
    dc.onerror = () => log('文件通道出错', 'err');
    dc.onmessage = (ev) => onFileMessage(ev);
  }

  function bindSideUi() {
    chat.bind();
    files.bind();
    const nav = document.querySelector('.nav-item[data-page="chat"]');
    if (nav) nav.addEventListener('click', clearChatUnread);
    const vb = $('voiceToggleBtn');
    if (vb) vb.addEventListener('click', () => mic.toggleVoice());
  }

  const voice = {
    // Before the answer: the controller's audio transceiver carries our microphone as well.
    takeTransceiver(p) {
      voiceTransceiver = null;
      const tr = p.getTransceivers().find((t) => t.receiver && t.receiver.track && t.receiver.track.kind === 'audio');
      if (!tr) return;
      try {
        tr.direction = 'sendrecv';
        voiceTransceiver = tr;
      } catch (e) {
        log(`语音通道设置失败：${errorText(e)}`, 'warn');
      }
    },
    onRemoteAudio: (ev) => mic.onRemoteAudio(ev),
    onPeerClosed() {
      mic.teardown();
      voiceTransceiver = null;
    },
  };
  const side = {
    bindChat: bindChatChannel,
    bindFile: bindFileChannel,
    applyRemoteClipboard: (msg) => clip.applyRemoteClipboard(msg),
    evaluateClipboardWatch: () => syncClipboardWatch(),
    releaseClipboardWatch: () => clip.release(),
    setClipboardSync(on) {
      clip.setSync(on);
      syncClipboardWatch();
    },
    onPeerClosed() {
      files.reset();
      syncClipboardWatch();
    },
  };
  // For the page's console and tests: the names the two ends share.
  window.__side = { sendChat, appendChat, onFileMessage, files, clip, mic, notifyChatUnread, clearChatUnread };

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
      clip.setSync(clipboardSync);
      log(`已${clipboardSync ? '开启' : '关闭'}「剪贴板同步」`);
      syncClipboardWatch();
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
    bindSideUi();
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
      side.releaseClipboardWatch();
      signal.release('stop');
      closePc();
      video.stopCapture().catch(() => {});
    });
  }

  boot();
})();
