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
//   before it (goal < 64 MiB), by process, with the pages' V8 heaps and each process's CPU
//   seconds beside it. The figure counts `held` (treeMemory): anonymous and shared memory, each
//   page once. A sum of VmRSS counts shared memory once per process that maps it (the web
//   engine shares memory between the program and its renderers), and a sum of PSS moves when
//   other programs that map the same libraries start or end; both are reported beside it, never
//   instead. References in the same run: the same sampling while both programs sit connected
//   and nothing is sent (idle), and during the raw passes, where the channel alone carries the
//   same bytes.
//   The viewer's renderer grows while it shows the host's screen, transfer or not: every
//   decoded picture drawn into its canvas is kept as a 1280×800×4-byte image in the engine's
//   discardable shared memory (4 MiB segments under /dev/shm, held until the engine's cap of
//   512 MiB is reached), at one to two pictures a second of a still screen. Whatever runs first
//   pays that growth until the cap, so the order is chosen (--order) and reported: raw-first
//   (raw pass, transfer, raw pass: the transfer meets a viewer already grown by the first pass)
//   or transfer-first (the transfer on the fresh programs, then both raw passes). Run both;
//   neither alone is the figure of the other.
// - Clipboard sync latency: from setting a new text on the host's X clipboard (xclip, an X
//   client of its own) until the viewer's X clipboard holds it, read every 10 ms; median and
//   p95 against the native watcher's poll interval of one second (goal p95 ≤ 1.3 s).
//
//   TESSARIN_TEST_BIN=$PWD/build/tests/tessarin-test node bench/side/side.mjs [--mib N] [--clips N]
//     [--order raw-first|transfer-first] [--idle-seconds N] [--json FILE]
// Defaults: a 1024 MiB file, 20 clipboard samples, raw-first, 20 s idle. The path of the binary
// must be absolute (the programs start in their sandboxes); as root, export
// QTWEBENGINE_DISABLE_SANDBOX=1.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { open, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { poll } from '../../tests/e2e/lib/cdp.mjs';
import { InstallationPair, SHOWN } from '../../tests/e2e/lib/installations.mjs';
import { treeMemory } from '../lib/procs.mjs';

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
    // raw-first: raw pass, transfer, raw pass; transfer-first: transfer on the fresh programs,
    // then both raw passes (see the header on why both are reported).
    order: { type: 'string', default: 'raw-first' },
    // How long both programs sit connected with nothing sent before the first measurement.
    'idle-seconds': { type: 'string', default: '20' },
    // Diagnosis only: where to write both programs' standard error (say, with --js-flags=--trace-gc).
    'stderr-to': { type: 'string' },
  },
});
const BYTES = Number(opt.mib) * 1024 * 1024;
if (!['raw-first', 'transfer-first'].includes(opt.order)) throw new Error(`--order: raw-first or transfer-first, not ${opt.order}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
    const before = [await treeMemory(hostProc.pid, partsBefore[0]), await treeMemory(viewerProc.pid, partsBefore[1])];
    const max = before.map((b) => ({ ...b }));
    const partsGrowth = [{}, {}];
    const heapBefore = await heapUsage();
    const heapMax = heapBefore.map((h) => ({ used: h.usedSize, total: h.totalSize }));
    const started = Date.now();
    let lastParts = partsBefore;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        const parts = [{}, {}];
        const now = [await treeMemory(procs[0].pid, parts[0]), await treeMemory(procs[1].pid, parts[1])];
        lastParts = parts;
        for (let i = 0; i < 2; i++) {
          max[i].rss = Math.max(max[i].rss, now[i].rss);
          max[i].pss = Math.max(max[i].pss, now[i].pss);
          max[i].held = Math.max(max[i].held, now[i].held);
          for (const [k, v] of Object.entries(parts[i])) {
            const b = partsBefore[i][k] ?? { rss: 0, pss: 0, held: 0 };
            const g = partsGrowth[i][k] ?? { rss: 0, pss: 0, held: 0 };
            partsGrowth[i][k] = { held: Math.max(g.held, v.held - b.held), pss: Math.max(g.pss, v.pss - b.pss), rss: Math.max(g.rss, v.rss - b.rss) };
          }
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
      const growth = (i) => ({ held: r1(max[i].held - before[i].held), pss: r1(max[i].pss - before[i].pss), rss: r1(max[i].rss - before[i].rss) });
      return {
        seconds: (Date.now() - started) / 1000,
        // Largest growth over the size at the start: held (the figure), PSS sum, VmRSS sum.
        host: growth(0),
        viewer: growth(1),
        byProcessMiB: partsGrowth.map((g) => Object.fromEntries(Object.entries(g).map(([k, v]) => [k, { held: r1(v.held), pss: r1(v.pss), rss: r1(v.rss) }]))),
        // CPU seconds each process used meanwhile (to the last sample).
        cpuSeconds: lastParts.map((ps, i) =>
          Object.fromEntries(Object.entries(ps).map(([k, v]) => [k, Math.round((v.cpu - (partsBefore[i][k]?.cpu ?? 0)) * 10) / 10]).filter(([, v]) => v >= 0.1)),
        ),
        // [host page, viewer page]: largest growth of the V8 heap's used and reserved size.
        pageHeapGrowthMiB: heapMax.map((m, i) => ({ used: r1(m.used - heapBefore[i].usedSize), total: r1(m.total - heapBefore[i].totalSize) })),
      };
    };
  }

  // ---- reference: both programs connected, nothing sent, for as long as given. The viewer
  // shows the host's screen all the while (decoded pictures drawn into its canvas), which the
  // transfer's growth contains too.
  const idleWatch = await watchMemory();
  await sleep(Number(opt['idle-seconds']) * 1000);
  const idle = await idleWatch();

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
  // ---- end to end: a file of the same size, picked, accepted, written
  async function transfer() {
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
    return { seconds: e2eSeconds, sentSeconds, memory };
  }

  // The engine keeps some of what the first pass through a program costs (see the header): the
  // order decides which measurement pays it, so it is a choice of the run and reported with it.
  let rawFirst;
  let e2e;
  if (opt.order === 'transfer-first') {
    e2e = await transfer();
    rawFirst = await rawPass();
  } else {
    rawFirst = await rawPass();
    e2e = await transfer();
  }
  const rawLast = await rawPass();
  const rawBefore = rawFirst.seconds;
  const rawAfter = rawLast.seconds;
  const { seconds: e2eSeconds, sentSeconds, memory } = e2e;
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
      order: opt.order,
      // The figure: each program's largest growth of `held` during the transfer (goal < 64 MiB);
      // the PSS and VmRSS sums beside it (see treeMemory).
      transfer: memory,
      forcedCollectionMs: collectMs || null,
      // References: the same growth while the raw passes carry the same bytes page to page (the
      // channel alone, one reused frame, no file read, no write), in the order they ran, and
      // while nothing is sent at all (idle, before everything else).
      rawPasses: [rawFirst.memory, rawLast.memory],
      idle,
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
