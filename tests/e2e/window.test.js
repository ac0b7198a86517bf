// The window as the X server sees it: its title, type, buttons, stacking, state, size limits
// and place, for the configured settings and for settings changed through the test host.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { describe, test } from 'node:test';

import { APP_ORIGIN, startApp, virtualDisplay, waitFor } from './harness.js';

const x11 = async (program, args) =>
  execFileSync(program, args, { env: { ...process.env, DISPLAY: await virtualDisplay() }, encoding: 'utf8' });

// The top-level window titled `title` that is bigger than Qt's 1 x 1 leader window, or null.
async function findWindow(title) {
  const tree = await x11('xwininfo', ['-root', '-children']);
  for (const line of tree.split('\n')) {
    const found = /^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
    if (found && found[2] === title && !(found[3] === '1' && found[4] === '1')) return found[1];
  }
  return null;
}

// What the window tells the X server about itself.
async function readWindow(id) {
  const props = await x11('xprop', ['-id', id, '_MOTIF_WM_HINTS', '_NET_WM_STATE', 'WM_NORMAL_HINTS', '_NET_WM_WINDOW_TYPE']);
  const info = await x11('xwininfo', ['-id', id]);
  const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  const atoms = (name) => (new RegExp(`${name}\\(ATOM\\) = (.*)`).exec(props)?.[1].split(', ') ?? []);
  const motif = /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)/.exec(props)?.[1].split(', ').map(Number);
  const size = (kind) => {
    const found = new RegExp(`program specified ${kind} size: (\\d+) by (\\d+)`).exec(props);
    return found ? [Number(found[1]), Number(found[2])] : null;
  };
  // Motif hints: flags (1: functions given, 2: decorations given), functions, decorations.
  const functions = motif && motif[0] & 1 ? motif[1] : 1;
  return {
    geometry: [number('Absolute upper-left X'), number('Absolute upper-left Y'), number('Width'), number('Height')],
    viewable: /Map State: IsViewable/.test(info),
    type: atoms('_NET_WM_WINDOW_TYPE'),
    state: atoms('_NET_WM_STATE').filter((atom) => atom !== '_NET_WM_STATE_STAYS_ON_TOP'),
    buttons: {
      minimize: functions === 1 || (functions & 8) !== 0,
      maximize: functions === 1 || (functions & 16) !== 0,
      close: functions === 1 || (functions & 32) !== 0,
    },
    decorated: !(motif && motif[0] & 2 && motif[2] === 0),
    min: size('minimum'),
    max: size('maximum'),
  };
}

const allButtons = { minimize: true, maximize: true, close: true };
const rows = [
  {
    what: 'the configured window: 800 x 600, every button, framed, placed by the system',
    settings: [],
    title: 'Kelvantor Firmware Updater',
    expected: {
      geometry: [0, 0, 800, 600],
      viewable: true,
      type: ['_NET_WM_WINDOW_TYPE_NORMAL'],
      state: [],
      buttons: allButtons,
      decorated: true,
      min: null,
      max: null,
    },
  },
  {
    what: 'no minimize, maximize or close button, on top, off the task bar, placed, with limits',
    settings: [
      'title=Changed', 'minimizable=false', 'maximizable=false', 'closable=false', 'always_on_top=true',
      'skip_taskbar=true', 'x=40', 'y=30', 'min_width=500', 'min_height=400', 'max_width=1000', 'max_height=900',
    ],
    title: 'Changed',
    expected: {
      geometry: [40, 30, 800, 600],
      viewable: true,
      type: ['_NET_WM_WINDOW_TYPE_UTILITY', '_NET_WM_WINDOW_TYPE_NORMAL'],
      state: ['_NET_WM_STATE_ABOVE'],
      buttons: { minimize: false, maximize: false, close: false },
      decorated: true,
      min: [500, 400],
      max: [1000, 900],
    },
  },
  {
    what: 'frameless, at the bottom, fixed in size, centred',
    settings: ['decorations=false', 'always_on_bottom=true', 'resizable=false', 'centered=true', 'inner_width=640'],
    title: 'Kelvantor Firmware Updater',
    expected: {
      geometry: [(1280 - 640) / 2, (1024 - 600) / 2, 640, 600],
      viewable: true,
      type: ['_KDE_NET_WM_WINDOW_TYPE_OVERRIDE', '_NET_WM_WINDOW_TYPE_NORMAL'],
      state: ['_NET_WM_STATE_BELOW'],
      decorated: false,
      min: [640, 600],
      max: [640, 600],
    },
  },
  // Without a window manager the X server only shows the state asked for, not the new size.
  {
    what: 'full screen',
    settings: ['fullscreen=true'],
    title: 'Kelvantor Firmware Updater',
    expected: { state: ['_NET_WM_STATE_FULLSCREEN'] },
  },
  {
    what: 'maximized',
    settings: ['maximized=true'],
    title: 'Kelvantor Firmware Updater',
    expected: { state: ['_NET_WM_STATE_MAXIMIZED_VERT', '_NET_WM_STATE_MAXIMIZED_HORZ'] },
  },
];

describe('the window follows its settings', () => {
  for (const { what, settings, title, expected } of rows) {
    test(what, async () => {
      const app = await startApp({ attach: false, extraArgs: settings.flatMap((s) => ['--window', s]) });
      try {
        const id = await waitFor(
          async () => {
            if (app.process.exitCode !== null) throw new Error(`the host ended: ${app.stderr()}`);
            const found = await findWindow(title);
            return found && (await readWindow(found)).viewable && found;
          },
          { timeout: 30000, interval: 200, what: `the window "${title}"` },
        );
        // A moment for the state that Qt sets after mapping.
        await new Promise((resolve) => setTimeout(resolve, 300));
        const seen = await readWindow(id);
        const picked = Object.fromEntries(Object.keys(expected).map((key) => [key, seen[key]]));
        if (picked.state) picked.state = [...picked.state].sort();
        assert.deepEqual(picked, { ...expected, ...(expected.state && { state: [...expected.state].sort() }) });
      } finally {
        await app.close();
      }
    });
  }

  test('a window set to be hidden is never shown', async () => {
    const app = await startApp({ attach: false, extraArgs: ['--window', 'visible=false', '--window', 'title=Hidden'] });
    try {
      // The page loads all the same.
      await waitFor(
        async () => {
          const targets = await fetch(`http://127.0.0.1:${app.debugPort}/json/list`)
            .then((response) => response.json())
            .catch(() => []);
          return targets.some((target) => target.type === 'page' && target.url.startsWith(APP_ORIGIN));
        },
        { timeout: 30000, interval: 200, what: 'the page' },
      );
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const id = await findWindow('Hidden');
      assert.equal(id === null ? false : (await readWindow(id)).viewable, false);
      assert.equal(app.process.exitCode, null);
    } finally {
      await app.close();
    }
  });
});
