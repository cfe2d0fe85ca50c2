// Viewer window: one controller session with the host named by the "code" query parameter. It
// signals as the controller, makes the offer with the four data channels, keeps the connection
// alive and recovers it, and reports through the status badge, the toast and the HUD. It shows
// the host's picture (a video track, or H.264 units from the "h264" channel decoded onto a
// canvas) and, in control mode, sends the user's mouse and keys on the "control" channel.
import { hasEvents, invoke, listen } from './bridge.js';
import { CAPTURE_OPTIONS, SIGNALING_BASE as SIGNAL_BASE, STUN_HOST as STUN } from './config.js';
import * as Chunk from './h264-chunk.js';
import * as NAL from './h264-nal.js';
import * as U from './session-utils.js';
import * as SC from './signal-client.js';
import { errorText, isAccessCode, readFlag } from './values.js';
import * as Input from './viewer-input.js';
import * as PS from './peer-session.js';

(function () {
  const FALLBACK_ICE = U.fallbackIce(STUN);

  const WS_RECONNECT_MAX = 12;
  const WS_PONG_TIMEOUT = 40000;
  const PONG_WATCHDOG_TICK_MS = 5000;
  const HOST_JOIN_TIMEOUT = 15000;
  const DC_KEEPALIVE_MS = 8000;
  const DC_RECOVER_MS = 30000;
  const PC_RECOVER_MAX = 3;
  const NEGOTIATION_TIMEOUT_MS = 35000;
  const HUD_SAMPLE_MS = 1000;
  const DC_BACKPRESSURE = 65536;
  const OFFLINE_TEXT = '对方（被控端）当前不在线。请确认他那台电脑上的远程程序已启动、并且没有被关闭到托盘后断网。';
  const QUALITY_TEXT = { good: '优', fair: '良', poor: '差' };

  // ---- session state
  let accessCode = '';
  let iceServers = FALLBACK_ICE.slice();
  let iceExpiresAt = Infinity;
  let pc = null;
  let offerSent = false;
  let negotiationTimer = null;
  let disconnectedTimer = null;
  let recoveryCount = 0;
  let live = false;
  let manualClose = false;
  let hostOffline = false;
  let controlDc = null;
  let h264Dc = null;
  let audioTransceiver = null;
  let keepaliveTimer = null;
  let hudWarned = false;
  let clipboardSync = false;
  let badControlJson = 0;

  // ---- signaling client state (the socket itself: `signal`, below)
  let joinWaitTimer = null;
  let lastProbeMessage = '';

  const $ = (id) => document.getElementById(id);

  // ---- page bridge, log, status, toast
  function log(text) {
    const message = String(text);
    console.log('[rv]', message);
    invoke('log_from_frontend', { level: 'info', module: 'rv', message }).catch(() => {});
  }

  const signalLog = PS.signalLog;
  const setStatus = (text, kind) => PS.setStatus($('rvStatus'), text, kind);

  let toastTimer = null;
  function rvToast(text, ms) {
    const el = $('rvToast');
    if (!el) return;
    el.textContent = String(text);
    el.classList.remove('hidden');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => el.classList.add('hidden'), ms || 1500);
  }

  function showPlaceholder(text) {
    const el = $('placeholder');
    if (!el) return;
    if (text !== undefined) el.textContent = text;
    el.classList.remove('hidden');
  }

  function hidePlaceholder() {
    const el = $('placeholder');
    if (el) el.classList.add('hidden');
  }

  // ---- the picture: two surfaces, one visible. A WebRTC video track plays in the video element;
  // H.264 access units from the "h264" channel are reassembled, decoded by WebCodecs and drawn
  // on the canvas. Whichever produced the latest picture is shown.
  const H264_PROBE = { codec: 'avc1.42E01F', codedWidth: 1920, codedHeight: 1080, framerate: 30 };
  const H264_TS_STEP = NAL.timestampStep(CAPTURE_OPTIONS.fps);
  // How far behind the decoder may fall: a picture that comes out more than this after its unit
  // went in means the viewer decodes slower than the host sends. Its queue would grow without end
  // and the picture grow ever older; instead, delta units are dropped until the next key unit
  // (the host sends one every two seconds), which the decoder can start from. A burst (the units
  // a newcomer gets to catch up, the backlog of a short network stall) decodes well within it.
  const H264_MAX_DECODE_LAG_MS = 1000;

  // Per peer connection; `reset` runs when a new one is built.
  const display = {
    reasm: Chunk.createReassembler({ onUnit: (unit) => onH264Au(unit), now: () => performance.now() }),
    decoder: null,
    configured: false,
    sps: null,
    pps: null,
    timestamp: 0,
    submitted: new Map(), // timestamp of each unit in the decoder → when it went in
    keyTimestamp: 0, // of the last key unit given to the decoder
    behind: false, // a picture since that key unit came out too late
    skipToKey: false,
    ctx: null,
    canvasInUse: false,
    decodedFrames: 0,
    hudRate: null,
    hudStart: 0,
    reset() {
      this.reasm.reset();
      const dec = this.decoder;
      this.decoder = null;
      if (dec && dec.state !== 'closed') {
        try {
          dec.close();
        } catch (e) {
          console.warn('[M1] 关闭解码器失败', e);
        }
      }
      this.configured = false;
      this.sps = null;
      this.pps = null;
      this.timestamp = 0;
      this.submitted.clear();
      this.keyTimestamp = 0;
      this.behind = false;
      this.skipToKey = false;
      this.canvasInUse = false;
      this.decodedFrames = 0;
      this.hudRate = null;
      this.hudStart = 0;
    },
  };

  // One message of the "h264" channel; a unit completed by it goes on to onH264Au.
  function onH264DcMessage(ev) {
    display.reasm.push(ev.data);
  }

  function ensureH264Decoder() {
    if (display.decoder) return display.decoder;
    if (typeof VideoDecoder !== 'function') {
      rvToast('本环境不支持 VideoDecoder，无法走硬件 H.264 解码（请改 USE_HW_H264_DC=false 回退方案1）', 6000);
      log('[M1] 本环境无 VideoDecoder，方案C 不可用，将回退方案1/JPEG');
      return null;
    }
    // Informative only: the real configuration below decides.
    try {
      VideoDecoder.isConfigSupported(H264_PROBE).then(
        (r) => {
          if (r && r.supported) {
            log('[M1] VideoDecoder 能力探测：支持 H.264 解码 (avc1.42E01F) ✅');
          } else {
            log('[M1] VideoDecoder 能力探测：不支持 H.264，将回退方案1/JPEG');
            rvToast('本环境 VideoDecoder 不支持 H.264，已回退方案1/JPEG 路径', 6000);
          }
        },
        () => {},
      );
    } catch (_) {
      // a probe that cannot even start changes nothing
    }
    const canvas = $('h264Canvas');
    const ctx = canvas && canvas.getContext('2d');
    if (!ctx) {
      rvToast('无法获取 H.264 画布上下文', 4000);
      return null;
    }
    display.ctx = ctx;
    const dec = new VideoDecoder({
      output: (frame) => {
        try {
          if (display.decoder === dec) {
            noteDecodeLag(frame.timestamp);
            drawH264Frame(frame);
          }
        } finally {
          frame.close();
        }
      },
      error: (e) => {
        console.error('[M1] 解码器错误', e);
        rvToast(`[M1] 解码器错误：${errorText(e)}`, 4000);
        try {
          if (dec.state !== 'closed') dec.close();
        } catch (_) {
          // already closed by the error
        }
      },
    });
    display.decoder = dec;
    log('[M1] VideoDecoder 已创建');
    return dec;
  }

  function configureH264Decoder(dec) {
    try {
      const codec = NAL.codecString(display.sps);
      const description = NAL.avcDescription(display.sps, display.pps);
      dec.configure({ codec, description, optimizeForLatency: true });
      display.configured = true;
      rvToast(`[M1] 硬件 H.264 解码就绪 ${codec}`, 2500);
      log(`[M1] VideoDecoder configured: ${codec}`);
    } catch (e) {
      console.error('[M1] 解码器配置失败', e);
      rvToast(`[M1] 解码器配置失败：${errorText(e)}`, 5000);
    }
  }

  // One whole Annex-B access unit.
  function onH264Au(unit) {
    const dec = ensureH264Decoder();
    if (!dec || dec.state === 'closed') return;
    const nals = NAL.splitAnnexB(unit);
    const info = NAL.inspect(nals);
    // Copies: the parameter sets outlive the unit they came in.
    if (info.sps) display.sps = info.sps.slice();
    if (info.pps) display.pps = info.pps.slice();
    if (!display.configured) {
      if (!display.sps || !display.pps) return;
      configureH264Decoder(dec);
    }
    if (!info.key) {
      if (display.skipToKey) return;
      if (display.behind) {
        display.skipToKey = true;
        log(`[M1] 解码落后超过 ${H264_MAX_DECODE_LAG_MS} ms，跳到下一关键帧`);
        return;
      }
    } else {
      display.skipToKey = false;
      display.behind = false;
      display.keyTimestamp = display.timestamp;
    }
    try {
      const chunk = new EncodedVideoChunk({
        type: info.key ? 'key' : 'delta',
        timestamp: display.timestamp,
        data: NAL.toLengthPrefixed(nals),
      });
      display.submitted.set(display.timestamp, performance.now());
      display.timestamp += H264_TS_STEP;
      dec.decode(chunk);
    } catch (e) {
      console.error('[M1] H.264 解码失败', e);
      rvToast(`[M1] H.264 解码失败：${errorText(e)}`, 4000);
    }
  }

  // A decoded picture's delay in the decoder. Pictures come out in the order their units went in,
  // so entries up to this one are done with (a unit that gave no picture included). Only pictures
  // since the last key unit count: those before it are skipped over anyway.
  function noteDecodeLag(timestamp) {
    const sentAt = display.submitted.get(timestamp);
    for (const t of display.submitted.keys()) {
      if (t > timestamp) break;
      display.submitted.delete(t);
    }
    if (sentAt !== undefined && timestamp >= display.keyTimestamp && performance.now() - sentAt > H264_MAX_DECODE_LAG_MS) {
      display.behind = true;
    }
  }

  function drawH264Frame(frame) {
    const ctx = display.ctx;
    if (!ctx) return;
    display.decodedFrames += 1;
    setSurface('canvas');
    if (!display.canvasInUse) {
      display.canvasInUse = true;
      hidePlaceholder();
      setStatus('已连接', 'ok');
      live = true;
      updateViewControls();
    }
    const c = ctx.canvas;
    if (c.width !== frame.displayWidth || c.height !== frame.displayHeight) {
      c.width = frame.displayWidth;
      c.height = frame.displayHeight;
    }
    ctx.drawImage(frame, 0, 0);
  }

  let surface = null;
  function setSurface(kind) {
    const v = $('remoteVideo');
    const c = $('h264Canvas');
    if (v) v.classList.toggle('hidden', kind !== 'video');
    if (c) c.classList.toggle('hidden', kind !== 'canvas');
    if (kind !== surface) {
      log(`[显示层] ${surface === null ? '初始' : surface} → ${kind}`);
      surface = kind;
    }
  }

  // What is shown decides, not a remembered flag.
  function activeSurface() {
    const c = $('h264Canvas');
    return c && !c.classList.contains('hidden') ? c : $('remoteVideo');
  }

  function clearPicture() {
    setSurface('none');
    const v = $('remoteVideo');
    if (v) v.srcObject = null;
  }

  // The pointer of an event in the picture's own 0..1 coordinates.
  function normalize(ev) {
    const el = activeSurface();
    const box = el.getBoundingClientRect();
    const isVideo = el.tagName === 'VIDEO';
    const pw = isVideo ? el.videoWidth : el.width;
    const ph = isVideo ? el.videoHeight : el.height;
    return Input.normalize(ev.clientX, ev.clientY, box, el.clientWidth, el.clientHeight, pw, ph);
  }

  // The picture itself or the black margin around it; not the HUD, the placeholder or panels.
  function isSurfaceTarget(target) {
    return target === activeSurface() || target === $('stage');
  }

  // ---- control mode and input
  const view = {
    viewOnly: false,
    controlActive: false,
    fullScreen: false,
    pinned: false,
    // Buttons (event button numbers) whose press went to the host and whose release has not.
    pressed: new Set(),
    // Leaves control mode without telling the host (the picture is gone).
    reset() {
      this.viewOnly = false;
      this.controlActive = false;
      this.pressed.clear();
      markControl(false);
      labelModeButton();
    },
  };

  function markControl(on) {
    for (const id of ['remoteVideo', 'h264Canvas']) {
      const el = $(id);
      if (el) el.classList.toggle('is-control-active', on);
    }
  }

  function labelModeButton() {
    const mode = $('modeBtn');
    if (mode) mode.textContent = view.viewOnly ? '👁️ 仅观看' : '🖱️ 控制模式';
  }

  function activateControl() {
    if (view.viewOnly || view.controlActive) return;
    view.controlActive = true;
    markControl(true);
    try {
      activeSurface().focus({ preventScroll: true });
    } catch (e) {
      console.warn('[控制] 聚焦画面失败', e);
    }
    log('已进入控制状态');
  }

  function deactivateControl() {
    if (!view.controlActive) return;
    view.controlActive = false;
    markControl(false);
    dcSend({ type: 'key-reset' });
    log('已退出控制状态');
  }

  const moves = Input.createMoveThrottle({
    now: () => performance.now(),
    requestFrame: (fn) => requestAnimationFrame(fn),
    cancelFrame: (id) => cancelAnimationFrame(id),
    send: (pos) => dcSend({ type: 'mouse-move', x: pos.x, y: pos.y }),
    // Past the pacing and the back-pressure: the click or wheel step after it must land here.
    sendNow: (pos) => {
      try {
        controlDc.send(JSON.stringify({ type: 'mouse-move', x: pos.x, y: pos.y, t: Date.now() }));
        return true;
      } catch (e) {
        log(`[控制] 即时移动发送失败：${errorText(e)}`);
        return false;
      }
    },
  });

  function sendMoveImmediate(pos) {
    if (!controlDc || controlDc.readyState !== 'open') return;
    moves.immediate(pos);
  }

  const controlling = () => view.controlActive && !view.viewOnly;

  function onPointerMove(ev) {
    if (!controlling() || !isSurfaceTarget(ev.target)) return;
    moves.move(normalize(ev));
  }

  function onMouseDown(ev) {
    // Control needs a picture to aim at.
    if (view.viewOnly || !live || !isSurfaceTarget(ev.target)) return;
    activateControl();
    const pos = normalize(ev);
    sendMoveImmediate(pos);
    if (dcSend({ type: 'mouse-click', button: Input.buttonName(ev.button), action: 'down', x: pos.x, y: pos.y })) view.pressed.add(ev.button);
    ev.preventDefault();
  }

  // Anywhere in the window, so a drag that ends outside the picture still ends on the host. Only
  // the release of a press the host got: a click on the toolbar must neither release a button
  // on the host nor move its pointer to the edge.
  function onMouseUp(ev) {
    if (!controlling() || !view.pressed.delete(ev.button)) return;
    const pos = normalize(ev);
    sendMoveImmediate(pos);
    dcSend({ type: 'mouse-click', button: Input.buttonName(ev.button), action: 'up', x: pos.x, y: pos.y });
  }

  function onWheel(ev) {
    if (!controlling() || !isSurfaceTarget(ev.target)) return;
    const pos = normalize(ev);
    sendMoveImmediate(pos);
    dcSend({ type: 'mouse-wheel', deltaX: ev.deltaX || 0, deltaY: ev.deltaY || 0, deltaMode: ev.deltaMode || 0, x: pos.x, y: pos.y });
    ev.preventDefault();
  }

  function onKey(ev) {
    if (!controlling() || Input.isTextTarget(ev.target)) return;
    dcSend({ type: ev.type === 'keydown' ? 'key-down' : 'key-up', code: ev.code, key: ev.key, modifiers: Input.modifiersOf(ev) });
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

  function updateViewControls() {
    for (const id of ['modeBtn', 'fsBtn', 'pinBtn', 'shotBtn']) {
      const b = $(id);
      if (b) b.disabled = !live;
    }
    if (!live) view.reset();
  }

  // ---- screenshot, full screen, always on top
  const SHOT_LABEL = '📷 截图';
  let shotLabelTimer = null;
  function flashShotButton(text) {
    const b = $('shotBtn');
    if (!b) return;
    b.textContent = text;
    clearTimeout(shotLabelTimer);
    // Back to the button's own label, also when two results overlap.
    shotLabelTimer = setTimeout(() => {
      b.textContent = SHOT_LABEL;
    }, 1600);
  }

  async function takeScreenshot() {
    const el = activeSurface();
    const isCanvas = el.tagName === 'CANVAS';
    const w = isCanvas ? el.width : el.videoWidth;
    const h = isCanvas ? el.height : el.videoHeight;
    if (!w || !h) {
      log('画面未就绪，无法截图');
      window.alert('画面还没出来，无法截图');
      return;
    }
    let data = '';
    try {
      const scratch = document.createElement('canvas');
      scratch.width = w;
      scratch.height = h;
      scratch.getContext('2d').drawImage(el, 0, 0, w, h);
      const url = scratch.toDataURL('image/png');
      const comma = url.indexOf(',');
      data = comma >= 0 ? url.slice(comma + 1) : '';
    } catch (e) {
      console.error('[截图] 生成失败', e);
      data = '';
    }
    if (!data) {
      window.alert('截图生成失败');
      return;
    }
    const filename = `remote-${accessCode || 'shot'}-${Date.now()}.png`;
    setStatus('正在保存截图…', 'busy');
    const statusBack = () => (live ? setStatus('已连接', 'ok') : setStatus('未连接', 'idle'));
    let path;
    try {
      path = await invoke('save_screenshot', { data, filename });
    } catch (e) {
      flashShotButton('截图失败');
      statusBack();
      window.alert(`截图保存失败：${errorText(e)}`);
      return;
    }
    flashShotButton('✓ 已保存');
    log(`截图已保存：${path}`);
    statusBack();
    window.alert(`截图已保存到：\n${path}`);
  }

  function shellWindow() {
    const win = window.shell && window.shell.window;
    return win && typeof win.setFullscreen === 'function' && typeof win.setAlwaysOnTop === 'function' ? win : null;
  }

  // Flips the window setting kept in view[key] through `apply` (win, on); view[key] and
  // `done` (on) follow only when the window took it. `what` names it in the log.
  function toggleWindowSetting(key, what, apply, done) {
    const win = shellWindow();
    if (!win) {
      log(`窗口接口不可用，无法切换${what}`);
      return;
    }
    const want = !view[key];
    Promise.resolve()
      .then(() => apply(win, want))
      .then(
        () => {
          view[key] = want;
          if (done) done(want);
        },
        (e) => log(`${what}失败：${errorText(e)}`),
      );
  }

  function toggleFullscreen() {
    toggleWindowSetting('fullScreen', '全屏', (win, on) => win.setFullscreen(on));
  }

  function togglePin() {
    toggleWindowSetting('pinned', '置顶', (win, on) => win.setAlwaysOnTop(on), (on) => {
      const b = $('pinBtn');
      if (b) b.textContent = on ? '📌 已置顶' : '📌 置顶';
    });
  }

  function bindViewInput() {
    const on = (id, type, fn, opts) => {
      const el = $(id);
      if (el) el.addEventListener(type, fn, opts);
    };
    on('modeBtn', 'click', toggleViewOnly);
    on('fsBtn', 'click', toggleFullscreen);
    on('pinBtn', 'click', togglePin);
    on('shotBtn', 'click', () => {
      takeScreenshot().catch((e) => console.error('[截图] 失败', e));
    });
    on('stage', 'pointermove', onPointerMove);
    on('stage', 'mousedown', onMouseDown);
    on('stage', 'wheel', onWheel, { passive: false });
    on('stage', 'contextmenu', (ev) => {
      if (view.controlActive) ev.preventDefault();
    });
    window.addEventListener('mouseup', onMouseUp);
    document.addEventListener('keydown', onKey);
    document.addEventListener('keyup', onKey);
    document.addEventListener('click', onDocumentClick);
    // Keys held on the host are released whenever this window stops receiving keys.
    window.addEventListener('blur', () => dcSend({ type: 'key-reset' }));
  }

  function enableSessionButtons() {
    for (const id of ['chatToggleBtn', 'voiceToggleBtn', 'fileToggleBtn']) {
      const b = $(id);
      if (b) b.disabled = false;
    }
  }

  // Sends a message on the control channel; false when it cannot go (closed, or a pointer move
  // while the channel is backed up).
  function dcSend(msg) {
    const dc = controlDc;
    if (!dc || dc.readyState !== 'open') return false;
    if (msg.type === 'mouse-move' && dc.bufferedAmount > DC_BACKPRESSURE) return false;
    msg.t = Date.now();
    try {
      dc.send(JSON.stringify(msg));
      return true;
    } catch (e) {
      log(`[控制] 发送失败：${errorText(e)}`);
      return false;
    }
  }

  // ---- voice, chat, file transfer and clipboard sync (the logic is shared with the host).
  // Chat and file reports and clipboard toasts show 2.5 s; voice gives its own 4 s.
  const toast = (text, ms) => rvToast(text, ms || 2500);
  const sides = PS.createSideChannels({
    $,
    ids: {
      chatLog: 'rvChatLog', chatInput: 'rvChatInput', chatSend: 'rvChatSend',
      fileList: 'rvFileList', filePick: 'rvFilePickBtn', fileInput: 'rvFileInput', fileRow: 'rvFileRow-',
      voiceButton: 'voiceToggleBtn', audio: 'rvAudio',
    },
    invoke,
    saveDialog: (options) => window.shell.dialog.save(options),
    mediaDevices: () => navigator.mediaDevices,
    controlOpen: () => !!(controlDc && controlDc.readyState === 'open'),
    sendControl: (msg) => dcSend(msg),
    transceiver: () => audioTransceiver,
    log,
    report: (_kind, text) => toast(text),
    toast,
    chatNotReadyText: '对方尚未连接，暂不能聊天',
    hostTexts: false,
  });
  const { chat, files, clip, mic } = sides;
  const { sendChat, appendChat } = chat;
  const rvOnFileMessage = files.onFileMessage;

  // The two drawers share the right edge: opening one closes the other.
  function showDrawer(id, on) {
    const panel = $(id);
    if (!panel) return;
    panel.classList.toggle('hidden', !on);
    const button = $(id === 'chatPanel' ? 'chatToggleBtn' : 'fileToggleBtn');
    if (button) button.classList.toggle('is-active', on);
  }

  function toggleChatPanel(force) {
    const panel = $('chatPanel');
    if (!panel) return;
    const open = typeof force === 'boolean' ? force : panel.classList.contains('hidden');
    if (open) showDrawer('filePanel', false);
    showDrawer('chatPanel', open);
    if (open) {
      const input = $('rvChatInput');
      if (input) input.focus();
    }
  }

  function rvToggleFilePanel(force) {
    const panel = $('filePanel');
    if (!panel) return;
    const open = typeof force === 'boolean' ? force : panel.classList.contains('hidden');
    if (open) showDrawer('chatPanel', false);
    showDrawer('filePanel', open);
  }

  function stopClipboardWatchLocal() {
    clip.release();
  }

  function bindSideUi() {
    sides.bind();
    const wire = (id, fn) => {
      const el = $(id);
      if (el) el.addEventListener('click', () => fn());
    };
    wire('chatToggleBtn', toggleChatPanel);
    wire('chatCloseBtn', () => toggleChatPanel(false));
    wire('fileToggleBtn', rvToggleFilePanel);
    wire('fileCloseBtn', () => rvToggleFilePanel(false));
    if (!hasEvents()) return;
    const on = (name, handler) => listen(name, handler, () => log(`事件监听 ${name} 注册失败`));
    on('clipsync-changed', (e) => {
      clipboardSync = readFlag(e.payload, false);
      clip.setSync(clipboardSync);
      clip.syncClipboardWatch();
    });
    on('clipboard-changed', (e) => clip.sendClipboard(typeof e.payload === 'string' ? e.payload : ''));
  }

  const voice = {
    onRemoteAudio: (ev) => mic.onRemoteAudio(ev),
    off: () => mic.teardown(),
  };
  const side = {
    applyRemoteClipboard: (msg) => clip.applyRemoteClipboard(msg),
    evaluateClipboardWatch: () => clip.syncClipboardWatch(),
    releaseClipboardWatch: () => stopClipboardWatchLocal(),
  };
  // For the page's console and tests: the names the two ends share.
  window.__side = { sendChat, appendChat, rvOnFileMessage, files, clip, mic, toggleChatPanel, rvToggleFilePanel };

  // ---- signaling: HTTP endpoints
  const VIEWER_ICE_TEXTS = {
    failed: (why) => `TURN 凭证接口失败：${why}，降级为公共 STUN`,
    http: (status) => `TURN 凭证接口返回 HTTP ${status}，降级为公共 STUN`,
    got: (n) => `已获取 TURN 凭证，${n} 个`,
  };

  async function fetchIceServers(quiet) {
    const got = await PS.fetchIceServers({ base: SIGNAL_BASE, stunHost: STUN, quiet, setStatus, log, texts: VIEWER_ICE_TEXTS });
    iceExpiresAt = got.expiresAt;
    return got.servers;
  }

  async function checkRoomStatus(code) {
    const passed = { ok: true, degraded: true, reason: '', message: '' };
    let res;
    let data;
    try {
      res = await fetch(`${SIGNAL_BASE}/room-status?room=${encodeURIComponent(code)}&role=controller`);
      if (!res.ok) {
        log(`房间预检不可用（HTTP ${res.status}），改为直接连接`);
        return passed;
      }
      data = await res.json();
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

  // ---- signaling: the socket. At most WS_RECONNECT_MAX - 1 reopenings follow a drop; the
  // offline verdict and a manual close end reconnecting for good.
  const signal = SC.createSocket({
    log,
    pongTimeoutMs: WS_PONG_TIMEOUT,
    pongTickMs: PONG_WATCHDOG_TICK_MS,
    onOpen() {
      hostOffline = false;
      signal.startHeartbeat();
      signal.startPongWatchdog();
      signalLog('info', '信令 WebSocket 已连接 accessCode=******');
      sendSignal({ type: 'hello', role: 'controller' });
      if (pc && pc.connectionState === 'connected') {
        setStatus('已连接', 'ok');
        live = true;
        updateViewControls();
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
        live = false;
        updateViewControls();
        signal.stopPongWatchdog();
        closePc('信令重连次数用尽');
        return;
      }
      openWs();
    },
  });
  const sendSignal = (obj) => signal.send(obj);

  const ice = PS.createIceExchange({
    current: () => pc,
    send: (msg) => sendSignal(msg),
    log,
    addFailedText: (why) => `addIce 失败 ${why}`,
  });

  function clearJoinWait() {
    if (joinWaitTimer !== null) clearTimeout(joinWaitTimer);
    joinWaitTimer = null;
  }

  function armJoinWait() {
    clearJoinWait();
    joinWaitTimer = setTimeout(() => {
      joinWaitTimer = null;
      if (pc && pc.connectionState === 'connected') return;
      markHostOffline();
    }, HOST_JOIN_TIMEOUT);
  }

  function openWs() {
    signal.clearReconnect();
    signal.stopPongWatchdog();
    signal.open(U.signalSocketUrl(SIGNAL_BASE, accessCode, 'controller'));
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
    showPlaceholder(text);
    clearPicture();
    live = false;
    rvToast(text, 6000);
    updateViewControls();
    signal.close();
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
          startOffer().catch((e) => log(`offer 失败 ${errorText(e)}`));
        }
        break;
      case 'answer':
        onAnswer(msg.sdp);
        break;
      case 'ice':
        ice.onRemote(msg.candidate);
        break;
      case 'peer-left':
        if (msg.role === 'host') onHostLeft();
        break;
      case 'offer':
        onHostOffer(msg.sdp);
        break;
      default:
        break;
    }
  }

  // ---- the peer connection
  function ensurePc() {
    if (pc) return pc;
    const p = new RTCPeerConnection({ iceServers });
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
    controlDc = control;
    h264Dc = h264;
    for (const ch of [control, chat, file, h264]) U.limitMessageSize(ch, () => U.maxMessageBytes(p));

    control.onopen = () => {
      log('控制通道已建立');
      side.evaluateClipboardWatch();
      startDcKeepalive();
    };
    control.onclose = () => {
      log('控制通道已关闭');
      side.evaluateClipboardWatch();
    };
    control.onerror = () => log('控制通道出错');
    control.onmessage = onControlMessage;

    sides.bindChat(chat);
    sides.bindFile(file);

    h264.onopen = () => log('[M1] H.264 数据通道已建立');
    h264.onmessage = onH264DcMessage;

    display.reset();

    p.ontrack = (ev) => {
      if (p !== pc) return;
      if (ev.track.kind === 'audio') {
        voice.onRemoteAudio(ev);
        return;
      }
      const stream = ev.streams && ev.streams[0];
      if (!stream) return;
      const v = $('remoteVideo');
      if (v) v.srcObject = stream;
      try {
        ev.receiver.playoutDelayHint = 0;
      } catch (_) {
        // not supported here
      }
      setSurface('video');
      hidePlaceholder();
      setStatus('已连接', 'ok');
      live = true;
      updateViewControls();
    };
    ice.watch(p);
    p.onconnectionstatechange = () => {
      if (p === pc) onPcState(p);
    };
    return p;
  }

  function clearNegotiationTimer() {
    if (negotiationTimer !== null) clearTimeout(negotiationTimer);
    negotiationTimer = null;
  }

  function clearDisconnectedTimer() {
    if (disconnectedTimer !== null) clearTimeout(disconnectedTimer);
    disconnectedTimer = null;
  }

  async function startOffer() {
    if (pc && ['closed', 'failed', 'disconnected'].includes(pc.connectionState)) {
      log(`检测到上一轮 P2P 已失效（${pc.connectionState}），重置协商状态准备重建`);
      closePc();
    }
    if (offerSent) {
      log('已发过 offer，忽略重复触发');
      return;
    }
    if (pc && pc.connectionState === 'connected') return;
    offerSent = true;
    // Credentials past their lifetime are fetched again before a new connection uses them.
    if (!pc && Date.now() >= iceExpiresAt) iceServers = await fetchIceServers(true);
    const p = ensurePc();
    setStatus('建立 P2P 中', 'busy');
    log('发起 offer ...');
    const offer = await p.createOffer();
    if (p !== pc) return;
    await p.setLocalDescription(offer);
    if (p !== pc) return;
    sendSignal({ type: 'offer', sdp: p.localDescription.sdp });
    log('已发送 offer');
    clearNegotiationTimer();
    negotiationTimer = setTimeout(() => {
      negotiationTimer = null;
      rvToast('对方未响应，已取消本次连接', 6000);
      setStatus('连接超时', 'err');
      closePc('协商超时无应答');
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
      sendSignal({ type: 'answer', sdp: p.localDescription.sdp });
      clearNegotiationTimer();
      log('已回应 answer（host 主动 offer 场景）');
    } catch (e) {
      log(`offer 处理失败 ${errorText(e)}`);
    }
  }

  function onHostLeft() {
    signal.clearReconnect();
    signal.resetAttempts();
    setStatus('host 已断开', 'err');
    closePc('host 已离开 peer-left');
    clearPicture();
    showPlaceholder();
    live = false;
    updateViewControls();
  }

  function onPcState(p) {
    const state = p.connectionState;
    log(`P2P 状态：${state}`);
    switch (state) {
      case 'connected':
        recoveryCount = 0;
        clearDisconnectedTimer();
        clearJoinWait();
        setStatus('已连接', 'ok');
        live = true;
        updateViewControls();
        clearNegotiationTimer();
        startHud();
        enableSessionButtons();
        break;
      case 'failed':
        clearDisconnectedTimer();
        attemptPcRecovery('failed');
        break;
      case 'disconnected':
        if (live) setStatus('连接不稳定', 'warn');
        clearDisconnectedTimer();
        disconnectedTimer = setTimeout(() => {
          disconnectedTimer = null;
          if (p !== pc || p.connectionState === 'connected') return;
          attemptPcRecovery('disconnected 超时');
        }, DC_RECOVER_MS);
        break;
      case 'closed':
        clearDisconnectedTimer();
        break;
      default:
        break;
    }
  }

  function attemptPcRecovery(reason) {
    if (recoveryCount >= PC_RECOVER_MAX) {
      log(`P2P 自愈失败 ${recoveryCount} 次（${reason}），判定对端不可达`);
      setStatus('连接断开', 'err');
      live = false;
      updateViewControls();
      closePc('P2P 自愈超限');
      return;
    }
    recoveryCount += 1;
    log(`P2P 瞬断，启动第 ${recoveryCount} 次 ICE 重启自愈（${reason}）`);
    setStatus('连接不稳定 · 正在恢复', 'warn');
    startOffer().catch((e) => log(`ICE 重启失败 ${errorText(e)}`));
  }

  // Tears the peer connection down. A pending signaling reconnect is left running: the socket
  // must come back for the host to be asked again, however long the outage.
  function closePc(reason) {
    log(
      `[诊断] closePc 调用，原因=${reason || '未指定'}，P2P 状态=${pc ? pc.connectionState : 'null'}，主机是否离线 hostOffline=${hostOffline}`,
    );
    stopHud();
    stopDcKeepalive();
    clearJoinWait();
    clearDisconnectedTimer();
    voice.off();
    const p = pc;
    pc = null;
    if (p) U.closeQuietly(p, '关闭 P2P 失败');
    audioTransceiver = null;
    ice.clear();
    offerSent = false;
    live = false;
    updateViewControls();
    clearNegotiationTimer();
    controlDc = null;
    deactivateControl();
    moves.drop();
    sides.peerClosed();
    markControl(false);
  }

  function disconnect() {
    manualClose = true;
    hostOffline = false;
    clearJoinWait();
    signal.stopTimers();
    closePc('主动断开');
    signal.release();
    setStatus('未连接', 'idle');
  }

  // ---- control channel messages and keepalive
  function onControlMessage(ev) {
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch (e) {
      badControlJson += 1;
      if (badControlJson <= 5) console.error('[rv] 控制通道收到非法 JSON', e);
      else if (badControlJson === 6) console.warn('[rv] 控制通道多次收到非法 JSON，对端协议可能不匹配');
      return;
    }
    switch (msg && msg.type) {
      case 'control-ack':
        if (msg.screen) log(`被控端已就绪，屏幕 ${msg.screen.w}×${msg.screen.h}`);
        break;
      case 'clipboard':
        side.applyRemoteClipboard(msg);
        break;
      case 'dc-ping':
        dcSend({ type: 'dc-pong' });
        break;
      default:
        break;
    }
  }

  function startDcKeepalive() {
    stopDcKeepalive();
    keepaliveTimer = setInterval(() => dcSend({ type: 'dc-ping' }), DC_KEEPALIVE_MS);
  }

  function stopDcKeepalive() {
    if (keepaliveTimer !== null) clearInterval(keepaliveTimer);
    keepaliveTimer = null;
  }

  // ---- HUD
  const hudStats = PS.createStatsPoller({
    periodMs: HUD_SAMPLE_MS,
    current: () => pc,
    wanted: (p) => p.connectionState === 'connected',
    onReport: (report) => showHud(report),
    onError: (e) => {
      const hud = $('hud');
      if (hud) hud.classList.add('hidden');
      if (!hudWarned) {
        hudWarned = true;
        console.warn('[rv] HUD 读取统计失败', e);
      }
    },
  });

  function startHud() {
    if (hudStats.running() || !$('hud')) return;
    hudWarned = false;
    hudStats.start(pc);
  }

  function stopHud() {
    hudStats.stop();
    const hud = $('hud');
    if (hud) hud.classList.add('hidden');
  }

  function showQuality(rtt, fps) {
    const q = U.hudQuality(rtt, fps);
    const dot = $('hudDot');
    if (dot) dot.className = `hud-dot hud-q-${q}`;
    const text = $('hudQ');
    if (text) text.textContent = QUALITY_TEXT[q];
  }

  function setText(id, text) {
    const el = $(id);
    if (el) el.textContent = text;
  }

  function showHud(report) {
    const hud = $('hud');
    let rtt = null;
    let fps = null;
    let w = null;
    let h = null;
    report.forEach((s) => {
      if (s.type === 'candidate-pair' && s.state === 'succeeded' && s.nominated === true && typeof s.currentRoundTripTime === 'number') {
        rtt = Math.round(s.currentRoundTripTime * 1000);
      } else if (s.type === 'inbound-rtp' && (s.kind || s.mediaType) === 'video') {
        if (typeof s.framesPerSecond === 'number') fps = Math.round(s.framesPerSecond);
        if (typeof s.frameWidth === 'number') w = s.frameWidth;
        if (typeof s.frameHeight === 'number') h = s.frameHeight;
      }
    });
    if (display.canvasInUse) {
      const now = performance.now();
      if (display.hudStart === 0) display.hudStart = now;
      const elapsed = now - display.hudStart;
      if (elapsed >= 500) {
        display.hudRate = Math.round((display.decodedFrames * 1000) / elapsed);
        display.decodedFrames = 0;
        display.hudStart = now;
      }
      setText('hudFps', display.hudRate === null ? '-- fps' : `${display.hudRate} fps`);
      const c = $('h264Canvas');
      if (c && c.width) setText('hudRes', `${c.width}×${c.height}`);
      if (rtt !== null) setText('hudRtt', `${rtt} ms`);
      showQuality(rtt, display.hudRate);
      if (hud) hud.classList.remove('hidden');
      return;
    }
    if (rtt === null && fps === null) return;
    if (hud) hud.classList.remove('hidden');
    setText('hudRtt', rtt === null ? '-- ms' : `${rtt} ms`);
    setText('hudFps', fps === null ? '-- fps' : `${fps} fps`);
    setText('hudRes', w && h ? `${w}×${h}` : '--');
    showQuality(rtt, fps);
  }

  // ---- start-up and teardown
  function readCode() {
    try {
      return new URL(window.location.href).searchParams.get('code') || '';
    } catch (_) {
      return '';
    }
  }

  async function connect() {
    const code = String(accessCode).trim();
    if (!isAccessCode(code)) {
      setStatus('访问码无效', 'err');
      return;
    }
    accessCode = code;
    manualClose = false;
    offerSent = false;
    signal.resetAttempts();
    hostOffline = false;
    clearJoinWait();
    setStatus('信令连接中', 'busy');
    try {
      iceServers = await fetchIceServers(false);
    } catch (e) {
      setStatus('连接失败', 'err');
      return;
    }
    if (manualClose) return;
    setStatus('信令连接中', 'busy');
    const probe = await checkRoomStatus(code);
    if (manualClose) return;
    lastProbeMessage = probe.ok ? '' : probe.message || '';
    if (!probe.ok) log(`房间预检未通过（仅参考，仍尝试建连）：${probe.reason} - ${lastProbeMessage}`);
    openWs();
  }

  function closeWindow() {
    disconnect();
    const win = window.shell && window.shell.window;
    const closing = win && typeof win.close === 'function' ? Promise.resolve().then(() => win.close()) : Promise.reject(new Error('窗口接口不可用'));
    closing.catch((e) => {
      const text = `关闭窗口失败：${errorText(e)}`;
      log(text);
      window.alert(text);
    });
  }

  function boot() {
    bindViewInput();
    bindSideUi();
    const disc = $('discBtn');
    if (disc) disc.addEventListener('click', closeWindow);
    const fold = $('hudFold');
    if (fold) {
      fold.addEventListener('click', () => {
        const hud = $('hud');
        if (!hud) return;
        const folded = hud.classList.toggle('folded');
        fold.textContent = folded ? '展开' : '折叠';
      });
    }
    window.addEventListener('pagehide', () => {
      manualClose = true;
      signal.stopTimers();
      clearJoinWait();
      signal.release();
      const p = pc;
      pc = null;
      if (p) U.closeQuietly(p, '关闭 P2P 失败');
      side.releaseClipboardWatch();
    });

    accessCode = readCode();
    if (!accessCode) {
      setStatus('缺少访问码', 'err');
      showPlaceholder('缺少访问码（请从主窗口连接）');
      return;
    }
    updateViewControls();
    setStatus('未连接', 'idle');
    invoke('store_get', { key: 'clipboardSync' })
      .then(
        (v) => {
          clipboardSync = readFlag(v, false);
          clip.setSync(clipboardSync);
        },
        () => {},
      )
      .finally(() => connect());
  }

  boot();
})();
