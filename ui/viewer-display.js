// The viewer's picture: two surfaces, one visible. A WebRTC video track plays in the video
// element; H.264 access units from the "h264" channel are reassembled and decoded by WebCodecs,
// and the decoded pictures shown. Whichever produced the latest picture is shown. Also where a
// pointer lands in the picture, which is letterboxed in its element.
//
// Decoded pictures go into a generated video track that a video element of their own plays,
// where the engine can generate one; elsewhere they are drawn on the canvas. The engine keeps
// every picture drawn on a canvas in a shared-memory segment of its own until a cap of hundreds
// of megabytes, and a video element takes a picture without that.
import * as Chunk from './h264-chunk.js';
import * as NAL from './h264-nal.js';
import { errorText } from './values.js';
import * as Input from './viewer-input.js';

const H264_PROBE = { codec: 'avc1.42E01F', codedWidth: 1920, codedHeight: 1080, framerate: 30 };
// How far behind the decoder may fall: a picture that comes out more than this after its unit
// went in means the viewer decodes slower than the host sends. Its queue would grow without end
// and the picture grow ever older; instead, delta units are dropped until the next key unit
// (the host sends one every two seconds), which the decoder can start from. A burst (the units
// a newcomer gets to catch up, the backlog of a short network stall) decodes well within it.
const H264_MAX_DECODE_LAG_MS = 1000;
// A key unit that finds the decoder still holding units given to it longer ago than this, or
// more than H264_BACKLOG_UNITS waiting to start, ends that backlog: the decoder starts again
// from the key unit, and the newest picture shows at once rather than every older one late.
const H264_BACKLOG_MS = 100;
const H264_BACKLOG_UNITS = 3;
// On a still screen the host sends its picture again once a second, so that a change the viewer
// missed still comes. Shown again, an unchanged picture costs a whole composition of the window
// (about 5 % of a core drawing in software). A picture that comes after a quiet spell this long
// is compared with the one shown before it, and dropped when not one byte differs.
const H264_QUIET_MS = 500;

function equalBytes(a, b) {
  if (a.byteLength !== b.byteLength) return false;
  const words = a.byteLength >> 2;
  const wa = new Uint32Array(a.buffer, a.byteOffset, words);
  const wb = new Uint32Array(b.buffer, b.byteOffset, words);
  for (let i = 0; i < words; i++) if (wa[i] !== wb[i]) return false;
  for (let i = words << 2; i < a.byteLength; i++) if (a[i] !== b[i]) return false;
  return true;
}

