// Main window shell: navigation, status bar, controller entry, recent connections and the device
// book, and the inline settings and about pages with the silent update check. It reads the host
// role's state only from what host-page.js writes into the page.

import './host-page.js';
import { invoke, listen } from './bridge.js';
import { DEVICE_MAX_COUNT, MAX_RECENT, UPDATE_URL } from './config.js';
import * as SettingsForm from './settings-form.js';
import * as U from './shell-utils.js';
import * as UpdateCheck from './update-check.js';
import { errorText, isAccessCode, readFlag } from './values.js';

const { TOAST_MS } = U;
const SILENT_CHECK_DELAY_MS = 5000;
const $ = (id) => document.getElementById(id);
const on = (id, type, fn) => {
  const el = $(id);
  if (el) el.addEventListener(type, fn);
  return el;
};
const setText = (id, text) => {
  const el = $(id);
  if (el) el.textContent = text;
};
const showEl = (id, shown) => {
  const el = $(id);
  if (el) el.classList.toggle('hidden', !shown);
};

// ---- page-local state
let connectedCount = 0;
let connecting = false;
let devices = [];
let addCode = null; // the code "＋ 添加当前连接" would save
let dialogCode = null; // the code the device dialog or menu acts on
let hostName = '本机';

// ---- toasts: one at a time, a new text restarts the timer
let toastTimer = null;
function toast(text) {
  const el = $('toast');
  if (!el) return;
  el.textContent = text;
  el.classList.remove('hidden');
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.add('hidden');
  }, TOAST_MS);
}

// ---- navigation
function gotoPage(name) {
  for (const el of document.querySelectorAll('.page, .nav-item')) {
    el.classList.toggle('is-active', el.dataset.page === name);
  }
}
for (const item of document.querySelectorAll('.nav-item')) {
  item.addEventListener('click', () => gotoPage(item.dataset.page));
}

// ---- status bar count: the host role writes it on its status badge (data-controllers)
function observeStatus() {
  const badge = $('status');
  if (!badge) return;
  const read = () => {
    const next = U.countFromBadge(badge.dataset.controllers, connectedCount);
    if (next === connectedCount) return;
    connectedCount = next;
    setText('sbCount', String(connectedCount));
  };
  read();
  new MutationObserver(read).observe(badge, { attributes: true, attributeFilter: ['data-controllers'] });
}

// ---- a controller waiting for approval: its dialog is shown over the remote page, so the
// status and the log behind it tell what is asked
function observeApproval() {
  const box = $('connConfirm');
  if (!box) return;
  new MutationObserver(() => {
    if (!box.classList.contains('hidden')) gotoPage('remote');
  }).observe(box, { attributes: true, attributeFilter: ['class'] });
}

// ---- service state
function applyPaused(paused) {
  const btn = $('pauseBtn');
  if (btn) {
    btn.textContent = paused ? '▶️ 继续服务' : '⏸️ 暂停服务';
    btn.classList.toggle('primary', paused);
    btn.classList.toggle('danger', !paused);
  }
  setText('sbServiceText', paused ? '服务已暂停' : '服务运行中');
  const dot = $('sbDot');
  if (dot) dot.classList.toggle('is-paused', paused);
}
on('pauseBtn', 'click', () => {
  invoke('get_paused')
    .then((paused) => {
      const next = !(paused === true);
      return invoke('set_paused', { paused: next }).then(() => applyPaused(next));
    })
    .catch((e) => toast(`切换失败：${errorText(e)}`));
});

// ---- copying the own code
on('copyCodeBtn', 'click', () => {
  const btn = $('copyCodeBtn');
  invoke('copy_access_code').then(
    () => {
      btn.textContent = '✓';
      btn.classList.add('is-ok');
      setTimeout(() => {
        btn.textContent = '📋';
        btn.classList.remove('is-ok');
      }, 1500);
    },
    (e) => toast(`复制失败：${errorText(e)}`),
  );
});

