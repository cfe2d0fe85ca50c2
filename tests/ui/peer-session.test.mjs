// The connection code both session pages share, against fake peer connections, channels, fetch
// and page elements; the statistics readings run in virtual time.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import * as PS from '../../ui/peer-session.js';
import { fetchWithTimeout } from '../../ui/timed-fetch.js';
import { virtualTime } from './lib/virtual-time.mjs';

// Lets promise callbacks queued so far (and those they queue) run.
const settle = () => new Promise((r) => setImmediate(r));

describe('status badge and signal lines', () => {
  test('the badge shows the text with the class of its kind; no kind is idle; no element is no change', () => {
    const cases = [
      ['ok', 'status is-ok'],
      ['busy', 'status is-busy'],
      ['warn', 'status is-warn'],
      [undefined, 'status is-idle'],
      ['', 'status is-idle'],
    ];
    for (const [kind, cls] of cases) {
      const el = { textContent: '', className: 'status is-err' };
      PS.setStatus(el, '已连接', kind);
      assert.deepEqual(el, { textContent: '已连接', className: cls }, String(kind));
    }
    assert.doesNotThrow(() => PS.setStatus(null, '已连接', 'ok'));
  });

  test('a signal line goes to the file log under "signal"; a failed call is swallowed', async () => {
    const calls = [];
    const unhandled = [];
    const onUnhandled = (e) => unhandled.push(e);
    process.on('unhandledRejection', onUnhandled);
    try {
      PS.signalLog('warn', '信令 WebSocket 断开 code=1006', (name, args) => {
        calls.push([name, args]);
        return Promise.reject(new Error('no bridge'));
      });
      await settle();
      await settle();
    } finally {
      process.off('unhandledRejection', onUnhandled);
    }
    assert.deepEqual(calls, [['log_from_frontend', { level: 'warn', module: 'signal', message: '信令 WebSocket 断开 code=1006' }]]);
    assert.deepEqual(unhandled, []);
  });
});

