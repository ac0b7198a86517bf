// The built page in Debian's headless Chromium, for the figures that compare against it:
// served over http by this process (module scripts with crossorigin do not load from
// file://), with the fake channel inlined ahead of the page's own scripts.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { killTree, processTree, waitGone } from './processes.js';
import { puppeteer } from './puppeteer.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

const types = { '.html': 'text/html;charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

// Serves `dist`; the start page gets the page's fake channel (the one its layout tests use,
// an empty port list to every poll) as its first script.
export function servePage(dist) {
  const fake = fs.readFileSync(path.join(here, '..', '..', 'ui', 'test', 'fakeBridge.js'), 'utf8');
  const index = fs
    .readFileSync(path.join(dist, 'index.html'), 'utf8')
    .replace('<head>', () => `<head>\n<script>${fake}</script>`);
  const server = http.createServer((request, response) => {
    const wanted = path.normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    const file = path.join(dist, wanted);
    if (wanted === '/' || wanted === '/index.html' || !file.startsWith(dist) || !fs.existsSync(file)) {
      response.writeHead(200, { 'content-type': types['.html'] }).end(index);
      return;
    }
    response.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() }),
    ),
  );
}

// Headless Chromium started on `url` with a fresh profile and a debugging port, attached.
export async function startChromium(url) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kvu-bench-chromium-'));
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--user-data-dir=${profile}`,
    '--remote-debugging-port=0',
  ];
  if (process.getuid?.() === 0) args.unshift('--no-sandbox');
  const started = Date.now();
  const child = spawn(chromiumPath, [...args, url], { stdio: ['ignore', 'ignore', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const endpoint = await new Promise((resolve, reject) => {
    let text = '';
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const found = /DevTools listening on (ws:\/\/\S+)/.exec(text);
      if (found) resolve(found[1]);
    });
    child.on('exit', (code) => reject(new Error(`chromium ended with ${code}: ${text}`)));
  });
  child.stderr.resume();
  const browser = await puppeteer.connect({ browserWSEndpoint: endpoint, defaultViewport: null });
  let page;
  for (const end = Date.now() + 30000; !page; ) {
    page = (await browser.pages()).find((p) => p.url().startsWith(url));
    if (!page && Date.now() > end) throw new Error('chromium did not open the page');
    if (!page) await new Promise((r) => setTimeout(r, 50));
  }
  return {
    process: child,
    started,
    browser,
    page,
    async close() {
      await browser.disconnect().catch(() => {});
      const tree = processTree(child.pid);
      killTree(child.pid);
      await exited;
      await waitGone(tree);
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
    },
  };
}
