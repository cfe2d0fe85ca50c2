// The viewer window of a program instance as the video tests meet it: opening one for an access
// code, closing it, and reading the colours its visible picture shows.
import { poll } from './cdp.mjs';

// Opens a viewer window for `code` from the instance's main window; returns its page.
export async function openViewer(proc, code, label) {
  const main = await proc.loadedPage('main');
  const opened = await proc.invoke(main, 'open_remote_view', { code }).then(
    () => true,
    (e) => {
      if (typeof e.value === 'string' && e.value.includes('暂不可用')) return false;
      throw e;
    },
  );
  if (!opened) await proc.buildWindow(main, label, `remote-view.html?code=${code}`);
  const page = await proc.loadedPage(new RegExp(`/remote-view\\.html\\?code=${code}$`));
  await page.waitFor(`document.getElementById('rvStatus').textContent === '已连接'`, { timeoutMs: 30000 });
  return page;
}

// Disconnects and waits until the window is gone.
export async function closeViewer(proc, page) {
  await proc.fireScript(page, `document.getElementById('discBtn').click()`);
  await proc.waitForPageGone(page, { timeoutMs: 20000 }).catch(async () => {
    await proc.fireScript(page, 'shell.window.close()');
    await proc.waitForPageGone(page, { timeoutMs: 10000 });
  });
}

// In the viewer page: samples the visible surface (the H.264 canvas or the video element,
// whichever is shown) at normalised points. When `carrier` is "h264" and the page does not
// draw the channel's units itself (a viewer without its H.264 display), the units are read off
// the page's own "h264" channel and decoded here instead; the answer then names that surface
// "received-h264".
export async function surfaceSampler(page, carrier) {
  await page.evaluate(`(() => {
    const visible = (el) => el && !el.classList.contains('hidden') && getComputedStyle(el).display !== 'none';
    window.__sampleSurface = (points) => {
      const v = document.getElementById('remoteVideo');
      const c = document.getElementById('h264Canvas');
      let src = null, w = 0, h = 0, surface = null;
      if (visible(c) && c.width && c.height) [src, w, h, surface] = [c, c.width, c.height, 'canvas'];
      else if (visible(v) && v.videoWidth) [src, w, h, surface] = [v, v.videoWidth, v.videoHeight, 'video'];
      else if (window.__rx && window.__rx.decoded) [src, w, h, surface] = [window.__rx.canvas, window.__rx.canvas.width, window.__rx.canvas.height, 'received-h264'];
      if (!src) return null;
      const k = document.createElement('canvas');
      k.width = w;
      k.height = h;
      const g = k.getContext('2d');
      g.drawImage(src, 0, 0, w, h);
      const colours = points.map(([x, y]) => Array.from(g.getImageData(Math.floor(x * w), Math.floor(y * h), 1, 1).data.slice(0, 3)));
      return { surface, size: [w, h], colours };
    };
    return true;
  })()`);
  if (carrier === 'h264') {
    // Give the page's own display a moment to show the picture before reading the channel here.
    const own = await poll(async () => page.evaluate(`(() => { const c = document.getElementById('h264Canvas'); return !!c && !c.classList.contains('hidden') && c.width > 0; })()`), {
      timeoutMs: 5000,
      what: 'the viewer H.264 canvas',
    }).catch(() => false);
    if (!own) await decodeChannelHere(page);
  }
  return (points) => page.evaluate(`window.__sampleSurface(${JSON.stringify(points)})`);
}

async function decodeChannelHere(page) {
  const { result } = await page.send('Runtime.evaluate', { expression: 'RTCDataChannel.prototype' });
  const { objects } = await page.send('Runtime.queryObjects', { prototypeObjectId: result.objectId });
  const r = await page.send('Runtime.callFunctionOn', {
    objectId: objects.objectId,
    returnByValue: true,
    functionDeclaration: `function () {
      const dc = Array.from(this).find((c) => c.label === 'h264' && c.readyState === 'open');
      if (!dc) return false;
      const rx = (window.__rx = { canvas: document.createElement('canvas'), decoded: 0, errors: [] });
      const g = rx.canvas.getContext('2d');
      let decoder = null;
      let n = 0;
      const nals = (u) => {
        const out = [];
        for (let i = 0; i + 3 < u.length; i++) if (u[i] === 0 && u[i + 1] === 0 && u[i + 2] === 1) out.push(i + 3);
        return out.map((at) => u.subarray(at, at + 4));
      };
      const reasm = H264Chunk.createReassembler({
        now: () => performance.now(),
        onUnit: (unit) => {
          const list = nals(unit);
          const key = list.some((x) => (x[0] & 31) === 5);
          if (!decoder) {
            const sps = list.find((x) => (x[0] & 31) === 7);
            if (!key || !sps) return;
            const codec = 'avc1.' + Array.from(sps.subarray(1, 4), (b) => b.toString(16).padStart(2, '0')).join('');
            decoder = new VideoDecoder({
              output: (f) => {
                rx.canvas.width = f.displayWidth;
                rx.canvas.height = f.displayHeight;
                g.drawImage(f, 0, 0);
                f.close();
                rx.decoded += 1;
              },
              error: (e) => {
                rx.errors.push(String(e));
                decoder = null;
              },
            });
            decoder.configure({ codec, optimizeForLatency: true });
          }
          decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: n++ * 33333, data: unit }));
        },
      });
      dc.addEventListener('message', (ev) => reasm.push(ev.data));
      return true;
    }`,
  });
  if (!r.result.value) throw new Error('the viewer has no open "h264" channel');
}
