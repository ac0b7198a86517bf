// The window shell in the real window: secure context, the bridge, the services and their
// grant, events, the log, and how the process starts and ends.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { APP_ORIGIN, attachTestBridge, startApp, startSimulator, waitFor, writeUpgradeFile } from './harness.js';

describe('the window and its bridge', () => {
  let app;
  let bridge;
  let beltpack;

  before(async () => {
    beltpack = await startSimulator({ id: '4711' });
    app = await startApp({ ports: [beltpack.port], dialogAnswer: '/tmp/chosen/upgrade.bxf' });
    bridge = await attachTestBridge(app.page);
  });
  after(async () => {
    await app?.close();
    await beltpack?.stop();
  });

  test('the page runs in a secure context under the application origin', async () => {
    const seen = await app.page.evaluate(() => ({ secure: window.isSecureContext, origin: location.origin }));
    assert.deepEqual(seen, { secure: true, origin: APP_ORIGIN });
    assert.equal(await app.page.title(), 'Kelvantor Firmware Updater');
  });

  test('the embedded script and style sheet load and run', async () => {
    const loaded = await waitFor(
      () =>
        app.page.evaluate(() => {
          const root = document.getElementById('root');
          const sheets = [...document.styleSheets].filter((sheet) => sheet.href?.endsWith('.css'));
          return root.childElementCount > 0 && sheets.length === 1 && sheets[0].cssRules.length > 0;
        }),
      { what: 'the page to draw itself' },
    );
    assert.equal(loaded, true);
  });

  test('commands make the round trip; unknown ones are refused by name', async () => {
    assert.deepEqual(await bridge.call('get_serial_ports'), {
      id: 1,
      ok: true,
      value: [{ id: '4711', name: beltpack.port }],
    });
    const progress = await bridge.call('get_progress', { port: 'COM99' });
    assert.deepEqual([progress.ok, progress.value], [true, 0]);
    const typo = await bridge.call('get_progres', { port: 'COM99' });
    assert.deepEqual([typo.ok, typo.error], [false, 'command get_progres not found']);
    const mistyped = await bridge.call('get_progress', { port: 7 });
    assert.equal(mistyped.ok, false);
    assert.match(mistyped.error, /port/);
  });

  test('"upgrade-fail" reaches the listener the page registered', async () => {
    const listen = await bridge.call('event:listen', { event: 'upgrade-fail' });
    assert.equal(listen.ok, true);
    const image = path.join(app.dir, 'image.bxf');
    fs.writeFileSync(image, Buffer.alloc(200, 7));
    const missing = path.join(app.dir, 'no-such-tty');
    assert.equal((await bridge.call('start_upgrade', { ports: [missing], fwFilePath: image })).ok, true);
    // The page's own client registered a listener too; each listener gets its own message.
    const ours = async () => (await bridge.events()).filter((e) => e.listener === listen.value);
    const events = await waitFor(async () => {
      const seen = await ours();
      return seen.length > 0 && seen;
    }, { what: 'the upgrade-fail event' });
    assert.deepEqual(events, [{ event: 'upgrade-fail', listener: listen.value, payload: { port: missing } }]);
  });

  test('the file dialog answers the scripted path, or null when cancelled', async () => {
    const filters = [{ name: 'QUOVIX Beltpack Firmware', extensions: ['bxf'] }];
    assert.deepEqual((await bridge.call('dialog:open', { filters })).value, '/tmp/chosen/upgrade.bxf');
    app.setDialogAnswer(null);
    const cancelled = await bridge.call('dialog:open', { filters });
    assert.deepEqual([cancelled.ok, cancelled.value], [true, null]);
    assert.ok(app.opened().includes('dialog QUOVIX Beltpack Firmware: bxf; single'));
  });

  test('the opener is asked for an https address and refuses a file: one', async () => {
    const url = 'https://www.kelvantor.com/support/request';
    assert.equal((await bridge.call('opener:open_url', { url })).ok, true);
    const refused = await bridge.call('opener:open_url', { url: 'file:///etc/passwd' });
    assert.equal(refused.ok, false);
    const system = await bridge.call('shell:open', { path: '/usr/bin/xterm' });
    assert.equal(system.ok, false);
    assert.deepEqual(app.opened().filter((line) => line.startsWith('open')), [`open_url ${url}`]);
  });

  test('file-system reads stay inside the resource folder', async () => {
    fs.writeFileSync(path.join(app.files.resources, 'notes.txt'), 'inside');
    const inside = await bridge.call('fs:read_text_file', { path: path.join(app.files.resources, 'notes.txt') });
    assert.deepEqual([inside.ok, inside.value], [true, 'inside']);
    for (const outside of [path.join(app.files.resources, '..', 'ports'), '/etc/hostname']) {
      const refused = await bridge.call('fs:read_text_file', { path: outside });
      assert.equal(refused.ok, false, outside);
    }
  });

  test('an operation without a grant is refused with its name', async () => {
    const refused = await bridge.call('window:set_title', { title: 'x' });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /window:set_title/);
  });

  test('a forwarded record lands in both log files with its target', async () => {
    const location = 'logInfo@kelvantor://app/assets/index.js:1:2';
    const forwarded = await bridge.call('log:log', { level: 3, message: 'from the page e2e', location });
    assert.equal(forwarded.ok, true);
    for (const name of ['Kelvantor Firmware Updater.log', 'Kelvantor-Firmware-Updater.log']) {
      const text = await waitFor(() => app.logText(name).includes('from the page e2e') && app.logText(name), {
        what: `the record in ${name}`,
      });
      assert.match(text, new RegExp(`\\]\\[INFO\\]\\[webview:${location.replace(/[.]/g, '\\.')}\\] from the page e2e\\n`));
    }
  });

  test('the page cannot navigate away from the application', async () => {
    await app.page.evaluate(() => {
      location.href = 'https://example.com/';
    });
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.ok(app.page.url().startsWith(APP_ORIGIN), app.page.url());
  });
});

