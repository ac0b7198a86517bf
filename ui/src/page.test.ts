// The page's logic without a DOM or timers: a state, an event, the new state and the calls.
import { describe, expect, it } from "vitest";
import { FIRMWARE_FILTER, NOTIFY_MS, PROGRESS_POLL_MS, SUPPORT_PAGE_URL } from "./constants";
import { initialState, progressTimer, reduce } from "./page";
import type { Effect, PageEvent, PageState, Port } from "./types";

const A: Port = { id: "1001", name: "COM3" };
const B: Port = { id: "1002", name: "COM4" };
const C: Port = { id: "1003", name: "COM5" };

const state = (patch: Partial<PageState> = {}): PageState => ({ ...initialState(), ...patch });
const info = (text: string): Effect => ({ type: "logInfo", text });
const error = (text: string): Effect => ({ type: "logError", text });
const hideLater: Effect = { type: "after", ms: NOTIFY_MS, event: { type: "noticeExpired" } };
const stop = (port: string): Effect => ({ type: "stopTimer", timer: progressTimer(port) });
const poll = (port: string): Effect => ({
  type: "every",
  timer: progressTimer(port),
  ms: PROGRESS_POLL_MS,
  tick: { type: "progressTick", port },
});
const shown = (text: string) => ({ toastVisible: true, toastMessage: text });

// A beltpack whose upgrade is being watched.
const upgrading = (patch: Partial<PageState> = {}) =>
  state({
    beltpacks: [A, B],
    selectedPorts: ["COM4"],
    progressByPort: { COM4: 30 },
    pollTimers: { COM4: "running" },
    upgradingPorts: new Set(["COM4"]),
    ...patch,
  });
// What is left of it once its poll has ended.
const ended = {
  progressByPort: { COM4: 0 },
  pollTimers: { COM4: null },
  upgradingPorts: new Set<string>(),
};
const disconnected = "Beltpack KVRN-BP-1002 disconnected during upgrade, please try again";

interface Row {
  name: string;
  before: PageState;
  event: PageEvent;
  after: Partial<PageState>;
  calls: Effect[];
}

function check({ before, event, after, calls }: Row) {
  const [next, effects] = reduce(before, event);
  expect(next).toEqual({ ...before, ...after });
  expect(effects).toEqual(calls);
}

describe("port list", () => {
  it.each<Row>([
    {
      name: "keeps the first id of a listed port and appends new ones in answer order",
      before: state({ beltpacks: [A, B] }),
      event: { type: "portsAnswered", ports: [C, { id: "9999", name: "COM4" }, A] },
      after: { beltpacks: [A, B, C] },
      calls: [],
    },
    {
      name: "unticks a beltpack that left without a poll and only logs it",
      before: state({ beltpacks: [A, B], selectedPorts: ["COM4", "COM3"] }),
      event: { type: "portsAnswered", ports: [A] },
      after: { beltpacks: [A], selectedPorts: ["COM3"] },
      calls: [info("Beltpack COM4 removed")],
    },
    {
      name: "stops the upgrade of a beltpack that left while polled, an ended poll does not",
      before: upgrading({ beltpacks: [A, B, C], pollTimers: { COM3: null, COM4: "running" } }),
      event: { type: "portsAnswered", ports: [C] },
      after: { beltpacks: [C], selectedPorts: [] },
      calls: [
        info("Beltpack COM3 removed"),
        info("Beltpack COM4 removed during upgrade"),
        { type: "stop_upgrade", removed: B },
      ],
    },
    {
      name: "keeps the list and says so when the call is rejected",
      before: state({ beltpacks: [A] }),
      event: { type: "portsRejected", error: "enumeration failed" },
      after: shown("Error finding beltpacks"),
      calls: [error("Error finding beltpacks: enumeration failed"), hideLater],
    },
  ])("$name", check);

  it("changes nothing, not even the state object, for an unchanged list", () => {
    const before = state({ beltpacks: [A, B] });
    expect(reduce(before, { type: "portsAnswered", ports: [B, A] })).toEqual([before, []]);
    expect(reduce(before, { type: "portsAnswered", ports: [B, A] })[0]).toBe(before);
  });

  it("handles each answer against the list as it is when the answer arrives", () => {
    // The first call's answer comes after the second's.
    const answers: PageEvent[] = [
      { type: "portsAnswered", ports: [A, B] },
      { type: "portsAnswered", ports: [A] },
    ];
    const last = answers.reduce((s, event) => reduce(s, event)[0], state());
    expect(last.beltpacks).toEqual([A]);
  });
});

