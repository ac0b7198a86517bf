// A fake of the shell client for the page's unit tests: commands are answered
// by handlers that a test sets, and every call and log record lands in one
// timeline, so tests can check the order of what the page did.
import { vi } from "vitest";
import type { CommandAnswer, CommandArgs, CommandName } from "../commands";
import type { Event, OpenDialogOptions } from "../shell";

type Handler = (args: Record<string, unknown>) => unknown;
type CommandHandler<C extends CommandName> = (
  args: CommandArgs<C>,
) => CommandAnswer<C> | Promise<CommandAnswer<C>>;

export const timeline: unknown[][] = [];
export const handlers = new Map<string, Handler>();
export const eventHandlers = new Map<string, (event: Event<unknown>) => void>();
export let dialogAnswer: () => string | null | Promise<string | null> = () => null;

export function answerDialog(answer: () => string | null | Promise<string | null>) {
  dialogAnswer = answer;
}

/** Sets the answer of a command; a handler that throws a text rejects the call with it. */
export function answer<C extends CommandName>(command: C, handler: CommandHandler<C>) {
  handlers.set(command, handler as Handler);
}

export function resetFakeShell() {
  timeline.length = 0;
  handlers.clear();
  eventHandlers.clear();
  dialogAnswer = () => null;
  answer("get_serial_ports", () => []);
  answer("get_progress", () => 0);
  answer("clear_progress", () => true);
  answer("start_upgrade", () => null);
  answer("stop_upgrade", () => null);
}

/** Sends an event from the core to the page. */
export function emit(event: string, payload: unknown) {
  eventHandlers.get(event)?.({ event, payload });
}

/** The calls of one command, by their arguments. */
export function calls(command: string) {
  return timeline.filter((e) => e[0] === "invoke" && e[1] === command).map((e) => e[2]);
}

export function logs(level?: "info" | "error") {
  return timeline.filter((e) => (level ? e[0] === level : e[0] === "info" || e[0] === "error"));
}

export const shellModule = {
  invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    timeline.push(["invoke", command, args]);
    const handler = handlers.get(command);
    if (!handler) throw `unknown command ${command}`;
    return handler(args);
  }),
  listen: vi.fn(async (event: string, handler: (event: Event<unknown>) => void) => {
    timeline.push(["listen", event]);
    eventHandlers.set(event, handler);
    return () => {
      timeline.push(["unlisten", event]);
      eventHandlers.delete(event);
    };
  }),
  openFileDialog: vi.fn(async (options: OpenDialogOptions) => {
    timeline.push(["dialog", options]);
    return dialogAnswer();
  }),
  openUrl: vi.fn(async (url: string) => {
    timeline.push(["openUrl", url]);
  }),
  info: vi.fn((message: string) => void timeline.push(["info", message])),
  error: vi.fn((message: string) => void timeline.push(["error", message])),
};
