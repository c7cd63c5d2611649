// The page's local storage. A value that cannot be read or parsed counts as absent, and a write
// that fails is ignored.
export interface KeyValue {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export class Stored {
  constructor(private readonly store: KeyValue | null) {}

  read<T>(key: string, valid: (value: unknown) => value is T, fallback: T): T {
    try {
      const text = this.store?.getItem(key);
      if (text == null) return fallback;
      const value: unknown = JSON.parse(text);
      return valid(value) ? value : fallback;
    } catch {
      return fallback;
    }
  }

  write(key: string, value: unknown): void {
    try {
      this.store?.setItem(key, JSON.stringify(value));
    } catch {
      // Storage full or refused: the page goes on with the value in memory.
    }
  }
}

export const isString = (v: unknown): v is string => typeof v === "string";
export const isStringList = (v: unknown): v is string[] =>
  Array.isArray(v) && v.every((x) => typeof x === "string");
export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

export interface PendingCheckout {
  account: string;
  planId: string;
  since: number;
}

export const isCheckout = (v: unknown): v is PendingCheckout =>
  isRecord(v) && isString(v.account) && isString(v.planId) && typeof v.since === "number";

export interface VerificationWait {
  account: string;
  until: number;
}

export const isWait = (v: unknown): v is VerificationWait =>
  isRecord(v) && isString(v.account) && typeof v.until === "number";

export const TEXT_SIZES = [100, 125, 150, 200] as const;
export const isTextSize = (v: unknown): v is number => TEXT_SIZES.includes(v as 100);
