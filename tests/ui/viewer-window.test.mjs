// The viewer's window buttons in Debian's chromium, with a bare host on a real peer connection:
// what the screenshot and the close button have to say is shown in the page, which goes on
// running under it. A message box would hold the page's timers while it is open, and with them
// the signaling heartbeat: the session would drop behind it. The viewer runs in virtual time.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { eventually, openPage, pageMessage as message, pageMessageIs as messageIs, settle, until } from './lib/pages.mjs';
import { fileRig, hostViewerTests } from './lib/rig-tests.mjs';
import { startBareHost } from './lib/bare-host.mjs';

const rig = fileRig();
const ends = hostViewerTests(rig, { viewerClock: true });
let nextRoom = 430000000;

// fn({host, viewer, ctx, code, dialogs, since}): the viewer shows the host's picture; `dialogs`
// collects every message box the page opens (each answered at once).
function test(name, fn) {
  ends(name, async ({ hostCtx, viewerCtx, closers }) => {
    const code = String(nextRoom++);
    const since = rig.signaling.journal.last;
    const host = await startBareHost(rig, hostCtx, code);
    closers.push(() => host.close());
    await host.page.evaluate(() => window.__bare.useCanvasTrack(320, 180, "ctx.fillStyle = n % 2 ? '#336699' : '#336698'; ctx.fillRect(0, 0, 320, 180);"));
    const viewer = await openPage(viewerCtx, rig.ui, `remote-view.html?code=${code}`);
    const dialogs = [];
    viewer.on('dialog', (d) => {
      dialogs.push(d.message());
      d.accept().catch(() => {});
    });
    await host.waitOpen();
    await until(viewer, () => document.getElementById('rvStatus').textContent === '已连接', null, { what: 'connected' });
    await until(viewer, () => document.getElementById('remoteVideo').videoWidth === 320, null, { what: 'the picture' });
    await fn({ host, viewer, ctx: viewerCtx, code, dialogs, since });
  });
}

describe('the screenshot', () => {
  test('the saved path shows in the page, not in a message box, and stays until closed while the session goes on', async ({ viewer, ctx, code, dialogs, since }) => {
    const journal = (pattern) => rig.signaling.journal.filter({ room: code, role: 'controller', ...pattern }, { since });
    assert.equal(await message(viewer), null, 'no message before the first one');

    await viewer.click('#shotBtn');
    await until(viewer, () => window.__fake.calls.some((c) => c.name === 'save_screenshot'), null, { what: 'save_screenshot' });
    const { filename } = await viewer.evaluate(() => window.__fake.calls.find((c) => c.name === 'save_screenshot').args);
    await messageIs(viewer, `截图已保存到：\n/home/user/Downloads/${filename}`);
    assert.deepEqual(dialogs, []);
    // The path on a line of its own, as the message box showed it.
    assert.equal(await viewer.evaluate(() => getComputedStyle(document.getElementById('pageMessageText')).whiteSpace), 'pre-line');
    assert.equal(await viewer.textContent('#shotBtn'), '✓ 已保存');

    // Three heartbeats with their pongs: past the 40 s the pong watchdog allows, the same socket.
    for (let i = 0; i < 3; i++) {
      await ctx.clock.runFor(15000);
      await eventually(() => journal({ kind: 'ws', event: 'message', dir: 'out', type: 'pong' }).length === i + 1, { what: `pong ${i + 1}` });
      await settle(100);
    }
    assert.equal(journal({ kind: 'ws', event: 'close' }).length, 0, 'the signaling socket stays');
    assert.equal(journal({ kind: 'ws', event: 'open' }).length, 1);
    assert.equal(await viewer.textContent('#rvStatus'), '已连接');
    assert.equal(await viewer.textContent('#shotBtn'), '📷 截图');
    // Still there 45 s later; its close button hides it.
    assert.equal(await message(viewer), `截图已保存到：\n/home/user/Downloads/${filename}`);
    await viewer.click('#pageMessageClose');
    assert.equal(await message(viewer), null);
    assert.deepEqual(dialogs, []);
  });

  test('a refused save and a refused close are told in the page as well; a new message replaces the one shown', async ({ viewer, dialogs }) => {
    await viewer.evaluate(() => (window.__fake.fail.save_screenshot = '磁盘已满'));
    await viewer.click('#shotBtn');
    await messageIs(viewer, '截图保存失败：磁盘已满');
    assert.equal(await viewer.textContent('#shotBtn'), '截图失败');
    assert.equal(await viewer.textContent('#rvStatus'), '已连接');

    // The close button ends the session first; the window stays when the close is refused.
    await viewer.evaluate(() => (window.__fake.fail['window:close'] = '窗口接口异常'));
    await viewer.click('#discBtn');
    await messageIs(viewer, '关闭窗口失败：窗口接口异常');
    assert.ok((await viewer.evaluate(() => window.__fake.lines('rv'))).includes('关闭窗口失败：窗口接口异常'));
    assert.deepEqual(dialogs, []);
  });
});