describe("removal during an upgrade", () => {
  const end = [stop("COM4"), error(disconnected), hideLater];
  it.each<Row>([
    {
      name: "a stop answered: clears the progress",
      before: upgrading(),
      event: { type: "stopAnswered", removed: B },
      after: {},
      calls: [
        info("Upgrade stopped for COM4"),
        { type: "clear_progress", port: "COM4", removed: B },
      ],
    },
    {
      name: "a stop rejected: no clear, the poll ends and the user is told",
      before: upgrading(),
      event: { type: "stopRejected", removed: B, error: "Unable to set stop bit for port COM4" },
      after: { ...ended, ...shown(disconnected) },
      calls: [error("Error stopping upgrade: Unable to set stop bit for port COM4"), ...end],
    },
    {
      name: "a clear answered true",
      before: upgrading(),
      event: { type: "clearAnswered", port: "COM4", cleared: true, removed: B },
      after: { ...ended, ...shown(disconnected) },
      calls: [info("Progress cleared for COM4"), ...end],
    },
    {
      name: "a clear answered false",
      before: upgrading(),
      event: { type: "clearAnswered", port: "COM4", cleared: false, removed: B },
      after: { ...ended, ...shown(disconnected) },
      calls: [error("Error clearing progress for COM4"), ...end],
    },
    {
      name: "a clear rejected counts as a failed stop",
      before: upgrading(),
      event: { type: "clearRejected", port: "COM4", error: "bridge gone", removed: B },
      after: { ...ended, ...shown(disconnected) },
      calls: [error("Error stopping upgrade: bridge gone"), ...end],
    },
  ])("$name", check);
});

describe("progress", () => {
  it.each<Row>([
    {
      name: "a tick asks for the port's progress",
      before: upgrading(),
      event: { type: "progressTick", port: "COM4" },
      after: {},
      calls: [{ type: "get_progress", port: "COM4" }],
    },
    {
      name: "a read below 100 is shown and the poll goes on",
      before: upgrading(),
      event: { type: "progressAnswered", port: "COM4", value: 99 },
      after: { progressByPort: { COM4: 99 } },
      calls: [info("Progress for COM4: 99")],
    },
    {
      name: "a read of 100 or more ends the poll and clears; the tick stays",
      before: upgrading(),
      event: { type: "progressAnswered", port: "COM4", value: 150 },
      after: {
        progressByPort: { COM4: 150 },
        pollTimers: { COM4: null },
        upgradingPorts: new Set<string>(),
      },
      calls: [
        info("Progress for COM4: 150"),
        stop("COM4"),
        { type: "clear_progress", port: "COM4", removed: null },
        info("Upgrade completed for COM4"),
      ],
    },
    {
      name: "a rejected read is logged and the poll goes on",
      before: upgrading(),
      event: { type: "progressRejected", port: "COM4", error: "no answer" },
      after: {},
      calls: [error("Error fetching progress for COM4: no answer")],
    },
    {
      name: "after a completion a cleared port shows 0",
      before: upgrading({ pollTimers: { COM4: null }, upgradingPorts: new Set<string>() }),
      event: { type: "clearAnswered", port: "COM4", cleared: true, removed: null },
      after: { progressByPort: { COM4: 0 } },
      calls: [info("Progress cleared for COM4")],
    },
    {
      name: "after a completion a rejected clear is not reported",
      before: upgrading({ pollTimers: { COM4: null }, upgradingPorts: new Set<string>() }),
      event: { type: "clearRejected", port: "COM4", error: "gone", removed: null },
      after: {},
      calls: [],
    },
  ])("$name", check);
});

describe("upgrade-fail", () => {
  const failed = "Upgrade failed on KVRN-BP-1002, please disconnect and retry";
  it.each<Row>([
    {
      name: "ends a running poll, keeps the tick and tells the user",
      before: upgrading(),
      event: { type: "upgradeFail", payload: { port: "COM4" } },
      after: { ...ended, ...shown(failed) },
      calls: [stop("COM4"), hideLater, error("Failed upgrade, bp port: COM4")],
    },
    {
      name: "handles a listed port that was never polled",
      before: state({ beltpacks: [A, B] }),
      event: { type: "upgradeFail", payload: { port: "COM4" } },
      after: { progressByPort: { COM4: 0 }, pollTimers: { COM4: null }, ...shown(failed) },
      calls: [hideLater, error("Failed upgrade, bp port: COM4")],
    },
    ...[
      { why: "an unlisted port", payload: { port: "COM8" }, before: upgrading() },
      { why: "no payload", payload: undefined, before: upgrading() },
      { why: "an ended poll", payload: { port: "COM4" }, before: upgrading(ended) },
    ].map(({ why, payload, before }) => ({
      name: `ignores ${why}`,
      before,
      event: { type: "upgradeFail", payload } as PageEvent,
      after: {},
      calls: [],
    })),
  ])("$name", check);
});