describe('ICE server list', () => {
  const TURN = { urls: 'turn:turn.test:3478', username: 'u', credential: 'c' };
  const FALLBACK = [{ urls: 'stun:stun.test:3478' }];
  const NOW = 5000;
  const texts = {
    failed: (why) => `failed ${why}`,
    http: (status, body) => `http ${status} [${body}]`,
    got: (n) => `got ${n}`,
    missing: 'MISSING',
    empty: 'EMPTY',
  };
  const badJsonError = (() => {
    try {
      JSON.parse('<html>');
    } catch (e) {
      return e.message;
    }
  })();

  // One credentials request answered by `answer`; returns what the page would see.
  async function fetchWith(answer, { quiet = false, notice = true, errorBody = false } = {}) {
    const seen = { requests: [], statuses: [], lines: [], notices: [], response: null };
    const result = await PS.fetchIceServers({
      base: 'http://sig.test/api/signal',
      stunHost: 'stun.test',
      quiet,
      errorBody,
      texts,
      now: () => NOW,
      setStatus: (text, kind) => seen.statuses.push([text, kind]),
      log: (text, kind) => seen.lines.push([kind, text]),
      notice: notice ? { show: (text) => seen.notices.push(`show ${text}`), hide: () => seen.notices.push('hide') } : undefined,
      // The real bounded request over a fetch that gives `answer`.
      fetchWithTimeout: (url, init, ms, opts) => {
        seen.requests.push({ url, ms, statusesSoFar: seen.statuses.length });
        return fetchWithTimeout(url, init, ms, {
          ...opts,
          fetch: async () => {
            seen.response = await answer();
            return seen.response;
          },
        });
      },
    });
    return { result, ...seen };
  }

  const json = (value, status = 200) => () => new Response(JSON.stringify(value), { status });
  const text = (body, status = 200) => () => new Response(body, { status });

  // [what, answer, options, kind, servers, expiresAt, log lines, notice calls]
  const cases = [
    ['credentials with a lifetime', json({ iceServers: [TURN], ttl: 60 }), {}, 'ok', [TURN], NOW + 60000, [['ok', 'got 1']], ['hide']],
    ['one server object and no lifetime', json({ iceServers: TURN }), {}, 'ok', [TURN], NOW + 10 * 60 * 1000, [['ok', 'got 1']], ['hide']],
    ['an answer without iceServers', json({ ttl: 60 }), {}, 'missing', FALLBACK, Infinity, [], ['show MISSING']],
    ['an empty list', json({ iceServers: [] }), {}, 'empty', FALLBACK, Infinity, [], ['show EMPTY']],
    ['a body that is not JSON', text('<html>'), {}, 'missing', FALLBACK, Infinity, [['warn', `failed ${badJsonError}`]], ['show MISSING']],
    ['HTTP 503 with its body shown', text('busy', 503), { errorBody: true }, 'missing', FALLBACK, Infinity, [['warn', 'http 503 [busy]']], ['show MISSING']],
    ['HTTP 503 without its body', text('busy', 503), {}, 'missing', FALLBACK, Infinity, [['warn', 'http 503 []']], ['show MISSING']],
    ['a request that times out', () => Promise.reject(new DOMException('This operation was aborted', 'AbortError')), {}, 'missing', FALLBACK, Infinity,
      [['warn', 'failed This operation was aborted']], ['show MISSING']],
    ['a body that breaks off', () => ({ ok: true, status: 200, text: () => Promise.reject(new TypeError('terminated')) }), {}, 'missing', FALLBACK, Infinity,
      [['warn', 'failed terminated']], ['show MISSING']],
  ];

  for (const [what, answer, options, kind, servers, expiresAt, lines, notices] of cases) {
    test(`${what}: ${kind}`, async () => {
      for (const notice of [true, false]) {
        const got = await fetchWith(answer, { ...options, notice });
        assert.deepEqual(got.result, { servers, kind, expiresAt }, `notice ${notice}`);
        assert.deepEqual(got.lines, lines, `notice ${notice}`);
        assert.deepEqual(got.notices, notice ? notices : [], `notice ${notice}`);
        assert.deepEqual(got.requests, [{ url: 'http://sig.test/api/signal/turn-credentials', ms: 8000, statusesSoFar: 1 }]);
      }
    });
  }

  test('the body of a failed answer is read only when the page shows it', async () => {
    for (const errorBody of [true, false]) {
      const got = await fetchWith(text('busy', 502), { errorBody });
      assert.equal(got.response.bodyUsed, errorBody);
    }
  });

  test('the status says so while the request is out, unless quiet', async () => {
    for (const [quiet, statuses] of [[false, [['获取 TURN 凭证中', 'busy']]], [true, []]]) {
      const got = await fetchWith(json({ iceServers: [TURN] }), { quiet });
      assert.deepEqual(got.statuses, statuses);
      assert.equal(got.requests[0].statusesSoFar, statuses.length, 'set before the request');
    }
  });
});

