// The upgrade page in the real window, driven as a user drives it: simulated beltpacks on
// real ttys listed by the test host, the scripted file dialog, clicks on the page's controls.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { screenshot, startApp, startSimulator, waitFor, writeUpgradeFile } from './harness.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const SUPPORT_PAGE_URL = /SUPPORT_PAGE_URL\s*=\s*"([^"]+)"/.exec(
  fs.readFileSync(path.join(here, '..', '..', 'ui', 'src', 'constants.ts'), 'utf8'),
)[1];

const NBSP = '\u00a0';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

// A record that the page forwarded, as the log writes it: level, target "webview:<location>".
const pageRecord = (level, message) => new RegExp(`\\]\\[${level}\\]\\[webview:[^\\s\\]]+\\] ${escape(message)}\\n`);
const coreRecord = (level, message) =>
  new RegExp(`\\]\\[${level}\\]\\[Kelvantor_Firmware_Updater\\] ${escape(message)}\\n`);
const offset = (text, pattern) => {
  const found = pattern.exec(text);
  assert.ok(found, `the log holds ${pattern}`);
  return found.index;
};

// Runs in every document of the page: keeps each notification text as it is shown, and
// every alert() call, so that a test sees what a person would have seen meanwhile.
function watchPage() {
  window.__notices = [];
  window.__alerts = [];
  window.alert = (message) => window.__alerts.push(String(message));
  const look = () => {
    const body = document.querySelector('.toast.show .toast-body');
    const text = body?.textContent;
    if (text && window.__notices.at(-1) !== text) window.__notices.push(text);
  };
  new MutationObserver(look).observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: ['class'],
  });
}

