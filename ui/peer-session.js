// The connection code the host page and the viewer page share: the status badge, the signal
// lines of the file log, the ICE server list, the exchange of ICE candidates, the statistics
// readings of a peer connection and the side channels of one page. What differs between the
// pages (element, texts, what a report becomes) is passed in; each unit keeps the state of the
// one page that made it.

import { invoke } from './bridge.js';
import { addCandidates, fallbackIce, iceLifetimeMs, iceServersFromBody, onOpenOnce } from './session-utils.js';
import { createChat, createClipboard, createFiles, createVoice } from './side-channels.js';
import { fetchWithTimeout } from './timed-fetch.js';
import { errorText } from './values.js';

// Past this the public STUN entry serves: a start or a connect never waits longer for credentials.
export const ICE_FETCH_TIMEOUT_MS = 8000;

// The status badge: its text, and its class for the colour of `kind`.
export function setStatus(el, text, kind) {
  if (!el) return;
  el.textContent = text;
  el.className = `status is-${kind || 'idle'}`;
}

// Straight to the file log under "signal"; callers keep the access code out of `message`. A
// failed call is dropped: there is nowhere left to report it.
export function signalLog(level, message, call = invoke) {
  call('log_from_frontend', { level, module: 'signal', message }).catch(() => {});
}

// The ICE server list from the signaling service's credentials endpoint. Never rejects: any
// failure gives the public STUN entry of `stunHost`. Resolves {servers, kind, expiresAt}, kind
// as iceServersFromBody gives it except that a failure of any sort is "missing"; only real
// credentials expire.
// o: {base, stunHost, quiet (the status is left as it is), setStatus(text, kind),
//     log(text, kind), texts: {failed(why), http(status, body), got(count), missing, empty},
//     notice: {show(text), hide()} (the host's banner; missing and empty are its texts),
//     errorBody (read the body of a non-2xx answer for texts.http), fetchWithTimeout, now}
export async function fetchIceServers(o) {
  const fallback = fallbackIce(o.stunHost);
  const fetchTimed = o.fetchWithTimeout || fetchWithTimeout;
  const now = o.now || (() => Date.now());
  if (!o.quiet) o.setStatus('获取 TURN 凭证中', 'busy');
  let got = null;
  try {
    const res = await fetchTimed(`${o.base}/turn-credentials`, {}, ICE_FETCH_TIMEOUT_MS, {
      read: (r) => (r.ok || o.errorBody ? r.text() : ''),
    });
    if (res.ok) {
      got = iceServersFromBody(res.body, fallback);
      if (got.kind === 'bad-json') o.log(o.texts.failed(got.error), 'warn');
    } else {
      o.log(o.texts.http(res.status, res.body), 'warn');
    }
  } catch (e) {
    o.log(o.texts.failed(errorText(e)), 'warn');
  }
  const { servers, kind, answer } = got && got.kind !== 'bad-json' ? got : { servers: fallback.slice(), kind: 'missing', answer: null };
  if (o.notice) {
    if (kind === 'missing') o.notice.show(o.texts.missing);
    else if (kind === 'empty') o.notice.show(o.texts.empty);
    else o.notice.hide();
  }
  if (kind === 'ok') o.log(o.texts.got(servers.length), 'ok');
  return { servers, kind, expiresAt: kind === 'ok' ? now() + iceLifetimeMs(answer) : Infinity };
}

// The candidates of the page's current peer connection, both ways. A remote candidate that comes
// before the connection or its remote description waits, in arrival order, until flush() after
// setRemoteDescription. o: {current() (the page's peer connection or null), send(msg) (signaling),
// log(text, kind), addFailedText(why)}.
export function createIceExchange(o) {
  let queued = [];

  // Local candidates go to the peer while `p` is the current connection.
  function watch(p) {
    p.onicecandidate = (ev) => {
      if (p === o.current() && ev.candidate) o.send({ type: 'ice', candidate: ev.candidate.toJSON() });
    };
  }

  function onRemote(candidate) {
    if (!candidate) return;
    const p = o.current();
    if (!p || !p.remoteDescription) {
      queued.push(candidate);
      return;
    }
    p.addIceCandidate(candidate).catch((e) => o.log(o.addFailedText(errorText(e)), 'warn'));
  }

  async function flush(p) {
    const list = queued;
    queued = [];
    await addCandidates(p, list, (e) => o.log(`补加缓存 ICE 失败：${errorText(e)}`, 'warn'));
  }

  function clear() {
    queued = [];
  }

  return { watch, onRemote, flush, clear };
}

