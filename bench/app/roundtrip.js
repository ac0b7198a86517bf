// The round trip of a page-to-core call against a bare channel echo, in the real window.
//
//   bridge_invoke_roundtrip_us  from posting {id, "clear_progress", {port}} to its answer
//                               arriving in the page (a port with no entry: the command
//                               answers false and writes no log record)
//   channel_echo_roundtrip_us   from posting a text of the same length to the test host's echo
//                               object to the same text arriving back
//   bridge_invoke_roundtrip_ratio  the first over the second
//
// The page's clock is coarsened to 100 us outside a cross-origin isolated context, so round
// trips are timed in runs of BATCH back-to-back calls: each figure is the median over the
// runs of the time per call. The two kinds alternate run by run so that both see the same
// load on the machine. KVU_BENCH_CALLS sets the calls of each kind (default 4000).

import { figure, median, note } from './figures.js';
import { startApp } from '../../tests/e2e/harness.js';

const calls = Number(process.env.KVU_BENCH_CALLS ?? 4000);
const BATCH = 20;
const WARM_UP = 200;

const app = await startApp({ extraArgs: ['--echo-object'] });
try {
  const times = await app.page.evaluate(
    (calls, batch, warmUp) =>
      new Promise((resolve, reject) => {
        // eslint-disable-next-line no-undef
        new QWebChannel(qt.webChannelTransport, async (channel) => {
          const { bridge, echo } = channel.objects;
          if (!echo) return reject(new Error('the host has no echo object'));
          // Far above the page's own ids: its client keeps polling and its answers arrive here too.
          let nextId = 1e9;
          let waiting = null;
          bridge.message.connect((text) => {
            if (waiting && JSON.parse(text).id === waiting.id) waiting.done();
          });
          echo.message.connect((text) => {
            if (waiting && text === waiting.text) waiting.done();
          });
          const call = (command, args) => () =>
            new Promise((done) => {
              const id = nextId++;
              waiting = { id, done };
              bridge.post(JSON.stringify({ id, command, args }));
            });
          const invoke = call('clear_progress', { port: 'KVU-BENCH-NO-SUCH-PORT' });
          // A service answered on the window's thread: shows what the runtime's hop costs.
          const service = call('app:name', {});
          // The same length as the call's text, so both move the same bytes.
          const sample = JSON.stringify({ id: 1e9, command: 'clear_progress', args: { port: 'KVU-BENCH-NO-SUCH-PORT' } });
          let count = 0;
          const bounce = () =>
            new Promise((done) => {
              const text = `${count++}`.padEnd(sample.length, '.');
              waiting = { text, done };
              echo.post(text);
            });
          // Milliseconds per call over a run of `batch` calls.
          const run = async (one) => {
            const start = performance.now();
            for (let i = 0; i < batch; i++) await one();
            return (performance.now() - start) / batch;
          };
          for (let i = 0; i < warmUp; i += batch) {
            await run(invoke);
            await run(bounce);
          }
          const result = { invoke: [], echo: [], service: [] };
          for (let done = 0; done < calls; done += batch) {
            result.invoke.push(await run(invoke));
            result.echo.push(await run(bounce));
            result.service.push(await run(service));
          }
          resolve(result);
        });
      }),
    calls,
    BATCH,
    WARM_UP,
  );
  const invokeUs = median(times.invoke) * 1000;
  const echoUs = median(times.echo) * 1000;
  const spread = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const at = (q) => (sorted[Math.floor(q * (sorted.length - 1))] * 1000).toFixed(0);
    return `p10 ${at(0.1)} us, p90 ${at(0.9)} us over ${values.length} runs of ${BATCH}`;
  };
  note(`invoke ${spread(times.invoke)}; echo ${spread(times.echo)}`);
  note(`a service call (app:name, on the window's thread): median ${(median(times.service) * 1000).toFixed(0)} us, ${spread(times.service)}`);
  figure('bridge_invoke_roundtrip_us', invokeUs, 'us');
  figure('channel_echo_roundtrip_us', echoUs, 'us');
  figure('bridge_invoke_roundtrip_ratio', invokeUs / echoUs, 'ratio');
} finally {
  await app.close();
}
