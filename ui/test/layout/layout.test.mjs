// Layout checks of the built page in a real engine (Debian's Chromium), with a
// fake of the window's web channel. Run after a build: `npm run test:layout`.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";
import { build } from "vite";

const here = fileURLToPath(new URL(".", import.meta.url));
const distDir = process.env.UI_DIST ?? join(here, "../../dist");
const outputDir = join(here, "../../test-output");
const chromium = process.env.CHROMIUM ?? "/usr/bin/chromium";
const fakeBridge = readFileSync(join(here, "../fakeBridge.js"), "utf8");

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// Serves a built folder; a path it does not hold gets its index.html.
function serve(root) {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname));
    let file = join(root, path === "/" ? "index.html" : path);
    let body;
    try {
      body = readFileSync(file);
    } catch {
      try {
        file = join(root, "index.html");
        body = readFileSync(file);
      } catch {
        response.writeHead(404).end();
        return;
      }
    }
    response.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    response.end(body);
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({ server, url: `http://127.0.0.1:${server.address().port}/` }),
    ),
  );
}

const beltpacks = (n) =>
  Array.from({ length: n }, (_, i) => ({ id: String(41000 + i), name: `COM${i + 3}` }));

let browser, site, fixtureSite, profile;

before(async () => {
  mkdirSync(outputDir, { recursive: true });
  profile = mkdtempSync(join(tmpdir(), "ui-layout-"));
  const fixtureDir = join(profile, "fixture");
  await build({
    root: join(here, "fixture"),
    configFile: join(here, "../../vite.config.ts"),
    logLevel: "warn",
    build: {
      outDir: fixtureDir,
      emptyOutDir: true,
      rollupOptions: { input: join(here, "fixture/ring.html") },
    },
  });
  site = await serve(distDir);
  fixtureSite = await serve(fixtureDir);
  browser = await puppeteer.launch({
    executablePath: chromium,
    ignoreDefaultArgs: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--user-data-dir=${profile}`,
      "about:blank",
    ],
  });
});

after(async () => {
  await browser?.close();
  site?.server.close();
  fixtureSite?.server.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

/** Opens the page at the given size with the fake core set up by `setup`. */
async function openPage({ width = 800, height = 600, ports = [], dialogAnswer = null } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  await page.evaluateOnNewDocument(fakeBridge);
  await page.evaluateOnNewDocument(
    (ports, dialogAnswer) => Object.assign(window.fakeCore, { ports, dialogAnswer }),
    ports,
    dialogAnswer,
  );
  await page.goto(site.url);
  await page.waitForSelector(".portSelector");
  if (ports.length) {
    await page.waitForFunction(
      (n) => document.querySelectorAll(".portRow").length === n,
      {},
      ports.length,
    );
  }
  return page;
}

async function chooseFile(page) {
  await page.click(".fileButton");
  await page.waitForFunction(
    () => document.querySelector(".filePath").textContent !== "No file selected",
  );
}

describe("page layout", () => {
  test("a long list scrolls inside itself and the page never scrolls", async () => {
    const page = await openPage({ ports: beltpacks(12) });
    const list = await page.$eval(".portSelector", (el) => ({
      clientHeight: el.clientHeight,
      scrollHeight: el.scrollHeight,
      overflowY: getComputedStyle(el).overflowY,
    }));
    assert.equal(list.clientHeight, 360);
    assert.ok(list.scrollHeight > 360);
    assert.equal(list.overflowY, "auto");

    await page.mouse.move(400, 300);
    await page.mouse.wheel({ deltaY: 400 });
    await page.mouse.move(60, 580);
    await page.mouse.wheel({ deltaY: 400 });
    await page.keyboard.press("End");
    await new Promise((r) => setTimeout(r, 300));
    const scrolled = await page.evaluate(() => ({
      list: document.querySelector(".portSelector").scrollTop,
      windowY: window.scrollY,
      documentHeight: document.documentElement.scrollHeight,
      viewportHeight: window.innerHeight,
    }));
    assert.ok(scrolled.list > 0, "the list scrolls");
    assert.equal(scrolled.windowY, 0);
    assert.equal(scrolled.documentHeight, scrolled.viewportHeight);
    await page.screenshot({ path: join(outputDir, "long-list.png") });
    await page.close();
  });

  // Right-to-left flow keeps a long path's end in view, but must not move a POSIX path's
  // leading "/" to the far side ("home/tech/fw.bxf/").
  test("a path reads left to right, its leading slash first", async () => {
    const cases = ["/home/tech/fw.bxf", "C:\\Firmware\\fw.bxf", "./fw.bxf"];
    for (const path of cases) {
      const page = await openPage({ dialogAnswer: path });
      await chooseFile(page);
      const lefts = await page.$eval(".filePath", (el) => {
        const text = el.firstChild;
        return Array.from({ length: text.length }, (_, i) => {
          const range = document.createRange();
          range.setStart(text, i);
          range.setEnd(text, i + 1);
          return range.getBoundingClientRect().left;
        });
      });
      const sorted = [...lefts].sort((a, b) => a - b);
      assert.deepEqual(lefts, sorted, `${path}: characters left to right`);
      await page.close();
    }
  });

  test("a long path shows its end, with an ellipsis in place of its beginning", async () => {
    const path =
      "/home/technician/Documents/firmware/releases/2025/beltpack/upgrade-images/KVRN-BP-3.14.159.bxf";
    const page = await openPage({ dialogAnswer: path });
    await chooseFile(page);
    const shown = await page.$eval(".filePath", (el) => {
      const text = el.firstChild;
      const range = document.createRange();
      range.setStart(text, text.length - "159.bxf".length);
      range.setEnd(text, text.length);
      const end = range.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      return {
        text: el.textContent,
        overflowing: el.scrollWidth > el.clientWidth,
        textOverflow: getComputedStyle(el).textOverflow,
        endVisible: end.left >= box.left && end.right <= box.right + 0.5,
      };
    });
    assert.equal(shown.text, path);
    assert.ok(shown.overflowing);
    assert.equal(shown.textOverflow, "ellipsis");
    assert.ok(shown.endVisible, "the file name is within the visible box");

    // The engine's own stack text gives each forwarded record its place in the built script.
    const record = await page.evaluate(() =>
      window.fakeCore.calls.find(
        (c) => c.command === "log:log" && c.args.message.startsWith("File selected: "),
      ),
    );
    assert.equal(record.args.level, 3);
    assert.match(
      record.args.location,
      /^[\w$<>]+@http:\/\/127\.0\.0\.1:\d+\/assets\/index-[\w-]+\.js:\d+:\d+$/,
    );
    await page.close();
  });

  test("in a window narrower than 400px the rows keep their width and nothing scrolls sideways", async () => {
    const page = await openPage({ width: 340, height: 600, ports: beltpacks(2) });
    const widths = await page.evaluate(() => ({
      rows: [".fileSelector", ".portSelector", ".upgradeButton"].map(
        (s) => document.querySelector(s).getBoundingClientRect().width,
      ),
      documentWidth: document.documentElement.scrollWidth,
      viewportWidth: window.innerWidth,
    }));
    assert.deepEqual(widths.rows, [400, 400, 400]);
    assert.equal(widths.documentWidth, widths.viewportWidth);
    await page.mouse.move(170, 300);
    await page.mouse.wheel({ deltaX: 300 });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.evaluate(() => window.scrollX), 0);
    await page.close();
  });

  test("nine beltpacks are counted as 9 and all nine can be ticked", async () => {
    const page = await openPage({ ports: beltpacks(9) });
    assert.equal(
      await page.$eval(".portSelector > span", (el) => el.textContent),
      "Detected Beltpacks (9/8):",
    );
    const boxes = await page.$$(".portRow input[type=checkbox]");
    assert.equal(boxes.length, 9);
    for (const box of boxes) await box.click();
    assert.deepEqual(
      await page.$$eval(".portRow input", (inputs) => inputs.map((i) => i.checked)),
      Array(9).fill(true),
    );
    await page.close();
  });

  test("the ring's arc stops at a full circle while its text shows the stored value", async () => {
    const page = await browser.newPage();
    await page.setViewport({ width: 800, height: 600 });
    await page.goto(fixtureSite.url + "ring.html");
    await page.waitForSelector(".CircularProgressbar");
    const rings = await page.$$eval(".portRow", (rows) =>
      rows.map((row) => {
        const svg = row.querySelector("svg");
        const arc = svg.querySelector(".CircularProgressbar-path");
        return {
          value: Number(row.dataset.value),
          text: svg.querySelector("text").textContent,
          offset: parseFloat(getComputedStyle(arc).strokeDashoffset),
          circle: arc.getTotalLength(),
          height: svg.getBoundingClientRect().height,
        };
      }),
    );
    for (const ring of rings) {
      const share = Math.min(Math.max(ring.value, 0), 100) / 100;
      assert.equal(ring.text, `${ring.value}%`);
      assert.ok(Math.abs(ring.offset - (1 - share) * ring.circle) < 0.5, `arc of ${ring.value}`);
      assert.equal(ring.height, 40);
    }
    await page.close();
  });

  test("a read of 100 or more takes the ring away and keeps the tick", async () => {
    const page = await openPage({ ports: beltpacks(3), dialogAnswer: "/fw/image.bxf" });
    await page.evaluate(() => Object.assign(window.fakeCore.progress, { COM3: 150, COM4: 40 }));
    await chooseFile(page);
    await page.click(".portRow:nth-of-type(1) input");
    await page.click(".portRow:nth-of-type(2) input");
    await page.click(".upgradeButton button");
    await page.waitForFunction(
      () => document.querySelector(".CircularProgressbar-text")?.textContent === "40%",
    );
    const rows = await page.$$eval(".portRow", (rows) =>
      rows.map((row) => ({
        ticked: row.querySelector("input").checked,
        ring: row.querySelector(".CircularProgressbar-text")?.textContent ?? null,
      })),
    );
    assert.deepEqual(rows, [
      { ticked: true, ring: null },
      { ticked: true, ring: "40%" },
      { ticked: false, ring: null },
    ]);
    await page.screenshot({ path: join(outputDir, "upgrade.png") });
    await page.close();
  });

  test("screenshots of the main and the help view", async () => {
    const page = await openPage({
      ports: beltpacks(4),
      dialogAnswer: "C:\\Users\\tech\\Downloads\\beltpack-2.4.0.bxf",
    });
    await chooseFile(page);
    await page.click(".portRow:nth-of-type(2) input");
    await page.screenshot({ path: join(outputDir, "main.png") });
    await page.click("button[aria-label=help]");
    await page.waitForSelector(".helpContainer");
    const help = await page.$eval(".helpContainer", (el) => ({
      headings: [...el.querySelectorAll("h1, h2")].map((h) => `${h.tagName} ${h.textContent}`),
      items: el.querySelectorAll("ol > li").length + el.querySelectorAll("ul > li").length,
    }));
    assert.deepEqual(help.headings, [
      "H1 Help Guide",
      "H2 How to Use the Application",
      "H2 Troubleshooting",
      "H2 Contact Support",
    ]);
    assert.equal(help.items, 9);
    await page.screenshot({ path: join(outputDir, "help.png") });
    await page.close();
  });
});