describe('ICE candidate exchange', () => {
  // A peer connection that records the candidates it takes; those named in `failing` are refused.
  function fakePc(failing = []) {
    return {
      remoteDescription: null,
      added: [],
      onicecandidate: null,
      async addIceCandidate(c) {
        await null;
        if (failing.includes(c.candidate)) throw new Error(`refused ${c.candidate}`);
        this.added.push(c.candidate);
      },
    };
  }

  function exchange() {
    const page = { pc: null, lines: [], sent: [] };
    page.ice = PS.createIceExchange({
      current: () => page.pc,
      send: (msg) => page.sent.push(msg),
      log: (text, kind) => page.lines.push([kind, text]),
      addFailedText: (why) => `add failed ${why}`,
    });
    return page;
  }

  const cand = (name) => ({ candidate: name, sdpMid: '0' });

  test('candidates before the connection or its remote description wait in order; later ones are added at once', async () => {
    const page = exchange();
    page.ice.onRemote(cand('a'));
    page.pc = fakePc();
    page.ice.onRemote(cand('b'));
    page.ice.onRemote(null);
    await settle();
    assert.deepEqual(page.pc.added, []);
    page.pc.remoteDescription = { type: 'answer', sdp: 'v=0' };
    await page.ice.flush(page.pc);
    assert.deepEqual(page.pc.added, ['a', 'b']);
    page.ice.onRemote(cand('c'));
    await settle();
    assert.deepEqual(page.pc.added, ['a', 'b', 'c']);
    await page.ice.flush(page.pc);
    assert.deepEqual(page.pc.added, ['a', 'b', 'c'], 'a flush takes each candidate once');
    assert.deepEqual(page.lines, []);
  });

  test('a refused candidate is logged and the others still go in', async () => {
    // [when it comes, the line logged]
    const cases = [
      ['queued', 'warn', '补加缓存 ICE 失败：refused x'],
      ['direct', 'warn', 'add failed refused x'],
    ];
    for (const [when, kind, line] of cases) {
      const page = exchange();
      page.pc = fakePc(['x']);
      if (when === 'direct') page.pc.remoteDescription = { type: 'offer', sdp: 'v=0' };
      for (const name of ['a', 'x', 'b']) page.ice.onRemote(cand(name));
      if (when === 'queued') {
        page.pc.remoteDescription = { type: 'offer', sdp: 'v=0' };
        await page.ice.flush(page.pc);
      }
      await settle();
      assert.deepEqual(page.pc.added, ['a', 'b'], when);
      assert.deepEqual(page.lines, [[kind, line]], when);
    }
  });

  test('clear() forgets the waiting candidates: the next connection gets none of them', async () => {
    const page = exchange();
    page.ice.onRemote(cand('old'));
    page.ice.clear();
    page.pc = fakePc();
    page.pc.remoteDescription = { type: 'offer', sdp: 'v=0' };
    await page.ice.flush(page.pc);
    assert.deepEqual(page.pc.added, []);
  });

  test('local candidates go out while their connection is the current one, the end marker never', () => {
    const page = exchange();
    const p = fakePc();
    page.pc = p;
    page.ice.watch(p);
    const ev = (name) => ({ candidate: { toJSON: () => cand(name) } });
    p.onicecandidate(ev('a'));
    p.onicecandidate({ candidate: null });
    page.pc = fakePc();
    p.onicecandidate(ev('late'));
    assert.deepEqual(page.sent, [{ type: 'ice', candidate: cand('a') }]);
  });
});

describe('statistics readings', () => {
  function poller() {
    const clock = virtualTime();
    const page = { reads: 0, reports: [], errors: [], wanted: true, fail: false };
    page.pc = {
      async getStats() {
        page.reads += 1;
        if (page.fail) throw new Error('closed');
        return new Map([['r', { reading: page.reads }]]);
      },
    };
    page.stats = PS.createStatsPoller({
      periodMs: 1000,
      timers: clock.timers,
      current: () => page.pc,
      wanted: () => page.wanted,
      onReport: (report, p) => page.reports.push([report.get('r').reading, p === page.pc]),
      onError: (e) => page.errors.push(e.message),
    });
    const run = async (ms) => {
      clock.advance(ms);
      await settle();
    };
    return { clock, page, run };
  }

  test('one reading per period from the start; none while unwanted or for a connection no longer current', async () => {
    const { page, run } = poller();
    const p = page.pc;
    page.stats.start(p);
    await run(999);
    assert.equal(page.reads, 0);
    await run(1);
    assert.deepEqual(page.reports, [[1, true]]);
    // [what changes, what restores it]
    const pauses = [
      [() => (page.wanted = false), () => (page.wanted = true)],
      [() => (page.pc = { getStats: () => assert.fail('read a connection it was not started on') }), () => (page.pc = p)],
      [() => (page.pc = null), () => (page.pc = p)],
    ];
    for (const [pause, resume] of pauses) {
      pause();
      await run(3000);
      resume();
    }
    assert.equal(page.reads, 1);
    await run(1000);
    assert.deepEqual(page.reports, [[1, true], [2, true]]);
  });

  test('stop ends the readings and leaves no timer; a restart starts a new period', async () => {
    const { clock, page, run } = poller();
    page.stats.start(page.pc);
    await run(600);
    page.stats.start(page.pc);
    await run(999);
    assert.equal(page.reads, 0, 'the first start\'s period was left running');
    await run(1);
    assert.equal(page.reads, 1);
    assert.equal(page.stats.running(), true);
    page.stats.stop();
    assert.equal(page.stats.running(), false);
    assert.equal(clock.pendingTimers(), 0);
    await run(10000);
    assert.equal(page.reads, 1);
  });

  test('a failed reading goes to onError and the next one is taken all the same', async () => {
    const { page, run } = poller();
    page.stats.start(page.pc);
    page.fail = true;
    await run(1000);
    page.fail = false;
    await run(1000);
    assert.deepEqual(page.errors, ['closed']);
    assert.deepEqual(page.reports, [[2, true]]);
    page.stats.stop();
  });
});

