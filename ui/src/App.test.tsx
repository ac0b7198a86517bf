import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { SUPPORT_PAGE_URL } from "./constants";
import {
  answer,
  answerDialog,
  calls,
  emit,
  logs,
  resetFakeShell,
  timeline,
} from "./test/fakeShell";
import type { Port } from "./types";

vi.mock("./shell", async () => (await import("./test/fakeShell")).shellModule);

const tick = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

const bp = (id: string, name: string): Port => ({ id, name });
const A = bp("1001", "COM3");
const B = bp("1002", "COM4");
const C = bp("1003", "COM5");

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

/** Renders the page and lets the first port poll answer with `ports`. */
async function start(ports: Port[] = []) {
  answer("get_serial_ports", () => ports);
  const view = render(<App />);
  await tick(1000);
  return view;
}

function rows() {
  return [...document.querySelectorAll(".portRow")].map((row) => ({
    label: row.querySelector("label")!.textContent,
    ticked: row.querySelector("input")!.checked,
    ring: row.querySelector(".CircularProgressbar-text")?.textContent ?? null,
  }));
}

function toast() {
  const element = document.querySelector(".toast");
  if (!element) return null;
  return {
    shown: element.classList.contains("show"),
    text: element.querySelector(".toast-body")!.textContent,
  };
}

async function tickBeltpack(id: string) {
  fireEvent.click(screen.getByLabelText(`KVRN-BP-${id}`));
  await tick(0);
}

async function press(text: string) {
  fireEvent.click(screen.getByText(text));
  await tick(0);
}

async function chooseFile(path: string | null) {
  answerDialog(() => path);
  await press("Select File");
}

/** Chooses a file, ticks the beltpacks and presses "Update". */
async function upgrade(...ids: string[]) {
  await chooseFile("C:\\fw\\beltpack.bxf");
  for (const id of ids) await tickBeltpack(id);
  await press("Update");
}

beforeEach(() => {
  vi.useFakeTimers();
  resetFakeShell();
});

