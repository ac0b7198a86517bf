// The core's five commands, each with its arguments and its answer in one place.
import { invoke } from "./shell";
import type { Port } from "./types";

export interface Commands {
  get_serial_ports: { args: Record<string, never>; answer: Port[] };
  start_upgrade: { args: { ports: string[]; fwFilePath: string }; answer: null };
  get_progress: { args: { port: string }; answer: number };
  clear_progress: { args: { port: string }; answer: boolean };
  stop_upgrade: { args: { port: string }; answer: null };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]["args"];
export type CommandAnswer<C extends CommandName> = Commands[C]["answer"];

function call<C extends CommandName>(command: C, args: CommandArgs<C>) {
  return invoke<CommandAnswer<C>>(command, args);
}

export const getSerialPorts = () => call("get_serial_ports", {});

export const startUpgrade = (ports: string[], fwFilePath: string) =>
  call("start_upgrade", { ports, fwFilePath });

export const getProgress = (port: string) => call("get_progress", { port });

export const clearProgress = (port: string) => call("clear_progress", { port });

export const stopUpgrade = (port: string) => call("stop_upgrade", { port });
