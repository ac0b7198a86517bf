// Starts the application's test host on a virtual display with the web engine's remote
// debugging port, and attaches a DevTools-protocol client to its page.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.KVU_BUILD_DIR ?? path.join(here, '..', '..', 'build', 'dev');
export const hostPath = path.join(buildDir, 'tests', 'host', 'kvu_test_host');
export const simulatorPath = path.join(buildDir, 'tests', 'support', 'kvu_beltpack_sim');
export const outputDir = path.join(buildDir, 'e2e-output');

export const APP_ORIGIN = 'kelvantor://app';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(check, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One Xvfb for the whole run; its display number comes back on a pipe.
let display;
export async function virtualDisplay() {
  if (display) return display;
  if (process.env.KVU_E2E_DISPLAY) return (display = process.env.KVU_E2E_DISPLAY);
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  xvfb.unref();
  process.on('exit', () => xvfb.kill());
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  xvfb.stdio[3].destroy();
  return (display = `:${number}`);
}

// The environment of a windowed program on the virtual display, with its data in `home`.
export async function windowEnvironment(home, debugPort) {
  const env = {
    ...process.env,
    DISPLAY: await virtualDisplay(),
    QT_QPA_PLATFORM: 'xcb',
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    // No GPU here: without this the engine logs command-buffer errors.
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --disable-background-networking',
  };
  if (debugPort) env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${debugPort}`;
  // The engine's sandbox cannot run as root; a normal user keeps it.
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  return env;
}

// An upgrade file of `size` bytes whose 36-byte header claims the rest as the image.
export function writeUpgradeFile(file, size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 7 + 3) & 0xff;
  bytes.writeUInt32LE(size - 36, 8);
  for (let i = 12; i < 36; i++) bytes[i] = 0xa0 + i;
  fs.writeFileSync(file, bytes);
  return file;
}

// A simulated beltpack on a pseudo-terminal; `options` become the simulator's flags.
export async function startSimulator(options = {}) {
  const args = [];
  for (const [key, value] of Object.entries(options)) {
    args.push(`--${key.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`, String(value));
  }
  const child = spawn(simulatorPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const line = text.split('\n')[0];
      if (text.includes('\n')) resolve(line.trim());
    });
    child.on('exit', (code) => reject(new Error(`simulator ended with ${code}`)));
  });
  return {
    port,
    process: child,
    // Everything the simulator printed so far: the path, "hung up", the summary at its end.
    output: () => text,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.on('exit', () => resolve());
        child.kill('SIGTERM');
      }),
  };
}

// The test host with its files in a fresh folder. `ports`: ttys to present as beltpacks.
export async function startApp({ ports = [], dialogAnswer = null, extraArgs = [], attach = true } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvu-e2e-'));
  const files = {
    ports: path.join(dir, 'ports'),
    dialog: path.join(dir, 'dialog'),
    opened: path.join(dir, 'opened'),
    logDir: path.join(dir, 'logs'),
    resources: path.join(dir, 'resources'),
  };
  fs.mkdirSync(files.resources);
  fs.writeFileSync(files.ports, ports.map((p) => `${p}\n`).join(''));
  if (dialogAnswer !== null) fs.writeFileSync(files.dialog, `${dialogAnswer}\n`);
  const debugPort = await freePort();
  const env = await windowEnvironment(dir, debugPort);
  const args = [
    '--ports-file', files.ports,
    '--dialog-file', files.dialog,
    '--opened-file', files.opened,
    '--log-dir', files.logDir,
    '--resource-dir', files.resources,
    ...extraArgs,
  ];
  const started = Date.now();
  const child = spawn(hostPath, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const app = {
    dir,
    files,
    debugPort,
    process: child,
    started,
    exited,
    stdout: () => stdout,
    stderr: () => stderr,
    setPorts: (list) => fs.writeFileSync(files.ports, list.map((p) => `${p}\n`).join('')),
    setDialogAnswer: (answer) =>
      answer === null ? fs.rmSync(files.dialog, { force: true }) : fs.writeFileSync(files.dialog, `${answer}\n`),
    opened: () => (fs.existsSync(files.opened) ? fs.readFileSync(files.opened, 'utf8').split('\n').filter(Boolean) : []),
    logText: (name = 'Kelvantor-Firmware-Updater.log') => {
      const file = path.join(files.logDir, name);
      return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    },
    async close() {
      if (app.browser) await app.browser.disconnect().catch(() => {});
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  if (!attach) return app;

  try {
    // The endpoint comes up a moment after the process; the first calls are retried.
    app.browser = await waitFor(
      async () => {
        if (child.exitCode !== null) throw new Error(`the host ended early: ${stderr}`);
        return puppeteer.connect({ browserURL: `http://127.0.0.1:${debugPort}`, defaultViewport: null }).catch(() => null);
      },
      { timeout: 30000, interval: 200, what: 'the remote debugging endpoint' },
    );
    app.page = await waitFor(
      async () => (await app.browser.pages()).find((p) => p.url().startsWith(APP_ORIGIN)),
      { timeout: 30000, interval: 100, what: 'the application page' },
    );
    await waitFor(() => app.page.evaluate(() => document.readyState === 'complete').catch(() => false), {
      what: 'the page to load',
    });
  } catch (failure) {
    await app.close();
    throw failure;
  }
  return app;
}

