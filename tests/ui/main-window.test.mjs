// The main window's shell and its settings and about pages, and the stand-alone settings and
// about windows, on the fake page bridge: navigation, the controller entry, the device book, the
// device name, the log panel, "保存" and the update check against the local service standing in
// for the update site. Timers run in virtual time.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { eventually, openPage, pageMessage, pageMessageIs, settle, until } from './lib/pages.mjs';
import { contextTests, fileRig } from './lib/rig-tests.mjs';

const rig = fileRig();
const test = contextTests(rig);

// Opens a page and records its message boxes (accepted at once) in page.alerts. None is expected:
// the pages tell their messages inside the page (a box would stop the page's timers).
async function open(ctx, path, bridge = {}) {
  const page = await openPage(ctx, rig.ui, path, { bridge });
  page.alerts = [];
  page.on('dialog', (d) => {
    page.alerts.push(d.message());
    d.accept().catch(() => {});
  });
  await until(page, () => document.readyState === 'complete', null, { what: 'the page loaded' });
  await settle();
  return page;
}

const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c.name === n).map((c) => c.args), name);
const text = (page, sel) => page.evaluate((s) => document.querySelector(s).textContent, sel);
const shown = (page, sel) => page.evaluate((s) => !document.querySelector(s).classList.contains('hidden'), sel);
const toastIs = (page, t) =>
  until(page, (x) => !document.getElementById('toast').classList.contains('hidden') && document.getElementById('toast').textContent === x, t, { what: `toast "${t}"` });

const devicesOf = (n, from = 100000001) =>
  Array.from({ length: n }, (_, i) => ({ code: String(from + i), alias: `机器${i + 1}`, note: '', lastConnectedAt: 1000 + i }));

