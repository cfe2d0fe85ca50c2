// The about page and the update check, drawn and driven here for the main window's inline about
// page (with the silent check behind the update dot) and for the stand-alone about window. Texts
// of the manifest and of errors go into the page as text only.

import { emit, invoke } from './bridge.js';
import { showMessage } from './page-message.js';
import { fetchWithTimeout } from './timed-fetch.js';
import { errorText } from './values.js';
import { versionGreater } from './version-utils.js';

const ERR_NO_UPDATE_INFO = 'ERR_NO_UPDATE_INFO';
const KIND_NAMES = Object.freeze({ setup: '安装版', portable: '绿色版' });
// A manual check ends in a result (or a retry) while the user still waits on the page.
const MANIFEST_TIMEOUT_MS = 10000;

// The about page in its three parts: who we are, the update check, the note.
const ABOUT_PARTS = Object.freeze([
  `<div class="about-logo"><span class="about-emoji">🖥️</span><img src="./about-icon.png" alt="" onerror="this.style.display='none'"></div>
<h1 class="about-name">Tessarin</h1>
<div id="aboutVersion" class="about-line">版本 读取中…</div>
<div id="aboutDate" class="about-line">更新日期 --</div>`,
  `<button id="checkUpdateBtn" class="btn primary" type="button">🔄 检查更新</button>
<div id="updateResult" class="update-result">点击上方按钮检查是否有新版本</div>`,
  `<div class="hint">本软件仅供内部使用</div>`,
]);

// The manifest at `url`, or a rejection with the reason's marker or text.
async function fetchManifest(url) {
  const res = await fetchWithTimeout(url, { cache: 'no-cache' }, MANIFEST_TIMEOUT_MS, {
    read: (r) => (r.status >= 200 && r.status <= 299 ? r.text() : ''),
  });
  if (res.status < 200 || res.status > 299) throw new Error(`服务器返回 ${res.status}`);
  const type = (res.headers.get('content-type') || '').toLowerCase();
  if (type !== '' && !type.includes('json')) throw new Error(ERR_NO_UPDATE_INFO);
  let manifest;
  try {
    manifest = JSON.parse(res.body);
  } catch (_) {
    throw new Error(ERR_NO_UPDATE_INFO);
  }
  if (!manifest || typeof manifest !== 'object' || manifest.version === undefined || manifest.version === null || manifest.version === '') {
    throw new Error('更新信息格式不正确');
  }
  return manifest;
}

function failureReason(e) {
  const text = errorText(e);
  if (text === ERR_NO_UPDATE_INFO) return '更新信息还没上线（服务器尚未发布 update.json）';
  if (/failed to fetch|networkerror|network/i.test(text)) return '网络连接失败，请检查网络后重试';
  return text;
}

function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Draws the about page into `container` before its child `before` (null: at its end), then sets
// it up: version line, "🔄 检查更新" and its outcomes.
// options: {container, before, separated (a rule between the parts), updateUrl}
function initAbout(options) {
  const template = document.createElement('template');
  template.innerHTML = ABOUT_PARTS.join(options.separated ? '\n<hr>\n' : '\n');
  options.container.insertBefore(template.content, options.before || null);
  const $ = (id) => document.getElementById(id);
  let ownVersion = '';
  const versionLine = $('aboutVersion');
  const dateLine = $('aboutDate');
  const versionRead = invoke('get_app_version').then(
    (info) => {
      const v = info && info.version ? String(info.version) : '';
      ownVersion = v;
      if (versionLine) versionLine.textContent = `版本 v${v || '未知'}`;
      if (dateLine) dateLine.textContent = `更新日期 ${info && info.date ? String(info.date) : '未知'}`;
    },
    (e) => {
      console.warn('读取版本失败', e);
      if (versionLine) versionLine.textContent = '版本 未知';
    },
  );

  const btn = $('checkUpdateBtn');
  const box = $('updateResult');
  const btnText = btn ? btn.textContent : '🔄 检查更新';

  function download(manifest, kind) {
    const url = manifest && manifest.windows && typeof manifest.windows === 'object' ? manifest.windows[kind] : undefined;
    if (typeof url !== 'string' || url === '') {
      showMessage(`更新信息里没有${KIND_NAMES[kind]}下载地址`);
      return;
    }
    invoke('open_download_url', { url }).catch((e) => showMessage(`打开下载链接失败：${errorText(e)}`));
  }

  function show(nodes) {
    if (!box) return;
    box.replaceChildren(...nodes);
  }

  async function checkUpdate() {
    if (!btn || btn.disabled) return;
    btn.disabled = true;
    btn.textContent = '检查中…';
    try {
      await versionRead;
      const manifest = await fetchManifest(options.updateUrl);
      const version = String(manifest.version);
      if (versionGreater(version, ownVersion)) {
        const nodes = [el('div', 'update-head', `发现新版本 v${version}`)];
        if (manifest.notes !== undefined && manifest.notes !== null && manifest.notes !== '') {
          nodes.push(el('div', 'update-notes', String(manifest.notes)));
        }
        const row = el('div', 'update-actions');
        const setup = el('button', 'btn primary', '下载安装版');
        setup.type = 'button';
        setup.addEventListener('click', () => download(manifest, 'setup'));
        const portable = el('button', 'btn', '下载绿色版');
        portable.type = 'button';
        portable.addEventListener('click', () => download(manifest, 'portable'));
        row.append(setup, portable);
        nodes.push(row);
        show(nodes);
      } else {
        show([el('div', 'update-ok', `✅ 已是最新版本 v${version}`)]);
      }
      invoke('store_set', { key: 'updateSeenVersion', value: version }).catch((e) => console.warn('记录已查看版本失败', e));
      emit('update-seen', version);
    } catch (e) {
      const retry = el('button', 'btn', '重试');
      retry.type = 'button';
      retry.addEventListener('click', () => checkUpdate());
      show([el('div', 'update-fail', `❌ 检查失败：${failureReason(e)}`), retry]);
    } finally {
      btn.disabled = false;
      btn.textContent = btnText;
    }
  }

  if (btn) btn.addEventListener('click', () => checkUpdate());
  return { checkUpdate };
}

// The silent check: shows the dot (showDot()) only for a newer version not already seen.
// Resolves to true when it showed the dot; never rejects and never stores anything.
async function checkSilent(options) {
  try {
    const info = await invoke('get_app_version');
    const own = info && info.version ? String(info.version) : '';
    let manifest;
    try {
      manifest = await fetchManifest(options.updateUrl);
    } catch (e) {
      console.warn('静默检查更新未取得更新信息', e);
      return false;
    }
    const version = String(manifest.version);
    if (!versionGreater(version, own)) return false;
    const seen = await invoke('store_get', { key: 'updateSeenVersion' });
    if (seen === version) return false;
    options.showDot();
    return true;
  } catch (e) {
    console.warn('静默检查更新失败', e);
    return false;
  }
}

export {
  ERR_NO_UPDATE_INFO,
  fetchManifest,
  failureReason,
  initAbout,
  checkSilent,
};
