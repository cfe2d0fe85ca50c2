// The pure part of the side channels: FileChunk framing, sizes, transfer ids, the limits, the
// receiver's checks of what the sender sends and the reduction of offered file names.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import * as S from '../../ui/side-channels.js';

describe('FileChunk framing', () => {
  test('16385 bytes travel as sequence 0 with 16384 bytes and sequence 1 with 1 byte', () => {
    const file = Uint8Array.from({ length: 16385 }, (_, i) => (i * 7) & 0xff);
    const chunks = S.chunkRanges(file.length).map(([a, b], seq) => S.buildChunk(seq, file.subarray(a, b)));
    assert.equal(chunks.length, 2);
    assert.deepEqual(Array.from(chunks[0].subarray(0, 4)), [0, 0, 0, 0]);
    assert.equal(chunks[0].length, 4 + 16384);
    assert.deepEqual(Array.from(chunks[1]), [1, 0, 0, 0, file[16384]]);
    const parsed = chunks.map((c) => S.parseChunk(c.buffer));
    assert.deepEqual(parsed.map((p) => [p.seq, p.payload.length]), [[0, 16384], [1, 1]]);
    assert.deepEqual(Buffer.concat(parsed.map((p) => p.payload)), Buffer.from(file));
  });

  test('the sequence number is unsigned 32-bit little-endian; the payload is a view of the message', () => {
    const c = S.buildChunk(0x01020304, new Uint8Array([9]));
    assert.deepEqual(Array.from(c), [4, 3, 2, 1, 9]);
    assert.equal(S.parseChunk(S.buildChunk(0xfffffffe, new Uint8Array(0))).seq, 0xfffffffe);
    // No copy per message: the payload reads the message's own bytes, wherever the view starts.
    const wire = new Uint8Array(3 + 4 + 3).subarray(3);
    S.buildChunk(5, new Uint8Array([1, 2, 3]), wire);
    const p = S.parseChunk(wire);
    assert.equal(p.seq, 5);
    assert.deepEqual(Array.from(p.payload), [1, 2, 3]);
    assert.equal(p.payload.buffer, wire.buffer);
    assert.equal(p.payload.byteOffset, 3 + 4);
    assert.equal(S.parseChunk(wire.buffer.slice(3)).payload.length, 3);
    // Built into a reused buffer that does not start its memory: the same bytes, in that buffer.
    const into = new Uint8Array(8 + 4 + 16384).subarray(8);
    const built = S.buildChunk(7, new Uint8Array([5, 6]), into);
    assert.deepEqual(Array.from(built), [7, 0, 0, 0, 5, 6]);
    assert.equal(built.buffer, into.buffer);
    assert.deepEqual(Array.from(new Uint8Array(into.buffer, 0, 8)), [0, 0, 0, 0, 0, 0, 0, 0]);
  });

  test('a message shorter than its header is no chunk; sizes split into 16384-byte ranges', () => {
    assert.equal(S.parseChunk(new Uint8Array([1, 2, 3])), null);
    assert.deepEqual(S.chunkRanges(0), []);
    assert.deepEqual(S.chunkRanges(16384), [[0, 16384]]);
    assert.deepEqual(S.chunkRanges(32769), [[0, 16384], [16384, 32768], [32768, 32769]]);
  });
});

test('file pieces go to the bridge as standard Base64', () => {
  const bytes = Uint8Array.from({ length: 300000 }, (_, i) => (i * 31 + (i >> 8)) & 0xff);
  // Every byte value, each padding case, and a short piece after a long one (the encoder's
  // buffer is reused: nothing of the longer piece may show in the shorter one's text).
  const all = Uint8Array.from({ length: 256 * 3 }, (_, i) => (i % 3 === 0 ? i / 3 : 255 - (i % 256)));
  for (const piece of [all, bytes.subarray(0, 0), bytes.subarray(0, 1), bytes.subarray(0, 2), bytes.subarray(0, 3), bytes, bytes.subarray(5, 32774), bytes.subarray(7, 9)]) {
    assert.equal(S.toBase64(piece), Buffer.from(piece).toString('base64'), String(piece.length));
  }
});

