// A bare host for the viewer page's tests: a browser page that answers the viewer's offer with a
// peer connection of its own, records what arrives on the viewer's data channels, and can send
// a video track (a canvas of its own) or H.264 access units on the "h264" channel, cut into
// H264Chunk messages by the program's own ui/h264-chunk.js. It signals through a node socket in
// the room, as the host page does; it does not depend on the host page, which the viewer
// tests do not test.
import { roomMember, until } from './pages.mjs';

// Runs in the bare host's page.
function hostSide() {
  const state = { pc: null, channels: {}, control: [], canvas: null, track: null, timer: null };
  window.__bare = state;

  // A canvas painted by `paint(ctx, n)` 30 times a second and sent as the video track.
  state.useCanvasTrack = (w, h, paintSource) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    document.body.appendChild(c);
    const ctx = c.getContext('2d');
    // eslint-disable-next-line no-new-func
    const paint = new Function('ctx', 'n', paintSource);
    let n = 0;
    paint(ctx, n++);
    state.timer = setInterval(() => paint(ctx, n++), 33);
    state.canvas = c;
    state.track = c.captureStream(30).getVideoTracks()[0];
  };

  state.answer = async (sdp) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    state.pc = pc;
    pc.ondatachannel = (ev) => {
      const dc = ev.channel;
      state.channels[dc.label] = dc;
      if (dc.label === 'h264') dc.binaryType = 'arraybuffer';
      if (dc.label === 'control') dc.onmessage = (m) => state.control.push(m.data);
    };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    if (state.track) {
      const video = pc.getTransceivers().find((t) => t.receiver.track.kind === 'video');
      video.direction = 'sendonly';
      await video.sender.replaceTrack(state.track);
      video.sender.setStreams(new MediaStream([state.track]));
      // The picture keeps its size while the bandwidth estimate ramps up.
      const params = video.sender.getParameters();
      params.degradationPreference = 'maintain-resolution';
      await video.sender.setParameters(params).catch(() => {});
    }
    await pc.setLocalDescription(await pc.createAnswer());
    if (pc.iceGatheringState !== 'complete') {
      await new Promise((resolve) => {
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
      });
    }
    const answer = pc.localDescription.sdp;
    // A host that answers and is gone before the viewer's checks reach it.
    if (state.vanish) pc.close();
    return answer;
  };

  state.addIce = (candidate) => state.pc && state.pc.addIceCandidate(candidate).catch(() => {});

  state.open = () => ['control', 'h264'].every((l) => state.channels[l] && state.channels[l].readyState === 'open');

  // Encodes `frames` pictures of w × h with the page's H.264 encoder into Annex-B access units.
  // paintSource: body of (ctx, i) drawing picture i; keys: the pictures encoded as key pictures.
  state.encode = async (w, h, frames, paintSource, keys = [0]) => {
    // eslint-disable-next-line no-new-func
    const paint = new Function('ctx', 'i', paintSource);
    const c = new OffscreenCanvas(w, h);
    const ctx = c.getContext('2d');
    const units = [];
    let failure = null;
    const enc = new VideoEncoder({
      output: (chunk) => {
        const b = new Uint8Array(chunk.byteLength);
        chunk.copyTo(b);
        units.push({ bytes: b, key: chunk.type === 'key' });
      },
      error: (e) => {
        failure = e;
      },
    });
    enc.configure({ codec: 'avc1.42001f', width: w, height: h, framerate: 30, latencyMode: 'realtime', avc: { format: 'annexb' } });
    for (let i = 0; i < frames; i++) {
      paint(ctx, i);
      const frame = new VideoFrame(c, { timestamp: i * 33333 });
      enc.encode(frame, { keyFrame: keys.includes(i) });
      frame.close();
    }
    await enc.flush();
    enc.close();
    if (failure) throw failure;
    state.units = units;
    return units.map((u) => ({ length: u.bytes.length, key: u.key }));
  };

  // Sends encoded units (indices into state.units) as H264Chunk messages of at most `max` bytes.
  state.sendUnits = (indices, max, firstSeq = 0) => {
    const dc = state.channels.h264;
    let seq = firstSeq;
    for (const i of indices) {
      if (!H264Chunk.sendUnit(dc, state.units[i].bytes, seq, max)) return false;
      seq += 1;
    }
    return true;
  };

  state.close = () => {
    clearInterval(state.timer);
    if (state.pc) state.pc.close();
  };
}

// Starts a bare host in room `code`: its page (in `context`, which should run real time) and its
// signaling member. Then the viewer may open. Returns {page, member, close}.
export async function startBareHost(rig, context, code) {
  const page = await context.newPage();
  // An empty page of the ui server's origin: a secure context for WebCodecs.
  await page.goto(`${rig.ui.url}/h264-chunk.js`);
  await page.setContent('<!DOCTYPE html><html><body></body></html>');
  // The program's own framing and parsing, as the page's globals of this bare page.
  await page.addScriptTag({
    type: 'module',
    content: `import * as H264Chunk from '${rig.ui.url}/h264-chunk.js';
      import * as H264Nal from '${rig.ui.url}/h264-nal.js';
      Object.assign(window, { H264Chunk, H264Nal });`,
  });
  await page.waitForFunction(() => typeof window.H264Chunk === 'object' && typeof window.H264Nal === 'object');
  await page.evaluate(`(${hostSide})()`);
  const join = () =>
    roomMember(rig.signaling, code, 'host', (msg, send) => {
      if (msg.type === 'hello') send({ type: 'peer-ready', role: 'host' });
      else if (msg.type === 'offer') {
        page.evaluate((sdp) => window.__bare.answer(sdp), msg.sdp).then(
          (answer) => send({ type: 'answer', sdp: answer }),
          (e) => console.error('bare host: answer failed', e),
        );
      } else if (msg.type === 'ice') {
        page.evaluate((c) => window.__bare.addIce(c), msg.candidate).catch(() => {});
      }
    });
  return {
    page,
    member: await join(),
    // Joins the room again with a new socket, as the host does after its socket was lost.
    async rejoin() {
      await this.member.close();
      this.member = await join();
    },
    // Control messages received so far, as the texts that arrived.
    control: () => page.evaluate(() => window.__bare.control.slice()),
    // Closes the current peer connection: the viewer's checks go unanswered from now on.
    loseConnection: () => page.evaluate(() => window.__bare.pc.close()),
    // on: every later answer is sent and its peer connection closed at once.
    vanishAfterAnswers: (on) => page.evaluate((v) => (window.__bare.vanish = v), on),
    waitOpen: () => until(page, () => window.__bare.open(), null, { what: 'the bare host\'s channels', timeoutMs: 30000 }),
    async close() {
      await page.evaluate(() => window.__bare.close()).catch(() => {});
      await this.member.close();
      await page.close().catch(() => {});
    },
  };
}
