// The viewer's input arithmetic, apart from the DOM: where the picture sits inside its element
// (scaled to fit, centred, the rest black margin), a pointer position in the picture's own 0..1
// coordinates, the names of buttons and modifiers, which targets take typed text, and the
// pacing of pointer moves.

const MOVE_THROTTLE_MS = 8;

// The picture inside a box of boxW × boxH showing a picture of picW × picH, in box pixels.
// Without all four sizes the picture is taken to fill the box.
function contentRect(boxW, boxH, picW, picH) {
  if (!boxW || !boxH || !picW || !picH) return { left: 0, top: 0, width: boxW, height: boxH };
  const scale = Math.min(boxW / picW, boxH / picH);
  const width = picW * scale;
  const height = picH * scale;
  return { left: (boxW - width) / 2, top: (boxH - height) / 2, width, height };
}

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
// Nearest thousandth; also turns -0 into 0.
const round3 = (v) => Math.round(v * 1000) / 1000 + 0;

// A pointer at (clientX, clientY) over an element whose box starts at (box.left, box.top) and
// measures boxW × boxH, showing a picture of picW × picH: the position in the picture, 0..1,
// clamped (the margins map onto the nearest edge) and rounded to three decimals.
function normalize(clientX, clientY, box, boxW, boxH, picW, picH) {
  const r = contentRect(boxW, boxH, picW, picH);
  const x = (clientX - box.left - r.left) / (r.width || 1);
  const y = (clientY - box.top - r.top) / (r.height || 1);
  return { x: round3(clamp01(x)), y: round3(clamp01(y)) };
}

function buttonName(button) {
  if (button === 2) return 'right';
  if (button === 1) return 'middle';
  return 'left';
}

function modifiersOf(ev) {
  return { ctrl: !!ev.ctrlKey, alt: !!ev.altKey, shift: !!ev.shiftKey, meta: !!ev.metaKey };
}

// Keys typed into these stay on this page.
function isTextTarget(el) {
  if (!el) return false;
  const tag = typeof el.tagName === 'string' ? el.tagName.toUpperCase() : '';
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable === true;
}

// Pointer moves paced to one per animation frame and at least `intervalMs` apart; only the
// newest position ever goes. `send(pos)` is the throttled send (it may refuse: channel closed
// or backed up, and the position then waits for the next frame); `sendNow(pos)` bypasses both
// the pacing and the back-pressure, for the move right before a click or wheel step.
function createMoveThrottle({ now, requestFrame, cancelFrame, send, sendNow, intervalMs = MOVE_THROTTLE_MS }) {
  let pending = null;
  let frame = null;
  let lastMove = -Infinity;

  function schedule() {
    if (frame === null) frame = requestFrame(onFrame);
  }

  function onFrame() {
    frame = null;
    if (pending === null) return;
    if (now() - lastMove < intervalMs) {
      schedule();
      return;
    }
    lastMove = now();
    if (send(pending)) pending = null;
    else schedule();
  }

  function cancel() {
    if (frame !== null) cancelFrame(frame);
    frame = null;
  }

  return {
    move(pos) {
      pending = pos;
      schedule();
    },
    // True when the move went out. One that could not go is not counted as sent: it stays
    // the position to send, on the next frame.
    immediate(pos) {
      if (sendNow(pos)) {
        lastMove = now();
        pending = null;
        cancel();
        return true;
      }
      pending = pos;
      schedule();
      return false;
    },
    drop() {
      pending = null;
      cancel();
    },
    get pending() {
      return pending;
    },
    get scheduled() {
      return frame !== null;
    },
  };
}

export {
  MOVE_THROTTLE_MS,
  contentRect,
  normalize,
  buttonName,
  modifiersOf,
  isTextTarget,
  createMoveThrottle,
};
