// The benchmarks' process accounting: a tree's CPU counts every process below the root, a
// grandchild that burns CPU included, and the breakdown sums threads of one name per process.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';

import { threadBreakdown, treeCpu, treeDelta, treeMemory, treePids } from './procs.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a grandchild burning CPU counts in its tree', async () => {
  // sh -> sh -> sh running a busy loop: the root and the middle one wait (the trailing `:` keeps
  // the middle shell from handing its process to the last command).
  const root = spawn('sh', ['-c', 'sh -c \'sh -c "while :; do :; done"; :\' & wait'], { stdio: 'ignore', detached: true });
  try {
    let pids = [];
    const deadline = Date.now() + 20000;
    while (pids.length < 3 && Date.now() < deadline) {
      await sleep(20);
      pids = treePids(root.pid);
    }
    assert.ok(pids.length >= 3, `the tree of ${root.pid} holds its children: ${pids}`);
    assert.equal(pids[0], root.pid);
    const before = treeCpu(root.pid);
    assert.ok(!treePids(pids.at(-1)).includes(root.pid), 'a tree goes down from its root, never up');
    let burnt = 0;
    while (burnt < 0.2 && Date.now() < deadline) {
      await sleep(50);
      burnt = treeDelta(before, treeCpu(root.pid));
    }
    assert.ok(burnt >= 0.2, `the busy grandchild's CPU is counted: ${burnt} s`);
    const upper = pids.slice(0, 2);
    const now = treeCpu(root.pid);
    const waiting = upper.reduce((sum, p) => sum + now.get(p) - before.get(p), 0);
    assert.ok(waiting < burnt / 2, `the waiting shells used little (${waiting} s): the figure came from the grandchild`);
    const m = treeMemory(root.pid, {});
    assert.ok(m.pss > 0 && m.held > 0 && m.held <= m.pss, `memory of the tree: ${JSON.stringify(m)}`);
  } finally {
    process.kill(-root.pid, 'SIGKILL');
  }
});

test('the breakdown sums threads of one name (or one numbered pool) in one process and sorts by time', () => {
  const before = new Map([
    ['renderer:10', new Map([['Compositor/11', 1], ['ThreadPoolForeg/12', 0.5], ['ThreadPoolForeg/13', 0.5]])],
    ['gpu:20', new Map([['VizCompositorTh/21', 2], ['llvmpipe-0/22', 1], ['llvmpipe-1/23', 1]])],
  ]);
  const after = new Map([
    ['renderer:10', new Map([['Compositor/11', 1.5], ['ThreadPoolForeg/12', 1], ['ThreadPoolForeg/13', 1.25], ['ThreadPoolForeg/14', 0.25]])],
    ['gpu:20', new Map([['VizCompositorTh/21', 2.25], ['llvmpipe-0/22', 1.5], ['llvmpipe-1/23', 1.25]])],
  ]);
  const { processes, threads } = threadBreakdown(before, after);
  assert.deepEqual(processes, [
    { name: 'renderer:10', seconds: 2 },
    { name: 'gpu:20', seconds: 1 },
  ]);
  assert.deepEqual(threads, [
    { process: 'renderer:10', thread: 'ThreadPoolForeg', count: 3, seconds: 1.5 },
    { process: 'gpu:20', thread: 'llvmpipe-*', count: 2, seconds: 0.75 },
    { process: 'renderer:10', thread: 'Compositor', count: 1, seconds: 0.5 },
    { process: 'gpu:20', thread: 'VizCompositorTh', count: 1, seconds: 0.25 },
  ]);
});
