// What the page can send cannot hold the window: a flood of calls, one huge message, a read of
// a FIFO. The window's responsiveness is the round trip of an evaluation over the debugging
// port while the page sends; a freeze shows as seconds, a working window as milliseconds.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { attachTestBridge, longestRoundTrip, startApp } from './harness.js';

// Generous: a freeze was 10 s and more; the window answers in a few milliseconds.
const RESPONSIVE_MS = 2000;

describe('bounds of what the page sends', () => {
  let app;
  let bridge;

  before(async () => {
    app = await startApp();
    bridge = await attachTestBridge(app.page);
  });
  after(async () => {
    await app?.close();
  });

  test('a flood of file reads keeps the window responsive; the excess is refused at once', async () => {
    const file = path.join(app.files.resources, 'block.bin');
    // The toolkit's own transport takes some 0.1 ms of the window's thread a message and
    // 12 ms a megabyte of an answer, so the flood is kept to what it alone passes in well under
    // the bound: with 64 KiB reads its answers alone (each about 230 KB as text) held the
    // window past the bound now and then on two busy cores; 16 KiB ones never came near it.
    fs.writeFileSync(file, Buffer.alloc(16 * 1024, 7));
    const count = 5000;
    const flood = app.page.evaluate(
      (count, file) =>
        new Promise((resolve) => {
          const tally = { answered: 0, ok: 0, refused: 0, other: [] };
          for (let i = 0; i < count; i++) {
            window.__e2e.call('fs:read_file', { path: file }).then((answer) => {
              if (answer.ok && answer.value.length === 16 * 1024) tally.ok++;
              else if (!answer.ok && /calls waiting for their answers/.test(answer.error)) tally.refused++;
              else if (tally.other.length < 3) tally.other.push(JSON.stringify(answer).slice(0, 200));
              if (++tally.answered === count) resolve(tally);
            });
          }
        }),
      count,
      file,
    );
    const { longest, value: tally } = await longestRoundTrip(app.page, flood);
    assert.deepEqual(tally.other, []);
    assert.equal(tally.answered, count);
    assert.ok(tally.refused > 0, `refused ${tally.refused}`);
    assert.ok(tally.ok >= 1024, `read ${tally.ok}`);
    assert.ok(longest < RESPONSIVE_MS, `the window held the debugger for ${longest} ms`);
    // Once the flood is answered, calls go through again.
    assert.equal((await bridge.call('fs:exists', { path: file })).value, true);
  });

  test('a message too long is refused unparsed with its id, and the window stays responsive', async () => {
    const answered = app.page.evaluate(
      () =>
        new Promise((resolve) => {
          window.__e2e.call('log:log', { level: 3, message: 'x'.repeat(20 * 1000 * 1000) }).then(resolve);
        }),
    );
    const { longest, value: answer } = await longestRoundTrip(app.page, answered);
    assert.equal(answer.ok, false);
    assert.equal(typeof answer.id, 'number');
    assert.match(answer.error, /message is longer than the 1048576 bytes a message may have/);
    assert.ok(longest < RESPONSIVE_MS, `the window held the debugger for ${longest} ms`);
    assert.doesNotMatch(app.logText(), /xxxxxxxxxx/);
  });

  test('a FIFO inside the scope is refused at once and holds nothing', async () => {
    const fifo = path.join(app.files.resources, 'pipe');
    execFileSync('mkfifo', [fifo]);
    const { longest, value: answer } = await longestRoundTrip(app.page, bridge.call('fs:read_file', { path: fifo }));
    assert.equal(answer.ok, false);
    assert.match(answer.error, /the path is a FIFO, not a regular file/);
    assert.ok(longest < RESPONSIVE_MS, `the window held the debugger for ${longest} ms`);
    assert.equal((await bridge.call('app:name')).ok, true);
  });

  test('a message nested too deep is refused with its id', async () => {
    const answer = await app.page.evaluate(
      () =>
        new Promise((resolve) => {
          const seen = (text) => {
            const message = JSON.parse(text);
            if (message.id === 4242) resolve(message);
          };
          // A channel of its own takes the transport over, so this comes last.
          new QWebChannel(qt.webChannelTransport, (channel) => {
            channel.objects.bridge.message.connect(seen);
            channel.objects.bridge.post(`{"id":4242,"command":"log:log","args":{"a":${'['.repeat(200)}${']'.repeat(200)}}}`);
          });
        }),
    );
    assert.equal(answer.ok, false);
    assert.match(answer.error, /deeper than 64 levels/);
  });
});
