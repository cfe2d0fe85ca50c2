#!/usr/bin/env node
// A pointer move sent by a page of the running program: from shell.invoke("inject_control") in
// the page until its answer, each sample then checked by another X client (the pointer is where
// the move put it). The reference is the bare XTestFakeMotionEvent + XSync, observed the same
// way, measured by bench_inject_move_latency on the same Xvfb in the same run; the runs of the
// two alternate so that drift of the machine hits both alike.
//
//   node bench/inject/page_move.mjs [--program PATH] [--reference PATH] [--samples N] [--json FILE]
// Defaults: TESSARIN_BIN and BENCH_INJECT_MOVE_LATENCY from the environment.
import { execFile } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { parseArgs } from 'node:util';

import { launch } from '../../tests/e2e/lib/program.mjs';
import { X11Client } from '../../tests/e2e/lib/x11_client.mjs';
import { startXvfb } from '../../tests/e2e/lib/xvfb.mjs';

const run = promisify(execFile);
const { values: opt } = parseArgs({
  options: {
    program: { type: 'string', default: process.env.TESSARIN_BIN },
    reference: { type: 'string', default: process.env.BENCH_INJECT_MOVE_LATENCY },
    samples: { type: 'string', default: '2000' },
    rounds: { type: 'string', default: '5' },
    json: { type: 'string' },
  },
});
if (!opt.program || !opt.reference) {
  console.error('need --program (or TESSARIN_BIN) and --reference (or BENCH_INJECT_MOVE_LATENCY)');
  process.exit(2);
}
opt.program = path.resolve(opt.program);
opt.reference = path.resolve(opt.reference);
if (process.getuid?.() === 0) process.env.QTWEBENGINE_DISABLE_SANDBOX = '1';

const WIDTH = 1280;
const HEIGHT = 800;
const PLACES = [
  { fx: 0.25, fy: 0.25, px: 320, py: 200 },
  { fx: 0.75, fy: 0.75, px: 960, py: 600 },
];

const percentile = (v, q) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

const xvfb = await startXvfb({ width: WIDTH, height: HEIGHT });
const proc = await launch({ xvfb, bin: opt.program, settings: { minimizeOnStart: 'false' } });
try {
  const page = await proc.loadedPage('main');
  const x11 = await X11Client.connect(xvfb.display);
  await page.evaluate(`window.__moves = ${JSON.stringify(
    PLACES.map((p) => JSON.stringify({ type: 'mouse-move', x: p.fx, y: p.fy, t: 0 })),
  )}; true`);

  const pageSamples = [];
  const bareSamples = [];
  const rounds = Number(opt.rounds);
  const perRound = Math.ceil(Number(opt.samples) / rounds);
  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < perRound; i++) {
      const k = i % 2;
      const ms = await page.evaluate(`(async () => {
        const t0 = performance.now();
        await shell.invoke('inject_control', { msg: __moves[${k}] });
        return performance.now() - t0;
      })()`);
      const p = await x11.queryPointer();
      if (p.x !== PLACES[k].px || p.y !== PLACES[k].py) throw new Error(`pointer at ${p.x},${p.y} after move ${k}`);
      pageSamples.push(ms * 1000);
    }
    const { stdout } = await run(opt.reference, ['--display', xvfb.display, '--benchmark_filter=Bare'], {
      maxBuffer: 64 << 20,
    });
    const summary = JSON.parse(stdout.trim().split('\n').pop());
    bareSamples.push(summary.bare_median_us);
    bareSamples.p99 = [...(bareSamples.p99 ?? []), summary.bare_p99_us];
  }
  x11.close();

  const pageMedian = percentile(pageSamples, 0.5);
  const pageP99 = percentile(pageSamples, 0.99);
  const bareMedian = percentile(bareSamples, 0.5);
  const bareP99 = percentile(bareSamples.p99, 0.5);
  const result = {
    samples: pageSamples.length,
    page_median_us: +pageMedian.toFixed(1),
    page_p99_us: +pageP99.toFixed(1),
    bare_median_us: bareMedian,
    bare_p99_us: bareP99,
    median_ratio: +(pageMedian / bareMedian).toFixed(2),
    p99_ratio: +(pageP99 / bareP99).toFixed(2),
  };
  console.log('move from a page to pointer observed: page inject_control / bare XTest+XSync');
  console.log(JSON.stringify(result));
  if (opt.json) {
    await mkdir(path.dirname(opt.json), { recursive: true });
    await writeFile(opt.json, JSON.stringify(result, null, 2) + '\n');
  }
} finally {
  await proc.dispose();
  await xvfb.stop();
}
