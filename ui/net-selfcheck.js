// The host's network self-check, run beside some of the signaling reconnect attempts: is the
// service's HTTP side reachable at all, and when it is, can this engine open any WebSocket (a
// public echo service, unrelated to ours, as the comparison)? Its verdicts are log lines the
// user can send to support.

import { fetchWithTimeout } from './timed-fetch.js';
import { errorText } from './values.js';

export const PROBE_TIMEOUT_MS = 6000;
// Later than the probe's own limit, whose line is the one that reports a silent service; this
// only makes sure the request itself ends.
export const HEALTH_REQUEST_TIMEOUT_MS = PROBE_TIMEOUT_MS + 2000;

const REPAIR_LINE =
  '【自检】修复：① 完全退出程序（包括托盘图标），修复 WebView2 运行环境后重新打开程序；② 若仍无效，请重启电脑。';

// o: {log(text, kind), signalBase, echoBase, fetch, WebSocket, timers: {setTimeout, clearTimeout},
//   now()}; fetch, WebSocket, timers and now default to the page's own.
export function createNetSelfCheck(o) {
  const { log } = o;
  const timers = o.timers || globalThis;
  const now = o.now || (() => Date.now());
  // Only the status counts; the rest of the answer is let go.
  const get = (url) => fetchWithTimeout(url, {}, HEALTH_REQUEST_TIMEOUT_MS, { fetch: o.fetch, timers, read: () => null });
  const openSocket = (url) => new (o.WebSocket || WebSocket)(url);

  // `closeCode`: how the last signaling socket ended, for the verdict's text.
  function probe(closeCode) {
    const started = now();
    let settled = false;
    const first = () => {
      if (settled) return false;
      settled = true;
      timers.clearTimeout(timer);
      return true;
    };
    const timer = timers.setTimeout(() => {
      if (!first()) return;
      log('【自检】HTTP 探测超时（>6s）→ 程序内网络整体不可达。', 'err');
      log(REPAIR_LINE, 'err');
    }, PROBE_TIMEOUT_MS);
    get(`${o.signalBase}/health`).then(
      (res) => {
        if (!first()) return;
        if (!res.ok) {
          log(`【自检】HTTP ${res.status}，服务端可达但响应异常，稍后继续重连。`, 'warn');
          return;
        }
        log(
          `【自检】HTTP 正常（${now() - started}ms）但本系统 WebSocket 连不上（code=${closeCode}），正在连公共 WS 做对照…`,
          'warn',
        );
        probeControlWs();
      },
      (e) => {
        if (!first()) return;
        log(`【自检】HTTP 也不通（${errorText(e)}）→ 程序内网络整体不可达。`, 'err');
        log(REPAIR_LINE, 'err');
      },
    );
  }

  function probeControlWs() {
    const started = now();
    let done = false;
    let sock = null;
    const end = (ok, text) => {
      if (done) return;
      done = true;
      timers.clearTimeout(timer);
      if (sock) {
        sock.onopen = sock.onerror = sock.onclose = null;
        try {
          sock.close();
        } catch (_) {
          // already closed
        }
      }
      log(`【自检】WS 对照（公共服务，与本系统无关）：${text}`, 'warn');
      log(
        ok
          ? '【自检】结论：程序内 WebSocket 能力正常，只有本系统的 WS 失败 → 问题特定于对本系统服务器的 WS 连接（请把这两行日志截图发给技术支持）'
          : '【自检】结论：程序内所有 WebSocket 都连不出去 → WebView2 的 WS 被环境级拦截。修复：重启电脑后重试；若重启后仍失败，请把本日志截图发给技术支持',
        'err',
      );
    };
    const timer = timers.setTimeout(() => end(false, '超时（6 秒无响应）'), PROBE_TIMEOUT_MS);
    try {
      sock = openSocket(`${o.echoBase}/raw`);
    } catch (e) {
      end(false, `创建失败（${errorText(e)}）`);
      return;
    }
    sock.onopen = () => end(true, `连接成功（${now() - started}ms 内握手通过）`);
    sock.onerror = () => end(false, '连接失败（error 事件）');
    sock.onclose = (ev) => end(false, `连接失败（code=${ev.code}）`);
  }

  return { probe };
}
