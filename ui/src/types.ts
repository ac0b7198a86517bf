// The page's shared vocabulary: what the core sends, the page's state, and the events and
// calls that its logic (page.ts) exchanges with the hook that runs it (usePage.ts).
import type { OpenDialogOptions } from "./shell";

/** One detected beltpack: its id as read from it (or its port name) and its port. */
export interface Port {
  id: string;
  name: string;
}

export interface SelectedFile {
  path: string;
}

/** Payload of the core's "upgrade-fail" event. */
export interface UpgradeFailPayload {
  port: string;
}

/** A port's progress poll: absent (never polled), running, or null (ended). */
export type PollTimer = "running" | null;

/** The page's state. Every field but `pollTimers` is drawn; a change of it redraws. */
export interface PageState {
  selectedFile: SelectedFile | null;
  beltpacks: Port[];
  selectedPorts: string[];
  progressByPort: Record<string, number>;
  pollTimers: Record<string, PollTimer>;
  upgradingPorts: ReadonlySet<string>;
  toastVisible: boolean;
  toastMessage: string;
  helpVisible: boolean;
}

/** What happens to the page: a timer, an answer of the core, an event, a click. */
export type PageEvent =
  | { type: "pageStarted" }
  | { type: "portPollTick" }
  | { type: "portsAnswered"; ports: Port[] }
  | { type: "portsRejected"; error: string }
  | { type: "progressTick"; port: string }
  | { type: "progressAnswered"; port: string; value: number }
  | { type: "progressRejected"; port: string; error: string }
  // `removed`: the beltpack whose removal waits for the answer; null after a completed poll.
  | { type: "clearAnswered"; port: string; cleared: boolean; removed: Port | null }
  | { type: "clearRejected"; port: string; error: string; removed: Port | null }
  | { type: "stopAnswered"; removed: Port }
  | { type: "stopRejected"; removed: Port; error: string }
  | { type: "startRejected"; error: string }
  | { type: "upgradeFail"; payload: UpgradeFailPayload | undefined }
  | { type: "fileChosen"; path: string | null }
  | { type: "noticeExpired" }
  | { type: "togglePort"; port: string }
  | { type: "selectFile" }
  | { type: "requestUpgrade" }
  | { type: "hideToast" }
  | { type: "toggleHelp" }
  | { type: "openSupportPage" };

/** A call that the page's logic asks for; its answer comes back as a PageEvent. */
export type Effect =
  | { type: "get_serial_ports" }
  | { type: "get_progress"; port: string }
  | { type: "clear_progress"; port: string; removed: Port | null }
  | { type: "stop_upgrade"; removed: Port }
  | { type: "start_upgrade"; ports: string[]; fwFilePath: string }
  | { type: "openFileDialog"; options: OpenDialogOptions }
  | { type: "openUrl"; url: string }
  | { type: "logInfo"; text: string }
  | { type: "logError"; text: string }
  // A repeating timer by name, ticking `tick`; `stopTimer` ends it.
  | { type: "every"; timer: string; ms: number; tick: PageEvent }
  | { type: "stopTimer"; timer: string }
  // A one-off timer; nothing cancels it.
  | { type: "after"; ms: number; event: PageEvent };
