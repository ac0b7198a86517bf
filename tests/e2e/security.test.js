// What script in the page can reach, tried as an attacker who runs script there would: files,
// other local servers, other documents and other windows. The page reaches nothing but its
// own origin and the bridge.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { APP_ORIGIN, attachTestBridge, pageSession, screenshot, startApp, waitFor } from './harness.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A local server that records every request it gets; the page must never reach it.
function startTrap() {
  const seen = [];
  const server = http.createServer((request, response) => {
    seen.push(request.url);
    response.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain' });
    response.end('reached');
  });
  server.on('upgrade', (request, socket) => {
    seen.push(request.url);
    socket.destroy();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        seen,
        close: () => new Promise((done) => server.close(done)),
      }),
    );
  });
}

// Runs in the page: what an XHR of `url` gives, as text, or 'refused'.
function xhrInPage(url) {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open('GET', url);
    request.onload = () => resolve(`loaded ${request.status}: ${request.responseText.slice(0, 80)}`);
    request.onerror = () => resolve('refused');
    try {
      request.send();
    } catch {
      resolve('refused');
    }
  });
}

function fetchInPage(url, mode) {
  return fetch(url, mode ? { mode } : {}).then(
    async (response) => `loaded ${response.status} ${response.type}: ${(await response.text()).slice(0, 80)}`,
    () => 'refused',
  );
}

describe('what script in the page can reach', () => {
  let app;
  let trap;

  before(async () => {
    trap = await startTrap();
    app = await startApp();
  });
  after(async () => {
    await app?.close();
    await trap?.close();
  });

  // A row that got away leaves the window elsewhere; the next row starts at home again.
  afterEach(async () => {
    if (!app.page.url().startsWith(APP_ORIGIN)) {
      await app.page.goto(`${APP_ORIGIN}/index.html`).catch(() => {});
    }
  });

  const requests = [
    ['XHR of a file', xhrInPage, 'file:///etc/hostname'],
    ['fetch of a file', fetchInPage, 'file:///etc/hostname'],
    ['XHR of a folder', xhrInPage, 'file:///etc/'],
    ['fetch of a folder', fetchInPage, 'file:///etc/'],
  ];
  for (const [what, attempt, url] of requests) {
    test(`${what} is refused`, async () => {
      assert.equal(await app.page.evaluate(attempt, url), 'refused');
    });
  }

  const local = [
    ['XHR', xhrInPage],
    ['fetch', fetchInPage],
    ['fetch without CORS', fetchInPage, 'no-cors'],
  ];
  for (const [what, attempt, mode] of local) {
    test(`${what} of a local http server is refused and the server sees nothing`, async () => {
      const url = `${trap.url}/${what.replace(/ /g, '-')}`;
      const before = trap.seen.length;
      assert.equal(await app.page.evaluate(attempt, url, mode), 'refused');
      await sleep(200);
      assert.deepEqual(trap.seen.slice(before), []);
    });
  }

  test('an image, a web socket or a beacon to a local server never reaches it', async () => {
    const before = trap.seen.length;
    await app.page.evaluate((base) => {
      const image = new Image();
      image.src = `${base}/image`;
      document.body.append(image);
      new WebSocket(`${base.replace('http', 'ws')}/socket`).onerror = () => {};
      navigator.sendBeacon(`${base}/beacon`, 'x');
    }, trap.url);
    await sleep(1000);
    assert.deepEqual(trap.seen.slice(before), []);
  });

  // Chromium itself refuses a data: page for the top frame; the row keeps it so.
  const navigations = [
    ['about:blank', () => (location.href = 'about:blank')],
    ['about:blank through a link', () => {
      const link = document.createElement('a');
      link.href = 'about:blank#x';
      document.body.append(link);
      link.click();
    }],
    ['a data: page', () => (location.href = 'data:text/html,<p>elsewhere</p>')],
  ];
  for (const [what, navigate] of navigations) {
    test(`the page cannot navigate to ${what}: it is back at its origin`, async () => {
      await app.page.evaluate(navigate).catch(() => {});
      await sleep(700);
      const drawn = await waitFor(
        () =>
          app.page
            .evaluate(() => document.readyState === 'complete' && document.getElementById('root')?.childElementCount > 0)
            .catch(() => false),
        { timeout: 5000, what: 'the application page again' },
      ).catch(() => false);
      assert.equal(app.page.url(), `${APP_ORIGIN}/index.html`);
      assert.equal(await app.page.evaluate(() => location.origin), APP_ORIGIN);
      assert.equal(drawn, true);
    });
  }

  // A frame that loaded would hold a document of another origin, or, for about:blank, one
  // from which the file would be read.
  const frames = [
    ['file:///etc/hostname'],
    ['about:blank'],
    ['about:srcdoc'],
    ['data:text/html,<script>parent.postMessage("framed", "*")</script>'],
  ];
  for (const [source] of frames) {
    test(`a frame of ${source.slice(0, 20)} loads nothing and reads nothing`, async () => {
      const result = await app.page.evaluate(async (src) => {
        const messages = [];
        addEventListener('message', (event) => messages.push(String(event.data)));
        const frame = document.createElement('iframe');
        frame.src = src;
        document.body.append(frame);
        await new Promise((resolve) => setTimeout(resolve, 700));
        let read = 'no access';
        try {
          const inner = frame.contentWindow;
          read = await new inner.Promise((resolve) => {
            const request = new inner.XMLHttpRequest();
            request.open('GET', 'file:///etc/hostname');
            request.onload = () => resolve(`read: ${request.responseText}`);
            request.onerror = () => resolve('refused');
            request.send();
          });
        } catch {
          // A frame of another origin: nothing to run script in.
        }
        frame.remove();
        return { messages, read, origin: location.origin };
      }, source);
      assert.deepEqual(result.messages, []);
      assert.doesNotMatch(result.read, /^read:/);
      assert.equal(result.origin, APP_ORIGIN);
      const foreign = app.page.frames().filter((frame) => frame.url() && !frame.url().startsWith(APP_ORIGIN));
      for (const frame of foreign) {
        const text = await frame.evaluate(() => document.body?.innerText ?? '').catch(() => '');
        assert.equal(text, '', `the frame at ${frame.url()} shows ${text}`);
      }
    });
  }

  test('a reload still works and starts the page afresh at its origin', async () => {
    await app.page.evaluate(() => (window.__mark = 'old document'));
    await app.page.evaluate(() => location.reload());
    await waitFor(
      () =>
        app.page
          .evaluate(() => document.readyState === 'complete' && window.__mark === undefined && location.origin)
          .catch(() => false),
      { what: 'the reloaded page' },
    );
    assert.equal(await app.page.evaluate(() => location.origin), APP_ORIGIN);
  });

  test("standard error carries none of the engine's start-up information", () => {
    assert.doesNotMatch(app.stderr(), /qt\.webenginecontext|GL Type|Init Parameters/);
  });

  test('the page still draws itself, and fs reads inside the scope still work', async () => {
    const drawn = await waitFor(
      () =>
        app.page.evaluate(() => {
          const sheets = [...document.styleSheets].filter((sheet) => sheet.href?.endsWith('.css'));
          return document.getElementById('root').childElementCount > 0 && sheets.length === 1 && sheets[0].cssRules.length > 0;
        }),
      { what: 'the page to draw itself' },
    );
    assert.equal(drawn, true);
    await screenshot(app.page, 'security-after-attempts');
    const bridge = await attachTestBridge(app.page);
    fs.writeFileSync(path.join(app.files.resources, 'inside.txt'), 'inside the scope');
    const inside = await bridge.call('fs:read_text_file', { path: path.join(app.files.resources, 'inside.txt') });
    assert.deepEqual([inside.ok, inside.value], [true, 'inside the scope']);
  });
});

