import { useEffect, useReducer, useState } from "preact/hooks";
import {
  FIRMWARE_FILTER,
  NOTIFY_MS,
  PORT_POLL_MS,
  PROGRESS_POLL_MS,
  SUPPORT_PAGE_URL,
} from "./constants";
import { PageView } from "./PageView";
import { error, info, invoke, listen, openFileDialog, openUrl, type Event } from "./shell";
import type { Port, SelectedFile, UpgradeFailPayload } from "./types";

/** The drawn state of the page; every change of it redraws. */
export interface PageState {
  selectedFile: SelectedFile | null;
  beltpacks: Port[];
  selectedPorts: string[];
  progressByPort: Record<string, number>;
  upgradingPorts: ReadonlySet<string>;
  toastVisible: boolean;
  toastMessage: string;
  helpVisible: boolean;
}

function initialState(): PageState {
  return {
    selectedFile: null,
    beltpacks: [],
    selectedPorts: [],
    progressByPort: {},
    upgradingPorts: new Set(),
    toastVisible: false,
    toastMessage: "",
    helpVisible: false,
  };
}

/** A port's progress poll: absent (never polled), a running timer, or null (ended). */
type PollTimer = ReturnType<typeof setInterval> | null;

// The records name the page function that wrote them, so these forward directly.
const logInfo = info;
const logError = error;

