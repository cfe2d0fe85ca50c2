#!/usr/bin/env node
// Start-up time of the program as a ratio to the smallest Qt WebEngine program showing an
// empty page, both measured the same way in the same run on the same Xvfb: from spawn until
// DevTools lists the window's page and its document has finished loading. Runs alternate so
// that drift of the machine hits both alike.
//
//   node bench/startup/startup.mjs [--runs N] [--program PATH] [--reference PATH]
//                                  [--program-page REGEX] [--json FILE]
// Defaults: TESSARIN_BIN and MINIMAL_WEBENGINE_BIN from the environment.
import { writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { CdpSession, listTargets, poll } from '../../tests/e2e/lib/cdp.mjs';
import { Sandbox, freePort } from '../../tests/e2e/lib/program.mjs';
import { startXvfb } from '../../tests/e2e/lib/xvfb.mjs';

const { values: opt } = parseArgs({
  options: {
    runs: { type: 'string', default: '10' },
    program: { type: 'string', default: process.env.TESSARIN_BIN },
    reference: { type: 'string', default: process.env.MINIMAL_WEBENGINE_BIN },
    'program-page': { type: 'string', default: '/index\\.html(?:[?#].*)?$' },
    json: { type: 'string' },
  },
});
if (!opt.program || !opt.reference) {
  console.error('need --program (or TESSARIN_BIN) and --reference (or MINIMAL_WEBENGINE_BIN)');
  process.exit(2);
}
const runs = Number(opt.runs);

// The page shown and the settings that keep the program's main window visible, as the
// reference's window is.
const subjects = {
  reference: { bin: opt.reference, page: /^data:/ },
  program: { bin: opt.program, page: new RegExp(opt['program-page']) },
};

async function measure(xvfb, subject) {
  const sandbox = await Sandbox.create({ xvfb, settings: { minimizeOnStart: 'false' } });
  try {
    const port = await freePort();
    const t0 = performance.now();
    const proc = await sandbox.start({ bin: subject.bin, port });
    const target = await poll(
      async () => {
        if (!proc.running) throw Object.assign(new Error(`ended early\n${proc.describe()}`), { abort: true });
        return (await listTargets(port)).find((t) => t.type === 'page' && subject.page.test(t.url));
      },
      { timeoutMs: 60000, intervalMs: 5, what: `the page of ${subject.bin}` },
    );
    const page = await CdpSession.connect(target);
    await page.evaluate(
      `document.readyState === 'complete' || new Promise((r) => addEventListener('load', () => r(true), { once: true }))`,
    );
    const ms = performance.now() - t0;
    page.close();
    return ms;
  } finally {
    await sandbox.dispose();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const xvfb = await startXvfb();
try {
  // One unmeasured run each warms the page cache of the binaries and libraries.
  await measure(xvfb, subjects.reference);
  await measure(xvfb, subjects.program);
  const times = { reference: [], program: [] };
  for (let i = 0; i < runs; i++) {
    for (const name of i % 2 ? ['program', 'reference'] : ['reference', 'program']) {
      times[name].push(await measure(xvfb, subjects[name]));
    }
    console.log(`run ${i + 1}/${runs}: reference ${times.reference.at(-1).toFixed(0)} ms, program ${times.program.at(-1).toFixed(0)} ms`);
  }
  const ref = median(times.reference);
  const prog = median(times.program);
  console.log(`median start-up to loaded main page: reference ${ref.toFixed(0)} ms, program ${prog.toFixed(0)} ms`);
  console.log(`ratio program / minimal Qt WebEngine window: ${(prog / ref).toFixed(2)}`);
  if (opt.json) {
    await mkdir(path.dirname(opt.json), { recursive: true });
    await writeFile(opt.json, JSON.stringify({ runs, times, median: { reference: ref, program: prog }, ratio: prog / ref }, null, 2));
  }
} finally {
  await xvfb.stop();
}
