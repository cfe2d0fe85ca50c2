// The pages' bounded HTTP request against the local signaling service over real loopback sockets,
// its bound in virtual time: an answer has to be complete within the bound, a request that runs
// out of it is aborted, and no timer outlives a request whichever way it ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { startSignaling } from '../../tools/signaling/server.mjs';
import { FetchTimeoutError, fetchWithTimeout } from '../../ui/timed-fetch.js';
import { virtualTime } from './lib/virtual-time.mjs';

const BOUND_MS = 3000;
// Real time the loopback answer (or the cut) may take to show.
const WAIT_MS = 5000;

// Settles `promise` or fails after WAIT_MS of real time, so that a request that never ends fails
// the test instead of holding it.
function settled(promise, what) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: still pending after ${WAIT_MS} ms`)), WAIT_MS);
  });
  return Promise.race([promise.then((value) => ({ value }), (error) => ({ error })), expiry]).finally(() => clearTimeout(timer));
}

// [what, health knob, reader, time moved on, outcome: {status, body} | error class]
const cases = [
  ['a complete answer', null, undefined, 0, { status: 200, body: '{"ok":true}' }],
  ['an error status with its body', { status: 503 }, undefined, 0, { status: 503, body: '{"error":"HTTP 503"}' }],
  ['a head that never comes', { delayMs: 60000 }, undefined, BOUND_MS, FetchTimeoutError],
  ['a body that stops before its last byte', { stall: true }, undefined, BOUND_MS, FetchTimeoutError],
  ['a stalled body nobody reads', { stall: true }, () => null, 0, { status: 200, body: null }],
  ['a dropped connection', { destroy: true }, undefined, 0, TypeError],
];

test('a request ends within its bound, read and all, and leaves no timer behind', async (t) => {
  const svc = await startSignaling();
  t.after(() => svc.close());
  for (const [what, knob, read, wait, outcome] of cases) {
    const since = svc.journal.last;
    svc.knobs.setHttp('health', knob);
    const vt = virtualTime();
    const request = fetchWithTimeout(`${svc.base}/health`, {}, BOUND_MS, { timers: vt.timers, read });
    if (wait > 0) {
      // The request is out and its answer (if any) in: only the bound can end it now.
      if (knob.stall) await svc.journal.waitFor({ kind: 'http', endpoint: 'health', stalled: true }, { since, timeoutMs: WAIT_MS });
      vt.advance(wait - 1);
      assert.equal(vt.pendingTimers(), 1, `${what}: the bound ran out early`);
      vt.advance(1);
    }
    const got = await settled(request, what);
    if (typeof outcome === 'function') {
      assert.ok(got.error instanceof outcome, `${what}: ${got.error ?? JSON.stringify(got.value)}`);
      if (outcome === FetchTimeoutError) assert.equal(got.error.message, '3 秒内没有收到完整响应');
    } else {
      assert.equal(got.error, undefined, `${what}: ${got.error}`);
      assert.deepEqual({ status: got.value.status, ok: got.value.ok, body: got.value.body }, { ...outcome, ok: outcome.status === 200 }, what);
      assert.match(got.value.headers.get('content-type'), /^application\/json/, what);
    }
    assert.equal(vt.pendingTimers(), 0, `${what}: the timer outlived the request`);
    // What was held open is let go: the service sees its caller leave.
    if (knob?.stall || knob?.delayMs) {
      await svc.journal.waitFor({ kind: 'http-cut', endpoint: 'health' }, { since, timeoutMs: WAIT_MS });
    }
    svc.knobs.setHttp('health', null);
  }
});