export function App() {
  // Timers, answers and events all act on the state as it is when they run,
  // so it lives in one object that each change updates in place, then redraws.
  const [state] = useState(initialState);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [pollTimers] = useState(() => new Map<string, PollTimer>());

  function update(change: Partial<PageState>) {
    Object.assign(state, change);
    redraw(undefined);
  }

  function withUpgrading(port: string, upgrading: boolean) {
    const ports = new Set(state.upgradingPorts);
    if (upgrading) ports.add(port);
    else ports.delete(port);
    update({ upgradingPorts: ports });
  }

  function endPoll(port: string) {
    const timer = pollTimers.get(port);
    if (timer != null) clearInterval(timer);
    pollTimers.set(port, null);
  }

  function notify(text: string) {
    update({ toastMessage: text, toastVisible: true });
    setTimeout(() => update({ toastVisible: false }), NOTIFY_MS);
  }

  function setPortProgress(port: string, value: number) {
    // A poll that reads the same value again changes nothing, so nothing is redrawn.
    if (port in state.progressByPort && state.progressByPort[port] === value) return;
    update({ progressByPort: { ...state.progressByPort, [port]: value } });
  }

  async function clearPortProgress(port: string) {
    const cleared = await invoke<boolean>("clear_progress", { port });
    if (cleared) {
      logInfo("Progress cleared for " + port);
      setPortProgress(port, 0);
    } else {
      logError("Error clearing progress for " + port);
    }
  }

  function togglePort(port: string) {
    const ports = state.selectedPorts;
    update({
      selectedPorts: ports.includes(port) ? ports.filter((p) => p !== port) : [...ports, port],
    });
  }

  function deselectPort(port: string) {
    if (state.selectedPorts.includes(port)) {
      update({ selectedPorts: state.selectedPorts.filter((p) => p !== port) });
    }
  }

  async function onBeltpackRemoved(entry: Port) {
    const port = entry.name;
    deselectPort(port);
    if (pollTimers.get(port) == null) {
      logInfo("Beltpack " + port + " removed");
      return;
    }
    logInfo("Beltpack " + port + " removed during upgrade");
    try {
      await invoke("stop_upgrade", { port });
      logInfo("Upgrade stopped for " + port);
      await clearPortProgress(port);
    } catch (reason) {
      logError("Error stopping upgrade: " + reason);
    }
    setPortProgress(port, 0);
    endPoll(port);
    withUpgrading(port, false);
    const text = "Beltpack KVRN-BP-" + entry.id + " disconnected during upgrade, please try again";
    logError(text);
    notify(text);
  }

  async function pollPorts() {
    let answer: Port[];
    try {
      answer = await invoke<Port[]>("get_serial_ports");
    } catch (reason) {
      logError("Error finding beltpacks" + ": " + reason);
      notify("Error finding beltpacks");
      return;
    }
    const listed = state.beltpacks;
    const added = answer.filter((port) => !listed.some((b) => b.name === port.name));
    const removed = listed.filter((b) => !answer.some((port) => port.name === b.name));
    for (const entry of removed) void onBeltpackRemoved(entry);
    // An unchanged list is the common answer; it redraws nothing.
    if (added.length === 0 && removed.length === 0) return;
    update({ beltpacks: [...listed.filter((b) => !removed.includes(b)), ...added] });
  }

  function watchProgress(port: string) {
    logInfo("Starting progress checking for " + port);
    withUpgrading(port, true);
    const running = pollTimers.get(port);
    if (running != null) {
      logInfo("Clearing existing interval for " + port);
      clearInterval(running);
    }
    const timer = setInterval(async () => {
      let value: number;
      try {
        value = await invoke<number>("get_progress", { port });
      } catch (reason) {
        logError("Error fetching progress for " + port + ": " + reason);
        return;
      }
      setPortProgress(port, value);
      logInfo("Progress for " + port + ": " + value);
      if (value >= 100) {
        endPoll(port);
        // A failed clear after completion is not reported.
        clearPortProgress(port).catch(() => undefined);
        withUpgrading(port, false);
        logInfo("Upgrade completed for " + port);
      }
    }, PROGRESS_POLL_MS);
    pollTimers.set(port, timer);
  }

  function onUpgradeFail(event: Event<UpgradeFailPayload>) {
    const port = event.payload?.port;
    const entry = state.beltpacks.find((b) => b.name === port);
    if (!entry || pollTimers.get(entry.name) === null) return;
    setPortProgress(entry.name, 0);
    endPoll(entry.name);
    withUpgrading(entry.name, false);
    notify("Upgrade failed on KVRN-BP-" + entry.id + ", please disconnect and retry");
    logError("Failed upgrade, bp port: " + port);
  }

  async function selectFile() {
    let path: string | null;
    try {
      path = await openFileDialog({ multiple: false, filters: [FIRMWARE_FILTER] });
    } catch {
      return;
    }
    if (path == null) {
      logInfo("File selection canceled");
      return;
    }
    const extension = path.slice(path.lastIndexOf(".") + 1);
    if (extension.toLowerCase() === "bxf") {
      update({ selectedFile: { path } });
      logInfo("File selected: " + path);
    } else {
      const text = "Invalid file type selected. Please select a .bxf file";
      logInfo(text);
      notify(text);
    }
  }

  async function requestUpgrade() {
    const file = state.selectedFile;
    const ports = state.selectedPorts;
    if (!file || ports.length === 0) {
      const text = "Please select a file and at least one beltpack";
      logError(text);
      notify(text);
      return;
    }
    logInfo("Upgrade started with path [" + file.path + "]");
    update({ progressByPort: {} });
    notify("Update started, please wait for the process to complete");
    for (const port of ports) watchProgress(port);
    try {
      await invoke("start_upgrade", { ports, fwFilePath: file.path });
    } catch (reason) {
      const text = "Error starting upgrade: " + reason;
      logError(text);
      notify(text);
    }
  }

  function openSupportPage() {
    openUrl(SUPPORT_PAGE_URL).catch(() => undefined);
  }

  useEffect(() => {
    const portPoll = setInterval(pollPorts, PORT_POLL_MS);
    let ended = false;
    let unlisten: (() => void) | undefined;
    listen<UpgradeFailPayload>("upgrade-fail", onUpgradeFail).then(
      (stop) => (ended ? stop() : (unlisten = stop)),
      () => undefined,
    );
    return () => {
      ended = true;
      clearInterval(portPoll);
      unlisten?.();
    };
  }, []);

  return (
    <PageView
      state={state}
      selectFile={selectFile}
      togglePort={togglePort}
      requestUpgrade={requestUpgrade}
      hideToast={() => update({ toastVisible: false })}
      toggleHelp={() => update({ helpVisible: !state.helpVisible })}
      openSupportPage={openSupportPage}
    />
  );
}