describe("controls", () => {
  const file = { path: "C:\\fw\\a.bxf" };
  const refusal = "Please select a file and at least one beltpack";
  const invalid = "Invalid file type selected. Please select a .bxf file";
  it.each<Row>([
    {
      name: "a tick appends the port, a second one takes it out",
      before: state({ selectedPorts: ["COM5", "COM4"] }),
      event: { type: "togglePort", port: "COM4" },
      after: { selectedPorts: ["COM5"] },
      calls: [],
    },
    {
      name: "Select File asks for one firmware file",
      before: state(),
      event: { type: "selectFile" },
      after: {},
      calls: [{ type: "openFileDialog", options: { multiple: false, filters: [FIRMWARE_FILTER] } }],
    },
    ...[
      { path: null, after: {}, calls: [info("File selection canceled")] },
      {
        path: "C:\\fw\\NEW.BXF",
        after: { selectedFile: { path: "C:\\fw\\NEW.BXF" } },
        calls: [info("File selected: C:\\fw\\NEW.BXF")],
      },
      { path: "C:\\fw\\a.bxf.txt", after: shown(invalid), calls: [info(invalid), hideLater] },
      { path: "C:\\fw\\bxf", after: shown(invalid), calls: [info(invalid), hideLater] },
    ].map(({ path, after, calls }) => ({
      name: `a choice of ${path}`,
      before: state({ selectedFile: { path: "old.bxf" } }),
      event: { type: "fileChosen", path } as PageEvent,
      after,
      calls,
    })),
    {
      name: "Update without a file starts nothing",
      before: state({ beltpacks: [A], selectedPorts: ["COM3"] }),
      event: { type: "requestUpgrade" },
      after: shown(refusal),
      calls: [error(refusal), hideLater],
    },
    {
      name: "Update without a ticked beltpack starts nothing",
      before: state({ beltpacks: [A], selectedFile: file }),
      event: { type: "requestUpgrade" },
      after: shown(refusal),
      calls: [error(refusal), hideLater],
    },
    {
      name: "Update restarts a running poll, drops the shown values and starts in tick order",
      before: upgrading({
        beltpacks: [A, B, C],
        selectedFile: file,
        selectedPorts: ["COM5", "COM4"],
      }),
      event: { type: "requestUpgrade" },
      after: {
        progressByPort: {},
        pollTimers: { COM4: "running", COM5: "running" },
        upgradingPorts: new Set(["COM4", "COM5"]),
        ...shown("Update started, please wait for the process to complete"),
      },
      calls: [
        info("Upgrade started with path [C:\\fw\\a.bxf]"),
        hideLater,
        info("Starting progress checking for COM5"),
        poll("COM5"),
        info("Starting progress checking for COM4"),
        info("Clearing existing interval for COM4"),
        stop("COM4"),
        poll("COM4"),
        { type: "start_upgrade", ports: ["COM5", "COM4"], fwFilePath: file.path },
      ],
    },
    {
      name: "a rejected start is told and its polls keep running",
      before: upgrading(),
      event: { type: "startRejected", error: "busy" },
      after: shown("Error starting upgrade: busy"),
      calls: [error("Error starting upgrade: busy"), hideLater],
    },
    {
      name: "a notice's timer hides whatever is shown",
      before: state(shown("later notice")),
      event: { type: "noticeExpired" },
      after: { toastVisible: false },
      calls: [],
    },
    {
      name: "the help button flips the view and nothing else",
      before: upgrading(),
      event: { type: "toggleHelp" },
      after: { helpVisible: true },
      calls: [],
    },
    {
      name: "Open Support Page opens the support page",
      before: state(),
      event: { type: "openSupportPage" },
      after: {},
      calls: [{ type: "openUrl", url: SUPPORT_PAGE_URL }],
    },
  ])("$name", check);
});
