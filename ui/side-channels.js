// Chat, file transfer, clipboard sync and voice between the two ends. The host page and the
// viewer page drive the same logic; what differs (element ids, whether a report is a toast or a
// log line, the texts that name a file) is passed in. The pure part at the top has no DOM and no
// network, so node's test runner imports it as it is.

import { CLIPBOARD_MAX_BYTES } from './config.js';
import { errorText } from './values.js';

const FILE_LIMIT = 1024 * 1024 * 1024;
const FILE_CHUNK = 16384;
const SEND_HIGH_WATER = 1024 * 1024;
const SEND_WAIT_MS = 1000;
const CHAT_MAX_CHARS = 2000;
// The receiver joins the payloads queued behind a running write into one call of at most this
// many bytes: one bridge call per 16 KiB chunk spends its time in the calls, not the disk.
const WRITE_BATCH_BYTES = 256 * 1024;
const WRITES_IN_FLIGHT = 2;
const FALLBACK_NAME = 'file';
const READ_BLOCK = 64 * FILE_CHUNK;

// "f", the time in ms in base 36, then up to four base-36 digits of a random fraction.
function transferId(nowMs, fraction) {
  return `f${Math.floor(nowMs).toString(36)}${fraction.toString(36).slice(2, 6)}`;
}

function formatBytes(n) {
  const size = Number(n) || 0;
  if (size <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  const i = Math.min(4, Math.max(0, Math.floor(Math.log(size) / Math.log(1024))));
  const v = size / 1024 ** i;
  return `${i === 0 ? v.toFixed(0) : v.toFixed(1)} ${units[i]}`;
}

function utf8Length(text) {
  let n = 0;
  const s = String(text);
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i += 1;
    } else n += 3;
  }
  return n;
}

// A bare file name from the peer's offer: no folder part, no control characters, never "."
// or ".." or empty, so it can only name a file in the folder the dialog opens in.
function bareFileName(name) {
  const s = String(name === undefined || name === null ? '' : name);
  const last = s.split(/[\\/]/).pop();
  // eslint-disable-next-line no-control-regex
  const clean = last.replace(/[\u0000-\u001f\u007f-\u009f]/g, '').trim();
  if (clean === '' || clean === '.' || clean === '..') return FALLBACK_NAME;
  return clean;
}

// The number shown on the unread badge.
const unreadText = (n) => (n > 99 ? '99+' : String(n));

// FileChunk: the sequence number as 4 little-endian bytes, then the payload; built in `into`
// (a buffer of at least 4 + the payload's bytes, reused by the caller) when given.
function buildChunk(seq, payload, into = null) {
  const out = into ? into.subarray(0, 4 + payload.byteLength) : new Uint8Array(4 + payload.byteLength);
  new DataView(out.buffer, out.byteOffset, 4).setUint32(0, seq >>> 0, true);
  out.set(payload instanceof Uint8Array ? payload : new Uint8Array(payload), 4);
  return out;
}

// The sequence number and the payload, or null when shorter than its header. The payload is a
// view of the message's own bytes, not a copy: a copy per 16 KiB message doubled the receiver's
// garbage. Whoever keeps it past the message's handler copies it (the batch writer does).
function parseChunk(data) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (bytes.byteLength < 4) return null;
  const seq = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0, true);
  return { seq, payload: bytes.subarray(4) };
}

// Standard Base64 of `bytes`: how file pieces go to save_file_chunk. The bridge would carry a
// Uint8Array as a JSON array of numbers, about four characters and one parsed value per byte.
// Encoded into one reused buffer of ASCII and decoded to text in one step: going through a
// binary string and btoa() made three more copies of every piece, all of them garbage.
const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const B64_CODES = Uint8Array.from(B64, (c) => c.charCodeAt(0));
let b64Out = new Uint8Array(0);
let asciiDecoder = null;
function toBase64(bytes) {
  const n = bytes.length;
  const size = Math.ceil(n / 3) * 4;
  if (b64Out.length < size) b64Out = new Uint8Array(size);
  const out = b64Out;
  const t = B64_CODES;
  let o = 0;
  let i = 0;
  for (const whole = n - (n % 3); i < whole; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o] = t[v >>> 18];
    out[o + 1] = t[(v >>> 12) & 63];
    out[o + 2] = t[(v >>> 6) & 63];
    out[o + 3] = t[v & 63];
    o += 4;
  }
  if (i < n) {
    const v = (bytes[i] << 16) | (i + 1 < n ? bytes[i + 1] << 8 : 0);
    out[o] = t[v >>> 18];
    out[o + 1] = t[(v >>> 12) & 63];
    out[o + 2] = i + 1 < n ? t[(v >>> 6) & 63] : 61;
    out[o + 3] = 61;
    o += 4;
  }
  if (!asciiDecoder) asciiDecoder = new TextDecoder('latin1');
  return asciiDecoder.decode(out.subarray(0, o));
}

