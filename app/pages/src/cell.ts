// Small observable values. A screen that reads a cell through `useCell` is drawn again only when
// that cell changes.
import { useEffect, useState } from "preact/hooks";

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

export function useCell<T>(cell: Cell<T>): T {
  const [, redraw] = useState(0);
  useEffect(() => cell.subscribe(() => redraw((n) => n + 1)), [cell]);
  return cell.get();
}
