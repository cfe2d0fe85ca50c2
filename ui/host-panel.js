// The host role's panel in the main window: the status badge, the log panel (each line also goes
// to the file log under "host"), the notice banner, the share, stop and voice buttons and the
// access code field. The badge also carries the number of connected controllers
// (data-controllers), which index.js reads for the status bar.

import { invoke } from './bridge.js';
import * as PS from './peer-session.js';
import { errorText } from './values.js';

const LOG_MAX_LINES = 200;

function timeOfDay() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// o: {$(id)}
export function createHostPanel(o) {
  const { $ } = o;
  const setStatus = (text, kind) => PS.setStatus($('status'), text, kind);

  // Reading the panel's height lays the page out on the spot. The lines written while the
  // page's scripts start would each pay for a layout before the first paint (fonts included), so
  // the scroll to the end waits for the next frame, once for however many lines came meanwhile.
  let logScrollPending = false;
  function scrollLogToEnd(panel) {
    if (logScrollPending) return;
    logScrollPending = true;
    requestAnimationFrame(() => {
      logScrollPending = false;
      panel.scrollTop = panel.scrollHeight;
    });
  }

  function log(message, kind) {
    const k = kind || 'info';
    const text = String(message);
    const panel = $('log');
    if (panel) {
      const line = document.createElement('div');
      line.className = `l-${k}`;
      line.textContent = `[${timeOfDay()}] ${text}`;
      panel.appendChild(line);
      while (panel.childElementCount > LOG_MAX_LINES) panel.firstElementChild.remove();
      scrollLogToEnd(panel);
    }
    const level = k === 'warn' || k === 'err' ? 'warn' : 'info';
    invoke('log_from_frontend', { level, module: 'host', message: text }).catch(() => {});
  }

  function onError(prefix, e) {
    log(`${prefix}：${errorText(e)}`, 'err');
    setStatus('连接失败', 'err');
  }

  function showNotice(text) {
    const el = $('notice');
    if (!el) return;
    el.textContent = text;
    el.classList.remove('hidden');
  }

  // `only`: hidden only while it shows that text (another report took its place otherwise).
  function hideNotice(only) {
    const el = $('notice');
    if (!el || (only !== undefined && el.textContent !== only)) return;
    el.classList.add('hidden');
  }

  function setShareEnabled(on) {
    const b = $('shareBtn');
    if (b) b.disabled = !on;
  }

  function setStopEnabled(on) {
    const b = $('stopBtn');
    if (b) b.disabled = !on;
  }

  function resetUi() {
    setShareEnabled(true);
    setStopEnabled(false);
  }

  // Written whatever the badge's text says: a text may be replaced within the same task.
  function setControllers(n) {
    const el = $('status');
    if (el) el.dataset.controllers = String(n);
  }

  function setVoiceButton(on) {
    const b = $('voiceToggleBtn');
    if (b) b.disabled = !on;
  }

  function showCode(code) {
    const el = $('codeValue');
    if (!el) return;
    el.textContent = code;
    el.classList.remove('empty');
  }

  function showNoCode() {
    const el = $('codeValue');
    if (!el) return;
    el.textContent = '尚未生成';
    el.classList.add('empty');
  }

  return {
    setStatus,
    log,
    onError,
    showNotice,
    hideNotice,
    setShareEnabled,
    setStopEnabled,
    resetUi,
    setVoiceButton,
    setControllers,
    showCode,
    showNoCode,
  };
}