// The receiver's writes of one transfer: payloads are copied, as they arrive, into batches of
// at most `batchBytes` that are written in arrival order with up to `inFlight` calls of
// `write(base64, truncate)` handed over at once (the page prepares the next batch while the
// native side writes the last; the bridge delivers in order and the native side runs the calls
// one after the other). A batch is Base64 text as soon as it is handed over, so its buffer
// serves the next one: the bytes waiting are at most the batches a slow disk leaves queued.
// onWritten(bytes) after each write; onFailed(error) once, after which nothing more is written.
function createBatchWriter({ write, onWritten = () => {}, onFailed = () => {}, batchBytes = WRITE_BATCH_BYTES, inFlight = WRITES_IN_FLIGHT }) {
  const full = []; // filled batches waiting for a call, oldest first
  const spare = []; // batch buffers to fill again
  let fill = null; // the batch being filled
  let filled = 0;
  let running = 0;
  let started = false;
  let stopped = false;
  let waiters = [];

  const buffer = () => spare.pop() || new Uint8Array(batchBytes);
  const isIdle = () => running === 0 && (stopped || (full.length === 0 && filled === 0));

  function settle() {
    if (!isIdle()) return;
    const w = waiters;
    waiters = [];
    for (const f of w) f();
  }

  function pump() {
    while (!stopped && running < inFlight && (full.length || filled)) {
      let batch;
      let bytes;
      if (full.length) {
        batch = full.shift();
        bytes = batchBytes;
      } else {
        batch = fill;
        bytes = filled;
        fill = null;
        filled = 0;
      }
      const text = toBase64(batch.subarray(0, bytes));
      if (spare.length < inFlight) spare.push(batch);
      const truncate = !started;
      started = true;
      running += 1;
      let p;
      try {
        p = Promise.resolve(write(text, truncate));
      } catch (e) {
        p = Promise.reject(e);
      }
      p.then(
        () => {
          if (!stopped) onWritten(bytes);
        },
        (e) => {
          if (stopped) return;
          stop();
          onFailed(e);
        },
      ).finally(() => {
        running -= 1;
        pump();
        settle();
      });
    }
    settle();
  }

  // Copies `bytes` behind what is queued; the caller's buffer is free again on return.
  function push(bytes) {
    if (stopped) return;
    let at = 0;
    while (at < bytes.length) {
      if (!fill) fill = buffer();
      const n = Math.min(batchBytes - filled, bytes.length - at);
      fill.set(at === 0 && n === bytes.length ? bytes : bytes.subarray(at, at + n), filled);
      filled += n;
      at += n;
      if (filled === batchBytes) {
        full.push(fill);
        fill = null;
        filled = 0;
      }
    }
    pump();
  }

  // Drops whatever is queued; calls already handed over still end.
  function stop() {
    stopped = true;
    full.length = 0;
    spare.length = 0;
    fill = null;
    filled = 0;
    settle();
  }

  // Resolves once nothing is queued or being written (or, stopped, once no call runs).
  function idle() {
    if (isIdle()) return Promise.resolve();
    return new Promise((resolve) => waiters.push(resolve));
  }

  return { push, stop, idle, started: () => started };
}

// The [start, end) byte ranges of the chunks of a file of `size` bytes.
function chunkRanges(size) {
  const out = [];
  for (let at = 0; at < size; at += FILE_CHUNK) out.push([at, Math.min(size, at + FILE_CHUNK)]);
  return out;
}

// Why a received chunk cannot belong to the transfer (the next one expected is `expected`,
// `received` bytes came before it, `size` were offered), or null when it fits.
function chunkFault(expected, received, size, seq, length) {
  if (seq !== expected) return `分片序号错误（应为 ${expected}，收到 ${seq}）`;
  if (received + length > size) return `数据超过对方声明的大小（${size} 字节）`;
  return null;
}

const withinLimit = (size) => typeof size === 'number' && Number.isFinite(size) && size >= 0 && size <= FILE_LIMIT;

// Resolves true once everything handed to the channel has left it, false when the channel
// closed first: only then is a file reported as sent, or a clipboard text taken as delivered.
// A "low" event that finds bytes still waiting (one queued before the threshold was lowered, or
// bytes sent since) is not the end: the buffer reaching nothing fires another.
function flushed(dc) {
  if (dc.readyState !== 'open') return Promise.resolve(false);
  if (dc.bufferedAmount === 0) return Promise.resolve(true);
  return new Promise((resolve) => {
    const finish = (ok) => {
      dc.removeEventListener('bufferedamountlow', low);
      dc.removeEventListener('close', closed);
      resolve(ok);
    };
    const low = () => {
      if (dc.bufferedAmount === 0) finish(true);
    };
    const closed = () => finish(false);
    dc.bufferedAmountLowThreshold = 0;
    dc.addEventListener('bufferedamountlow', low);
    dc.addEventListener('close', closed);
  });
}

