// What the viewer window tells: its lines of the file log (module "rv"), the status badge, the
// toast, the message that stays (the page's own, page-message.js) and the placeholder over the
// empty stage.
import { showMessage } from './page-message.js';
import { setStatus as showStatus } from './peer-session.js';

// o: {$, invoke (the page bridge's)}
export function createViewerNotices(o) {
  const $ = o.$;
  let toastTimer = null;

  function log(text) {
    const message = String(text);
    console.log('[rv]', message);
    o.invoke('log_from_frontend', { level: 'info', module: 'rv', message }).catch(() => {});
  }

  const setStatus = (text, kind) => showStatus($('rvStatus'), text, kind);

  function toast(text, ms) {
    const el = $('rvToast');
    if (!el) return;
    el.textContent = String(text);
    el.classList.remove('hidden');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => el.classList.add('hidden'), ms || 1500);
  }

  // Stays until its close button or the next message: a screenshot's path takes longer to read
  // than a toast lasts, and a message box would hold the page's timers (the signaling heartbeat
  // among them) for as long as it is open.
  const message = (text) => showMessage(text);

  // Without `text` the placeholder keeps the text it has.
  function showPlaceholder(text) {
    const el = $('placeholder');
    if (!el) return;
    if (text !== undefined) el.textContent = text;
    el.classList.remove('hidden');
  }

  function hidePlaceholder() {
    const el = $('placeholder');
    if (el) el.classList.add('hidden');
  }

  return { log, setStatus, toast, message, showPlaceholder, hidePlaceholder };
}
