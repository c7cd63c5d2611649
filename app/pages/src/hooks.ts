import { useEffect, useState } from "preact/hooks";
import { useCell } from "./cell.ts";
import { usePage } from "./context.ts";

// The current time, read again every `every` ms while the page is visible.
export function useNow(every: number, active = true): number {
  const { store } = usePage();
  const visible = useCell(store.visible);
  const [now, setNow] = useState(() => store.clock.now());
  useEffect(() => {
    if (!visible || !active) return;
    setNow(store.clock.now());
    const timer = setInterval(() => setNow(store.clock.now()), every);
    return () => clearInterval(timer);
  }, [visible, active, every]);
  return now;
}

// Seconds left until `until`, rounded up, between 0 and 60.
export const secondsLeft = (until: number | null | undefined, now: number): number =>
  until ? Math.min(60, Math.max(0, Math.ceil((until - now) / 1000))) : 0;

// Runs `close` whenever the reset counter grows after the first drawing.
export function useReset(close: () => void): void {
  const { store } = usePage();
  const counter = useCell(store.resetCounter);
  const [first] = useState(counter);
  useEffect(() => {
    if (counter !== first) close();
  }, [counter]);
}
