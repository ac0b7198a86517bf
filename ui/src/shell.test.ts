import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Shell = typeof import("./shell");

/** A stand-in for Qt's channel: records what the page posts and lets a test answer. */
function fakeChannel() {
  const fake = {
    channels: 0,
    ready: undefined as undefined | (() => void),
    posted: [] as Record<string, unknown>[],
    deliver: (() => {}) as (text: string) => void,
    send(message: unknown) {
      fake.deliver(JSON.stringify(message));
    },
    lastId() {
      return fake.posted[fake.posted.length - 1].id as number;
    },
  };
  const bridge = {
    message: { connect: (handler: (text: string) => void) => (fake.deliver = handler) },
    post: (text: string) => void fake.posted.push(JSON.parse(text)),
  };
  globalThis.qt = { webChannelTransport: { name: "transport" } };
  globalThis.QWebChannel = class {
    constructor(
      transport: unknown,
      ready: (channel: { objects: { bridge: typeof bridge } }) => void,
    ) {
      expect(transport).toBe(globalThis.qt!.webChannelTransport);
      fake.channels++;
      fake.ready = () => ready({ objects: { bridge } });
    }
  };
  return fake;
}

let channel: ReturnType<typeof fakeChannel>;
let shell: Shell;

beforeEach(async () => {
  vi.resetModules();
  channel = fakeChannel();
  shell = await import("./shell");
});

