// How the process ends when its window closes while work is still going on, and how a reload
// cuts the old document off: in the real window, as the application runs it.

import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import { attachTestBridge, startApp, startSimulator, waitFor, writeUpgradeFile } from './harness.js';

// What the test host writes on standard error when a destructor or exit handler runs that
// must not: each would pull an object from under a thread that is still going.
const TEARDOWN_MARKERS = /kvu_test_host: (the desktop was destroyed|exit-time destructors ran|exit handlers ran)/;
// What a sanitizer build writes when it finds a fault.
const SANITIZER_REPORT = /AddressSanitizer|LeakSanitizer|runtime error:/;

// Closes the window from inside the page and gives the exit and how long it took.
async function closeWindow(app, beforeClose = () => {}, ...args) {
  const closing = Date.now();
  await app.page.evaluate(beforeClose, ...args).catch(() => {});
  await app.page.evaluate(() => window.close()).catch(() => {});
  const exit = await app.exited;
  return { ...exit, ms: Date.now() - closing };
}

function assertCleanEnd(app, exit) {
  assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, app.stderr());
  assert.doesNotMatch(app.stderr(), TEARDOWN_MARKERS);
  assert.doesNotMatch(app.stderr(), SANITIZER_REPORT);
}

describe('closing the window', () => {
  test('while a probe reads a port that never stops sending, the process ends at once with 0', async () => {
    const chatty = await startSimulator({ textMode: 'chatter' });
    const app = await startApp({ ports: [chatty.port] });
    try {
      // The page's first poll finds the port and probes it; the probe reads until its bounds,
      // seconds from now.
      await waitFor(() => app.logText().includes('found ports: '), { what: 'the probe to begin' });
      const exit = await closeWindow(app);
      assertCleanEnd(app, exit);
      assert.ok(!app.logText().includes('new ports: '), 'the probe was still running at the close');
      assert.ok(exit.ms < 3000, `the close took ${exit.ms} ms`);
    } finally {
      await app.close();
      await chatty.stop();
    }
  });

  test('while upgrades run and calls are in flight, it ends with 0 and runs no exit-time destructor', async () => {
    const beltpacks = [await startSimulator({ id: '1', baud: 9600 }), await startSimulator({ id: '2', baud: 9600 })];
    const silent = await startSimulator({ textMode: 'silent' });
    const app = await startApp({ ports: beltpacks.map((b) => b.port) });
    try {
      const bridge = await attachTestBridge(app.page);
      const image = writeUpgradeFile(path.join(app.dir, 'image.bxf'), 64 * 1024);
      const ports = beltpacks.map((b) => b.port);
      // Only ports of the last port list are upgraded.
      await bridge.call('get_serial_ports', {});
      await bridge.call('start_upgrade', { ports, fwFilePath: image });
      await waitFor(
        async () => (await Promise.all(ports.map((port) => bridge.call('get_progress', { port })))).every((a) => a.value > 0),
        { timeout: 30000, what: 'both upgrades to report progress' },
      );
      // A new silent port keeps the discovery thread probing while the window goes.
      app.setPorts([...ports, silent.port]);
      const exit = await closeWindow(app, (ports) => {
        for (let i = 0; i < 200; i++) {
          const port = ports[i % ports.length];
          window.__e2e.raw(JSON.stringify({ id: 10000 + i, command: 'get_progress', args: { port } }));
          window.__e2e.raw(JSON.stringify({ id: 20000 + i, command: 'clear_progress', args: { port: 'COM99' } }));
          window.__e2e.raw(JSON.stringify({ id: 30000 + i, command: 'get_serial_ports', args: {} }));
          window.__e2e.raw(JSON.stringify({ id: 40000 + i, command: 'stop_upgrade', args: { port: 'COM99' } }));
          window.__e2e.raw(JSON.stringify({ id: 50000 + i, command: 'start_upgrade', args: { ports: [], fwFilePath: '/x' } }));
        }
      }, ports);
      assertCleanEnd(app, exit);
      assert.ok(!app.logText().includes('Upgrade Complete'), 'the upgrades were still running at the close');
    } finally {
      await app.close();
      for (const b of [...beltpacks, silent]) await b.stop();
    }
  });
});

describe('a reload', () => {
  test('withholds the answer of a call of the old page that comes after it', async () => {
    const chatty = await startSimulator({ textMode: 'chatter' });
    const app = await startApp();
    try {
      await attachTestBridge(app.page);
      // Found new by this call (or a poll of the page's just before it), the port keeps
      // discovery probing for seconds.
      app.setPorts([chatty.port]);
      const oldId = 987654321;
      await app.page.evaluate((id) => window.__e2e.raw(JSON.stringify({ id, command: 'get_serial_ports', args: {} })), oldId);
      await waitFor(() => app.logText().includes('found ports: '), { what: 'the probe to begin' });
      await app.page.reload();
      assert.ok(!app.logText().includes('new ports: '), 'the probe was still running at the reload');
      // Everything the bridge sends to the new document from here on.
      await app.page.evaluate(
        () =>
          new Promise((resolve) => {
            window.__seen = [];
            // eslint-disable-next-line no-undef
            new QWebChannel(qt.webChannelTransport, (channel) => {
              window.__bridge = channel.objects.bridge;
              window.__bridge.message.connect((text) => window.__seen.push(JSON.parse(text)));
              resolve();
            });
          }),
      );
      await waitFor(() => app.logText().includes('new ports: '), { timeout: 20000, what: 'the probe to end' });
      // A call made after the probe's answer was sent comes back after it: once it is here, the
      // old answer would be too.
      const later = 555;
      await app.page.evaluate(
        (id) =>
          new Promise((resolve) => {
            window.__bridge.message.connect((text) => JSON.parse(text).id === id && resolve());
            window.__bridge.post(JSON.stringify({ id, command: 'get_progress', args: { port: 'COM99' } }));
          }),
        later,
      );
      const seen = await app.page.evaluate(() => window.__seen);
      assert.ok(seen.some((m) => m.id === later && m.ok), 'the new page is answered');
      assert.deepEqual(
        seen.filter((m) => m.id === oldId),
        [],
        'no answer of the old page',
      );
    } finally {
      await app.close();
      await chatty.stop();
    }
  });
});
