// The page's one way to the application: commands, events and the shell's
// services all travel as JSON text over the window's single web channel.
//
//   page -> core  {"id": n, "command": "<command or service:operation>", "args": {...}}
//   core -> page  {"id": n, "ok": true, "value": ...} | {"id": n, "ok": false, "error": "..."}
//                 {"event": "<name>", "listener": n, "payload": ...}

interface BridgeObject {
  message: { connect(handler: (text: string) => void): void };
  post(text: string): void;
}

interface WebChannel {
  objects: { bridge: BridgeObject };
}

declare global {
  // Injected by the window before any page script runs.
  var QWebChannel:
    (new (transport: unknown, ready: (channel: WebChannel) => void) => unknown) | undefined;
  var qt: { webChannelTransport: unknown } | undefined;
}

export interface Event<T> {
  event: string;
  payload: T;
}

export type EventCallback<T> = (event: Event<T>) => void;
export type UnlistenFn = () => void;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
}

const LOG_LEVEL_INFO = 3;
const LOG_LEVEL_ERROR = 5;

interface Pending {
  resolve(value: unknown): void;
  reject(reason: string): void;
}

let nextId = 1;
const pending = new Map<number, Pending>();
const listeners = new Map<number, (event: Event<unknown>) => void>();
// Messages written before the channel is up; null once it is.
let queue: string[] | null = [];
let bridge: BridgeObject | null = null;

function onMessage(text: string): void {
  let message: {
    id?: number;
    ok?: boolean;
    value?: unknown;
    error?: unknown;
    event?: string;
    listener?: number;
    payload?: unknown;
  };
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  if (typeof message.listener === "number" && typeof message.event === "string") {
    listeners.get(message.listener)?.({ event: message.event, payload: message.payload });
    return;
  }
  if (typeof message.id !== "number") return;
  const call = pending.get(message.id);
  if (!call) return;
  pending.delete(message.id);
  if (message.ok) call.resolve(message.value ?? null);
  else call.reject(String(message.error));
}

// One channel per page: a second one would take the transport over.
function connect(): void {
  const Channel = globalThis.QWebChannel;
  const transport = globalThis.qt?.webChannelTransport;
  if (!Channel || !transport) {
    // Outside the application window there is nobody to answer.
    queue = null;
    return;
  }
  new Channel(transport, (channel) => {
    bridge = channel.objects.bridge;
    bridge.message.connect(onMessage);
    const waiting = queue ?? [];
    queue = null;
    for (const text of waiting) bridge.post(text);
  });
}

function send(command: string, args: Record<string, unknown>): Promise<unknown> {
  const id = nextId++;
  const text = JSON.stringify({ id, command, args });
  return new Promise<unknown>((resolve, reject) => {
    pending.set(id, { resolve, reject });
    if (bridge) {
      bridge.post(text);
      return;
    }
    if (queue) {
      queue.push(text);
      return;
    }
    pending.delete(id);
    reject("no connection to the application");
  });
}

connect();

/** Calls a command of the core; rejects with the core's error text. */
export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return send(command, args) as Promise<T>;
}

/** Subscribes to an event of the core; the returned function unsubscribes. */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const eventId = (await send("event:listen", { event })) as number;
  listeners.set(eventId, handler as (event: Event<unknown>) => void);
  return () => {
    if (!listeners.delete(eventId)) return;
    send("event:unlisten", { event, eventId }).catch(() => undefined);
  };
}

/** Shows the native file-open dialog; null when the user cancels. */
export function openFileDialog(options: OpenDialogOptions): Promise<string | null> {
  return send("dialog:open", { ...options }) as Promise<string | null>;
}

/** Opens an address in the default browser. */
export async function openUrl(url: string): Promise<void> {
  await send("opener:open_url", { url });
}

/**
 * The location of the function `depth` frames above the one that made `stack`,
 * from V8's stack text: "name@url:line:column", "<anonymous>@url:line:column"
 * for an unnamed function, or undefined when that frame shows no place.
 */
export function callerLocation(stack: string | undefined, depth: number): string | undefined {
  const frames = (stack ?? "").split("\n").filter((line) => /^\s*at /.test(line));
  const frame = frames[depth]?.trim();
  if (!frame) return undefined;
  const named = /^at (.+) \((.+):(\d+):(\d+)\)$/.exec(frame);
  if (named) return `${named[1]}@${named[2]}:${named[3]}:${named[4]}`;
  const bare = /^at (.+):(\d+):(\d+)$/.exec(frame);
  if (bare) return `<anonymous>@${bare[1]}:${bare[2]}:${bare[3]}`;
  return undefined;
}

function forward(level: number, message: string, location: string | undefined): void {
  const args: Record<string, unknown> = { level, message };
  if (location !== undefined) args.location = location;
  // The page never waits for a log record, nor hears of one that got lost.
  send("log:log", args).catch(() => undefined);
}

/** Forwards a record at level Info with the caller's location. */
export function info(message: string): void {
  try {
    // Frame 0 is this function, frame 1 the page function that called it.
    forward(LOG_LEVEL_INFO, message, callerLocation(new Error().stack, 1));
  } catch {
    // Logging never disturbs the caller.
  }
}

/** Forwards a record at level Error with the caller's location. */
export function error(message: string): void {
  try {
    forward(LOG_LEVEL_ERROR, message, callerLocation(new Error().stack, 1));
  } catch {
    // Logging never disturbs the caller.
  }
}