// ---- device name
function showName(stored) {
  const name = typeof stored === 'string' ? stored.trim() : '';
  setText('deviceName', name || hostName);
}
function loadDeviceName() {
  return invoke('get_hostname')
    .then(
      (name) => {
        if (typeof name === 'string' && name.trim() !== '') hostName = name.trim();
      },
      () => {},
    )
    .then(() => invoke('store_get', { key: 'deviceName' }))
    .then(showName, () => showName(''));
}
function openModal(id, input, value) {
  const modal = $(id);
  const field = $(input);
  if (!modal || !field) return;
  field.value = value;
  modal.classList.remove('hidden');
  setTimeout(() => {
    field.focus();
    field.select();
  }, 30);
}
const closeModal = (id) => showEl(id, false);
function saveDeviceName() {
  const value = ($('renameInput')?.value ?? '').trim();
  invoke('store_set', { key: 'deviceName', value }).then(
    () => {
      closeModal('renameModal');
      showName(value);
    },
    (e) => toast(`保存失败：${errorText(e)}`),
  );
}
on('renameBtn', 'click', () => openModal('renameModal', 'renameInput', $('deviceName')?.textContent ?? ''));
on('renameOk', 'click', saveDeviceName);
on('renameCancel', 'click', () => closeModal('renameModal'));
on('renameInput', 'keydown', (e) => {
  if (e.key === 'Enter') saveDeviceName();
  else if (e.key === 'Escape') closeModal('renameModal');
});
on('renameModal', 'click', (e) => {
  if (e.target === e.currentTarget) closeModal('renameModal');
});

// ---- controller entry
function showCtrlError(text) {
  const el = $('ctrlError');
  if (!el) return;
  el.textContent = text;
  el.classList.toggle('hidden', !text);
}
function connectTo(raw) {
  const code = String(raw ?? '').trim();
  if (!isAccessCode(code)) {
    showCtrlError('请输入 9 位纯数字访问码');
    setAddButton(null);
    return Promise.resolve();
  }
  if (connecting) {
    toast('正在连接中，请稍候…');
    return Promise.resolve();
  }
  showCtrlError('');
  connecting = true;
  setAddButton(code);
  return invoke('open_remote_view', { code })
    .then(() => invoke('add_recent_connection', { code, name: null }))
    .then(() => refreshRecent())
    .catch((e) => {
      showCtrlError(`打开远程桌面失败：${errorText(e)}`);
      setAddButton(null);
    })
    .finally(() => {
      connecting = false;
    });
}
const digitsOf = (text) => String(text).replace(/\D/g, '');
// Puts `value` into the field with the caret after its first `caret` characters.
function setCodeField(field, value, caret) {
  field.value = value;
  const at = Math.min(caret, value.length);
  field.setSelectionRange(at, at);
}
on('ctrlCode', 'input', () => {
  const field = $('ctrlCode');
  const kept = digitsOf(field.value).slice(0, 9);
  if (field.value !== kept) {
    // The caret stays after the digits that were before it: typing in the middle goes on there.
    const caret = field.selectionEnd ?? field.value.length;
    setCodeField(field, kept, digitsOf(field.value.slice(0, caret)).length);
  }
  showCtrlError('');
});
// A code is often pasted grouped ("699 537 717"): the field's length limit would cut the pasted
// text before its spaces are dropped, so the digits go in here, in place of the selection.
on('ctrlCode', 'paste', (e) => {
  const field = e.currentTarget;
  const text = e.clipboardData?.getData('text/plain') ?? '';
  if (text === '') return;
  e.preventDefault();
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  const head = digitsOf(field.value.slice(0, start)) + digitsOf(text);
  setCodeField(field, (head + digitsOf(field.value.slice(end))).slice(0, 9), head.length);
  showCtrlError('');
});
on('ctrlCode', 'keydown', (e) => {
  if (e.key === 'Enter') connectTo($('ctrlCode').value);
});
on('ctrlConnect', 'click', () => connectTo($('ctrlCode')?.value));

