// A host screen that changes N times a second, each picture carrying its frame number, and the
// reader that takes the numbers back off the viewer's visible picture.
//
// The painter (an X client of the host's X server) draws 40 solid blocks of an eighth of the
// screen's width and height each, at new places and in new colours every frame, then the
// frame's number in the top-left corner: BITS cells of CELL pixels in one row, white for a 1,
// and the complement in the row below (a picture caught between two frames, or blurred by the
// encoder, fails the check and is not read).
export const CELL = 24;
export const BITS = 12;
export const MARK_MASK = (1 << BITS) - 1;
export const MARK_W = CELL * BITS;
export const MARK_H = CELL * 2;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The rectangles that paint frame number `n` (mod 2^BITS).
export function markRects(n) {
  const code = n & MARK_MASK;
  const rects = [{ x: 0, y: 0, width: MARK_W, height: MARK_H, pixel: 0x000000 }];
  for (let i = 0; i < BITS; i++) {
    const row = (code >> i) & 1 ? 0 : 1;
    rects.push({ x: i * CELL, y: row * CELL, width: CELL, height: CELL, pixel: 0xffffff });
  }
  return rects;
}

// Changes the screen of window `win` (an X11Client's full-screen window) `fps` times a second
// until stopped: 40 blocks, then the frame number over them. The time the number's requests go
// out is its paint time (the X server shows it a little later, so a delay measured from it is,
// if anything, overstated). painted(): frames painted so far; paintedAt: frame -> paint time
// (wall clock, ms).
export function startPainter(x11, win, width, height, { fps = 30 } = {}) {
  let seed = 12345;
  const rand = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  let running = true;
  let painted = 0;
  const paintedAt = new Map();
  const done = (async () => {
    const t0 = performance.now();
    while (running) {
      const rects = [];
      for (let i = 0; i < 40; i++) {
        const w = Math.round(width / 8);
        const h = Math.round(height / 8);
        rects.push({ x: Math.floor(rand() * (width - w)), y: Math.floor(rand() * (height - h)), width: w, height: h, pixel: Math.floor(rand() * 0xffffff) });
      }
      await x11.fillRects(win, rects);
      paintedAt.set(painted, performance.timeOrigin + performance.now());
      await x11.fillRects(win, markRects(painted));
      await x11.sync();
      painted += 1;
      const next = t0 + (painted * 1000) / fps;
      await sleep(Math.max(0, next - performance.now()));
    }
  })();
  return { stop: async () => ((running = false), await done), painted: () => painted, paintedAt };
}

// Installed in a viewer page (evaluate it): reads the frame number off the visible picture (the
// `.rv-video` element that is not hidden, canvas or video, at the picture's own pixels) each
// time it may have changed: at every video frame the element presents
// (requestVideoFrameCallback) for a video, at every animation frame for a canvas. Between
// MARK_START and MARK_STOP it notes each number when it first shows ({seen: [[number, wall
// ms]...]}), how many reads there were and how many could not be read. The count of distinct
// numbers is the count of distinct pictures shown: a read that finds the number it found before
// counts nothing. Outside those it asks for no frames at all (an animation frame loop alone keeps
// the page producing frames), so it costs a still screen nothing. __mark.surfaceNow(): the
// visible picture's element ("canvas#h264Canvas", ...) or null while none shows a picture.
export const MARK_READER = `(() => {
  if (window.__mark) return true;
  const W = ${MARK_W}, H = ${MARK_H}, CELL = ${CELL}, BITS = ${BITS}, MASK = ${MARK_MASK};
  const k = document.createElement('canvas');
  k.width = W;
  k.height = H;
  const g = k.getContext('2d', { willReadFrequently: true });
  const m = (window.__mark = { on: false, seen: [], last: -1, reads: 0, unread: 0, surface: null });
  const visible = (el) => !el.classList.contains('hidden') && getComputedStyle(el).display !== 'none';
  const surface = () => {
    for (const el of document.querySelectorAll('.rv-video')) {
      if (!visible(el)) continue;
      if (el.tagName === 'VIDEO' ? el.videoWidth : el.width) return el;
    }
    return null;
  };
  const name = (el) => (el ? el.tagName.toLowerCase() + '#' + el.id : null);
  m.surfaceNow = () => name(surface());
  const read = (src) => {
    m.reads += 1;
    g.drawImage(src, 0, 0, W, H, 0, 0, W, H);
    const d = g.getImageData(0, 0, W, H).data;
    const bit = (row, i) => {
      const o = (((row * CELL + (CELL >> 1)) * W) + i * CELL + (CELL >> 1)) * 4;
      return d[o] + d[o + 1] + d[o + 2] > 384 ? 1 : 0;
    };
    let a = 0, b = 0;
    for (let i = 0; i < BITS; i++) {
      a |= bit(0, i) << i;
      b |= bit(1, i) << i;
    }
    if ((a ^ b) !== MASK) { m.unread += 1; return; }
    if (a !== m.last) {
      m.last = a;
      m.seen.push([a, performance.timeOrigin + performance.now()]);
    }
  };
  // While on: one video frame callback at a time on the visible video; a canvas is read at each
  // animation frame. The loop stops with m.on.
  let watching = null;
  const onVideo = (v) => (now, meta) => {
    if (!m.on || watching !== v) { if (watching === v) watching = null; return; }
    // The element's own count of frames it presented, beside the distinct numbers read.
    if (m.presented0 === null) m.presented0 = meta.presentedFrames;
    m.presented = meta.presentedFrames - m.presented0;
    if (surface() === v) read(v);
    v.requestVideoFrameCallback(onVideo(v));
  };
  const tick = () => {
    if (!m.on) return;
    requestAnimationFrame(tick);
    const src = surface();
    m.surface = name(src) ?? m.surface;
    if (!src) return;
    if (src.tagName === 'VIDEO') {
      if (watching !== src) { watching = src; src.requestVideoFrameCallback(onVideo(src)); }
      return;
    }
    read(src);
  };
  m.start = () => {
    Object.assign(m, { seen: [], last: -1, reads: 0, unread: 0, surface: null, presented0: null, presented: null, on: true });
    requestAnimationFrame(tick);
    return true;
  };
  m.stop = () => {
    m.on = false;
    return { seen: m.seen, reads: m.reads, unread: m.unread, surface: m.surface, presented: m.presented };
  };
  return true;
})()`;

// Starts reading (MARK_READER installed), clearing what was noted before.
export const MARK_START = 'window.__mark.start()';
// Stops reading and returns what was noted: {seen, reads, unread, surface, presented (a video's
// own count of frames presented meanwhile; null for a canvas)}.
export const MARK_STOP = 'window.__mark.stop()';

// The distinct frame numbers among the ones seen (a window must be shorter than 2^BITS frames,
// 136 s at 30 a second, for numbers not to repeat).
export const distinctShown = (seen) => new Set(seen.map(([n]) => n)).size;

// Glass-to-glass delays (ms) of the numbers a viewer showed: each against the latest frame
// painted with that number before it showed. The first number read is left out (it was on the
// surface before the reader looked).
export function glassDelays(seen, paintedAt) {
  const byCode = new Map();
  for (const [n, t] of paintedAt) {
    const code = n & MARK_MASK;
    if (!byCode.has(code)) byCode.set(code, []);
    byCode.get(code).push(t);
  }
  const delays = [];
  for (const [code, t] of seen.slice(1)) {
    const times = (byCode.get(code) ?? []).filter((p) => p <= t);
    if (times.length) delays.push(t - Math.max(...times));
  }
  return delays;
}