// A bridge client of the test's own inside the page. It takes the channel's transport over
// from the page's client, so only tests of the bridge itself use it.
export async function attachTestBridge(page) {
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        // eslint-disable-next-line no-undef
        new QWebChannel(qt.webChannelTransport, (channel) => {
          const bridge = channel.objects.bridge;
          const pending = new Map();
          const events = [];
          let next = 1;
          bridge.message.connect((text) => {
            const message = JSON.parse(text);
            if ('event' in message) return events.push(message);
            const waiter = pending.get(message.id);
            pending.delete(message.id);
            if (waiter) waiter(message);
          });
          window.__e2e = {
            events,
            raw: (text) => bridge.post(text),
            call: (command, args = {}) =>
              new Promise((done) => {
                const id = next++;
                pending.set(id, done);
                bridge.post(JSON.stringify({ id, command, args }));
              }),
          };
          resolve();
        });
      }),
  );
  return {
    call: (command, args) => page.evaluate((c, a) => window.__e2e.call(c, a), command, args),
    events: () => page.evaluate(() => window.__e2e.events),
  };
}

// A bare DevTools session on the application page, for what the client of `startApp` would
// change: that client holds every new target until it has attached to it, and a window the
// shell refuses would then hold the page. Start the app with `attach: false` for it.
export async function pageSession(app) {
  const list = await waitFor(
    async () => {
      const targets = await fetch(`http://127.0.0.1:${app.debugPort}/json/list`)
        .then((response) => response.json())
        .catch(() => null);
      return targets?.find((t) => t.type === 'page' && t.url.startsWith(APP_ORIGIN)) && targets;
    },
    { timeout: 30000, interval: 200, what: 'the application page' },
  );
  const target = list.find((t) => t.type === 'page' && t.url.startsWith(APP_ORIGIN));
  const socket = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  let next = 0;
  const pending = new Map();
  socket.on('message', (data) => {
    const message = JSON.parse(data);
    pending.get(message.id)?.(message);
    pending.delete(message.id);
  });
  const send = (method, params) =>
    new Promise((resolve) => {
      const id = ++next;
      pending.set(id, resolve);
      socket.send(JSON.stringify({ id, method, params }));
    });
  return {
    targets: () => fetch(`http://127.0.0.1:${app.debugPort}/json/list`).then((response) => response.json()),
    async evaluate(expression, { userGesture = false } = {}) {
      const answer = await send('Runtime.evaluate', { expression, userGesture, awaitPromise: true, returnByValue: true });
      if (answer.result?.exceptionDetails) throw new Error(answer.result.exceptionDetails.text);
      return answer.result?.result?.value;
    },
    close: () => socket.close(),
  };
}

export async function screenshot(page, name) {
  fs.mkdirSync(outputDir, { recursive: true });
  const file = path.join(outputDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// The longest round trip of a `Runtime.evaluate` of `1+1` in the page while `work` runs: how
// long the window let the debugger wait. Gives { longest, rounds, value } once `work` ends.
export async function longestRoundTrip(page, work) {
  const session = await page.target().createCDPSession();
  let finished = false;
  const running = Promise.resolve(work).finally(() => (finished = true));
  let longest = 0;
  let rounds = 0;
  try {
    while (!finished) {
      const start = Date.now();
      await session.send('Runtime.evaluate', { expression: '1+1', returnByValue: true });
      longest = Math.max(longest, Date.now() - start);
      rounds++;
    }
    return { longest, rounds, value: await running };
  } finally {
    await session.detach().catch(() => {});
  }
}