async function openPage(app) {
  app.dialogs = [];
  app.page.on('dialog', (dialog) => {
    app.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  await app.page.evaluateOnNewDocument(watchPage);
  await app.page.evaluate(watchPage);
}

const notices = (page) => page.evaluate(() => window.__notices);

// The rows as a person reads them: label, tick, and the ring's text while it is shown.
const rows = (page) =>
  page.$$eval('.portRow', (list) =>
    list.map((row) => ({
      label: row.querySelector('label').textContent,
      checked: row.querySelector('input[type=checkbox]').checked,
      ring: row.querySelector('.CircularProgressbar text')?.textContent ?? null,
    })),
  );
const label = (id) => `${NBSP}KVRN-BP-${id}`;
const rowOf = (list, id) => list.find((row) => row.label === label(id));

async function waitForRows(page, ids) {
  return waitFor(
    async () => {
      const list = await rows(page);
      return ids.every((id) => rowOf(list, id)) && list;
    },
    { timeout: 15000, what: `rows for ${ids.join(', ')}` },
  );
}

async function setTick(page, id, ticked) {
  for (const row of await page.$$('.portRow')) {
    const [text, checked] = await row.$eval('label', (l) => [l.textContent, l.querySelector('input').checked]);
    if (text !== label(id)) continue;
    if (checked !== ticked) await (await row.$('input[type=checkbox]')).click();
    await waitFor(async () => (rowOf(await rows(page), id)?.checked ?? !ticked) === ticked, { what: `tick of ${id}` });
    return;
  }
  throw new Error(`no row for ${id}`);
}

// Ticks exactly the rows of `ids`, whatever else is listed.
async function tickOnly(page, ids) {
  const wanted = (text) => ids.some((id) => label(id) === text);
  for (const row of await page.$$('.portRow')) {
    const [text, checked] = await row.$eval('label', (l) => [l.textContent, l.querySelector('input').checked]);
    if (checked !== wanted(text)) await (await row.$('input[type=checkbox]')).click();
  }
  await waitFor(
    async () => {
      const list = await rows(page);
      return ids.every((id) => rowOf(list, id)) && list.every((row) => row.checked === wanted(row.label));
    },
    { what: `ticks on ${ids.join(', ')} only` },
  );
}

async function chooseFile(app, file) {
  app.setDialogAnswer(file);
  await app.page.click('.fileButton');
  await waitFor(async () => (await app.page.$eval('.filePath', (s) => s.textContent)) === file, {
    what: 'the chosen file',
  });
}

const update = (page) => page.click('.upgradeButton button');

async function waitForNotice(page, text, timeout = 10000) {
  await waitFor(async () => (await notices(page)).includes(text), { timeout, what: `the notice "${text}"` });
}

const ringValue = (row) => (row?.ring == null ? null : Number.parseInt(row.ring, 10));

describe('three beltpacks, an upgrade of two, the help view', () => {
  let app;
  let beltpacks;
  const ids = ['31001', '31002', '31003'];

  before(async () => {
    // Paced, so that an upgrade lasts a few seconds and its progress can be watched; a
    // report after every frame, so that the last one says 100.
    beltpacks = await Promise.all(ids.map((id) => startSimulator({ id, baud: 38400, progressEvery: 1 })));
    app = await startApp({ ports: beltpacks.map((b) => b.port) });
    await openPage(app);
  });
  after(async () => {
    await app?.close();
    for (const b of beltpacks ?? []) await b.stop();
  });

  test('the beltpacks appear with their ids, unticked and without rings', async () => {
    const list = await waitForRows(app.page, ids);
    assert.deepEqual(
      list,
      ids.map((id) => ({ label: label(id), checked: false, ring: null })),
    );
    const heading = await app.page.$eval('.portSelector > span', (s) => s.textContent);
    assert.equal(heading, 'Detected Beltpacks (3/8):');
    assert.equal(await app.page.$eval('.filePath', (s) => s.textContent), 'No file selected');
  });

  test('two ticked beltpacks are upgraded: their rings rise, then go away', async () => {
    const file = writeUpgradeFile(path.join(app.dir, 'beltpack-1.1.6.bxf'), 16 * 1024);
    await chooseFile(app, file);
    // Ticked against the rows' order: the upgrade follows the ticks.
    await setTick(app.page, ids[1], true);
    await setTick(app.page, ids[0], true);
    await update(app.page);
    await waitForNotice(app.page, 'Update started, please wait for the process to complete');

    const seen = { [ids[0]]: [], [ids[1]]: [] };
    let shot = false;
    let thirdRing = false;
    await waitFor(
      async () => {
        const list = await rows(app.page);
        for (const id of Object.keys(seen)) {
          const value = ringValue(rowOf(list, id));
          if (value !== null) seen[id].push(value);
        }
        if (ringValue(rowOf(list, ids[2])) !== null) thirdRing = true;
        const both = Object.keys(seen).map((id) => ringValue(rowOf(list, id)));
        if (!shot && both.every((v) => v >= 30 && v < 100)) {
          await screenshot(app.page, 'page-upgrade-running');
          shot = true;
        }
        return Object.values(seen).every((values) => values.length > 0) && both.every((v) => v === null);
      },
      { timeout: 30000, interval: 100, what: 'both rings to rise and go away' },
    );
    assert.ok(shot, 'both rings were seen part-way');
    assert.equal(thirdRing, false, 'the unticked beltpack shows no ring');
    for (const [id, values] of Object.entries(seen)) {
      assert.ok(
        values.some((v) => v > 0 && v < 100),
        `${id} showed progress: ${values}`,
      );
      assert.deepEqual(
        values,
        [...values].sort((a, b) => a - b),
        `${id} only rose: ${values}`,
      );
    }
    const list = await rows(app.page);
    assert.deepEqual(
      list.map((row) => row.checked),
      [true, true, false],
      'the ticks stay',
    );

    const [first, second] = [beltpacks[1].port, beltpacks[0].port];
    const log = await waitFor(
      () => {
        const text = app.logText();
        return [first, second].every((p) => pageRecord('INFO', `Progress cleared for ${p}`).test(text)) && text;
      },
      { what: 'both clears in the log' },
    );
    offset(log, pageRecord('INFO', `File selected: ${file}`));
    offset(log, pageRecord('INFO', `Upgrade started with path [${file}]`));
    offset(log, coreRecord('INFO', `start_upgrade called with fw file: [${file}]`));
    assert.ok(
      offset(log, pageRecord('INFO', `Starting progress checking for ${first}`)) <
        offset(log, pageRecord('INFO', `Starting progress checking for ${second}`)),
      'polls start in tick order',
    );
    for (const p of [first, second]) {
      offset(log, coreRecord('INFO', `Upgrade Complete for ${p}`));
      assert.ok(
        offset(log, pageRecord('INFO', `Progress for ${p}: 100`)) <
          offset(log, pageRecord('INFO', `Upgrade completed for ${p}`)),
      );
    }
    const third = beltpacks[2].port;
    assert.doesNotMatch(log, pageRecord('INFO', `Starting progress checking for ${third}`), 'the third was left alone');
    assert.doesNotMatch(log, coreRecord('INFO', `Upgrade Complete for ${third}`));
    assert.doesNotMatch(log, /\]\[ERROR\]/);
  });

  test('the help view shows the rendered help; its button asks the opener for the support page', async () => {
    await app.page.click('button[aria-label="help"]');
    const help = await waitFor(
      () =>
        app.page.evaluate(() => {
          const view = document.querySelector('.helpContainer');
          if (!view) return null;
          const texts = (selector) => [...view.querySelectorAll(selector)].map((e) => e.textContent);
          return {
            h1: texts('h1'),
            h2: texts('h2'),
            numbered: texts('ol > li > strong'),
            bullets: texts('ul > li'),
            first: view.querySelector('ol > li')?.textContent,
            version: view.querySelector('span')?.textContent,
            mainView: !!document.querySelector('.container'),
          };
        }),
      { what: 'the help view' },
    );
    assert.deepEqual(help, {
      h1: ['Help Guide'],
      h2: ['How to Use the Application', 'Troubleshooting', 'Contact Support'],
      numbered: ['Connect beltpacks', 'Select File', 'Select beltpacks', 'Start Upgrade', 'Check Beltpack'],
      bullets: [
        "If you don't see the beltpack ID, or the upgrade does not start, disconnect and reconnect the beltpack and try again",
        'If the upgrade is interrupted, you must cancel the upgrade on the beltpack (D key) and start again',
        'If the Quovix beltpack USB driver is not installed, re-run the firmware updater tool installer',
        'Ensure you are using a data-capable USB cable, as charging-only cables will not work',
      ],
      first: 'Connect beltpacks: Connect up to 8 beltpacks to the PC using USB cable (USB C on the beltpack)',
      version: ' v1.1.6',
      mainView: false,
    });
    await screenshot(app.page, 'page-help');
    await app.page.$eval('.helpContainer', (view) => view.scrollTo(0, view.scrollHeight));
    await screenshot(app.page, 'page-help-end');

    await app.page.click('.supportButton');
    await waitFor(() => app.opened().includes(`open_url ${SUPPORT_PAGE_URL}`), { what: 'the opener request' });
    assert.deepEqual(
      app.opened().filter((line) => line.startsWith('open')),
      [`open_url ${SUPPORT_PAGE_URL}`],
    );

    // Back in the main view nothing was lost.
    await app.page.click('button[aria-label="help"]');
    await app.page.waitForSelector('.container');
    assert.match(await app.page.$eval('.filePath', (s) => s.textContent), /beltpack-1\.1\.6\.bxf$/);
    assert.deepEqual(
      (await rows(app.page)).map((row) => row.checked),
      [true, true, false],
    );
  });
});

describe('faults during an upgrade', () => {
  let app;
  let file;
  const [refusing, silent, hanging] = ['52001', '52002', '52003'];
  const ids = [refusing, silent, hanging];
  const sims = {};

  before(async () => {
    sims[refusing] = await startSimulator({ id: refusing, refuseFrame: 5 });
    sims[silent] = await startSimulator({ id: silent, fallSilentAfterFrame: 20 });
    sims[hanging] = await startSimulator({ id: hanging, hangUpAfterFrame: 20 });
    app = await startApp({ ports: ids.map((id) => sims[id].port) });
    await openPage(app);
    file = writeUpgradeFile(path.join(app.dir, 'upgrade.bxf'), 16 * 1024);
    await waitForRows(app.page, ids);
    await chooseFile(app, file);
  });
  after(async () => {
    await app?.close();
    for (const sim of Object.values(sims)) await sim.stop();
  });

  test('a refused frame gives the failure notice; the beltpack stays ticked without a ring', async () => {
    await tickOnly(app.page, [refusing]);
    await update(app.page);
    await waitForNotice(app.page, `Upgrade failed on KVRN-BP-${refusing}, please disconnect and retry`);
    const row = rowOf(await rows(app.page), refusing);
    assert.deepEqual(row, { label: label(refusing), checked: true, ring: null });
    const port = sims[refusing].port;
    const log = app.logText();
    offset(log, coreRecord('ERROR', `Error performing upgrade on ${port}: "ReqID: 0103 Ack: 02 reason: 001A"`));
    offset(log, pageRecord('ERROR', `Failed upgrade, bp port: ${port}`));
  });

  test('a beltpack taken off the list while it is silent is stopped, cleared and reported', async () => {
    await tickOnly(app.page, [silent]);
    const before = (await notices(app.page)).length;
    await update(app.page);
    // It falls silent part-way; the ring holds its last value.
    await waitFor(async () => ringValue(rowOf(await rows(app.page), silent)) > 0, {
      what: 'progress on the silent beltpack',
    });
    const port = sims[silent].port;
    app.setPorts(ids.filter((id) => id !== silent).map((id) => sims[id].port));

    const notice = `Beltpack KVRN-BP-${silent} disconnected during upgrade, please try again`;
    await waitForNotice(app.page, notice);
    assert.equal(rowOf(await rows(app.page), silent), undefined, 'its row is gone');
    const log = app.logText();
    const steps = [
      pageRecord('INFO', `Beltpack ${port} removed during upgrade`),
      pageRecord('INFO', `Upgrade stopped for ${port}`),
      pageRecord('INFO', `Progress cleared for ${port}`),
      pageRecord('ERROR', notice),
    ].map((pattern) => offset(log, pattern));
    assert.deepEqual(
      steps,
      [...steps].sort((a, b) => a - b),
      'stop, clear, then the notice',
    );
    assert.doesNotMatch(log, /Error stopping upgrade/);
    assert.deepEqual((await notices(app.page)).slice(before), [
      'Update started, please wait for the process to complete',
      notice,
    ]);

    // Plugged in again: a fresh row, unticked and without a ring.
    app.setPorts(ids.map((id) => sims[id].port));
    const list = await waitFor(
      async () => {
        const now = await rows(app.page);
        return now.length === 3 && now;
      },
      { timeout: 15000, what: 'the beltpack back in the list' },
    );
    assert.deepEqual(list.at(-1).checked, false);
    assert.deepEqual(
      list.map((row) => row.ring),
      [null, null, null],
    );
  });

  test('a line that hangs up mid-upgrade gives one of the two notices, never both', async (t) => {
    await tickOnly(app.page, [hanging]);
    const before = (await notices(app.page)).length;
    await update(app.page);
    const sim = sims[hanging];
    await waitFor(() => sim.output().includes('hung up'), { timeout: 15000, what: 'the hang-up' });
    // An unplugged cable takes the beltpack off the system's list at the same moment.
    app.setPorts(ids.filter((id) => id !== hanging).map((id) => sims[id].port));

    const failed = `Upgrade failed on KVRN-BP-${hanging}, please disconnect and retry`;
    const disconnected = `Beltpack KVRN-BP-${hanging} disconnected during upgrade, please try again`;
    const port = sim.port;
    // Both sides have acted once the core has reported its failure and the row has gone.
    await waitFor(
      async () =>
        app.logText().includes(`][ERROR][Kelvantor_Firmware_Updater] Error performing upgrade on ${port}: `) &&
        rowOf(await rows(app.page), hanging) === undefined,
      { timeout: 15000, what: 'the failure in the core and the removal in the page' },
    );
    await sleep(1500);
    const shown = (await notices(app.page)).slice(before).filter((text) => text === failed || text === disconnected);
    t.diagnostic(`notice shown: ${shown.join(' | ')}`);
    assert.equal(shown.length, 1, `exactly one notice: ${shown}`);
    const log = app.logText();
    const records = [pageRecord('ERROR', `Failed upgrade, bp port: ${port}`), pageRecord('ERROR', disconnected)];
    assert.deepEqual(
      records.map((pattern) => pattern.test(log)),
      shown[0] === failed ? [true, false] : [false, true],
    );
    // The one that lost still left its trace of the removal.
    assert.match(
      log,
      pageRecord('INFO', shown[0] === failed ? `Beltpack ${port} removed` : `Beltpack ${port} removed during upgrade`),
    );
  });
});

describe('an id that holds markup, and a reload while an upgrade runs', () => {
  const markup = '<img src=x onerror=alert(1)>';
  let app;
  let linkDir;
  let markupPort;
  let file;
  const sims = {};
  const [slow, good] = ['53001', '53002'];

  before(async () => {
    sims[slow] = await startSimulator({ id: slow, baud: 19200, progressEvery: 1 });
    sims[good] = await startSimulator({ id: good, baud: 115200, progressEvery: 1 });
    // No id can be read from this one, so the page shows its port name as id, and the
    // name is a link whose last part is markup.
    sims.markup = await startSimulator({ id: markup, refuseFrame: 3 });
    linkDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvu-e2e-link-'));
    markupPort = path.join(linkDir, markup);
    fs.symlinkSync(sims.markup.port, markupPort);
    app = await startApp({ ports: [sims[slow].port, sims[good].port, markupPort] });
    await openPage(app);
    file = writeUpgradeFile(path.join(app.dir, 'upgrade.bxf'), 16 * 1024);
  });
  after(async () => {
    await app?.close();
    for (const sim of Object.values(sims)) await sim.stop();
    if (linkDir) fs.rmSync(linkDir, { recursive: true, force: true });
  });

  const noMarkupRan = async () => {
    assert.deepEqual(await app.page.$$eval('img', (images) => images.map((i) => i.className)), ['header-logo']);
    assert.deepEqual(await app.page.evaluate(() => window.__alerts), []);
    assert.deepEqual(app.dialogs, []);
  };

  test('an id that holds markup is shown as text', async () => {
    const list = await waitForRows(app.page, [slow, good, markupPort]);
    assert.equal(list[2].label, label(markupPort));
    await noMarkupRan();
  });

  test('a reload while an upgrade runs starts the page afresh, and the next "Update" works', async () => {
    const all = [slow, good, markupPort];
    await chooseFile(app, file);
    await tickOnly(app.page, [slow]);
    await update(app.page);
    await waitFor(async () => ringValue(rowOf(await rows(app.page), slow)) > 0, {
      what: 'progress on the slow beltpack',
    });

    await app.page.reload();
    await app.page.waitForSelector('.portSelector');
    assert.equal(await app.page.$eval('.filePath', (s) => s.textContent), 'No file selected');
    const list = await waitForRows(app.page, all);
    assert.deepEqual(
      list.map((row) => [row.checked, row.ring]),
      [
        [false, null],
        [false, null],
        [false, null],
      ],
    );

    await chooseFile(app, file);
    await tickOnly(app.page, [good, markupPort]);
    await update(app.page);
    const failed = `Upgrade failed on KVRN-BP-${markupPort}, please disconnect and retry`;
    await waitForNotice(app.page, failed, 15000);
    assert.equal(
      await app.page.$eval('.toast-body', (body) => body.children.length === 0 && body.textContent),
      failed,
      'the notice shows the id as text',
    );
    await screenshot(app.page, 'page-markup-notice');
    await noMarkupRan();

    const goodPort = sims[good].port;
    await waitFor(() => pageRecord('INFO', `Upgrade completed for ${goodPort}`).test(app.logText()), {
      timeout: 20000,
      what: 'the upgrade after the reload to complete',
    });
    await waitFor(async () => ringValue(rowOf(await rows(app.page), good)) === null, { what: 'its ring to go' });
    // The upgrade that the reload left behind ran on to its end in the core.
    await waitFor(() => coreRecord('INFO', `Upgrade Complete for ${sims[slow].port}`).test(app.logText()), {
      timeout: 20000,
      what: 'the slow upgrade to end in the core',
    });
    const log = app.logText();
    offset(log, pageRecord('ERROR', `Failed upgrade, bp port: ${markupPort}`));
    assert.doesNotMatch(log, /Failed to emit/);
  });
});