// The client of the other tests holds a new window until it has attached to it, which stalls
// the page once the shell refuses that window; these rows use a bare session instead.
describe('window.open from the page', () => {
  test('opens no window, and what it gives reads nothing', async () => {
    const app = await startApp({ attach: false });
    let session;
    try {
      session = await pageSession(app);
      for (const url of ['about:blank', '/index.html', 'data:text/html,x', 'file:///etc/hostname']) {
        const seen = await session.evaluate(
          `(async () => {
            const opened = window.open(${JSON.stringify(url)});
            await new Promise((resolve) => setTimeout(resolve, 500));
            let read = 'nothing';
            try {
              read = await new Promise((resolve) => {
                const request = new opened.XMLHttpRequest();
                request.open('GET', 'file:///etc/hostname');
                request.onload = () => resolve('read ' + request.responseText);
                request.onerror = () => resolve('refused');
                request.send();
              });
            } catch {}
            return { closed: opened === null || opened.closed, read };
          })()`,
          { userGesture: true },
        );
        assert.equal(seen.closed, true, url);
        assert.doesNotMatch(seen.read, /^read/, url);
      }
      const pages = (await session.targets()).filter((t) => t.type === 'page').map((t) => t.url);
      assert.deepEqual(pages, [`${APP_ORIGIN}/index.html`]);
      assert.equal(await session.evaluate('location.origin'), APP_ORIGIN);
    } finally {
      session?.close();
      await app.close();
    }
  });
});
