// The viewer window of a program instance as the video tests meet it: opening one for an access
// code, closing it, and reading the colours its visible picture shows.
// Opens a viewer window for `code` from the instance's main window; returns its page.
export async function openViewer(proc, code) {
  const main = await proc.loadedPage('main');
  await proc.invoke(main, 'open_remote_view', { code });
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

// In the viewer page: samples the visible surface (decoded H.264 pictures, in their own video
// element or on the canvas, or the video track's element, whichever is shown) at normalised
// points: {surface ("canvas" for decoded pictures, "video"), element (its id), size, colours},
// or null while none shows a picture.
export async function surfaceSampler(page) {
  await page.evaluate(`(() => {
    const visible = (el) => el && !el.classList.contains('hidden') && getComputedStyle(el).display !== 'none';
    window.__sampleSurface = (points) => {
      const v = document.getElementById('remoteVideo');
      const d = document.getElementById('h264Video');
      const c = document.getElementById('h264Canvas');
      let src = null, w = 0, h = 0, surface = null;
      if (visible(d) && d.videoWidth) [src, w, h, surface] = [d, d.videoWidth, d.videoHeight, 'canvas'];
      else if (visible(c) && c.width && c.height) [src, w, h, surface] = [c, c.width, c.height, 'canvas'];
      else if (visible(v) && v.videoWidth) [src, w, h, surface] = [v, v.videoWidth, v.videoHeight, 'video'];
      if (!src) return null;
      const k = document.createElement('canvas');
      k.width = w;
      k.height = h;
      const g = k.getContext('2d');
      g.drawImage(src, 0, 0, w, h);
      const colours = points.map(([x, y]) => Array.from(g.getImageData(Math.floor(x * w), Math.floor(y * h), 1, 1).data.slice(0, 3)));
      return { surface, element: src.id, size: [w, h], colours };
    };
    return true;
  })()`);
  return (points) => page.evaluate(`window.__sampleSurface(${JSON.stringify(points)})`);
}