// o: {$, log(text), toast(text, ms), fps (the host's capture rate: the step of the decoder's
//     timestamps), onPicture() (a surface shows its first picture: the session is live)}
export function createViewerDisplay(o) {
  const { $, log, toast } = o;
  const tsStep = NAL.timestampStep(o.fps);

  // Per peer connection; `reset` runs when a new one is built.
  const display = {
    reasm: Chunk.createReassembler({ onUnit: (unit) => onH264Au(unit), now: () => performance.now() }),
    decoder: null,
    configured: false,
    sps: null,
    pps: null,
    timestamp: 0,
    submitted: new Map(), // timestamp of each unit in the decoder → when it went in
    behind: false, // a picture that came out since the last key unit went in came out too late
    skipToKey: false,
    ctx: null,
    canvasInUse: false,
    decodedFrames: 0,
    hudRate: null,
    hudStart: 0,
    reset() {
      this.reasm.reset();
      forgetShown();
      abandonComparison();
      const dec = this.decoder;
      this.decoder = null;
      if (dec && dec.state !== 'closed') {
        try {
          dec.close();
        } catch (e) {
          console.warn('[M1] 关闭解码器失败', e);
        }
      }
      this.configured = false;
      this.sps = null;
      this.pps = null;
      this.timestamp = 0;
      this.submitted.clear();
      this.behind = false;
      this.skipToKey = false;
      this.canvasInUse = false;
      this.decodedFrames = 0;
      this.hudRate = null;
      this.hudStart = 0;
    },
  };

  // The window's generated track of decoded pictures, or null where decoded pictures go to the
  // canvas: {generator, writer, waiting (the newest picture while the track still takes the one
  // before)}. One for the window, made when the first "h264" channel opens or the first unit
  // comes, ahead of the first picture: a picture written in the task that gives the element its
  // track is lost. Not at load: an element waiting for its first picture holds the page's load
  // event. Peer connections come and go under it, and the last picture stays shown until the
  // next one (an ended track would blank the element).
  let track = null;
  let trackTried = false;
  // The element decoded pictures show in, and the size of the picture last given to it (the
  // video element learns its size a moment after its first picture).
  let decodedId = 'h264Canvas';
  const decodedSize = { width: 0, height: 0 };

  function ensureTrack() {
    if (!trackTried) {
      trackTried = true;
      track = openTrack();
    }
    return track;
  }

  function openTrack() {
    const v = $('h264Video');
    if (!v || typeof MediaStreamTrackGenerator !== 'function') return null;
    try {
      const generator = new MediaStreamTrackGenerator({ kind: 'video' });
      const t = { generator, writer: generator.writable.getWriter(), waiting: null };
      v.srcObject = new MediaStream([generator]);
      return t;
    } catch (e) {
      console.warn('[M1] 无法生成视频轨，解码画面改画在画布上', e);
      return null;
    }
  }

  function closeTrack() {
    const t = track;
    track = null;
    if (!t) return;
    if (t.waiting) t.waiting.close();
    t.waiting = null;
    t.generator.stop();
    try {
      t.writer.releaseLock();
    } catch (_) {
      // released already
    }
  }

  // The "h264" channel of a new peer connection; a unit completed by its messages goes on to
  // onH264Au.
  function bindH264(dc) {
    dc.onopen = () => {
      log('[M1] H.264 数据通道已建立');
      ensureTrack();
    };
    dc.onmessage = (ev) => display.reasm.push(ev.data);
  }

  function ensureH264Decoder() {
    if (display.decoder) return display.decoder;
    if (typeof VideoDecoder !== 'function') {
      toast('本环境不支持 VideoDecoder，无法走硬件 H.264 解码（请改 USE_HW_H264_DC=false 回退方案1）', 6000);
      log('[M1] 本环境无 VideoDecoder，方案C 不可用，将回退方案1/JPEG');
      return null;
    }
    // Informative only: the real configuration below decides.
    try {
      VideoDecoder.isConfigSupported(H264_PROBE).then(
        (r) => {
          if (r && r.supported) {
            log('[M1] VideoDecoder 能力探测：支持 H.264 解码 (avc1.42E01F) ✅');
          } else {
            log('[M1] VideoDecoder 能力探测：不支持 H.264，将回退方案1/JPEG');
            toast('本环境 VideoDecoder 不支持 H.264，已回退方案1/JPEG 路径', 6000);
          }
        },
        () => {},
      );
    } catch (_) {
      // a probe that cannot even start changes nothing
    }
    if (!ensureTrack() && !canvasContext()) {
      toast('无法获取 H.264 画布上下文', 4000);
      return null;
    }
    const dec = new VideoDecoder({
      output: (frame) => {
        if (display.decoder !== dec) {
          frame.close();
          return;
        }
        noteDecodeLag(frame.timestamp);
        // The heads-up rate counts the decoded pictures, also one not shown again as unchanged.
        display.decodedFrames += 1;
        takePicture(frame);
      },
      error: (e) => {
        console.error('[M1] 解码器错误', e);
        toast(`[M1] 解码器错误：${errorText(e)}`, 4000);
        try {
          if (dec.state !== 'closed') dec.close();
        } catch (_) {
          // already closed by the error
        }
      },
    });
    display.decoder = dec;
    log('[M1] VideoDecoder 已创建');
    return dec;
  }

  function canvasContext() {
    if (display.ctx) return display.ctx;
    const canvas = $('h264Canvas');
    display.ctx = (canvas && canvas.getContext('2d')) || null;
    return display.ctx;
  }

  // `again`: the decoder was configured on this peer connection before and reset since; it
  // takes the same configuration without announcing it.
  function configureH264Decoder(dec, again = false) {
    try {
      const codec = NAL.codecString(display.sps);
      const description = NAL.avcDescription(display.sps, display.pps);
      dec.configure({ codec, description, optimizeForLatency: true });
      display.configured = true;
      if (again) return;
      toast(`[M1] 硬件 H.264 解码就绪 ${codec}`, 2500);
      log(`[M1] VideoDecoder configured: ${codec}`);
    } catch (e) {
      console.error('[M1] 解码器配置失败', e);
      toast(`[M1] 解码器配置失败：${errorText(e)}`, 5000);
    }
  }

  // One whole Annex-B access unit.
  function onH264Au(unit) {
    const dec = ensureH264Decoder();
    if (!dec || dec.state === 'closed') return;
    const nals = NAL.splitAnnexB(unit);
    const info = NAL.inspect(nals);
    // Copies: the parameter sets outlive the unit they came in.
    if (info.sps) display.sps = info.sps.slice();
    if (info.pps) display.pps = info.pps.slice();
    if (!display.configured) {
      if (!display.sps || !display.pps) return;
      configureH264Decoder(dec);
    }
    if (!info.key) {
      if (display.skipToKey) return;
      if (display.behind) {
        display.skipToKey = true;
        log(`[M1] 解码落后超过 ${H264_MAX_DECODE_LAG_MS} ms，跳到下一关键帧`);
        return;
      }
    } else {
      display.skipToKey = false;
      display.behind = false;
      dropBacklog(dec);
    }
    try {
      const chunk = new EncodedVideoChunk({
        type: info.key ? 'key' : 'delta',
        timestamp: display.timestamp,
        data: NAL.toLengthPrefixed(nals),
      });
      display.submitted.set(display.timestamp, performance.now());
      display.timestamp += tsStep;
      dec.decode(chunk);
    } catch (e) {
      console.error('[M1] H.264 解码失败', e);
      toast(`[M1] H.264 解码失败：${errorText(e)}`, 4000);
    }
  }

  // Before a key unit: units the decoder has held too long (or too many waiting to start) are
  // older pictures than the key unit's. They are dropped and the decoder, which forgets its
  // configuration with them, is configured again with the parameter sets the key unit brings.
  function dropBacklog(dec) {
    const oldest = display.submitted.values().next();
    const stale = !oldest.done && performance.now() - oldest.value > H264_BACKLOG_MS;
    if (!stale && !(dec.decodeQueueSize > H264_BACKLOG_UNITS)) return;
    const units = Math.max(display.submitted.size, dec.decodeQueueSize);
    try {
      dec.reset();
    } catch (e) {
      console.warn('[M1] 重置解码器失败', e);
      return;
    }
    display.submitted.clear();
    display.configured = false;
    log(`[M1] 解码积压 ${units} 个单元，从最新关键帧重新开始`);
    configureH264Decoder(dec, true);
  }

  // A decoded picture's delay in the decoder. Pictures come out in the order their units went in,
  // so entries up to this one are done with (a unit that gave no picture included). Any late
  // picture counts, also one from before the last key unit: a decoder that late with it is as
  // late with the key unit behind it.
  function noteDecodeLag(timestamp) {
    const sentAt = display.submitted.get(timestamp);
    for (const t of display.submitted.keys()) {
      if (t > timestamp) break;
      display.submitted.delete(t);
    }
    if (sentAt !== undefined && performance.now() - sentAt > H264_MAX_DECODE_LAG_MS) {
      display.behind = true;
    }
  }

  // The decoded picture last shown, kept for the comparison after a quiet spell: {frame (a
  // clone), at (when it was shown), bytes (its pixels once read)}; null when none is shown.
  let lastShown = null;
  // While a picture is compared, a later one waits here (newest wins).
  let comparing = false;
  let afterCompare = null;
  // Counts connections: a comparison that ends after a new one began shows nothing.
  let connections = 0;

  function forgetShown() {
    if (lastShown) lastShown.frame.close();
    lastShown = null;
  }

  // A new connection: pictures of its own are not held behind a comparison of the old one's.
  function abandonComparison() {
    connections += 1;
    comparing = false;
    if (afterCompare) afterCompare.close();
    afterCompare = null;
  }

  function takePicture(frame) {
    if (comparing) {
      if (afterCompare) afterCompare.close();
      afterCompare = frame;
      return;
    }
    if (!lastShown || surface !== 'canvas' || performance.now() - lastShown.at < H264_QUIET_MS) {
      presentPicture(frame);
      return;
    }
    comparing = true;
    const against = lastShown;
    const connection = connections;
    samePicture(against, frame).then((same) => {
      if (connection !== connections) {
        // The decoder of a connection that has gone made it.
        frame.close();
        return;
      }
      comparing = false;
      const next = afterCompare;
      afterCompare = null;
      // A picture cleared meanwhile: nothing to be the same as.
      if (same && lastShown === against && surface === 'canvas') frame.close();
      else presentPicture(frame);
      if (next) takePicture(next);
    });
  }

  function presentPicture(frame) {
    forgetShown();
    try {
      lastShown = { frame: frame.clone(), at: performance.now(), bytes: null };
    } catch (_) {
      // a frame that cannot be cloned is shown without being kept
    }
    showH264Frame(frame);
  }

  // Whether two decoded pictures have the same layout and the same bytes. Pixels that cannot be
  // read (a picture only the GPU holds) count as different.
  async function samePicture(shown, frame) {
    try {
      const a = shown.frame;
      const same = ['format', 'codedWidth', 'codedHeight', 'displayWidth', 'displayHeight'].every((k) => a[k] === frame[k]);
      if (!same || a.format === null) return false;
      const size = frame.allocationSize();
      if (size !== a.allocationSize()) return false;
      if (!shown.bytes) {
        const bytes = new Uint8Array(size);
        await a.copyTo(bytes);
        shown.bytes = bytes;
      }
      const bytes = new Uint8Array(size);
      await frame.copyTo(bytes);
      return equalBytes(shown.bytes, bytes);
    } catch (_) {
      return false;
    }
  }

  // Takes the frame: it is written to the track (which closes it), waits for it, or is drawn on
  // the canvas and closed.
  function showH264Frame(frame) {
    if (!track && !canvasContext()) {
      frame.close();
      return;
    }
    decodedId = track ? 'h264Video' : 'h264Canvas';
    decodedSize.width = frame.displayWidth;
    decodedSize.height = frame.displayHeight;
    setSurface('canvas');
    if (!display.canvasInUse) {
      display.canvasInUse = true;
      o.onPicture();
    }
    if (track) writeFrame(track, frame);
    else drawFrame(frame);
  }

  function drawFrame(frame) {
    try {
      const c = display.ctx.canvas;
      if (c.width !== frame.displayWidth || c.height !== frame.displayHeight) {
        c.width = frame.displayWidth;
        c.height = frame.displayHeight;
      }
      display.ctx.drawImage(frame, 0, 0);
    } finally {
      frame.close();
    }
  }

  // Newest wins: while the track still takes a picture, a later one waits in its place and
  // replaces any that waited before it, so the element is never fed a queue of stale pictures.
  // The track closes what it took; a refused frame is closed here.
  function writeFrame(t, frame) {
    if (!(t.writer.desiredSize > 0)) {
      if (t.waiting) t.waiting.close();
      t.waiting = frame;
      return;
    }
    t.writer.write(frame).then(
      () => {
        const next = t.waiting;
        t.waiting = null;
        if (next) writeFrame(t, next);
      },
      (e) => {
        frame.close();
        refuseTrack(t, e);
      },
    );
  }

  // The track refused a picture: decoded pictures go to the canvas from now on.
  function refuseTrack(t, e) {
    if (t !== track) return;
    console.error('[M1] 视频轨写入失败', e);
    log(`[M1] 解码画面写入视频轨失败，改画在画布上：${errorText(e)}`);
    closeTrack();
    decodedId = 'h264Canvas';
    if (surface === 'canvas') setSurface('canvas');
  }

  // A video track of the peer connection: it plays in the video element, which takes over.
  function showVideo(stream, receiver) {
    const v = $('remoteVideo');
    if (v) v.srcObject = stream;
    try {
      receiver.playoutDelayHint = 0;
    } catch (_) {
      // not supported here
    }
    setSurface('video');
    o.onPicture();
  }

  // "canvas" is the surface of decoded pictures, whichever element shows them.
  let surface = null;
  function setSurface(kind) {
    const shown = { remoteVideo: kind === 'video', h264Video: kind === 'canvas' && decodedId === 'h264Video', h264Canvas: kind === 'canvas' && decodedId === 'h264Canvas' };
    for (const [id, on] of Object.entries(shown)) {
      const el = $(id);
      if (el) el.classList.toggle('hidden', !on);
    }
    // The engine pauses a muted video that is not displayed, and would show the pictures that
    // come once it is shown again only after its own visibility check resumed it.
    const decoded = $('h264Video');
    if (shown.h264Video && decoded && decoded.paused) decoded.play().catch(() => {});
    if (kind !== surface) {
      log(`[显示层] ${surface === null ? '初始' : surface} → ${kind}`);
      surface = kind;
    }
  }

  // What is shown decides, not a remembered flag.
  function activeSurface() {
    for (const id of ['h264Video', 'h264Canvas']) {
      const el = $(id);
      if (el && !el.classList.contains('hidden')) return el;
    }
    return $('remoteVideo');
  }

  function clearPicture() {
    setSurface('none');
    forgetShown();
    const v = $('remoteVideo');
    if (v) v.srcObject = null;
  }

  // The size of the picture an element shows: the decoded pictures' as given to it (its own
  // video size follows only once the element has shown one), a video's, a canvas bitmap's.
  function pictureSize(el) {
    if (el.id === 'h264Video') return [decodedSize.width || el.videoWidth, decodedSize.height || el.videoHeight];
    if (el.tagName === 'VIDEO') return [el.videoWidth, el.videoHeight];
    return [el.width, el.height];
  }

  // The pointer of an event in the picture's own 0..1 coordinates.
  function pointerAt(ev) {
    const el = activeSurface();
    const box = el.getBoundingClientRect();
    const [pw, ph] = pictureSize(el);
    return Input.normalize(ev.clientX, ev.clientY, box, el.clientWidth, el.clientHeight, pw, ph);
  }

  // The picture itself or the black margin around it; not the HUD, the placeholder or panels.
  function isSurfaceTarget(target) {
    return target === activeSurface() || target === $('stage');
  }

  // For the HUD while decoded pictures show: their size, and their rate measured over at least
  // half a second (null until then). Null while no decoded picture was shown on this connection.
  function canvasReading() {
    if (!display.canvasInUse) return null;
    const now = performance.now();
    if (display.hudStart === 0) display.hudStart = now;
    const elapsed = now - display.hudStart;
    if (elapsed >= 500) {
      display.hudRate = Math.round((display.decodedFrames * 1000) / elapsed);
      display.decodedFrames = 0;
      display.hudStart = now;
    }
    return { fps: display.hudRate, width: decodedSize.width, height: decodedSize.height };
  }

  return {
    reset: () => display.reset(),
    bindH264,
    showVideo,
    clearPicture,
    activeSurface,
    pointerAt,
    isSurfaceTarget,
    canvasReading,
  };
}
