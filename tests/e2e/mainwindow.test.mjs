// The main window's shell and its settings and about pages, and the stand-alone settings and
// about windows, in the real program under Xvfb: the controller entry opening a real viewer, the
// device book through the native store, settings reaching settings.json and the other windows,
// the update check against the local service standing in for the update site, and emoji drawn
// as glyphs.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { poll } from './lib/cdp.mjs';
import { describeSandboxes, reportingTest } from './lib/failures.mjs';
import { SHOWN, SOURCE } from './lib/installations.mjs';
import { launch, missingBinary } from './lib/program.mjs';
import { startXvfb, xclipMissing } from './lib/xvfb.mjs';

// The build's sites: the signaling site and the update site are the same local service.
const BUILT_SITE = 'http://127.0.0.1:8787';

let xvfb;
let signaling;
let proc;
let main;
const test = reportingTest(() => describeSandboxes(proc ? [proc.sandbox] : []));

const js = (v) => JSON.stringify(v);
const text = (page, id) => page.evaluate(`document.getElementById(${js(id)}).textContent`);
const shown = (page, id) => page.evaluate(`!document.getElementById(${js(id)}).classList.contains('hidden')`);
const click = (page, selector) => page.evaluate(`document.querySelector(${js(selector)}).click(), true`);
// The message the page keeps shown (ui/page-message.js), '' while none is.
const pageMessage = (page) =>
  page.evaluate(`(() => { const box = document.getElementById('pageMessage');
    return box && !box.classList.contains('hidden') ? document.getElementById('pageMessageText').textContent : ''; })()`);
const settingsFile = async () => (await proc.sandbox.readSettings()) ?? {};
// The store writes its file a moment after a change: waits until `check` holds for settings.json.
const onDisk = (what, check) =>
  poll(async () => {
    const s = await settingsFile();
    return check(s) ? s : null;
  }, { what: `${what} in settings.json`, timeoutMs: 10000 });
const list = (s, key) => (typeof s[key] === 'string' ? JSON.parse(s[key]) : s[key] ?? []);
const manifest = (m, extra = {}) => signaling.setUpdate({ body: JSON.stringify(m), ...extra });

// One key pressed and let go as the window system hands it to the page (trusted input, unlike a
// script setting the field): a digit, ' ', '-', 'Enter', or with `ctrl` a shortcut such as 'v'.
const KEY_CODES = { ' ': ['Space', 32], '-': ['Minus', 189], Enter: ['Enter', 13], v: ['KeyV', 86] };
async function press(page, key, { ctrl = false } = {}) {
  const [code, vk] = /^\d$/.test(key) ? [`Digit${key}`, 48 + Number(key)] : KEY_CODES[key];
  const text = ctrl ? '' : key === 'Enter' ? '\r' : key;
  const common = { key, code, windowsVirtualKeyCode: vk, nativeVirtualKeyCode: vk, modifiers: ctrl ? 2 : 0 };
  await page.send('Input.dispatchKeyEvent', { type: text ? 'keyDown' : 'rawKeyDown', ...common, ...(text ? { text, unmodifiedText: text } : {}) });
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', ...common });
}

// Pixels of the window where the page shows the box `r` ({x, y, width, height}), as the window
// system gets them: how many are clearly coloured (not a shade of grey) and how many differ
// from the corner pixel's colour (the background).
async function pixelsIn(page, r) {
  const { data } = await page.send('Page.captureScreenshot', { format: 'png', clip: { ...r, scale: 1 } });
  return page.call(async (b64) => {
    const img = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
    const g = new OffscreenCanvas(img.width, img.height).getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, img.width, img.height).data;
    let coloured = 0;
    let drawn = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (Math.abs(d[i] - d[i + 1]) > 40 || Math.abs(d[i + 1] - d[i + 2]) > 40 || Math.abs(d[i] - d[i + 2]) > 40) coloured++;
      if (Math.abs(d[i] - d[0]) + Math.abs(d[i + 1] - d[1]) + Math.abs(d[i + 2] - d[2]) > 60) drawn++;
    }
    return { coloured, drawn };
  }, data);
}

