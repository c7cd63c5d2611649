// Number, time, money and code formats. Formatters are cached per locale and options.
const cache = new Map<string, Intl.NumberFormat>();

export function numberFormat(
  locale: string,
  options: Intl.NumberFormatOptions = {},
): Intl.NumberFormat {
  const key = `${locale}|${JSON.stringify(options)}`;
  let format = cache.get(key);
  if (!format) {
    try {
      format = new Intl.NumberFormat(locale, options);
    } catch {
      format = new Intl.NumberFormat("en", options);
    }
    cache.set(key, format);
  }
  return format;
}

const UNITS = ["kilobyte", "megabyte", "gigabyte", "terabyte"] as const;

// Bytes as kilobytes or larger, never plain bytes; one decimal below 99.95 except for kilobytes.
function amount(bytes: number, locale: string, perSecond: boolean): string {
  let value = Math.max(0, Number.isFinite(bytes) ? bytes : 0) / 1000;
  let unit = 0;
  while (value >= 999.5 && unit < UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  const digits = unit === 0 || value >= 99.95 ? 0 : 1;
  return numberFormat(locale, {
    style: "unit",
    unit: perSecond ? `${UNITS[unit]}-per-second` : UNITS[unit],
    unitDisplay: "short",
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  }).format(value);
}

export const formatBytes = (bytes: number, locale: string): string => amount(bytes, locale, false);
export const formatRate = (bytesPerSecond: number, locale: string): string =>
  amount(bytesPerSecond, locale, true);

export function formatDuration(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

export function formatDate(iso: string, locale: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  return new Intl.DateTimeFormat(locale, {
    day: "numeric",
    month: "short",
    year: "numeric",
  }).format(date);
}

function fractionDigits(currency: string): number {
  try {
    return (
      numberFormat("en", { style: "currency", currency }).resolvedOptions().maximumFractionDigits ??
      2
    );
  } catch {
    return 2;
  }
}

// An amount in the currency's smallest unit, as money.
export function formatPrice(minor: number, currency: string, locale: string): string {
  const code = currency.toUpperCase();
  const digits = fractionDigits(code);
  const value = minor / 10 ** digits;
  try {
    return numberFormat(locale, { style: "currency", currency: code }).format(value);
  } catch {
    return `${numberFormat(locale).format(value)} ${code}`;
  }
}

export interface Plan {
  id: string;
  interval: string;
  intervalCount: number;
  amount: number;
  currency: string;
  trialDays?: number;
}

export const planMonths = (plan: Plan): number =>
  plan.intervalCount * (plan.interval === "year" ? 12 : 1);

const whole = (n: unknown): n is number => Number.isSafeInteger(n);

export interface PlanFigures {
  months: number;
  perMonth: number | null;
  saving: number | null;
}

// Per plan: its length, its price per month (plans longer than a month) and its saving against
// the cheapest one-month plan of its currency (shown from 5 % on, rounded down); and the plan with
// the largest saving.
export function planFigures(plans: readonly Plan[]): {
  figures: Map<string, PlanFigures>;
  best: string | null;
} {
  const usable = plans.filter(
    (p) => whole(p.amount) && whole(p.intervalCount) && p.intervalCount > 0,
  );
  const base = new Map<string, number>();
  for (const p of usable) {
    if (planMonths(p) !== 1 || p.amount <= 0) continue;
    const currency = p.currency.toUpperCase();
    const known = base.get(currency);
    if (known === undefined || p.amount < known) base.set(currency, p.amount);
  }
  const figures = new Map<string, PlanFigures>();
  let best: string | null = null;
  let bestSaving = 0;
  for (const p of usable) {
    const months = planMonths(p);
    const monthly = base.get(p.currency.toUpperCase());
    let saving: number | null = null;
    if (months > 1 && monthly !== undefined) {
      const full = monthly * months;
      const percent = Math.floor(((full - p.amount) * 100) / full);
      if (percent >= 5) saving = percent;
    }
    if (saving !== null && saving > bestSaving) {
      bestSaving = saving;
      best = p.id;
    }
    figures.set(p.id, {
      months,
      perMonth: months > 1 ? Math.round(p.amount / months) : null,
      saving,
    });
  }
  return { figures, best };
}

// Reset codes: 8 characters of a reading-safe alphabet, shown as two groups of four.
export function resetCode(input: string): string {
  const chars = input
    .toUpperCase()
    .replace(/O/g, "0")
    .replace(/[IL]/g, "1")
    .replace(/[^0-9A-HJKMNP-TV-Z]/g, "")
    .slice(0, 8);
  return chars.length > 4 ? `${chars.slice(0, 4)}-${chars.slice(4)}` : chars;
}

export const resetCodeComplete = (shown: string): boolean => shown.replace(/-/g, "").length === 8;

export const verifyCode = (input: string): string => input.replace(/\D/g, "").slice(0, 6);

export const validEmail = (text: string): boolean => /^\S+@\S+\.\S+$/.test(text.trim());

export const latencyBars = (ms: number): 1 | 2 | 3 => (ms < 60 ? 3 : ms < 150 ? 2 : 1);

const regionNames = new Map<string, Intl.DisplayNames | null>();

export function countryName(code: string, locale: string): string {
  if (!regionNames.has(locale)) {
    try {
      regionNames.set(
        locale,
        new Intl.DisplayNames([locale], { type: "region", fallback: "code" }),
      );
    } catch {
      regionNames.set(locale, null);
    }
  }
  try {
    return regionNames.get(locale)?.of(code) ?? code;
  } catch {
    return code;
  }
}

// The session time's next count: one second on per tick while that stays close to the real
// count (from 0.5 s ahead to 1.3 s behind), else the real count.
export function nextSessionCount(shown: number | null, real: number): number {
  const whole = Math.max(0, Math.floor(real));
  if (shown === null) return whole;
  const next = shown + 1;
  const drift = real - next;
  return drift >= -0.5 && drift <= 1.3 ? next : whole;
}

// The traffic curve in a box of width x height: the scale's top is the larger of the highest rate
// and 50,000, times 1.12; points spread evenly, joined by smooth curves.
export function curvePath(history: readonly number[], width: number, height: number): string {
  if (history.length === 0) return "";
  const top = Math.max(50_000, ...history) * 1.12;
  const y = (v: number) => +(height - (Math.max(0, v) / top) * height).toFixed(2);
  if (history.length === 1) return `M0 ${y(history[0]!)} H${width}`;
  const step = width / (history.length - 1);
  const points = history.map((v, i) => [+(i * step).toFixed(2), y(v)] as const);
  let d = `M${points[0]![0]} ${points[0]![1]}`;
  for (let i = 1; i < points.length; i++) {
    const [x0, y0] = points[i - 1]!;
    const [x1, y1] = points[i]!;
    const mid = +((x0 + x1) / 2).toFixed(2);
    d += ` C${mid} ${y0} ${mid} ${y1} ${x1} ${y1}`;
  }
  return d;
}
