// "连接时弹窗确认" as its user meets it: the main window starts hidden in the tray, as it does by
// default, and a controller's connection waits for the local user. The host's main window comes
// forward on its own X screen with the dialog and its countdown over the remote page, and a click
// on "允许" lets the controller in.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { poll } from './lib/cdp.mjs';
import { describeSandboxes, reportingTest } from './lib/failures.mjs';
import { InstallationPair, unreachableReason } from './lib/installations.mjs';
import { X11Client } from './lib/x11_client.mjs';

const pair = new InstallationPair();
let hostProc;
let viewerProc;
let host; // the host's main page
let x11 = null; // on the host's X server

const js = (v) => JSON.stringify(v);
const waitStatus = (page, id, text, timeoutMs = 30000) =>
  page.waitFor(`document.getElementById(${js(id)}).textContent === ${js(text)}`, { timeoutMs });
const activePage = (page) => page.evaluate(`document.querySelector('.page.is-active').dataset.page`);
const dialog = (page) =>
  page.evaluate(`({ shown: !document.getElementById('connConfirm').classList.contains('hidden'),
    countdown: document.getElementById('connCountdown').textContent })`);

// The main window (titled "Tessarin", of the program's window class) as the host's X server holds
// it: its map state, whether it has the keyboard focus, and whether it is the top of the shown
// top-level windows.
async function mainWindow() {
  const all = await x11.topLevels();
  const mains = all.filter((w) => w.title === 'Tessarin' && w.windowClass !== null);
  assert.equal(mains.length, 1, `top-level windows: ${js(all)}`);
  const [main] = mains;
  const shown = all.filter((w) => w.state === 'viewable');
  return { state: main.state, focused: (await x11.inputFocus()) === main.id, top: shown.at(-1)?.id === main.id };
}

const test = reportingTest(() => describeSandboxes(pair.sandboxes));

describe('a connection asked for while the main window is in the tray', { skip: unreachableReason() }, () => {
  before(async () => {
    // minimizeOnStart is not set: the main window starts hidden.
    ({ hostProc, viewerProc, host } = await pair.start({ settings: { confirmOnConnect: 'true' } }));
    x11 = await X11Client.connect(pair.sandboxes[0].xvfb.display);
  });

  after(async () => {
    x11?.close();
    await pair.dispose();
  });

  test('the main window comes forward with the dialog on the remote page, and a click on "允许" lets the controller in', async () => {
    await pair.sandboxes[0].waitForLog('初始化完成，进入待连接状态');
    assert.deepEqual(await mainWindow(), { state: 'unmapped', focused: false, top: false });
    // Left on another page, as the user may have done before closing the window.
    await host.evaluate(`(window.gotoPage('devices'), true)`);
    await host.evaluate(`document.getElementById('shareBtn').click(), true`);
    await waitStatus(host, 'status', '等待控制端');
    const code = await host.evaluate(`document.getElementById('codeValue').textContent`);

    const main = await viewerProc.loadedPage('main');
    assert.equal(await viewerProc.invoke(main, 'open_remote_view', { code }), null);
    const viewer = await viewerProc.loadedPage(new RegExp(`/remote-view\\.html\\?code=${code}$`));

    await waitStatus(host, 'status', '等待本机确认');
    let last;
    await poll(
      async () => {
        last = await mainWindow();
        return last.state === 'viewable' && last.focused && last.top;
      },
      { timeoutMs: 15000, what: 'the main window shown, focused and on top' },
    ).catch((e) => {
      e.message += ` — last seen ${js(last)}`;
      throw e;
    });
    assert.equal(await activePage(host), 'remote');
    const { shown, countdown } = await dialog(host);
    assert.ok(shown);
    const left = Number(/^(\d+) 秒后自动拒绝$/.exec(countdown)?.[1]);
    assert.ok(left > 0 && left <= 30, countdown);
    // The countdown runs.
    await host.waitFor(`Number(/^(\\d+) /.exec(document.getElementById('connCountdown').textContent)?.[1]) < ${left}`, { timeoutMs: 5000 });

    // The user's click, through the window's input, on the middle of the button.
    assert.equal((await host.clickElement('connAllow')).hit, 'connAllow');
    await waitStatus(viewer, 'rvStatus', '已连接');
    await waitStatus(host, 'status', '已连接');
    assert.equal((await dialog(host)).shown, false);
    const lines = await host.evaluate(`Array.from(document.querySelectorAll('#log > div'), (d) => d.textContent.replace(/^\\[[^\\]]*\\] /, ''))`);
    assert.ok(lines.includes('本机已允许本次连接'), lines.join('\n'));
    assert.ok(!lines.includes('本机拒绝了本次连接请求'), lines.join('\n'));
  });
});