describe('start and end of the process', () => {
  test('closing the window ends the process with 0 while two upgrades run', async () => {
    const beltpacks = [await startSimulator({ id: '1', baud: 9600 }), await startSimulator({ id: '2', baud: 9600 })];
    const app = await startApp({ ports: beltpacks.map((b) => b.port) });
    try {
      const bridge = await attachTestBridge(app.page);
      const image = writeUpgradeFile(path.join(app.dir, 'image.bxf'), 64 * 1024);
      // Only the beltpacks of the last port list are upgraded.
      assert.equal((await bridge.call('get_serial_ports')).value.length, 2);
      await bridge.call('start_upgrade', { ports: beltpacks.map((b) => b.port), fwFilePath: image });
      await waitFor(async () => {
        const values = await Promise.all(beltpacks.map((b) => bridge.call('get_progress', { port: b.port })));
        return values.every((v) => v.value > 0);
      }, { timeout: 30000, what: 'both upgrades to report progress' });
      await app.page.evaluate(() => window.close());
      const { code } = await app.exited;
      assert.equal(code, 0);
    } finally {
      await app.close();
      for (const b of beltpacks) await b.stop();
    }
  });

  for (const [what, args, report] of [
    ['a context that fails', ['--fail-context'], 'The application context failed during its creation.\n'],
    ['a log folder that cannot be made', null, /^error while running the application: the logging service failed to start: .+\n$/],
  ]) {
    test(`${what} ends the start with 101 and no window`, async () => {
      const app = await startApp({ attach: false, extraArgs: args ?? [] });
      try {
        if (!args) {
          // Started again with its log folder below a plain file.
          app.process.kill('SIGKILL');
          await app.exited;
        }
        const run = args ? app : await startApp({ attach: false, extraArgs: ['--log-dir', path.join(app.files.ports, 'logs')] });
        const { code } = await run.exited;
        assert.equal(code, 101);
        if (typeof report === 'string') assert.equal(run.stderr(), report);
        else assert.match(run.stderr(), report);
        if (run !== app) await run.close();
      } finally {
        await app.close();
      }
    });
  }
});
