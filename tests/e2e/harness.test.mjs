// Checks the end-to-end harness itself against Debian's chromium, which speaks the same
// DevTools protocol as Qt WebEngine: a harness that misreads a rejection or leaks a process
// would make every program test lie.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';

import { CdpSession, PageError, TimeoutError, attachPage, listTargets, waitForPageGone } from './lib/cdp.mjs';
import { Sandbox, freePort } from './lib/program.mjs';
import { startXvfb } from './lib/xvfb.mjs';

const CHROMIUM = '/usr/bin/chromium';
const skip = existsSync(CHROMIUM) ? false : `${CHROMIUM} is not installed`;

const chromiumArgs = (port, sandbox, url = 'about:blank') => [
  '--no-sandbox',
  `--remote-debugging-port=${port}`,
  `--user-data-dir=${path.join(sandbox.dir, 'chromium')}`,
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--ozone-platform=x11',
  url,
];

const groupAlive = (pgid) => {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
};

describe('Xvfb', { skip: existsSync('/usr/bin/Xvfb') ? false : 'Xvfb is not installed' }, () => {
  it('gives each server its own display, sets RandR monitors and stops', async () => {
    const a = await startXvfb();
    const b = await startXvfb({ width: 1920, height: 1080 });
    try {
      assert.notEqual(a.display, b.display);
      await b.setMonitors([
        { name: 'left', x: 0, y: 0, width: 1280, height: 1080, primary: true },
        { name: 'right', x: 1280, y: 0, width: 640, height: 480 },
      ]);
      const mons = await b.listMonitors();
      assert.deepEqual(
        mons.filter((m) => m.name !== 'screen'),
        [
          { name: 'left', primary: true, width: 1280, height: 1080, x: 0, y: 0 },
          { name: 'right', primary: false, width: 640, height: 480, x: 1280, y: 0 },
        ],
      );
      // Replacing drops the earlier set.
      await b.setMonitors([{ name: 'only', x: 0, y: 0, width: 1920, height: 1080 }]);
      assert.deepEqual((await b.listMonitors()).map((m) => m.name).filter((n) => n !== 'screen'), ['only']);
      assert.deepEqual((await a.listMonitors()).map((m) => [m.width, m.height]), [[1280, 800]]);
    } finally {
      await a.stop();
      await b.stop();
    }
    assert.notEqual((await a.exited).signal ?? (await a.exited).code, undefined);
    // Gone: its process, not its display number, which a suite running beside this one may
    // already have been given for a server of its own.
    assert.throws(() => process.kill(a.child.pid, 0), { code: 'ESRCH' });
  });
});

