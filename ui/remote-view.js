// Viewer window: one controller session with the host named by the "code" query parameter. This
// entry makes the window's units and wires them together, and owns what they share: whether a
// picture is live (the view buttons and control mode need one).
import { hasEvents, invoke, listen } from './bridge.js';
import { CAPTURE_OPTIONS, SIGNALING_BASE, STUN_HOST } from './config.js';
import { readFlag } from './values.js';
import { createViewerControl } from './viewer-control.js';
import { createViewerDisplay } from './viewer-display.js';
import { createViewerHud } from './viewer-hud.js';
import { createViewerNotices } from './viewer-notices.js';
import { createViewerPeer } from './viewer-peer.js';
import { createViewerSide } from './viewer-side.js';
import { createViewerSignaling } from './viewer-signaling.js';
import { createViewerWindow } from './viewer-window.js';

const VIEW_BUTTONS = ['modeBtn', 'fsBtn', 'pinBtn', 'shotBtn'];
const $ = (id) => document.getElementById(id);

let live = false;

const notices = createViewerNotices({ $, invoke });
const { log, setStatus, toast } = notices;

function setLive(on) {
  live = on;
  for (const id of VIEW_BUTTONS) {
    const b = $(id);
    if (b) b.disabled = !on;
  }
  if (!on) control.reset();
}

const display = createViewerDisplay({
  $,
  log,
  toast,
  fps: CAPTURE_OPTIONS.fps,
  onPicture() {
    notices.hidePlaceholder();
    setStatus('已连接', 'ok');
    setLive(true);
  },
});

const control = createViewerControl({
  $,
  log,
  surface: { active: display.activeSurface, isTarget: display.isSurfaceTarget, pointerAt: display.pointerAt },
  isLive: () => live,
  onChannelChange: () => side.syncClipboardWatch(),
  onClipboard: (msg) => side.applyRemoteClipboard(msg),
});

const hud = createViewerHud({ $, current: () => peer.current(), canvasReading: display.canvasReading });

const side = createViewerSide({
  $,
  invoke,
  listen,
  hasEvents,
  log,
  toast,
  saveDialog: (options) => window.shell.dialog.save(options),
  mediaDevices: () => navigator.mediaDevices,
  control: { isOpen: control.isOpen, send: control.send },
  transceiver: () => peer.transceiver(),
});
// For the page's console and tests: the names the two ends share.
window.__side = side.hooks;

const peer = createViewerPeer({
  signalBase: SIGNALING_BASE,
  stunHost: STUN_HOST,
  log,
  setStatus,
  toast,
  isLive: () => live,
  setLive,
  send: (msg) => signaling.send(msg),
  signalOpen: () => signaling.isOpen(),
  hostOffline: () => signaling.hostOffline(),
  onCreated(channels) {
    control.attach(channels.control);
    side.bindChat(channels.chat);
    side.bindFile(channels.file);
    display.bindH264(channels.h264);
    display.reset();
  },
  onVideo: (stream, receiver) => display.showVideo(stream, receiver),
  onRemoteAudio: (ev) => side.onRemoteAudio(ev),
  onConnected(p) {
    signaling.clearJoinWait();
    setStatus('已连接', 'ok');
    setLive(true);
    hud.start(p);
    side.enableButtons();
  },
  // The microphone goes before the connection it sends on.
  onClosing() {
    hud.stop();
    control.stopKeepalive();
    signaling.clearJoinWait();
    side.stopVoice();
  },
  onClosed() {
    setLive(false);
    control.detach();
    side.peerClosed();
  },
});

const signaling = createViewerSignaling({
  base: SIGNALING_BASE,
  log,
  setStatus,
  toast,
  showPlaceholder: notices.showPlaceholder,
  clearPicture: display.clearPicture,
  setLive,
  peer,
});

const windowButtons = createViewerWindow({
  $,
  log,
  setStatus,
  invoke,
  message: notices.message,
  shellWindow: () => (window.shell && window.shell.window) || null,
  isLive: () => live,
  accessCode: signaling.accessCode,
  activeSurface: display.activeSurface,
  disconnect: signaling.disconnect,
});

function readCode() {
  try {
    return new URL(window.location.href).searchParams.get('code') || '';
  } catch (_) {
    return '';
  }
}

function boot() {
  control.bind();
  windowButtons.bind();
  side.bind();
  hud.bind();
  window.addEventListener('pagehide', () => {
    signaling.leave();
    peer.abandon();
    side.releaseClipboardWatch();
  });

  const code = readCode();
  if (!code) {
    setStatus('缺少访问码', 'err');
    notices.showPlaceholder('缺少访问码（请从主窗口连接）');
    return;
  }
  setLive(false);
  setStatus('未连接', 'idle');
  invoke('store_get', { key: 'clipboardSync' })
    .then(
      (v) => side.setSync(readFlag(v, false)),
      () => {},
    )
    .finally(() => signaling.connect(code));
}

boot();
