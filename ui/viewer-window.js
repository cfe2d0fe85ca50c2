// The viewer's window buttons: the screenshot of the picture, full screen, always on top, and
// the disconnect button that closes the window.
import { errorText } from './values.js';

const SHOT_LABEL = '📷 截图';

// o: {$, log(text), setStatus(text, kind), invoke (the page bridge's), message(text) (shown in
//     the page: a message box would stop the page, the session's timers with it),
//     shellWindow() (the window interface of the page bridge, or null), isLive(),
//     accessCode() (names the screenshot file), activeSurface() (the element that shows the
//     picture), disconnect() (ends the session before the window closes)}
export function createViewerWindow(o) {
  const { $, log, setStatus } = o;
  // Window settings as the window took them.
  const state = { fullScreen: false, pinned: false };
  let shotLabelTimer = null;

  function flashShotButton(text) {
    const b = $('shotBtn');
    if (!b) return;
    b.textContent = text;
    clearTimeout(shotLabelTimer);
    // Back to the button's own label, also when two results overlap.
    shotLabelTimer = setTimeout(() => {
      b.textContent = SHOT_LABEL;
    }, 1600);
  }

  async function takeScreenshot() {
    const el = o.activeSurface();
    const isCanvas = el.tagName === 'CANVAS';
    const w = isCanvas ? el.width : el.videoWidth;
    const h = isCanvas ? el.height : el.videoHeight;
    if (!w || !h) {
      log('画面未就绪，无法截图');
      o.message('画面还没出来，无法截图');
      return;
    }
    let data = '';
    try {
      const scratch = document.createElement('canvas');
      scratch.width = w;
      scratch.height = h;
      scratch.getContext('2d').drawImage(el, 0, 0, w, h);
      const url = scratch.toDataURL('image/png');
      const comma = url.indexOf(',');
      data = comma >= 0 ? url.slice(comma + 1) : '';
    } catch (e) {
      console.error('[截图] 生成失败', e);
      data = '';
    }
    if (!data) {
      o.message('截图生成失败');
      return;
    }
    const filename = `remote-${o.accessCode() || 'shot'}-${Date.now()}.png`;
    setStatus('正在保存截图…', 'busy');
    const statusBack = () => (o.isLive() ? setStatus('已连接', 'ok') : setStatus('未连接', 'idle'));
    let path;
    try {
      path = await o.invoke('save_screenshot', { data, filename });
    } catch (e) {
      flashShotButton('截图失败');
      statusBack();
      o.message(`截图保存失败：${errorText(e)}`);
      return;
    }
    flashShotButton('✓ 已保存');
    log(`截图已保存：${path}`);
    statusBack();
    o.message(`截图已保存到：\n${path}`);
  }

  function settingsWindow() {
    const win = o.shellWindow();
    return win && typeof win.setFullscreen === 'function' && typeof win.setAlwaysOnTop === 'function' ? win : null;
  }

  // Flips the window setting kept in state[key] through `apply` (win, on); state[key] and
  // `done` (on) follow only when the window took it. `what` names it in the log.
  function toggleWindowSetting(key, what, apply, done) {
    const win = settingsWindow();
    if (!win) {
      log(`窗口接口不可用，无法切换${what}`);
      return;
    }
    const want = !state[key];
    Promise.resolve()
      .then(() => apply(win, want))
      .then(
        () => {
          state[key] = want;
          if (done) done(want);
        },
        (e) => log(`${what}失败：${errorText(e)}`),
      );
  }

  function toggleFullscreen() {
    toggleWindowSetting('fullScreen', '全屏', (win, on) => win.setFullscreen(on));
  }

  function togglePin() {
    toggleWindowSetting('pinned', '置顶', (win, on) => win.setAlwaysOnTop(on), (on) => {
      const b = $('pinBtn');
      if (b) b.textContent = on ? '📌 已置顶' : '📌 置顶';
    });
  }

  function closeWindow() {
    o.disconnect();
    const win = o.shellWindow();
    const closing = win && typeof win.close === 'function' ? Promise.resolve().then(() => win.close()) : Promise.reject(new Error('窗口接口不可用'));
    closing.catch((e) => {
      const text = `关闭窗口失败：${errorText(e)}`;
      log(text);
      o.message(text);
    });
  }

  function bind() {
    const on = (id, fn) => {
      const el = $(id);
      if (el) el.addEventListener('click', fn);
    };
    on('fsBtn', toggleFullscreen);
    on('pinBtn', togglePin);
    on('shotBtn', () => {
      takeScreenshot().catch((e) => console.error('[截图] 失败', e));
    });
    on('discBtn', closeWindow);
  }

  return { bind };
}
