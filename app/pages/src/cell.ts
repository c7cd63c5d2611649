// Small observable values. A screen that reads a cell through `useCell` is drawn again only when
// that cell changes.
import { useLayoutEffect, useState } from "preact/hooks";

export class Cell<T> {
  private listeners = new Set<(value: T) => void>();

  constructor(private value: T) {}

  get(): T {
    return this.value;
  }

  set(value: T): boolean {
    if (Object.is(value, this.value)) return false;
    this.value = value;
    for (const listener of [...this.listeners]) listener(value);
    return true;
  }

  update(change: (value: T) => T): boolean {
    return this.set(change(this.value));
  }

  subscribe(listener: (value: T) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

// Subscribes as soon as the screen is in the page, and draws again at once when the cell changed
// between drawing and subscribing, so that no change is missed.
export function useCell<T>(cell: Cell<T>): T {
  const [, redraw] = useState(0);
  const value = cell.get();
  useLayoutEffect(() => {
    const stop = cell.subscribe(() => redraw((n) => n + 1));
    if (!Object.is(cell.get(), value)) redraw((n) => n + 1);
    return stop;
  }, [cell]);
  return value;
}
