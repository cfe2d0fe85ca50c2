// The settings form of the main window's inline settings page and of the stand-alone settings
// window, drawn and driven here for both: its groups (FORM_HTML), the switches kept in the
// settings store (BOOL_KEYS), autostart, the current access code with its regeneration, clearing
// the connection history and "保存". What differs between the two is passed to init(); each
// window keeps its own "保存" (and "取消") outside the drawn groups.

import { emit, hasEvents, invoke, listen } from './bridge.js';
import { hideMessage, showMessage } from './page-message.js';
import { errorText, readFlag } from './values.js';

// Checkbox id -> store key, the value when nothing is stored, event sent after a write.
const BOOL_KEYS = Object.freeze([
  Object.freeze({ id: 'setMinStart', key: 'minimizeOnStart', def: true, event: null }),
  Object.freeze({ id: 'setMinClose', key: 'minimizeOnClose', def: true, event: null }),
  Object.freeze({ id: 'setFixed', key: 'useFixedCode', def: true, event: 'fixedcode-changed' }),
  Object.freeze({ id: 'setConfirm', key: 'confirmOnConnect', def: false, event: 'confirmconnect-changed' }),
  Object.freeze({ id: 'setShowLog', key: 'showLog', def: true, event: 'showlog-changed' }),
  Object.freeze({ id: 'setClipSync', key: 'clipboardSync', def: false, event: 'clipsync-changed' }),
]);

// The groups of the form. "清空连接历史" acts at once, apart from "保存", so it sits in 高级 and
// not beside the window's own buttons.
const FORM_HTML = `
<fieldset class="set-group">
  <legend>启动</legend>
  <label class="check"><input type="checkbox" id="setAutostart"> 开机时自动启动</label>
  <label class="check"><input type="checkbox" id="setMinStart"> 启动时最小化到托盘</label>
  <label class="check"><input type="checkbox" id="setMinClose"> 关闭窗口时最小化到托盘</label>
</fieldset>
<fieldset class="set-group">
  <legend>访问码</legend>
  <label class="check"><input type="checkbox" id="setFixed"> 使用固定访问码</label>
  <div class="set-row">当前访问码 <span id="curCode" class="cur-code empty">-</span>
    <button id="genCode" class="btn" type="button">🔄 重新生成</button></div>
</fieldset>
<fieldset class="set-group">
  <legend>高级</legend>
  <label class="check"><input type="checkbox" id="setConfirm"> 连接时弹窗确认</label>
  <div class="hint">⚠️ 关闭时，任何人知道访问码即可控制本机</div>
  <label class="check"><input type="checkbox" id="setShowLog"> 显示运行日志</label>
  <label class="check"><input type="checkbox" id="setClipSync"> 启用剪贴板同步</label>
  <div class="hint">开启后，两端的纯文本剪贴板会点对点双向同步；剪贴板里可能有密码，请谨慎开启</div>
  <div class="set-row"><button id="clearHist" class="btn" type="button">清空连接历史</button></div>
</fieldset>
`;

const SAVE_TIMEOUT_MS = 5000;
const REGENERATE_TIMEOUT_MS = 4000;
const SAVED_MS = 1500;

