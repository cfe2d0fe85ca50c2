// Chat, file transfer, clipboard sync and voice between a host page and a viewer page of one
// browser, connected through the local signaling service over real peer connections. Fake page
// bridges stand in for the native side: they keep what save_file_chunk writes, answer the save
// dialog when the test says so and record the clipboard commands.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { eventually, exposeChannels, fileLines, liveObjects, openPage, panelLines, settle, until } from './lib/pages.mjs';
import { contextTests, fileRig } from './lib/rig-tests.mjs';

const rig = fileRig();
// Real time: transfers wait on their channels' buffers, not on the clock.
const test = contextTests(rig, { clock: false });

const textIs = (page, selector, text, timeoutMs = 30000) =>
  until(page, ([s, t]) => document.querySelector(s) && document.querySelector(s).textContent === t, [selector, text], {
    what: `${selector} "${text}"`,
    timeoutMs,
  });

const hostLine = (page, text) =>
  until(page, (t) => Array.from(document.querySelectorAll('#log > div')).some((d) => d.textContent.endsWith(t)), text, {
    what: `host line "${text}"`,
  });

async function connectPair(ctx, { host: hostBridge = {}, viewer: viewerBridge = {} } = {}) {
  const host = await openPage(ctx, rig.ui, 'index.html', { bridge: hostBridge });
  await host.click('#shareBtn');
  await textIs(host, '#status', '等待控制端');
  const code = await host.textContent('#codeValue');
  const viewer = await openPage(ctx, rig.ui, `remote-view.html?code=${code}`, { bridge: viewerBridge });
  await textIs(viewer, '#rvStatus', '已连接');
  await textIs(host, '#status', '已连接');
  await hostLine(host, '聊天通道已建立');
  await hostLine(host, '文件通道已建立');
  return { host, viewer, code };
}

// Records every text message that arrives on the page's "file" channel as window.__fileTexts.
async function recordFileTexts(page) {
  await exposeChannels(page);
  await page.evaluate(() => {
    window.__fileTexts = [];
    for (const c of window.__channels.filter((x) => x.label === 'file' && x.readyState === 'open')) {
      c.addEventListener('message', (e) => {
        if (typeof e.data === 'string') window.__fileTexts.push(JSON.parse(e.data));
      });
    }
  });
}

const fileTexts = (page) => page.evaluate(() => window.__fileTexts.map((m) => m.type));

// Offers a file of `size` pseudo-random bytes (seeded) from `page`; resolves its transfer id and
// the SHA-256 of its bytes.
const offer = (page, name, size, seed = 1) =>
  page.evaluate(
    async ([n, s, seed0]) => {
      const bytes = new Uint8Array(s);
      let x = seed0 >>> 0 || 1;
      for (let i = 0; i < s; i++) {
        x ^= x << 13;
        x ^= x >>> 17;
        x ^= x << 5;
        bytes[i] = x & 0xff;
      }
      const digest = await crypto.subtle.digest('SHA-256', bytes);
      const id = window.__side.files.sendFile(new File([bytes], n));
      return { id, sha256: Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('') };
    },
    [name, size, seed],
  );

const row = (page, prefix, id) =>
  page.evaluate(
    ([p, i]) => {
      const r = document.getElementById(`${p}${i}`);
      if (!r) return null;
      return {
        name: r.querySelector('.file-name').textContent,
        size: r.querySelector('.file-size').textContent,
        status: r.querySelector('.file-status').textContent,
        width: r.querySelector('.file-bar-fill').style.width,
      };
    },
    [prefix, id],
  );

// A transfer's status once it is no longer one of a running transfer, with how many save_file_chunk
// calls the page had made and how many were still unanswered at that moment.
const RUNNING = ['等待接收', '接收中', '发送中'];
const verdict = (page, prefix, id, timeoutMs = 60000) =>
  until(
    page,
    ([p, i, running]) => {
      const s = document.querySelector(`#${p}${i} .file-status`);
      if (!s || running.includes(s.textContent)) return null;
      return { status: s.textContent, writes: window.__fake.calls.filter((c) => c.name === 'save_file_chunk').length, pending: window.__fake.writesPending() };
    },
    [prefix, id, RUNNING],
    { what: `the end of ${prefix}${id}`, timeoutMs },
  );
// The page's save_file_chunk calls from the `from`th on, as {length of the Base64 text, truncate}.
const writesFrom = (page, from = 0) =>
  page.evaluate((n) => window.__fake.calls.filter((c) => c.name === 'save_file_chunk').slice(n).map((c) => ({ length: c.args.length ?? c.args.data.length, truncate: c.args.truncate })), from);
const hasCancel = (page, prefix, id) => page.evaluate(([p, i]) => !!document.querySelector(`#${p}${i} .file-cancel`), [prefix, id]);
// The one call that empties the file a transfer left unfinished.
const EMPTYING = { length: 0, truncate: true };
const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
const noWritesLeft = (page) => until(page, () => window.__fake.writesPending() === 0, null, { what: 'no write left', timeoutMs: 60000 });

// The failure shown beside the host's chat input.
const chatError = (page) =>
  page.evaluate(() => {
    const e = document.getElementById('chatError');
    return { text: e.textContent, shown: !e.classList.contains('hidden') && e.getBoundingClientRect().height > 0 };
  });

const dialogShown = (page) => until(page, () => window.__fake.dialogs.some((d) => !d.answered), null, { what: 'a save dialog' });
const answerDialog = (page, path) => page.evaluate((p) => window.__fake.answerDialog(p), path);
const pickEnabled = (page, id) => page.evaluate((i) => !document.getElementById(i).disabled, id);

