// The viewer's peer connection (ui/viewer-peer.js) against fake connections in virtual time: the
// offers it sends and the recoveries it starts for a sequence of connection states, the 30 s
// grace of "disconnected", the limit of three recoveries, and the negotiation timeout.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { createViewerPeer } from '../../ui/viewer-peer.js';
import { virtualTime } from './lib/virtual-time.mjs';

const settle = () => new Promise((r) => setImmediate(r));

class FakePeer {
  constructor(config) {
    this.config = config;
    this.connectionState = 'new';
    this.remoteDescription = null;
    this.localDescription = null;
    this.closed = false;
  }

  addTransceiver(kind) {
    return { kind };
  }

  createDataChannel(label) {
    return { label, readyState: 'connecting', send() {} };
  }

  async createOffer() {
    return { type: 'offer', sdp: 'offer-sdp' };
  }

  async createAnswer() {
    return { type: 'answer', sdp: 'answer-sdp' };
  }

  async setLocalDescription(d) {
    this.localDescription = d;
  }

  async setRemoteDescription(d) {
    this.remoteDescription = d;
  }

  async addIceCandidate() {}

  close() {
    this.closed = true;
  }

  // The browser reports a new state of the connection.
  become(state) {
    this.connectionState = state;
    this.onconnectionstatechange();
  }
}

function peerRig() {
  const vt = virtualTime();
  const pcs = [];
  const sent = [];
  const lines = [];
  const statuses = [];
  const events = [];
  let live = false;
  let socketOpen = true;
  const peer = createViewerPeer({
    signalBase: 'http://signal.test',
    stunHost: 'stun.test',
    log: (text) => lines.push(text),
    setStatus: (text) => statuses.push(text),
    toast: (text) => events.push(`toast ${text}`),
    isLive: () => live,
    setLive: (on) => {
      live = on;
    },
    // As the signaling socket does: a message goes only while it is open.
    send: (msg) => socketOpen && sent.push(msg) > 0,
    signalOpen: () => socketOpen,
    hostOffline: () => false,
    onCreated: () => events.push('created'),
    onVideo: () => {},
    onRemoteAudio: () => {},
    onConnected: () => {
      live = true;
      events.push('connected');
    },
    onClosing: () => events.push('closing'),
    onClosed: () => {
      live = false;
      events.push('closed');
    },
    RTCPeerConnection: class extends FakePeer {
      constructor(config) {
        super(config);
        pcs.push(this);
      }
    },
    timers: vt.timers,
  });
  return {
    vt,
    peer,
    pcs,
    lines,
    statuses,
    events,
    offers: () => sent.filter((m) => m.type === 'offer').length,
    setSocketOpen(on) {
      socketOpen = on;
    },
    recoveries: () => lines.filter((l) => l.startsWith('P2P 瞬断') || l.startsWith('P2P 自愈失败')),
    // The host answers the newest offer.
    async answer() {
      await peer.onAnswer('answer-sdp');
      await settle();
    },
  };
}

// Steps: 'offer' (the host is ready), 'offer+offer' (two such calls at once), 'answer', 'down'
// and 'up' (the signaling socket closes, opens again), 'offer-down' (the socket closes while the
// offer is made), a connection state of the newest connection, 'old:<state>' for the connection
// before it, or a number of milliseconds to let pass.
async function run(r, steps) {
  for (const step of steps) {
    if (step === 'offer') await r.peer.startOffer();
    else if (step === 'offer+offer') await Promise.all([r.peer.startOffer(), r.peer.startOffer()]);
    else if (step === 'down' || step === 'up') r.setSocketOpen(step === 'up');
    else if (step === 'offer-down') {
      const made = r.peer.startOffer();
      r.setSocketOpen(false);
      await made;
    } else if (step === 'answer') await r.answer();
    else if (typeof step === 'number') r.vt.advance(step);
    else if (step.startsWith('old:')) r.pcs.at(-2).become(step.slice(4));
    else r.pcs.at(-1).become(step);
    await settle();
  }
}

const recovery = (n, why) => `P2P 瞬断，启动第 ${n} 次 ICE 重启自愈（${why}）`;
const CONNECTED = ['offer', 'answer', 'connected'];

