#!/usr/bin/env node
// File transfer and clipboard sync between two installations of the program (each on its own
// Xvfb, the local signaling service between them), measured against references taken in the
// same run:
//
// - File throughput: a file sent from the viewer, picked through its file input, until the host
//   has written it to the path answered in its save dialog ("已接收 ✓"), against the raw
//   throughput of the same "file" data channel carrying the same number of bytes page to page
//   (16384-byte messages from one reused frame under the same 1 MiB back-pressure, counted by a listener
//   on the host page's end of the channel; no file read, no write). Figure: end-to-end
//   bytes/s ÷ raw bytes/s (goal ≥ 0.8).
// - Memory: the resident size of each program (its process and its web engine processes)
//   sampled every 250 ms during the transfer; figure: the largest growth over the size just
//   before it (goal < 64 MiB), by process and with the pages' V8 heaps beside it. Reference: the
//   same sampling during the raw passes, where the channel alone carries the same bytes (what
//   the browser engine's own data channel path holds; the page cannot move that part).
// - Clipboard sync latency: from setting a new text on the host's X clipboard (xclip, an X
//   client of its own) until the viewer's X clipboard holds it, read every 10 ms; median and
//   p95 against the native watcher's poll interval of one second (goal p95 ≤ 1.3 s).
//
//   TESSARIN_TEST_BIN=build/tests/tessarin-test node bench/side/side.mjs [--mib N] [--clips N] [--json FILE]
// Defaults: a 1024 MiB file, 20 clipboard samples.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { open, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { poll } from '../../tests/e2e/lib/cdp.mjs';
import { InstallationPair, SHOWN } from '../../tests/e2e/lib/installations.mjs';

const { values: opt } = parseArgs({
  options: {
    mib: { type: 'string', default: '1024' },
    clips: { type: 'string', default: '20' },
    json: { type: 'string' },
    // Diagnosis only: more browser arguments of both programs (e.g. --js-flags=...), and a
    // collection of garbage forced on both pages every N ms during the transfer, which tells
    // garbage the collector has not reached yet from memory that is held.
    'browser-args': { type: 'string', default: '' },
    'collect-garbage-ms': { type: 'string', default: '0' },
    // Diagnosis only: where to write both programs' standard error (say, with --js-flags=--trace-gc).
    'stderr-to': { type: 'string' },
  },
});
const BYTES = Number(opt.mib) * 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resident bytes of a process and every descendant of it; `parts`, when given, collects each
// process's bytes by its kind (the program, or its web engine process's --type).
async function treeRss(pid, parts = null) {
  const children = new Map();
  for (const d of await readdir('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const st = await readFile(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch {
      // gone
    }
  }
  let total = 0;
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(await readFile(`/proc/${p}/status`, 'utf8'));
      if (m) total += Number(m[1]) * 1024;
      if (m && parts) {
        const cmd = (await readFile(`/proc/${p}/cmdline`, 'utf8')).split('\0');
        const type = cmd.find((a) => a.startsWith('--type='));
        const sub = cmd.find((a) => a.startsWith('--utility-sub-type='));
        const kind = p === pid ? 'program' : `${(type ?? '--type=?').slice(7)}${sub ? `:${sub.slice(19)}` : ''}:${p}`;
        parts[kind] = Number(m[1]) * 1024;
      }
    } catch {
      // gone
    }
    todo.push(...(children.get(p) ?? []));
  }
  return total;
}

async function writeRandomFile(file, bytes) {
  const fh = await open(file, 'w');
  const block = 8 * 1024 * 1024;
  for (let at = 0; at < bytes; at += block) await fh.write(randomBytes(Math.min(block, bytes - at)));
  await fh.close();
}

const pair = new InstallationPair();
const pct = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];