describe('DevTools client and sandbox, against chromium', { skip }, () => {
  let sandbox;
  let proc;
  let page;

  before(async () => {
    sandbox = await Sandbox.create({ settings: { minimizeOnStart: 'false' } });
    const port = await freePort();
    // The client starts polling before chromium listens: the retry is part of what is tested.
    const pending = attachPage(port, 'about:blank', { timeoutMs: 30000 });
    proc = await sandbox.start({ bin: CHROMIUM, port, args: chromiumArgs(port, sandbox) });
    page = await pending;
  });

  after(async () => {
    await sandbox?.dispose();
  });

  it('evaluates values and awaits promises', async () => {
    assert.equal(await page.evaluate('6 * 7'), 42);
    assert.deepEqual(await page.evaluate('new Promise((r) => setTimeout(() => r({a: [1, "x"]}), 50))'), { a: [1, 'x'] });
    assert.equal(await page.call((a, b) => a + b, 'ab', 'cd'), 'abcd');
  });

  it('turns exceptions and rejections into PageError carrying the rejected value', async () => {
    const cases = [
      ['Promise.reject("未知命令")', { value: '未知命令', type: 'string' }],
      ['(async () => { throw "late"; })()', { value: 'late', type: 'string' }],
      ['Promise.reject(null)', { value: null, type: 'object' }],
      ['Promise.reject({code: 3})', { value: { code: 3 }, type: 'object' }],
      ['Promise.reject(7)', { value: 7, type: 'number' }],
    ];
    for (const [expr, want] of cases) {
      const err = await page.evaluate(expr).then(
        () => assert.fail(`${expr} resolved`),
        (e) => e,
      );
      assert.ok(err instanceof PageError, expr);
      assert.deepEqual({ value: err.value, type: err.type }, want, expr);
    }
    // An Error is no string, even though its description is.
    const err = await page.evaluate('Promise.reject(new TypeError("bad arg"))').catch((e) => e);
    assert.equal(err.type, 'object');
    assert.equal(err.className, 'TypeError');
    assert.notEqual(typeof err.value, 'string');
    assert.match(err.message, /bad arg/);
    await assert.rejects(page.evaluate('undefinedFunction()'), (e) => e instanceof PageError && e.className === 'ReferenceError');
  });

  it('waits for a condition and gives up after its bound', async () => {
    await page.evaluate('setTimeout(() => { window.flag = "up"; }, 200), true');
    assert.equal(await page.waitFor('window.flag'), 'up');
    await assert.rejects(page.waitFor('window.never', { timeoutMs: 300 }), TimeoutError);
  });

  it('runs the process in its own sandbox environment', async () => {
    const env = Object.fromEntries(
      (await readFile(`/proc/${proc.pid}/environ`, 'utf8'))
        .split('\0')
        .filter(Boolean)
        .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]),
    );
    assert.equal(env.APPDATA, path.join(sandbox.dir, 'appdata'));
    assert.equal(env.XDG_CONFIG_HOME, path.join(sandbox.dir, 'config'));
    assert.equal(env.XDG_RUNTIME_DIR, path.join(sandbox.dir, 'run'));
    assert.equal(env.TMPDIR, path.join(sandbox.dir, 'tmp'));
    assert.equal(env.HOME, path.join(sandbox.dir, 'home'));
    assert.equal(env.DISPLAY, sandbox.xvfb.display);
    assert.equal(env.QT_QPA_PLATFORM, 'xcb');
    assert.equal(env.QTWEBENGINE_REMOTE_DEBUGGING, String(proc.port));
    assert.equal(env.QTWEBENGINE_DISABLE_SANDBOX, process.getuid() === 0 ? '1' : undefined);
    assert.equal(env.WAYLAND_DISPLAY, undefined);
    assert.equal(Object.keys(env).filter((k) => k.startsWith('XDG_')).sort().join(), 'XDG_CONFIG_HOME,XDG_RUNTIME_DIR');
    assert.equal((await stat(sandbox.paths.run)).mode & 0o777, 0o700);
    assert.deepEqual(await sandbox.readSettings(), { minimizeOnStart: 'false' });
    assert.match(await readFile(sandbox.paths.settings, 'utf8'), /^\{\n {2}"minimizeOnStart": "false"\n\}$/);
    // The chromium window is on the sandbox's display.
    assert.deepEqual(await page.evaluate('[screen.width, screen.height]'), [1280, 800]);
  });

  it('reads logs of every day, the crash log and a missing settings file', async () => {
    assert.equal(await sandbox.readLog(), '');
    assert.equal(await sandbox.readCrashLog(), '');
    await mkdir(sandbox.paths.logDir, { recursive: true });
    await writeFile(path.join(sandbox.paths.logDir, 'host-2030-01-02.log'), 'second\n');
    await writeFile(path.join(sandbox.paths.logDir, 'host-2030-01-01.log'), 'first\n');
    await writeFile(path.join(sandbox.paths.logDir, 'other.log'), 'not ours\n');
    assert.equal(await sandbox.readLog(), 'first\nsecond\n');
    assert.match(sandbox.todayLogPath(), /host-\d{4}-\d{2}-\d{2}\.log$/);
    await mkdir(path.dirname(sandbox.paths.crashLog), { recursive: true });
    await writeFile(sandbox.paths.crashLog, '[panic] x\n');
    assert.equal(await sandbox.readCrashLog(), '[panic] x\n');
  });

  it('tells windows apart by label when two show index.html', async () => {
    const dir = path.join(sandbox.dir, 'pages');
    await mkdir(path.join(dir, 'a'), { recursive: true });
    await mkdir(path.join(dir, 'b'), { recursive: true });
    await writeFile(path.join(dir, 'a', 'index.html'), '<title>A</title>');
    await writeFile(path.join(dir, 'b', 'index.html'), '<title>B</title>');
    const open = async (url) => (await fetch(`http://127.0.0.1:${proc.port}/json/new?${url}`, { method: 'PUT' })).json();
    const a = await open(`file://${dir}/a/index.html`);
    const b = await open(`file://${dir}/b/index.html?x=1`);
    proc.labels.set('intruder', a.id);
    const main = await proc.page('main');
    // A new target shows about:blank (complete at once) before it navigates to its address.
    await main.waitFor(`location.href.endsWith('/b/index.html?x=1') && document.readyState === 'complete'`);
    assert.equal(await main.evaluate('document.title'), 'B');
    const intruder = await proc.page('intruder');
    await intruder.waitFor(`location.href.endsWith('/a/index.html') && document.readyState === 'complete'`);
    assert.equal(await intruder.evaluate('document.title'), 'A');
    // Pending calls fail, not hang, when the page goes away.
    const hanging = main.evaluate('new Promise(() => {})');
    await fetch(`http://127.0.0.1:${proc.port}/json/close/${b.id}`);
    await assert.rejects(hanging, /socket closed/);
    await waitForPageGone(proc.port, b.id);
    await assert.rejects(proc.page('main', { timeoutMs: 500 }), TimeoutError);
    await assert.rejects(proc.page('nobody', { timeoutMs: 5000 }), /no window labelled nobody/);
  });

  it('ends the whole process group on teardown and removes the sandbox', async () => {
    const sb = await Sandbox.create({ xvfb: sandbox.xvfb });
    const port = await freePort();
    const p = await sb.start({ bin: CHROMIUM, port, args: chromiumArgs(port, sb) });
    await attachPage(port, 'about:blank', { timeoutMs: 30000 });
    assert.ok(groupAlive(p.pid));
    await sb.dispose();
    assert.ok(!p.running);
    assert.ok(!groupAlive(p.pid), 'helper processes outlived teardown');
    assert.ok(!existsSync(sb.dir));
    await assert.rejects(listTargets(port));
    // The shared server is not the sandbox's to stop.
    assert.ok(sandbox.xvfb.child.exitCode === null);
  });
});