describe('the main window shell', () => {
  test('navigation shows exactly one page; an unknown name shows none; "open-settings" leads to the settings', async (ctx) => {
    const page = await open(ctx, 'index.html');
    const active = () =>
      page.evaluate(() => ({
        pages: Array.from(document.querySelectorAll('.page.is-active'), (e) => e.dataset.page),
        nav: Array.from(document.querySelectorAll('.nav-item.is-active'), (e) => e.dataset.page),
      }));
    assert.deepEqual(await active(), { pages: ['remote'], nav: ['remote'] });
    for (const name of ['devices', 'advanced', 'about', 'chat', 'file', 'remote']) {
      await page.click(`.nav-item[data-page="${name}"]`);
      assert.deepEqual(await active(), { pages: [name], nav: [name] });
    }
    await page.evaluate(() => window.gotoPage('nowhere'));
    assert.deepEqual(await active(), { pages: [], nav: [] });
    await page.evaluate(() => window.__fake.fire('open-settings', null));
    assert.deepEqual(await active(), { pages: ['advanced'], nav: ['advanced'] });
  });

  test('the status bar shows the controller count the host badge carries; the badge text alone changes nothing', async (ctx) => {
    const page = await open(ctx, 'index.html');
    const setBadge = ([t, n]) =>
      page.evaluate(([x, c]) => {
        const badge = document.getElementById('status');
        badge.textContent = x;
        if (c !== null) badge.dataset.controllers = c;
      }, [t, n]);
    const count = () => text(page, '#sbCount');
    // [badge text, data-controllers written with it (null: left as it is), count after]
    const steps = [
      ['已连接', null, '0'],
      ['已连接', '1', '1'],
      ['控制端已断开', null, '1'],
      ['等待控制端', '0', '0'],
      ['建立 P2P 中', '1', '1'],
      ['未开始', '0', '0'],
    ];
    for (const [badge, n, want] of steps) {
      await setBadge([badge, n]);
      if (n === null) {
        await settle();
        assert.equal(await count(), want, `after "${badge}" alone`);
      } else {
        await until(page, (w) => document.getElementById('sbCount').textContent === w, want, { what: `count ${want} after ${badge}` });
      }
    }
  });

  test('a code must be nine digits; a second click while connecting only shows the waiting toast', async (ctx) => {
    const page = await open(ctx, 'index.html', { hold: ['open_remote_view'] });
    await page.fill('#ctrlCode', '1a2345678');
    assert.equal(await page.inputValue('#ctrlCode'), '12345678');
    await page.click('#ctrlConnect');
    assert.equal(await text(page, '#ctrlError'), '请输入 9 位纯数字访问码');
    assert.equal(await shown(page, '#ctrlError'), true);
    assert.equal(await shown(page, '#devAddBtn'), false);

    // A code between spaces connects to the trimmed code (as a recent row or the book passes it).
    await page.evaluate(() => (document.getElementById('ctrlCode').value = ' 123456789 '));
    await page.click('#ctrlConnect');
    assert.equal(await shown(page, '#ctrlError'), false);
    await page.click('#ctrlConnect');
    await toastIs(page, '正在连接中，请稍候…');
    assert.deepEqual(await calls(page, 'open_remote_view'), [{ code: '123456789' }]);
    assert.deepEqual(await calls(page, 'add_recent_connection'), []);
    assert.equal(await text(page, '#devAddBtn'), '＋ 添加当前连接');
  });

  test('a connection opens the viewer, then records and lists it; a failure shows the error', async (ctx) => {
    const page = await open(ctx, 'index.html', {
      recent: Array.from({ length: 9 }, (_, i) => ({ code: String(200000001 + i), name: i === 8 ? null : `电脑${i}`, lastConnected: Date.parse('2026-01-05T07:00:00Z') + i * 60000 })),
    });
    const rows = () => page.evaluate(() => Array.from(document.querySelectorAll('#recentList .list-row'), (r) => [r.querySelector('.row-name').textContent, r.querySelector('.row-code').textContent]));
    // Nine stored: the six newest, newest first; a row without a name reads "远程电脑".
    assert.deepEqual((await rows()).map((r) => r[1]), ['200000009', '200000008', '200000007', '200000006', '200000005', '200000004']);
    assert.equal((await rows())[0][0], '远程电脑');

    await page.fill('#ctrlCode', '987654321');
    await page.press('#ctrlCode', 'Enter');
    await until(page, () => document.querySelector('#recentList .row-code')?.textContent === '987654321', null, { what: 'the new recent row' });
    const order = await page.evaluate(() => window.__fake.calls.map((c) => c.name).filter((n) => n === 'open_remote_view' || n === 'add_recent_connection'));
    assert.deepEqual(order, ['open_remote_view', 'add_recent_connection']);
    assert.deepEqual(await calls(page, 'add_recent_connection'), [{ code: '987654321', name: null }]);

    await page.evaluate(() => (window.__fake.fail.open_remote_view = '打开远程桌面窗口失败：<b>x</b>'));
    await page.click('#ctrlConnect');
    await until(page, () => document.getElementById('ctrlError').textContent.startsWith('打开远程桌面失败：'), null, { what: 'the error' });
    assert.equal(await text(page, '#ctrlError'), '打开远程桌面失败：打开远程桌面窗口失败：<b>x</b>');
    assert.equal(await page.evaluate(() => document.querySelector('#ctrlError b')), null);
    assert.equal(await shown(page, '#devAddBtn'), false);
    // The guard is down again: a further attempt goes out.
    await page.evaluate(() => delete window.__fake.fail.open_remote_view);
    await page.click('#ctrlConnect');
    await until(page, () => window.__fake.calls.filter((c) => c.name === 'open_remote_view').length === 3, null, { what: 'a third attempt' });
  });

  test('a full device book refuses a 21st code on the page and sends nothing; a new alias for one of the 20 goes through', async (ctx) => {
    const page = await open(ctx, 'index.html', { devices: devicesOf(20) });
    assert.equal(await text(page, '#devQuota'), '20 / 20');
    assert.equal(await text(page, '#snSavedCount'), '已保存 20 台');
    await page.fill('#ctrlCode', '555555555');
    await page.click('#ctrlConnect');
    await page.click('.nav-item[data-page="devices"]');
    await until(page, () => document.getElementById('devAddBtn').textContent === '＋ 添加当前连接' && !document.getElementById('devAddBtn').disabled, null, { what: 'the add button' });
    await page.click('#devAddBtn');
    await page.fill('#devRenameInput', '第二十一台');
    await page.click('#devRenameOk');
    await toastIs(page, '设备列表已满（20 条），请先删除一些再添加');
    assert.equal(await shown(page, '#devRenameModal'), false);
    assert.deepEqual(await calls(page, 'save_device'), []);

    // Rename through the menu of the newest row.
    await page.click('#devList .list-row:first-child .row-more');
    assert.equal(await shown(page, '#devCtxMenu'), true);
    await page.click('#devCtxMenu [data-act="rename"]');
    assert.equal(await page.inputValue('#devRenameInput'), '机器20');
    await page.fill('#devRenameInput', '  办公机  ');
    await page.press('#devRenameInput', 'Enter');
    await toastIs(page, '已保存到我的设备');
    assert.deepEqual(await calls(page, 'save_device'), [{ code: '100000020', alias: '办公机', note: '' }]);
    await until(page, () => Array.from(document.querySelectorAll('#devList .row-name'), (e) => e.textContent).includes('办公机'), null, { what: 'the renamed row' });
  });

  test('a connection saved with "＋ 添加当前连接" leaves the button and its hint hidden; "复制访问码" writes through the native clipboard', async (ctx) => {
    const page = await open(ctx, 'index.html', { devices: devicesOf(1) });
    await page.fill('#ctrlCode', '555555555');
    await page.click('#ctrlConnect');
    await page.click('.nav-item[data-page="devices"]');
    await until(page, () => document.getElementById('devAddBtn').textContent === '＋ 添加当前连接' && !document.getElementById('devAddBtn').disabled, null, { what: 'the add button' });
    assert.equal(await shown(page, '#devAddHint'), true);
    await page.click('#devAddBtn');
    await page.fill('#devRenameInput', '书房');
    await page.click('#devRenameOk');
    await toastIs(page, '已保存到我的设备');
    // Hidden still once the list has been read again.
    await until(page, () => document.getElementById('devQuota').textContent === '2 / 20', null, { what: 'the list read again' });
    await settle();
    assert.deepEqual([await shown(page, '#devAddBtn'), await shown(page, '#devAddHint')], [false, false]);
    assert.deepEqual(await calls(page, 'save_device'), [{ code: '555555555', alias: '书房', note: '' }]);

    // The page's own clipboard is not what copies: the native side's is.
    await page.evaluate(() => {
      window.__pageClipboard = [];
      navigator.clipboard.writeText = (t) => (window.__pageClipboard.push(t), Promise.reject(new Error('NotAllowedError')));
    });
    const copy = async (name, toast) => {
      const before = (await calls(page, 'clipboard_write')).length;
      await page.evaluate((n) => Array.from(document.querySelectorAll('#devList .list-row')).find((r) => r.querySelector('.row-name').textContent === n).querySelector('.row-more').click(), name);
      await page.click('#devCtxMenu [data-act="copy"]');
      await until(page, (b) => window.__fake.calls.filter((c) => c.name === 'clipboard_write').length > b, before, { what: `the copy of ${name}` });
      await toastIs(page, toast);
    };
    await copy('书房', '已复制访问码');
    await copy('机器1', '已复制访问码');
    await page.evaluate(() => (window.__fake.fail.clipboard_write = '剪贴板不可用'));
    await copy('书房', '复制失败，请手动复制');
    assert.deepEqual(await calls(page, 'clipboard_write'), [{ text: '555555555' }, { text: '100000001' }, { text: '555555555' }]);
    assert.deepEqual(await page.evaluate(() => window.__pageClipboard), []);
  });

  test('a stored code that is not nine digits is greyed and only shows the invalid-code toast', async (ctx) => {
    const page = await open(ctx, 'index.html', { devices: [{ code: '12345', alias: '旧机器', note: '', lastConnectedAt: 5 }, ...devicesOf(1)] });
    await page.click('.nav-item[data-page="devices"]');
    const row = '#devList .list-row.is-invalid';
    assert.equal(await text(page, `${row} .row-name`), '旧机器');
    await page.click(`${row} .row-name`);
    await toastIs(page, '该设备访问码无效');
    assert.deepEqual(await calls(page, 'open_remote_view'), []);
    assert.deepEqual(await calls(page, 'save_device'), []);
    // A valid row renews the entry and connects.
    await page.click('#devList .list-row:not(.is-invalid) .row-name');
    await until(page, () => window.__fake.calls.some((c) => c.name === 'open_remote_view'), null, { what: 'the connection' });
    assert.deepEqual(await calls(page, 'save_device'), [{ code: '100000001', alias: '机器1', note: '' }]);
    assert.equal(await text(page, '#devAddBtn'), '已在列表');
  });

  test('renaming the computer to an empty name stores the empty text and shows the computer name', async (ctx) => {
    const page = await open(ctx, 'index.html', { hostname: 'lab-pc-7', store: { deviceName: '  前台电脑 ' } });
    assert.equal(await text(page, '#deviceName'), '前台电脑');
    await page.click('#renameBtn');
    await ctx.clock.runFor(30);
    assert.equal(await page.inputValue('#renameInput'), '前台电脑');
    await page.fill('#renameInput', '   ');
    await page.click('#renameOk');
    await until(page, () => document.getElementById('deviceName').textContent === 'lab-pc-7', null, { what: 'the computer name' });
    assert.equal(await page.evaluate(() => window.__fake.store.deviceName), '');
    assert.equal(await shown(page, '#renameModal'), false);
  });

  test('showLog: "1" and absent show the log panel, "yes" hides it; "showlog-changed" toggles it at once', async (ctx) => {
    for (const [stored, want] of [['1', true], ['yes', false], [undefined, true], ['false', false]]) {
      const page = await open(ctx, 'index.html', { store: stored === undefined ? {} : { showLog: stored } });
      assert.equal(await shown(page, '#logwrap'), want, `showLog ${stored}`);
      await page.evaluate((v) => window.__fake.fire('showlog-changed', !v), want);
      assert.equal(await shown(page, '#logwrap'), !want);
      await page.close();
    }
  });

  test('the log panel toggle collapses to its title row and stores the state', async (ctx) => {
    const page = await open(ctx, 'index.html', { store: { logCollapsed: 'false' } });
    assert.equal(await text(page, '#logToggle'), '折叠 ▴');
    await page.click('#logToggle');
    assert.equal(await text(page, '#logToggle'), '展开 ▾');
    await until(page, () => window.__fake.store.logCollapsed === 'true', null, { what: 'logCollapsed stored' });
    const height = await page.evaluate(() => document.getElementById('log').getBoundingClientRect().height);
    assert.equal(height, 0);
  });

  test('the log panel shows its newest line after a burst of lines and keeps the last 200', async (ctx) => {
    const page = await open(ctx, 'index.html', { store: { logCollapsed: 'false' } });
    await page.setViewportSize({ width: 800, height: 548 });
    await page.evaluate(() => {
      for (let i = 0; i < 250; i++) window.__fake.fire('single-instance-focus', null);
    });
    await ctx.clock.runFor(50); // the next frames
    const panel = await page.evaluate(() => {
      const log = document.getElementById('log');
      return { lines: log.childElementCount, scrollTop: log.scrollTop, clientHeight: log.clientHeight, scrollHeight: log.scrollHeight };
    });
    assert.equal(panel.lines, 200);
    assert.ok(panel.scrollHeight > panel.clientHeight, `the lines overflow the panel: ${JSON.stringify(panel)}`);
    assert.ok(panel.scrollTop + panel.clientHeight >= panel.scrollHeight - 1, `scrolled to the end: ${JSON.stringify(panel)}`);
  });
});

