// A test file's rig and the tests on it: the rig (startRig) starts before the file's tests and
// closes after them; each test runs in browser contexts of its own, closed when it ends.
import { it, before, after } from 'node:test';

import { startRig } from './pages.mjs';

const TIMEOUT = { timeout: 120000 };

// The file's rig: an object that the file's `before` hook fills in with what
// startRig(extraSettings) answers ({signaling, ui, browser, close}) and its `after` hook closes.
export function fileRig(extraSettings = {}) {
  const rig = {};
  before(async () => {
    Object.assign(rig, await startRig(extraSettings));
  });
  after(async () => {
    await rig.close?.();
  });
  return rig;
}

// A `test(name, fn, {clock})` for `it`: fn(ctx, members) gets a fresh browser context (in virtual
// time when `clock`, by default the one given here) and a list for the roomMembers it makes.
// Afterwards the context and the members are closed and the signaling knobs lifted.
// `test.since` is where the signaling journal stood when the running test began.
export function contextTests(rig, { clock: clockByDefault = true } = {}) {
  const test = (name, fn, { clock = clockByDefault } = {}) =>
    it(name, TIMEOUT, async () => {
      test.since = rig.signaling.journal.last;
      const ctx = await rig.browser.context({ clock });
      const members = [];
      try {
        await fn(ctx, members);
      } finally {
        await ctx.close();
        await Promise.all(members.map((m) => m.close()));
        rig.signaling.knobs.reset();
      }
    });
  test.since = 0;
  return test;
}

// A `test(name, fn)` for `it` with a context for each end: fn({hostCtx, viewerCtx, closers}).
// The host's context runs in real time, the viewer's in virtual time when `viewerClock`. What
// the test pushes on `closers` runs afterwards, the latest first, before the contexts close.
export function hostViewerTests(rig, { viewerClock = false } = {}) {
  return (name, fn) =>
    it(name, TIMEOUT, async () => {
      const hostCtx = await rig.browser.context();
      const viewerCtx = await rig.browser.context({ clock: viewerClock });
      const closers = [];
      try {
        await fn({ hostCtx, viewerCtx, closers });
      } finally {
        for (const c of closers.reverse()) await c();
        await viewerCtx.close();
        await hostCtx.close();
      }
    });
}