// ---- the page part

// Chat on the "chat" channel. o: {$, ids: {log, input, send, error (where a failed send is
// shown beside the input; optional)}, channel(), report(kind, text), notReadyText, onReceived()
// (host: count unread), onOther(msg) (the channel's other messages: clipboard texts)}.
function createChat(o) {
  function appendChat(text, self) {
    const log = o.$(o.ids.log);
    if (!log) return;
    const row = document.createElement('div');
    row.className = `chat-row ${self ? 'is-self' : 'is-them'}`;
    const bubble = document.createElement('div');
    bubble.className = 'chat-bubble';
    bubble.textContent = String(text);
    row.appendChild(bubble);
    log.appendChild(row);
    log.scrollTop = log.scrollHeight;
  }

  function showError(text) {
    const el = o.ids.error ? o.$(o.ids.error) : null;
    if (!el) return;
    el.textContent = text;
    el.classList.toggle('hidden', !text);
  }

  function fail(kind, text) {
    o.report(kind, text);
    showError(text);
  }

  function sendChat() {
    const input = o.$(o.ids.input);
    if (!input) return;
    const text = input.value.trim();
    if (!text) return;
    const dc = o.channel();
    if (!dc || dc.readyState !== 'open') {
      fail('warn', o.notReadyText);
      return;
    }
    try {
      dc.send(JSON.stringify({ type: 'chat', text, ts: Date.now() }));
    } catch (e) {
      fail('err', `聊天发送失败：${errorText(e)}`);
      return;
    }
    showError('');
    appendChat(text, true);
    input.value = '';
  }

  function onChatMessage(ev) {
    if (typeof ev.data !== 'string') return;
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch (_) {
      return;
    }
    if (msg && msg.type !== 'chat' && o.onOther) o.onOther(msg);
    if (!msg || msg.type !== 'chat' || typeof msg.text !== 'string') return;
    appendChat(msg.text, false);
    if (o.onReceived) o.onReceived();
  }

  function bind() {
    const input = o.$(o.ids.input);
    if (input) {
      input.maxLength = CHAT_MAX_CHARS;
      input.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter' && !ev.isComposing) {
          ev.preventDefault();
          sendChat();
        }
      });
    }
    const send = o.$(o.ids.send);
    if (send) send.addEventListener('click', () => sendChat());
  }

  return { appendChat, sendChat, onChatMessage, bind };
}

