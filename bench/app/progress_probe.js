// The page's progress poll while discovery probes a silent beltpack, in the real window.
//
//   progress_during_probe_us     the median get_progress round trip sent right after a
//                                get_serial_ports that has to probe a new silent port
//   progress_unchanged_list_us   the same, right after a get_serial_ports that finds the port
//                                list unchanged
//   progress_during_probe_ratio  the first over the second
//
// Each round adds a second silent simulated beltpack to the port list or takes it off again,
// so every round's first get_serial_ports probes them (about a second: a probe waits out two
// 500 ms timeouts),
// and then sends one more once the list is settled. Right after each get_serial_ports, a run
// of BATCH back-to-back get_progress calls is timed (the page's clock is coarsened to 100 us);
// the figure is the median over the rounds of the time per call. KVU_BENCH_ROUNDS sets the
// rounds (default 15).

import { figure, median, note } from './figures.js';
import { attachTestBridge, startApp, startSimulator, waitFor } from '../../tests/e2e/harness.js';

const rounds = Number(process.env.KVU_BENCH_ROUNDS ?? 15);
const BATCH = 20;

const silent = [await startSimulator({ textMode: 'silent' }), await startSimulator({ textMode: 'silent' })];
const app = await startApp({ ports: [silent[0].port] });
try {
  await attachTestBridge(app.page);
  await waitFor(() => app.logText().includes('new ports: '), { timeout: 10000, what: 'the first probe' });
  // Sends get_serial_ports, then times BATCH get_progress calls right behind it; gives the
  // milliseconds per call and waits for the port list's answer.
  const timedRun = () =>
    app.page.evaluate(
      (batch) =>
        new Promise((resolve) => {
          const ports = window.__e2e.call('get_serial_ports');
          (async () => {
            const start = performance.now();
            for (let i = 0; i < batch; i++) await window.__e2e.call('get_progress', { port: 'KVU-BENCH-NO-SUCH-PORT' });
            const perCall = (performance.now() - start) / batch;
            const answer = await ports;
            resolve({ perCall, answered: answer.ok });
          })();
        }),
      BATCH,
    );

  const probing = [];
  const unchanged = [];
  let both = false;
  let probes = 0;
  const probesDone = () => (app.logText().match(/new ports: /g) ?? []).length;
  for (let round = 0; round < rounds; round++) {
    both = !both;
    app.setPorts(both ? silent.map((s) => s.port) : [silent[0].port]);
    const before = probesDone();
    const during = await timedRun();
    // The round's probe has ended once its record is written (the page's own poll may have
    // started it a moment before ours).
    await waitFor(() => probesDone() > before, { timeout: 10000, what: 'the probe to end' });
    probes++;
    const settled = await timedRun();
    if (!during.answered || !settled.answered) throw new Error('get_serial_ports failed');
    probing.push(during.perCall);
    unchanged.push(settled.perCall);
  }
  const duringUs = median(probing) * 1000;
  const unchangedUs = median(unchanged) * 1000;
  note(`${probes} probes of a silent port; per-call times during a probe ${probing.map((v) => (v * 1000).toFixed(0)).join(' ')} us`);
  figure('progress_during_probe_us', duringUs, 'us');
  figure('progress_unchanged_list_us', unchangedUs, 'us');
  figure('progress_during_probe_ratio', duringUs / unchangedUs, 'ratio');
} finally {
  await app.close();
  for (const s of silent) await s.stop();
}
