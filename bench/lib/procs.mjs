// What a program costs the machine, read from /proc: the process tree of a program (its own
// process and every web engine process below it), each process's and each thread's CPU seconds
// (user + system), and the tree's memory (Pss and the part of it the program holds).
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

// /proc's time unit (clock ticks per second).
export const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
const MiB = 1024 * 1024;

// The fields of a /proc stat line after the command name (which may hold spaces and brackets):
// f[0] is the state, f[1] the parent, f[11] and f[12] user and system time in ticks.
function statFields(text) {
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// user + system seconds of one process (all its threads, ended ones included), and its parent;
// null once it has ended.
export function procStat(pid) {
  try {
    const f = statFields(readFileSync(`/proc/${pid}/stat`, 'utf8'));
    return { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / TICK };
  } catch {
    return null;
  }
}

// Every process there is now: pid -> {ppid, cpu}.
function processTable() {
  const stats = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = procStat(Number(name));
    if (s) stats.set(Number(name), s);
  }
  return stats;
}

// `root` and every process below it, now.
export function treePids(root) {
  const children = new Map();
  for (const [pid, s] of processTable()) {
    if (!children.has(s.ppid)) children.set(s.ppid, []);
    children.get(s.ppid).push(pid);
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    const p = todo.pop();
    out.push(p);
    todo.push(...(children.get(p) ?? []));
  }
  return out;
}

// CPU seconds of `root` and every process below it, by pid (processes that ended before the
// call are not counted: the windows measured here start after the tree has settled).
export function treeCpu(root) {
  const out = new Map();
  for (const pid of treePids(root)) {
    const s = procStat(pid);
    if (s) out.set(pid, s.cpu);
  }
  return out;
}

// The CPU seconds a tree used between two treeCpu snapshots (a process new since the first
// counts whole).
export const treeDelta = (before, after) => [...after].reduce((sum, [pid, cpu]) => sum + cpu - (before.get(pid) ?? 0), 0);

// CPU seconds of each thread of one process, by "name/tid" (the name is the thread's comm, as
// the engine names its threads: VizCompositorTh, Chrome_ChildIOThread, ...).
export function threadCpu(pid) {
  const out = new Map();
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {} // the process has ended
  for (const tid of tids) {
    try {
      const all = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = all.slice(all.indexOf('(') + 1, all.lastIndexOf(')'));
      const f = statFields(all);
      out.set(`${name}/${tid}`, (Number(f[11]) + Number(f[12])) / TICK);
    } catch {}
  }
  return out;
}

// What a process of the tree is: its --type for the engine's helpers (with the utility
// sub-type), undefined for the program itself. A renderer is forked from the zygote and keeps
// the zygote's command line: a zygote's child is called a renderer.
function commandType(pid) {
  const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  const type = cmd.find((a) => a.startsWith('--type='))?.slice(7);
  const sub = cmd.find((a) => a.startsWith('--utility-sub-type='))?.slice(19).replace(/^.*\./, '');
  return { exe: path.basename(cmd[0]), type: type && sub ? `${type}:${sub}` : type };
}
function processType(pid) {
  const { exe, type } = commandType(pid);
  if (type === 'zygote') {
    const parent = procStat(pid)?.ppid;
    if (parent && commandType(parent).type === 'zygote') return { exe, type: 'renderer' };
  }
  return { exe, type };
}

// A process's name and, for the engine's helpers, its kind: "QtWebEngineProcess[renderer]".
export function processName(pid) {
  try {
    const { exe, type } = processType(pid);
    return exe + (type ? `[${type}]` : '');
  } catch {
    return String(pid);
  }
}

// Every thread of a tree: "process name:pid" -> "thread name/tid" -> CPU seconds. A process's
// main thread (tid = pid, named after the process) is called "main".
export function treeThreads(root) {
  const out = new Map();
  for (const pid of treePids(root)) {
    const threads = new Map([...threadCpu(pid)].map(([k, v]) => [k.endsWith(`/${pid}`) ? `main/${pid}` : k, v]));
    out.set(`${processName(pid)}:${pid}`, threads);
  }
  return out;
}

// Where a tree's CPU went between two treeThreads snapshots: by process ({name, seconds}) and
// by thread, threads of one name in one process summed ({process, thread, count, seconds}; a
// pool's numbered threads count as one name), largest first.
export function threadBreakdown(before, after) {
  const processes = [];
  const threads = [];
  for (const [proc, ts] of after) {
    const was = before.get(proc) ?? new Map();
    let sum = 0;
    const byName = new Map();
    for (const [key, cpu] of ts) {
      const d = cpu - (was.get(key) ?? 0);
      sum += d;
      // Numbered threads of one pool (llvmpipe-0, llvmpipe-1, ...) under one name.
      const name = key.slice(0, key.lastIndexOf('/')).replace(/-\d+$/, '-*');
      const b = byName.get(name) ?? { count: 0, seconds: 0 };
      b.count += 1;
      b.seconds += d;
      byName.set(name, b);
    }
    processes.push({ name: proc, seconds: sum });
    for (const [thread, b] of byName) threads.push({ process: proc, thread, ...b });
  }
  processes.sort((a, b) => b.seconds - a.seconds);
  threads.sort((a, b) => b.seconds - a.seconds);
  return { processes, threads };
}

// Resident bytes of a process and every descendant of it, three ways: `rss`, the sum of each
// process's VmRSS, counts a page once per process that maps it (shared memory between the
// program and its web engine processes is counted in each); `pss`, the sum of each process's
// proportional set size (/proc/<pid>/smaps_rollup), counts a page once, split among the processes
// that map it, including processes of other programs that map the same library files (its
// growth moves when they start or end); `held`, the part of `pss` that is anonymous memory and
// shared memory (Pss_Anon + Pss_Shmem): what the program holds, each page once, without the
// library and program files whose pages are shared with everyone. `parts`, when given, collects
// each process's {rss, pss, held (and its two parts, anon and shmem), cpu} by its kind (the
// program, or its web engine process's kind and pid: "renderer:1234").
export function treeMemory(pid, parts = null) {
  const total = { rss: 0, pss: 0, held: 0 };
  for (const p of treePids(pid)) {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${p}/status`, 'utf8'));
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kB = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? NaN) * 1024;
      const st = statFields(readFileSync(`/proc/${p}/stat`, 'utf8'));
      if (!m) continue; // a zombie
      // CPU seconds (user + system), for where the time goes.
      const own = { rss: Number(m[1]) * 1024, pss: kB('Pss'), held: kB('Pss_Anon') + kB('Pss_Shmem'), anon: kB('Pss_Anon'), shmem: kB('Pss_Shmem'), cpu: (Number(st[11]) + Number(st[12])) / TICK };
      total.rss += own.rss;
      total.pss += own.pss;
      total.held += own.held;
      if (parts) {
        const kind = p === pid ? 'program' : `${processType(p).type ?? '?'}:${p}`;
        parts[kind] = own;
      }
    } catch {
      // gone
    }
  }
  return total;
}

// Bytes as MiB with one decimal.
export const mib = (bytes) => Math.round((bytes / MiB) * 10) / 10;

// The load average over 1, 5 and 15 minutes, as uptime prints it.
export const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