// File transfer on the "file" channel, both directions at once. o: {$, ids: {list, pick,
// input}, rowPrefix, channel(), report(kind, text) (viewer: toast; host: log line),
// hostTexts (the host's reports name the file), invoke(name, args), saveDialog(options),
// now(), random(), setTimer(fn, ms), clearTimer(id)}.
function createFiles(o) {
  let active = null; // {id, name, size, file, seq, sent, ending}
  const incoming = new Map(); // id -> {name, size, path, received, expected, queue, failed, written}
  // Offers whose save dialog is open: id -> {ended}. A cancel or a teardown meanwhile ends the
  // row at once; the dialog's answer then changes nothing.
  const offers = new Map();
  let current = null;
  let nextRow = 0;
  const named = (text, name) => (o.hostTexts ? `${text}：${name}` : text);
  const timer = (fn, ms) => (o.setTimer || setTimeout)(fn, ms);
  const untimer = (id) => (o.clearTimer || clearTimeout)(id);

  function rowId(id) {
    return `${o.rowPrefix}${id}`;
  }

  function addFileRow(id, name, size, status) {
    const list = o.$(o.ids.list);
    if (!list) return;
    let row = document.getElementById(rowId(id));
    if (row) return;
    row = document.createElement('div');
    row.className = 'file-row';
    row.id = rowId(id);
    row.dataset.order = String(nextRow++);
    const nm = document.createElement('div');
    nm.className = 'file-name';
    nm.textContent = name;
    nm.title = name;
    const sz = document.createElement('div');
    sz.className = 'file-size';
    sz.textContent = formatBytes(size);
    const bar = document.createElement('div');
    bar.className = 'file-bar';
    const fill = document.createElement('div');
    fill.className = 'file-bar-fill';
    fill.style.width = '0%';
    bar.appendChild(fill);
    const st = document.createElement('div');
    st.className = 'file-status';
    st.textContent = status;
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'btn file-cancel';
    cancel.textContent = '取消';
    cancel.addEventListener('click', () => cancelTransfer(id));
    row.append(nm, sz, bar, st, cancel);
    list.appendChild(row);
  }

  function updateFileProgress(id, fraction) {
    const row = document.getElementById(rowId(id));
    if (!row) return;
    const pct = Math.max(0, Math.min(100, (Number(fraction) || 0) * 100));
    row.querySelector('.file-bar-fill').style.width = `${pct}%`;
  }

  function updateFileStatus(id, text) {
    const row = document.getElementById(rowId(id));
    if (row) row.querySelector('.file-status').textContent = text;
  }

  function dropCancel(id) {
    const row = document.getElementById(rowId(id));
    const cancel = row && row.querySelector('.file-cancel');
    if (cancel) cancel.remove();
  }

  // The row's last status: nothing is left to cancel.
  function endRow(id, text) {
    updateFileStatus(id, text);
    dropCancel(id);
  }

  function setFileSendEnabled(on) {
    const b = o.$(o.ids.pick);
    if (b) b.disabled = !on;
  }

  function sendText(msg) {
    const dc = o.channel();
    if (!dc || dc.readyState !== 'open') return false;
    try {
      dc.send(JSON.stringify(msg));
      return true;
    } catch (_) {
      return false;
    }
  }

  // ---- sending
  function pickAndSendFile() {
    if (active) {
      o.report('warn', '已有文件传输进行中，请等待完成');
      return;
    }
    const input = o.$(o.ids.input);
    if (input) input.click();
  }

  function onInputChange() {
    const input = o.$(o.ids.input);
    if (!input || !input.files || !input.files[0]) return;
    const file = input.files[0];
    input.value = '';
    sendFile(file);
  }

  function sendFile(file) {
    const dc = o.channel();
    if (!dc || dc.readyState !== 'open') {
      o.report('warn', '对端未连接，无法发送文件');
      return null;
    }
    if (file.size > FILE_LIMIT) {
      o.report('warn', named('文件超过 1GB 上限，未发送', file.name));
      return null;
    }
    const id = transferId(o.now ? o.now() : Date.now(), o.random ? o.random() : Math.random());
    const t = { id, name: file.name, size: file.size, file, seq: 0, sent: 0 };
    active = t;
    addFileRow(id, file.name, file.size, '发送中');
    updateFileProgress(id, 0);
    setFileSendEnabled(false);
    try {
      dc.send(JSON.stringify({ type: 'file-meta', id, name: file.name, size: file.size, mime: file.type || '' }));
    } catch (e) {
      o.report('err', `发送文件元数据失败：${errorText(e)}`);
      endRow(id, `发送失败：${errorText(e)}`);
      if (active === t) active = null;
      setFileSendEnabled(true);
      return null;
    }
    return id;
  }

  // Resolves when the channel's buffer falls to its low-water mark, or after the cap.
  function drained(dc) {
    return new Promise((resolve) => {
      let done = false;
      const finish = () => {
        if (done) return;
        done = true;
        untimer(t);
        dc.removeEventListener('bufferedamountlow', finish);
        dc.removeEventListener('close', finish);
        resolve();
      };
      const t = timer(finish, SEND_WAIT_MS);
      dc.addEventListener('bufferedamountlow', finish);
      dc.addEventListener('close', finish);
    });
  }

  async function startSendChunks(t) {
    const dc = o.channel();
    try {
      if (!dc) throw new Error('文件通道已关闭');
      dc.bufferedAmountLowThreshold = SEND_HIGH_WATER;
      // The file is read a block at a time: each read of a picked file is a round trip to the
      // browser, which at 16 KiB a read costs more time than the channel does. The next block
      // is read while this one is sent, so the channel never waits for the disk.
      const read = (at) => {
        const p = t.file.slice(at, Math.min(t.size, at + READ_BLOCK)).arrayBuffer();
        p.catch(() => {}); // a read left behind by a cancel is never awaited
        return { at, p };
      };
      let next = read(0);
      let block = null;
      let blockAt = 0;
      // One frame for every chunk: send() copies the bytes it is given, and a fresh buffer per
      // chunk is garbage the collector reclaims only in bulk (resident size during a transfer).
      const frame = new Uint8Array(4 + FILE_CHUNK);
      while (t.seq * FILE_CHUNK < t.size) {
        if (active !== t) return;
        const start = t.seq * FILE_CHUNK;
        const end = Math.min(t.size, start + FILE_CHUNK);
        if (!block || end > blockAt + block.length) {
          if (next.at !== start) throw new Error('文件读取不完整');
          block = null;
          block = new Uint8Array(await next.p);
          blockAt = start;
          if (active !== t) return;
          if (block.length < end - start) throw new Error('文件读取不完整');
          if (start + block.length < t.size) next = read(start + block.length);
        }
        const chunk = buildChunk(t.seq, block.subarray(start - blockAt, end - blockAt), frame);
        if (dc.bufferedAmount > SEND_HIGH_WATER) {
          await drained(dc);
          if (active !== t) return;
        }
        dc.send(chunk);
        t.seq += 1;
        t.sent = end;
        updateFileProgress(t.id, t.size ? t.sent / t.size : 1);
      }
      if (active !== t) return;
      dc.send(JSON.stringify({ type: 'file-end', id: t.id }));
      // The receiver finishes what it was sent; a cancel now would only be a false word.
      t.ending = true;
      dropCancel(t.id);
      if (!(await flushed(dc))) {
        if (active === t) endRow(t.id, '发送失败：文件通道已关闭');
        return;
      }
      if (active !== t) return;
      updateFileProgress(t.id, 1);
      endRow(t.id, '已发送 ✓');
    } catch (e) {
      // A send on a channel that went meanwhile throws the engine's words for it.
      const gone = dc && dc.readyState !== 'open';
      if (active === t) endRow(t.id, `发送失败：${gone ? '文件通道已关闭' : errorText(e)}`);
    } finally {
      if (active === t) {
        active = null;
        setFileSendEnabled(true);
      }
    }
  }

  function onSendRejected(id) {
    if (!active || active.id !== id) return;
    active = null;
    endRow(id, '对方已拒绝');
    setFileSendEnabled(true);
  }

  // ---- receiving
  async function onFileMeta(msg) {
    const id = String(msg.id);
    const name = bareFileName(msg.name);
    const size = Number(msg.size);
    if (!withinLimit(size)) {
      sendText({ type: 'file-reject', id });
      o.report('warn', named('对方文件超过 1GB 上限，已拒绝', name));
      return;
    }
    addFileRow(id, name, size, '等待接收');
    const offer = { ended: false };
    offers.set(id, offer);
    let path = null;
    try {
      path = await o.saveDialog({ title: '保存接收到的文件', defaultPath: name, filters: [{ name: 'All Files', extensions: ['*'] }] });
    } catch (_) {
      path = null;
    }
    if (offers.get(id) === offer) offers.delete(id);
    if (offer.ended) return;
    if (!path) {
      sendText({ type: 'file-reject', id });
      endRow(id, '已取消');
      return;
    }
    const rec = { id, name, size, path: String(path), received: 0, expected: 0, queued: 0, failed: false, written: false, writer: null };
    rec.writer = createBatchWriter({
      write: (data, truncate) => o.invoke('save_file_chunk', { path: rec.path, data, truncate }),
      onWritten: (bytes) => {
        rec.written = true;
        rec.received += bytes;
        if (incoming.get(rec.id) === rec) updateFileProgress(rec.id, rec.size ? rec.received / rec.size : 1);
      },
      onFailed: (e) => {
        if (rec.failed) return;
        rec.failed = true;
        if (incoming.get(rec.id) === rec) updateFileStatus(rec.id, `写入失败：${errorText(e)}`);
      },
    });
    incoming.set(id, rec);
    current = id;
    updateFileStatus(id, '接收中');
    if (!sendText({ type: 'file-accept', id })) {
      // The sender never hears of the path: nothing will come.
      endIncoming(rec, '接收失败：文件通道已关闭');
    }
  }

  // A transfer that ends without its whole file: what is queued is dropped, the row says why,
  // and once the writes already handed over are done the file is emptied, so that what the
  // chosen name holds never passes for the sender's file.
  function endIncoming(rec, text) {
    rec.writer.stop();
    incoming.delete(rec.id);
    if (current === rec.id) current = null;
    endRow(rec.id, text);
    return rec.writer.idle().then(async () => {
      if (!rec.writer.started()) return; // the file was never opened
      try {
        await o.invoke('save_file_chunk', { path: rec.path, data: '', truncate: true });
      } catch (e) {
        updateFileStatus(rec.id, `${text}（未完成的文件未能清空：${errorText(e)}）`);
      }
    });
  }

  function failIncoming(rec, cause) {
    rec.failed = true;
    sendText({ type: 'file-cancel', id: rec.id });
    endIncoming(rec, `接收失败：${cause}`);
  }

  function onFileChunk(data) {
    if (current === null) return;
    const rec = incoming.get(current);
    if (!rec || rec.failed) return;
    const chunk = parseChunk(data);
    if (!chunk) {
      failIncoming(rec, '分片不完整');
      return;
    }
    const fault = chunkFault(rec.expected, rec.queued, rec.size, chunk.seq, chunk.payload.byteLength);
    if (fault) {
      failIncoming(rec, fault);
      return;
    }
    rec.expected += 1;
    rec.queued += chunk.payload.byteLength;
    rec.writer.push(chunk.payload);
  }

  // Runs `fn` after the writes queued for `id` (at once when it has no record).
  function afterWrites(id, fn) {
    const rec = incoming.get(id);
    if (!rec) return fn();
    return rec.writer.idle().then(() => fn(rec));
  }

  function onRecvEnd(id) {
    return afterWrites(id, async (rec) => {
      if (!rec || incoming.get(id) !== rec) return;
      if (!rec.failed && !rec.written && rec.received === rec.size) {
        // Nothing was written (a file of no bytes): the file still has to exist.
        try {
          await o.invoke('save_file_chunk', { path: rec.path, data: '', truncate: true });
          rec.written = true;
        } catch (e) {
          rec.failed = true;
          updateFileStatus(id, `写入失败：${errorText(e)}`);
        }
      }
      if (incoming.get(id) !== rec) return;
      if (rec.failed) endIncoming(rec, '接收失败（写盘异常）');
      else if (rec.received !== rec.size) endIncoming(rec, '接收异常（大小不符）');
      else {
        incoming.delete(id);
        if (current === id) current = null;
        updateFileProgress(id, 1);
        endRow(id, '已接收 ✓');
      }
    });
  }

  function onRecvCancel(id) {
    const offer = offers.get(id);
    if (offer) {
      offer.ended = true;
      offers.delete(id);
      endRow(id, '对方已取消');
      return Promise.resolve();
    }
    const rec = incoming.get(id);
    return rec ? endIncoming(rec, '对方已取消') : Promise.resolve();
  }

  function onFileMessage(ev) {
    if (typeof ev.data !== 'string') {
      onFileChunk(ev.data);
      return;
    }
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch (_) {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const id = msg.id === undefined ? '' : String(msg.id);
    switch (msg.type) {
      case 'file-meta':
        onFileMeta(msg);
        break;
      case 'file-accept':
        if (active && active.id === id) startSendChunks(active);
        break;
      case 'file-reject':
        onSendRejected(id);
        break;
      case 'file-end':
        onRecvEnd(id);
        break;
      case 'file-cancel':
        if (active && active.id === id) {
          active = null;
          endRow(id, '对方已取消');
          setFileSendEnabled(true);
        } else {
          onRecvCancel(id);
        }
        break;
      default:
        break;
    }
  }

  // Only a transfer still running can be cancelled: an ended one keeps its last status.
  function cancelTransfer(id) {
    const sending = active && active.id === id && !active.ending ? active : null;
    const rec = incoming.get(id);
    const offer = offers.get(id);
    if (!sending && !rec && !offer) return;
    sendText({ type: 'file-cancel', id });
    if (sending) {
      active = null;
      setFileSendEnabled(true);
    }
    if (offer) {
      offer.ended = true;
      offers.delete(id);
    }
    if (rec) endIncoming(rec, '已取消');
    else endRow(id, '已取消');
  }

  // The connection is gone, and with it every transfer: each row says so.
  function reset() {
    const closed = '文件通道已关闭';
    if (active) endRow(active.id, `发送失败：${closed}`);
    active = null;
    for (const [id, offer] of offers) {
      offer.ended = true;
      endRow(id, `接收失败：${closed}`);
    }
    offers.clear();
    for (const rec of Array.from(incoming.values())) endIncoming(rec, rec.failed ? '接收失败（写盘异常）' : `接收失败：${closed}`);
    current = null;
    setFileSendEnabled(true);
  }

  function bind() {
    const pick = o.$(o.ids.pick);
    if (pick) pick.addEventListener('click', () => pickAndSendFile());
    const input = o.$(o.ids.input);
    if (input) input.addEventListener('change', onInputChange);
  }

  return {
    bind,
    reset,
    onFileMessage,
    pickAndSendFile,
    sendFile,
    startSendChunks,
    cancelTransfer,
    onSendRejected,
    onFileMeta,
    onFileChunk,
    onRecvEnd,
    onRecvCancel,
    addFileRow,
    updateFileProgress,
    updateFileStatus,
    setFileSendEnabled,
    formatBytes,
    activeId: () => (active ? active.id : null),
  };
}

// Clipboard sync. A text rides "chat", which is reliable and ordered, so it arrives or its loss
// is reported. Today's installations read clipboard texts only on "control" (unordered, no
// retransmission), so a copy goes there too, marked `also: 'chat'`: a receiver of this build
// leaves a marked copy to the reliable one, and still takes an unmarked text from an older peer.
// The watch is held while "control" is open. o: {invoke, log(kind, text), toast(text) (viewer
// only), channelOpen() ("control"), send(msg) ("control": true when sent, throws or answers
// false otherwise), channel() (the "chat" channel)}.
function createClipboard(o) {
  let sync = false;
  let holding = false;

  function setSync(on) {
    sync = !!on;
  }

  function syncClipboardWatch() {
    const should = sync && o.channelOpen();
    if (should === holding) return;
    const name = should ? 'clipboard_start_watch' : 'clipboard_stop_watch';
    const before = holding;
    holding = should;
    o.invoke(name, {}).catch((e) => {
      holding = before;
      o.log('err', `[剪贴板] ${name} 失败：${errorText(e)}`);
    });
  }

  function release() {
    if (!holding) return;
    holding = false;
    o.invoke('clipboard_stop_watch', {}).catch((e) => console.warn('[剪贴板] clipboard_stop_watch 失败', e));
  }

  function sendClipboard(text) {
    if (!sync) return;
    if (typeof text !== 'string' || text === '' || !o.channelOpen()) return;
    const n = utf8Length(text);
    if (n > CLIPBOARD_MAX_BYTES) {
      o.log('warn', `[剪贴板] 文本 ${n} 字节，超过 ${CLIPBOARD_MAX_BYTES / 1024} KB 上限，未发送`);
      return;
    }
    const ts = Date.now();
    if (sendReliably({ type: 'clipboard', text, ts })) {
      try {
        o.send({ type: 'clipboard', text, ts, also: 'chat' });
      } catch (_) {
        // only an older peer reads this copy, and it never learnt of a loss on "control" either
      }
      return;
    }
    // Without "chat" the text goes as older builds send it, on "control" alone.
    let sent;
    try {
      sent = o.send({ type: 'clipboard', text, ts });
    } catch (e) {
      o.log('err', `[剪贴板] 发送失败：${errorText(e)}`);
      return;
    }
    if (!sent) o.log('warn', '[剪贴板] 发送失败（通道未就绪）');
    else o.log('warn', '[剪贴板] 聊天通道不可用，文本仅经控制通道发送，可能丢失');
  }

  // True when `msg` went on "chat"; a close before it left is reported later.
  function sendReliably(msg) {
    const dc = o.channel();
    if (!dc || dc.readyState !== 'open') return false;
    try {
      dc.send(JSON.stringify(msg));
    } catch (_) {
      return false;
    }
    flushed(dc).then((ok) => {
      if (!ok) o.log('err', '[剪贴板] 发送失败：通道在文本送出前已关闭');
    });
    return true;
  }

  // A text on "control": an older peer's, or this build's copy of one that rides "chat".
  function applyRemoteClipboard(msg) {
    if (msg && msg.also === 'chat') return Promise.resolve();
    return apply(msg);
  }

  async function apply(msg) {
    if (!sync) {
      o.log('warn', '[剪贴板] 本地已关闭同步，已丢弃入站剪贴板消息');
      return;
    }
    const text = msg && typeof msg.text === 'string' ? msg.text : '';
    if (!text) return;
    try {
      await o.invoke('clipboard_write', { text });
    } catch (e) {
      o.log('err', `[剪贴板] 写入失败：${errorText(e)}`);
      if (o.toast) o.toast('剪贴板写入失败');
      return;
    }
    const n = utf8Length(text);
    o.log('info', `[剪贴板] 已收到对端文本并写入本机（${n} 字节）`);
    if (o.toast) o.toast(`已同步剪贴板（${n} 字节）`);
  }

  return { setSync, sync: () => sync, holding: () => holding, syncClipboardWatch, release, sendClipboard, applyRemoteClipboard, applyChatClipboard: apply };
}

// How often the peer's voice receivers are looked at (the peer's first words wait at most this
// long, plus one reading, to be played), and how long without a packet before its playback is
// taken down again.
const VOICE_WATCH_MS = 100;
const VOICE_QUIET_MS = 4000;

// Voice on the audio transceiver of the first offer; the microphone's track is put on it and
// taken off again with replaceTrack, never by renegotiating. o: {$, button, audio,
// transceiver() (of the present connection, null without one), log(kind, text),
// toast(text, ms) (viewer), notice: {show(text), hide(text)} (host: its banner, in place of a
// toast), mediaDevices(), setTimer(fn, ms), clearTimer(id), now()}.
function createVoice(o) {
  let stream = null;
  let on = false;
  let remote = null;
  let failureShown = '';
  // The peer's voice plays only while its packets arrive. The engine keeps a remote audio track
  // live and unmuted although the peer sends nothing, and an element playing it renders silence
  // all the time (about 1.5-2 % of a core for the audio thread and the audio service on a
  // still screen). So the receivers' packet count is read every VOICE_WATCH_MS (a reading
  // costs far less than that rendering): the first new packets put the stream on the element,
  // VOICE_QUIET_MS without any take it off again.
  const receivers = [];
  let watch = null;
  let watchRun = 0;
  let packets = 0;
  let lastArrival = 0;
  let playing = false;
  const timer = (fn, ms) => (o.setTimer || setTimeout)(fn, ms);
  const untimer = (id) => (o.clearTimer || clearTimeout)(id);
  const now = () => (o.now ? o.now() : Date.now());

  function updateVoiceUI() {
    const b = o.$(o.button);
    if (!b) return;
    b.textContent = on ? '🔇 静音' : '🎤 语音';
    b.classList.toggle('is-active', on);
  }

  // "On" means the peer hears it: the microphone goes on the transceiver of the connection it
  // was switched on for, or not at all. Without a connection nothing is opened; one that goes
  // while the microphone opens was torn down with the microphone off, and it stays off.
  async function enableVoice() {
    const tr = o.transceiver();
    if (!tr) return;
    const gone = () => o.transceiver() !== tr;
    try {
      const md = o.mediaDevices();
      if (!md || typeof md.getUserMedia !== 'function') throw new Error('当前环境不支持麦克风采集');
      if (!stream) {
        const opened = await md.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true }, video: false });
        if (gone()) {
          for (const t of opened.getTracks()) t.stop();
          return;
        }
        stream = opened;
      }
      const track = stream.getAudioTracks()[0];
      if (track) await tr.sender.replaceTrack(track);
      if (gone()) return;
      if (track) track.enabled = true;
      on = true;
      updateVoiceUI();
      o.log('ok', '麦克风已开启');
      if (failureShown && o.notice) o.notice.hide(failureShown);
      failureShown = '';
    } catch (e) {
      if (gone()) return;
      o.log('err', `麦克风开启失败：${errorText(e)}`);
      const text = `无法开启麦克风：${errorText(e)}`;
      if (o.notice) {
        o.notice.show(text);
        failureShown = text;
      } else if (o.toast) o.toast(text, 4000);
      stopStream();
      on = false;
      updateVoiceUI();
    }
  }

  function stopStream() {
    if (stream) for (const t of stream.getTracks()) t.stop();
    stream = null;
  }

  function off() {
    stopStream();
    const tr = o.transceiver();
    if (tr) {
      try {
        Promise.resolve(tr.sender.replaceTrack(null)).catch(() => {});
      } catch (_) {
        // a closed connection has nothing to take off
      }
    }
    on = false;
    updateVoiceUI();
  }

  function disableVoice() {
    off();
    o.log('info', '麦克风已关闭');
  }

  function toggleVoice() {
    return on ? disableVoice() : enableVoice();
  }

  function onRemoteAudio(ev) {
    if (!o.$(o.audio)) return;
    if (!remote) remote = new MediaStream();
    if (!remote.getTracks().includes(ev.track)) remote.addTrack(ev.track);
    if (ev.receiver && !receivers.includes(ev.receiver)) receivers.push(ev.receiver);
    if (!receivers.length) return play(true); // nothing to watch: play as it comes
    if (watch === null) watch = timer(() => look(watchRun), VOICE_WATCH_MS);
  }

  function play(yes) {
    const a = o.$(o.audio);
    playing = yes;
    if (!a) return;
    if (!yes) {
      a.srcObject = null;
      return;
    }
    if (a.srcObject !== remote) a.srcObject = remote;
    const p = a.play();
    if (p && typeof p.catch === 'function') p.catch(() => {});
  }

  async function look(run) {
    let n = 0;
    for (const r of receivers.slice()) {
      try {
        (await r.getStats()).forEach((s) => {
          if (s.type === 'inbound-rtp' && s.kind === 'audio') n += s.packetsReceived || 0;
        });
      } catch (_) {
        // a closed connection counts nothing more
      }
    }
    if (run !== watchRun) return; // torn down meanwhile
    const t = now();
    if (n > packets) {
      lastArrival = t;
      if (!playing && remote) play(true);
    } else if (playing && t - lastArrival >= VOICE_QUIET_MS) {
      play(false);
    }
    packets = n;
    watch = timer(() => look(run), VOICE_WATCH_MS);
  }

  // The connection is gone: microphone off without a log line, the audio element emptied.
  function teardown() {
    off();
    remote = null;
    if (watch !== null) untimer(watch);
    watch = null;
    watchRun += 1;
    receivers.length = 0;
    packets = 0;
    playing = false;
    const a = o.$(o.audio);
    if (a) a.srcObject = null;
  }

  return { enableVoice, disableVoice, toggleVoice, updateVoiceUI, onRemoteAudio, teardown, isOn: () => on, stream: () => stream };
}

export {
  CLIPBOARD_MAX_BYTES,
  VOICE_WATCH_MS,
  VOICE_QUIET_MS,
  FILE_LIMIT,
  FILE_CHUNK,
  SEND_HIGH_WATER,
  SEND_WAIT_MS,
  WRITE_BATCH_BYTES,
  WRITES_IN_FLIGHT,
  transferId,
  formatBytes,
  utf8Length,
  bareFileName,
  unreadText,
  buildChunk,
  parseChunk,
  toBase64,
  createBatchWriter,
  chunkRanges,
  chunkFault,
  withinLimit,
  createChat,
  createFiles,
  createClipboard,
  createVoice,
};
