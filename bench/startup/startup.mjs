#!/usr/bin/env node
// Start-up time of the program as a ratio to the smallest Qt WebEngine program showing an
// empty page (bench/startup/minimal_webengine.cpp), both measured the same way in the same run on
// the same Xvfb: from spawn until the window's document has finished loading, and for the program
// until its main window is ready (every page of the shell set up: the inline about page has
// its version line). Both ends are taken by the page itself. Both start Chromium with the same
// flags and the same kind of profile (Qt's default one, off the record), each in a fresh sandbox
// after one unmeasured start that warms the system's file cache. The reference's page draws no
// text, so opening the page fonts is counted against the program. Runs rotate so that drift of
// the machine hits every subject alike. Each run also notes when the page was listed and when the
// navigation to it started (the page's performance.timeOrigin), so the difference can be placed
// in the native start or in the page's load.
//
// The start of a Chromium window on a shared machine is noisy, and the noise comes in bursts: a
// start that lands in one takes 1.5-2x as long, whatever the program (the reference alone ranged
// 200-550 ms in one run, the extra time spread over every phase of its start rather than one
// wait), and starts done one after another tend to land in the same burst. So the figure is the
// median of the per-run ratios (each subject's start divided by the reference's start of the same
// rotation, the two done back to back), given with its interquartile range; the ratio of the
// medians is printed beside it, and so is each subject's spread. A difference between two
// subjects that is smaller than these ranges is not shown by one run.
//
// Second figure: the silent update check must not delay the window. The program runs against
// the local service standing in for its signaling and update site, once answering
// /update.json at once and once only after 10 s; the ratio of the two start-up times (the
// reference being the run that answers at once) should be 1.
//
//   node bench/startup/startup.mjs [--runs N] [--program PATH] [--reference PATH]
//                                  [--compare PATH] [--program-page REGEX] [--json FILE]
// --compare adds another build of the program (say, the one before a change) to the same
// rotation, so that before and after are measured under the same load.
// Defaults: TESSARIN_BIN and MINIMAL_WEBENGINE_BIN from the environment.
import { writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { performance } from 'node:perf_hooks';

import { CdpSession, listTargets, poll } from '../../tests/e2e/lib/cdp.mjs';
import { startSignaling } from '../../tools/signaling/server.mjs';
import { Sandbox, freePort } from '../../tests/e2e/lib/program.mjs';
import { startXvfb } from '../../tests/e2e/lib/xvfb.mjs';

const { values: opt } = parseArgs({
  options: {
    runs: { type: 'string', default: '20' },
    program: { type: 'string', default: process.env.TESSARIN_BIN },
    reference: { type: 'string', default: process.env.MINIMAL_WEBENGINE_BIN },
    compare: { type: 'string' },
    'program-page': { type: 'string', default: '/index\\.html(?:[?#].*)?$' },
    json: { type: 'string' },
  },
});
if (!opt.program || !opt.reference) {
  console.error('need --program (or TESSARIN_BIN) and --reference (or MINIMAL_WEBENGINE_BIN)');
  process.exit(2);
}
const runs = Number(opt.runs);
// Wall-clock milliseconds with the resolution of performance.now(), comparable with a page's
// performance.timeOrigin + performance.now().
const wallNow = () => performance.timeOrigin + performance.now();

// The page shown and the settings that keep the program's main window visible, as the
// reference's window is.
// The program's main window is ready when the shell has set up its pages.
const READY = `typeof window.gotoPage === 'function' && typeof window.__uiRefreshRecent === 'function' &&
  (document.getElementById('aboutVersion')?.textContent ?? '') !== '版本 读取中…'`;
// The default build signals to and checks for updates at this site; each service started
// here takes its place through Chromium's host mapping.
const BUILT_SITE = '127.0.0.1:8787';
// The program hands Chromium its default flags, the flag it always adds and what
// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS says (after "--webEngineArgs" on Qt's command line); the
// reference gets the same flags on its command line, so that both browsers start alike.
const PROGRAM_FLAGS = '--disable-http2 --disable-quic --auto-select-screen-capture-source';
const mapping = (service) => `--host-resolver-rules=MAP ${BUILT_SITE} 127.0.0.1:${service.port}`;
const mapped = (service) => ({ WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS: `"${mapping(service)}"` });
const MANIFEST = JSON.stringify({ version: '99.0.0', notes: 'bench' });
const prompt = await startSignaling({ port: 0, update: { body: MANIFEST } });
const slow = await startSignaling({ port: 0, update: { body: MANIFEST, delayMs: 10000 } });
const subjects = {
  reference: { bin: opt.reference, page: /^data:/, args: ['--webEngineArgs', ...PROGRAM_FLAGS.split(' '), mapping(prompt)] },
  program: { bin: opt.program, page: new RegExp(opt['program-page']), ready: READY, env: mapped(prompt) },
  slowUpdate: { bin: opt.program, page: new RegExp(opt['program-page']), ready: READY, env: mapped(slow) },
};
if (opt.compare) subjects.compare = { ...subjects.program, bin: opt.compare };

// {ms: spawn to loaded (ready for the program), listed: spawn to the page being listed,
// loaded: spawn to the document's load event, navigated: spawn to the start of the navigation
// that loads the document (what comes before it is the native start, what comes after the page)}. The end of the load and the moment of readiness
// are taken in the page (its clock is the wall clock, as performance.timeOrigin here), not when a
// DevTools poll happens to see them, so neither side pays the latency of the polling.
async function measure(xvfb, subject) {
  const sandbox = await Sandbox.create({ xvfb, settings: { minimizeOnStart: 'false' }, env: subject.env });
  try {
    const port = await freePort();
    const t0 = wallNow();
    const proc = await sandbox.start({ bin: subject.bin, port, args: subject.args });
    const target = await poll(
      async () => {
        if (!proc.running) throw Object.assign(new Error(`ended early\n${proc.describe()}`), { abort: true });
        return (await listTargets(port)).find((t) => t.type === 'page' && subject.page.test(t.url));
      },
      { timeoutMs: 60000, intervalMs: 5, what: `the page of ${subject.bin}` },
    );
    const listed = wallNow() - t0;
    const page = await CdpSession.connect(target);
    const [loadedAt, navigationStart] = await evaluateInLoadedDocument(page,
      `new Promise((resolve) => {
        const end = () => [performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventEnd, performance.timeOrigin];
        if (document.readyState === 'complete' && performance.getEntriesByType('navigation')[0]?.loadEventEnd > 0) return resolve(end());
        addEventListener('load', () => setTimeout(() => resolve(end())), { once: true });
      })`,
    );
    const loaded = loadedAt - t0;
    let ms = loaded;
    if (subject.ready) {
      const readyAt = await evaluateInLoadedDocument(page,
        `new Promise((resolve) => {
          const ready = () => ${subject.ready};
          if (ready()) return resolve(performance.timeOrigin + performance.now());
          const watch = new MutationObserver(() => {
            if (!ready()) return;
            watch.disconnect();
            resolve(performance.timeOrigin + performance.now());
          });
          watch.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
        })`,
      );
      // Ready before the load event still counts from the load event: the window is ready once both hold.
      ms = Math.max(loaded, readyAt - t0);
    }
    page.close();
    return { ms, listed, loaded, navigated: navigationStart - t0 };
  } finally {
    await sandbox.dispose();
  }
}

// A page listed early may still swap its first empty document for the one it loads; what was
// asked of the empty one is then asked again of the new one.
async function evaluateInLoadedDocument(page, expression) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await page.evaluate(expression);
    } catch (e) {
      if (attempt >= 5 || !/context was destroyed|Cannot find context/i.test(String(e?.message))) throw e;
    }
  }
}

