// Start-up to first paint and idle memory of the application window, each against Debian's
// headless Chromium showing the same built page in the same run.
//
//   app_first_paint_ms, chromium_first_paint_ms, app_start_to_first_paint_ratio
//       wall clock from spawning the process to the page's first paint, median of the rounds
//   app_idle_pss_mib, chromium_idle_pss_mib, app_idle_memory_ratio
//       summed Pss of the process and all its descendants, the page loaded and idle
//   app_idle_unshared_mib, chromium_idle_unshared_mib, app_idle_unshared_memory_ratio
//       the same trees' distinct resident pages: what summed Pss is when nothing else on the
//       machine maps their libraries (other windows, other browsers, the X server)
//
// Rounds alternate the two programs after one unmeasured warm-up of each (disk caches).
// KVU_BENCH_ROUNDS sets the number of rounds (default 5).

import { figure, median, note, pageDir, sleep } from './figures.js';
import { startApp } from '../../tests/e2e/harness.js';
import { servePage, startChromium } from './chromium.js';
import {
  killTree,
  otherMappers,
  processTree,
  pssByMapping,
  treeDistinctKib,
  treePss,
  waitGone,
} from './processes.js';

const rounds = Number(process.env.KVU_BENCH_ROUNDS ?? 5);
// Long enough for start-up work (profile creation, first polls) to have settled.
const IDLE_MS = 5000;

// The wall-clock time of the page's first paint, once it has one.
async function firstPaintAt(page) {
  for (const end = Date.now() + 30000; ; ) {
    const at = await page
      .evaluate(() => {
        const paint = performance.getEntriesByType('paint');
        const entry = paint.find((e) => e.name === 'first-paint') ?? paint.find((e) => e.name === 'first-contentful-paint');
        return entry ? performance.timeOrigin + entry.startTime : null;
      })
      .catch(() => null);
    if (at !== null) return at;
    if (Date.now() > end) throw new Error('the page never painted');
    await sleep(50);
  }
}

// One start of a program: first paint after spawn, then Pss once idle.
async function measure(start) {
  const run = await start();
  try {
    const paintMs = (await firstPaintAt(run.page)) - run.started;
    await sleep(IDLE_MS);
    const pss = treePss(run.process.pid);
    const distinctKib = treeDistinctKib(pss.parts.map((p) => p.pid));
    // What the largest process holds, for the reader who wants to shrink it.
    const largest = pss.parts.reduce((a, b) => (b.kib > a.kib ? b : a));
    const mappings = pssByMapping(largest.pid);
    // Pss splits a shared page among all its mappers, inside the tree or not.
    const tree = pss.parts.map((p) => p.pid);
    const shared = mappings
      .filter((m) => m.mapping.startsWith('/') && m.kib >= 4096)
      .map((m) => ({ file: m.mapping, others: otherMappers(m.mapping, tree).length }))
      .filter((m) => m.others > 0);
    return { paintMs, pss, distinctKib, largest, mappings, shared };
  } finally {
    const tree = processTree(run.process.pid);
    killTree(run.process.pid);
    await run.close();
    await waitGone(tree);
  }
}

function breakdown(pss) {
  return pss.parts.map((p) => `${p.kind} ${(p.kib / 1024).toFixed(1)}`).join(', ');
}

const site = await servePage(pageDir);
const starters = {
  app: () => startApp(),
  chromium: () => startChromium(site.url),
};
const results = { app: [], chromium: [] };
try {
  for (let round = -1; round < rounds; round++) {
    for (const name of ['app', 'chromium']) {
      const result = await measure(starters[name]);
      if (round < 0) continue;
      results[name].push(result);
      note(`${name} round ${round + 1}: first paint ${result.paintMs.toFixed(0)} ms, ` +
        `Pss ${(result.pss.kib / 1024).toFixed(1)} MiB in ${result.pss.parts.length} processes (${breakdown(result.pss)}), ` +
        `${(result.distinctKib / 1024).toFixed(1)} MiB unshared` +
        result.shared.map((m) => `; ${m.others} processes outside the tree share ${m.file}`).join(''));
    }
  }
} finally {
  site.close();
}

const paint = (name) => median(results[name].map((r) => r.paintMs));
const pssMib = (name) => median(results[name].map((r) => r.pss.kib / 1024));
const mib = (kib) => (kib / 1024).toFixed(1);
for (const name of ['app', 'chromium']) {
  const values = results[name].map((r) => r.paintMs);
  note(`${name} first paint spread ${Math.min(...values).toFixed(0)}..${Math.max(...values).toFixed(0)} ms`);
  const { largest, mappings } = results[name].at(-1);
  note(`${name} largest process ${largest.kind} ${mib(largest.kib)} MiB: ` +
    mappings.map((m) => `${m.mapping} ${mib(m.kib)}`).join(', '));
}
figure('app_first_paint_ms', paint('app'), 'ms');
figure('chromium_first_paint_ms', paint('chromium'), 'ms');
figure('app_start_to_first_paint_ratio', paint('app') / paint('chromium'), 'ratio');
figure('app_idle_pss_mib', pssMib('app'), 'MiB');
figure('chromium_idle_pss_mib', pssMib('chromium'), 'MiB');
figure('app_idle_memory_ratio', pssMib('app') / pssMib('chromium'), 'ratio');
// Pss splits shared pages with whatever else runs; these count each page of the tree once.
const unsharedMib = (name) => median(results[name].map((r) => r.distinctKib / 1024));
if (results.app.every((r) => r.distinctKib !== null) && results.chromium.every((r) => r.distinctKib !== null)) {
  figure('app_idle_unshared_mib', unsharedMib('app'), 'MiB');
  figure('chromium_idle_unshared_mib', unsharedMib('chromium'), 'MiB');
  figure('app_idle_unshared_memory_ratio', unsharedMib('app') / unsharedMib('chromium'), 'ratio');
}