// What a container holds, one entry per element child: its tag, then #id and .classes.
const children = (page, sel) =>
  page.evaluate(
    (s) => Array.from(document.querySelector(s).children, (e) => [e.tagName.toLowerCase(), ...(e.id ? [`#${e.id}`] : []), ...Array.from(e.classList, (c) => `.${c}`)].join('')),
    sel,
  );

describe('the settings form', () => {
  test('both windows draw the same groups, "清空连接历史" in 高级, each window keeping its own buttons after them', async (ctx) => {
    const cases = [
      ['index.html', '.card.settings', ['h2', 'fieldset.set-group', 'fieldset.set-group', 'fieldset.set-group', 'div.set-foot'], ['#saveBtn']],
      ['settings.html', '#settings', ['fieldset.set-group', 'fieldset.set-group', 'fieldset.set-group'], ['#cancelBtn', '#saveBtn']],
    ];
    const drawn = [];
    for (const [path, container, want, buttons] of cases) {
      const page = await open(ctx, path);
      assert.deepEqual(await children(page, container), want, path);
      const own = path === 'index.html' ? '.set-foot' : '.set-footer';
      assert.deepEqual(await page.evaluate((s) => Array.from(document.querySelectorAll(`${s} button`), (b) => `#${b.id}`), own), buttons, path);
      assert.equal(await page.evaluate(() => document.getElementById('clearHist').closest('fieldset').querySelector('legend').textContent), '高级', path);
      drawn.push(
        await page.evaluate(
          (s) => Array.from(document.querySelectorAll(`${s} > fieldset`), (f) => Array.from(f.querySelectorAll('legend, label, .hint, .set-row'), (e) => [e.className, e.textContent.replace(/\s+/g, ' ').trim()])),
          container,
        ),
      );
    }
    assert.deepEqual(drawn[0], drawn[1]);
    assert.deepEqual(drawn[0][2].filter(([cls]) => cls === 'hint')[0], ['hint', '⚠️ 关闭时，任何人知道访问码即可控制本机']);
  });

  test('in the main window 启动 and 访问码 share a row above 高级, and the page fits 800 × 548 without scrolling', async (ctx) => {
    const page = await open(ctx, 'index.html');
    await page.setViewportSize({ width: 800, height: 548 });
    await page.click('.nav-item[data-page="advanced"]');
    const m = await page.evaluate(() => {
      const [start, code, advanced] = Array.from(document.querySelectorAll('.card.settings > fieldset'), (f) => f.getBoundingClientRect());
      const area = document.querySelector('.pages');
      return { start, code, advanced, area: [area.scrollHeight, area.clientHeight] };
    });
    assert.equal(m.code.top, m.start.top);
    assert.ok(m.code.left >= m.start.right, JSON.stringify(m));
    assert.ok(m.advanced.top >= m.start.bottom, JSON.stringify(m));
    assert.equal(m.advanced.left, m.start.left);
    assert.equal(m.advanced.right, m.code.right);
    assert.ok(m.area[0] <= m.area[1], `the page area scrolls: ${m.area}`);
  });

  test('"清空连接历史" in either window clears the stored history; the main window lists it empty at once', async (ctx) => {
    const recent = [{ code: '200000001', name: '电脑', lastConnected: Date.parse('2026-01-05T07:00:00Z') }];
    for (const [path, listed] of [['index.html', true], ['settings.html', false]]) {
      const page = await open(ctx, path, { recent });
      if (listed) {
        await page.click('.nav-item[data-page="advanced"]');
        assert.equal(await text(page, '#recentList .row-code'), '200000001');
      }
      await page.click('#clearHist');
      await until(page, () => window.__fake.store.recentConnections === '[]', null, { what: `${path}: the history cleared` });
      if (listed) await until(page, () => document.querySelector('#recentList .empty-text')?.textContent === '暂无连接记录', null, { what: 'the empty list' });
      assert.deepEqual(await calls(page, 'store_set'), [{ key: 'recentConnections', value: '[]' }], path);
    }
  });

  test('reads each switch by the reading rule and stores a ticked box with its event', async (ctx) => {
    // An empty value reads as the default here as it does in the host role, so the box shows what
    // the host uses.
    const page = await open(ctx, 'index.html', { store: { useFixedCode: '', showLog: 'false', confirmOnConnect: '1' }, accessCode: '123456789', autostart: true });
    await page.click('.nav-item[data-page="advanced"]');
    const boxes = await page.evaluate(() => Object.fromEntries(['setAutostart', 'setMinStart', 'setMinClose', 'setFixed', 'setConfirm', 'setShowLog', 'setClipSync'].map((id) => [id, document.getElementById(id).checked])));
    assert.deepEqual(boxes, { setAutostart: true, setMinStart: true, setMinClose: true, setFixed: true, setConfirm: true, setShowLog: false, setClipSync: false });
    assert.equal(await text(page, '#curCode'), '123456789');
    await page.click('#setClipSync');
    await until(page, () => window.__fake.emitted.some((e) => e.name === 'clipsync-changed'), null, { what: 'the event' });
    assert.equal(await page.evaluate(() => window.__fake.store.clipboardSync), 'true');
    assert.deepEqual(await page.evaluate(() => window.__fake.emitted.filter((e) => e.name === 'clipsync-changed')), [{ name: 'clipsync-changed', payload: true }]);
  });

  test('a box whose write fails flips back and sends no event', async (ctx) => {
    const page = await open(ctx, 'index.html', { fail: { store_set: '写入配置失败：磁盘已满' } });
    await page.click('.nav-item[data-page="advanced"]');
    assert.equal(await page.isChecked('#setShowLog'), true);
    await page.click('#setShowLog');
    await until(page, () => document.getElementById('setShowLog').checked === true, null, { what: 'the box back on' });
    await settle();
    assert.equal(await page.isChecked('#setShowLog'), true);
    assert.deepEqual(await page.evaluate(() => window.__fake.emitted.filter((e) => e.name === 'showlog-changed')), []);
  });

  test('an autostart change the native side refuses flips its box back, either way', async (ctx) => {
    for (const was of [false, true]) {
      const page = await open(ctx, 'settings.html', { autostart: was, fail: { set_autostart: '写入自启动项失败' } });
      await until(page, (w) => document.getElementById('setAutostart').checked === w, was, { what: `the box read as ${was}` });
      await page.click('#setAutostart');
      await until(page, (w) => document.getElementById('setAutostart').checked === w, was, { what: `the box back to ${was}` });
      assert.deepEqual(await calls(page, 'set_autostart'), [{ enabled: !was }]);
      await page.close();
    }
  });

  test('"保存" raced against 5 s: a command that never answers gives the time-out message in the page', async (ctx) => {
    const page = await open(ctx, 'index.html', { hold: ['set_autostart'] });
    await page.click('.nav-item[data-page="advanced"]');
    await page.click('#saveBtn');
    assert.equal(await text(page, '#saveBtn'), '保存中…');
    await ctx.clock.runFor(4990);
    await settle();
    assert.equal(await text(page, '#saveBtn'), '保存中…');
    assert.equal(await pageMessage(page), null);
    await ctx.clock.runFor(20);
    await until(page, () => !document.getElementById('saveBtn').disabled, null, { what: 'the button back' });
    assert.equal(await text(page, '#saveBtn'), '保存');
    await pageMessageIs(page, '保存失败：保存超时（5 秒无响应，后端命令未返回）');
    assert.deepEqual(page.alerts, []);
    assert.equal(await page.evaluate(() => document.querySelector('.page.is-active').dataset.page), 'advanced');
    // It stays until its close button.
    await ctx.clock.runFor(60000);
    assert.equal(await pageMessage(page), '保存失败：保存超时（5 秒无响应，后端命令未返回）');
    await page.click('#pageMessageClose');
    assert.equal(await pageMessage(page), null);
  });

  test('"保存" reports the first failed write instead of success, and success only when all went through', async (ctx) => {
    const page = await open(ctx, 'index.html', { fail: { set_autostart: '设置开机自启失败：权限不足' } });
    await page.click('.nav-item[data-page="advanced"]');
    await page.click('#saveBtn');
    await until(page, () => !document.getElementById('saveBtn').disabled, null, { what: 'the button back' });
    assert.equal(await text(page, '#saveBtn'), '保存');
    await pageMessageIs(page, '保存失败：设置开机自启失败：权限不足');

    // A save that goes through takes back the failed one's message.
    await page.evaluate(() => delete window.__fake.fail.set_autostart);
    await page.click('#saveBtn');
    await until(page, () => document.getElementById('saveBtn').textContent === '已保存 ✓', null, { what: 'saved' });
    assert.equal(await pageMessage(page), null);
    await ctx.clock.runFor(1500);
    await until(page, () => document.getElementById('saveBtn').textContent === '保存', null, { what: 'the label back' });
    assert.equal(await pageMessage(page), null);
    assert.deepEqual(page.alerts, []);
    // Every switch written again, each event after its write.
    const names = await page.evaluate(() => window.__fake.emitted.map((e) => e.name));
    for (const e of ['fixedcode-changed', 'confirmconnect-changed', 'showlog-changed', 'clipsync-changed']) assert.ok(names.includes(e), e);
  });

  test('the stand-alone window closes after a full save, stays open with the message after a failed one, and logs failures', async (ctx) => {
    const page = await open(ctx, 'settings.html', { fail: { store_set: '写入配置失败：只读' } });
    await page.click('#saveBtn');
    await until(page, () => !document.getElementById('saveBtn').disabled, null, { what: 'the button back' });
    await pageMessageIs(page, '保存失败：写入配置失败：只读');
    assert.deepEqual(page.alerts, []);
    assert.deepEqual(await page.evaluate(() => window.__fake.windowOps), []);
    const lines = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === 'log_from_frontend').map((c) => c.args));
    assert.ok(lines.some((l) => l.level === 'error' && l.module === 'settings' && l.message === '保存布尔配置失败 showLog：写入配置失败：只读'), JSON.stringify(lines));

    await page.evaluate(() => delete window.__fake.fail.store_set);
    await page.click('#saveBtn');
    await until(page, () => window.__fake.windowOps.length === 1, null, { what: 'the close' });
    assert.deepEqual(await page.evaluate(() => window.__fake.windowOps.map((o) => o.name)), ['window:close']);
  });

  test('"取消" closes the settings window without writing; a refused close keeps it open with the message', async (ctx) => {
    const page = await open(ctx, 'settings.html', { fail: { 'window:close': '窗口操作未被授权' } });
    await page.click('#cancelBtn');
    await until(page, () => window.__fake.windowOps.length === 1, null, { what: 'the close' });
    await pageMessageIs(page, '关闭窗口失败：窗口操作未被授权');
    assert.deepEqual(page.alerts, []);
    assert.deepEqual(await calls(page, 'store_set'), []);
    assert.deepEqual(await calls(page, 'set_autostart'), []);
  });

  test('"🔄 重新生成" asks the host role and waits for "code-changed" at most 4 s', async (ctx) => {
    const page = await open(ctx, 'settings.html', { accessCode: null });
    assert.equal(await text(page, '#curCode'), '-');
    await page.click('#genCode');
    assert.equal(await text(page, '#genCode'), '生成中…');
    assert.deepEqual(await page.evaluate(() => window.__fake.emitted), [{ name: 'reset-code-request', payload: null }]);
    await page.evaluate(() => window.__fake.fire('code-changed', '246813579'));
    assert.equal(await text(page, '#curCode'), '246813579');
    assert.equal(await text(page, '#genCode'), '🔄 重新生成');
    await page.click('#genCode');
    await ctx.clock.runFor(4000);
    assert.equal(await text(page, '#genCode'), '🔄 重新生成');
  });
});

