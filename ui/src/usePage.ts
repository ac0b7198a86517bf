// Runs the page's logic: hands each event to the reducer with the state of that moment,
// redraws when a drawn value changed, and makes the calls, whose answers come back as events.
import { useEffect, useState } from "preact/hooks";
import { clearProgress, getProgress, getSerialPorts, startUpgrade, stopUpgrade } from "./commands";
import { initialState, reduce } from "./page";
import { error, info, listen, openFileDialog, openUrl } from "./shell";
import type { Effect, PageEvent, PageState, UpgradeFailPayload } from "./types";
import { useTimers, type Timers } from "./useTimers";

export type Dispatch = (event: PageEvent) => void;

const drawnChanged = (a: PageState, b: PageState) =>
  (Object.keys(a) as (keyof PageState)[]).some((key) => key !== "pollTimers" && a[key] !== b[key]);

interface PageRunner {
  state: PageState;
  ended: boolean;
  redraw: (state: PageState) => void;
  dispatch: Dispatch;
}

function pageRunner(timers: Timers): PageRunner {
  const runner: PageRunner = {
    state: initialState(),
    ended: false,
    redraw: () => undefined,
    dispatch,
  };

  function dispatch(event: PageEvent) {
    // Answers that arrive after the page is removed have nobody to act for.
    if (runner.ended) return;
    const before = runner.state;
    const [after, effects] = reduce(before, event);
    runner.state = after;
    if (drawnChanged(before, after)) runner.redraw(after);
    for (const effect of effects) perform(effect);
  }

  // A plain function: forwarded log records give its name as their location.
  function perform(effect: Effect) {
    const reason = (why: unknown) => String(why);
    switch (effect.type) {
      case "get_serial_ports":
        getSerialPorts().then(
          (ports) => dispatch({ type: "portsAnswered", ports }),
          (e) => dispatch({ type: "portsRejected", error: reason(e) }),
        );
        return;
      case "get_progress": {
        const port = effect.port;
        getProgress(port).then(
          (value) => dispatch({ type: "progressAnswered", port, value }),
          (e) => dispatch({ type: "progressRejected", port, error: reason(e) }),
        );
        return;
      }
      case "clear_progress": {
        const { port, removed } = effect;
        clearProgress(port).then(
          (cleared) => dispatch({ type: "clearAnswered", port, cleared, removed }),
          (e) => dispatch({ type: "clearRejected", port, error: reason(e), removed }),
        );
        return;
      }
      case "stop_upgrade": {
        const removed = effect.removed;
        stopUpgrade(removed.name).then(
          () => dispatch({ type: "stopAnswered", removed }),
          (e) => dispatch({ type: "stopRejected", removed, error: reason(e) }),
        );
        return;
      }
      case "start_upgrade":
        startUpgrade(effect.ports, effect.fwFilePath).then(
          () => undefined,
          (e) => dispatch({ type: "startRejected", error: reason(e) }),
        );
        return;
      case "openFileDialog":
        // A dialog that fails is not reported.
        openFileDialog(effect.options).then(
          (path) => dispatch({ type: "fileChosen", path }),
          () => undefined,
        );
        return;
      case "openUrl":
        openUrl(effect.url).catch(() => undefined);
        return;
      case "logInfo":
        info(effect.text);
        return;
      case "logError":
        error(effect.text);
        return;
      case "every": {
        const tick = effect.tick;
        timers.every(effect.timer, effect.ms, () => dispatch(tick));
        return;
      }
      case "stopTimer":
        timers.stop(effect.timer);
        return;
      case "after": {
        const event = effect.event;
        timers.after(effect.ms, () => dispatch(event));
        return;
      }
    }
  }

  return runner;
}

/** The page's state and the way to hand it an event; everything ends with the page. */
export function usePage(): [PageState, Dispatch] {
  const timers = useTimers();
  const [runner] = useState(() => pageRunner(timers));
  const [state, redraw] = useState(runner.state);
  runner.redraw = redraw;

  useEffect(() => {
    runner.dispatch({ type: "pageStarted" });
    let unlisten: (() => void) | undefined;
    listen<UpgradeFailPayload>("upgrade-fail", (event) =>
      runner.dispatch({ type: "upgradeFail", payload: event.payload }),
    ).then(
      (stop) => (runner.ended ? stop() : (unlisten = stop)),
      () => undefined,
    );
    return () => {
      runner.ended = true;
      unlisten?.();
    };
  }, [runner]);

  return [state, runner.dispatch];
}
