// The page's logic, pure: each event takes the state as it is when the event arrives and
// gives the new state and the calls to make. usePage.ts makes the calls and feeds their
// answers back in, so an answer always acts on the state of its moment.
import {
  FIRMWARE_FILTER,
  NOTIFY_MS,
  PORT_POLL_MS,
  PROGRESS_POLL_MS,
  SUPPORT_PAGE_URL,
} from "./constants";
import type { Effect, PageEvent, PageState, Port } from "./types";

export type Step = [PageState, Effect[]];

export function initialState(): PageState {
  return {
    selectedFile: null,
    beltpacks: [],
    selectedPorts: [],
    progressByPort: {},
    pollTimers: {},
    upgradingPorts: new Set(),
    toastVisible: false,
    toastMessage: "",
    helpVisible: false,
  };
}

export const PORT_POLL_TIMER = "ports";
export const progressTimer = (port: string) => "progress:" + port;

// One event's work in progress: the state so far and the calls in the order they are made.
interface Turn {
  state: PageState;
  effects: Effect[];
}

function change(turn: Turn, patch: Partial<PageState>) {
  turn.state = { ...turn.state, ...patch };
}

function logInfo(turn: Turn, text: string) {
  turn.effects.push({ type: "logInfo", text });
}

function logError(turn: Turn, text: string) {
  turn.effects.push({ type: "logError", text });
}

function notify(turn: Turn, text: string) {
  change(turn, { toastMessage: text, toastVisible: true });
  turn.effects.push({ type: "after", ms: NOTIFY_MS, event: { type: "noticeExpired" } });
}

function setPortProgress(turn: Turn, port: string, value: number) {
  const progress = turn.state.progressByPort;
  if (port in progress && progress[port] === value) return;
  change(turn, { progressByPort: { ...progress, [port]: value } });
}

function setUpgrading(turn: Turn, port: string, upgrading: boolean) {
  const ports = turn.state.upgradingPorts;
  if (ports.has(port) === upgrading) return;
  const next = new Set(ports);
  if (upgrading) next.add(port);
  else next.delete(port);
  change(turn, { upgradingPorts: next });
}

function isPolled(state: PageState, port: string) {
  return state.pollTimers[port] === "running";
}

// Stops the port's poll if it runs; its entry becomes none either way.
function endPoll(turn: Turn, port: string) {
  if (isPolled(turn.state, port))
    turn.effects.push({ type: "stopTimer", timer: progressTimer(port) });
  change(turn, { pollTimers: { ...turn.state.pollTimers, [port]: null } });
}

function clearPortProgress(turn: Turn, port: string, removed: Port | null) {
  turn.effects.push({ type: "clear_progress", port, removed });
}

function deselectPort(turn: Turn, port: string) {
  const ports = turn.state.selectedPorts;
  if (ports.includes(port)) change(turn, { selectedPorts: ports.filter((p) => p !== port) });
}

function watchProgress(turn: Turn, port: string) {
  logInfo(turn, "Starting progress checking for " + port);
  setUpgrading(turn, port, true);
  if (isPolled(turn.state, port)) {
    logInfo(turn, "Clearing existing interval for " + port);
    turn.effects.push({ type: "stopTimer", timer: progressTimer(port) });
  }
  turn.effects.push({
    type: "every",
    timer: progressTimer(port),
    ms: PROGRESS_POLL_MS,
    tick: { type: "progressTick", port },
  });
  change(turn, { pollTimers: { ...turn.state.pollTimers, [port]: "running" } });
}

function onBeltpackRemoved(turn: Turn, entry: Port) {
  const port = entry.name;
  deselectPort(turn, port);
  if (!isPolled(turn.state, port)) {
    logInfo(turn, "Beltpack " + port + " removed");
    return;
  }
  logInfo(turn, "Beltpack " + port + " removed during upgrade");
  turn.effects.push({ type: "stop_upgrade", removed: entry });
}