describe("the receiver's batch writer", () => {
  // A writer whose write() calls the test answers: [{bytes, truncate, answer(ok)}].
  function harness(options = {}) {
    const calls = [];
    const written = [];
    const failures = [];
    const w = S.createBatchWriter({
      write: (text, truncate) =>
        new Promise((resolve, reject) => {
          calls.push({ bytes: Buffer.from(text, 'base64'), truncate, answer: (ok) => (ok ? resolve() : reject(new Error('disk full'))) });
        }),
      onWritten: (n) => written.push(n),
      onFailed: (e) => failures.push(e.message),
      ...options,
    });
    const answerAll = async () => {
      for (let i = 0; i < 10000; i++) {
        const c = calls.find((x) => !x.answered);
        if (!c) return;
        c.answered = true;
        c.answer(true);
        await new Promise((r) => setImmediate(r));
      }
    };
    return { w, calls, written, failures, answerAll };
  }
  const tick = () => new Promise((r) => setImmediate(r));

  test('writes every byte in arrival order, in batches of at most the batch size, with at most two calls at once', async () => {
    // Batches that join several messages and split one, and batches of exactly one message.
    for (const batchBytes of [40000, 16384]) await inOrder(batchBytes);
  });

  async function inOrder(batchBytes) {
    const { w, calls, written, answerAll } = harness({ batchBytes });
    const file = Uint8Array.from({ length: 300001 }, (_, i) => (i * 131 + (i >> 9)) & 0xff);
    // A message buffer the browser hands over once per message; the test reuses one, so a
    // writer that kept a view of it instead of copying would write the later messages' bytes.
    const message = new Uint8Array(4 + 16384);
    for (const [a, b] of S.chunkRanges(file.length)) {
      const chunk = S.buildChunk(0, file.subarray(a, b), message);
      w.push(S.parseChunk(chunk).payload);
      message.fill(0xee);
      assert.ok(calls.filter((c) => !c.answered).length <= 2);
    }
    // The first batch went at once; the rest waits behind the two calls in flight.
    assert.equal(calls.length, 2);
    let done = false;
    w.idle().then(() => (done = true));
    await tick();
    assert.equal(done, false);
    await answerAll();
    await tick();
    assert.equal(done, true);
    assert.deepEqual(Buffer.concat(calls.map((c) => c.bytes)), Buffer.from(file));
    assert.ok(calls.every((c) => c.bytes.length <= batchBytes && c.bytes.length > 0));
    assert.deepEqual(calls.map((c) => c.truncate), [true, ...calls.slice(1).map(() => false)]);
    assert.deepEqual(written, calls.map((c) => c.bytes.length));
    assert.equal(w.started(), true);
  }

  test('batch buffers are reused only once their bytes are text: a long queue behind a slow disk stays byte-exact', async () => {
    const { w, calls, answerAll } = harness({ batchBytes: 16384 * 2 });
    const file = Uint8Array.from({ length: 16384 * 40 + 77 }, (_, i) => (i * 7 + (i >> 11) * 13) & 0xff);
    // Everything arrives before any write answers; then the writes answer one at a time while
    // more arrives.
    for (const [a, b] of S.chunkRanges(16384 * 30)) w.push(file.subarray(a, b));
    calls[0].answered = true;
    calls[0].answer(true);
    await tick();
    for (const [a, b] of S.chunkRanges(file.length - 16384 * 30)) w.push(file.subarray(16384 * 30 + a, 16384 * 30 + b));
    await answerAll();
    await w.idle();
    assert.deepEqual(Buffer.concat(calls.map((c) => c.bytes)), Buffer.from(file));
  });

  test('a failed write stops the writer: reported once, nothing queued is written, later pushes dropped', async () => {
    const { w, calls, written, failures } = harness({ batchBytes: 16384 });
    for (let i = 0; i < 5; i++) w.push(new Uint8Array(16384).fill(i));
    assert.equal(calls.length, 2);
    calls[0].answer(false);
    calls[1].answer(false);
    await w.idle();
    await tick();
    w.push(new Uint8Array(10));
    await tick();
    assert.equal(calls.length, 2);
    assert.deepEqual(failures, ['disk full']);
    assert.deepEqual(written, []);
  });

  test('stop() drops what is queued; idle() waits for the calls already handed over', async () => {
    const { w, calls, written } = harness({ batchBytes: 16384 });
    for (let i = 0; i < 4; i++) w.push(new Uint8Array(16384).fill(i));
    w.stop();
    let done = false;
    w.idle().then(() => (done = true));
    await tick();
    assert.equal(done, false);
    calls[0].answer(true);
    calls[1].answer(true);
    await tick();
    await tick();
    assert.equal(done, true);
    assert.equal(calls.length, 2);
    assert.deepEqual(written, []);
  });
});