afterEach(() => {
  cleanup();
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe("pollPorts", () => {
  it("asks for the first time 1000 ms after the page starts", async () => {
    answer("get_serial_ports", () => [A]);
    render(<App />);
    await tick(999);
    expect(calls("get_serial_ports")).toHaveLength(0);
    expect(screen.getByText("Detected Beltpacks (0/8):")).toBeTruthy();
    expect(rows()).toEqual([]);
    await tick(1);
    expect(calls("get_serial_ports")).toEqual([{}]);
    expect(rows()).toEqual([{ label: "\u00a0KVRN-BP-1001", ticked: false, ring: null }]);
  });

  it.each([
    {
      name: "keeps the first id of a listed port and appends new ports in answer order",
      answers: [
        [A, B],
        [C, bp("9999", "COM4"), A],
      ],
      labels: ["1001", "1002", "1003"],
    },
    {
      name: "drops ports that left and adds a returning port with its new id",
      answers: [[A, B, C], [C], [bp("2002", "COM4"), C]],
      labels: ["1003", "2002"],
    },
    {
      name: "shows the port name for a beltpack whose id was not read",
      answers: [[bp("COM9", "COM9")]],
      labels: ["COM9"],
    },
  ])("$name", async ({ answers, labels }) => {
    let next = 0;
    answer("get_serial_ports", () => answers[Math.min(next++, answers.length - 1)]);
    render(<App />);
    await tick(1000 * answers.length);
    expect(rows().map((r) => r.label)).toEqual(labels.map((id) => "\u00a0KVRN-BP-" + id));
    expect(screen.getByText(`Detected Beltpacks (${labels.length}/8):`)).toBeTruthy();
  });

  it("shows an id as text, never as markup", async () => {
    const id = "<img src=x onerror=alert(1)>";
    await start([bp(id, "COM3")]);
    const list = document.querySelector(".portSelector")!;
    expect(list.querySelector("img")).toBeNull();
    expect(rows()[0].label).toBe("\u00a0KVRN-BP-" + id);
    expect(list.querySelector("input")!.value).toBe(id);
  });

  it("keeps the list and says so when the call is rejected", async () => {
    await start([A]);
    answer("get_serial_ports", () => {
      throw "enumeration failed";
    });
    await tick(1000);
    expect(logs("error")).toEqual([["error", "Error finding beltpacks: enumeration failed"]]);
    expect(toast()).toEqual({ shown: true, text: "Error finding beltpacks" });
    expect(rows()).toHaveLength(1);
  });

  it("calls again on time while an answer is late, and handles answers as they arrive", async () => {
    const late = deferred<Port[]>();
    let call = 0;
    answer("get_serial_ports", () => (++call === 1 ? late.promise : [A, B]));
    render(<App />);
    await tick(2000);
    expect(calls("get_serial_ports")).toHaveLength(2);
    expect(rows()).toHaveLength(2);
    late.resolve([A]);
    await tick(0);
    expect(rows().map((r) => r.label)).toEqual(["\u00a0KVRN-BP-1001"]);
  });
});

describe("onBeltpackRemoved", () => {
  it("only unticks and logs a beltpack that leaves without a running poll", async () => {
    await start([A, B]);
    await tickBeltpack("1002");
    answer("get_serial_ports", () => [A]);
    await tick(1000);
    expect(calls("stop_upgrade")).toEqual([]);
    expect(logs("info")).toContainEqual(["info", "Beltpack COM4 removed"]);
    expect(toast()!.shown).toBe(false);

    // Back on the same port, it comes back unticked.
    answer("get_serial_ports", () => [A, B]);
    await tick(1000);
    expect(rows()[1]).toEqual({ label: "\u00a0KVRN-BP-1002", ticked: false, ring: null });
  });

  it.each([
    {
      name: "stops, clears and tells the user",
      stop: () => null,
      clear: () => true,
      steps: [
        ["info", "Beltpack COM4 removed during upgrade"],
        ["invoke", "stop_upgrade", { port: "COM4" }],
        ["info", "Upgrade stopped for COM4"],
        ["invoke", "clear_progress", { port: "COM4" }],
        ["info", "Progress cleared for COM4"],
      ],
    },
    {
      name: "skips the clear when the stop is rejected",
      stop: () => {
        throw "Unable to set stop bit for port COM4";
      },
      clear: () => true,
      steps: [
        ["info", "Beltpack COM4 removed during upgrade"],
        ["invoke", "stop_upgrade", { port: "COM4" }],
        ["error", "Error stopping upgrade: Unable to set stop bit for port COM4"],
      ],
    },
    {
      name: "reports a rejected clear as a failed stop",
      stop: () => null,
      clear: () => {
        throw "bridge gone";
      },
      steps: [
        ["info", "Beltpack COM4 removed during upgrade"],
        ["invoke", "stop_upgrade", { port: "COM4" }],
        ["info", "Upgrade stopped for COM4"],
        ["invoke", "clear_progress", { port: "COM4" }],
        ["error", "Error stopping upgrade: bridge gone"],
      ],
    },
    {
      name: "logs a clear that answers false",
      stop: () => null,
      clear: () => false,
      steps: [
        ["info", "Beltpack COM4 removed during upgrade"],
        ["invoke", "stop_upgrade", { port: "COM4" }],
        ["info", "Upgrade stopped for COM4"],
        ["invoke", "clear_progress", { port: "COM4" }],
        ["error", "Error clearing progress for COM4"],
      ],
    },
  ])("during an upgrade $name", async ({ stop, clear, steps }) => {
    await start([A, B]);
    answer("get_progress", () => 30);
    await upgrade("1002");
    await tick(500);
    expect(rows()[1].ring).toBe("30%");

    answer("stop_upgrade", stop);
    answer("clear_progress", clear);
    answer("get_serial_ports", () => [A]);
    const from = timeline.length;
    await tick(1000);
    const notice = "Beltpack KVRN-BP-1002 disconnected during upgrade, please try again";
    const seen = timeline
      .slice(from)
      .filter((e) => e[0] !== "invoke" || (e[1] !== "get_serial_ports" && e[1] !== "get_progress"));
    expect(seen).toEqual([...steps, ["error", notice]]);
    expect(toast()).toEqual({ shown: true, text: notice });

    // Its poll has ended, and back on its port it shows no ring.
    const polls = calls("get_progress").length;
    answer("get_serial_ports", () => [A, B]);
    await tick(2000);
    expect(calls("get_progress")).toHaveLength(polls);
    expect(rows()[1]).toEqual({ label: "\u00a0KVRN-BP-1002", ticked: false, ring: null });
  });
});

describe("progress polls", () => {
  it("polls each ticked port every 500 ms and shows the value", async () => {
    await start([A, B]);
    answer("get_progress", ({ port }) => (port === "COM3" ? 12 : 57));
    await upgrade("1001", "1002");
    expect(rows().map((r) => r.ring)).toEqual(["0%", "0%"]);
    await tick(499);
    expect(calls("get_progress")).toEqual([]);
    await tick(1);
    expect(rows().map((r) => r.ring)).toEqual(["12%", "57%"]);
    await tick(500);
    expect(calls("get_progress")).toHaveLength(4);
    expect(logs("info")).toContainEqual(["info", "Progress for COM4: 57"]);
  });

  it.each([
    { value: 99, ends: false },
    { value: 100, ends: true },
    { value: 150, ends: true },
  ])("a read of $value ends the poll: $ends", async ({ value, ends }) => {
    await start([A]);
    answer("get_progress", () => value);
    await upgrade("1001");
    await tick(500);
    expect(rows()[0]).toEqual({
      label: "\u00a0KVRN-BP-1001",
      ticked: true,
      ring: ends ? null : `${value}%`,
    });
    expect(calls("clear_progress")).toEqual(ends ? [{ port: "COM3" }] : []);
    expect(logs("info").some((e) => e[1] === "Upgrade completed for COM3")).toBe(ends);
    await tick(1000);
    expect(calls("get_progress")).toHaveLength(ends ? 1 : 3);
  });

  it("keeps polling after a rejected read", async () => {
    await start([A]);
    answer("get_progress", () => {
      throw "no answer";
    });
    await upgrade("1001");
    await tick(1000);
    expect(logs("error")).toEqual([
      ["error", "Error fetching progress for COM3: no answer"],
      ["error", "Error fetching progress for COM3: no answer"],
    ]);
    expect(rows()[0].ring).toBe("0%");
  });

  it("a second Update restarts the polls, drops the shown values and starts every ticked port", async () => {
    await start([A, B, C]);
    answer("get_progress", () => 40);
    await upgrade("1001", "1002");
    await tick(500);
    expect(rows().map((r) => r.ring)).toEqual(["40%", "40%", null]);

    await tickBeltpack("1003");
    const from = timeline.length;
    await press("Update");
    expect(rows().map((r) => r.ring)).toEqual(["0%", "0%", "0%"]);
    expect(logs("info").filter((e) => String(e[1]).startsWith("Clearing"))).toEqual([
      ["info", "Clearing existing interval for COM3"],
      ["info", "Clearing existing interval for COM4"],
    ]);
    expect(timeline.slice(from).filter((e) => e[1] === "start_upgrade")).toEqual([
      [
        "invoke",
        "start_upgrade",
        { ports: ["COM3", "COM4", "COM5"], fwFilePath: "C:\\fw\\beltpack.bxf" },
      ],
    ]);
    const polls = calls("get_progress").length;
    await tick(500);
    // One poll per port: the restarted timers replaced the old ones.
    expect(calls("get_progress")).toHaveLength(polls + 3);
  });
});

describe("onUpgradeFail", () => {
  const notice = "Upgrade failed on KVRN-BP-1001, please disconnect and retry";

  it("ends a running poll, keeps the tick and tells the user", async () => {
    await start([A]);
    answer("get_progress", () => 20);
    await upgrade("1001");
    await tick(500);
    const from = timeline.length;
    await act(() => emit("upgrade-fail", { port: "COM3" }));
    expect(timeline.slice(from)).toEqual([["error", "Failed upgrade, bp port: COM3"]]);
    expect(toast()).toEqual({ shown: true, text: notice });
    expect(rows()[0]).toEqual({ label: "\u00a0KVRN-BP-1001", ticked: true, ring: null });
    await tick(1000);
    expect(calls("get_progress")).toHaveLength(1);
  });

  it("handles a listed port that was never polled, once", async () => {
    await start([A]);
    await act(() => emit("upgrade-fail", { port: "COM3" }));
    expect(toast()).toEqual({ shown: true, text: notice });
    await tick(6000);
    await act(() => emit("upgrade-fail", { port: "COM3" }));
    expect(toast()!.shown).toBe(false);
    expect(logs("error")).toHaveLength(1);
  });

  it.each([
    { name: "an unlisted port", port: "COM8", value: 20 },
    { name: "a port whose poll ended with completion", port: "COM3", value: 100 },
  ])("ignores $name", async ({ port, value }) => {
    await start([A]);
    answer("get_progress", () => value);
    await upgrade("1001");
    await tick(6500);
    const from = timeline.length;
    await act(() => emit("upgrade-fail", { port }));
    expect(timeline.slice(from)).toEqual([]);
    expect(toast()!.shown).toBe(false);
  });
});

describe("selectFile", () => {
  const invalid = "Invalid file type selected. Please select a .bxf file";

  it("asks for one file with the firmware filter", async () => {
    await start();
    await chooseFile(null);
    expect(timeline).toContainEqual([
      "dialog",
      { multiple: false, filters: [{ name: "QUOVIX Beltpack Firmware", extensions: ["bxf"] }] },
    ]);
  });

  it.each([
    { path: null, shown: "C:\\fw\\old.bxf", log: "File selection canceled", notice: null },
    {
      path: "C:\\fw\\NEW.BXF",
      shown: "C:\\fw\\NEW.BXF",
      log: "File selected: C:\\fw\\NEW.BXF",
      notice: null,
    },
    { path: "C:\\fw\\new.bxf.txt", shown: "C:\\fw\\old.bxf", log: invalid, notice: invalid },
    { path: "C:\\fw\\bxf", shown: "C:\\fw\\old.bxf", log: invalid, notice: invalid },
  ])("a choice of $path", async ({ path, shown, log, notice }) => {
    await start();
    await chooseFile("C:\\fw\\old.bxf");
    await tick(6000);
    const from = timeline.length;
    await chooseFile(path);
    expect(document.querySelector(".filePath")!.textContent).toBe(shown);
    expect(timeline.slice(from).filter((e) => e[0] === "info" || e[0] === "error")).toEqual([
      ["info", log],
    ]);
    expect(toast()).toEqual({ shown: notice !== null, text: notice ?? "" });
  });

  it("shows a placeholder until a file is chosen, and stays quiet when the dialog fails", async () => {
    await start();
    expect(document.querySelector(".filePath")!.textContent).toBe("No file selected");
    answerDialog(() => Promise.reject("no dialog"));
    await press("Select File");
    expect(logs()).toEqual([]);
  });
});

describe("requestUpgrade", () => {
  const refusal = "Please select a file and at least one beltpack";

  it.each([
    { name: "without a file", file: null, ids: ["1001"] },
    { name: "without a ticked beltpack", file: "C:\\fw\\a.bxf", ids: [] },
  ])("starts nothing $name", async ({ file, ids }) => {
    await start([A]);
    if (file) await chooseFile(file);
    for (const id of ids) await tickBeltpack(id);
    await press("Update");
    expect(calls("start_upgrade")).toEqual([]);
    expect(logs("error")).toEqual([["error", refusal]]);
    expect(toast()).toEqual({ shown: true, text: refusal });
    expect(rows()[0].ring).toBeNull();
  });

  it("starts the ticked ports in the order they were ticked", async () => {
    await start([A, B, C]);
    await chooseFile("C:\\fw\\a.bxf");
    await tickBeltpack("1003");
    await tickBeltpack("1002");
    await tickBeltpack("1001");
    await tickBeltpack("1002");
    const from = timeline.length;
    await press("Update");
    expect(timeline.slice(from)).toEqual([
      ["info", "Upgrade started with path [C:\\fw\\a.bxf]"],
      ["info", "Starting progress checking for COM5"],
      ["info", "Starting progress checking for COM3"],
      ["invoke", "start_upgrade", { ports: ["COM5", "COM3"], fwFilePath: "C:\\fw\\a.bxf" }],
    ]);
    expect(toast()).toEqual({
      shown: true,
      text: "Update started, please wait for the process to complete",
    });
    expect(rows().map((r) => r.ring)).toEqual(["0%", null, "0%"]);
  });

  it("reports a rejected start and keeps its polls", async () => {
    await start([A]);
    answer("start_upgrade", () => {
      throw "busy";
    });
    await upgrade("1001");
    expect(logs("error")).toEqual([["error", "Error starting upgrade: busy"]]);
    expect(toast()).toEqual({ shown: true, text: "Error starting upgrade: busy" });
    await tick(500);
    expect(calls("get_progress")).toEqual([{ port: "COM3" }]);
  });
});

describe("notify", () => {
  it("is hidden by the first pending timer, whichever notice started it", async () => {
    await start([A]);
    await press("Update");
    await tick(4000);
    await chooseFile("C:\\fw\\a.txt");
    expect(toast()).toEqual({
      shown: true,
      text: "Invalid file type selected. Please select a .bxf file",
    });
    await tick(1999);
    expect(toast()!.shown).toBe(true);
    await tick(1);
    expect(toast()!.shown).toBe(false);
  });

  it("hides at once with its close button", async () => {
    await start([A]);
    await press("Update");
    fireEvent.click(screen.getByRole("button", { name: "Close", hidden: true }));
    await tick(0);
    expect(toast()!.shown).toBe(false);
  });
});

describe("help view", () => {
  it("takes the place of the main view while every poll runs on", async () => {
    await start([A]);
    answer("get_progress", () => 10);
    await upgrade("1001");
    fireEvent.click(screen.getByRole("button", { name: "help" }));
    await tick(0);
    expect(document.querySelector(".container")).toBeNull();
    expect(toast()).toBeNull();
    expect(document.querySelector(".helpContainer h1")!.textContent).toBe("Help Guide");
    expect(screen.getByText(/v1\.1\.6/).textContent).toBe(" v1.1.6");

    const ports = calls("get_serial_ports").length;
    const progress = calls("get_progress").length;
    await tick(2000);
    expect(calls("get_serial_ports")).toHaveLength(ports + 2);
    expect(calls("get_progress")).toHaveLength(progress + 4);

    // A notice raised meanwhile is seen on the way back.
    await act(() => emit("upgrade-fail", { port: "COM3" }));
    fireEvent.click(screen.getByRole("button", { name: "help" }));
    await tick(0);
    expect(toast()).toEqual({
      shown: true,
      text: "Upgrade failed on KVRN-BP-1001, please disconnect and retry",
    });
    expect(rows()[0]).toEqual({ label: "\u00a0KVRN-BP-1001", ticked: true, ring: null });
  });

  it("renders the help text and opens the support page", async () => {
    await start();
    fireEvent.click(screen.getByRole("button", { name: "help" }));
    await tick(0);
    const help = document.querySelector(".helpContainer")!;
    expect([...help.children].map((e) => e.tagName)).toEqual([
      "H1",
      "H2",
      "OL",
      "H2",
      "UL",
      "H2",
      "BUTTON",
      "BR",
      "SPAN",
    ]);
    expect([...help.querySelectorAll("ol > li > strong")].map((e) => e.textContent)).toEqual([
      "Connect beltpacks",
      "Select File",
      "Select beltpacks",
      "Start Upgrade",
      "Check Beltpack",
    ]);
    expect(help.querySelectorAll("ul > li")).toHaveLength(4);
    expect(help.querySelector("ol > li:nth-child(2)")!.textContent).toBe(
      'Select File: Click the "Select File" button and navigate to where you have stored the beltpack upgrade file (.bxf)',
    );
    await press("Open Support Page");
    expect(timeline).toContainEqual(["openUrl", SUPPORT_PAGE_URL]);
  });
});

describe("page lifecycle", () => {
  it("listens for failures once and stops polling and listening when it ends", async () => {
    const view = await start([A]);
    expect(timeline.filter((e) => e[0] === "listen")).toEqual([["listen", "upgrade-fail"]]);
    view.unmount();
    await tick(3000);
    expect(calls("get_serial_ports")).toHaveLength(1);
    expect(timeline).toContainEqual(["unlisten", "upgrade-fail"]);
  });

  it("leaves no timer and makes no call once removed, with an answer still on its way", async () => {
    const late = deferred<number>();
    const view = await start([A, B]);
    answer("get_progress", ({ port }) => (port === "COM3" ? late.promise : 30));
    await upgrade("1001", "1002");
    await tick(500);
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    const from = timeline.length;
    view.unmount();
    late.resolve(100);
    await tick(5000);
    expect(timeline.slice(from)).toEqual([["unlisten", "upgrade-fail"]]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
