// Chat, file transfer, clipboard sync and voice between two installations of the program, each on
// its own X server, connected through the local signaling service: files land byte for byte at
// the path answered in the real save dialog, the host's X clipboard (set by xclip, an X client of
// its own) reaches the viewer's X server and back without echo, and the host's microphone (the
// browser's fake capture device) is heard at the viewer without a new offer.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { writeFile, stat } from 'node:fs/promises';
import path from 'node:path';

import { poll } from './lib/cdp.mjs';
import { describeSandboxes, reportingTest } from './lib/failures.mjs';
import { InstallationPair, SHOWN, unreachableReason } from './lib/installations.mjs';
import { xclipMissing } from './lib/xvfb.mjs';

const pair = new InstallationPair();
let signaling;
let hostProc;
let viewerProc;
let host;
let viewer;

const FILE_BYTES = 50 * 1024 * 1024;

const evaluate = (page, expr) => page.evaluate(expr);
const textOf = (page, selector) => evaluate(page, `(document.querySelector(${JSON.stringify(selector)}) || {}).textContent`);
const waitText = (page, selector, text, timeoutMs = 60000) =>
  page.waitFor(`(document.querySelector(${JSON.stringify(selector)}) || {}).textContent === ${JSON.stringify(text)}`, { timeoutMs });
const hostLines = () =>
  evaluate(host, `Array.from(document.querySelectorAll('#log > div'), (d) => d.textContent.replace(/^\\[[^\\]]*\\] /, ''))`);

async function sha256(file) {
  const h = createHash('sha256');
  for await (const chunk of createReadStream(file)) h.update(chunk);
  return h.digest('hex');
}

// Hands `file` to the page's file input as the user's pick would.
async function pickFile(page, inputId, file) {
  const { root } = await page.send('DOM.getDocument', { depth: 0 });
  const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector: `#${inputId}` });
  await page.send('DOM.setFileInputFiles', { nodeId, files: [file] });
}

// Answers the save dialog of `proc` with `file` once it is open; resolves the file it offered.
const answerDialog = (proc, page, file) =>
  poll(
    async () => {
      try {
        return { offered: await proc.invoke(page, '__test_answer_save_dialog', { path: file }) };
      } catch (e) {
        if (String(e.value ?? e.message).includes('no save dialog is open')) return null;
        throw e;
      }
    },
    { timeoutMs: 30000, what: 'the save dialog' },
  );

const test = reportingTest(() => describeSandboxes(pair.sandboxes));

