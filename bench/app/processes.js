// What /proc says about a process and everything it started: the tree through the parent
// links of /proc/*/stat, proportional memory from smaps_rollup and CPU ticks from stat.

import fs from 'node:fs';

// Clock ticks per second of /proc/PID/stat's time fields; 100 on every Linux build in use.
export const CLOCK_TICKS = 100;

// The fields of /proc/PID/stat after the command name, which may hold spaces and parentheses.
function statFields(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

function readOrNull(read) {
  try {
    return read();
  } catch {
    return null; // the process ended meanwhile
  }
}

// `root` and all its descendants that are alive now, parents before their children.
export function processTree(root) {
  return [...treeParents(root).keys()];
}

// Every process of the tree with its parent.
function treeParents(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const fields = readOrNull(() => statFields(name));
    if (!fields) continue;
    const parent = Number(fields[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const parents = new Map();
  const queue = [[root, null]];
  while (queue.length) {
    const [pid, parent] = queue.shift();
    if (!fs.existsSync(`/proc/${pid}`)) continue;
    parents.set(pid, parent);
    queue.push(...(children.get(pid) ?? []).map((child) => [child, pid]));
  }
  return parents;
}

// The kind of every process of the tree. A zygote's children are the renderers and helpers it
// forked; they keep its command line, so they are named after it.
export function treeKinds(root) {
  const kinds = new Map();
  for (const [pid, parent] of treeParents(root)) {
    const own = processKind(pid);
    const parentKind = parent === null ? '' : kinds.get(parent);
    kinds.set(pid, parentKind?.endsWith(' zygote') && own === parentKind ? `${own} child` : own);
  }
  return kinds;
}

// Pss of one process in KiB, or null when it has gone.
export function pssKib(pid) {
  return readOrNull(() => {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return Number(/^Pss:\s+(\d+) kB/m.exec(text)[1]);
  });
}

// What kind of process it is: the program's name and Chromium's --type= switch, if any
// (Chromium rewrites its helpers' command lines into one string, so both forms are read).
export function processKind(pid) {
  return (
    readOrNull(() => {
      const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      const type = /--type=(\S+)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
      return type ? `${name} ${type[1].replace(/\0.*$/, '')}` : name;
    }) ?? '?'
  );
}

// The largest holders of Pss in one process, by mapped file or kind of anonymous memory.
export function pssByMapping(pid, count = 8) {
  const sums = new Map();
  let current = null;
  const text = readOrNull(() => fs.readFileSync(`/proc/${pid}/smaps`, 'utf8')) ?? '';
  for (const line of text.split('\n')) {
    const header = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (header) {
      current = header[1] || '[anonymous]';
      continue;
    }
    const pss = /^Pss:\s+(\d+) kB/.exec(line);
    if (pss && current) sums.set(current, (sums.get(current) ?? 0) + Number(pss[1]));
  }
  return [...sums.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, count)
    .map(([mapping, kib]) => ({ mapping, kib }));
}

// The summed Pss of the tree, with one entry per process for a breakdown.
export function treePss(root) {
  const parts = [...treeKinds(root)]
    .map(([pid, kind]) => ({ pid, kind, kib: pssKib(pid) }))
    .filter((p) => p.kib !== null);
  return { kib: parts.reduce((sum, p) => sum + p.kib, 0), parts };
}

// CPU ticks per process of the tree: its own utime + stime and those of the children it
// has reaped (cutime + cstime), so that a helper that ends meanwhile still counts.
export function treeTicks(root) {
  const ticks = new Map();
  for (const [pid, kind] of treeKinds(root)) {
    const fields = readOrNull(() => statFields(pid));
    if (!fields) continue;
    // After the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
    const own = Number(fields[11]) + Number(fields[12]);
    const reaped = Number(fields[13]) + Number(fields[14]);
    ticks.set(pid, { own, reaped, kind });
  }
  return ticks;
}

// CPU seconds the tree used between two treeTicks() samples. A process present only in the
// later sample counts whole; one that ended is counted in its parent's reaped time.
export function cpuSecondsBetween(before, after) {
  let ticks = 0;
  const byKind = new Map();
  for (const [pid, now] of after) {
    const then = before.get(pid) ?? { own: 0, reaped: 0 };
    const used = now.own - then.own + (now.reaped - then.reaped);
    ticks += used;
    byKind.set(now.kind, (byKind.get(now.kind) ?? 0) + used / CLOCK_TICKS);
  }
  return { seconds: ticks / CLOCK_TICKS, byKind };
}

// Ends `root` and every descendant at once, so that no helper outlives the measurement.
export function killTree(root) {
  for (const pid of processTree(root)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// Waits until none of `pids` is alive any more.
export async function waitGone(pids, timeout = 10000) {
  for (const end = Date.now() + timeout; pids.some((pid) => fs.existsSync(`/proc/${pid}`)); ) {
    if (Date.now() > end) throw new Error(`processes ${pids.join(' ')} did not end`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// CPU ticks of each live thread of one process, by thread name (utime + stime).
export function threadTicks(pid) {
  const ticks = new Map();
  for (const tid of readOrNull(() => fs.readdirSync(`/proc/${pid}/task`)) ?? []) {
    const sample = readOrNull(() => {
      const text = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
      const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
      return { name, ticks: Number(fields[11]) + Number(fields[12]) };
    });
    if (sample) ticks.set(tid, sample);
  }
  return ticks;
}

// CPU seconds by thread name between two threadTicks() samples, largest first.
export function threadSecondsBetween(before, after) {
  const byName = new Map();
  for (const [tid, now] of after) {
    const used = now.ticks - (before.get(tid)?.ticks ?? 0);
    byName.set(now.name, (byName.get(now.name) ?? 0) + used / CLOCK_TICKS);
  }
  return [...byName].sort((a, b) => b[1] - a[1]);
}

// Processes outside `tree` that map `file`: Pss splits a shared page among all its mappers,
// so these make the tree's figure smaller than it would be alone.
export function otherMappers(file, tree) {
  const inTree = new Set(tree);
  const others = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || inTree.has(Number(name))) continue;
    const maps = readOrNull(() => fs.readFileSync(`/proc/${name}/maps`, 'utf8'));
    if (maps?.includes(file)) others.push(Number(name));
  }
  return others;
}

// The memory of the tree as if no process outside it shared any of its pages: its distinct
// resident physical pages, found through /proc/PID/pagemap (page frame numbers need root).
// Summed Pss gives the same when the tree runs alone; with other programs on the machine
// mapping the same libraries it drops, this does not. Null when frame numbers are hidden.
export function treeDistinctKib(pids) {
  const PAGE = 4096;
  const frames = new Set();
  for (const pid of pids) {
    const smaps = readOrNull(() => fs.readFileSync(`/proc/${pid}/smaps`, 'utf8'));
    if (smaps === null) continue;
    let fd;
    try {
      fd = fs.openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue;
    }
    try {
      let range = null;
      for (const line of smaps.split('\n')) {
        const header = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (header) {
          range = [BigInt(`0x${header[1]}`), BigInt(`0x${header[2]}`)];
          continue;
        }
        const rss = /^Rss:\s+(\d+) kB/.exec(line);
        if (!rss || !range || rss[1] === '0') continue;
        const first = Number(range[0] / BigInt(PAGE));
        const count = Number((range[1] - range[0]) / BigInt(PAGE));
        const entries = Buffer.alloc(count * 8);
        const read = readOrNull(() => fs.readSync(fd, entries, 0, entries.length, first * 8)) ?? 0;
        for (let i = 0; i + 8 <= read; i += 8) {
          const entry = entries.readBigUInt64LE(i);
          if (!(entry >> 63n)) continue; // not present
          const frame = entry & ((1n << 55n) - 1n);
          if (frame === 0n) return null; // frame numbers hidden from this user
          frames.add(frame);
        }
      }
    } finally {
      fs.closeSync(fd);
    }
  }
  return (frames.size * PAGE) / 1024;
}
