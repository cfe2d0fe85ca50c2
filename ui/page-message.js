// The message a page tells and keeps: a box at the top of the page with the text as written (its
// line breaks kept, the text selectable) and a close button; it stays until closed or replaced
// by the next message. Every window tells its messages this way and never by a message box:
// while one is open the page's timers stand still, the signaling heartbeats among them, and the
// session behind the page runs out. The box is made the first time a page needs it.

const BOX_ID = 'pageMessage';
const TEXT_ID = 'pageMessageText';
const CLOSE_ID = 'pageMessageClose';

function box() {
  const found = document.getElementById(BOX_ID);
  if (found) return found;
  const el = document.createElement('div');
  el.id = BOX_ID;
  el.className = 'page-message hidden';
  el.setAttribute('role', 'alert');
  const text = document.createElement('span');
  text.id = TEXT_ID;
  text.className = 'page-message-text';
  const close = document.createElement('button');
  close.id = CLOSE_ID;
  close.className = 'btn page-message-close';
  close.type = 'button';
  close.textContent = '✕';
  close.addEventListener('click', () => hideMessage());
  el.append(text, close);
  document.body.append(el);
  return el;
}

// Shows `text` (as text only), in place of the message shown before.
export function showMessage(text) {
  const el = box();
  document.getElementById(TEXT_ID).textContent = String(text);
  el.classList.remove('hidden');
}

// With `only`: hides the message only while it is that text, so a unit takes back its own
// message and leaves another unit's standing.
export function hideMessage(only) {
  const el = document.getElementById(BOX_ID);
  if (!el) return;
  if (only !== undefined && document.getElementById(TEXT_ID).textContent !== String(only)) return;
  el.classList.add('hidden');
}
