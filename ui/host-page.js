// The host role of the main window, put together: its units (panel, session, signaling, peer
// connection, approval, control channel, side channels, video, network self-check) made and
// wired here, the native side's events handed to them, and the page load. index.js reads the
// controller count the panel writes on the status badge and never calls in here.

import { hasBridge, hasEvents, invoke, listen } from './bridge.js';
import { SIGNALING_BASE, WS_ECHO_BASE } from './config.js';
import { createHostApproval } from './host-approval.js';
import { createHostControl } from './host-control.js';
import { createHostPanel } from './host-panel.js';
import { createHostPeer } from './host-peer.js';
import { createHostSession, createSessionState, sessionPhase } from './host-session.js';
import { createHostSide } from './host-side.js';
import { createHostSignaling } from './host-signaling.js';
import { createHostVideo } from './host-video.js';
import { createNetSelfCheck } from './net-selfcheck.js';
import { readFlag } from './values.js';

const $ = (id) => document.getElementById(id);

const state = createSessionState();
const panel = createHostPanel({ $ });
const { log, setStatus } = panel;
const notice = { show: panel.showNotice, hide: panel.hideNotice };
const selfCheck = createNetSelfCheck({ log, signalBase: SIGNALING_BASE, echoBase: WS_ECHO_BASE });
const approval = createHostApproval({
  $,
  log,
  setStatus,
  required: () => state.confirmOnConnect,
  bringForward: () => window.shell.window.show(),
});

// Units that call each other both ways name one another in arrow functions: those run only on
// events, once every unit exists.
const video = createHostVideo({
  $,
  log,
  currentPc: () => peer.current(),
  controlCount: () => control.count(),
  // The controller is invited to offer again, this time meeting the track.
  onTrackBuilt() {
    peer.dropTrackless();
    signaling.invite();
  },
});
const control = createHostControl({
  log,
  captureSize: () => video.captureSize(),
  onClipboard: (msg) => side.clip.applyRemoteClipboard(msg),
  onOpenChanged: () => side.clip.syncClipboardWatch(),
});
const side = createHostSide({ $, log, control, notice });
const peer = createHostPeer({
  log,
  setStatus,
  notice,
  setVoiceButton: panel.setVoiceButton,
  setControllers: panel.setControllers,
  send: (msg) => signaling.send(msg),
  approval,
  video,
  voice: { take: side.takeTransceiver, onRemoteAudio: side.onRemoteAudio, release: side.releaseVoice },
  channels: { control: control.bind, chat: side.bindChat, file: side.bindFile, h264: video.bindH264Channel },
  onClosed() {
    video.onPeerClosed();
    control.peerClosed();
    side.peerClosed();
  },
});
const signaling = createHostSignaling({
  log,
  setStatus,
  onError: panel.onError,
  resetUi: panel.resetUi,
  phase: () => sessionPhase(state),
  code: () => state.accessCode,
  selfCheck: (code) => selfCheck.probe(code),
  // The socket went: the connection with it, and the approval given for that connection.
  closePeer() {
    peer.close();
    approval.revoke();
    approval.cancel();
  },
  onOffer: (sdp) => peer.handleOffer(sdp),
  onIce: (candidate) => peer.onRemoteIce(candidate),
  onControllerLeft() {
    peer.close();
    control.sendKeyReset();
    // An approval was given for that controller, not for whoever comes next.
    approval.revoke();
    approval.cancel();
  },
});
const session = createHostSession({
  state,
  panel,
  video,
  peer,
  signaling,
  approval,
  clipboard: { setSync: side.setClipboardSync, release: () => side.clip.release() },
});
// For the page's console and tests: the names the two ends share.
window.__side = side.hooks;

// ---- events from the native side and the other windows
function listenAll() {
  if (!hasEvents()) return;
  const on = (name, handler) => listen(name, handler, () => log(`事件监听 ${name} 注册失败`, 'err'));
  on('service-paused', (e) => {
    if (readFlag(e.payload, false)) session.pause();
    else session.resume();
  });
  on('toggle-pause', (e) => {
    invoke('set_paused', { paused: readFlag(e.payload, false) }).catch((err) => console.warn('切换暂停失败', err));
  });
  on('single-instance-focus', () => log('已有实例在运行，已聚焦到主窗口'));
  on('fixedcode-changed', (e) => session.setFixedCode(readFlag(e.payload, false)));
  on('confirmconnect-changed', (e) => session.setConfirmOnConnect(readFlag(e.payload, false)));
  on('reset-code-request', () => session.resetFromSettings());
  on('capture-error', (e) => session.onCaptureError(e.payload));
  on('capture-stopped', () => session.onCaptureStopped());
  on('clipsync-changed', (e) => side.clipboardSettingChanged(readFlag(e.payload, false)));
  on('clipboard-changed', (e) => side.clip.sendClipboard(typeof e.payload === 'string' ? e.payload : ''));
  on('capture-perf', (e) => log(`[原生耗时分解] ${e.payload}`));
  on('capture-m1', (e) => log(`[M1] ${e.payload}`, 'warn'));
  for (const name of ['capture-first-frame', 'capture-h264-failed', 'capture-h264-ready']) {
    on(name, (e) => video.onCaptureEvent(name, e.payload));
  }
}

// ---- page load
function boot() {
  setStatus('未开始', 'idle');
  log(`被控端就绪，信令地址：${SIGNALING_BASE}`);
  video.probe();
  if (!hasBridge()) {
    log('未检测到桌面运行时：本页面必须在 Tessarin 程序内运行，普通浏览器无法抓取屏幕', 'err');
  }
  const share = $('shareBtn');
  if (share) share.addEventListener('click', () => session.start());
  const stop = $('stopBtn');
  if (stop) stop.addEventListener('click', () => session.stop());
  panel.resetUi();
  side.bindUi();
  listenAll();
  session.restoreSettings();
  window.addEventListener('pagehide', () => session.leavePage());
}

boot();
