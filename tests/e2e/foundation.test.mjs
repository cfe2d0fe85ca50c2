// The foundation as the user meets it: start-up and its log, the settings store behind the page
// bridge, the command door and the grants of the shell's own operations, the single instance,
// the crash hook, and the tray's and the main window's lifecycle.
import { describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';

import { poll } from './lib/cdp.mjs';
import { rejectionText } from './lib/failures.mjs';
import { programsOnOneXvfb } from './lib/installations.mjs';
import { launch, missingBinary } from './lib/program.mjs';
import { X11Client, KEYSYM } from './lib/x11_client.mjs';
import { startXvfb } from './lib/xvfb.mjs';

// start(): one program in a fresh sandbox on the file's X server, ended when the file's tests end.
const installations = programsOnOneXvfb();
const { start, test } = installations;

async function rejectsWithText(promise, what) {
  const text = await rejectionText(promise, what);
  assert.ok(text.length > 0, `${what} rejected with an empty text`);
  return text;
}

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const lineRe = (level, target, message) =>
  new RegExp(`^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[${level}\\] \\[${escape(target)}\\] ${escape(message)}$`, 'm');

describe('foundation', { skip: missingBinary('test') }, () => {
  describe('a started program', () => {
    let proc;
    let main;

    before(async () => {
      proc = await start();
      main = await proc.loadedPage('main');
    });

    test('logs its start-up in order and shows the main page from its assets', async () => {
      await proc.sandbox.waitForLog('初始化完成，进入待连接状态');
      const expected = [
        ['INFO', 'app', '程序启动 version=1.1.13'],
        ['INFO', 'webview2', 'WebView2 附加参数: --disable-http2 --disable-quic --auto-select-screen-capture-source'],
        ['INFO', 'app', '系统托盘创建完成'],
        ['INFO', 'window', '主窗口尺寸约束已应用：固定 800x548、不可拖边缘缩放、最大化禁用（位置可拖动）'],
        ['INFO', 'app', '启动配置：minimizeOnStart=false'],
        ['INFO', 'app', '开机自启：配置=false 系统已注册=false'],
        ['INFO', 'app', '初始化完成，进入待连接状态'],
      ];
      // The first line lands in the file named after its own date.
      const { logDir } = proc.sandbox.paths;
      const files = (await readdir(logDir)).filter((n) => n.startsWith('host-'));
      const texts = await Promise.all(files.map((n) => readFile(path.join(logDir, n), 'utf8')));
      const first = texts.map((t) => lineRe(...expected[0]).exec(t)?.[0]).find(Boolean);
      assert.ok(first, `no start line in ${files}`);
      assert.ok(texts[files.indexOf(`host-${first.slice(0, 10)}.log`)]?.includes(first), 'start line not in the file of its date');

      const log = await proc.readLog();
      let rest = log;
      for (const line of expected) {
        const m = lineRe(...line).exec(rest);
        assert.ok(m, `missing or out of order: ${line.join(' ')}\n--- log\n${log}`);
        rest = rest.slice(m.index + m[0].length);
      }
      assert.equal(log.match(/程序启动 version=/g).length, 1);

      const facts = await main.evaluate(`({
        title: document.title,
        invoke: typeof shell.invoke,
        protocol: location.protocol,
        host: location.host,
        path: location.pathname,
        secure: isSecureContext,
        visibility: document.visibilityState,
        size: [innerWidth, innerHeight],
      })`);
      assert.deepEqual(facts, {
        title: 'Tessarin',
        invoke: 'function',
        protocol: facts.protocol,
        host: 'app',
        path: '/index.html',
        secure: true,
        visibility: 'visible',
        size: [800, 548],
      });
      assert.ok(!['file:', 'http:', 'https:', 'data:'].includes(facts.protocol), `served over ${facts.protocol}`);
    });

    test('keeps page settings in settings.json through store_set and store_get', async () => {
      assert.equal(await proc.invoke(main, 'store_set', { key: 'k', value: 'v' }), null);
      assert.equal(await proc.invoke(main, 'store_get', { key: 'k' }), 'v');
      assert.equal(await proc.invoke(main, 'store_get', { key: 'never-written' }), null);
      assert.equal(await proc.invoke(main, 'store_set', { key: '空', value: '' }), null);
      assert.equal(await proc.invoke(main, 'store_get', { key: '空' }), '');

      // Only strings go in; anything else is refused and leaves the store as it was.
      for (const value of [5, true, null, ['v'], { v: 1 }]) {
        await rejectsWithText(proc.invoke(main, 'store_set', { key: 'k', value }), `store_set k=${JSON.stringify(value)}`);
        await rejectsWithText(proc.invoke(main, 'store_set', { key: 'k2', value }), `store_set k2=${JSON.stringify(value)}`);
      }
      await rejectsWithText(proc.invoke(main, 'store_set', { value: 'v' }), 'store_set without key');
      await rejectsWithText(proc.invoke(main, 'store_get', {}), 'store_get without key');
      assert.equal(await proc.invoke(main, 'store_get', { key: 'k' }), 'v');
      assert.equal(await proc.invoke(main, 'store_get', { key: 'k2' }), null);

      const text = await poll(async () => {
        const t = await proc.sandbox.readSettingsText();
        return t && JSON.parse(t).k === 'v' && JSON.parse(t)['空'] === '' ? t : null;
      }, { timeoutMs: 10000, what: 'settings.json to hold "k": "v"' });
      // The pages keep keys of their own in the same file; ours are there and the refused are not.
      const stored = JSON.parse(text);
      assert.equal(stored.minimizeOnStart, 'false');
      assert.ok(!('k2' in stored), 'a refused store_set reached the file');
      assert.match(text, /\n {2}"k": "v"/);
      assert.equal(text.trimEnd(), JSON.stringify(stored, null, 2), 'not pretty-printed with two-space indentation');
    });

    test('refuses unknown command names and ill-typed arguments with a text', async () => {
      const paused = await proc.invoke(main, 'get_paused');
      assert.equal(typeof paused, 'boolean');
      const calls = [
        ['Store_get', { key: 'k' }],
        ['store_get ', { key: 'k' }],
        ['store_', { key: 'k' }],
        ['set_paused', { paused: 'true' }],
        ['set_paused', {}],
        ['store_get', { key: 1 }],
      ];
      for (const [name, args] of calls) {
        await rejectsWithText(proc.invoke(main, name, args), `${JSON.stringify(name)} ${JSON.stringify(args)}`);
      }
      assert.equal(await proc.invoke(main, 'get_paused'), paused, 'a refused set_paused changed the paused state');
      // An unknown extra key is ignored.
      assert.equal(await proc.invoke(main, 'store_get', { key: 'k', extra: 1 }), 'v');
    });

    test('grants shell operations by window label, never the program commands', async () => {
      const intruder = await proc.buildWindow(main, 'intruder', 'index.html');
      await rejectsWithText(intruder.evaluate('shell.window.close()'), 'close from "intruder"');
      assert.equal(typeof (await proc.invoke(intruder, 'get_paused')), 'boolean');
      assert.equal(await proc.invoke(intruder, 'store_get', { key: 'k' }), 'v');
      // Still there: the refused close did nothing.
      assert.ok((await proc.pages()).some((t) => t.id === intruder.target.id));

      // Operations without any grant are refused even in "main".
      await rejectsWithText(main.evaluate(`shell.op('store:get', { key: 'k' })`), 'store:get from "main"');
      await rejectsWithText(main.evaluate('shell.window.minimize()'), 'minimize from "main"');
      assert.equal(await main.evaluate('document.visibilityState'), 'visible');
    });
  });

  test('hands a second start over to the running instance', async () => {
    const first = await start();
    const main = await first.loadedPage('main');
    await main.evaluate(`Promise.resolve(shell.event.listen('single-instance-focus', (e) => (window.__focus ||= []).push(e.payload))).then(() => true)`);

    const second = await first.sandbox.start({ watchPages: true });
    assert.notEqual(second.port, first.port);
    assert.deepEqual(await second.waitForExit({ timeoutMs: 30000 }), { code: 0, signal: null }, second.describe());
    assert.deepEqual(await main.waitFor('window.__focus?.length && window.__focus', { timeoutMs: 10000 }), [null]);
    assert.deepEqual([...second.pagesSeen.values()].map((t) => t.url), [], 'the second start showed a page');
    assert.ok(first.running);
    assert.equal((await first.pages()).filter((t) => /\/index\.html/.test(t.url)).length, 1);
  });

  test('writes one crash-log line and aborts on a fatal error', async () => {
    const proc = await start();
    const main = await proc.loadedPage('main');
    await proc.fire(main, '__test_fatal', { message: 'boom' });
    const exit = await proc.waitForExit({ timeoutMs: 20000 });
    assert.deepEqual(exit, { code: null, signal: 'SIGABRT' }, proc.describe());

    const crash = await proc.readCrashLog();
    assert.equal(crash.split('\n').filter((l) => l.startsWith('[panic] ')).length, 1, crash);
    const m = /^\[panic\] panicked at (.+):(\d+):(\d+):\nboom\n$/.exec(crash);
    assert.ok(m, `crash log reads ${JSON.stringify(crash)}`);
    assert.ok(Number(m[2]) > 0 && Number(m[3]) > 0);
    // The crash-log line goes to the crash log only; the daily log may at most hold the queued
    // "[ERROR] [panic]" record, if the writer got to it before the abort.
    const daily = await proc.sandbox.readLog();
    assert.ok(!daily.split('\n').some((l) => l.startsWith('[panic] ')), 'crash-log line in the daily log');
  });

  describe('start option minimizeOnStart', () => {
    const cases = [
      ['no settings file', undefined, true],
      ['" True "', { minimizeOnStart: ' True ' }, true],
      ['"no"', { minimizeOnStart: 'no' }, false],
    ];
    for (const [name, settings, hidden] of cases) {
      test(`${name} → main ${hidden ? 'hidden' : 'shown'}`, async () => {
        const proc = await start({ settings });
        const main = await proc.loadedPage('main');
        await proc.sandbox.waitForLog('初始化完成，进入待连接状态');
        assert.match(await proc.readLog(), lineRe('INFO', 'app', `启动配置：minimizeOnStart=${hidden}`));
        await main.waitFor(`document.visibilityState === '${hidden ? 'hidden' : 'visible'}'`);
        // The tray's "show" brings a hidden window back.
        await proc.invoke(main, '__test_tray_menu', { id: 'show' });
        await main.waitFor(`document.visibilityState === 'visible'`);
      });
    }
  });

  // The X server of a test has no GPU: its OpenGL is Mesa's rasterizer on the CPU, where drawing
  // the windows in software costs the viewer far less CPU per picture. A backend named in the
  // environment is taken as it is.
  describe('how the windows are drawn', () => {
    const cases = [
      ["the display's OpenGL rasterizes on the CPU", {}, 'software', /\[INFO\] \[app\] OpenGL 为软件光栅（[^）]+），窗口改用软件绘制\n/],
      ['QT_QUICK_BACKEND=rhi', { QT_QUICK_BACKEND: 'rhi' }, 'opengl', null],
    ];
    for (const [name, env, api, line] of cases) {
      test(`${name} → the web views draw through ${api}`, async () => {
        const proc = await start({ env });
        const main = await proc.loadedPage('main');
        // A window made later draws as the first one does.
        await proc.buildWindow(main, 'remote-view-1', 'about.html');
        await proc.sandbox.waitForLog('初始化完成，进入待连接状态');
        for (const label of ['main', 'remote-view-1']) {
          assert.equal(await proc.invoke(main, '__test_graphics_api', { label }), api, label);
        }
        const log = await proc.readLog();
        if (line) assert.match(log, line);
        else assert.doesNotMatch(log, /窗口改用软件绘制|窗口由 GPU 绘制/);
      });
    }
  });

  test("ends with code 0 from the tray's quit, with the last store write saved", async () => {
    const proc = await start();
    const main = await proc.loadedPage('main');
    assert.equal(await proc.invoke(main, 'store_set', { key: 'lastWords', value: 'bye' }), null);
    await proc.fire(main, '__test_tray_menu', { id: 'quit' });
    assert.deepEqual(await proc.waitForExit({ timeoutMs: 20000 }), { code: 0, signal: null }, proc.describe());
    const stored = await proc.readSettings();
    assert.equal(stored?.lastWords, 'bye', JSON.stringify(stored));
    assert.equal(stored.minimizeOnStart, 'false');
  });

  // An end signal takes the tray's quit path: held input is let go (a spare keycode unbound with
  // it), a store write younger than the save delay is on disk, and the exit code is 0.
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`ends like the tray's quit on ${signal}`, async () => {
      const proc = await start();
      const main = await proc.loadedPage('main');
      const x11 = await X11Client.connect(installations.xvfb.display);
      try {
        const send = (msg) => proc.invoke(main, 'inject_control', { msg: JSON.stringify({ ...msg, t: Date.now() }) });
        assert.equal(await send({ type: 'mouse-move', x: 1, y: 1 }), null);
        assert.equal(await send({ type: 'key-down', code: 'KeyQ', key: 'q', modifiers: {} }), null);
        assert.equal(await send({ type: 'key-down', code: 'F13', key: 'F13', modifiers: {} }), null);
        assert.equal(await send({ type: 'mouse-click', button: 'left', action: 'down', x: 0, y: 0 }), null);
        assert.equal((await x11.keysDown()).length, 2);
        assert.equal((await x11.keycodesOf(KEYSYM.F13)).length, 1);
        assert.deepEqual((await x11.queryPointer()).buttons, [1]);

        assert.equal(await proc.invoke(main, 'store_set', { key: 'lastWords', value: signal }), null);
        process.kill(proc.pid, signal);
        assert.deepEqual(await proc.waitForExit({ timeoutMs: 20000 }), { code: 0, signal: null }, proc.describe());

        assert.equal((await proc.readSettings())?.lastWords, signal);
        assert.deepEqual(await x11.keysDown(), []);
        assert.deepEqual(await x11.keycodesOf(KEYSYM.F13), []);
        assert.deepEqual((await x11.queryPointer()).buttons, []);
        const log = await proc.readLog();
        assert.match(log, lineRe('INFO', 'app', `收到信号 ${signal}，按托盘“退出”的流程结束程序`));
        assert.match(log, lineRe('INFO', 'app', '程序退出'));
      } finally {
        x11.close();
      }
    });
  }

  test('says in its log why it ended when the X server goes away', async () => {
    const xvfb = await startXvfb();
    let proc;
    try {
      proc = await launch({ xvfb, settings: { minimizeOnStart: 'false' } });
      await proc.loadedPage('main');
      await proc.sandbox.waitForLog('初始化完成，进入待连接状态');
      await xvfb.stop();
      const exit = await proc.waitForExit({ timeoutMs: 20000 });
      assert.notDeepEqual(exit, { code: 0, signal: null }, proc.describe());
      assert.match(await proc.readLog(), /^\d{4}-\d{2}-\d{2} [\d:.]+ \[ERROR\] \[app\] 程序意外退出：The X11 connection broke/m);
    } finally {
      await proc?.dispose();
      await xvfb.stop();
    }
  });

  test('destroys main on close with minimizeOnClose "false" and rebuilds it from the tray', async () => {
    const proc = await start({ settings: { minimizeOnStart: 'false', minimizeOnClose: 'false' } });
    const main = await proc.loadedPage('main');
    const probe = await proc.buildWindow(main, 'probe', 'about.html');
    const constraints = lineRe('INFO', 'window', '主窗口尺寸约束已应用：固定 800x548、不可拖边缘缩放、最大化禁用（位置可拖动）');
    await proc.sandbox.waitForLog(constraints);

    await proc.fireScript(main, 'shell.window.close()');
    await proc.waitForPageGone(main);
    // Gone means gone: a left click on the tray does not bring it back.
    await proc.invoke(probe, '__test_tray_click');
    await new Promise((r) => setTimeout(r, 1000)); // room for a wrongly spawned rebuild to show
    assert.equal((await proc.pages()).filter((t) => /\/index\.html/.test(t.url)).length, 0);

    assert.equal(await proc.invoke(probe, '__test_tray_menu', { id: 'show' }), null);
    const rebuilt = await proc.loadedPage('main');
    assert.notEqual(rebuilt.target.id, main.target.id);
    assert.deepEqual(await rebuilt.evaluate('[innerWidth, innerHeight, document.title, document.visibilityState]'), [
      800,
      548,
      'Tessarin',
      'visible',
    ]);
    await poll(async () => ((await proc.readLog()).match(new RegExp(constraints.source, 'gm')) ?? []).length === 2, {
      what: 'the constraints line of the rebuilt window',
    });
    assert.ok(proc.running);
  });

  test('only hides main on close while minimizeOnClose is missing; the tray click toggles it', async () => {
    const proc = await start();
    const main = await proc.loadedPage('main');
    await main.evaluate('shell.window.close()');
    await main.waitFor(`document.visibilityState === 'hidden'`);
    assert.ok((await proc.pages()).some((t) => t.id === main.target.id), 'the hidden main page is gone');

    await proc.invoke(main, '__test_tray_click');
    await main.waitFor(`document.visibilityState === 'visible'`);
    await proc.invoke(main, '__test_tray_click');
    await main.waitFor(`document.visibilityState === 'hidden'`);
    // A changed setting takes effect at the next close request.
    await proc.invoke(main, '__test_tray_menu', { id: 'show' });
    await main.waitFor(`document.visibilityState === 'visible'`);
    await proc.invoke(main, 'store_set', { key: 'minimizeOnClose', value: 'false' });
    await proc.fireScript(main, 'shell.window.close()');
    await proc.waitForPageGone(main);
  });
});

describe('release build', { skip: missingBinary('release') }, () => {
  test('has no test hooks', async () => {
    const proc = await start({ bin: 'release' });
    const main = await proc.loadedPage('main');
    for (const [name, args] of [
      ['__test_fatal', { message: 'boom' }],
      ['__test_tray_menu', { id: 'quit' }],
      ['__test_build_window', { label: 'probe', page: 'about.html' }],
      ['__test_graphics_api', { label: 'main' }],
    ]) {
      await rejectsWithText(proc.invoke(main, name, args), name);
    }
    assert.equal(await proc.invoke(main, 'store_get', { key: 'minimizeOnStart' }), 'false');
    assert.ok(proc.running);
    assert.equal(await proc.readCrashLog(), '');
    assert.equal((await proc.pages()).length, 1);
  });
});