describe('chat', () => {
  test('both ways as plain text; blank texts are not sent; the host counts unread up to "99+"', async (ctx) => {
    const { host, viewer } = await connectPair(ctx);
    await viewer.click('#chatToggleBtn');
    assert.equal(await viewer.evaluate(() => document.getElementById('chatPanel').classList.contains('hidden')), false);
    assert.equal(await viewer.evaluate(() => document.activeElement.id), 'rvChatInput');

    await viewer.fill('#rvChatInput', '   ');
    await viewer.press('#rvChatInput', 'Enter');
    await viewer.fill('#rvChatInput', '  <b>x</b> & <img src=x onerror="window.__owned=1">  ');
    await viewer.press('#rvChatInput', 'Enter');
    await until(host, () => document.querySelectorAll('#chatLog .chat-row').length === 1, null, { what: 'one bubble at the host' });
    const bubbles = (page, log) =>
      page.evaluate(
        (l) =>
          Array.from(document.querySelectorAll(`#${l} .chat-row`), (r) => ({
            cls: r.className,
            text: r.querySelector('.chat-bubble').textContent,
            elements: r.querySelector('.chat-bubble').children.length,
          })),
        log,
      );
    const sent = '<b>x</b> & <img src=x onerror="window.__owned=1">';
    assert.deepEqual(await bubbles(host, 'chatLog'), [{ cls: 'chat-row is-them', text: sent, elements: 0 }]);
    assert.deepEqual(await bubbles(viewer, 'rvChatLog'), [{ cls: 'chat-row is-self', text: sent, elements: 0 }]);
    assert.equal(await viewer.inputValue('#rvChatInput'), '');
    assert.equal(await host.evaluate(() => window.__owned), undefined);

    // The host answers by its button; the viewer shows it as the other side's.
    // The main window's pages are switched by index.js; the chat page's controls are driven directly.
    await host.evaluate(() => {
      document.getElementById('chatInput').value = 'hello 你好';
      document.getElementById('chatSend').click();
    });
    await until(viewer, () => document.querySelectorAll('#rvChatLog .chat-row').length === 2, null, { what: "the host's bubble" });
    assert.deepEqual((await bubbles(viewer, 'rvChatLog'))[1], { cls: 'chat-row is-them', text: 'hello 你好', elements: 0 });

    // 150 messages while the chat page is not shown: "99+"; the chat item clears it.
    const badge = () =>
      host.evaluate(() => {
        const b = document.getElementById('snChatUnread');
        return { text: b.textContent, hidden: b.classList.contains('hidden') };
      });
    assert.deepEqual(await badge(), { text: '1', hidden: false });
    await viewer.evaluate(() => {
      for (let i = 0; i < 149; i++) {
        document.getElementById('rvChatInput').value = `m${i}`;
        window.__side.sendChat();
      }
    });
    await until(host, () => document.querySelectorAll('#chatLog .chat-row').length === 151, null, { what: '151 bubbles' });
    assert.deepEqual(await badge(), { text: '99+', hidden: false });
    await host.click('.nav-item[data-page="chat"]');
    assert.deepEqual(await badge(), { text: '0', hidden: true });
    await viewer.fill('#rvChatInput', 'again');
    await viewer.press('#rvChatInput', 'Enter');
    await until(host, () => document.querySelectorAll('#chatLog .chat-row').length === 152, null, { what: 'one more' });
    // The count starts again from nothing (the page itself is not switched without index.js).
    const after = await badge();
    assert.ok(after.text === '1' || after.hidden, JSON.stringify(after));

    await viewer.click('#chatCloseBtn');
    assert.equal(await viewer.evaluate(() => document.getElementById('chatPanel').classList.contains('hidden')), true);
  });

  test('without an open channel nothing is shown as sent, and the chat page says why', async (ctx) => {
    const host = await openPage(ctx, rig.ui, 'index.html');
    await host.click('.nav-item[data-page="chat"]');
    await host.fill('#chatInput', 'nobody hears this');
    await host.click('#chatSend');
    await hostLine(host, '聊天发送失败：对端尚未连接或聊天通道未就绪');
    assert.equal(await host.evaluate(() => document.querySelectorAll('#chatLog .chat-row').length), 0);
    assert.equal(await host.inputValue('#chatInput'), 'nobody hears this');
    assert.deepEqual(await chatError(host), { text: '聊天发送失败：对端尚未连接或聊天通道未就绪', shown: true });
  });

  test('a send that throws shows no bubble, keeps the input and says so on the chat page; Enter while composing sends nothing', async (ctx) => {
    const { host, viewer } = await connectPair(ctx);
    await exposeChannels(host);
    await host.evaluate(() => {
      const dc = window.__channels.find((c) => c.label === 'chat' && c.readyState === 'open');
      dc.send = () => {
        throw new Error('the channel broke');
      };
      window.__chatDc = dc;
    });
    await host.click('.nav-item[data-page="chat"]');
    await host.fill('#chatInput', 'kept');
    await host.click('#chatSend');
    assert.equal(await host.evaluate(() => document.querySelectorAll('#chatLog .chat-row').length), 0);
    assert.equal(await host.inputValue('#chatInput'), 'kept');
    assert.deepEqual(await chatError(host), { text: '聊天发送失败：the channel broke', shown: true });
    await hostLine(host, '聊天发送失败：the channel broke');
    // Sent at the next try: the bubble, an empty input, the failure gone.
    await host.evaluate(() => delete window.__chatDc.send);
    await host.click('#chatSend');
    await until(viewer, () => document.querySelectorAll('#rvChatLog .chat-row').length === 1, null, { what: 'the bubble at the viewer' });
    assert.equal(await host.evaluate(() => document.querySelectorAll('#chatLog .chat-row.is-self').length), 1);
    assert.equal(await host.inputValue('#chatInput'), '');
    assert.equal((await chatError(host)).shown, false);

    // The Enter that ends an input method's composition belongs to the composition.
    await viewer.click('#chatToggleBtn');
    await viewer.fill('#rvChatInput', '拼音');
    await viewer.dispatchEvent('#rvChatInput', 'keydown', { key: 'Enter', code: 'Enter', keyCode: 229, isComposing: true, bubbles: true, cancelable: true });
    await settle(300);
    assert.equal(await viewer.inputValue('#rvChatInput'), '拼音');
    assert.equal(await host.evaluate(() => document.querySelectorAll('#chatLog .chat-row').length), 1);
    await viewer.press('#rvChatInput', 'Enter');
    await until(host, () => document.querySelectorAll('#chatLog .chat-row.is-them').length === 1, null, { what: 'the text after the composition' });
  });

  test('the chat page and the chat drawer keep their input in view however many messages there are', async (ctx) => {
    const host = await openPage(ctx, rig.ui, 'index.html');
    await host.click('.nav-item[data-page="chat"]');
    // A viewer window of a room nobody shares: its drawer is opened directly.
    const viewer = await openPage(ctx, rig.ui, 'remote-view.html?code=987654321');
    await viewer.evaluate(() => window.__side.toggleChatPanel(true));
    for (const [page, input, log] of [[host, 'chatInput', 'chatLog'], [viewer, 'rvChatInput', 'rvChatLog']]) {
      const layout = () =>
        page.evaluate(
          ([i, l]) => {
            const r = document.getElementById(i).getBoundingClientRect();
            const el = document.getElementById(l);
            return {
              inputInView: r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight,
              logScrolls: el.scrollHeight > el.clientHeight,
              newestShown: el.scrollTop + el.clientHeight >= el.scrollHeight - 1,
            };
          },
          [input, log],
        );
      assert.equal((await layout()).inputInView, true, input);
      await page.evaluate(() => {
        for (let i = 0; i < 300; i++) window.__side.appendChat(`message ${i}`, i % 2 === 0);
      });
      assert.deepEqual(await layout(), { inputInView: true, logScrolls: true, newestShown: true }, input);
    }
  });
});

