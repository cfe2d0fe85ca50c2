// The host's sharing session: its state in one object, and what moves it: start, stop, pause
// and resume, the access code (kept for the next start, registered anew, reset from the
// settings window), the stored settings it follows, ends of the capture nobody asked for, and
// the page going away. Only this unit writes the state; the others get accessors onto it.

import { emit, invoke } from './bridge.js';
import { errorText, readFlag } from './values.js';

export function createSessionState() {
  return {
    accessCode: '', // code of the current sharing session
    cachedCode: '', // code kept for the next start
    useFixedCode: true,
    confirmOnConnect: false,
    sharingIntent: false, // signaling reconnects only while set
    manualStop: false,
    paused: false,
    startGen: 0, // bumped by stop and pause; an older start that wakes up gives up
  };
}

// What a lost signaling socket means for the session `s`: "stopped" (by the user, or the page
// went), "paused", "sharing" (connect again) or "idle".
export function sessionPhase(s) {
  if (s.manualStop) return 'stopped';
  if (s.paused) return 'paused';
  if (s.sharingIntent && s.accessCode) return 'sharing';
  return 'idle';
}

// o: {state (createSessionState), panel: {setStatus, log, onError, showCode, showNoCode,
//   setShareEnabled, setStopEnabled, resetUi}, video: {startCapture(), stopCapture(),
//   takeCaptureEnd()}, peer: {fetchIceServers(quiet), setIceServers(list), close()},
//   signaling: {register(), open(), resetPeerReady(), stopTimers(), stopHeartbeat(), release(why)},
//   approval: {revoke(), cancel()}, clipboard: {setSync(on) (the stored setting), release()}}
export function createHostSession(o) {
  const s = o.state;
  const { setStatus, log, onError, showCode, showNoCode, setShareEnabled, setStopEnabled, resetUi } = o.panel;
  const { video, peer, signaling, approval } = o;

  // ---- settings and the stored code
  async function readStoredFlag(key, fallback) {
    try {
      return readFlag(await invoke('store_get', { key }), fallback);
    } catch (e) {
      log(`读取配置项 ${key} 失败，使用默认值 ${fallback}：${errorText(e)}`, 'warn');
      return fallback;
    }
  }

  async function loadStoredCode() {
    if (!s.useFixedCode) {
      s.cachedCode = '';
      showNoCode();
      log('未启用固定访问码，每次「开始共享」都会生成新码');
      return;
    }
    try {
      const code = await invoke('get_access_code');
      if (code) {
        s.cachedCode = String(code);
        showCode(s.cachedCode);
        log(`已从本地读取访问码（${s.cachedCode}），本次启动复用`);
      }
    } catch (e) {
      console.warn('读取访问码失败', e);
    }
  }

  // A newly registered code is kept for the next start and announced ("code-changed": the
  // settings form shows it). `saveFailed(e)` reports a failed save.
  async function registerCode(saveFailed) {
    const code = await signaling.register();
    try {
      await invoke('save_access_code', { code });
    } catch (e) {
      saveFailed(e);
    }
    s.cachedCode = code;
    emit('code-changed', code);
    return code;
  }

  async function ensureAccessCode() {
    if (s.useFixedCode && s.cachedCode) return s.cachedCode;
    const code = await registerCode((e) => console.warn('保存访问码失败', e));
    if (!s.useFixedCode) log(`未启用固定访问码，本次已重新注册：${code}`);
    return code;
  }

  // The stored settings at page load; the clipboard setting is applied before the stored code
  // is read.
  function restoreSettings() {
    return Promise.all([
      readStoredFlag('useFixedCode', true),
      readStoredFlag('confirmOnConnect', false),
      readStoredFlag('clipboardSync', false),
    ]).then(([fixed, confirm, clip]) => {
      s.useFixedCode = fixed;
      s.confirmOnConnect = confirm;
      o.clipboard.setSync(clip);
      return loadStoredCode();
    });
  }

  function setFixedCode(on) {
    s.useFixedCode = on;
    log(`已${s.useFixedCode ? '启用' : '停用'}固定访问码`);
    loadStoredCode();
  }

  function setConfirmOnConnect(on) {
    s.confirmOnConnect = on;
    log(`已${s.confirmOnConnect ? '开启' : '关闭'}「连接时弹窗确认」`);
  }

  // ---- sharing: start, stop, pause, resume, code reset
  async function start() {
    if (s.paused) {
      log('服务处于暂停状态，请先点「继续服务」再开始共享', 'warn');
      setStatus('已暂停', 'idle');
      return;
    }
    const gen = ++s.startGen;
    setShareEnabled(false);
    // Stop can end a start that is still waiting on the service.
    setStopEnabled(true);
    signaling.resetPeerReady();
    approval.revoke();
    try {
      const servers = await peer.fetchIceServers(false);
      if (gen !== s.startGen) return;
      peer.setIceServers(servers);
      const code = await ensureAccessCode();
      if (gen !== s.startGen) return;
      s.accessCode = code;
      showCode(code);
      setStatus('已注册', 'ok');
      await video.startCapture();
      if (gen !== s.startGen) return;
      s.sharingIntent = true;
      setStopEnabled(true);
      s.manualStop = false;
      signaling.open();
    } catch (e) {
      if (gen !== s.startGen) return;
      onError('启动失败', e);
      stopAll(true);
    }
  }

  function stopAll(silent) {
    s.startGen += 1;
    s.manualStop = true;
    s.sharingIntent = false;
    s.paused = false;
    invoke('set_paused', { paused: false }).catch((e) => console.warn('清除暂停标志失败', e));
    approval.revoke();
    approval.cancel();
    signaling.stopTimers();
    video.stopCapture().catch((e) => log(`停止采集失败：${errorText(e)}`, 'err'));
    peer.close();
    signaling.release('stop');
    s.accessCode = '';
    showNoCode();
    resetUi();
    if (!silent) {
      setStatus('未开始', 'idle');
      log('已停止共享', 'ok');
    }
  }

  function pause() {
    if (s.paused) return;
    if (!s.accessCode) {
      log('尚未开始共享，无可暂停的对象（已保持「运行中」）', 'warn');
      invoke('set_paused', { paused: false }).catch((e) => console.warn('回滚暂停标志失败', e));
      setStatus('未开始', 'idle');
      return;
    }
    s.startGen += 1;
    s.paused = true;
    s.manualStop = false;
    signaling.stopTimers();
    // The connection goes, and the approval given for it: after the resume the next one is asked.
    approval.revoke();
    approval.cancel();
    video.stopCapture().catch((e) => log(`停止采集失败：${errorText(e)}`, 'err'));
    peer.close();
    signaling.release('pause');
    setStatus('已暂停', 'idle');
    log('服务已暂停：信令连接断开，不再接受新的控制端', 'warn');
  }

  async function resume() {
    if (!s.accessCode || !s.paused) return;
    s.paused = false;
    s.manualStop = false;
    const gen = ++s.startGen;
    try {
      await video.startCapture();
    } catch (e) {
      if (gen !== s.startGen) return;
      onError('恢复服务失败', e);
      s.paused = true;
      return;
    }
    if (gen !== s.startGen) return;
    signaling.open();
    setStatus('等待控制端', 'busy');
    setShareEnabled(false);
    setStopEnabled(true);
  }

  // Resolves with the new code; on failure the error path has run and it rejects.
  async function resetAccessCode() {
    try {
      await invoke('clear_access_code');
    } catch (e) {
      log(`清除访问码失败：${errorText(e)}`, 'err');
    }
    s.cachedCode = '';
    stopAll(true);
    setStatus('未开始', 'idle');
    let code;
    try {
      code = await registerCode((e) => log(`保存访问码失败：${errorText(e)}`, 'err'));
    } catch (e) {
      onError('重置访问码失败', e);
      throw e;
    }
    showCode(code);
    log('访问码已重置（详见上方显示）', 'ok');
    setStatus('未开始', 'idle');
    return code;
  }

  // The settings window asked for a new code; it learns the code through "code-changed".
  function resetFromSettings() {
    resetAccessCode().catch((e) => log(`重置访问码失败（来自设置窗口）：${errorText(e)}`, 'err'));
  }

  // ---- ends of a capture
  function onCaptureError(payload) {
    if (video.takeCaptureEnd()) {
      log(`已停止的采集未能启动：${errorText(payload)}`, 'warn');
      return;
    }
    onError('采集失败', payload);
    stopAll(true);
    setStatus('采集失败', 'err');
  }

  function onCaptureStopped() {
    log('本机屏幕采集已停止', 'warn');
    // The end of a capture stopped here before: the one running now (if any) is another.
    if (video.takeCaptureEnd()) return;
    if (s.sharingIntent && !s.paused) {
      // Nobody asked for it: leave the room cleanly instead of keeping a session without a picture.
      onError('采集失败', '屏幕采集意外停止');
      stopAll(true);
      setStatus('采集失败', 'err');
      return;
    }
    video.stopCapture().catch((err) => console.warn('停止采集失败', err));
    resetUi();
  }

  // "pagehide": everything let go without a word.
  function leavePage() {
    s.manualStop = true;
    signaling.stopHeartbeat();
    o.clipboard.release();
    signaling.release('stop');
    peer.close();
    video.stopCapture().catch(() => {});
  }

  return {
    start,
    stop: () => stopAll(false),
    pause,
    resume,
    resetFromSettings,
    restoreSettings,
    setFixedCode,
    setConfirmOnConnect,
    onCaptureError,
    onCaptureStopped,
    leavePage,
  };
}