before(async () => {
  xvfb = await startXvfb();
  const { startSignaling } = await import(path.join(SOURCE, 'tools', 'signaling', 'server.mjs'));
  signaling = await startSignaling({ port: 0 });
  manifest({ version: '9.0.0', notes: '第一行\n<b>粗体</b>' });
  if (missingBinary('test')) return;
  proc = await launch({
    xvfb,
    settings: SHOWN,
    env: {
      // The pages reach the build's site; Chromium maps it onto the service started here.
      WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS: `"--host-resolver-rules=MAP ${new URL(BUILT_SITE).host} 127.0.0.1:${signaling.port}"`,
    },
  });
  main = await proc.loadedPage('main');
});

after(async () => {
  await proc?.dispose();
  await signaling?.close();
  await xvfb?.stop();
});

describe('the main window in the program', { skip: missingBinary('test') }, () => {
  test('emoji of the navigation and buttons are drawn as colour glyphs, not the missing-glyph box', async () => {
    const m = await main.evaluate(`(() => {
      const c = document.createElement('canvas');
      c.width = 64; c.height = 64;
      const g = c.getContext('2d');
      g.font = '40px ' + getComputedStyle(document.body).fontFamily;
      const box = g.measureText('\\u{10FFFD}').width;
      const out = {};
      for (const e of ['🔄', '📋', '🎤']) {
        g.clearRect(0, 0, 64, 64);
        g.fillStyle = '#000';
        g.fillText(e, 4, 48);
        const d = g.getImageData(0, 0, 64, 64).data;
        let coloured = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && (Math.abs(d[i] - d[i + 1]) > 40 || Math.abs(d[i + 1] - d[i + 2]) > 40)) coloured++;
        out[e] = { width: g.measureText(e).width, coloured };
      }
      return { box, out };
    })()`);
    for (const [e, r] of Object.entries(m.out)) {
      assert.notEqual(Math.round(r.width), Math.round(m.box), `${e} is as wide as the missing-glyph box`);
      assert.ok(r.coloured > 20, `${e} drew ${r.coloured} coloured pixels`);
    }
  });

  test('emoji that need U+FE0F to be emoji (the ⚠️ of the settings hint, ▶️ and ⏸️ of the pause button) are drawn in colour too', async () => {
    await main.evaluate(`(window.gotoPage('advanced'), true)`);
    // The first two code units of the hint: U+26A0 U+FE0F.
    const hint = await main.evaluate(`(() => {
      const el = Array.from(document.querySelectorAll('.card.settings .hint')).find((e) => e.textContent.startsWith('\u26a0\ufe0f'));
      const range = document.createRange();
      range.setStart(el.firstChild, 0);
      range.setEnd(el.firstChild, 2);
      const r = range.getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    })()`);
    assert.ok(hint.width > 0 && hint.height > 0, JSON.stringify(hint));
    const warn = await pixelsIn(main, hint);
    assert.ok(warn.drawn > 20, `the hint's ⚠️ drew ${warn.drawn} pixels`);
    assert.ok(warn.coloured > warn.drawn / 4, `the hint's ⚠️: ${warn.coloured} of ${warn.drawn} drawn pixels coloured`);

    // The pause button's two faces, in the page's font on a plain ground (⏸ is in no CJK font).
    for (const e of ['\u23f8\ufe0f', '\u25b6\ufe0f']) {
      const r = await main.evaluate(`(() => {
        const s = document.createElement('span');
        s.id = 'emojiProbe';
        s.textContent = ${js(e)};
        Object.assign(s.style, { position: 'fixed', left: '10px', top: '10px', fontSize: '32px', lineHeight: '40px', padding: '4px', background: '#fff', color: '#000', zIndex: 1000 });
        document.body.appendChild(s);
        const b = s.getBoundingClientRect();
        return { x: b.left, y: b.top, width: b.width, height: b.height };
      })()`);
      await main.evaluate('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))');
      const p = await pixelsIn(main, r);
      await main.evaluate(`(document.getElementById('emojiProbe').remove(), true)`);
      assert.ok(p.drawn > 20 && p.coloured > p.drawn / 4, `${e}: ${p.coloured} of ${p.drawn} drawn pixels coloured`);
    }
    await main.evaluate(`(window.gotoPage('remote'), true)`);
  });

  test('every page of the main window fits 800 × 548 without a horizontal scroll bar', async () => {
    assert.deepEqual(await main.evaluate('[innerWidth, innerHeight]'), [800, 548]);
    for (const name of ['remote', 'devices', 'advanced', 'about', 'chat', 'file']) {
      const m = await main.evaluate(`(window.gotoPage(${js(name)}), (() => {
        const area = document.querySelector('.pages');
        const wide = Array.from(document.querySelectorAll('.page.is-active *')).filter((e) => e.getBoundingClientRect().right > area.getBoundingClientRect().right + 0.5 && e.getClientRects().length && getComputedStyle(e).visibility !== 'hidden').map((e) => e.id || e.className || e.tagName);
        return { area: [area.scrollWidth, area.clientWidth], doc: [document.documentElement.scrollWidth, innerWidth], wide };
      })())`);
      assert.ok(m.area[0] <= m.area[1], `${name}: page area ${m.area[0]} wider than ${m.area[1]}`);
      assert.ok(m.doc[0] <= m.doc[1], `${name}: document ${m.doc[0]} wider than ${m.doc[1]}`);
      assert.deepEqual(m.wide, [], `${name}: elements beyond the page area`);
    }
    await main.evaluate(`(window.gotoPage('remote'), true)`);
  });

  test('a bad code shows the nine-digit error; a good code opens the viewer and is listed as recent', async () => {
    await main.evaluate(`(document.getElementById('ctrlCode').value = '12345678', document.getElementById('ctrlConnect').click(), true)`);
    assert.equal(await text(main, 'ctrlError'), '请输入 9 位纯数字访问码');
    const code = '314159265';
    await main.evaluate(`(document.getElementById('ctrlCode').value = ${js(code)}, document.getElementById('ctrlConnect').click(), true)`);
    await proc.loadedPage(new RegExp(`/remote-view\\.html\\?code=${code}$`));
    await main.waitFor(`document.querySelector('#recentList .row-code')?.textContent === ${js(code)}`, { timeoutMs: 15000 });
    await onDisk('the recent entry', (s) => list(s, 'recentConnections')[0]?.code === code);
    assert.equal(await shown(main, 'ctrlError'), false);
    assert.equal(await text(main, 'devAddBtn'), '＋ 添加当前连接');
  });

  test('the device book saves, renames and deletes through the native store and refuses a 21st code', async () => {
    await click(main, '.nav-item[data-page="devices"]');
    await click(main, '#devAddBtn');
    await main.evaluate(`(document.getElementById('devRenameInput').value = '客厅电脑', document.getElementById('devRenameOk').click(), true)`);
    await main.waitFor(`document.getElementById('toast').textContent === '已保存到我的设备'`);
    await main.waitFor(`document.getElementById('devQuota').textContent === '1 / 20'`);
    await onDisk('the saved device', (s) => js(list(s, 'devices').map((d) => [d.code, d.alias])) === js([['314159265', '客厅电脑']]));
    // Saved: nothing left to add.
    assert.deepEqual([await shown(main, 'devAddBtn'), await shown(main, 'devAddHint')], [false, false]);

    // "复制访问码" puts the code on the X clipboard, where other programs read it.
    if (!xclipMissing) {
      await main.evaluate(`(document.querySelector('#devList .row-more').click(), document.querySelector('#devCtxMenu [data-act="copy"]').click(), true)`);
      await main.waitFor(`document.getElementById('toast').textContent === '已复制访问码'`);
      await poll(() => xvfb.readClipboard() === '314159265', { what: 'the code on the X clipboard', timeoutMs: 10000 });
    }

    await main.evaluate(`(document.querySelector('#devList .row-more').click(), document.querySelector('#devCtxMenu [data-act="rename"]').click(), true)`);
    assert.equal(await main.evaluate(`document.getElementById('devRenameInput').value`), '客厅电脑');
    await main.evaluate(`(document.getElementById('devRenameInput').value = '书房', document.getElementById('devRenameOk').click(), true)`);
    await main.waitFor(`document.querySelector('#devList .row-name').textContent === '书房'`);
    await onDisk('the renamed device', (s) => js(list(s, 'devices').map((d) => [d.code, d.alias])) === js([['314159265', '书房']]));

    await main.evaluate(`(document.querySelector('#devList .row-more').click(), document.querySelector('#devCtxMenu [data-act="delete"]').click(), true)`);
    await main.waitFor(`document.getElementById('devQuota').textContent === '0 / 20' && document.getElementById('toast').textContent === '已删除'`);
    await onDisk('no device', (s) => list(s, 'devices').length === 0);

    // Twenty stored through the native side; the page then refuses a new code on its own.
    for (let i = 0; i < 20; i++) await proc.invoke(main, 'save_device', { code: String(700000000 + i), alias: `机${i}`, note: '' });
    await main.evaluate(`(location.reload(), true)`);
    await main.waitFor(`document.readyState === 'complete' && document.getElementById('devQuota').textContent === '20 / 20'`, { timeoutMs: 30000 });
    await main.evaluate(`(document.getElementById('ctrlCode').value = '271828182', document.getElementById('ctrlConnect').click(), true)`);
    await proc.loadedPage(/\/remote-view\.html\?code=271828182$/);
    await main.waitFor(`!document.getElementById('devAddBtn').classList.contains('hidden')`);
    await click(main, '#devAddBtn');
    await main.evaluate(`(document.getElementById('devRenameOk').click(), true)`);
    await main.waitFor(`document.getElementById('toast').textContent === '设备列表已满（20 条），请先删除一些再添加'`);
    await new Promise((r) => setTimeout(r, 500));
    const stored = list(await onDisk('twenty devices', (s) => list(s, 'devices').length === 20), 'devices');
    assert.ok(!stored.some((d) => d.code === '271828182'));
  });

  test('settings ticked in the inline page and in the settings window persist and reach the other window', async () => {
    await click(main, '.nav-item[data-page="advanced"]');
    await main.waitFor(`document.getElementById('setConfirm').checked === false`);
    await click(main, '#setConfirm');
    await onDisk('confirmOnConnect', (s) => s.confirmOnConnect === 'true');

    assert.equal(await proc.invoke(main, 'open_settings'), null);
    const win = await proc.loadedPage(/\/settings\.html$/);
    await win.waitFor(`document.getElementById('setConfirm').checked === true`);
    assert.equal(await shown(main, 'logwrap'), true);
    await click(win, '#setShowLog');
    await main.waitFor(`document.getElementById('logwrap').classList.contains('hidden')`);
    await onDisk('showLog false', (s) => s.showLog === 'false');

    // A new code from the settings window: the host role registers it, both windows show it.
    const before = await text(main, 'codeValue');
    await click(win, '#genCode');
    const code = await main.waitFor(`(() => { const c = document.getElementById('codeValue').textContent; return c !== ${js(before)} && c.length === 9 && c; })()`, { timeoutMs: 30000 });
    await win.waitFor(`document.getElementById('curCode').textContent === ${js(code)}`);
    await main.waitFor(`document.getElementById('curCode').textContent === ${js(code)}`);

    // "保存" writes everything again and closes the window.
    await click(win, '#setShowLog');
    await main.waitFor(`!document.getElementById('logwrap').classList.contains('hidden')`);
    await proc.fireScript(win, `document.querySelector('#saveBtn').click()`); // may close the window before DevTools answers
    await proc.waitForPageGone(win, { timeoutMs: 15000 });
    await onDisk('showLog and confirmOnConnect', (s) => s.showLog === 'true' && s.confirmOnConnect === 'true');
  });

  test('the update check against the update site: newer, refused download told in the page while its timers run, equal, text/html', async () => {
    await click(main, '.nav-item[data-page="about"]');
    manifest({ version: '9.0.0', notes: '第一行\n<b>粗体</b>', windows: { setup: `${BUILT_SITE}/files/setup.exe`, portable: 'https://elsewhere.example/p.zip' } });
    await click(main, '#checkUpdateBtn');
    await main.waitFor(`document.querySelector('#updateResult .update-head')?.textContent === '发现新版本 v9.0.0'`);
    assert.equal(await main.evaluate(`document.querySelector('#updateResult .update-notes').textContent`), '第一行\n<b>粗体</b>');
    assert.equal(await main.evaluate(`document.querySelectorAll('#updateResult b').length`), 0);
    assert.deepEqual(await main.evaluate(`Array.from(document.querySelectorAll('#updateResult button'), (b) => b.textContent)`), ['下载安装版', '下载绿色版']);
    // A message box would hold the page's timers, the host's signaling heartbeat among them, and
    // DevTools cannot close the shell's box: one opening ends the wait.
    await main.send('Page.enable');
    let stopListening;
    const boxOpened = new Promise((_, reject) => {
      stopListening = main.on('Page.javascriptDialogOpening', (p) => reject(new Error(`a message box opened: ${p.message}`)));
    });
    boxOpened.catch(() => {}); // told through the races below
    await main.evaluate(`(window.__ticks = 0, window.__ticker = setInterval(() => window.__ticks++, 50), true)`);
    await main.evaluate(`(Array.from(document.querySelectorAll('#updateResult button')).find((b) => b.textContent === '下载绿色版').click(), true)`);
    await Promise.race([poll(async () => (await pageMessage(main)) === '打开下载链接失败：下载地址不在白名单内，已拒绝打开', { what: 'the message in the page' }), boxOpened]);
    // The page's timers go on under the message.
    const ticks = await main.evaluate('window.__ticks');
    await Promise.race([main.waitFor(`window.__ticks >= ${ticks + 10}`), boxOpened]);
    stopListening();
    await main.evaluate('(clearInterval(window.__ticker), true)');
    assert.equal(await pageMessage(main), '打开下载链接失败：下载地址不在白名单内，已拒绝打开');
    await click(main, '#pageMessageClose');
    assert.equal(await pageMessage(main), '');
    await poll(async () => (await settingsFile()).updateSeenVersion === '9.0.0', { what: 'updateSeenVersion on disk' });

    manifest({ version: '1.1.13' });
    await click(main, '#checkUpdateBtn');
    await main.waitFor(`document.querySelector('#updateResult .update-ok')?.textContent === '✅ 已是最新版本 v1.1.13'`);
    await poll(async () => (await settingsFile()).updateSeenVersion === '1.1.13', { what: 'updateSeenVersion 1.1.13 on disk' });

    signaling.setUpdate({ body: '<html></html>', contentType: 'text/html; charset=utf-8' });
    await click(main, '#checkUpdateBtn');
    await main.waitFor(`document.querySelector('#updateResult .update-fail')?.textContent === '❌ 检查失败：更新信息还没上线（服务器尚未发布 update.json）'`);
    assert.equal((await settingsFile()).updateSeenVersion, '1.1.13');
  });

  test('the silent check shows the dot for an unseen newer version; a check in the about window hides it', async () => {
    // text/html: no dot, 5 s after a fresh load.
    signaling.setUpdate({ body: '<html></html>', contentType: 'text/html' });
    let since = signaling.journal.last;
    await main.evaluate(`(location.reload(), true)`);
    await main.waitFor(`document.readyState === 'complete' && !!window.shell`, { timeoutMs: 30000 });
    await signaling.journal.waitFor({ endpoint: 'update' }, { since, timeoutMs: 15000 });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await shown(main, 'snUpdateDot'), false);

    // Newer than the program and than the seen version (1.1.13): the dot.
    manifest({ version: '9.1.0' });
    since = signaling.journal.last;
    await main.evaluate(`(location.reload(), true)`);
    await main.waitFor(`document.readyState === 'complete' && !!window.shell`, { timeoutMs: 30000 });
    await main.waitFor(`!document.getElementById('snUpdateDot').classList.contains('hidden')`, { timeoutMs: 15000 });

    assert.equal(await proc.invoke(main, 'open_about_window'), null);
    const about = await proc.loadedPage(/\/about\.html$/);
    await about.waitFor(`document.getElementById('aboutVersion').textContent === '版本 v1.1.13'`);
    await click(about, '#checkUpdateBtn');
    await about.waitFor(`document.querySelector('#updateResult .update-head')?.textContent === '发现新版本 v9.1.0'`);
    await main.waitFor(`document.getElementById('snUpdateDot').classList.contains('hidden')`);
    await poll(async () => (await settingsFile()).updateSeenVersion === '9.1.0', { what: 'updateSeenVersion 9.1.0' });

    // Seen now: a fresh load shows no dot.
    since = signaling.journal.last;
    await main.evaluate(`(location.reload(), true)`);
    await main.waitFor(`document.readyState === 'complete' && !!window.shell`, { timeoutMs: 30000 });
    await signaling.journal.waitFor({ endpoint: 'update' }, { since, timeoutMs: 15000 });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await shown(main, 'snUpdateDot'), false);
    await proc.fireScript(about, `document.querySelector('#closeBtn').click()`); // closes the window
    await proc.waitForPageGone(about, { timeoutMs: 15000 });
  });

  test('a code pasted from the X clipboard or typed with spaces or dashes keeps its nine digits where they went in; Enter opens its viewer', { skip: xclipMissing }, async () => {
    // The field as it was (its value and selection), then what is pasted with Ctrl+V or typed key
    // by key; the field and its caret after.
    const cases = [
      { was: ['', 0, 0], paste: '699 537 717', want: ['699537717', 9] },
      { was: ['', 0, 0], paste: '699-537-717', want: ['699537717', 9] },
      { was: ['', 0, 0], paste: ' 699 537 717 \n', want: ['699537717', 9] },
      { was: ['', 0, 0], paste: '699537717123', want: ['699537717', 9] },
      { was: ['123456789', 0, 9], paste: '699 537 717', want: ['699537717', 9] },
      { was: ['699717', 3, 3], paste: ' 537 ', want: ['699537717', 6] },
      { was: ['6997', 3, 3], paste: '53-77-17', want: ['699537717', 9] },
      { was: ['699717', 3, 3], type: ' 537 ', want: ['699537717', 6] },
      { was: ['699717', 3, 3], type: '5-37', want: ['699537717', 6] },
    ];
    const field = () => main.evaluate(`(() => { const f = document.getElementById('ctrlCode'); return [f.value, f.selectionStart, f.selectionEnd]; })()`);
    const got = [];
    for (const c of cases) {
      const what = JSON.stringify(c);
      await main.evaluate(`(() => { const f = document.getElementById('ctrlCode'); f.focus(); f.value = ${js(c.was[0])}; f.setSelectionRange(${c.was[1]}, ${c.was[2]}); return true; })()`);
      if (c.paste !== undefined) {
        xvfb.setClipboard(c.paste);
        await poll(() => xvfb.readClipboard() === c.paste, { what: `${what}: the text on the X clipboard` });
        await press(main, 'v', { ctrl: true });
      } else {
        for (const k of c.type) await press(main, k);
      }
      // The paste reaches the page through the window system's clipboard: wait for the field to move.
      await poll(async () => (await field())[0] !== c.was[0], { what: `${what}: the field changed` });
      got.push({ ...c, want: await field() });
    }
    assert.deepEqual(got, cases.map((c) => ({ ...c, want: [c.want[0], c.want[1], c.want[1]] })));

    await press(main, 'Enter');
    await proc.loadedPage(/\/remote-view\.html\?code=699537717$/);
    assert.equal(await shown(main, 'ctrlError'), false);
  });
});