// The value below which a share `f` of the values lie, by linear interpolation.
const quantile = (xs, f) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (s.length - 1) * f;
  const lo = Math.floor(at);
  return lo + 1 < s.length ? s[lo] + (s[lo + 1] - s[lo]) * (at - lo) : s[lo];
};
const median = (xs) => quantile(xs, 0.5);
const spread = (xs, digits = 0) => `${median(xs).toFixed(digits)} (IQR ${quantile(xs, 0.25).toFixed(digits)}-${quantile(xs, 0.75).toFixed(digits)})`;

const xvfb = await startXvfb();
try {
  // One unmeasured run each warms the page cache of the binaries and libraries.
  await measure(xvfb, subjects.reference);
  await measure(xvfb, subjects.program);
  if (subjects.compare) await measure(xvfb, subjects.compare);
  const names = Object.keys(subjects);
  const times = Object.fromEntries(names.map((n) => [n, []]));
  const listed = Object.fromEntries(names.map((n) => [n, []]));
  const loaded = Object.fromEntries(names.map((n) => [n, []]));
  const navigated = Object.fromEntries(names.map((n) => [n, []]));
  for (let i = 0; i < runs; i++) {
    // Rotate the order so that no subject always runs first.
    const order = names.slice(i % names.length).concat(names.slice(0, i % names.length));
    for (const name of order) {
      const r = await measure(xvfb, subjects[name]);
      times[name].push(r.ms);
      listed[name].push(r.listed);
      loaded[name].push(r.loaded);
      navigated[name].push(r.navigated);
    }
    console.log(`run ${i + 1}/${runs}: ${names.map((n) => `${n} ${times[n].at(-1).toFixed(0)} ms (page listed at ${listed[n].at(-1).toFixed(0)})`).join(', ')}`);
  }
  const perRun = (a, b) => times[a].map((t, i) => t / times[b][i]);
  const med = Object.fromEntries(names.map((n) => [n, median(times[n])]));
  const medListed = Object.fromEntries(names.map((n) => [n, median(listed[n])]));
  const medLoaded = Object.fromEntries(names.map((n) => [n, median(loaded[n])]));
  const ratios = { program: perRun('program', 'reference'), slowUpdate: perRun('slowUpdate', 'program') };
  if (subjects.compare) ratios.compare = perRun('compare', 'reference');
  const ratio = median(ratios.program);
  const updateRatio = median(ratios.slowUpdate);
  for (const n of names) {
    const page = times[n].map((t, i) => t - navigated[n][i]);
    console.log(`${n}: ready after ${spread(times[n])} ms; navigation started at ${median(navigated[n]).toFixed(0)}, page listed at ${medListed[n].toFixed(0)}, loaded at ${medLoaded[n].toFixed(0)} ms (medians); navigation start to ready ${spread(page)} ms`);
  }
  console.log(`ratio program / minimal Qt WebEngine window: ${spread(ratios.program, 2)} per run; ratio of the medians ${(med.program / med.reference).toFixed(2)}`);
  if (subjects.compare) {
    console.log(`ratio compared build / minimal Qt WebEngine window: ${spread(ratios.compare, 2)} per run; ratio of the medians ${(med.compare / med.reference).toFixed(2)}`);
    console.log(`program / compared build: ${spread(perRun('program', 'compare'), 2)} per run`);
  }
  console.log(`ratio update site answering after 10 s / at once: ${spread(ratios.slowUpdate, 2)} per run; ratio of the medians ${(med.slowUpdate / med.program).toFixed(2)} (${med.slowUpdate.toFixed(0)} vs ${med.program.toFixed(0)} ms)`);
  if (opt.json) {
    await mkdir(path.dirname(opt.json), { recursive: true });
    await writeFile(opt.json, JSON.stringify({ runs, times, listed, loaded, navigated, median: med, medianListed: medListed, medianLoaded: medLoaded, perRunRatios: ratios, ratio, updateRatio }, null, 2));
  }
} finally {
  await xvfb.stop();
  await prompt.close();
  await slow.close();
}
