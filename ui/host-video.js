// The host's video: the picture the controller sees. One of three routes per capture, chosen
// at the start: route C forwards the native encoder's H.264 units on the "h264" data channel;
// route 1 turns the native JPEG frames into the video track and forces H.264 in the
// negotiation; the plain canvas route does the same without forcing.
// Route C falls back to route 1 once, when the native side reports its encoder failed or
// starts sending JPEG frames. The rest of the host uses only what createHostVideo returns.
//
// How a JPEG becomes a frame of the track: where the engine has ImageDecoder and
// MediaStreamTrackGenerator, each JPEG is decoded straight into a VideoFrame that is written
// into a generated track. Drawing it on the canvas and capturing the canvas instead costs
// about four times the CPU (bench/viewer/jpeg_track.mjs): the canvas is composited, read back
// and converted for the encoder on every frame. The canvas (never visible; its preview strip
// is hidden) then only records the picture's size; engines without those interfaces draw on
// it and capture it as before.

import { hasBridge, invoke } from './bridge.js';
import { CAPTURE_OPTIONS, TX_OPTIONS, USE_HW_H264, USE_HW_H264_DC } from './config.js';
import * as H264Chunk from './h264-chunk.js';
import * as V from './host-video-utils.js';
import { onOpenOnce } from './session-utils.js';
import { errorText, readFlag } from './values.js';