describe('file transfer', () => {
  test('both directions at once arrive byte for byte at the chosen paths; names are reduced and shown as text; an ended transfer cannot be cancelled', async (ctx) => {
    // Slow disks: writes queue behind each other, and a verdict must wait for them.
    const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual', writeMs: 20 }, viewer: { dialog: 'manual', writeMs: 20 } });
    // The viewer picks through its file input; 16385 bytes are two chunks.
    await viewer.click('#fileToggleBtn');
    const small = Buffer.alloc(16385, 7);
    small[16384] = 9;
    await viewer.setInputFiles('#rvFileInput', { name: '<b>&a.bin', mimeType: 'application/octet-stream', buffer: small });
    const big = await offer(host, '../../up/五MB.dat', 5 * 1024 * 1024 + 3, 42);
    await dialogShown(host);
    await dialogShown(viewer);
    const hostDialog = await host.evaluate(() => window.__fake.dialogs[0].options);
    assert.deepEqual(hostDialog, { title: '保存接收到的文件', defaultPath: '<b>&a.bin', filters: [{ name: 'All Files', extensions: ['*'] }] });
    assert.equal((await viewer.evaluate(() => window.__fake.dialogs[0].options)).defaultPath, '五MB.dat');
    await answerDialog(host, '/home/u/a.bin');
    await answerDialog(viewer, '/home/u/five.dat');

    const viewerId = await viewer.evaluate(() => document.querySelector('#rvFileList .file-row').id.replace('rvFileRow-', ''));
    assert.match(viewerId, /^f[0-9a-z]+$/);
    const [upSent, upReceived, downSent, downReceived] = await Promise.all([
      verdict(viewer, 'rvFileRow-', viewerId),
      verdict(host, 'fileRow-', viewerId),
      verdict(host, 'fileRow-', big.id),
      verdict(viewer, 'rvFileRow-', big.id),
    ]);
    assert.equal(upSent.status, '已发送 ✓');
    assert.equal(downSent.status, '已发送 ✓');
    assert.deepEqual([upReceived.status, upReceived.pending], ['已接收 ✓', 0], 'received with no write left');
    assert.deepEqual([downReceived.status, downReceived.pending], ['已接收 ✓', 0], 'received with no write left');

    const digest = (page, path) => page.evaluate((p) => window.__fake.fileDigest(p), path);
    const { createHash } = await import('node:crypto');
    assert.deepEqual(await digest(host, '/home/u/a.bin'), { size: 16385, sha256: createHash('sha256').update(small).digest('hex') });
    assert.deepEqual(await digest(viewer, '/home/u/five.dat'), { size: 5 * 1024 * 1024 + 3, sha256: big.sha256 });
    // The first write empties the file; the rest are appended.
    const writes = await viewer.evaluate(() => window.__fake.calls.filter((c) => c.name === 'save_file_chunk').map((c) => c.args.truncate));
    assert.equal(writes[0], true);
    assert.ok(writes.slice(1).every((t) => t === false));

    assert.deepEqual(await row(host, 'fileRow-', viewerId), { name: '<b>&a.bin', size: '16.0 KB', status: '已接收 ✓', width: '100%' });
    assert.equal(await host.evaluate((id) => document.getElementById(`fileRow-${id}`).querySelector('.file-name').children.length, viewerId), 0);
    assert.deepEqual(await row(viewer, 'rvFileRow-', big.id), { name: '五MB.dat', size: '5.0 MB', status: '已接收 ✓', width: '100%' });
    assert.ok(await pickEnabled(host, 'filePickBtn'));
    assert.ok(await pickEnabled(viewer, 'rvFilePickBtn'));

    // Ended: no cancel button is left, and a cancel changes nothing and tells the peer nothing.
    await recordFileTexts(host);
    await recordFileTexts(viewer);
    for (const [page, prefix, id] of [[host, 'fileRow-', viewerId], [host, 'fileRow-', big.id], [viewer, 'rvFileRow-', viewerId], [viewer, 'rvFileRow-', big.id]]) {
      assert.equal(await hasCancel(page, prefix, id), false, `${prefix}${id}`);
      const before = (await row(page, prefix, id)).status;
      await page.evaluate((i) => window.__side.files.cancelTransfer(i), id);
      assert.equal((await row(page, prefix, id)).status, before);
    }
    await settle(300);
    assert.deepEqual(await fileTexts(host), []);
    assert.deepEqual(await fileTexts(viewer), []);
  });

  test('a file of no bytes is created at the chosen path', async (ctx) => {
    const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual' } });
    const { id } = await offer(viewer, 'empty.txt', 0);
    await dialogShown(host);
    await answerDialog(host, '/home/u/empty.txt');
    await textIs(host, `#fileRow-${id} .file-status`, '已接收 ✓');
    await textIs(viewer, `#rvFileRow-${id} .file-status`, '已发送 ✓');
    assert.deepEqual(await host.evaluate(() => window.__fake.fileDigest('/home/u/empty.txt')), {
      size: 0,
      sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
    });
  });

  test('a cancelled save dialog refuses the file: "对方已拒绝" and the pick button back', async (ctx) => {
    const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual' } });
    await recordFileTexts(viewer);
    const { id } = await offer(viewer, 'x.bin', 1000);
    assert.equal(await pickEnabled(viewer, 'rvFilePickBtn'), false);
    await dialogShown(host);
    await answerDialog(host, null);
    await textIs(viewer, `#rvFileRow-${id} .file-status`, '对方已拒绝');
    assert.equal((await row(host, 'fileRow-', id)).status, '已取消');
    assert.ok(await pickEnabled(viewer, 'rvFilePickBtn'));
    assert.deepEqual(await fileTexts(viewer), ['file-reject']);
    assert.equal(await host.evaluate(() => window.__fake.calls.some((c) => c.name === 'save_file_chunk')), false);
  });

  test('over 1 GiB is refused by the sender and by the receiver; exactly 1 GiB is offered and shown', async (ctx) => {
    const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual' } });
    await recordFileTexts(viewer);
    // A sparse stand-in: only its size is read before the refusal.
    const refused = await host.evaluate(() => {
      const f = new File(['x'], 'huge.iso');
      Object.defineProperty(f, 'size', { value: 1073741825 });
      return window.__side.files.sendFile(f);
    });
    assert.equal(refused, null);
    await hostLine(host, '文件超过 1GB 上限，未发送：huge.iso');
    assert.equal(await host.evaluate(() => document.querySelectorAll('#fileList .file-row').length), 0);

    // The receiver, offered one byte more than the limit, refuses it without a dialog or row.
    await exposeChannels(viewer);
    await viewer.evaluate(() =>
      window.__channels
        .find((c) => c.label === 'file' && c.readyState === 'open')
        .send(JSON.stringify({ type: 'file-meta', id: 'fbig', name: 'big.iso', size: 1073741825, mime: '' })),
    );
    await hostLine(host, '对方文件超过 1GB 上限，已拒绝：big.iso');
    await until(viewer, () => window.__fileTexts.some((m) => m.type === 'file-reject' && m.id === 'fbig'), null, { what: 'file-reject' });
    assert.equal(await host.evaluate(() => window.__fake.dialogs.length), 0);
    // Exactly 1 GiB is offered the dialog.
    await viewer.evaluate(() =>
      window.__channels
        .find((c) => c.label === 'file' && c.readyState === 'open')
        .send(JSON.stringify({ type: 'file-meta', id: 'fgib', name: 'gib.iso', size: 1073741824, mime: '' })),
    );
    await dialogShown(host);
    assert.equal((await row(host, 'fileRow-', 'fgib')).size, '1.0 GB');

    // The sender offers exactly 1 GiB (a stand-in again: nothing is read before an answer).
    const edge = await host.evaluate(() => {
      const f = new File(['x'], 'edge.iso');
      Object.defineProperty(f, 'size', { value: 1073741824 });
      return window.__side.files.sendFile(f);
    });
    assert.match(String(edge), /^f[0-9a-z]+$/);
    await until(viewer, (i) => window.__fileTexts.some((m) => m.type === 'file-meta' && m.id === i && m.size === 1073741824), edge, { what: 'the 1 GiB offer' });
    // The viewer's dialog is cancelled at once: refused by the user, not by the limit.
    await textIs(host, `#fileRow-${edge} .file-status`, '对方已拒绝');
    assert.equal((await row(viewer, 'rvFileRow-', edge)).size, '1.0 GB');
  });

  test('the receiver cancelling mid-transfer stops the sender without "file-end"', async (ctx) => {
    const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual', holdWrites: true } });
    await recordFileTexts(host);
    const { id } = await offer(viewer, 'big.bin', 64 * 1024 * 1024, 3);
    await dialogShown(host);
    await answerDialog(host, '/home/u/big.bin');
    await until(host, () => window.__fake.heldWrites() > 0, null, { what: 'a first write' });
    await host.evaluate((i) => document.querySelector(`#fileRow-${i} .file-cancel`).click(), id);
    await textIs(viewer, `#rvFileRow-${id} .file-status`, '对方已取消');
    assert.equal((await row(host, 'fileRow-', id)).status, '已取消');
    assert.ok(await pickEnabled(viewer, 'rvFilePickBtn'));
    await host.evaluate(() => window.__fake.releaseWrites());
    await settle(500);
    assert.ok(!(await fileTexts(host)).includes('file-end'), 'no file-end after the cancel');
    // At most the one write that was running when the user cancelled reached the file.
    const written = await host.evaluate(() => window.__fake.fileDigest('/home/u/big.bin'));
    assert.ok(written === null || written.size <= 1024 * 1024, JSON.stringify(written));
  });

  test('the sender cancelling mid-transfer: the receiver shows "对方已取消" and writes nothing further', async (ctx) => {
    const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual', holdWrites: true } });
    const { id } = await offer(viewer, 'big.bin', 64 * 1024 * 1024, 4);
    await dialogShown(host);
    await answerDialog(host, '/home/u/big.bin');
    await until(host, () => window.__fake.heldWrites() > 0, null, { what: 'a first write' });
    await viewer.evaluate((i) => window.__side.files.cancelTransfer(i), id);
    assert.equal((await row(viewer, 'rvFileRow-', id)).status, '已取消');
    assert.ok(await pickEnabled(viewer, 'rvFilePickBtn'));
    await host.evaluate(() => window.__fake.releaseWrites());
    await textIs(host, `#fileRow-${id} .file-status`, '对方已取消');
    // Bytes are written no more; what was written is emptied.
    const dataWrites = () => host.evaluate(() => window.__fake.calls.filter((c) => c.name === 'save_file_chunk' && c.args.length).length);
    const n = await dataWrites();
    await settle(500);
    assert.equal(await dataWrites(), n, 'no write after the cancel');
    await noWritesLeft(host);
    assert.deepEqual((await writesFrom(host)).at(-1), EMPTYING);
    assert.deepEqual(await host.evaluate(() => window.__fake.fileDigest('/home/u/big.bin')), { size: 0, sha256: EMPTY_SHA256 });
  });

  test('a cancel while the receiver\'s save dialog is open ends both rows; the answer then changes nothing', async (ctx) => {
    // [who cancels, the receiver's row, the sender's row, what the host sends the viewer]
    const cases = [
      ['sender', '对方已取消', '已取消', []],
      ['receiver', '已取消', '对方已取消', ['file-cancel']],
    ];
    for (const [who, hostStatus, viewerStatus, sentBack] of cases) {
      const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual' } });
      await recordFileTexts(viewer);
      const { id } = await offer(viewer, 'x.bin', 50000, 13);
      await dialogShown(host);
      if (who === 'sender') await viewer.evaluate((i) => window.__side.files.cancelTransfer(i), id);
      else await host.evaluate((i) => document.querySelector(`#fileRow-${i} .file-cancel`).click(), id);
      await textIs(host, `#fileRow-${id} .file-status`, hostStatus);
      await textIs(viewer, `#rvFileRow-${id} .file-status`, viewerStatus);
      assert.ok(await pickEnabled(viewer, 'rvFilePickBtn'), who);
      // The user picks a path afterwards.
      await answerDialog(host, '/home/u/x.bin');
      await settle(500);
      assert.equal((await row(host, 'fileRow-', id)).status, hostStatus, who);
      assert.equal((await row(viewer, 'rvFileRow-', id)).status, viewerStatus, who);
      assert.equal(await hasCancel(host, 'fileRow-', id), false, who);
      assert.equal(await hasCancel(viewer, 'rvFileRow-', id), false, who);
      assert.deepEqual(await fileTexts(viewer), sentBack, who);
      assert.deepEqual(await writesFrom(host), [], who);
      await host.close();
      await viewer.close();
    }
  });

  test('the receiver cancelling with writes queued: no queued write follows, the file is emptied', async (ctx) => {
    const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual', writeMs: 40 } });
    const { id } = await offer(viewer, 'big.bin', 64 * 1024 * 1024, 3);
    await dialogShown(host);
    await answerDialog(host, '/home/u/big.bin');
    // The disk lags behind the channel: batches queue in the page.
    await until(host, () => window.__fake.calls.filter((c) => c.name === 'save_file_chunk').length >= 3, null, { what: 'writes under way' });
    const before = await host.evaluate((i) => {
      document.querySelector(`#fileRow-${i} .file-cancel`).click();
      return window.__fake.calls.filter((c) => c.name === 'save_file_chunk').length;
    }, id);
    assert.equal((await row(host, 'fileRow-', id)).status, '已取消');
    await textIs(viewer, `#rvFileRow-${id} .file-status`, '对方已取消');
    await noWritesLeft(host);
    await settle(300);
    // Those already handed over finish; then only the emptying.
    assert.deepEqual(await writesFrom(host, before), [EMPTYING]);
    assert.deepEqual(await host.evaluate(() => window.__fake.fileDigest('/home/u/big.bin')), { size: 0, sha256: EMPTY_SHA256 });
    assert.equal(await hasCancel(host, 'fileRow-', id), false);
    assert.equal(await hasCancel(viewer, 'rvFileRow-', id), false);
  });

  test('a channel that closes with the last bytes still buffered is no "已发送 ✓"', async (ctx) => {
    const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual' } });
    await exposeChannels(viewer);
    await viewer.evaluate(() => {
      const dc = window.__channels.find((c) => c.label === 'file' && c.readyState === 'open');
      const send = dc.send;
      dc.send = function (d) {
        if (typeof d === 'string' && JSON.parse(d).type === 'file-end') {
          // "file-end" stays in the buffer, and the channel goes before it leaves.
          Object.defineProperty(dc, 'bufferedAmount', { configurable: true, get: () => d.length });
          setTimeout(() => dc.close(), 100);
          return undefined;
        }
        return send.call(this, d);
      };
    });
    const { id } = await offer(viewer, 'last.bin', 40000, 14);
    await dialogShown(host);
    await answerDialog(host, '/home/u/last.bin');
    assert.equal((await verdict(viewer, 'rvFileRow-', id)).status, '发送失败：文件通道已关闭');
  });

  test('a wait (file read, back-pressure) that ends after its transfer was cancelled sends nothing into the next transfer', async (ctx) => {
    // Each way of holding the sender puts a release function in window.__holds per held wait;
    // a release resolves after the sender's continuation has run.
    const holds = {
      // Every read of a picked file waits until the test lets it finish.
      'file read': () => {
        const read = Blob.prototype.arrayBuffer;
        Blob.prototype.arrayBuffer = function () {
          const blob = this;
          return new Promise((resolve, reject) => {
            window.__holds.push(() =>
              read.call(blob).then((b) => {
                resolve(b);
                return new Promise((r) => setTimeout(r, 0));
              }, reject),
            );
          });
        };
      },
      // The channel reports a full buffer, and the cap of the sender's wait for it to drain
      // fires only when the test says so; a release reports the real buffer again.
      'back-pressure': () => {
        const dc = window.__channels.find((c) => c.label === 'file' && c.readyState === 'open');
        const amount = Object.getOwnPropertyDescriptor(RTCDataChannel.prototype, 'bufferedAmount').get;
        let full = true;
        Object.defineProperty(dc, 'bufferedAmount', { configurable: true, get: () => (full ? 4 * 1048576 : amount.call(dc)) });
        const later = window.setTimeout;
        window.setTimeout = function (fn, ms, ...rest) {
          if (!/\bdrained\b/.test(new Error().stack)) return later.call(window, fn, ms, ...rest);
          window.__holds.push(() => {
            full = false;
            fn();
            return new Promise((r) => later.call(window, r, 0));
          });
          return 0;
        };
      },
    };
    const { createHash } = await import('node:crypto');
    for (const [what, hold] of Object.entries(holds)) {
      const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual' } });
      await exposeChannels(viewer);
      await viewer.evaluate(() => {
        window.__holds = [];
        // The chunks the viewer hands to its file channel, as sequence and payload.
        window.__chunks = [];
        const dc = window.__channels.find((c) => c.label === 'file' && c.readyState === 'open');
        const send = dc.send;
        dc.send = function (d) {
          if (typeof d !== 'string') {
            const b = new Uint8Array(d.buffer ?? d, d.byteOffset ?? 0, d.byteLength);
            window.__chunks.push({ seq: new DataView(b.buffer, b.byteOffset).getUint32(0, true), payload: Array.from(b.subarray(4)) });
          }
          return send.call(this, d);
        };
      });
      await viewer.evaluate(`(${hold})()`);

      // The first transfer's sender is held in its wait; the user cancels it meanwhile.
      const old = await offer(viewer, 'old.bin', 40000, 11);
      await dialogShown(host);
      await answerDialog(host, '/home/u/old.bin');
      await until(viewer, () => window.__holds.length === 1, null, { what: `${what}: the old transfer held` });
      await viewer.evaluate((i) => window.__side.files.cancelTransfer(i), old.id);
      await textIs(host, `#fileRow-${old.id} .file-status`, '对方已取消');

      // The next transfer is accepted and held too; then the old wait ends, then the new one.
      const next = await offer(viewer, 'next.bin', 40000, 12);
      await dialogShown(host);
      await answerDialog(host, '/home/u/next.bin');
      await until(viewer, () => window.__holds.length === 2, null, { what: `${what}: the next transfer held` });
      await viewer.evaluate(() => window.__holds[0]());
      await viewer.evaluate(() => window.__holds[1]());

      const status = await until(host, (i) => {
        const st = document.querySelector(`#fileRow-${i} .file-status`).textContent;
        return st === '接收中' ? null : st;
      }, next.id, { what: `${what}: the next transfer to end` });
      assert.equal(status, '已接收 ✓', what);
      await textIs(viewer, `#rvFileRow-${next.id} .file-status`, '已发送 ✓');
      assert.deepEqual(await host.evaluate(() => window.__fake.fileDigest('/home/u/next.bin')), { size: 40000, sha256: next.sha256 }, what);
      assert.equal(await host.evaluate(() => window.__fake.fileDigest('/home/u/old.bin')), null, what);
      // Only the next file's chunks left the viewer, each once, in order.
      const chunks = await viewer.evaluate(() => window.__chunks);
      assert.deepEqual(chunks.map((c) => c.seq), [0, 1, 2], what);
      const sent = Buffer.concat(chunks.map((c) => Buffer.from(c.payload)));
      assert.equal(createHash('sha256').update(sent).digest('hex'), next.sha256, what);
      await host.close();
      await viewer.close();
    }
  });

  test('a chunk out of order, repeated or past the offered size fails the transfer and cancels it', async (ctx) => {
    const cases = [
      { what: 'skipped', chunks: [[0, 16384], [2, 16384]], status: /^接收失败：分片序号错误（应为 1，收到 2）$/ },
      { what: 'repeated', chunks: [[0, 16384], [0, 16384]], status: /^接收失败：分片序号错误（应为 1，收到 0）$/ },
      { what: 'over size', chunks: [[0, 16384], [1, 16384]], status: /^接收失败：数据超过对方声明的大小（20000 字节）$/ },
    ];
    const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual' } });
    await recordFileTexts(viewer);
    await exposeChannels(viewer);
    for (const [k, c] of cases.entries()) {
      const id = `fbad${k}`;
      await viewer.evaluate(
        (i) => window.__channels.find((x) => x.label === 'file' && x.readyState === 'open').send(JSON.stringify({ type: 'file-meta', id: i, name: 'bad.bin', size: 20000, mime: '' })),
        id,
      );
      await dialogShown(host);
      await answerDialog(host, `/home/u/${id}`);
      await until(viewer, (i) => window.__fileTexts.some((m) => m.type === 'file-accept' && m.id === i), id, { what: 'file-accept' });
      await viewer.evaluate(
        (list) => {
          const dc = window.__channels.find((x) => x.label === 'file' && x.readyState === 'open');
          for (const [seq, len] of list) {
            const b = new Uint8Array(4 + len);
            new DataView(b.buffer).setUint32(0, seq, true);
            dc.send(b);
          }
          // One more in order after the fault: it must not be written either.
          const b = new Uint8Array(5);
          new DataView(b.buffer).setUint32(0, list.length, true);
          dc.send(b);
        },
        c.chunks,
      );
      const status = await until(host, (i) => {
        const s = document.querySelector(`#fileRow-${i} .file-status`).textContent;
        return s.startsWith('接收失败') ? s : null;
      }, id, { what: `${c.what}: a failure` });
      assert.match(status, c.status, c.what);
      await until(viewer, (i) => window.__fileTexts.some((m) => m.type === 'file-cancel' && m.id === i), id, { what: `${c.what}: file-cancel` });
      await settle(200);
      // Only the good chunk is written (16384 bytes are 21848 characters of Base64), and then
      // emptied again: the file was not received.
      const writes = await host.evaluate(
        (i) => window.__fake.calls.filter((x) => x.name === 'save_file_chunk' && x.args.path === `/home/u/${i}`).map((x) => ({ length: x.args.length ?? x.args.data.length, truncate: x.args.truncate })),
        id,
      );
      assert.deepEqual(writes, [{ length: 21848, truncate: true }, EMPTYING], `${c.what}: only the good chunk is written`);
      const written = await host.evaluate((i) => window.__fake.fileDigest(`/home/u/${i}`), id);
      assert.equal(written.size, 0, `${c.what}: emptied`);
    }
  });

  test('a write failure ends the writing: "写入失败" and then "接收失败（写盘异常）"; a file that cannot be emptied either is said so', async (ctx) => {
    const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual', fail: { save_file_chunk: '写入文件失败：磁盘已满' } } });
    const { id } = await offer(viewer, 'w.bin', 40000, 5);
    await dialogShown(host);
    await answerDialog(host, '/home/u/w.bin');
    await textIs(host, `#fileRow-${id} .file-status`, '接收失败（写盘异常）（未完成的文件未能清空：写入文件失败：磁盘已满）');
    // One write of data, then the attempt to empty what it may have left.
    const writes = await writesFrom(host);
    assert.deepEqual(writes.map((w) => w.length > 0), [true, false]);
    assert.deepEqual(writes[1], EMPTYING);
  });

  test('a torn-down connection mid-transfer leaves both ends idle, and the next transfer runs from the start', async (ctx) => {
    const { host, viewer } = await connectPair(ctx, { host: { dialog: 'manual', holdWrites: true } });
    const first = await offer(viewer, 'one.bin', 64 * 1024 * 1024, 6);
    await dialogShown(host);
    await answerDialog(host, '/home/u/one.bin');
    await until(host, () => window.__fake.heldWrites() > 0, null, { what: 'a first write' });
    await host.click('#stopBtn');
    await textIs(viewer, '#rvStatus', 'host 已断开');
    assert.ok(await pickEnabled(viewer, 'rvFilePickBtn'));
    assert.ok(await pickEnabled(host, 'filePickBtn'));
    await host.evaluate(() => window.__fake.releaseWrites());
    await host.click('#shareBtn');
    await textIs(viewer, '#rvStatus', '已连接');
    await hostLine(host, '文件通道已建立');
    await until(viewer, () => true, null);
    const second = await offer(viewer, 'two.bin', 50000, 7);
    assert.ok(second.id && second.id !== first.id);
    await dialogShown(host);
    await answerDialog(host, '/home/u/two.bin');
    await textIs(host, `#fileRow-${second.id} .file-status`, '已接收 ✓');
    await textIs(viewer, `#rvFileRow-${second.id} .file-status`, '已发送 ✓');
    assert.deepEqual(await host.evaluate(() => window.__fake.fileDigest('/home/u/two.bin')), { size: 50000, sha256: second.sha256 });
    // The first rows keep their last status.
    assert.equal((await row(viewer, 'rvFileRow-', first.id)).status, '发送失败：文件通道已关闭');
    assert.equal((await row(host, 'fileRow-', first.id)).status, '接收失败：文件通道已关闭');
  });

  test('a teardown with writes queued, both ways: every row says the channel went, no queued write follows, both files are emptied', async (ctx) => {
    const slow = { dialog: 'manual', writeMs: 40 };
    const { host, viewer } = await connectPair(ctx, { host: slow, viewer: slow });
    const up = await offer(viewer, 'up.bin', 64 * 1024 * 1024, 8);
    const down = await offer(host, 'down.bin', 64 * 1024 * 1024, 9);
    await dialogShown(host);
    await dialogShown(viewer);
    await answerDialog(host, '/home/u/up.bin');
    await answerDialog(viewer, '/home/u/down.bin');
    const under = (page) => until(page, () => window.__fake.calls.filter((c) => c.name === 'save_file_chunk').length >= 3, null, { what: 'writes under way' });
    await under(host);
    await under(viewer);
    const hostBefore = await host.evaluate(() => {
      document.getElementById('stopBtn').click();
      return window.__fake.calls.filter((c) => c.name === 'save_file_chunk').length;
    });
    const [hostIn, hostOut, viewerIn, viewerOut] = await Promise.all([
      verdict(host, 'fileRow-', up.id),
      verdict(host, 'fileRow-', down.id),
      verdict(viewer, 'rvFileRow-', down.id),
      verdict(viewer, 'rvFileRow-', up.id),
    ]);
    assert.deepEqual([hostIn.status, hostOut.status, viewerIn.status, viewerOut.status], ['接收失败：文件通道已关闭', '发送失败：文件通道已关闭', '接收失败：文件通道已关闭', '发送失败：文件通道已关闭']);
    for (const [page, prefix, id] of [[host, 'fileRow-', up.id], [host, 'fileRow-', down.id], [viewer, 'rvFileRow-', up.id], [viewer, 'rvFileRow-', down.id]]) {
      assert.equal(await hasCancel(page, prefix, id), false, `${prefix}${id}`);
    }
    await noWritesLeft(host);
    await noWritesLeft(viewer);
    await settle(300);
    // The writes handed over before the end finish; then only the emptying. The viewer learns
    // of the end a little later: from its verdict on, nothing but the emptying (which may have
    // gone at once, with no write left to wait for).
    assert.deepEqual(await writesFrom(host, hostBefore), [EMPTYING]);
    assert.deepEqual((await writesFrom(viewer, viewerIn.writes)).filter((w) => w.length > 0), []);
    assert.deepEqual((await writesFrom(viewer)).at(-1), EMPTYING);
    assert.deepEqual(await host.evaluate(() => window.__fake.fileDigest('/home/u/up.bin')), { size: 0, sha256: EMPTY_SHA256 });
    assert.deepEqual(await viewer.evaluate(() => window.__fake.fileDigest('/home/u/down.bin')), { size: 0, sha256: EMPTY_SHA256 });
  });
});

