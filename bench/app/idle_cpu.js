// The application's CPU while it watches eight upgrades, driven through its real page.
//
//   node idle_cpu.js [stalled|paced]
//
//   stalled (default): every beltpack falls silent after its second data frame, so each
//       upgrade waits for an answer (the core's upgrade timeout is a minute) and nothing
//       moves on the wire: what is measured is the window watching, the polls and their log
//       records. Figures app_idle_cpu_seconds, app_idle_cpu_wall_seconds, app_idle_cpu_share.
//   paced: the beltpacks answer at 9600 baud and the file is large enough that no upgrade
//       ends within the window, so the upgrade workers' wire work counts too. Figures
//       app_upgrading_cpu_seconds, app_upgrading_cpu_wall_seconds, app_upgrading_cpu_share.
//
// Eight simulated beltpacks are listed; the page chooses the upgrade file (the test host's
// scripted dialog answers it), ticks all eight rows and presses "Update", so eight progress
// polls run. CPU is that of the host and all its web-engine processes over the window, as a
// share of one core. The figure is refused when a poll has ended by the window's end.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { figure, note, sleep } from './figures.js';
import { APP_ORIGIN, startApp, startSimulator, waitFor, writeUpgradeFile } from '../../tests/e2e/harness.js';
import {
  cpuSecondsBetween,
  killTree,
  processTree,
  threadSecondsBetween,
  threadTicks,
  treeTicks,
  waitGone,
} from './processes.js';
import { puppeteer } from './puppeteer.js';

const mode = process.argv[2] ?? 'stalled';
const modes = {
  stalled: { prefix: 'app_idle_cpu', simulator: { fallSilentAfterFrame: 2 } },
  paced: { prefix: 'app_upgrading_cpu', simulator: { baud: 9600 } },
};
if (!modes[mode]) throw new Error(`unknown mode ${mode}: stalled or paced`);
const { prefix } = modes[mode];

const BELTPACKS = 8;
// About 270 s of wire time at 9600 baud, far beyond the window.
const FILE_BYTES = 256 * 1024;
// Together with the settling time well inside the core's one-minute wait for an answer.
const WINDOW_MS = Number(process.env.KVU_BENCH_WINDOW_MS ?? 30000);
// Lets the start-up of the upgrades (wake, identification, start frame) pass first.
const SETTLE_MS = 3000;

const simulators = [];
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvu-bench-cpu-'));
let app;
try {
  for (let i = 0; i < BELTPACKS; i++) {
    simulators.push(await startSimulator({ id: String(52000 + i), ...modes[mode].simulator }));
  }
  const file = writeUpgradeFile(path.join(dir, 'firmware.bxf'), FILE_BYTES);
  app = await startApp({ ports: simulators.map((s) => s.port), dialogAnswer: file });
  const { page } = app;

  await waitFor(() => page.evaluate((n) => document.querySelectorAll('.portRow').length === n, BELTPACKS), {
    timeout: 60000,
    what: `${BELTPACKS} beltpacks listed`,
  });
  await page.click('.fileButton');
  await waitFor(() => page.evaluate((f) => document.querySelector('.filePath')?.textContent === f, file), {
    what: 'the chosen file shown',
  });
  for (const box of await page.$$('.portRow input[type=checkbox]')) await box.click();
  await page.click('.upgradeButton button');
  const rings = () => page.evaluate(() => document.querySelectorAll('.CircularProgressbar').length);
  await waitFor(async () => (await rings()) === BELTPACKS, { what: `${BELTPACKS} progress rings` });
  await sleep(SETTLE_MS);

  // No DevTools client during the window: a user's window has none.
  const endpoint = app.browser.wsEndpoint();
  await app.browser.disconnect();
  const pid = app.process.pid;
  const before = treeTicks(pid);
  const threadsBefore = new Map(processTree(pid).map((p) => [p, threadTicks(p)]));
  const startedAt = process.hrtime.bigint();
  await sleep(WINDOW_MS);
  const after = treeTicks(pid);
  const threads = [...threadsBefore].map(([p, then]) => ({
    kind: after.get(p)?.kind ?? '?',
    threads: threadSecondsBetween(then, threadTicks(p)),
  }));
  const wallSeconds = Number(process.hrtime.bigint() - startedAt) / 1e9;

  app.browser = await puppeteer.connect({ browserWSEndpoint: endpoint, defaultViewport: null });
  const again = (await app.browser.pages()).find((p) => p.url().startsWith(APP_ORIGIN));
  const progress = await again.evaluate(() =>
    [...document.querySelectorAll('.CircularProgressbar-text')].map((t) => t.textContent),
  );
  if (progress.length !== BELTPACKS) throw new Error(`only ${progress.length} polls still running: ${progress}`);
  if (mode === 'paced' && progress.every((p) => p === '0%')) throw new Error('no upgrade made progress');

  const used = cpuSecondsBetween(before, after);
  const kinds = [...used.byKind].map(([kind, s]) => `${kind} ${s.toFixed(2)} s`).join(', ');
  note(`progress at the end ${progress.join(' ')}; CPU by process: ${kinds}`);
  for (const { kind, threads: used } of threads) {
    const busy = used.filter(([, s]) => s >= 0.02).map(([name, s]) => `${name} ${s.toFixed(2)} s`);
    if (busy.length) note(`threads of ${kind}: ${busy.join(', ')}`);
  }
  figure(`${prefix}_seconds`, used.seconds, 's');
  figure(`${prefix}_wall_seconds`, wallSeconds, 's');
  figure(`${prefix}_share`, used.seconds / wallSeconds, 'share');
} finally {
  if (app) {
    const tree = processTree(app.process.pid);
    killTree(app.process.pid);
    await app.close();
    await waitGone(tree);
  }
  for (const simulator of simulators) await simulator.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