// ---- list rows
function row(name, code, time, { invalid = false, menu = false } = {}) {
  const item = document.createElement('div');
  item.className = 'list-row' + (invalid ? ' is-invalid' : '');
  const dot = document.createElement('span');
  dot.className = 'row-dot';
  const label = document.createElement('span');
  label.className = 'row-name';
  label.textContent = name;
  const codeEl = document.createElement('span');
  codeEl.className = 'row-code';
  codeEl.textContent = code;
  const when = document.createElement('span');
  when.className = 'row-time';
  when.textContent = U.relTime(time);
  item.append(dot, label, codeEl, when);
  if (menu) {
    const more = document.createElement('button');
    more.type = 'button';
    more.className = 'row-more';
    more.title = '更多操作';
    more.textContent = '⋯';
    item.append(more);
  }
  return item;
}

// ---- recent list
function refreshRecent() {
  const list = $('recentList');
  return invoke('get_recent_connections')
    .then((entries) => (Array.isArray(entries) ? entries : []), () => [])
    .then((entries) => {
      if (!list) return;
      const rows = entries
        .slice()
        .sort((a, b) => (Number(b?.lastConnected) || 0) - (Number(a?.lastConnected) || 0))
        .slice(0, MAX_RECENT);
      if (rows.length === 0) {
        const empty = document.createElement('div');
        empty.className = 'empty-text';
        empty.textContent = '暂无连接记录';
        list.replaceChildren(empty);
        return;
      }
      list.replaceChildren(
        ...rows.map((r) => {
          const code = String(r.code ?? '');
          const item = row(r.name ? String(r.name) : '远程电脑', code, r.lastConnected);
          item.addEventListener('click', () => connectTo(code));
          return item;
        }),
      );
    });
}
on('clearRecentBtn', 'click', () => {
  invoke('store_set', { key: 'recentConnections', value: '[]' }).then(
    () => refreshRecent(),
    (e) => toast(`清空失败：${errorText(e)}`),
  );
});

// ---- device book
const findDevice = (code) => devices.find((d) => d.code === code);
function setAddButton(code) {
  addCode = code;
  const btn = $('devAddBtn');
  showEl('devAddBtn', code !== null);
  showEl('devAddHint', code !== null);
  if (!btn || code === null) return;
  const saved = !!findDevice(code);
  btn.textContent = saved ? '已在列表' : '＋ 添加当前连接';
  btn.disabled = saved;
}
function renderDevices() {
  const n = devices.length;
  setText('devQuota', `${n} / ${DEVICE_MAX_COUNT}`);
  setText('snSavedCount', `已保存 ${n} 台`);
  setText('snDevCount', String(n));
  showEl('snDevCount', n > 0);
  showEl('devEmpty', n === 0);
  const list = $('devList');
  if (list) {
    const sorted = devices.slice().sort((a, b) => (Number(b.lastConnectedAt) || 0) - (Number(a.lastConnectedAt) || 0));
    list.replaceChildren(
      ...sorted.map((d) => {
        const valid = isAccessCode(d.code);
        const alias = typeof d.alias === 'string' ? d.alias.trim() : '';
        const item = row(alias || '未命名设备', d.code, d.lastConnectedAt, { invalid: !valid, menu: true });
        item.addEventListener('click', (e) => {
          const more = e.target.closest('.row-more');
          if (more) {
            e.stopPropagation();
            // A click from the keyboard has no pointer position: open under the button.
            const r = more.getBoundingClientRect();
            const pointer = e.detail > 0 || e.clientX || e.clientY;
            openMenu(d.code, pointer ? e.clientX : r.left, pointer ? e.clientY : r.bottom);
            return;
          }
          if (!valid) {
            toast('该设备访问码无效');
            return;
          }
          openDevice(d);
        });
        item.addEventListener('contextmenu', (e) => {
          e.preventDefault();
          openMenu(d.code, e.clientX, e.clientY);
        });
        return item;
      }),
    );
  }
  if (addCode !== null) setAddButton(addCode);
}
function refreshDevices() {
  return invoke('get_devices').then(
    (list) => {
      devices = Array.isArray(list) ? list.filter((d) => d && typeof d === 'object').map((d) => ({ ...d, code: String(d.code ?? '') })) : [];
      renderDevices();
    },
    (e) => {
      console.warn('读取设备列表失败', e);
      devices = [];
      renderDevices();
    },
  );
}
function openDevice(d) {
  invoke('save_device', { code: d.code, alias: d.alias ?? null, note: d.note ?? '' })
    .then(() => refreshDevices())
    .catch((e) => console.warn('更新设备连接时间失败', e));
  const field = $('ctrlCode');
  if (field) field.value = d.code;
  connectTo(d.code);
  setAddButton(d.code);
}

