// Pure logic of the main window's shell (index.js): the controller count read from the host's
// status text, access-code checks and relative times of the recent list and the device book.
var ShellUtils = (function () {
  'use strict';

  // Status texts of the host role that say how many controllers are connected; any other text
  // keeps the count as it was.
  const STATUS_TO_COUNT = Object.freeze({
    已连接: 1,
    控制端已断开: 0,
    连接断开: 0,
    已暂停: 0,
    未开始: 0,
  });

  // The new count for the badge text `text`, or `previous` when the text says nothing about it.
  function countFromStatus(text, previous) {
    const key = String(text ?? '').trim();
    return Object.prototype.hasOwnProperty.call(STATUS_TO_COUNT, key) ? STATUS_TO_COUNT[key] : previous;
  }

  const isCode = (code) => /^\d{9}$/.test(String(code ?? ''));

  // "刚刚", "N 分钟前", "N 小时前", "N 天前" or the local date, for a Unix time in ms.
  function relTime(time, now = Date.now()) {
    if (!time) return '';
    const diff = Math.max(0, now - time);
    const minutes = Math.floor(diff / 60000);
    if (minutes < 1) return '刚刚';
    if (minutes < 60) return `${minutes} 分钟前`;
    const hours = Math.floor(minutes / 60);
    if (hours < 24) return `${hours} 小时前`;
    const days = Math.floor(hours / 24);
    if (days < 30) return `${days} 天前`;
    try {
      return new Date(time).toLocaleDateString();
    } catch (_) {
      return '';
    }
  }

  // The text of a rejection, whatever the bridge or the page rejected with.
  function errorText(e) {
    if (e === null || e === undefined) return '未知错误';
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    try {
      return JSON.stringify(e);
    } catch (_) {
      return String(e);
    }
  }

  // ---- page bridge: every command call rejects at once when the bridge is missing
  function invoke(name, args) {
    const shell = typeof window !== 'undefined' ? window.shell : undefined;
    if (!shell || typeof shell.invoke !== 'function') {
      return Promise.reject(new Error(`未检测到桌面运行时（window.shell），无法调用 ${name}`));
    }
    try {
      return Promise.resolve(shell.invoke(name, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  const events = () => {
    const shell = typeof window !== 'undefined' ? window.shell : undefined;
    return shell && shell.event && typeof shell.event.listen === 'function' ? shell.event : null;
  };

  // Registers `handler` for `name`; a failed registration only reaches the console.
  function listen(name, handler) {
    const ev = events();
    if (!ev) {
      console.warn(`事件监听 ${name} 不可用：未检测到事件接口`);
      return;
    }
    let p;
    try {
      p = Promise.resolve(ev.listen(name, handler));
    } catch (e) {
      p = Promise.reject(e);
    }
    p.catch((e) => console.warn(`事件监听 ${name} 注册失败`, e));
  }

  // Emits to every window; false when there is no event interface.
  function emit(name, payload) {
    const ev = events();
    if (!ev || typeof ev.emit !== 'function') return false;
    try {
      Promise.resolve(ev.emit(name, payload === undefined ? null : payload)).catch((e) => console.warn(`发送事件 ${name} 失败`, e));
    } catch (e) {
      console.warn(`发送事件 ${name} 失败`, e);
    }
    return true;
  }

  return Object.freeze({
    invoke,
    listen,
    emit,
    hasEvents: () => !!events(),
    STATUS_TO_COUNT,
    MAX_RECENT: 6,
    DEVICE_MAX_COUNT: 20,
    TOAST_MS: 1500,
    countFromStatus,
    isCode,
    relTime,
    errorText,
  });
})();
