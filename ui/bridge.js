// The page bridge as every page uses it: command calls, events to and from the other windows.
// Every command call rejects at once when the bridge is missing, so a page opened outside the
// program fails visibly instead of waiting forever.

function shell() {
  return typeof window !== 'undefined' ? window.shell : undefined;
}

export function hasBridge() {
  const sh = shell();
  return !!(sh && typeof sh.invoke === 'function');
}

export function invoke(name, args) {
  const sh = shell();
  if (!sh || typeof sh.invoke !== 'function') {
    return Promise.reject(new Error(`未检测到桌面运行时（window.shell），无法调用 ${name}`));
  }
  try {
    return Promise.resolve(sh.invoke(name, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

function events() {
  const sh = shell();
  return sh && sh.event && typeof sh.event.listen === 'function' ? sh.event : null;
}

export const hasEvents = () => !!events();

// Registers `handler` for `name`. A failed registration goes to `onFail(name, error)` when given,
// otherwise only to the console.
export function listen(name, handler, onFail) {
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
  p.catch((e) => (onFail ? onFail(name, e) : console.warn(`事件监听 ${name} 注册失败`, e)));
}

// Emits to every window; false when there is no event interface.
export function emit(name, payload) {
  const ev = events();
  if (!ev || typeof ev.emit !== 'function') return false;
  try {
    Promise.resolve(ev.emit(name, payload === undefined ? null : payload)).catch((e) => console.warn(`发送事件 ${name} 失败`, e));
  } catch (e) {
    console.warn(`发送事件 ${name} 失败`, e);
  }
  return true;
}