// The device dialog saves `dialogCode` under the alias typed.
function openDeviceDialog(code, alias) {
  dialogCode = code;
  openModal('devRenameModal', 'devRenameInput', alias);
}
function saveDeviceDialog() {
  const code = dialogCode;
  if (!code) {
    toast('请先连接一个设备，再保存到我的设备');
    closeModal('devRenameModal');
    return;
  }
  const existing = findDevice(code);
  if (!existing && devices.length >= DEVICE_MAX_COUNT) {
    toast(`设备列表已满（${DEVICE_MAX_COUNT} 条），请先删除一些再添加`);
    closeModal('devRenameModal');
    return;
  }
  const alias = ($('devRenameInput')?.value ?? '').trim();
  invoke('save_device', { code, alias: alias || null, note: existing?.note ?? '' }).then(
    () => {
      closeModal('devRenameModal');
      // The current connection is in the book now: nothing left to add (the refresh would
      // otherwise show the button again).
      if (code === addCode) setAddButton(null);
      refreshDevices();
      toast('已保存到我的设备');
    },
    (e) => toast(`保存失败：${errorText(e)}`),
  );
}
on('devAddBtn', 'click', () => {
  const btn = $('devAddBtn');
  if (btn.disabled || !addCode) return;
  openDeviceDialog(addCode, '');
});
on('devRenameOk', 'click', saveDeviceDialog);
on('devRenameCancel', 'click', () => closeModal('devRenameModal'));
on('devRenameInput', 'keydown', (e) => {
  if (e.key === 'Enter') saveDeviceDialog();
  else if (e.key === 'Escape') closeModal('devRenameModal');
});
on('devRenameModal', 'click', (e) => {
  if (e.target === e.currentTarget) closeModal('devRenameModal');
});

// ---- device menu
function openMenu(code, x, y) {
  const menu = $('devCtxMenu');
  if (!menu) return;
  dialogCode = code;
  menu.classList.remove('hidden');
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  menu.style.left = `${Math.max(0, Math.min(x, window.innerWidth - w))}px`;
  menu.style.top = `${Math.max(0, Math.min(y, window.innerHeight - h))}px`;
}
const closeMenu = () => showEl('devCtxMenu', false);
document.addEventListener('click', (e) => {
  const menu = $('devCtxMenu');
  if (menu && !menu.contains(e.target)) closeMenu();
});
on('devCtxMenu', 'click', (e) => {
  const item = e.target.closest('[data-act]');
  if (!item) return;
  const code = dialogCode;
  closeMenu();
  if (!code) return;
  const act = item.dataset.act;
  if (act === 'rename') {
    openDeviceDialog(code, findDevice(code)?.alias ?? '');
  } else if (act === 'copy') {
    // The engine keeps the page's own clipboard from these windows: the native side writes it.
    invoke('clipboard_write', { text: code }).then(
      () => toast('已复制访问码'),
      () => toast('复制失败，请手动复制'),
    );
  } else if (act === 'delete') {
    invoke('delete_device', { code }).then(
      () => refreshDevices().then(() => toast('已删除')),
      (e2) => toast(`删除失败：${errorText(e2)}`),
    );
  }
});

