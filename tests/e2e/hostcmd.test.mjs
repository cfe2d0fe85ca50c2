// The host commands as the pages meet them in the real program under Xvfb: viewer, settings and
// about windows, the pause switch with its tray tooltip, autostart, screenshots, received files,
// the clipboard and the connection notification (on a session bus of the test's own).
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

import { poll } from './lib/cdp.mjs';
import { describeSandboxes, rejectionText, reportingTest } from './lib/failures.mjs';
import { launch, missingBinary } from './lib/program.mjs';
import { SessionBus, missingNotificationDaemon } from './lib/session_bus.mjs';
import { startXvfb } from './lib/xvfb.mjs';

const run = promisify(execFile);
// A 1x1 PNG.
const PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

let xvfb;
let bus;
let proc;
let main;

// Records every payload of `event` in the main page.
async function record(event) {
  await main.evaluate(
    `Promise.resolve(shell.event.listen(${JSON.stringify(event)}, (e) => ((window.__events ||= {})[${JSON.stringify(event)}] ||= []).push(e.payload))).then(() => true)`,
  );
}
const recorded = (event) => main.evaluate(`(window.__events || {})[${JSON.stringify(event)}] || []`);

// The titles of the top-level X windows of the program's display, as the window manager reads them.
async function windowTitles() {
  const env = { ...process.env, ...xvfb.env(), LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' };
  const { stdout } = await run('xwininfo', ['-root', '-children'], { env });
  const ids = [...stdout.matchAll(/^\s+(0x[0-9a-f]+)/gm)].map((m) => m[1]);
  const titles = [];
  for (const id of ids) {
    const { stdout: prop } = await run('xprop', ['-id', id, '_NET_WM_NAME'], { env }).catch(() => ({ stdout: '' }));
    const m = /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"$/m.exec(prop);
    if (m) titles.push(m[1]);
  }
  return titles;
}

const test = reportingTest(() => describeSandboxes(proc ? [proc.sandbox] : []));

before(async () => {
  xvfb = await startXvfb();
  bus = await SessionBus.start();
});

after(async () => {
  await proc?.dispose();
  await bus?.stop();
  await xvfb?.stop();
});

describe('host commands', { skip: missingBinary('test') }, () => {
  before(async () => {
    proc = await launch({ xvfb, settings: { minimizeOnStart: 'false' }, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    main = await proc.loadedPage('main');
    await proc.sandbox.waitForLog('初始化完成，进入待连接状态');
  });

  test('open_remote_view numbers each viewer and gives it the trimmed code', async () => {
    assert.equal(await proc.invoke(main, 'open_remote_view', { code: '  123456789 ' }), null);
    assert.equal(await proc.invoke(main, 'open_remote_view', { code: '123456789' }), null);
    for (const label of ['remote-view-0', 'remote-view-1'])
      assert.equal(await proc.invoke(main, '__test_has_window', { label }), true, label);
    assert.equal(await proc.invoke(main, '__test_has_window', { label: 'remote-view-2' }), false);

    const viewers = await poll(async () => {
      const pages = (await proc.pages()).filter((t) => /\/remote-view\.html\?code=123456789$/.test(t.url));
      return pages.length === 2 ? pages : null;
    }, { timeoutMs: 30000, what: 'two viewer pages with the bare code' });
    assert.equal(viewers.length, 2);
    const titles = await poll(async () => {
      const t = (await windowTitles()).filter((x) => x === 'Tessarin · 123456789');
      return t.length === 2 ? t : null;
    }, { timeoutMs: 15000, what: 'two windows titled with the bare code' });
    assert.equal(titles.length, 2);

    assert.equal(await rejectionText(proc.invoke(main, 'open_remote_view', { code: '   ' }), 'blank code'), '访问码不能为空');
    assert.equal(await proc.invoke(main, '__test_has_window', { label: 'remote-view-2' }), false);
  });

  test('open_settings twice gives one settings window', async () => {
    assert.equal(await proc.invoke(main, 'open_settings'), null);
    assert.equal(await proc.invoke(main, 'open_settings'), null);
    assert.equal(await proc.invoke(main, '__test_has_window', { label: 'settings' }), true);
    await poll(async () => (await proc.pages()).some((t) => /\/settings\.html$/.test(t.url)), {
      timeoutMs: 30000,
      what: 'the settings page',
    });
    const settings = (await proc.pages()).filter((t) => /\/settings\.html$/.test(t.url));
    assert.equal(settings.length, 1);
    assert.ok((await windowTitles()).includes('设置'));
  });

  test('set_paused changes the tray tooltip and tells every window', async () => {
    // The host page takes a pause back at once while nothing is shared; the command itself is
    // checked here, so the main window shows a page without the host role.
    await main.evaluate(`location.replace('about.html'), true`);
    await main.waitFor(`location.pathname === '/about.html' && document.readyState === 'complete' && !!window.shell`);
    await record('service-paused');
    assert.equal(await proc.invoke(main, '__test_tray_tooltip'), '远程被控端 · 运行中');
    assert.equal(await proc.invoke(main, 'set_paused', { paused: true }), null);
    assert.equal(await proc.invoke(main, 'get_paused'), true);
    assert.equal(await proc.invoke(main, '__test_tray_tooltip'), '远程被控端 · 已暂停（点「暂停服务」可恢复）');
    assert.equal(await proc.invoke(main, 'set_paused', { paused: false }), null);
    assert.equal(await proc.invoke(main, '__test_tray_tooltip'), '远程被控端 · 运行中');
    await main.waitFor('((window.__events || {})["service-paused"] || []).length === 2');
    assert.deepEqual(await recorded('service-paused'), [true, false]);
  });

  test('set_autostart writes and removes the desktop entry', async () => {
    await record('autostart-changed');
    const entry = path.join(proc.sandbox.paths.config, 'autostart', 'com.kestrowl.host.desktop');
    assert.equal(await proc.invoke(main, 'get_autostart'), false);
    assert.equal(await proc.invoke(main, 'set_autostart', { enabled: true }), null);
    const text = await readFile(entry, 'utf8');
    assert.match(text, /^\[Desktop Entry\]$/m);
    assert.ok(text.includes(`\nExec=${proc.file}\n`), text);
    assert.equal(await proc.invoke(main, 'get_autostart'), true);
    await poll(async () => (await proc.sandbox.readSettings())?.autoStart === true, { what: 'autoStart true on disk' });

    assert.equal(await proc.invoke(main, 'set_autostart', { enabled: false }), null);
    assert.equal(existsSync(entry), false);
    assert.equal(await proc.invoke(main, 'get_autostart'), false);
    await main.waitFor('((window.__events || {})["autostart-changed"] || []).length === 2');
    assert.deepEqual(await recorded('autostart-changed'), [true, false]);
    await poll(async () => (await proc.sandbox.readSettings())?.autoStart === false, { what: 'autoStart false on disk' });
  });

  test('save_screenshot writes the PNG into Downloads, else the temporary folder', async () => {
    const png = Buffer.from(PNG_BASE64, 'base64');
    const inTmp = await proc.invoke(main, 'save_screenshot', { data: PNG_BASE64, filename: 'remote-1.png' });
    assert.equal(inTmp, path.join(proc.sandbox.paths.tmp, 'remote-1.png'));
    assert.deepEqual(await readFile(inTmp), png);

    const downloads = path.join(proc.sandbox.paths.home, 'Downloads');
    await mkdir(downloads);
    const saved = await proc.invoke(main, 'save_screenshot', { data: `${PNG_BASE64}\n`, filename: '远程 shot' });
    assert.equal(saved, path.join(downloads, '___shot.png'));
    assert.deepEqual(await readFile(saved), png);

    const text = await rejectionText(proc.invoke(main, 'save_screenshot', { data: PNG_BASE64.replace(/=+$/, '') }), 'no padding');
    assert.match(text, /^截图数据解码失败：/);
  });

  test('save_file_chunk writes a path from the save dialog and refuses any other', async () => {
    const chosen = path.join(proc.sandbox.paths.home, 'received.bin');
    assert.equal(await proc.invoke(main, '__test_choose_in_save_dialog', { path: chosen }), null);
    assert.equal(await proc.invoke(main, 'save_file_chunk', { path: chosen, data: [1, 2, 3], truncate: true }), null);
    assert.equal(await proc.invoke(main, 'save_file_chunk', { path: chosen, data: [4], truncate: false }), null);
    assert.deepEqual([...(await readFile(chosen))], [1, 2, 3, 4]);

    const victim = path.join(proc.sandbox.paths.home, '.profile');
    await writeFile(victim, 'keep');
    const text = await rejectionText(
      proc.invoke(main, 'save_file_chunk', { path: victim, data: [65], truncate: true }),
      'a path the dialog never returned',
    );
    assert.match(text, /^打开文件失败：/);
    assert.equal(await readFile(victim, 'utf8'), 'keep');
    const fresh = path.join(proc.sandbox.paths.home, 'new.bin');
    await rejectionText(proc.invoke(main, 'save_file_chunk', { path: fresh, data: [65], truncate: true }), 'new file');
    assert.equal(existsSync(fresh), false);
  });

  test('the clipboard commands reach the X clipboard', async () => {
    const text = '剪贴板 round trip 😀';
    assert.equal(await proc.invoke(main, 'clipboard_write', { text }), null);
    assert.equal(await proc.invoke(main, 'clipboard_read'), text);
    assert.equal(await proc.invoke(main, 'save_access_code', { code: '987654321' }), null);
    assert.equal(await proc.invoke(main, 'copy_access_code'), null);
    assert.equal(await proc.invoke(main, 'clipboard_read'), '987654321');
    assert.equal(
      await rejectionText(proc.invoke(main, 'clipboard_write', { text: 'x'.repeat(102401) }), 'too large'),
      '文本超过 100 KB（102401 字节），已拒绝写入',
    );
  });

  // Last: it takes the session bus away.
  test('notify_connection asks the desktop notification service, else rejects with the reason', { skip: missingNotificationDaemon() }, async () => {
    const daemon = await bus.startNotificationDaemon();
    assert.equal(await proc.invoke(main, 'notify_connection'), null);
    const expected = {
      app_name: 'Tessarin',
      replaces_id: 0,
      app_icon: '',
      summary: 'Tessarin',
      body: '有人正在远程连接你的电脑',
      actions: [],
      hints: { 'desktop-entry': 'com.kestrowl.host' },
      expire_timeout: -1,
    };
    assert.deepEqual(await daemon.waitForCalls(1), [expected]);
    // Nothing throttles a second connection's notification.
    assert.equal(await proc.invoke(main, 'notify_connection'), null);
    assert.deepEqual(await daemon.waitForCalls(2), [expected, expected]);
    await daemon.stop();

    const refusing = await bus.startNotificationDaemon({ refuse: true });
    assert.equal(
      await rejectionText(proc.invoke(main, 'notify_connection'), 'a refusing service'),
      'the desktop notification service refused the notification (org.freedesktop.Notifications.Error.Refused: refused by the test daemon)',
    );
    await refusing.stop();

    const text = await rejectionText(proc.invoke(main, 'notify_connection'), 'no notification service');
    assert.match(text, /^no desktop notification service is running \(org\.freedesktop\.DBus\.Error\.ServiceUnknown: .+\)$/);

    await bus.stop();
    assert.match(await rejectionText(proc.invoke(main, 'notify_connection'), 'no session bus'), /D-Bus session bus/);
    assert.ok(proc.running, 'the program outlives its session bus');
  });
});
