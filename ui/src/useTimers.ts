// Every timer of the page has one owner: the page's timers live here and all of them end
// when the page is removed, so nothing of a removed page ticks on.
import { useEffect, useState } from "preact/hooks";

export class Timers {
  private readonly intervals = new Map<string, ReturnType<typeof setInterval>>();
  private readonly timeouts = new Set<ReturnType<typeof setTimeout>>();
  private ended = false;

  /** Starts the repeating timer `name`, in place of one of that name that runs. */
  every(name: string, ms: number, tick: () => void): void {
    if (this.ended) return;
    this.stop(name);
    this.intervals.set(name, setInterval(tick, ms));
  }

  stop(name: string): void {
    const interval = this.intervals.get(name);
    if (interval === undefined) return;
    clearInterval(interval);
    this.intervals.delete(name);
  }

  /** Runs `run` once after `ms`. */
  after(ms: number, run: () => void): void {
    if (this.ended) return;
    const timeout = setTimeout(() => {
      this.timeouts.delete(timeout);
      run();
    }, ms);
    this.timeouts.add(timeout);
  }

  /** Ends every timer; later ones are not started. */
  end(): void {
    this.ended = true;
    for (const interval of this.intervals.values()) clearInterval(interval);
    for (const timeout of this.timeouts) clearTimeout(timeout);
    this.intervals.clear();
    this.timeouts.clear();
  }
}

/** The page's timers, ended when the component that holds them is removed. */
export function useTimers(): Timers {
  const [timers] = useState(() => new Timers());
  useEffect(() => () => timers.end(), [timers]);
  return timers;
}
