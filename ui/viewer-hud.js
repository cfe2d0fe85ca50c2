// The heads-up display over the viewer's picture: round-trip time, frame rate, picture size and a
// quality mark, sampled once a second from the connected peer connection's statistics (the
// frame rate and size of decoded H.264 pictures come from the display), and its fold button.
import { createStatsPoller } from './peer-session.js';
import { hudQuality } from './session-utils.js';

const HUD_SAMPLE_MS = 1000;
const QUALITY_TEXT = { good: '优', fair: '良', poor: '差' };

// o: {$, current() (the page's peer connection or null), canvasReading() (null, or
//     {fps, width, height} while decoded H.264 pictures show)}
export function createViewerHud(o) {
  const { $ } = o;
  let warned = false;

  // Only a change is written: rewriting a field, even with the text it has, makes the engine lay
  // out and paint the window again, every second on a still screen.
  function setText(id, text) {
    const el = $(id);
    if (el && el.textContent !== text) el.textContent = text;
  }

  function showHud(hud) {
    if (hud && hud.classList.contains('hidden')) hud.classList.remove('hidden');
  }

  function showQuality(rtt, fps) {
    const q = hudQuality(rtt, fps);
    const dot = $('hudDot');
    const cls = `hud-dot hud-q-${q}`;
    if (dot && dot.className !== cls) dot.className = cls;
    setText('hudQ', QUALITY_TEXT[q]);
  }

  function show(report) {
    const hud = $('hud');
    let rtt = null;
    let fps = null;
    let w = null;
    let h = null;
    report.forEach((s) => {
      if (s.type === 'candidate-pair' && s.state === 'succeeded' && s.nominated === true && typeof s.currentRoundTripTime === 'number') {
        rtt = Math.round(s.currentRoundTripTime * 1000);
      } else if (s.type === 'inbound-rtp' && (s.kind || s.mediaType) === 'video') {
        if (typeof s.framesPerSecond === 'number') fps = Math.round(s.framesPerSecond);
        if (typeof s.frameWidth === 'number') w = s.frameWidth;
        if (typeof s.frameHeight === 'number') h = s.frameHeight;
      }
    });
    const canvas = o.canvasReading();
    if (canvas) {
      setText('hudFps', canvas.fps === null ? '-- fps' : `${canvas.fps} fps`);
      if (canvas.width) setText('hudRes', `${canvas.width}×${canvas.height}`);
      if (rtt !== null) setText('hudRtt', `${rtt} ms`);
      showQuality(rtt, canvas.fps);
      showHud(hud);
      return;
    }
    if (rtt === null && fps === null) return;
    showHud(hud);
    setText('hudRtt', rtt === null ? '-- ms' : `${rtt} ms`);
    setText('hudFps', fps === null ? '-- fps' : `${fps} fps`);
    setText('hudRes', w && h ? `${w}×${h}` : '--');
    showQuality(rtt, fps);
  }

  const stats = createStatsPoller({
    periodMs: HUD_SAMPLE_MS,
    current: o.current,
    wanted: (p) => p.connectionState === 'connected',
    onReport: (report) => show(report),
    onError: (e) => {
      const hud = $('hud');
      if (hud) hud.classList.add('hidden');
      if (!warned) {
        warned = true;
        console.warn('[rv] HUD 读取统计失败', e);
      }
    },
  });

  // A running HUD goes on as it is.
  function start(p) {
    if (stats.running() || !$('hud')) return;
    warned = false;
    stats.start(p);
  }

  function stop() {
    stats.stop();
    const hud = $('hud');
    if (hud) hud.classList.add('hidden');
  }

  function bind() {
    const fold = $('hudFold');
    if (!fold) return;
    fold.addEventListener('click', () => {
      const hud = $('hud');
      if (!hud) return;
      const folded = hud.classList.toggle('folded');
      fold.textContent = folded ? '展开' : '折叠';
    });
  }

  return { start, stop, bind };
}