test('formatBytes', () => {
  const cases = [
    [0, '0 B'],
    [1, '1 B'],
    [500, '500 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1073741824, '1.0 GB'],
    [1099511627776, '1.0 TB'],
    [1099511627776 * 2048, '2048.0 TB'],
  ];
  for (const [n, want] of cases) assert.equal(S.formatBytes(n), want, String(n));
});

test('transfer ids: "f", the time in base 36, four digits of the fraction (fewer when it has fewer)', () => {
  const now = 1767600000123;
  const cases = [
    [0.123456789, `f${now.toString(36)}${(0.123456789).toString(36).slice(2, 6)}`],
    [0.5, `f${now.toString(36)}i`],
    [0, `f${now.toString(36)}`],
  ];
  for (const [fraction, want] of cases) assert.equal(S.transferId(now, fraction), want, String(fraction));
  assert.match(S.transferId(Date.now(), Math.random()), /^f[0-9a-z]{8}[0-9a-z]{0,4}$/);
});

test('UTF-8 length: 102400 bytes is within the clipboard limit, 102401 is not', () => {
  const cases = [
    ['', 0],
    ['a', 1],
    ['é', 2],
    ['中', 3],
    ['😀', 4],
    ['\ud800', 3], // a lone surrogate is sent as U+FFFD
    ['a'.repeat(102400), 102400],
    ['中'.repeat(34133) + 'a', 102400],
    ['中'.repeat(34133) + 'ab', 102401],
  ];
  for (const [text, n] of cases) {
    assert.equal(S.utf8Length(text), n, text.slice(0, 8));
    assert.equal(S.utf8Length(text), Buffer.byteLength(text, 'utf8'));
  }
  assert.equal(S.CLIPBOARD_MAX_BYTES, 102400);
});

test('the 1 GiB limit: exactly 1073741824 bytes accepted, one more refused', () => {
  assert.equal(S.withinLimit(1073741824), true);
  assert.equal(S.withinLimit(1073741825), false);
  assert.equal(S.withinLimit(0), true);
  for (const bad of [-1, NaN, Infinity, '5', undefined]) assert.equal(S.withinLimit(bad), false, String(bad));
});

test('the receiver refuses out-of-order, repeated and over-size chunks', () => {
  // [expected seq, bytes received, offered size, seq, length] -> fault
  const cases = [
    [0, 0, 16385, 0, 16384, null],
    [1, 16384, 16385, 1, 1, null],
    [1, 16384, 16385, 2, 1, /应为 1，收到 2/], // skipped one
    [2, 32768, 40000, 1, 16384, /应为 2，收到 1/], // repeated
    [0, 0, 16385, 1, 16384, /应为 0，收到 1/], // out of order from the start
    [1, 16384, 16385, 1, 2, /超过对方声明的大小（16385 字节）/], // past the offered size
    [0, 0, 0, 0, 1, /超过/], // a file of no bytes gets no chunk
    [0, 0, 0, 0, 0, null],
  ];
  for (const [expected, received, size, seq, length, want] of cases) {
    const fault = S.chunkFault(expected, received, size, seq, length);
    if (want === null) assert.equal(fault, null, JSON.stringify([expected, received, size, seq, length]));
    else assert.match(fault, want);
  }
});

test('offered names are reduced to a bare file name', () => {
  const cases = [
    ['report.pdf', 'report.pdf'],
    ['报告 2026.docx', '报告 2026.docx'],
    ['../../etc/passwd', 'passwd'],
    ['/abs/path/x.bin', 'x.bin'],
    ['C:\\Users\\a\\evil.exe', 'evil.exe'],
    ['dir/', 'file'],
    ['a\u0000b\nc\u007f.txt', 'abc.txt'],
    ['.', 'file'],
    ['..', 'file'],
    ['...', '...'],
    ['', 'file'],
    ['  ', 'file'],
    [undefined, 'file'],
    [null, 'file'],
    [42, '42'],
    ['.bashrc', '.bashrc'],
  ];
  for (const [name, want] of cases) assert.equal(S.bareFileName(name), want, JSON.stringify(name));
});

test('unread badge text', () => {
  for (const [n, want] of [[1, '1'], [99, '99'], [100, '99+'], [150, '99+']]) assert.equal(S.unreadText(n), want);
});

describe('clipboard sync', () => {
  // A data channel as far as the clipboard uses it: it keeps what is sent, counts it as buffered
  // until the test drains it, and closes when the test says so.
  class Channel extends EventTarget {
    readyState = 'open';
    bufferedAmount = 0;
    bufferedAmountLowThreshold = 0;
    sent = [];
    send(text) {
      if (this.readyState !== 'open') throw new Error('InvalidStateError: not open');
      this.sent.push(JSON.parse(text));
      this.bufferedAmount += text.length;
    }
    drain() {
      this.bufferedAmount = 0;
      this.dispatchEvent(new Event('bufferedamountlow'));
    }
    close() {
      this.readyState = 'closed';
      this.dispatchEvent(new Event('close'));
    }
  }

  // A clipboard end with sync on and "control" open; `failStart` watch starts fail first.
  function rig({ failStart = 0 } = {}) {
    const r = { lines: [], calls: [], control: [], chat: new Channel() };
    r.clip = S.createClipboard({
      invoke: async (name, args) => {
        r.calls.push(name === 'clipboard_write' ? `write:${args.text}` : name);
        if (name === 'clipboard_start_watch' && failStart-- > 0) throw new Error('no X');
        return null;
      },
      log: (kind, text) => r.lines.push(`${kind} ${text}`),
      channelOpen: () => true,
      send: (msg) => {
        r.control.push(msg);
        return true;
      },
      channel: () => r.chat,
    });
    r.clip.setSync(true);
    return r;
  }
  const turn = () => new Promise((resolve) => setImmediate(resolve));

  test('a text rides "chat" and is reported when the channel closes before it left; "control" carries a marked copy for older peers', async () => {
    const r = rig();
    r.clip.sendClipboard('剪贴板 one');
    assert.deepEqual(r.chat.sent.map((m) => [m.type, m.text]), [['clipboard', '剪贴板 one']]);
    // What today's receivers read on "control": the type and the text, as before.
    assert.deepEqual(r.control.map((m) => [m.type, m.text, m.also]), [['clipboard', '剪贴板 one', 'chat']]);
    r.chat.drain();
    await turn();
    assert.deepEqual(r.lines, []);

    // Still buffered when the channel closes: lost, and said so.
    r.clip.sendClipboard('two');
    r.chat.close();
    await turn();
    assert.deepEqual(r.lines, ['err [剪贴板] 发送失败：通道在文本送出前已关闭']);

    // "chat" not open, or refusing: the text goes as older builds send it, on "control" alone,
    // unmarked so that any receiver takes it, and may be lost there: said so.
    for (const [what, chat] of [
      ['closed', Object.assign(new Channel(), { readyState: 'closed' })],
      ['refusing', Object.assign(new Channel(), { send() { throw new Error('Message too big'); } })],
    ]) {
      const q = rig();
      q.chat = chat;
      q.clip.sendClipboard('three');
      await turn();
      assert.deepEqual(q.lines, ['warn [剪贴板] 聊天通道不可用，文本仅经控制通道发送，可能丢失'], what);
      assert.deepEqual(q.control.map((m) => [m.type, m.text, m.also]), [['clipboard', 'three', undefined]], what);
    }
  });

  test('the 100 KiB limit counts UTF-8 bytes, not UTF-16 units', () => {
    // [text, sent]
    const cases = [
      ['中'.repeat(34133) + 'a', true], // 102400 bytes in 34134 units
      ['中'.repeat(34133) + 'ab', false], // 102401 bytes in 34135 units
      ['😀'.repeat(25600), true], // 102400 bytes in 51200 units
      ['😀'.repeat(25600) + 'é', false], // 102402 bytes
    ];
    for (const [text, sent] of cases) {
      const r = rig();
      r.clip.sendClipboard(text);
      assert.equal(r.chat.sent.length, sent ? 1 : 0, `${text.length} units`);
      assert.deepEqual(r.lines, sent ? [] : [`warn [剪贴板] 文本 ${Buffer.byteLength(text)} 字节，超过 100 KB 上限，未发送`]);
    }
  });

  test('received: a text on "chat", and an older peer\'s unmarked text on "control", are written; a marked copy on "control" is not', async () => {
    const r = rig();
    await r.clip.applyChatClipboard({ type: 'clipboard', text: 'new', ts: 1 });
    await r.clip.applyRemoteClipboard({ type: 'clipboard', text: 'new', ts: 1, also: 'chat' });
    await r.clip.applyRemoteClipboard({ type: 'clipboard', text: 'old peer', ts: 2 });
    assert.deepEqual(r.calls, ['write:new', 'write:old peer']);
  });

  test('a watch that failed to start is tried again at the next occasion', async () => {
    const r = rig({ failStart: 1 });
    r.clip.syncClipboardWatch();
    await turn();
    assert.equal(r.clip.holding(), false);
    assert.deepEqual(r.lines, ['err [剪贴板] clipboard_start_watch 失败：no X']);
    r.clip.syncClipboardWatch();
    await turn();
    assert.deepEqual(r.calls, ['clipboard_start_watch', 'clipboard_start_watch']);
    assert.equal(r.clip.holding(), true);
    // Held now: the next occasion takes no second one.
    r.clip.syncClipboardWatch();
    await turn();
    assert.equal(r.calls.length, 2);
  });
});

describe("the peer's voice plays only while its packets arrive", () => {
  // A voice end on virtual time: a receiver whose inbound packet count the test sets, an audio
  // element that records what it is given.
  function rig() {
    globalThis.MediaStream ??= class {
      #tracks = [];
      getTracks() {
        return this.#tracks.slice();
      }
      addTrack(t) {
        this.#tracks.push(t);
      }
    };
    let t = 0;
    const timers = new Map();
    let nextId = 1;
    const audio = { srcObject: null, plays: 0, play() { this.plays += 1; return Promise.resolve(); } };
    const receiver = { packets: 0, reads: 0, fail: false };
    receiver.getStats = async () => {
      receiver.reads += 1;
      if (receiver.fail) throw new Error('closed');
      return new Map([
        ['in', { type: 'inbound-rtp', kind: 'audio', packetsReceived: receiver.packets }],
        ['other', { type: 'inbound-rtp', kind: 'video', packetsReceived: 1000 }],
      ]);
    };
    const voice = S.createVoice({
      $: (id) => (id === 'aud' ? audio : null),
      button: 'none',
      audio: 'aud',
      transceiver: () => null,
      log() {},
      mediaDevices: () => null,
      now: () => t,
      setTimer(fn, ms) {
        const id = nextId++;
        timers.set(id, { at: t + ms, fn });
        return id;
      },
      clearTimer: (id) => timers.delete(id),
    });
    // Moves the clock by ms, running every timer that falls due and letting its reads finish.
    async function advance(ms) {
      const end = t + ms;
      for (;;) {
        const due = [...timers].filter(([, x]) => x.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        t = due[1].at;
        due[1].fn();
        for (let i = 0; i < 10; i++) await Promise.resolve();
      }
      t = end;
    }
    const track = { kind: 'audio', id: 'a1' };
    return { voice, audio, receiver, advance, timers, track, playing: () => audio.srcObject !== null };
  }

  test('a silent peer is never played; its first packets are within one look; quiet takes it off again', async () => {
    const r = rig();
    r.voice.onRemoteAudio({ track: r.track, receiver: r.receiver });
    assert.equal(r.playing(), false, 'nothing arrives yet: not on the element');
    await r.advance(10 * S.VOICE_WATCH_MS);
    assert.equal(r.playing(), false);
    assert.equal(r.audio.plays, 0);
    assert.ok(r.receiver.reads >= 9 && r.receiver.reads <= 11, `one look a period (${r.receiver.reads})`);

    // The peer's microphone comes on: played at the next look, with the track on its stream.
    r.receiver.packets = 50;
    await r.advance(S.VOICE_WATCH_MS);
    assert.equal(r.playing(), true);
    assert.deepEqual(r.audio.srcObject.getTracks(), [r.track]);
    assert.equal(r.audio.plays, 1);
    // Packets keep coming: it stays on, and is not told to play again.
    for (let i = 0; i < 8; i++) {
      r.receiver.packets += 50;
      await r.advance(S.VOICE_WATCH_MS);
    }
    assert.equal(r.playing(), true);
    assert.equal(r.audio.plays, 1);

    // The microphone goes off: still on until VOICE_QUIET_MS have passed without a packet.
    await r.advance(S.VOICE_QUIET_MS - S.VOICE_WATCH_MS);
    assert.equal(r.playing(), true, 'a short gap keeps it');
    await r.advance(2 * S.VOICE_WATCH_MS);
    assert.equal(r.playing(), false, 'a quiet peer is taken off');
    // And on again when it speaks again.
    r.receiver.packets += 5;
    await r.advance(S.VOICE_WATCH_MS);
    assert.equal(r.playing(), true);
    assert.equal(r.audio.plays, 2);
  });

  test('a teardown ends the looking; a failed read counts nothing; a track without a receiver plays at once', async () => {
    const r = rig();
    r.voice.onRemoteAudio({ track: r.track, receiver: r.receiver });
    r.receiver.fail = true;
    await r.advance(3 * S.VOICE_WATCH_MS);
    assert.equal(r.playing(), false);
    r.receiver.fail = false;
    r.receiver.packets = 10;
    await r.advance(S.VOICE_WATCH_MS);
    assert.equal(r.playing(), true);

    r.voice.teardown();
    assert.equal(r.playing(), false);
    assert.equal(r.timers.size, 0, 'no look left');
    const reads = r.receiver.reads;
    r.receiver.packets = 100;
    await r.advance(5 * S.VOICE_WATCH_MS);
    assert.equal(r.receiver.reads, reads);
    assert.equal(r.playing(), false);

    // A new connection: looked at again from its own count.
    const next = { packets: 0, getStats: async () => new Map([['in', { type: 'inbound-rtp', kind: 'audio', packetsReceived: next.packets }]]) };
    r.voice.onRemoteAudio({ track: { kind: 'audio', id: 'a2' }, receiver: next });
    await r.advance(2 * S.VOICE_WATCH_MS);
    assert.equal(r.playing(), false);
    next.packets = 3;
    await r.advance(S.VOICE_WATCH_MS);
    assert.equal(r.playing(), true);
    assert.deepEqual(r.audio.srcObject.getTracks().map((x) => x.id), ['a2']);

    // An engine that gives no receiver with the track: nothing to watch, played as before.
    const bare = rig();
    bare.voice.onRemoteAudio({ track: bare.track });
    assert.equal(bare.playing(), true);
    assert.equal(bare.timers.size, 0);
  });
});