// o: {$(id), log(text, kind), currentPc() (the peer connection of the "h264" channel, or null:
//   the size of its messages), controlCount() (the metrics strip shows it),
//   onTrackBuilt() (a fallback built the video track after a connection was negotiated without it)}
export function createHostVideo(o) {
  const { $, log } = o;

  const FIRST_FRAME_TIMEOUT_MS = 8000;
  const STREAM_FPS = 30;
  const FALLBACK_BUILD_MS = 4000;
  const METRICS_MS = 1000;
  const H264_STATS_MS = 5000;
  // Delta units kept after the last key unit for a controller that joins (the encoder puts a key
  // unit every 2 × its frame rate, at most 120 frames apart).
  const H264_TAIL_MAX = 240;
  const DRAW_REPORT_FRAMES = 30;
  const CTX_OPTIONS = { alpha: false, desynchronized: true };

  let H264_HW_AVAILABLE = false;
  // The route switches of the build, which a running page may flip through `window` (each
  // route's test does) before the next share.
  const routeSwitch = (name, built) => (typeof window[name] === 'boolean' ? window[name] : built);
  let h264ProbePromise = Promise.resolve(false);
  let useDcH264 = false; // route C
  let forceH264Codec = false; // route 1
  let screenStream = null;
  let ctx2d = null;
  let direct = false; // this capture's frames are written into a generated track
  let writer = null; // the writer of the generated track (direct), once built
  let lastFrame = null; // the newest decoded picture (direct): for a repeat and a later track
  let lastJpeg = null; // the bytes it was decoded from
  let drawing = false; // a JPEG is being decoded
  let pendingBuf = null; // the newest JPEG that arrived meanwhile
  let framesIn = 0;
  let framesDrawn = 0; // frames drawn, H.264 units and first-frame events
  let framesDropped = 0;
  let drawAccumMs = 0;
  let drawCount = 0;
  let h264Dc = null;
  const sender = V.createH264Sender(); // sequence numbers and bytes of the units sent
  const spsPps = V.createSpsPpsCache(); // first SPS and PPS of this capture
  let h264LastIdr = null;
  // The units after the last key unit, in order. The key unit alone shows a newcomer the picture
  // of that moment; the screen may have changed since and then gone still, and the still screen's
  // refresh only repeats the newest picture as a delta of the one before. So a controller that
  // joins gets these too and decodes its way to the picture of now. Bounded: past
  // H264_TAIL_MAX units (the encoder's key spacing is far below), only the key unit is resent.
  let h264Tail = [];
  let h264FallbackDone = false;
  let pendingTrackBuild = false; // a fallback waits for a real frame to build the track
  let canvasHasFrame = false;
  let firstFrameResolve = null;
  let firstFrameTimer = null;
  let fallbackTimer = null;
  let metricsTimer = null;
  let metricsPrev = null;
  let h264StatsTimer = null;
  let h264StatsPrev = null;
  // Bumped by every start and stop: frames, decodes and waits of an earlier capture end
  // quietly instead of touching the present one.
  let captureGen = 0;

  // ---- the end of a capture. The native side reports it ("capture-stopped", or "capture-error"
  // for one that failed to start) some time after stop_capture answered, and refuses a new
  // capture until then; its events name no capture. So a start waits for the end of every
  // capture stopped before it, and those ends are taken here, oldest first, never for the
  // present capture's.
  const CAPTURE_END_WAIT_MS = 3000;
  const CAPTURE_POLL_MS = 100;
  // A stopped capture whose end event never comes is forgotten after this long, so that it
  // cannot take a later capture's end for its own.
  const CAPTURE_END_FORGET_MS = 6000;
  let liveCapture = null; // gen of the capture start_capture was sent for, until it ends or stops
  const stoppedCaptures = []; // [{gen, ended, end}] stopped, end not seen yet; oldest first

  function noteCaptureStopped() {
    if (liveCapture === null) return;
    const rec = { gen: liveCapture, ended: null, end: null };
    liveCapture = null;
    let resolve;
    rec.ended = new Promise((r) => (resolve = r));
    const forget = setTimeout(() => rec.end(), CAPTURE_END_FORGET_MS);
    rec.end = () => {
      clearTimeout(forget);
      const i = stoppedCaptures.indexOf(rec);
      if (i >= 0) stoppedCaptures.splice(i, 1);
      resolve();
    };
    stoppedCaptures.push(rec);
  }

  // start_capture for capture `gen` was refused: nothing of it will end.
  function captureNeverRan(gen) {
    if (liveCapture === gen) liveCapture = null;
    const rec = stoppedCaptures.find((r) => r.gen === gen);
    if (rec) rec.end();
  }

  // "capture-stopped" or "capture-error": true when it is the end of a capture stopped before,
  // which changes nothing else; false when the present capture ended.
  function takeCaptureEnd() {
    const rec = stoppedCaptures[0];
    if (!rec) {
      liveCapture = null;
      return false;
    }
    rec.end();
    return true;
  }

  // Resolves once every capture stopped before has ended (its end event came, or the native side
  // no longer reports one running), or after CAPTURE_END_WAIT_MS; a start that goes on then
  // meets the native refusal.
  async function stoppedCapturesEnded() {
    if (stoppedCaptures.length === 0) return;
    const all = Promise.all(stoppedCaptures.map((r) => r.ended));
    let done = false;
    all.then(() => (done = true));
    const deadline = Date.now() + CAPTURE_END_WAIT_MS;
    while (!done && Date.now() < deadline) {
      const running = await invoke('capture_running').then((v) => readFlag(v, false), () => true);
      if (!running || done) return;
      let timer = null;
      await Promise.race([all, new Promise((r) => (timer = setTimeout(r, CAPTURE_POLL_MS)))]);
      clearTimeout(timer);
    }
  }

  const canvas = () => $('screenCanvas');
  const captureOptions = () => CAPTURE_OPTIONS;
  const txMaxBitrate = () => TX_OPTIONS.maxBitrate || 0;
  // A start or a wait that a stop overtook never settles; its caller has moved on.
  const abandoned = () => new Promise(() => {});

  function setHidden(id, hidden) {
    const el = $(id);
    if (el) el.classList.toggle('hidden', hidden);
  }

  // The canvas feeds the track only while rendered: shown, and at most clipped by its box.
  const showCanvas = (on) => setHidden('screenCanvas', !on);
  const showPlaceholder = (on) => setHidden('placeholder', !on);

  // The engine can turn a JPEG into a frame of a generated track without a canvas.
  const canDecodeToTrack = () =>
    typeof window.ImageDecoder === 'function' &&
    typeof window.VideoFrame === 'function' &&
    typeof window.MediaStreamTrackGenerator === 'function';

  function ensureContext() {
    if (direct) return true;
    const c = canvas();
    if (!ctx2d && c) ctx2d = c.getContext('2d', CTX_OPTIONS);
    return ctx2d;
  }

  // ---- the encoder probe (page load)
  function probe() {
    h264ProbePromise = invoke('detect_h264_encoder')
      .then(
        (answer) => !!answer,
        (e) => {
          console.warn('硬件 H.264 编码器探测失败', e);
          return false;
        },
      )
      .then((available) => {
        H264_HW_AVAILABLE = available;
        log(`硬件 H.264 编码器探测：${available ? '可用' : '不可用（将走软件 JPEG 路径）'}`);
        return available;
      });
  }

  // ---- start
  function armFirstFrameWait() {
    cancelFirstFrameWait();
    const wait = new Promise((resolve, reject) => {
      firstFrameResolve = resolve;
      firstFrameTimer = setTimeout(() => {
        firstFrameTimer = null;
        firstFrameResolve = null;
        reject(new Error(V.firstFrameTimeoutText(useDcH264, FIRST_FRAME_TIMEOUT_MS / 1000)));
      }, FIRST_FRAME_TIMEOUT_MS);
    });
    // The start awaits it only after start_capture answered.
    wait.catch(() => {});
    return wait;
  }

  function cancelFirstFrameWait() {
    if (firstFrameTimer !== null) clearTimeout(firstFrameTimer);
    firstFrameTimer = null;
    firstFrameResolve = null;
  }

  function releaseFirstFrame() {
    framesDrawn += 1;
    if (!firstFrameResolve) return;
    const resolve = firstFrameResolve;
    cancelFirstFrameWait();
    resolve();
  }

  function sizeCanvas(c, opts) {
    c.width = opts.targetWidth || 1280;
    c.height = opts.targetHeight || 720;
  }

  // Resolves once the first frame is there; rejects with an error text.
  async function startCapture() {
    if (!hasBridge()) throw new Error('未检测到桌面运行时：请启动 Tessarin 程序本身再开始共享（浏览器里无法抓取屏幕）');
    const c = canvas();
    direct = canDecodeToTrack();
    ctx2d = c && !direct ? c.getContext('2d', CTX_OPTIONS) : null;
    if (!c || (!direct && !ctx2d)) throw new Error('无法创建 canvas 2D 上下文');
    const gen = ++captureGen;
    // A start clicked before the probe answered still sees its real result.
    await h264ProbePromise.catch(() => {});
    if (gen !== captureGen) return abandoned();
    await stoppedCapturesEnded();
    if (gen !== captureGen) return abandoned();

    const route = V.chooseRoute(H264_HW_AVAILABLE, routeSwitch('USE_HW_H264', USE_HW_H264), routeSwitch('USE_HW_H264_DC', USE_HW_H264_DC));
    useDcH264 = route === 'C';
    forceH264Codec = route === '1';
    log(V.routeLine(H264_HW_AVAILABLE, route));

    const opts = captureOptions();
    const fps = opts.fps || 25;
    const firstFrame = armFirstFrameWait();
    const onFrameChannel = new window.shell.Channel((msg) => {
      if (gen === captureGen) onFrame(msg);
    });

    if (useDcH264) {
      sender.reset();
      sizeCanvas(c, opts);
      try {
        liveCapture = gen;
        await invoke('start_capture', { onFrame: onFrameChannel, useHw: true, options: { ...opts, bitrate: txMaxBitrate() } });
        if (gen !== captureGen) return abandoned();
        log(`已请求原生硬件 H.264 抓屏（M1-v2 兜底：原生硬件 H.264 直出 @ ${fps}fps，经 DataChannel 传输）`);
      } catch (e) {
        captureNeverRan(gen);
        if (gen !== captureGen) return abandoned();
        log(`M1-v2 兜底路径初始化失败，回退方案1 真实轨：${errorText(e)}`, 'warn');
        useDcH264 = false;
        forceH264Codec = true;
      }
    }
    if (!useDcH264) {
      sizeCanvas(c, opts);
      try {
        liveCapture = gen;
        await invoke('start_capture', { onFrame: onFrameChannel, useHw: false, options: opts });
      } catch (e) {
        captureNeverRan(gen);
        if (gen !== captureGen) return abandoned();
        cancelFirstFrameWait();
        throw e;
      }
      if (gen !== captureGen) return abandoned();
      const size = opts.targetWidth && opts.targetHeight ? `目标 ${opts.targetWidth}x${opts.targetHeight}` : '原生分辨率（不缩放）';
      log(
        `已请求原生抓屏：${size} @ ${fps}fps，JPEG 质量 ${opts.quality || 85}` +
          (forceH264Codec ? '，WebRTC 强制 H.264 硬件编码' : ''),
      );
    }

    await firstFrame;
    if (gen !== captureGen) return abandoned();
    // A fallback may have happened while waiting.
    if (!useDcH264) {
      if (!screenStream) screenStream = newTrackStream(c);
      showCanvas(true);
      pendingTrackBuild = false;
    } else {
      showCanvas(false);
    }
    showPlaceholder(false);
    startMetrics();
    const what = useDcH264 ? 'M1-v2 硬件 H.264(DataChannel)' : forceH264Codec ? '方案1 真实轨+强制 H.264' : `${c.width}x${c.height}`;
    log(`画面已就绪（${what}），视频轨已建立`, 'ok');
  }

  // ---- frames from the native side
  function bytesOf(msg) {
    if (msg instanceof Uint8Array) return msg;
    if (msg instanceof ArrayBuffer) return new Uint8Array(msg);
    if (ArrayBuffer.isView(msg)) return new Uint8Array(msg.buffer, msg.byteOffset, msg.byteLength);
    return null;
  }

  // Routing only: decoding runs asynchronously, H.264 units go straight on.
  function onFrame(msg) {
    framesIn += 1;
    const bytes = bytesOf(msg);
    if (!bytes || bytes.length === 0) return;
    if (bytes[0] === 0x01) {
      onH264Frame(bytes.subarray(1));
      return;
    }
    if (useDcH264) switchDcH264ToTrackPath('原生采集端改发 JPEG（硬件编码器不可用），已自动回退方案1 真实视频轨');
    onJpegFrame(bytes);
  }

  // One decode at a time; of the frames that arrive meanwhile only the newest is kept.
  function onJpegFrame(bytes) {
    if (drawing) {
      pendingBuf = bytes;
      framesDropped += 1;
      return;
    }
    decodeLoop(bytes);
  }

  async function decodeLoop(first) {
    const gen = captureGen;
    drawing = true;
    let next = first;
    while (next) {
      await decodeOne(next, gen);
      if (gen !== captureGen) return;
      next = pendingBuf;
      pendingBuf = null;
    }
    drawing = false;
  }

  async function decodeOne(bytes, gen) {
    const t0 = performance.now();
    if (direct) {
      if (!(await decodeToTrack(bytes, gen))) return;
    } else if (!(await drawOnCanvas(bytes, gen))) {
      return;
    }
    canvasHasFrame = true;
    if (pendingTrackBuild) buildTrackAfterFallback();
    drawAccumMs += performance.now() - t0;
    drawCount += 1;
    // Counts the drawn frame (once) and releases the first-frame wait.
    releaseFirstFrame();
  }

  // True when the frame was drawn.
  async function drawOnCanvas(bytes, gen) {
    let bitmap;
    try {
      bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
    } catch (e) {
      if (gen === captureGen) log(`JPEG 解码失败（已跳过该帧）：${errorText(e)}`, 'err');
      return false;
    }
    if (gen !== captureGen || !ensureContext()) {
      bitmap.close();
      return false;
    }
    const c = canvas();
    if (c.width !== bitmap.width || c.height !== bitmap.height) {
      c.width = bitmap.width;
      c.height = bitmap.height;
    }
    ctx2d.drawImage(bitmap, 0, 0);
    bitmap.close();
    return true;
  }

  const sameBytes = (a, b) => {
    if (!a || !b || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  };

  // True when the picture was decoded (or is the one decoded last) and, once the track
  // exists, written into it. A still screen's repeat brings the same bytes again: it is not
  // decoded again, the kept picture goes out once more (a controller that joined since gets it).
  async function decodeToTrack(bytes, gen) {
    if (!(lastFrame && sameBytes(bytes, lastJpeg))) {
      let decoder = null;
      let image;
      try {
        decoder = new ImageDecoder({ data: bytes, type: 'image/jpeg' });
        ({ image } = await decoder.decode());
      } catch (e) {
        if (gen === captureGen) log(`JPEG 解码失败（已跳过该帧）：${errorText(e)}`, 'err');
        return false;
      } finally {
        if (decoder) decoder.close();
      }
      if (gen !== captureGen) {
        image.close();
        return false;
      }
      if (lastFrame) lastFrame.close();
      lastFrame = image;
      lastJpeg = bytes;
    }
    const c = canvas();
    if (c && (c.width !== lastFrame.displayWidth || c.height !== lastFrame.displayHeight)) {
      c.width = lastFrame.displayWidth;
      c.height = lastFrame.displayHeight;
    }
    if (!writer) return true;
    await writeLastFrame(gen);
    // A stop while the track took it: the frame belongs to no capture any more.
    return gen === captureGen;
  }

  // Every frame written is closed here once the track took it (or refused it): the engine
  // holds decoded pictures outside the page's heap, and an unclosed one is never freed.
  async function writeLastFrame(gen) {
    const w = writer;
    const frame = new VideoFrame(lastFrame, { timestamp: Math.round(performance.now() * 1000) });
    try {
      await w.write(frame);
    } catch (e) {
      if (gen === captureGen) console.warn('视频帧写入失败', e);
    } finally {
      frame.close();
    }
  }

  // The video track's stream: the canvas's captured stream, or a generated track that gets
  // the picture decoded so far at once and every later one as it is decoded.
  function newTrackStream(c) {
    if (!direct) return c.captureStream(STREAM_FPS);
    const generator = new MediaStreamTrackGenerator({ kind: 'video' });
    writer = generator.writable.getWriter();
    if (lastFrame) writeLastFrame(captureGen);
    return new MediaStream([generator]);
  }

  function dropLastFrame() {
    if (lastFrame) lastFrame.close();
    lastFrame = null;
    lastJpeg = null;
  }

  function onH264Frame(unit) {
    if (unit.length === 0) return;
    // Before anything else: the "h264" channel exists only once a controller connected.
    releaseFirstFrame();
    const { unit: au, key } = spsPps.complete(unit);
    if (key) {
      h264LastIdr = au;
      h264Tail = [];
    } else if (h264Tail) {
      h264Tail.push(au);
      if (h264Tail.length > H264_TAIL_MAX) h264Tail = null;
    }
    const dc = h264Dc;
    if (!useDcH264 || !dc || dc.readyState !== 'open') return;
    sendH264OverDc(dc, au, key);
  }

  // True when the whole unit went out.
  function sendH264OverDc(dc, unit, key) {
    return sender.send(dc, unit, key, H264Chunk.maxMessageSize(o.currentPc())) === 'sent';
  }

  // ---- fallback from route C to route 1
  function switchDcH264ToTrackPath(reason) {
    if (!useDcH264 || h264FallbackDone) return;
    h264FallbackDone = true;
    useDcH264 = false;
    forceH264Codec = true;
    log(reason, 'warn');
    stopH264TxStats();
    // It stays open but carries nothing any more.
    h264Dc = null;
    ensureContext();
    const c = canvas();
    if (c && (c.width < 640 || c.height < 360)) {
      const opts = captureOptions();
      c.width = opts.targetWidth || 1920;
      c.height = opts.targetHeight || 1080;
    }
    showCanvas(true);
    showPlaceholder(false);
    startMetrics();
    pendingTrackBuild = true;
    log('[回退] 等首帧 JPEG 解出真实分辨率后再建立视频轨（避免 300x150 糊屏）', 'warn');
    if (fallbackTimer !== null) clearTimeout(fallbackTimer);
    fallbackTimer = setTimeout(() => {
      fallbackTimer = null;
      if (!pendingTrackBuild || canvasHasFrame) return;
      log('[回退] 4 秒内未收到任何 JPEG 真实帧，强制建立视频轨（画面可能仍为黑，请检查抓屏本身）', 'err');
      canvasHasFrame = true;
      buildTrackAfterFallback();
    }, FALLBACK_BUILD_MS);
  }

  function buildTrackAfterFallback() {
    const c = canvas();
    if (!pendingTrackBuild || !c || !c.width || !c.height) return;
    if (!canvasHasFrame) {
      log('[回退] 尚未收到任何一张真实 JPEG 帧，暂不建轨（避免建出全黑视频轨）', 'warn');
      return;
    }
    pendingTrackBuild = false;
    if (screenStream) return;
    try {
      screenStream = newTrackStream(c);
    } catch (e) {
      log(`回退方案1 时建立视频轨失败：${errorText(e)}`, 'err');
      return;
    }
    log(`已回退方案1：真实 canvas 视频轨已建立（${c.width}x${c.height}，JPEG → canvas → WebRTC H.264）`, 'ok');
    // The track exists before the old connection goes, so the next offer meets it.
    o.onTrackBuilt();
  }

  // ---- metrics
  function showMetrics(drawRate, receiveRate) {
    const track = screenStream && screenStream.getVideoTracks()[0];
    const settings = track && typeof track.getSettings === 'function' ? track.getSettings() : {};
    const c = canvas();
    const w = settings.width || (c ? c.width : 0);
    const h = settings.height || (c ? c.height : 0);
    // A field is written only when its text changes: a rewrite, even to the same text, makes
    // the engine lay out and repaint the window, every second on a still screen.
    const put = (id, text) => {
      const el = $(id);
      const t = String(text);
      if (el && el.textContent !== t) el.textContent = t;
    };
    put('mRes', V.resolutionText(w, h));
    put('mFps', V.fpsText(drawRate, receiveRate));
    put('mIn', framesIn);
    put('mDrawn', framesDrawn);
    put('mDrop', framesDropped);
    put('mCtrl', o.controlCount());
  }

  function startMetrics() {
    stopMetrics();
    metricsPrev = { t: performance.now(), framesIn, framesDrawn };
    metricsTimer = setInterval(tickMetrics, METRICS_MS);
  }

  function stopMetrics() {
    if (metricsTimer !== null) clearInterval(metricsTimer);
    metricsTimer = null;
    metricsPrev = null;
  }

  function tickMetrics() {
    const now = performance.now();
    const prev = metricsPrev;
    const secs = prev ? (now - prev.t) / 1000 : 0;
    const rate = (a, b) => (secs > 0 ? (a - b) / secs : 0);
    const receiveRate = prev ? rate(framesIn, prev.framesIn) : 0;
    const drawRate = prev ? rate(framesDrawn, prev.framesDrawn) : 0;
    metricsPrev = { t: now, framesIn, framesDrawn };
    showMetrics(drawRate, receiveRate);
    if (drawCount >= DRAW_REPORT_FRAMES) {
      log(`前端耗时：近 ${drawCount} 帧 解码+绘制均 ${(drawAccumMs / drawCount).toFixed(1)} ms/帧（累计丢帧 ${framesDropped}）`);
      drawAccumMs = 0;
      drawCount = 0;
    }
  }

  // ---- the "h264" channel
  function startH264TxStats() {
    stopH264TxStats();
    h264StatsPrev = { t: performance.now(), bytes: sender.bytesSent };
    h264StatsTimer = setInterval(() => {
      const now = performance.now();
      const secs = (now - h264StatsPrev.t) / 1000;
      const mbps = secs > 0 ? ((sender.bytesSent - h264StatsPrev.bytes) * 8) / secs / 1e6 : 0;
      h264StatsPrev = { t: now, bytes: sender.bytesSent };
      log(`[M1] H.264 经 DataChannel 已发 ${mbps.toFixed(2)} Mbps（累计 ${sender.bytesSent} 字节）`);
    }, H264_STATS_MS);
  }

  function stopH264TxStats() {
    if (h264StatsTimer !== null) clearInterval(h264StatsTimer);
    h264StatsTimer = null;
    h264StatsPrev = null;
  }

  function bindH264Channel(dc) {
    h264Dc = dc;
    dc.binaryType = 'arraybuffer';
    onOpenOnce(dc, () => {
      log('[M1] H.264 数据通道已就绪', 'ok');
      // In the canvas routes the channel carries nothing.
      if (dc !== h264Dc || !useDcH264) return;
      startH264TxStats();
      sender.resume();
      const idr = h264LastIdr;
      if (idr && sendH264OverDc(dc, idr, true)) {
        log(`[M1] 已补发最近关键帧（${idr.length} 字节），控制端可立即出画`, 'ok');
        for (const au of h264Tail || []) if (!sendH264OverDc(dc, au, false)) break;
      }
    });
    dc.onclose = () => log('[M1] H.264 数据通道已关闭');
    dc.onmessage = null;
  }

  // ---- stop (stop, pause, "capture-stopped", unload). The next start may try route C again.
  async function stopCapture() {
    captureGen += 1;
    noteCaptureStopped();
    const stopped = invoke('stop_capture').then(
      () => null,
      (e) => {
        console.warn('停止采集失败', e);
        return e;
      },
    );
    stopH264TxStats();
    sender.reset();
    spsPps.reset();
    h264LastIdr = null;
    h264Tail = [];
    h264FallbackDone = false;
    pendingTrackBuild = false;
    canvasHasFrame = false;
    if (fallbackTimer !== null) clearTimeout(fallbackTimer);
    fallbackTimer = null;
    stopMetrics();
    if (screenStream) for (const t of screenStream.getTracks()) t.stop();
    screenStream = null;
    writer = null;
    dropLastFrame();
    showCanvas(false);
    showPlaceholder(true);
    cancelFirstFrameWait();
    drawing = false;
    pendingBuf = null;
    framesIn = 0;
    framesDrawn = 0;
    framesDropped = 0;
    drawAccumMs = 0;
    drawCount = 0;
    showMetrics(0, 0);
    const failure = await stopped;
    if (failure !== null) throw failure;
  }

  function onCaptureEvent(name, payload) {
    if (name === 'capture-first-frame') {
      releaseFirstFrame();
    } else if (name === 'capture-h264-failed') {
      if (!useDcH264) return;
      const text = typeof payload === 'string' && payload ? payload : '硬件 H.264 不可用';
      log(`[路径纠偏] ${text} → 立即退回真实视频轨`, 'warn');
      switchDcH264ToTrackPath('硬件 H.264 编码器不可用，已自动回退真实视频轨');
      log('[回退] 已进入待建轨状态，等首帧 JPEG 真正画上 canvas 后自动建轨', 'warn');
    } else if (name === 'capture-h264-ready') {
      if (useDcH264) log('[路径确认] 硬件 H.264 编码器已就绪，走 DataChannel 直传', 'ok');
    }
  }

  return {
    probe,
    startCapture,
    stopCapture,
    stream: () => screenStream,
    routeC: () => useDcH264,
    forceH264: () => forceH264Codec,
    bindH264Channel,
    takeCaptureEnd,
    // The connection went: its channel and the channel statistics with it.
    onPeerClosed() {
      h264Dc = null;
      stopH264TxStats();
    },
    captureSize() {
      const c = canvas();
      return { w: c ? c.width : 0, h: c ? c.height : 0 };
    },
    // "capture-first-frame", "capture-h264-failed", "capture-h264-ready"
    onCaptureEvent,
  };
}
