// The viewer's side of chat, file transfer, clipboard sync and voice (the logic is shared with
// the host through peer-session.js): the viewer's elements and texts, the two drawers that
// share the right edge, the session buttons, and the clipboard events of the program.
import { createSideChannels } from './peer-session.js';
import { readFlag } from './values.js';

const SESSION_BUTTONS = ['chatToggleBtn', 'voiceToggleBtn', 'fileToggleBtn'];

// o: {$, invoke, listen, hasEvents (the page bridge's), log(text), toast(text, ms),
//     saveDialog(options), mediaDevices(), control: {isOpen(), send(msg)} (the control channel:
//     the clipboard watch follows it, and older peers read clipboard texts there), transceiver() (the audio transceiver of the peer connection)}
export function createViewerSide(o) {
  const { $, log } = o;
  // Chat and file reports and clipboard toasts show 2.5 s; voice gives its own 4 s.
  const toast = (text, ms) => o.toast(text, ms || 2500);
  const sides = createSideChannels({
    $,
    ids: {
      chatLog: 'rvChatLog', chatInput: 'rvChatInput', chatSend: 'rvChatSend',
      fileList: 'rvFileList', filePick: 'rvFilePickBtn', fileInput: 'rvFileInput', fileRow: 'rvFileRow-',
      voiceButton: 'voiceToggleBtn', audio: 'rvAudio',
    },
    invoke: o.invoke,
    saveDialog: o.saveDialog,
    mediaDevices: o.mediaDevices,
    controlOpen: () => o.control.isOpen(),
    sendControl: (msg) => o.control.send(msg),
    transceiver: o.transceiver,
    log,
    report: (_kind, text) => toast(text),
    toast,
    chatNotReadyText: '对方尚未连接，暂不能聊天',
    hostTexts: false,
  });
  const { chat, files, clip, mic } = sides;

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

  function bind() {
    sides.bind();
    const wire = (id, fn) => {
      const el = $(id);
      if (el) el.addEventListener('click', () => fn());
    };
    wire('chatToggleBtn', toggleChatPanel);
    wire('chatCloseBtn', () => toggleChatPanel(false));
    wire('fileToggleBtn', rvToggleFilePanel);
    wire('fileCloseBtn', () => rvToggleFilePanel(false));
    if (!o.hasEvents()) return;
    const on = (name, handler) => o.listen(name, handler, () => log(`事件监听 ${name} 注册失败`));
    on('clipsync-changed', (e) => {
      clip.setSync(readFlag(e.payload, false));
      clip.syncClipboardWatch();
    });
    on('clipboard-changed', (e) => clip.sendClipboard(typeof e.payload === 'string' ? e.payload : ''));
  }

  // The peer connection is up: its side channels can be used.
  function enableButtons() {
    for (const id of SESSION_BUTTONS) {
      const b = $(id);
      if (b) b.disabled = false;
    }
  }

  return {
    bind,
    enableButtons,
    bindChat: sides.bindChat,
    bindFile: sides.bindFile,
    peerClosed: sides.peerClosed,
    // The stored "clipboardSync" setting, read at start-up.
    setSync: (flag) => clip.setSync(flag),
    syncClipboardWatch: () => clip.syncClipboardWatch(),
    releaseClipboardWatch: () => clip.release(),
    applyRemoteClipboard: (msg) => clip.applyRemoteClipboard(msg),
    onRemoteAudio: (ev) => mic.onRemoteAudio(ev),
    // The connection is going: the microphone with it, and its button until the next one.
    stopVoice() {
      mic.teardown();
      const b = $('voiceToggleBtn');
      if (b) b.disabled = true;
    },
    // For the page's console and tests: the names the two ends share.
    hooks: {
      sendChat: chat.sendChat,
      appendChat: chat.appendChat,
      rvOnFileMessage: files.onFileMessage,
      files,
      clip,
      mic,
      toggleChatPanel,
      rvToggleFilePanel,
    },
  };
}