// Draws the groups into `container` before its child `before` (null: at its end), then sets the
// form up. The groups are direct children of the container, whose layout places them.
// options: {
//   container, before: where the groups go,
//   timeoutMs: race "保存" against this many ms (null: wait for every write),
//   logError(message): also send failures to the program log (stand-alone window),
//   afterClearHistory(): run after the history was cleared (the inline page refreshes its list),
//   afterSave(): run after a save in which every write succeeded (the window closes itself),
// }
function init(options) {
  const opts = options || {};
  const template = document.createElement('template');
  template.innerHTML = FORM_HTML;
  opts.container.insertBefore(template.content, opts.before || null);
  const $ = (id) => document.getElementById(id);
  const logError = (message) => {
    console.warn(message);
    if (!opts.logError) return;
    try {
      opts.logError(message);
    } catch (_) {
      // the log is best effort
    }
  };

  // ---- load
  const auto = $('setAutostart');
  if (auto) {
    invoke('get_autostart').then(
      (on) => (auto.checked = on === true),
      (e) => logError(`读取开机自启失败：${errorText(e)}`),
    );
  }
  const cur = $('curCode');
  const showCode = (code) => {
    if (!cur) return;
    const has = typeof code === 'string' && code !== '';
    cur.textContent = has ? code : '-';
    cur.classList.toggle('empty', !has);
  };
  if (cur) {
    invoke('get_access_code').then(showCode, (e) => logError(`读取访问码失败：${errorText(e)}`));
  }
  for (const k of BOOL_KEYS) {
    const box = $(k.id);
    if (!box) continue;
    box.checked = k.def;
    invoke('store_get', { key: k.key }).then(
      (v) => (box.checked = readFlag(v, k.def)),
      (e) => logError(`读取配置项 ${k.key} 失败：${errorText(e)}`),
    );
  }

  // Stores one switch; resolves to null or the error text. The event follows a successful write.
  function writeSwitch(k, on) {
    return invoke('store_set', { key: k.key, value: on ? 'true' : 'false' }).then(
      () => {
        if (k.event) emit(k.event, on);
        return null;
      },
      (e) => {
        const text = errorText(e);
        logError(`保存布尔配置失败 ${k.key}：${text}`);
        return text;
      },
    );
  }

  // ---- a ticked box is stored at once; a box whose value was not stored flips back
  for (const k of BOOL_KEYS) {
    const box = $(k.id);
    if (!box) continue;
    box.addEventListener('change', () => {
      const on = box.checked;
      writeSwitch(k, on).then((err) => {
        if (err !== null && box.checked === on) box.checked = !on;
      });
    });
  }
  if (auto) {
    auto.addEventListener('change', () => {
      const on = auto.checked;
      invoke('set_autostart', { enabled: on }).catch((e) => {
        console.warn('设置开机自启失败', e);
        if (auto.checked === on) auto.checked = !on;
      });
    });
  }

  // ---- "🔄 重新生成": the host role registers a new code and answers with "code-changed"
  const gen = $('genCode');
  const genText = gen ? gen.textContent : '';
  let genTimer = null;
  const restoreGen = () => {
    if (genTimer !== null) clearTimeout(genTimer);
    genTimer = null;
    if (!gen) return;
    gen.disabled = false;
    gen.textContent = genText;
  };
  if (gen) {
    gen.addEventListener('click', () => {
      if (!hasEvents()) {
        console.warn('事件接口不可用，无法重新生成访问码');
        return;
      }
      gen.disabled = true;
      gen.textContent = '生成中…';
      emit('reset-code-request', null);
      if (genTimer !== null) clearTimeout(genTimer);
      genTimer = setTimeout(restoreGen, REGENERATE_TIMEOUT_MS);
    });
  }
  listen('code-changed', (e) => {
    showCode(e && e.payload);
    restoreGen();
  });
  listen('autostart-changed', (e) => {
    if (auto) auto.checked = readFlag(e && e.payload, false);
  });

  // ---- "清空连接历史"
  const clear = $('clearHist');
  if (clear) {
    clear.addEventListener('click', () => {
      invoke('store_set', { key: 'recentConnections', value: '[]' }).then(
        () => {
          if (opts.afterClearHistory) opts.afterClearHistory();
        },
        (e) => console.warn('清空连接历史失败', e),
      );
    });
  }

  // ---- "保存": every switch and autostart again; success only when every write succeeded
  const save = $('saveBtn');
  const saveText = save ? save.textContent : '保存';
  let savedTimer = null;
  // The save's own message while it is shown, or null.
  let lastMessage = null;
  const tell = (text) => {
    lastMessage = text;
    showMessage(text);
  };
  function startWrites() {
    const writes = [];
    for (const k of BOOL_KEYS) {
      const box = $(k.id);
      if (box) writes.push(writeSwitch(k, box.checked));
    }
    if (auto) {
      writes.push(
        invoke('set_autostart', { enabled: auto.checked }).then(
          () => null,
          (e) => {
            console.warn('设置开机自启失败', e);
            return errorText(e);
          },
        ),
      );
    }
    return Promise.all(writes).then((errors) => {
      const first = errors.find((e) => e !== null);
      return first === undefined ? null : first;
    });
  }
  if (save) {
    save.addEventListener('click', () => {
      if (save.disabled) return;
      if (savedTimer !== null) clearTimeout(savedTimer);
      savedTimer = null;
      // A new save answers for itself: the verdict of the one before no longer stands.
      if (lastMessage !== null) hideMessage(lastMessage);
      lastMessage = null;
      save.disabled = true;
      save.textContent = '保存中…';
      const restore = () => {
        save.disabled = false;
        save.textContent = saveText;
      };
      let work;
      try {
        work = startWrites();
      } catch (e) {
        restore();
        tell(`保存异常：${errorText(e)}`);
        return;
      }
      let timer = null;
      const raced = opts.timeoutMs
        ? Promise.race([
            work,
            new Promise((resolve) => {
              timer = setTimeout(() => resolve({ timeout: true }), opts.timeoutMs);
            }),
          ])
        : work;
      raced.then((outcome) => {
        if (timer !== null) clearTimeout(timer);
        restore();
        if (outcome && outcome.timeout) {
          tell('保存失败：保存超时（5 秒无响应，后端命令未返回）');
          return;
        }
        if (outcome !== null) {
          tell(`保存失败：${outcome}`);
          return;
        }
        if (opts.afterSave) {
          opts.afterSave();
          return;
        }
        save.textContent = '已保存 ✓';
        savedTimer = setTimeout(() => {
          savedTimer = null;
          save.textContent = saveText;
        }, SAVED_MS);
      });
    });
  }
}

export {
  BOOL_KEYS,
  init,
  SAVE_TIMEOUT_MS,
  REGENERATE_TIMEOUT_MS,
};