describe('the update check', () => {
  const manifest = (m, extra = {}) => rig.signaling.setUpdate({ body: JSON.stringify(m), ...extra });

  test('both about pages draw the same parts with the version read; only the window has rules between them and its close button last', async (ctx) => {
    const parts = ['div.about-logo', 'h1.about-name', 'div#aboutVersion.about-line', 'div#aboutDate.about-line', 'button#checkUpdateBtn.btn.primary', 'div#updateResult.update-result', 'div.hint'];
    const cases = [
      ['index.html', '.card.about', parts],
      ['about.html', 'body', [...parts.slice(0, 4), 'hr', ...parts.slice(4, 6), 'hr', parts[6], 'button#closeBtn.btn', 'script']],
    ];
    const texts = [];
    for (const [path, container, want] of cases) {
      const page = await open(ctx, path);
      await until(page, () => document.getElementById('aboutVersion').textContent === '版本 v1.1.13', null, { what: `${path}: the version` });
      assert.deepEqual(await children(page, container), want, path);
      texts.push(await page.evaluate((s) => Array.from(document.querySelectorAll(`${s} > :not(script)`), (e) => e.textContent).filter((t) => t !== '' && t !== '关闭'), container));
    }
    assert.deepEqual(texts[0], texts[1]);
  });

  test('a newer version: headline, the notes as literal text and both download buttons; a missing or refused address is told in the page', async (ctx) => {
    manifest({ version: '1.2.0', notes: '修复若干问题\n<img src=x onerror="window.__pwned=1">', windows: { setup: `${rig.signaling.url}/a.exe` } });
    const page = await open(ctx, 'about.html');
    await until(page, () => document.getElementById('aboutVersion').textContent === '版本 v1.1.13', null, { what: 'the version' });
    assert.equal(await text(page, '#aboutDate'), '更新日期 2026-01-01');
    await page.click('#checkUpdateBtn');
    await until(page, () => !!document.querySelector('#updateResult .update-head'), null, { what: 'the headline' });
    assert.equal(await text(page, '#updateResult .update-head'), '发现新版本 v1.2.0');
    assert.equal(await text(page, '#updateResult .update-notes'), '修复若干问题\n<img src=x onerror="window.__pwned=1">');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#updateResult img').length), 0);
    await page.click('#updateResult button:text("下载安装版")');
    await until(page, () => window.__fake.calls.some((c) => c.name === 'open_download_url'), null, { what: 'the download' });
    assert.equal(await pageMessage(page), null);
    await page.click('#updateResult button:text("下载绿色版")');
    await pageMessageIs(page, '更新信息里没有绿色版下载地址');
    await page.evaluate(() => (window.__fake.fail.open_download_url = '下载地址不在白名单内，已拒绝打开'));
    await page.click('#updateResult button:text("下载安装版")');
    await pageMessageIs(page, '打开下载链接失败：下载地址不在白名单内，已拒绝打开');
    assert.deepEqual(page.alerts, []);
    assert.equal(await page.evaluate(() => window.__fake.store.updateSeenVersion), '1.2.0');
    assert.deepEqual(await page.evaluate(() => window.__fake.emitted), [{ name: 'update-seen', payload: '1.2.0' }]);
  });

  test("a save in the main window takes back only its own message: the update check's message stands through a good save", async (ctx) => {
    manifest({ version: '1.2.0' }); // no download addresses
    const page = await open(ctx, 'index.html');
    const NO_SETUP = '更新信息里没有安装版下载地址';
    const FAILED = '保存失败：设置开机自启失败：权限不足';
    await page.click('.nav-item[data-page="about"]');
    await page.click('#checkUpdateBtn');
    await until(page, () => !!document.querySelector('#updateResult .update-head'), null, { what: 'the headline' });
    const tellNoSetup = async () => {
      await page.click('.nav-item[data-page="about"]');
      await page.click('#updateResult button:text("下载安装版")');
      await pageMessageIs(page, NO_SETUP);
    };
    const save = async (failing) => {
      await page.evaluate((f) => {
        if (f) window.__fake.fail.set_autostart = '设置开机自启失败：权限不足';
        else delete window.__fake.fail.set_autostart;
      }, failing);
      await page.click('.nav-item[data-page="advanced"]');
      const before = (await calls(page, 'set_autostart')).length;
      await page.click('#saveBtn');
      await until(page, (b) => window.__fake.calls.filter((c) => c.name === 'set_autostart').length > b, before, { what: 'the save sent' });
      if (failing) await pageMessageIs(page, FAILED);
      else await until(page, () => document.getElementById('saveBtn').textContent === '已保存 ✓', null, { what: 'saved' });
      await settle();
    };

    await tellNoSetup();
    await save(false);
    assert.equal(await pageMessage(page), NO_SETUP, 'after a good save');

    // The failed save's message, replaced by the update check's before the next save.
    await save(true);
    await tellNoSetup();
    await save(false);
    assert.equal(await pageMessage(page), NO_SETUP, "after a good save that followed a failed one whose message was replaced");

    // Its own message the good save does take back.
    await save(true);
    await save(false);
    assert.equal(await pageMessage(page), null, "the failed save's message after a good save");
    assert.deepEqual(page.alerts, []);
  });

  test('the check compares with the version once it is read: an equal version read late is the latest', async (ctx) => {
    manifest({ version: '1.1.13' });
    const page = await open(ctx, 'about.html', { hold: ['get_app_version'] });
    await page.evaluate(() => {
      const realFetch = window.fetch;
      window.__fetches = 0;
      window.fetch = (...a) => ((window.__fetches += 1), realFetch(...a));
    });
    assert.equal(await text(page, '#aboutVersion'), '版本 读取中…');
    await page.click('#checkUpdateBtn');
    assert.equal(await text(page, '#checkUpdateBtn'), '检查中…');
    // Without the version there is nothing to compare with: the manifest waits as well.
    assert.equal(await page.evaluate(() => window.__fetches), 0, 'the manifest asked for before the version was read');
    assert.equal(await text(page, '#updateResult'), '点击上方按钮检查是否有新版本');
    await page.evaluate(() => window.__fake.release('get_app_version'));
    await until(page, () => document.getElementById('checkUpdateBtn').textContent === '🔄 检查更新', null, { what: 'the check done' });
    assert.equal(await text(page, '#updateResult'), '✅ 已是最新版本 v1.1.13');
    assert.equal(await text(page, '#aboutVersion'), '版本 v1.1.13');
    assert.equal(await page.evaluate(() => window.__fetches), 1);
  });

  test('failures: text/html, a server error and a manifest without version; none stores or emits', async (ctx) => {
    const page = await open(ctx, 'index.html');
    await page.click('.nav-item[data-page="about"]');
    const cases = [
      [{ body: '<html>not here</html>', contentType: 'text/html' }, '❌ 检查失败：更新信息还没上线（服务器尚未发布 update.json）'],
      [{ body: '{}', status: 503 }, '❌ 检查失败：服务器返回 503'],
      [{ body: '{"notes":"x"}' }, '❌ 检查失败：更新信息格式不正确'],
      [{ body: 'not json' }, '❌ 检查失败：更新信息还没上线（服务器尚未发布 update.json）'],
    ];
    for (const [answer, want] of cases) {
      rig.signaling.setUpdate(answer);
      await page.click('#checkUpdateBtn');
      await until(page, (w) => document.querySelector('#updateResult .update-fail')?.textContent === w, want, { what: want });
      assert.equal(await text(page, '#updateResult button'), '重试');
      // Retry gives the same outcome.
      await page.click('#updateResult button');
      await until(page, (w) => document.querySelector('#updateResult .update-fail')?.textContent === w && !document.getElementById('checkUpdateBtn').disabled, want);
    }
    assert.equal(await page.evaluate(() => window.__fake.store.updateSeenVersion), undefined);
    assert.deepEqual(await page.evaluate(() => window.__fake.emitted.filter((e) => e.name === 'update-seen')), []);
  });

  // How the update site can fail to finish an answer: no head at all, or a body that stops short.
  const UNFINISHED = [
    ['does not answer', { delayMs: 60000 }],
    ['stalls after the first bytes of its answer', { stall: true }],
  ];

  for (const [how, answer] of UNFINISHED) {
    test(`a manifest that ${how} fails the manual check after 10 s; the button and "重试" work again`, async (ctx) => {
      manifest({ version: '1.2.0' }, answer);
      try {
        const since = rig.signaling.journal.last;
        const page = await open(ctx, 'about.html');
        await until(page, () => document.getElementById('aboutVersion').textContent === '版本 v1.1.13', null, { what: 'the version' });
        await page.click('#checkUpdateBtn');
        if (answer.stall) await rig.signaling.journal.waitFor({ kind: 'http', endpoint: 'update', stalled: true }, { since, timeoutMs: 10000 });
        await ctx.clock.runFor(9999);
        await settle(200);
        const button = () => page.evaluate(() => ({ text: document.getElementById('checkUpdateBtn').textContent, disabled: document.getElementById('checkUpdateBtn').disabled }));
        assert.deepEqual(await button(), { text: '检查中…', disabled: true });
        assert.equal(await text(page, '#updateResult'), '点击上方按钮检查是否有新版本');
        await ctx.clock.runFor(1);
        const want = '❌ 检查失败：10 秒内没有收到完整响应';
        await until(page, (w) => document.querySelector('#updateResult .update-fail')?.textContent === w, want, { what: want });
        assert.deepEqual(await button(), { text: '🔄 检查更新', disabled: false });
        assert.equal(await text(page, '#updateResult button'), '重试');
        await rig.signaling.journal.waitFor({ kind: 'http-cut', endpoint: 'update' }, { since, timeoutMs: 10000 });
        assert.equal(await page.evaluate(() => window.__fake.store.updateSeenVersion), undefined);
        assert.deepEqual(await page.evaluate(() => window.__fake.emitted), []);

        // The site answers again: "重试" gets the manifest.
        manifest({ version: '1.2.0' });
        await page.click('#updateResult button');
        await until(page, () => document.querySelector('#updateResult .update-head')?.textContent === '发现新版本 v1.2.0', null, { what: 'the headline' });
        assert.deepEqual(await button(), { text: '🔄 检查更新', disabled: false });
      } finally {
        rig.signaling.setUpdate(null);
      }
    });
  }

  test('a manifest that stalls after its first bytes ends the silent check quietly after 10 s, without the dot', async (ctx) => {
    manifest({ version: '1.2.0' }, { stall: true });
    try {
      const since = rig.signaling.journal.last;
      const page = await open(ctx, 'index.html');
      // The silent check's own warnings: the only trace of how it ended.
      const warnings = [];
      page.on('console', (m) => {
        if (m.type() === 'warning' && m.text().startsWith('静默检查更新')) warnings.push(m.text());
      });
      await ctx.clock.runFor(5000);
      await rig.signaling.journal.waitFor({ kind: 'http', endpoint: 'update', stalled: true }, { since, timeoutMs: 10000 });
      await ctx.clock.runFor(9999);
      await settle(200);
      assert.deepEqual(warnings, []);
      await ctx.clock.runFor(1);
      await eventually(() => warnings.length > 0, { what: 'the silent check to end' });
      assert.equal(warnings.length, 1, warnings.join('\n'));
      assert.match(warnings[0], /^静默检查更新未取得更新信息 .*10 秒内没有收到完整响应/, warnings[0]);
      await rig.signaling.journal.waitFor({ kind: 'http-cut', endpoint: 'update' }, { since, timeoutMs: 10000 });
      assert.equal(await shown(page, '#snUpdateDot'), false);
      assert.deepEqual(page.alerts, []);
    } finally {
      rig.signaling.setUpdate(null);
    }
  });

  test('the silent check marks "关于软件" 5 s after load only for a newer version not yet seen', async (ctx) => {
    const cases = [
      [{ version: '1.2.0' }, {}, true],
      [{ version: '1.2.0' }, { updateSeenVersion: '1.1.20' }, true],
      [{ version: '1.2.0' }, { updateSeenVersion: '1.2.0' }, false],
      [{ version: '1.1.13' }, {}, false],
    ];
    for (const [m, store, want] of cases) {
      manifest(m);
      const since = rig.signaling.journal.last;
      const page = await open(ctx, 'index.html', { store });
      await ctx.clock.runFor(4900);
      await settle();
      assert.equal(await shown(page, '#snUpdateDot'), false);
      await ctx.clock.runFor(200);
      if (want) await until(page, () => !document.getElementById('snUpdateDot').classList.contains('hidden'), null, { what: 'the dot' });
      else {
        await rig.signaling.journal.waitFor({ endpoint: 'update' }, { since, timeoutMs: 10000 });
        await settle(300);
        assert.equal(await shown(page, '#snUpdateDot'), false, JSON.stringify([m, store]));
      }
      await page.evaluate(() => window.__fake.fire('update-seen', '1.2.0'));
      assert.equal(await shown(page, '#snUpdateDot'), false);
      await page.close();
    }
  });
});
