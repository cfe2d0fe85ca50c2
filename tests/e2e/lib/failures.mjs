// How the end-to-end tests meet failures: the text a page call rejected with, and a test whose
// failure message carries the state, output and log of the programs its file started.
import { it } from 'node:test';
import assert from 'node:assert/strict';

import { PageError } from './cdp.mjs';

// A program under test starts a Chromium; a test may start several.
const TEST_TIMEOUT_MS = 180000;

// The text a page call rejected with; fails when it resolves or rejects with anything else.
export async function rejectionText(promise, what) {
  const settled = await promise.then(
    (value) => ({ value }),
    (error) => ({ error }),
  );
  assert.ok(settled.error, `${what} resolved with ${JSON.stringify(settled.value)}`);
  assert.ok(settled.error instanceof PageError, `${what}: ${settled.error}`);
  assert.equal(settled.error.type, 'string', `${what} rejected with a ${settled.error.type}: ${settled.error.description}`);
  return settled.error.value;
}

// Every program of the sandboxes (state and output), each sandbox's log tail after them.
export async function describeSandboxes(sandboxes, logLines = 40) {
  let text = '';
  for (const sandbox of new Set(sandboxes)) {
    for (const p of sandbox.processes) text += `\n\n${p.describe()}`;
    const log = (await sandbox.readLog().catch(() => '')).split('\n').slice(-logLines).join('\n');
    text += `\n--- log of ${sandbox.dir} (tail)\n${log}`;
  }
  return text;
}

// A `test(name, [options], fn)` for `it` with the end-to-end timeout; a failure's message gets
// what `context()` answers (usually describeSandboxes of the file's programs). fn gets `t`.
export function reportingTest(context) {
  return (name, options, fn) => {
    if (typeof options === 'function') [options, fn] = [{}, options];
    it(name, { timeout: TEST_TIMEOUT_MS, ...options }, async (t) => {
      try {
        await fn(t);
      } catch (e) {
        e.message += await context();
        throw e;
      }
    });
  };
}