// Reads `p.getStats()` every `periodMs` from start(p) until stop(); a restart begins a new
// period. A tick reads nothing once `p` is no longer `current()` or while `wanted(p)` is false.
// A reading under way when stop() comes still reports. o: {periodMs, current(), wanted(p),
// onReport(report, p), onError(e), timers}.
export function createStatsPoller(o) {
  const timers = o.timers || globalThis;
  const wanted = o.wanted || (() => true);
  let timer = null;

  async function read(p) {
    if (!p || p !== o.current() || !wanted(p)) return;
    let report;
    try {
      report = await p.getStats();
    } catch (e) {
      o.onError(e);
      return;
    }
    o.onReport(report, p);
  }

  function stop() {
    if (timer !== null) timers.clearInterval(timer);
    timer = null;
  }

  function start(p) {
    stop();
    timer = timers.setInterval(() => read(p), o.periodMs);
  }

  return { start, stop, running: () => timer !== null };
}

export { onOpenOnce };

// Chat, file transfer, clipboard sync and voice of one page, with the page's chat and file
// channels. o: {$, invoke, saveDialog(options), mediaDevices(),
//   ids: {chatLog, chatInput, chatSend, chatError (optional), fileList, filePick, fileInput,
//         fileRow (row id prefix), voiceButton, audio},
//   controlOpen(), sendControl(msg) -> true when sent (clipboard copies for older peers; the
//   texts ride "chat"), transceiver(),
//   log(text, kind) (channel, clipboard and voice lines), report(kind, text) (chat and file
//   reports; a log line when absent), toast(text, ms) (viewer: clipboard and voice also toast),
//   voiceNotice: {show(text), hide(text)} (host: where a microphone failure shows),
//   chatNotReadyText, hostTexts, onChatReceived()}.
export function createSideChannels(o) {
  const line = (kind, text) => o.log(text, kind);
  const report = o.report || line;
  let chatDc = null;
  let fileDc = null;

  const chat = createChat({
    $: o.$,
    ids: { log: o.ids.chatLog, input: o.ids.chatInput, send: o.ids.chatSend, error: o.ids.chatError },
    channel: () => chatDc,
    report,
    notReadyText: o.chatNotReadyText,
    onReceived: o.onChatReceived,
    onOther: (msg) => {
      if (msg.type === 'clipboard') clip.applyChatClipboard(msg);
    },
  });
  const files = createFiles({
    $: o.$,
    ids: { list: o.ids.fileList, pick: o.ids.filePick, input: o.ids.fileInput },
    rowPrefix: o.ids.fileRow,
    channel: () => fileDc,
    report,
    hostTexts: o.hostTexts,
    invoke: o.invoke,
    saveDialog: o.saveDialog,
  });
  const clip = createClipboard({
    invoke: o.invoke,
    log: line,
    toast: o.toast,
    channelOpen: o.controlOpen,
    send: o.sendControl,
    channel: () => chatDc,
  });
  const mic = createVoice({
    $: o.$,
    button: o.ids.voiceButton,
    audio: o.ids.audio,
    transceiver: o.transceiver,
    log: line,
    toast: o.toast,
    notice: o.voiceNotice,
    mediaDevices: o.mediaDevices,
  });

  // Lines name the channel; a channel that closes is forgotten unless a newer one took its place.
  function wire(dc, name, onMessage, forget) {
    onOpenOnce(dc, () => o.log(`${name}通道已建立`, 'ok'));
    dc.onclose = () => {
      o.log(`${name}通道已关闭`, 'warn');
      forget(dc);
    };
    dc.onerror = () => o.log(`${name}通道出错`, 'err');
    dc.onmessage = onMessage;
  }

  function bindChat(dc) {
    chatDc = dc;
    wire(dc, '聊天', (ev) => chat.onChatMessage(ev), (old) => {
      if (chatDc === old) chatDc = null;
    });
  }

  function bindFile(dc) {
    fileDc = dc;
    dc.binaryType = 'arraybuffer';
    wire(dc, '文件', (ev) => files.onFileMessage(ev), (old) => {
      if (fileDc === old) fileDc = null;
    });
  }

  function bind() {
    chat.bind();
    files.bind();
    const b = o.$(o.ids.voiceButton);
    if (b) b.addEventListener('click', () => mic.toggleVoice());
  }

  // The connection is gone: its channels, transfers and clipboard watch with it. The microphone
  // is the page's to take down (mic.teardown), before the connection closes.
  function peerClosed() {
    chatDc = null;
    fileDc = null;
    files.reset();
    clip.syncClipboardWatch();
  }

  return { chat, files, clip, mic, bind, bindChat, bindFile, peerClosed };
}