describe('viewer peer connection recovery', () => {
  // [what, steps, offers sent, recovery lines, peer connections made, last status]
  const cases = [
    ['"failed" recovers at once with a fresh connection and offer', [...CONNECTED, 'failed'], 2, [recovery(1, 'failed')], 2, '建立 P2P 中'],
    ['three recoveries without "connected", then the fourth loss gives the session up', [...CONNECTED, 'failed', 'failed', 'failed', 'failed'], 4,
      [recovery(1, 'failed'), recovery(2, 'failed'), recovery(3, 'failed'), 'P2P 自愈失败 3 次（failed），判定对端不可达'], 4, '连接断开'],
    ['"connected" starts the count again', [...CONNECTED, 'failed', 'answer', 'connected', 'failed', 'answer', 'connected', 'failed'], 4,
      [recovery(1, 'failed'), recovery(1, 'failed'), recovery(1, 'failed')], 4, '建立 P2P 中'],
    ['"disconnected" back within 30 s redoes nothing', [...CONNECTED, 'disconnected', 29999, 'connected', 60000], 1, [], 1, '连接不稳定'],
    ['"disconnected" for 30 s recovers', [...CONNECTED, 'disconnected', 29999, 1], 2, [recovery(1, 'disconnected 超时')], 2, '建立 P2P 中'],
    ['"disconnected" that turns "failed" recovers once, and its grace then fires nothing', [...CONNECTED, 'disconnected', 'failed', 'answer', 'connected', 60000], 2,
      [recovery(1, 'failed')], 2, '建立 P2P 中'],
    ['the states of a connection that was replaced change nothing', [...CONNECTED, 'failed', 'answer', 'connected', 'old:failed', 'old:disconnected', 60000], 2,
      [recovery(1, 'failed')], 2, '建立 P2P 中'],
  ];

  for (const [what, steps, offers, recoveries, made, status] of cases) {
    test(what, async () => {
      const r = peerRig();
      await run(r, steps);
      assert.equal(r.offers(), offers, 'offers');
      assert.deepEqual(r.recoveries(), recoveries);
      assert.equal(r.pcs.length, made, 'connections made');
      assert.equal(r.statuses.at(-1), status);
      // Every connection but the newest is closed, and the newest too once given up.
      assert.deepEqual(r.pcs.map((p) => p.closed), r.pcs.map((_, i) => i < made - 1 || status === '连接断开'));
    });
  }
});

describe('viewer peer connection negotiation', () => {
  test('an offer without an answer for 35 s is given up; an answer in time keeps the connection', async () => {
    for (const [answerAfter, closed] of [[null, true], [34999, false]]) {
      const r = peerRig();
      await run(r, ['offer']);
      if (answerAfter !== null) await run(r, [answerAfter, 'answer']);
      await run(r, [35000 - (answerAfter ?? 0) - 1]);
      assert.equal(r.pcs[0].closed, false, `${answerAfter}: not before 35 s`);
      await run(r, [1]);
      assert.equal(r.pcs[0].closed, closed, `${answerAfter}`);
      assert.equal(r.statuses.at(-1), closed ? '连接超时' : '建立 P2P 中');
      assert.equal(r.events.includes('toast 对方未响应，已取消本次连接'), closed);
      assert.equal(r.peer.current(), closed ? null : r.pcs[0]);
    }
  });

  test('a repeated "host ready" sends one offer; a teardown lets the next one offer again', async () => {
    const r = peerRig();
    await run(r, ['offer', 'offer', 'offer']);
    assert.equal(r.offers(), 1);
    assert.equal(r.lines.filter((l) => l === '已发过 offer，忽略重复触发').length, 2);
    r.peer.close('test');
    assert.deepEqual(r.events, ['created', 'closing', 'closed']);
    await run(r, ['offer']);
    assert.equal(r.offers(), 2);
    assert.equal(r.pcs.length, 2);
  });
});

describe('viewer offer while the signaling socket is down', () => {
  const NOT_SENT = '信令未连通，offer 未发出，等 host 重新上线后再发起';
  // [what, steps, offers sent, peer connections made]. The host calls again 10 s after the socket
  // went, well within the 35 s an offer waits for its answer.
  const cases = [
    ['a recovery while it is down makes neither a connection nor an offer',
      [...CONNECTED, 'down', 'failed', 10000, 'up', 'offer+offer', 'answer', 'connected', 60000], 2, 2],
    ['an offer whose socket goes while it is made counts for nothing, and its connection goes',
      ['offer-down', 10000, 'up', 'offer+offer', 'answer', 'connected', 60000], 1, 2],
  ];
  for (const [what, steps, offers, made] of cases) {
    test(`${what}; the host's call once it is back gets one offer, and the session is connected again`, async () => {
      const r = peerRig();
      await run(r, steps);
      assert.equal(r.offers(), offers, 'offers');
      assert.equal(r.pcs.length, made, 'connections made');
      assert.deepEqual(r.pcs.map((p) => p.closed), r.pcs.map((_, i) => i < made - 1));
      assert.equal(r.peer.connected(), true);
      assert.equal(r.lines.filter((l) => l === NOT_SENT).length, 1, r.lines.join('\n'));
      // One offer for the two calls at once.
      assert.equal(r.lines.filter((l) => l === '已发过 offer，忽略重复触发').length, 1);
      // No negotiation timer was armed for the offer that did not go.
      assert.ok(!r.statuses.includes('连接超时'), r.statuses.join());
      assert.ok(!r.events.some((e) => e.startsWith('toast')), r.events.join());
      assert.equal(r.events.at(-1), 'connected');
    });
  }
});