afterEach(() => {
  delete globalThis.qt;
  delete globalThis.QWebChannel;
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("calls", () => {
  it("queues calls made before the channel is ready and sends them once it is, on one channel", async () => {
    const first = shell.invoke("get_serial_ports");
    const second = shell.invoke("get_progress", { port: "COM3" });
    expect(channel.posted).toEqual([]);
    channel.ready!();
    expect(channel.posted).toEqual([
      { id: 1, command: "get_serial_ports", args: {} },
      { id: 2, command: "get_progress", args: { port: "COM3" } },
    ]);
    shell.invoke("clear_progress", { port: "COM3" });
    expect(channel.posted).toHaveLength(3);
    expect(channel.channels).toBe(1);

    // Answers may come in any order; each finds its own call.
    channel.send({ id: 2, ok: true, value: 42 });
    channel.send({ id: 1, ok: true, value: [{ id: "7", name: "COM3" }] });
    await expect(second).resolves.toBe(42);
    await expect(first).resolves.toEqual([{ id: "7", name: "COM3" }]);
  });

  it.each([
    { answer: { ok: true, value: null }, outcome: "resolves", result: null },
    { answer: { ok: true, value: false }, outcome: "resolves", result: false },
    {
      answer: { ok: false, error: "Unable to set stop bit for port COM3" },
      outcome: "rejects",
      result: "Unable to set stop bit for port COM3",
    },
  ])("an answer $answer $outcome", async ({ answer, outcome, result }) => {
    channel.ready!();
    const call = shell.invoke("stop_upgrade", { port: "COM3" });
    channel.send({ id: channel.lastId(), ...answer });
    if (outcome === "resolves") await expect(call).resolves.toBe(result);
    else await expect(call).rejects.toBe(result);
  });

  it("ignores messages that are not its own", async () => {
    channel.ready!();
    const call = shell.invoke("get_progress", { port: "COM3" });
    for (const text of ["not json", "{}", '{"id": 99, "ok": true, "value": 1}', '{"event": "x"}']) {
      channel.deliver(text);
    }
    channel.send({ id: channel.lastId(), ok: true, value: 5 });
    await expect(call).resolves.toBe(5);
  });

  it("rejects calls when the page runs outside the application window", async () => {
    delete globalThis.qt;
    delete globalThis.QWebChannel;
    vi.resetModules();
    const detached: Shell = await import("./shell");
    await expect(detached.invoke("get_serial_ports")).rejects.toBeTypeOf("string");
    await expect(detached.invoke("get_serial_ports")).rejects.toBeTypeOf("string");
  });
});

describe("services", () => {
  it("sends the dialog's options and answers its path", async () => {
    channel.ready!();
    const filters = [{ name: "QUOVIX Beltpack Firmware", extensions: ["bxf"] }];
    const chosen = shell.openFileDialog({ multiple: false, filters });
    expect(channel.posted.at(-1)).toMatchObject({
      command: "dialog:open",
      args: { multiple: false, filters },
    });
    channel.send({ id: channel.lastId(), ok: true, value: null });
    await expect(chosen).resolves.toBeNull();

    const opened = shell.openUrl("https://www.kelvantor.com/support/request");
    expect(channel.posted.at(-1)).toMatchObject({
      command: "opener:open_url",
      args: { url: "https://www.kelvantor.com/support/request" },
    });
    channel.send({ id: channel.lastId(), ok: true, value: null });
    await expect(opened).resolves.toBeUndefined();
  });

  it("delivers events to their own listener until it unlistens", async () => {
    channel.ready!();
    const seen: unknown[] = [];
    const listening = shell.listen<{ port: string }>("upgrade-fail", (e) => seen.push(e));
    expect(channel.posted.at(-1)).toMatchObject({
      command: "event:listen",
      args: { event: "upgrade-fail" },
    });
    channel.send({ id: channel.lastId(), ok: true, value: 17 });
    const unlisten = await listening;

    channel.send({ event: "upgrade-fail", listener: 17, payload: { port: "COM3" } });
    channel.send({ event: "upgrade-fail", listener: 18, payload: { port: "COM4" } });
    expect(seen).toEqual([{ event: "upgrade-fail", payload: { port: "COM3" } }]);

    unlisten();
    expect(channel.posted.at(-1)).toMatchObject({
      command: "event:unlisten",
      args: { event: "upgrade-fail", eventId: 17 },
    });
    channel.send({ id: channel.lastId(), ok: false, error: "gone" });
    channel.send({ event: "upgrade-fail", listener: 17, payload: { port: "COM3" } });
    expect(seen).toHaveLength(1);
    await settle();
  });
});

describe("log records", () => {
  function upgradeStep() {
    shell.info("Progress for COM3: 40");
  }

  it("forwards Info and Error with the location of the calling function, without waiting", async () => {
    channel.ready!();
    upgradeStep();
    shell.error("Failed upgrade, bp port: COM3");
    const [infoRecord, errorRecord] = channel.posted;
    expect(infoRecord).toMatchObject({
      command: "log:log",
      args: { level: 3, message: "Progress for COM3: 40" },
    });
    expect((infoRecord.args as { location: string }).location).toMatch(
      /^upgradeStep@.+shell\.test\.ts:\d+:\d+$/,
    );
    expect(errorRecord).toMatchObject({
      command: "log:log",
      args: { level: 5, message: "Failed upgrade, bp port: COM3" },
    });

    // A record the core refuses goes unnoticed.
    channel.send({ id: infoRecord.id, ok: false, error: "refused" });
    await settle();
  });

  it.each([
    {
      stack:
        "Error\n    at info (https://app/assets/index-a.js:1:100)\n    at pollPorts (https://app/assets/index-a.js:1:2345)",
      location: "pollPorts@https://app/assets/index-a.js:1:2345",
    },
    {
      stack:
        "Error\n    at info (https://app/assets/index-a.js:1:100)\n    at https://app/assets/index-a.js:3:7",
      location: "<anonymous>@https://app/assets/index-a.js:3:7",
    },
    {
      stack:
        "Error\n    at info (https://app/assets/index-a.js:1:100)\n    at Array.forEach (<anonymous>)",
      location: undefined,
    },
    { stack: "Error\n    at info (https://app/assets/index-a.js:1:100)", location: undefined },
    { stack: undefined, location: undefined },
  ])("reads $location from a stack", ({ stack, location }) => {
    expect(shell.callerLocation(stack, 1)).toBe(location);
  });

  it("sends no location when the stack does not show the caller", () => {
    channel.ready!();
    const saved = Error;
    globalThis.Error = class extends saved {
      constructor(message?: string) {
        super(message);
        this.stack = "Error";
      }
    } as ErrorConstructor;
    try {
      shell.info("File selection canceled");
    } finally {
      globalThis.Error = saved;
    }
    expect(channel.posted[0].args).toEqual({ level: 3, message: "File selection canceled" });
  });
});