// The end of a removal during an upgrade, whatever its stop and clear answered.
function endRemoval(turn: Turn, entry: Port) {
  const port = entry.name;
  setPortProgress(turn, port, 0);
  endPoll(turn, port);
  setUpgrading(turn, port, false);
  const text = "Beltpack KVRN-BP-" + entry.id + " disconnected during upgrade, please try again";
  logError(turn, text);
  notify(turn, text);
}

function run(state: PageState, work: (turn: Turn) => void): Step {
  const turn: Turn = { state, effects: [] };
  work(turn);
  return [turn.state, turn.effects];
}

type EventType = PageEvent["type"];
/** The event of one type. */
export type On<T extends EventType> = Extract<PageEvent, { type: T }>;

export const pageStarted = (state: PageState): Step => [
  state,
  [{ type: "every", timer: PORT_POLL_TIMER, ms: PORT_POLL_MS, tick: { type: "portPollTick" } }],
];

export const pollPorts = (state: PageState): Step => [state, [{ type: "get_serial_ports" }]];

export const onPortsAnswered = (state: PageState, { ports: answer }: On<"portsAnswered">) =>
  run(state, (turn) => {
    const listed = state.beltpacks;
    const added = answer.filter((port) => !listed.some((b) => b.name === port.name));
    const removed = listed.filter((b) => !answer.some((port) => port.name === b.name));
    for (const entry of removed) onBeltpackRemoved(turn, entry);
    // An unchanged list is the common answer; it redraws nothing.
    if (added.length === 0 && removed.length === 0) return;
    change(turn, { beltpacks: [...listed.filter((b) => !removed.includes(b)), ...added] });
  });

export const onPortsRejected = (state: PageState, { error }: On<"portsRejected">) =>
  run(state, (turn) => {
    logError(turn, "Error finding beltpacks" + ": " + error);
    notify(turn, "Error finding beltpacks");
  });

export const pollProgress = (state: PageState, { port }: On<"progressTick">): Step => [
  state,
  [{ type: "get_progress", port }],
];

export const onProgressAnswered = (state: PageState, { port, value }: On<"progressAnswered">) =>
  run(state, (turn) => {
    setPortProgress(turn, port, value);
    logInfo(turn, "Progress for " + port + ": " + value);
    if (value >= 100) {
      endPoll(turn, port);
      clearPortProgress(turn, port, null);
      setUpgrading(turn, port, false);
      logInfo(turn, "Upgrade completed for " + port);
    }
  });

export const onProgressRejected = (state: PageState, { port, error }: On<"progressRejected">) =>
  run(state, (turn) => logError(turn, "Error fetching progress for " + port + ": " + error));

export const onClearAnswered = (state: PageState, event: On<"clearAnswered">) =>
  run(state, (turn) => {
    const { port, removed } = event;
    if (event.cleared) {
      logInfo(turn, "Progress cleared for " + port);
      setPortProgress(turn, port, 0);
    } else {
      logError(turn, "Error clearing progress for " + port);
    }
    if (removed) endRemoval(turn, removed);
  });

// A failed clear after a completed poll is not reported; during a removal it counts as a
// failed stop.
export const onClearRejected = (state: PageState, { error, removed }: On<"clearRejected">) =>
  run(state, (turn) => {
    if (!removed) return;
    logError(turn, "Error stopping upgrade: " + error);
    endRemoval(turn, removed);
  });

export const onStopAnswered = (state: PageState, { removed }: On<"stopAnswered">) =>
  run(state, (turn) => {
    logInfo(turn, "Upgrade stopped for " + removed.name);
    clearPortProgress(turn, removed.name, removed);
  });

export const onStopRejected = (state: PageState, { removed, error }: On<"stopRejected">) =>
  run(state, (turn) => {
    logError(turn, "Error stopping upgrade: " + error);
    endRemoval(turn, removed);
  });

