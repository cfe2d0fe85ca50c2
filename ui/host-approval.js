// Approval of a connecting controller by the local user ("confirm on connect"): the dialog with
// its countdown, and whether the present controller was allowed already, so that its later
// offers (its recoveries) go ahead without asking again.

const CONFIRM_TIMEOUT_SEC = 30;

// o: {$(id), log(text, kind), setStatus(text, kind), required() (the setting is on),
//     bringForward() (shows the window the dialog is in; may return a promise)}
export function createHostApproval(o) {
  const { $, log, setStatus } = o;
  let approved = false; // the local user allowed the present controller
  let pending = null; // {promise, decide} of the open dialog

  // The open dialog (if any) is withdrawn: its offers go no further.
  function cancel() {
    if (pending) pending.decide(null);
  }

  // One decision at a time: offers that arrive while the dialog is open share it. Resolves true
  // (allowed), false (refused or timed out) or null (withdrawn: the controller left, or sharing
  // stopped).
  function wait() {
    if (pending) return pending.promise;
    return request();
  }

  function request() {
    const box = $('connConfirm');
    const allow = $('connAllow');
    const reject = $('connReject');
    const countdown = $('connCountdown');
    if (!box || !allow || !reject) {
      log('未找到确认弹窗的 DOM，按安全策略拒绝本次连接（fail-closed）', 'warn');
      return Promise.resolve(false);
    }
    let left = CONFIRM_TIMEOUT_SEC;
    let resolve;
    const promise = new Promise((r) => (resolve = r));
    const show = () => {
      if (countdown) countdown.textContent = `${left} 秒后自动拒绝`;
    };
    const entry = {
      promise,
      decide(value) {
        if (pending !== entry) return;
        pending = null;
        clearInterval(timer);
        box.classList.add('hidden');
        allow.onclick = null;
        reject.onclick = null;
        resolve(value);
      },
    };
    pending = entry;
    show();
    box.classList.remove('hidden');
    allow.onclick = () => entry.decide(true);
    reject.onclick = () => entry.decide(false);
    const timer = setInterval(() => {
      left = Math.max(0, left - 1);
      show();
      if (left <= 0) entry.decide(false);
    }, 1000);
    // The window is often hidden in the tray: a dialog nobody sees can only time out. Without
    // the window the dialog still stands and is decided as ever.
    Promise.resolve()
      .then(() => o.bringForward())
      .catch((e) => console.warn('确认弹窗：显示主窗口失败', e));
    return promise;
  }

  // Asks only when needed() said so (an offer that needs no asking goes on at once). Resolves
  // true when the offer may be answered.
  async function ask() {
    setStatus('等待本机确认', 'busy');
    const decision = await wait();
    if (decision === null) return false;
    if (!decision) {
      log('本机拒绝了本次连接请求', 'warn');
      setStatus('等待控制端', 'busy');
      return false;
    }
    approved = true;
    log('本机已允许本次连接', 'ok');
    return true;
  }

  return {
    needed: () => o.required() && !approved,
    ask,
    // The next controller is asked again (a new start, a stop, a pause, the signaling socket
    // lost, the controller left).
    revoke() {
      approved = false;
    },
    cancel,
  };
}