try {
  const { hostProc, viewerProc, host } = await pair.start({ settings: { ...SHOWN, clipboardSync: 'true' }, browserArgs: opt['browser-args'] });
  const [hostBox, viewerBox] = pair.sandboxes;
  await host.evaluate(`document.getElementById('shareBtn').click(), true`);
  await host.waitFor(`document.getElementById('status').textContent === '等待控制端'`, { timeoutMs: 30000 });
  const code = await host.evaluate(`document.getElementById('codeValue').textContent`);
  const main = await viewerProc.loadedPage('main');
  await viewerProc.invoke(main, 'open_remote_view', { code });
  const viewer = await viewerProc.loadedPage(/\/remote-view\.html\?code=\d{9}$/);
  await viewer.waitFor(`document.getElementById('rvStatus').textContent === '已连接'`, { timeoutMs: 30000 });
  await host.waitFor(`Array.from(document.querySelectorAll('#log > div')).some((d) => d.textContent.endsWith('文件通道已建立'))`, { timeoutMs: 30000 });

  // Each page's open "file" channel, found through the DevTools heap, as window.__file.
  const exposeFile = (page) =>
    page.send('Runtime.evaluate', { expression: 'RTCDataChannel.prototype' }).then(async ({ result }) => {
      const { objects } = await page.send('Runtime.queryObjects', { prototypeObjectId: result.objectId });
      await page.send('Runtime.callFunctionOn', {
        objectId: objects.objectId,
        functionDeclaration: 'function () { window.__file = Array.from(this).find((c) => c.label === "file" && c.readyState === "open"); }',
      });
    });
  await exposeFile(viewer);
  await exposeFile(host);

  // Samples both programs every 250 ms until stop(): each tree's largest resident growth over its
  // size at the start, the same per process (where the growth sits: program / renderer
  // ("zygote" + pid) / utility), and the pages' V8 heaps (JS objects and strings; array buffer
  // contents live outside them), so a renderer's growth can be told from its collector's heap.
  const pages = [host, viewer];
  const procs = [hostProc, viewerProc];
  const heapUsage = () => Promise.all(pages.map((p) => p.send('Runtime.getHeapUsage')));
  const collectMs = Number(opt['collect-garbage-ms']);
  async function watchMemory() {
    const partsBefore = [{}, {}];
    const rssBefore = [await treeRss(hostProc.pid, partsBefore[0]), await treeRss(viewerProc.pid, partsBefore[1])];
    const rssMax = rssBefore.slice();
    const partsGrowth = [{}, {}];
    const heapBefore = await heapUsage();
    const heapMax = heapBefore.map((h) => ({ used: h.usedSize, total: h.totalSize }));
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        const parts = [{}, {}];
        const now = [await treeRss(procs[0].pid, parts[0]), await treeRss(procs[1].pid, parts[1])];
        for (let i = 0; i < 2; i++) {
          rssMax[i] = Math.max(rssMax[i], now[i]);
          for (const [k, v] of Object.entries(parts[i])) partsGrowth[i][k] = Math.max(partsGrowth[i][k] ?? 0, v - (partsBefore[i][k] ?? 0));
        }
        const heaps = await heapUsage();
        for (let i = 0; i < 2; i++) {
          heapMax[i].used = Math.max(heapMax[i].used, heaps[i].usedSize);
          heapMax[i].total = Math.max(heapMax[i].total, heaps[i].totalSize);
        }
        await sleep(250);
      }
    })();
    const collector = (async () => {
      while (collectMs > 0 && sampling) {
        await Promise.all(pages.map((p) => p.send('HeapProfiler.collectGarbage')));
        await sleep(collectMs);
      }
    })();
    const MiB = 1024 * 1024;
    const r1 = (v) => Math.round((v / MiB) * 10) / 10;
    return async () => {
      sampling = false;
      await sampler;
      await collector;
      return {
        hostGrowthMiB: (rssMax[0] - rssBefore[0]) / MiB,
        viewerGrowthMiB: (rssMax[1] - rssBefore[1]) / MiB,
        byProcessMiB: partsGrowth.map((g) => Object.fromEntries(Object.entries(g).map(([k, v]) => [k, r1(v)]))),
        // [host page, viewer page]: largest growth of the V8 heap's used and reserved size.
        pageHeapGrowthMiB: heapMax.map((m, i) => ({ used: r1(m.used - heapBefore[i].usedSize), total: r1(m.total - heapBefore[i].totalSize) })),
      };
    };
  }

  // ---- reference: the same bytes on the same channel, page to page. Run before and after the
  // transfer; the figure takes their mean, so load that comes and goes on the machine meets both.
  async function rawPass() {
    await host.evaluate(`(() => {
      window.__rawBytes = 0;
      window.__rawCount = (e) => {
        if (typeof e.data !== 'string') window.__rawBytes += e.data.byteLength - 4;
      };
      window.__file.addEventListener('message', window.__rawCount);
      return true;
    })()`);
    const stopWatch = await watchMemory();
    const start = Date.now();
    // One frame for every message, as the sender does (send() copies what it is given).
    await viewer.evaluate(`(async () => {
      const dc = window.__file;
      dc.bufferedAmountLowThreshold = 1048576;
      const frame = new Uint8Array(4 + 16384);
      for (let seq = 0, at = 0; at < ${BYTES}; seq++, at += 16384) {
        const msg = frame.subarray(0, 4 + Math.min(16384, ${BYTES} - at));
        new DataView(msg.buffer).setUint32(0, seq, true);
        if (dc.bufferedAmount > 1048576) {
          await new Promise((r) => {
            const t = setTimeout(r, 1000);
            dc.addEventListener('bufferedamountlow', () => { clearTimeout(t); r(); }, { once: true });
          });
        }
        dc.send(msg);
      }
      return true;
    })()`);
    await poll(() => host.evaluate(`window.__rawBytes >= ${BYTES}`), { timeoutMs: 600000, intervalMs: 20, what: 'the raw bytes' });
    const seconds = (Date.now() - start) / 1000;
    const memory = await stopWatch();
    await host.evaluate(`window.__file.removeEventListener('message', window.__rawCount), true`);
    return { seconds, memory };
  }
  const rawFirst = await rawPass();
  const rawBefore = rawFirst.seconds;

  // ---- end to end: a file of the same size, picked, accepted, written
  const src = path.join(viewerBox.paths.home, 'bench.bin');
  const dst = path.join(hostBox.paths.home, 'bench-received.bin');
  await writeRandomFile(src, BYTES);
  const stopWatch = await watchMemory();
  const { root } = await viewer.send('DOM.getDocument', { depth: 0 });
  const { nodeId } = await viewer.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#rvFileInput' });
  const e2eStart = Date.now();
  await viewer.send('DOM.setFileInputFiles', { nodeId, files: [src] });
  await poll(
    async () => {
      try {
        await hostProc.invoke(host, '__test_answer_save_dialog', { path: dst });
        return true;
      } catch {
        return false;
      }
    },
    { timeoutMs: 30000, intervalMs: 10, what: 'the save dialog' },
  );
  // When the last byte left the viewer: the rest of the time is the host's writing.
  let sentSeconds = null;
  await poll(
    async () => {
      if (sentSeconds === null) {
        const v = await viewer.evaluate(`Array.from(document.querySelectorAll('#rvFileList .file-status'), (e) => e.textContent)`);
        if (v.includes('已发送 ✓')) sentSeconds = (Date.now() - e2eStart) / 1000;
      }
      const s = await host.evaluate(`Array.from(document.querySelectorAll('#fileList .file-status'), (e) => e.textContent)`);
      if (s.some((t) => /失败|异常|取消|拒绝/.test(t))) throw new Error(`transfer failed: ${s}`);
      return s.includes('已接收 ✓');
    },
    { timeoutMs: 3600000, intervalMs: 50, what: 'the written file' },
  );
  const e2eSeconds = (Date.now() - e2eStart) / 1000;
  const memory = await stopWatch();
  const written = (await stat(dst)).size;
  if (written !== BYTES) throw new Error(`written ${written} bytes of ${BYTES}`);
  await rm(src);
  await rm(dst);
  const rawLast = await rawPass();
  const rawAfter = rawLast.seconds;
  const rawMean = (rawBefore + rawAfter) / 2;

  // ---- clipboard sync latency
  const xenv = (display) => ({ ...process.env, DISPLAY: display });
  const owners = [];
  const latencies = [];
  for (let i = 0; i < Number(opt.clips); i++) {
    const text = `bench ${i} ${Date.now()}`;
    const t0 = performance.now();
    const p = spawn('xclip', ['-selection', 'clipboard', '-quiet'], { env: xenv(hostBox.xvfb.display), stdio: ['pipe', 'ignore', 'ignore'] });
    p.stdin.end(text);
    owners.push(p);
    for (;;) {
      const r = spawnSync('xclip', ['-selection', 'clipboard', '-o'], { env: xenv(viewerBox.xvfb.display), encoding: 'utf8', timeout: 2000 });
      if (r.status === 0 && r.stdout === text) break;
      if (performance.now() - t0 > 10000) throw new Error(`clipboard sample ${i} did not arrive`);
      await sleep(10);
    }
    latencies.push((performance.now() - t0) / 1000);
    // Off the one-second grid of the watcher, so the samples spread over its phase.
    await sleep(300 + Math.floor(Math.random() * 700));
  }
  for (const p of owners) p.kill();
  latencies.sort((a, b) => a - b);

  const MiB = 1024 * 1024;
  const result = {
    file: {
      bytes: BYTES,
      rawSeconds: [rawBefore, rawAfter],
      rawMiBps: BYTES / MiB / rawMean,
      endToEndSeconds: e2eSeconds,
      lastByteSentSeconds: sentSeconds,
      endToEndMiBps: BYTES / MiB / e2eSeconds,
      ratio: rawMean / e2eSeconds,
      goal: '>= 0.8',
    },
    memory: {
      ...memory,
      forcedCollectionMs: collectMs || null,
      // Reference: the same growth while the raw passes carry the same bytes page to page (the
      // channel alone, one reused frame, no file read, no write). Growth there is the browser
      // engine's own.
      rawPasses: [rawFirst.memory, rawLast.memory],
      goal: '< 64',
    },
    clipboard: {
      samples: latencies.length,
      medianSeconds: pct(latencies, 0.5),
      p95Seconds: pct(latencies, 0.95),
      referencePollSeconds: 1,
      p95OverPoll: pct(latencies, 0.95) / 1,
      goal: 'p95 <= 1.3 s',
    },
  };
  console.log(JSON.stringify(result, null, 2));
  if (opt.json) await writeFile(opt.json, JSON.stringify(result, null, 2));
} finally {
  if (opt['stderr-to'] && pair.hostProc) {
    await writeFile(`${opt['stderr-to']}.host`, pair.hostProc.stderr);
    await writeFile(`${opt['stderr-to']}.viewer`, pair.viewerProc.stderr);
  }
  await pair.dispose();
}