describe('clipboard sync', () => {
  const clipCalls = (page) =>
    page.evaluate(() => window.__fake.calls.filter((c) => c.name.startsWith('clipboard_')).map((c) => (c.name === 'clipboard_write' ? `write:${c.args.text}` : c.name)));

  test('both ends on: a local change goes to the peer, which writes it; size limit; one watch per window', async (ctx) => {
    const on = { store: { clipboardSync: 'true' } };
    const { host, viewer } = await connectPair(ctx, { host: on, viewer: on });
    await until(host, () => window.__fake.calls.some((c) => c.name === 'clipboard_start_watch'), null, { what: 'host watch' });
    await until(viewer, () => window.__fake.calls.some((c) => c.name === 'clipboard_start_watch'), null, { what: 'viewer watch' });

    await host.evaluate(() => window.__fake.fire('clipboard-changed', 'from host 剪贴板'));
    await until(viewer, () => window.__fake.calls.some((c) => c.name === 'clipboard_write'), null, { what: 'viewer write' });
    assert.deepEqual(await clipCalls(viewer), ['clipboard_start_watch', 'write:from host 剪贴板']);
    assert.ok((await fileLines(viewer, 'rv')).includes(`[剪贴板] 已收到对端文本并写入本机（${Buffer.byteLength('from host 剪贴板')} 字节）`));
    assert.equal(await viewer.textContent('#rvToast'), `已同步剪贴板（${Buffer.byteLength('from host 剪贴板')} 字节）`);

    // 102400 bytes go, 102401 do not.
    await viewer.evaluate(() => window.__fake.fire('clipboard-changed', 'b'.repeat(102401)));
    await viewer.evaluate(() => window.__fake.fire('clipboard-changed', 'a'.repeat(102400)));
    await until(host, () => window.__fake.calls.some((c) => c.name === 'clipboard_write'), null, { what: 'host write' });
    await settle(300);
    const hostWrites = await host.evaluate(() => window.__fake.calls.filter((c) => c.name === 'clipboard_write').map((c) => c.args.text.length));
    assert.deepEqual(hostWrites, [102400]);
    assert.ok((await fileLines(viewer, 'rv')).includes('[剪贴板] 文本 102401 字节，超过 100 KB 上限，未发送'));
    await hostLine(host, '[剪贴板] 已收到对端文本并写入本机（102400 字节）');

    // Switching sync off releases the host's one watch; on again takes a new one.
    await host.evaluate(() => window.__fake.fire('clipsync-changed', false));
    await hostLine(host, '已关闭「剪贴板同步」');
    await host.evaluate(() => window.__fake.fire('clipsync-changed', false));
    await host.evaluate(() => window.__fake.fire('clipsync-changed', true));
    await hostLine(host, '已开启「剪贴板同步」');
    await settle(200);
    assert.deepEqual(
      (await clipCalls(host)).filter((c) => !c.startsWith('write:')),
      ['clipboard_start_watch', 'clipboard_stop_watch', 'clipboard_start_watch'],
    );
  });

  test('a text whose "control" copy is lost still arrives, once; an older peer\'s text on "control" is written', async (ctx) => {
    const on = { store: { clipboardSync: 'true' } };
    const { host, viewer } = await connectPair(ctx, { host: on, viewer: on });
    await until(host, () => window.__fake.calls.some((c) => c.name === 'clipboard_start_watch'), null, { what: 'host watch' });
    await until(viewer, () => window.__fake.calls.some((c) => c.name === 'clipboard_start_watch'), null, { what: 'viewer watch' });
    // Every clipboard message the viewer puts on "control" is lost on the way.
    await exposeChannels(viewer);
    await viewer.evaluate(() => {
      const dc = window.__channels.find((c) => c.label === 'control' && c.readyState === 'open');
      window.__controlDc = dc;
      window.__lost = [];
      const send = dc.send;
      dc.send = function (d) {
        if (typeof d === 'string' && JSON.parse(d).type === 'clipboard') {
          window.__lost.push(JSON.parse(d));
          return undefined;
        }
        return send.call(this, d);
      };
    });
    const text = `丢包 ${'x'.repeat(50000)}`;
    await viewer.evaluate((t) => window.__fake.fire('clipboard-changed', t), text);
    await until(host, () => window.__fake.calls.some((c) => c.name === 'clipboard_write'), null, { what: 'the text at the host' });
    // The copy today's installations read: a clipboard message with the text, on "control".
    assert.deepEqual(await viewer.evaluate(() => window.__lost.map((m) => [m.type, m.text.length])), [['clipboard', text.length]]);

    // An older peer's text comes on "control" alone.
    await viewer.evaluate(() => RTCDataChannel.prototype.send.call(window.__controlDc, JSON.stringify({ type: 'clipboard', text: 'from an older peer', ts: Date.now() })));
    await until(host, () => window.__fake.calls.filter((c) => c.name === 'clipboard_write').length === 2, null, { what: "the older peer's text" });
    await settle(300);
    const writes = await host.evaluate(() => window.__fake.calls.filter((c) => c.name === 'clipboard_write').map((c) => c.args.text));
    assert.deepEqual(writes, [text, 'from an older peer']);
  });

  test('sync off at the receiver drops the message and logs it; a failed write is reported, not the text', async (ctx) => {
    const { host, viewer } = await connectPair(ctx, { viewer: { store: { clipboardSync: '1' }, fail: { clipboard_write: 'no X' } } });
    await until(viewer, () => window.__fake.calls.some((c) => c.name === 'clipboard_start_watch'), null, { what: 'viewer watch' });
    await viewer.evaluate(() => window.__fake.fire('clipboard-changed', 'secret text'));
    await hostLine(host, '[剪贴板] 本地已关闭同步，已丢弃入站剪贴板消息');
    assert.equal(await host.evaluate(() => window.__fake.calls.some((c) => c.name.startsWith('clipboard_'))), false);
    assert.ok(!(await panelLines(host)).some((l) => l.includes('secret text')));

    // The viewer refusing the host's text reports a failure.
    await host.evaluate(() => window.__fake.fire('clipsync-changed', true));
    await host.evaluate(() => window.__fake.fire('clipboard-changed', 'to viewer'));
    await until(viewer, () => window.__fake.lines('rv').includes('[剪贴板] 写入失败：no X'), null, { what: 'the failure line' });
    assert.equal(await viewer.textContent('#rvToast'), '剪贴板写入失败');
  });

  test('a window whose control channel never opened neither takes nor releases a watch', async (ctx) => {
    const on = { store: { clipboardSync: 'true' } };
    // A viewer of a room nobody shares: its control channel never opens.
    const lonely = await openPage(ctx, rig.ui, 'remote-view.html?code=987654321', { bridge: on });
    await until(lonely, () => window.__fake.calls.some((c) => c.name === 'store_get'), null, { what: 'settings read' });
    await settle(300);
    await lonely.evaluate(() => window.__fake.fire('clipsync-changed', true));
    // What the window runs when it goes away.
    await lonely.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
    await settle(300);
    assert.deepEqual(await lonely.evaluate(() => window.__fake.calls.filter((c) => c.name.startsWith('clipboard_')).map((c) => c.name)), []);

    // A connected window does hold one, and gives it back when it goes away.
    const { viewer } = await connectPair(ctx, { viewer: on });
    await until(viewer, () => window.__fake.calls.some((c) => c.name === 'clipboard_start_watch'), null, { what: 'viewer watch' });
    await viewer.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
    await until(viewer, () => window.__fake.calls.some((c) => c.name === 'clipboard_stop_watch'), null, { what: 'viewer release' });
    assert.deepEqual(await clipCalls(viewer), ['clipboard_start_watch', 'clipboard_stop_watch']);
  });
});

