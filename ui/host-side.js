// The host's side channels: chat with the unread badge on the chat page's menu entry, file
// transfer, clipboard sync, and voice on the controller's audio transceiver. The
// logic is the viewer's too (peer-session.js, side-channels.js); what is the host's own is here.

import { invoke } from './bridge.js';
import * as PS from './peer-session.js';
import * as SIDE from './side-channels.js';
import { errorText } from './values.js';

// o: {$(id), log(text, kind), control: {isOpen(), send(msg) -> true when sent} (the clipboard
//   watch follows "control", and older peers read clipboard texts there)}
// o.notice: {show(text), hide(text)}, the panel's banner.
export function createHostSide(o) {
  const { $, log } = o;
  let chatUnread = 0;
  let voiceTransceiver = null;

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

  const sides = PS.createSideChannels({
    $,
    ids: {
      chatLog: 'chatLog',
      chatInput: 'chatInput',
      chatSend: 'chatSend',
      chatError: 'chatError',
      fileList: 'fileList',
      filePick: 'filePickBtn',
      fileInput: 'fileInput',
      fileRow: 'fileRow-',
      voiceButton: 'voiceToggleBtn',
      audio: 'hostAudio',
    },
    invoke,
    saveDialog: (options) => window.shell.dialog.save(options),
    mediaDevices: () => navigator.mediaDevices,
    controlOpen: () => o.control.isOpen(),
    sendControl: (msg) => o.control.send(msg),
    transceiver: () => voiceTransceiver,
    // A microphone that cannot be opened shows in the banner (the log panel may be folded).
    voiceNotice: o.notice,
    // Reports of chat and files stay log lines; a failed chat send shows on the chat page too.
    log,
    chatNotReadyText: '聊天发送失败：对端尚未连接或聊天通道未就绪',
    hostTexts: true,
    onChatReceived: notifyChatUnread,
  });
  const { chat, files, clip, mic } = sides;

  function bindUi() {
    sides.bind();
    const nav = document.querySelector('.nav-item[data-page="chat"]');
    if (nav) nav.addEventListener('click', clearChatUnread);
  }

  // Before the answer: the controller's audio transceiver carries our microphone as well.
  function takeTransceiver(p) {
    voiceTransceiver = null;
    const tr = p.getTransceivers().find((t) => t.receiver && t.receiver.track && t.receiver.track.kind === 'audio');
    if (!tr) return;
    try {
      tr.direction = 'sendrecv';
      voiceTransceiver = tr;
    } catch (e) {
      log(`语音通道设置失败：${errorText(e)}`, 'warn');
    }
  }

  return {
    bindUi,
    bindChat: sides.bindChat,
    bindFile: sides.bindFile,
    takeTransceiver,
    onRemoteAudio: (ev) => mic.onRemoteAudio(ev),
    // Before the connection closes: the microphone and its transceiver.
    releaseVoice() {
      mic.teardown();
      voiceTransceiver = null;
    },
    // After it closed: its chat and file channels, transfers and the clipboard watch.
    peerClosed: sides.peerClosed,
    clip,
    // The stored setting at page load.
    setClipboardSync(on) {
      clip.setSync(on);
      clip.syncClipboardWatch();
    },
    // The setting changed in the settings window.
    clipboardSettingChanged(on) {
      clip.setSync(on);
      log(`已${on ? '开启' : '关闭'}「剪贴板同步」`);
      clip.syncClipboardWatch();
    },
    // window.__side: the names the two ends share, for the page's console and tests.
    hooks: {
      sendChat: chat.sendChat,
      appendChat: chat.appendChat,
      onFileMessage: files.onFileMessage,
      files,
      clip,
      mic,
      notifyChatUnread,
      clearChatUnread,
    },
  };
}
