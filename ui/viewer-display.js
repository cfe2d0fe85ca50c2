// The viewer's picture: two surfaces, one visible. A WebRTC video track plays in the video
// element; H.264 access units from the "h264" channel are reassembled, decoded by WebCodecs and
// drawn on the canvas. Whichever produced the latest picture is shown. Also where a pointer
// lands in the picture, which is letterboxed in its element.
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
    keyTimestamp: 0, // of the last key unit given to the decoder
    behind: false, // a picture since that key unit came out too late
    skipToKey: false,
    ctx: null,
    canvasInUse: false,
    decodedFrames: 0,
    hudRate: null,
    hudStart: 0,
    reset() {
      this.reasm.reset();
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
      this.keyTimestamp = 0;
      this.behind = false;
      this.skipToKey = false;
      this.canvasInUse = false;
      this.decodedFrames = 0;
      this.hudRate = null;
      this.hudStart = 0;
    },
  };

  // The "h264" channel of a new peer connection; a unit completed by its messages goes on to
  // onH264Au.
  function bindH264(dc) {
    dc.onopen = () => log('[M1] H.264 数据通道已建立');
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
    const canvas = $('h264Canvas');
    const ctx = canvas && canvas.getContext('2d');
    if (!ctx) {
      toast('无法获取 H.264 画布上下文', 4000);
      return null;
    }
    display.ctx = ctx;
    const dec = new VideoDecoder({
      output: (frame) => {
        try {
          if (display.decoder === dec) {
            noteDecodeLag(frame.timestamp);
            drawH264Frame(frame);
          }
        } finally {
          frame.close();
        }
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

  function configureH264Decoder(dec) {
    try {
      const codec = NAL.codecString(display.sps);
      const description = NAL.avcDescription(display.sps, display.pps);
      dec.configure({ codec, description, optimizeForLatency: true });
      display.configured = true;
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
      display.keyTimestamp = display.timestamp;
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

  // A decoded picture's delay in the decoder. Pictures come out in the order their units went in,
  // so entries up to this one are done with (a unit that gave no picture included). Only pictures
  // since the last key unit count: those before it are skipped over anyway.
  function noteDecodeLag(timestamp) {
    const sentAt = display.submitted.get(timestamp);
    for (const t of display.submitted.keys()) {
      if (t > timestamp) break;
      display.submitted.delete(t);
    }
    if (sentAt !== undefined && timestamp >= display.keyTimestamp && performance.now() - sentAt > H264_MAX_DECODE_LAG_MS) {
      display.behind = true;
    }
  }

  function drawH264Frame(frame) {
    const ctx = display.ctx;
    if (!ctx) return;
    display.decodedFrames += 1;
    setSurface('canvas');
    if (!display.canvasInUse) {
      display.canvasInUse = true;
      o.onPicture();
    }
    const c = ctx.canvas;
    if (c.width !== frame.displayWidth || c.height !== frame.displayHeight) {
      c.width = frame.displayWidth;
      c.height = frame.displayHeight;
    }
    ctx.drawImage(frame, 0, 0);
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

  let surface = null;
  function setSurface(kind) {
    const v = $('remoteVideo');
    const c = $('h264Canvas');
    if (v) v.classList.toggle('hidden', kind !== 'video');
    if (c) c.classList.toggle('hidden', kind !== 'canvas');
    if (kind !== surface) {
      log(`[显示层] ${surface === null ? '初始' : surface} → ${kind}`);
      surface = kind;
    }
  }

  // What is shown decides, not a remembered flag.
  function activeSurface() {
    const c = $('h264Canvas');
    return c && !c.classList.contains('hidden') ? c : $('remoteVideo');
  }

  function clearPicture() {
    setSurface('none');
    const v = $('remoteVideo');
    if (v) v.srcObject = null;
  }

  // The pointer of an event in the picture's own 0..1 coordinates.
  function pointerAt(ev) {
    const el = activeSurface();
    const box = el.getBoundingClientRect();
    const isVideo = el.tagName === 'VIDEO';
    const pw = isVideo ? el.videoWidth : el.width;
    const ph = isVideo ? el.videoHeight : el.height;
    return Input.normalize(ev.clientX, ev.clientY, box, el.clientWidth, el.clientHeight, pw, ph);
  }

  // The picture itself or the black margin around it; not the HUD, the placeholder or panels.
  function isSurfaceTarget(target) {
    return target === activeSurface() || target === $('stage');
  }

  // For the HUD while the canvas shows: its size, and the rate of decoded pictures measured
  // over at least half a second (null until then). Null while the canvas is not in use.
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
    const c = $('h264Canvas');
    return { fps: display.hudRate, width: c ? c.width : 0, height: c ? c.height : 0 };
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