describe('side channels between two installations', { skip: unreachableReason() || xclipMissing }, () => {
  before(async () => {
    ({ signaling, hostProc, viewerProc, host } = await pair.start({
      settings: { ...SHOWN, clipboardSync: 'true' },
      // A fake capture device whose tone the viewer can measure; the shell grants it to the page.
      browserArgs: '--use-fake-device-for-media-stream',
    }));
    await evaluate(host, `document.getElementById('shareBtn').click()`);
    await waitText(host, '#status', '等待控制端');
    const code = await textOf(host, '#codeValue');
    const main = await viewerProc.loadedPage('main');
    assert.equal(await viewerProc.invoke(main, 'open_remote_view', { code }), null);
    viewer = await viewerProc.loadedPage(/\/remote-view\.html\?code=\d{9}$/);
    await waitText(viewer, '#rvStatus', '已连接');
    await waitText(host, '#status', '已连接');
    await poll(async () => (await hostLines()).includes('文件通道已建立'), { timeoutMs: 20000, what: 'the host file channel' });
    await poll(async () => (await hostLines()).includes('聊天通道已建立'), { timeoutMs: 20000, what: 'the host chat channel' });
  });

  after(async () => {
    await pair.dispose();
  });

  test('chat both ways', async () => {
    await evaluate(viewer, `document.getElementById('chatToggleBtn').click(); true`);
    await evaluate(viewer, `(() => { const i = document.getElementById('rvChatInput'); i.value = '你好 host <b>1</b>'; document.getElementById('rvChatSend').click(); return true; })()`);
    await host.waitFor(`Array.from(document.querySelectorAll('#chatLog .chat-row.is-them')).some((r) => r.textContent === '你好 host <b>1</b>')`, { timeoutMs: 20000 });
    await evaluate(host, `(() => { const i = document.getElementById('chatInput'); i.value = 'hello viewer'; document.getElementById('chatSend').click(); return true; })()`);
    await viewer.waitFor(`Array.from(document.querySelectorAll('#rvChatLog .chat-row.is-them')).some((r) => r.textContent === 'hello viewer')`, { timeoutMs: 20000 });
    assert.equal(await textOf(host, '#snChatUnread'), '1');
  });

  test('a 50 MB random file each way, at once, arrives byte for byte at the path picked in the save dialog', async () => {
    const [hostBox, viewerBox] = pair.sandboxes;
    const up = path.join(viewerBox.paths.home, 'from viewer.bin');
    const down = path.join(hostBox.paths.home, 'from-host.bin');
    await writeFile(up, randomBytes(FILE_BYTES));
    await writeFile(down, randomBytes(FILE_BYTES));
    const savedAtHost = path.join(hostBox.paths.home, 'received-up.bin');
    const savedAtViewer = path.join(viewerBox.paths.home, 'received-down.bin');

    await pickFile(viewer, 'rvFileInput', up);
    await pickFile(host, 'fileInput', down);
    const [atHost, atViewer] = await Promise.all([answerDialog(hostProc, host, savedAtHost), answerDialog(viewerProc, viewer, savedAtViewer)]);
    // The dialog offered the sender's bare file name.
    assert.equal(path.basename(atHost.offered), 'from viewer.bin');
    assert.equal(path.basename(atViewer.offered), 'from-host.bin');

    const rowStatus = (page, list) => evaluate(page, `Array.from(document.querySelectorAll('#${list} .file-status'), (s) => s.textContent)`);
    await poll(
      async () => {
        const h = await rowStatus(host, 'fileList');
        const v = await rowStatus(viewer, 'rvFileList');
        // A verdict other than success ends the wait at once (poll goes on past other errors).
        if ([...h, ...v].some((s) => /失败|异常|取消|拒绝/.test(s))) throw Object.assign(new Error(`a transfer failed: ${JSON.stringify({ h, v })}`), { abort: true });
        return h.includes('已接收 ✓') && h.includes('已发送 ✓') && v.includes('已接收 ✓') && v.includes('已发送 ✓');
      },
      { timeoutMs: 240000, intervalMs: 250, what: 'both transfers done' },
    );
    assert.equal((await stat(savedAtHost)).size, FILE_BYTES);
    assert.equal(await sha256(savedAtHost), await sha256(up));
    assert.equal((await stat(savedAtViewer)).size, FILE_BYTES);
    assert.equal(await sha256(savedAtViewer), await sha256(down));
  });

  test('a transfer the receiver cancels leaves no partial file passing for the whole one: the chosen path is emptied', async () => {
    const [hostBox, viewerBox] = pair.sandboxes;
    const up = path.join(viewerBox.paths.home, 'cancelled up.bin');
    await writeFile(up, randomBytes(FILE_BYTES));
    const saved = path.join(hostBox.paths.home, 'cancelled.bin');
    const rows = await evaluate(host, `document.querySelectorAll('#fileList .file-row').length`);
    await pickFile(viewer, 'rvFileInput', up);
    await answerDialog(hostProc, host, saved);
    // The host cancels as soon as its first bytes are written.
    const id = await poll(
      () =>
        evaluate(
          host,
          `(() => {
            const row = document.querySelectorAll('#fileList .file-row')[${rows}];
            if (!row || row.querySelector('.file-bar-fill').style.width === '0%') return null;
            row.querySelector('.file-cancel').click();
            return row.id.replace('fileRow-', '');
          })()`,
        ),
      { timeoutMs: 60000, intervalMs: 20, what: 'the first bytes at the host' },
    );
    await waitText(host, `#fileRow-${id} .file-status`, '已取消');
    await waitText(viewer, `#rvFileRow-${id} .file-status`, '对方已取消');
    await poll(async () => (await stat(saved)).size === 0, { timeoutMs: 20000, what: 'the partial file emptied' });
  });

  test("the host's X clipboard reaches the viewer's X clipboard and back, without an echo", async () => {
    const [hostBox, viewerBox] = pair.sandboxes;
    const toViewer = `from the host ${Date.now()} 剪贴板`;
    hostBox.xvfb.setClipboard(toViewer);
    await poll(() => viewerBox.xvfb.readClipboard() === toViewer, { timeoutMs: 20000, what: "the text in the viewer's X clipboard" });
    const toHost = `from the viewer ${Date.now()}`;
    viewerBox.xvfb.setClipboard(toHost);
    await poll(() => hostBox.xvfb.readClipboard() === toHost, { timeoutMs: 20000, what: "the text in the host's X clipboard" });

    // Neither text came back to where it started: each end wrote once what it received.
    await new Promise((r) => setTimeout(r, 2500));
    const written = (lines) => lines.filter((l) => l.startsWith('[剪贴板] 已收到对端文本并写入本机')).length;
    assert.equal(written(await hostLines()), 1);
    const viewerLog = await viewerBox.readLog();
    assert.equal(viewerLog.split('\n').filter((l) => l.includes('[剪贴板] 已收到对端文本并写入本机')).length, 1, viewerLog);
    assert.equal(hostBox.xvfb.readClipboard(), toHost);
    assert.equal(viewerBox.xvfb.readClipboard(), toHost);
  });

  // The total audio energy of every audio receiver of a page (its peer connections are found
  // through the DevTools heap; the page keeps them in a closure). The engine measures it where the
  // audio is played out: it grows only while the page plays the peer's voice.
  const energyOf = async (page) => {
    const { result } = await page.send('Runtime.evaluate', { expression: 'RTCPeerConnection.prototype' });
    const { objects } = await page.send('Runtime.queryObjects', { prototypeObjectId: result.objectId });
    const r = await page.send('Runtime.callFunctionOn', {
        objectId: objects.objectId,
      functionDeclaration: `async function () {
        let e = 0;
        for (const pc of this) {
          if (pc.connectionState !== 'connected') continue;
          (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') e += s.totalAudioEnergy || 0; });
        }
        return e;
      }`,
      awaitPromise: true,
      returnByValue: true,
    });
    return r.result.value;
  };

  test("the host's microphone, switched on after the connection is up, is heard at the viewer without a new offer", async () => {
    const offersBefore = signaling.journal.filter({ kind: 'ws', event: 'message', type: 'offer' }).length;
    const energy = () => energyOf(viewer);
    const before = await energy();
    await evaluate(host, `document.getElementById('voiceToggleBtn').click(); true`);
    await poll(async () => (await hostLines()).includes('麦克风已开启'), { timeoutMs: 20000, what: 'the microphone on' });
    assert.equal(await textOf(host, '#voiceToggleBtn'), '🔇 静音');
    await poll(async () => (await energy()) > before + 0.01, { timeoutMs: 20000, what: 'audio energy at the viewer' });
    assert.equal(signaling.journal.filter({ kind: 'ws', event: 'message', type: 'offer' }).length, offersBefore);
    await evaluate(host, `document.getElementById('voiceToggleBtn').click(); true`);
    await poll(async () => (await hostLines()).includes('麦克风已关闭'), { timeoutMs: 20000, what: 'the microphone off' });
  });

  test("the viewer's microphone is played on the host while it arrives, and only then", async () => {
    const played = () => evaluate(host, `document.getElementById('hostAudio').srcObject instanceof MediaStream`);
    // Nothing comes from the viewer yet: the host plays nothing (no silence rendered either).
    await poll(async () => !(await played()), { timeoutMs: 20000, what: 'a quiet viewer not played' });
    const before = await energyOf(host);
    await evaluate(viewer, `document.getElementById('voiceToggleBtn').click(); true`);
    await viewer.waitFor(`document.getElementById('voiceToggleBtn').textContent === '🔇 静音'`, { timeoutMs: 20000 });
    await poll(async () => (await energyOf(host)) > before + 0.01, { timeoutMs: 20000, what: "the viewer's voice played out at the host" });
    assert.equal(await played(), true);
    await evaluate(viewer, `document.getElementById('voiceToggleBtn').click(); true`);
    await viewer.waitFor(`document.getElementById('voiceToggleBtn').textContent === '🎤 语音'`, { timeoutMs: 20000 });
    await poll(async () => !(await played()), { timeoutMs: 20000, what: 'the host stops playing a viewer gone quiet' });
  });
});