describe('voice', () => {
  // The goal is 0.2 s; the rest is room for a loaded machine.
  const VOICE_DEADLINE_MS = 400;
  // Audio packets the viewer has received, over all its connections (a headless browser plays
  // nothing out, so it measures no energy; the end-to-end test measures that).
  const heard = async (viewer) => {
    await liveObjects(viewer, 'RTCPeerConnection', 'function () { window.__pcsAll = Array.from(this); }');
    return viewer.evaluate(async () => {
      let n = 0;
      for (const pc of window.__pcsAll) (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') n += s.packetsReceived || 0; });
      return n;
    });
  };
  // The microphone track the page holds now, kept as window.__mic; its state then and later.
  const holdMic = (page) => page.evaluate(() => (window.__mic = window.__side.mic.stream().getAudioTracks()[0]).readyState);
  const micState = (page) => page.evaluate(() => window.__mic.readyState);

  test("the host's microphone is heard at the viewer on the offered transceiver; a teardown stops it", async (ctx) => {
    const { host, viewer } = await connectPair(ctx);
    const offers = rig.signaling.journal.filter({ kind: 'ws', event: 'message', type: 'offer' }).length;
    await settle(500);
    assert.equal(await heard(viewer), 0, 'nothing is sent before the microphone is on');
    await host.click('#voiceToggleBtn');
    await hostLine(host, '麦克风已开启');
    assert.equal(await holdMic(host), 'live');
    assert.deepEqual(await host.evaluate(() => ({ text: document.getElementById('voiceToggleBtn').textContent, on: document.getElementById('voiceToggleBtn').classList.contains('is-active') })), { text: '🔇 静音', on: true });
    await eventually(async () => (await heard(viewer)) > 10, { what: 'audio at the viewer', timeoutMs: 20000 });
    assert.equal(rig.signaling.journal.filter({ kind: 'ws', event: 'message', type: 'offer' }).length, offers, 'no new offer');
    await until(viewer, () => document.getElementById('rvAudio').srcObject instanceof MediaStream, null, { what: 'the host played at the viewer' });

    // Off by the button: the track stops and the label comes back.
    await host.click('#voiceToggleBtn');
    await hostLine(host, '麦克风已关闭');
    assert.equal(await micState(host), 'ended');
    assert.equal(await host.evaluate(() => window.__side.mic.stream()), null);
    assert.equal(await host.textContent('#voiceToggleBtn'), '🎤 语音');

    // On again, then the connection torn down: the microphone stops without a line.
    await host.click('#voiceToggleBtn');
    await eventually(async () => (await panelLines(host)).filter((l) => l === '麦克风已开启').length === 2, { what: 'on again' });
    assert.equal(await holdMic(host), 'live');
    await host.click('#stopBtn');
    await textIs(viewer, '#rvStatus', 'host 已断开');
    assert.equal(await micState(host), 'ended');
    assert.equal((await panelLines(host)).filter((l) => l === '麦克风已关闭').length, 1);
    assert.equal(await host.evaluate(() => document.getElementById('hostAudio').srcObject), null);
    assert.equal(await viewer.evaluate(() => document.getElementById('rvAudio').srcObject), null);
  });

  test("the viewer's microphone is played on the host only while its packets arrive", async (ctx) => {
    const { host, viewer } = await connectPair(ctx);
    const played = () => host.evaluate(() => document.getElementById('hostAudio').srcObject instanceof MediaStream);
    await settle(3000);
    assert.equal(await played(), false, 'a silent viewer is not played');
    await viewer.click('#voiceToggleBtn');
    await until(viewer, () => window.__fake.lines('rv').includes('麦克风已开启'), null, { what: 'the viewer microphone on' });
    await eventually(async () => (await heard(host)) > 0, { what: 'audio at the host', timeoutMs: 20000 });
    await eventually(played, { what: 'the viewer played at the host', timeoutMs: 20000 });
    assert.deepEqual(await host.evaluate(() => document.getElementById('hostAudio').srcObject.getAudioTracks().map((t) => t.readyState)), ['live']);

    // The viewer's microphone off: the host stops playing once the packets have stayed away.
    await viewer.click('#voiceToggleBtn');
    await until(viewer, () => window.__fake.lines('rv').includes('麦克风已关闭'), null, { what: 'the viewer microphone off' });
    await eventually(async () => !(await played()), { what: 'playback taken off', timeoutMs: 20000 });
    // On again: played again.
    await viewer.click('#voiceToggleBtn');
    await eventually(played, { what: 'played again', timeoutMs: 20000 });
  });

  test('a microphone that cannot be opened is reported and the session goes on', async (ctx) => {
    const { viewer } = await connectPair(ctx);
    await viewer.evaluate(() => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Requested device not found', 'NotFoundError'));
    });
    await viewer.click('#voiceToggleBtn');
    await until(viewer, () => window.__fake.lines('rv').includes('麦克风开启失败：Requested device not found'), null, { what: 'mic failure' });
    assert.equal(await viewer.textContent('#rvToast'), '无法开启麦克风：Requested device not found');
    assert.equal(await viewer.textContent('#voiceToggleBtn'), '🎤 语音');
    assert.equal(await viewer.textContent('#rvStatus'), '已连接');
  });

  // Audio packets received on the page's connections that are still open.
  const heardNow = async (page) => {
    await liveObjects(page, 'RTCPeerConnection', 'function () { window.__pcsAll = Array.from(this); }');
    return page.evaluate(async () => {
      let n = 0;
      for (const pc of window.__pcsAll.filter((p) => p.connectionState !== 'closed')) {
        (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') n += s.packetsReceived || 0; });
      }
      return n;
    });
  };
  const voiceButton = (page) =>
    page.evaluate(() => {
      const b = document.getElementById('voiceToggleBtn');
      return { text: b.textContent, on: b.classList.contains('is-active'), disabled: b.disabled };
    });
  const OFF_UNTIL_NEXT = { text: '🎤 语音', on: false, disabled: true };
  const READY = { text: '🎤 语音', on: false, disabled: false };
  const micOnLines = async (page) =>
    page.evaluate(() => window.__fake.calls.filter((c) => c.name === 'log_from_frontend' && c.args.message === '麦克风已开启').length);

  // [how the connection ends, end(pair) -> the next connection's viewer page once both ends are up again]
  const endings = [
    [
      'the controller disconnecting',
      async (ctx, { host, viewer, code }) => {
        await viewer.click('#discBtn');
        await hostLine(host, '控制端已断开');
        return async () => {
          const next = await openPage(ctx, rig.ui, `remote-view.html?code=${code}`);
          await textIs(next, '#rvStatus', '已连接');
          return next;
        };
      },
    ],
    [
      'the host stopping',
      async (ctx, { host, viewer }) => {
        await host.click('#stopBtn');
        await textIs(viewer, '#rvStatus', 'host 已断开');
        return async () => {
          await host.click('#shareBtn');
          await textIs(viewer, '#rvStatus', '已连接');
          return viewer;
        };
      },
    ],
  ];
  for (const [how, end] of endings) {
    test(`voice goes with its connection (${how}): both buttons off until the next, where switched on it is heard`, async (ctx) => {
      const pair = await connectPair(ctx);
      const { host, viewer } = pair;
      for (const page of [host, viewer]) {
        await page.click('#voiceToggleBtn');
        await until(page, () => document.getElementById('voiceToggleBtn').textContent === '🔇 静音', null, { what: 'the microphone on' });
        await holdMic(page);
      }
      const again = await end(ctx, pair);
      for (const page of [host, viewer]) {
        assert.deepEqual(await voiceButton(page), OFF_UNTIL_NEXT);
        assert.equal(await micState(page), 'ended');
      }

      const next = await again();
      await textIs(host, '#status', '已连接');
      for (const [page, other] of [[host, next], [next, host]]) {
        assert.deepEqual(await voiceButton(page), READY);
        const before = await heardNow(other);
        const lines = await micOnLines(page);
        await page.click('#voiceToggleBtn');
        await until(page, (n) => window.__fake.calls.filter((c) => c.name === 'log_from_frontend' && c.args.message === '麦克风已开启').length > n, lines, {
          what: 'the microphone on for the next connection',
        });
        await eventually(async () => (await heardNow(other)) > before + 10, { what: 'heard on the next connection', timeoutMs: 20000 });
      }
    });
  }

  // [the page whose microphone opens late, how its connection ends meanwhile]
  const lateOpens = [
    ['host', (pair) => pair.viewer.click('#discBtn'), (pair) => hostLine(pair.host, '控制端已断开')],
    ['viewer', (pair) => pair.host.click('#stopBtn'), (pair) => textIs(pair.viewer, '#rvStatus', 'host 已断开')],
  ];
  for (const [who, endIt, ended] of lateOpens) {
    test(`a microphone (${who}) that opens only after its connection went is closed again and never shown on`, async (ctx) => {
      const pair = await connectPair(ctx);
      const page = pair[who];
      // The device answers when the test says so.
      await page.evaluate(() => {
        const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
        navigator.mediaDevices.getUserMedia = (c) =>
          new Promise((resolve, reject) => {
            window.__openMic = () =>
              real(c).then((s) => {
                window.__lateMic = s.getAudioTracks()[0];
                resolve(s);
              }, reject);
          });
      });
      await page.click('#voiceToggleBtn');
      await until(page, () => typeof window.__openMic === 'function', null, { what: 'the microphone asked for' });
      await endIt(pair);
      await ended(pair);
      await page.evaluate(() => window.__openMic());
      await until(page, () => window.__lateMic && window.__lateMic.readyState === 'ended', null, { what: 'the late microphone closed' });
      await settle(300);
      assert.deepEqual(await voiceButton(page), OFF_UNTIL_NEXT);
      assert.equal(await micOnLines(page), 0);
    });
  }

  test("a microphone that cannot be opened on the host shows in the host's banner until it opens", async (ctx) => {
    const { host } = await connectPair(ctx);
    const notice = () => host.evaluate(() => ({ shown: !document.getElementById('notice').classList.contains('hidden'), text: document.getElementById('notice').textContent }));
    await host.evaluate(() => {
      window.__realGum = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Requested device not found', 'NotFoundError'));
    });
    await host.click('#voiceToggleBtn');
    await hostLine(host, '麦克风开启失败：Requested device not found');
    assert.deepEqual(await notice(), { shown: true, text: '无法开启麦克风：Requested device not found' });
    assert.deepEqual(await voiceButton(host), READY);
    assert.equal(await host.textContent('#status'), '已连接');

    await host.evaluate(() => {
      navigator.mediaDevices.getUserMedia = window.__realGum;
    });
    await host.click('#voiceToggleBtn');
    await hostLine(host, '麦克风已开启');
    assert.equal((await notice()).shown, false);
  });

  // The other end's first words: from its button saying on to this end's element playing them.
  // Each switch-on comes right after this end looked at its receivers, the latest it can come.
  test('speech is played within 0.2 s of the other end switching on, both ways', async (ctx) => {
    const { host, viewer } = await connectPair(ctx);
    const results = [];
    for (const [sender, receiver, audio] of [[host, viewer, 'rvAudio'], [viewer, host, 'hostAudio']]) {
      await receiver.evaluate((id) => {
        window.__playingAt = null;
        document.getElementById(id).addEventListener('playing', () => (window.__playingAt ??= Date.now()));
        window.__looks = 0;
        const read = RTCRtpReceiver.prototype.getStats;
        RTCRtpReceiver.prototype.getStats = function (...args) {
          if (this.track && this.track.kind === 'audio') window.__looks += 1;
          return read.apply(this, args);
        };
      }, audio);
      await sender.evaluate(() => {
        window.__onAt = null;
        const b = document.getElementById('voiceToggleBtn');
        new MutationObserver(() => {
          if (b.textContent === '🔇 静音') window.__onAt ??= Date.now();
        }).observe(b, { childList: true, characterData: true, subtree: true });
      });
      const looks = await receiver.evaluate(() => window.__looks);
      // (An end that does not read its receivers has no such moment: it is switched on at once.)
      await until(receiver, (n) => window.__looks > n, looks, { what: 'a look at the receivers', timeoutMs: 5000 }).catch(() => {});
      await sender.click('#voiceToggleBtn');
      const onAt = await until(sender, () => window.__onAt, null, { what: 'the microphone on' });
      const playingAt = await until(receiver, () => window.__playingAt, null, { what: 'the voice played', timeoutMs: 20000 });
      results.push(playingAt - onAt);
    }
    assert.ok(results.every((ms) => ms <= VOICE_DEADLINE_MS), `played after ${results.join(' ms, ')} ms`);
  });
});