// ---- preview strip (invisible; its values are mirrored all the same) and log panel
function mirrorPreview() {
  const copy = () => {
    setText('pbRes', $('mRes')?.textContent || '-');
    const fps = ($('mFps')?.textContent ?? '').trim();
    const m = /^(\d+(?:\.\d+)?)\s*fps/i.exec(fps) || /^(\d+(?:\.\d+)?)$/.exec(fps);
    setText('pbFps', fps === '' ? '-' : m ? `${m[1]} fps` : fps);
    setText('pbDrop', $('mDrop')?.textContent || '0');
  };
  copy();
  for (const id of ['mRes', 'mFps', 'mDrop']) {
    const el = $(id);
    if (el) new MutationObserver(copy).observe(el, { childList: true, characterData: true, subtree: true });
  }
}
function applyPreviewCollapsed(collapsed) {
  const box = $('previewBox');
  if (box) box.classList.toggle('is-collapsed', collapsed);
  setText('previewArrow', collapsed ? '▾' : '▴');
}
function applyLogCollapsed(collapsed) {
  const wrap = $('logwrap');
  if (wrap) wrap.classList.toggle('is-collapsed', collapsed);
  setText('logToggle', collapsed ? '展开 ▾' : '折叠 ▴');
}
on('previewToggle', 'click', () => {
  const collapsed = !$('previewBox').classList.contains('is-collapsed');
  applyPreviewCollapsed(collapsed);
  invoke('store_set', { key: 'previewCollapsed', value: collapsed ? 'true' : 'false' }).catch((e) => console.warn('保存预览状态失败', e));
});
const showLog = (shown) => showEl('logwrap', shown);
on('logToggle', 'click', () => {
  const collapsed = !$('logwrap').classList.contains('is-collapsed');
  applyLogCollapsed(collapsed);
  invoke('store_set', { key: 'logCollapsed', value: collapsed ? 'true' : 'false' }).catch((e) => console.warn('保存日志面板状态失败', e));
});

// ---- events
listen('open-settings', () => gotoPage('advanced'));
listen('service-paused', (e) => applyPaused(readFlag(e.payload, false)));
listen('code-changed', (e) => {
  const code = e.payload;
  if (typeof code !== 'string' || code === '') return;
  const el = $('codeValue');
  if (el) {
    el.textContent = code;
    el.classList.remove('empty');
  }
});
listen('showlog-changed', (e) => showLog(readFlag(e.payload, false)));
const hideDot = () => showEl('snUpdateDot', false);

// ---- start-up, in this order
invoke('get_paused').then((p) => applyPaused(p === true), () => applyPaused(false));
invoke('store_get', { key: 'showLog' }).then(
  (v) => showLog(readFlag(v, true)),
  () => showLog(true),
);
loadDeviceName();
invoke('store_get', { key: 'previewCollapsed' }).then((v) => applyPreviewCollapsed(readFlag(v, true)), () => applyPreviewCollapsed(true));
invoke('store_get', { key: 'logCollapsed' }).then((v) => applyLogCollapsed(readFlag(v, true)), () => applyLogCollapsed(true));
observeStatus();
observeApproval();
mirrorPreview();
refreshRecent();
refreshDevices();
window.__uiRefreshRecent = refreshRecent;
window.gotoPage = gotoPage;
SettingsForm.init({
  container: document.querySelector('.card.settings'),
  before: document.querySelector('.card.settings > .set-foot'),
  timeoutMs: SettingsForm.SAVE_TIMEOUT_MS,
  afterClearHistory: () => window.__uiRefreshRecent(),
});
UpdateCheck.initAbout({ container: document.querySelector('.card.about'), updateUrl: UPDATE_URL });
gotoPage('remote');

const silent = () => {
  listen('update-seen', hideDot);
  setTimeout(() => UpdateCheck.checkSilent({ updateUrl: UPDATE_URL, showDot: () => showEl('snUpdateDot', true) }), SILENT_CHECK_DELAY_MS);
};
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', silent, { once: true });
else silent();