describe('side channels of a page', () => {
  // Page elements by id: inputs, buttons and the voice button; no chat log (lines are not drawn).
  function fakeElement() {
    return {
      value: '',
      textContent: '',
      disabled: false,
      listeners: {},
      classList: { toggle() {}, add() {}, remove() {} },
      addEventListener(type, fn) {
        (this.listeners[type] ||= []).push(fn);
      },
      fire(type) {
        for (const fn of this.listeners[type] || []) fn({ type, key: '', preventDefault() {} });
      },
    };
  }

  function fakeChannel(readyState = 'connecting') {
    return { readyState, sent: [], binaryType: 'blob', send(data) { this.sent.push(JSON.parse(data)); } };
  }

  // The two pages' configurations, as far as they differ in where things are reported.
  const PAGES = {
    host: { hostTexts: true, chatNotReadyText: '聊天发送失败：对端尚未连接或聊天通道未就绪', notice: true },
    viewer: { hostTexts: false, chatNotReadyText: '对方尚未连接，暂不能聊天', report: true, toast: true },
  };

  function sidePage(which, extra = {}) {
    const cfg = PAGES[which];
    const els = {};
    const ids = {
      chatLog: 'noChatLog', chatInput: 'chatIn', chatSend: 'chatGo', fileList: 'noFileList', filePick: 'filePick',
      fileInput: 'fileIn', fileRow: 'row-', voiceButton: 'voice', audio: 'noAudio',
    };
    for (const id of ['chatIn', 'chatGo', 'filePick', 'fileIn', 'voice']) els[id] = fakeElement();
    const page = { els, lines: [], reports: [], toasts: [], notices: [], invoked: [], control: { open: false, sent: [] }, received: 0, micAsked: 0 };
    // A connected page's audio transceiver.
    page.transceiver = { sender: { replaceTrack: async () => {} } };
    page.side = PS.createSideChannels({
      $: (id) => els[id] || null,
      ids,
      invoke: async (name, args) => page.invoked.push([name, args]),
      saveDialog: async () => null,
      mediaDevices: () => ({
        getUserMedia: async () => {
          page.micAsked += 1;
          throw new Error('denied');
        },
      }),
      controlOpen: () => page.control.open,
      sendControl: (msg) => page.control.sent.push(msg) > 0,
      transceiver: () => page.transceiver,
      log: (text, kind) => page.lines.push([kind, text]),
      report: cfg.report ? (_kind, text) => page.reports.push(text) : undefined,
      toast: cfg.toast ? (text, ms) => page.toasts.push([text, ms]) : undefined,
      voiceNotice: cfg.notice ? { show: (text) => page.notices.push(['show', text]), hide: (text) => page.notices.push(['hide', text]) } : undefined,
      chatNotReadyText: cfg.chatNotReadyText,
      hostTexts: cfg.hostTexts,
      onChatReceived: () => (page.received += 1),
      ...extra,
    });
    page.side.bind();
    page.chat = (text) => {
      els.chatIn.value = text;
      els.chatGo.fire('click');
    };
    return page;
  }

  // [channel, how it is bound, a message for it, what that message does]
  const CHANNELS = [
    ['聊天', (side, dc) => side.bindChat(dc), JSON.stringify({ type: 'chat', text: '你好', ts: 1 }), (page) => assert.equal(page.received, 1)],
    ['文件', (side, dc) => side.bindFile(dc), JSON.stringify({ type: 'file-meta', id: 'f1', name: 'a.bin', size: 2 ** 31 }),
      (page, dc) => assert.deepEqual(dc.sent, [{ type: 'file-reject', id: 'f1' }])],
  ];

  for (const [name, bind, message, effect] of CHANNELS) {
    test(`the ${name} channel: opened once even when handed over open, closed and failed lines, its messages to its part`, async () => {
      const page = sidePage('host');
      const dc = fakeChannel('open');
      bind(page.side, dc);
      await settle();
      assert.deepEqual(page.lines, [['ok', `${name}通道已建立`]], 'an open channel handed over');
      dc.onopen();
      dc.onerror();
      dc.onmessage({ data: message });
      await settle();
      effect(page, dc);
      dc.onclose();
      assert.deepEqual(page.lines.filter(([, t]) => t.startsWith(name)), [
        ['ok', `${name}通道已建立`],
        ['err', `${name}通道出错`],
        ['warn', `${name}通道已关闭`],
      ]);
    });
  }

  test('the file channel is binary', () => {
    const page = sidePage('viewer');
    const dc = fakeChannel();
    page.side.bindFile(dc);
    assert.equal(dc.binaryType, 'arraybuffer');
  });

  test('a closing channel forgets itself, not the newer channel that replaced it', () => {
    const page = sidePage('viewer');
    const older = fakeChannel('open');
    const newer = fakeChannel('open');
    page.side.bindChat(older);
    page.side.bindChat(newer);
    older.onclose();
    page.chat('还在吗');
    assert.deepEqual(newer.sent.map((m) => m.text), ['还在吗']);
    newer.onclose();
    page.chat('没人了');
    assert.deepEqual(newer.sent.map((m) => m.text), ['还在吗']);
    assert.deepEqual(page.reports, ['对方尚未连接，暂不能聊天']);
  });

  // [page, its log lines, its chat and file reports, its toasts, its banner]
  const ROUTES = [
    ['host', [['warn', '聊天发送失败：对端尚未连接或聊天通道未就绪'], ['warn', '对方文件超过 1GB 上限，已拒绝：a.bin'], ['err', '麦克风开启失败：denied']], [], [], [['show', '无法开启麦克风：denied']]],
    ['viewer', [['err', '麦克风开启失败：denied']], ['对方尚未连接，暂不能聊天', '对方文件超过 1GB 上限，已拒绝'], [['无法开启麦克风：denied', 4000]], []],
  ];
  for (const [which, lines, reports, toasts, notices] of ROUTES) {
    test(`the ${which}'s reports go where that page shows them`, async () => {
      const page = sidePage(which);
      page.chat('hi');
      const file = fakeChannel('open');
      page.side.bindFile(file);
      file.onmessage({ data: JSON.stringify({ type: 'file-meta', id: 'f1', name: 'dir/a.bin', size: 2 ** 31 }) });
      page.els.voice.fire('click');
      await settle();
      assert.deepEqual(page.lines.filter(([, t]) => !/通道(已建立|已关闭|出错)$/.test(t)), lines);
      assert.deepEqual(page.reports, reports);
      assert.deepEqual(page.toasts, toasts);
      assert.deepEqual(page.notices, notices);
    });
  }

  test('without a connection the voice button opens no microphone and says nothing', async () => {
    for (const which of ['host', 'viewer']) {
      const page = sidePage(which);
      page.transceiver = null;
      page.els.voice.fire('click');
      await settle();
      assert.equal(page.micAsked, 0, which);
      assert.deepEqual([page.lines, page.toasts, page.notices], [[], [], []], which);
    }
  });

  test('clipboard text goes on the control channel of the page', () => {
    const page = sidePage('host');
    page.side.clip.setSync(true);
    page.control.open = true;
    page.side.clip.sendClipboard('剪贴板');
    assert.deepEqual(page.control.sent.map((m) => [m.type, m.text]), [['clipboard', '剪贴板']]);
  });

  test('when the connection goes, its channels are forgotten and the clipboard watch ends', async () => {
    const page = sidePage('viewer');
    const chat = fakeChannel('open');
    page.side.bindChat(chat);
    page.side.bindFile(fakeChannel('open'));
    page.side.clip.setSync(true);
    page.control.open = true;
    page.side.clip.syncClipboardWatch();
    await settle();
    page.control.open = false;
    page.side.peerClosed();
    await settle();
    assert.deepEqual(page.invoked.map(([name]) => name), ['clipboard_start_watch', 'clipboard_stop_watch']);
    page.chat('hi');
    assert.deepEqual(chat.sent, []);
    assert.deepEqual(page.reports, ['对方尚未连接，暂不能聊天']);
    assert.equal(page.side.files.sendFile({ name: 'a', size: 1 }), null, 'no file channel');
  });
});