export const onUpgradeFail = (state: PageState, { payload }: On<"upgradeFail">) =>
  run(state, (turn) => {
    const port = payload?.port;
    const entry = state.beltpacks.find((b) => b.name === port);
    if (!entry || state.pollTimers[entry.name] === null) return;
    setPortProgress(turn, entry.name, 0);
    endPoll(turn, entry.name);
    setUpgrading(turn, entry.name, false);
    notify(turn, "Upgrade failed on KVRN-BP-" + entry.id + ", please disconnect and retry");
    logError(turn, "Failed upgrade, bp port: " + port);
  });

export const togglePort = (state: PageState, { port }: On<"togglePort">) =>
  run(state, (turn) => {
    const ports = state.selectedPorts;
    change(turn, {
      selectedPorts: ports.includes(port) ? ports.filter((p) => p !== port) : [...ports, port],
    });
  });

export const selectFile = (state: PageState): Step => [
  state,
  [{ type: "openFileDialog", options: { multiple: false, filters: [FIRMWARE_FILTER] } }],
];

export const onFileChosen = (state: PageState, { path }: On<"fileChosen">) =>
  run(state, (turn) => {
    if (path == null) {
      logInfo(turn, "File selection canceled");
      return;
    }
    const extension = path.slice(path.lastIndexOf(".") + 1);
    if (extension.toLowerCase() === "bxf") {
      change(turn, { selectedFile: { path } });
      logInfo(turn, "File selected: " + path);
    } else {
      const text = "Invalid file type selected. Please select a .bxf file";
      logInfo(turn, text);
      notify(turn, text);
    }
  });

export const requestUpgrade = (state: PageState) =>
  run(state, (turn) => {
    const file = state.selectedFile;
    const ports = state.selectedPorts;
    if (!file || ports.length === 0) {
      const text = "Please select a file and at least one beltpack";
      logError(turn, text);
      notify(turn, text);
      return;
    }
    logInfo(turn, "Upgrade started with path [" + file.path + "]");
    change(turn, { progressByPort: {} });
    notify(turn, "Update started, please wait for the process to complete");
    for (const port of ports) watchProgress(turn, port);
    turn.effects.push({ type: "start_upgrade", ports, fwFilePath: file.path });
  });

// The polls that were just started keep running.
export const onStartRejected = (state: PageState, { error }: On<"startRejected">) =>
  run(state, (turn) => {
    const text = "Error starting upgrade: " + error;
    logError(turn, text);
    notify(turn, text);
  });

// A notice's own timer and its close button: either hides whatever is shown.
export const hideToast = (state: PageState) =>
  run(state, (turn) => change(turn, { toastVisible: false }));

export const toggleHelp = (state: PageState) =>
  run(state, (turn) => change(turn, { helpVisible: !state.helpVisible }));

export const openSupportPage = (state: PageState): Step => [
  state,
  [{ type: "openUrl", url: SUPPORT_PAGE_URL }],
];

const handlers: { [T in EventType]: (state: PageState, event: On<T>) => Step } = {
  pageStarted,
  portPollTick: pollPorts,
  portsAnswered: onPortsAnswered,
  portsRejected: onPortsRejected,
  progressTick: pollProgress,
  progressAnswered: onProgressAnswered,
  progressRejected: onProgressRejected,
  clearAnswered: onClearAnswered,
  clearRejected: onClearRejected,
  stopAnswered: onStopAnswered,
  stopRejected: onStopRejected,
  startRejected: onStartRejected,
  upgradeFail: onUpgradeFail,
  fileChosen: onFileChosen,
  noticeExpired: hideToast,
  hideToast,
  togglePort,
  selectFile,
  requestUpgrade,
  toggleHelp,
  openSupportPage,
};

/** The new state and the calls for one event. */
export function reduce(state: PageState, event: PageEvent): Step {
  const handle = handlers[event.type] as (state: PageState, event: PageEvent) => Step;
  return handle(state, event);
}
