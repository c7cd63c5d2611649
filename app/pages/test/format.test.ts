import { describe, expect, test } from "vitest";
import {
  curvePath,
  formatBytes,
  formatDuration,
  formatPrice,
  formatRate,
  latencyBars,
  nextSessionCount,
  planFigures,
  resetCode,
  resetCodeComplete,
  validEmail,
  verifyCode,
  type Plan,
} from "../src/format.ts";

describe("amounts of data", () => {
  test.each([
    [0, "0 kB"],
    [-5, "0 kB"],
    [999, "1 kB"],
    [99_950, "100 kB"],
    [999_499, "999 kB"],
    [999_500, "1.0 MB"],
    [12_345_678, "12.3 MB"],
    [99_950_000, "100 MB"],
    [2_500_000_000, "2.5 GB"],
    [7e15, "7,000 TB"],
  ])("%d bytes read %s", (bytes, shown) => {
    expect(formatBytes(bytes, "en")).toBe(shown);
  });

  test("rates use per-second units", () => {
    expect(formatRate(1_500_000, "en")).toBe("1.5 MB/s");
  });
});

test.each([
  [0, "00:00:00"],
  [59.9, "00:00:59"],
  [3661, "01:01:01"],
  [90_000, "25:00:00"],
])("session time of %d s reads %s", (seconds, shown) => {
  expect(formatDuration(seconds)).toBe(shown);
});

test("the session count steps by one while close to the real count, else jumps", () => {
  expect(nextSessionCount(null, 41.7)).toBe(41);
  expect(nextSessionCount(10, 11.2)).toBe(11);
  expect(nextSessionCount(10, 12.25)).toBe(11);
  expect(nextSessionCount(10, 10.5)).toBe(11);
  expect(nextSessionCount(10, 10.4)).toBe(10);
  expect(nextSessionCount(10, 12.4)).toBe(12);
});

test("prices are in the currency's smallest unit", () => {
  expect(formatPrice(999, "eur", "en")).toBe("€9.99");
  expect(formatPrice(1200, "JPY", "en")).toBe("¥1,200");
  expect(formatPrice(1234, "kwd", "en")).toMatch(/^KWD\s1\.234$/);
});

describe("plans", () => {
  const plan = (
    id: string,
    interval: string,
    intervalCount: number,
    amount: number,
    currency = "eur",
  ): Plan => ({ id, interval, intervalCount, amount, currency });

  test("savings against the cheapest monthly plan, from 5 % on, rounded down, with the best marked", () => {
    const { figures, best } = planFigures([
      plan("m", "month", 1, 1000),
      plan("m-dear", "month", 1, 1200),
      plan("q", "month", 3, 2900),
      plan("y", "year", 1, 8990),
      plan("y2", "year", 2, 14_400),
    ]);
    expect(figures.get("m")).toEqual({ months: 1, perMonth: null, saving: null });
    expect(figures.get("q")?.saving).toBeNull(); // 3.3 %
    expect(figures.get("y")).toEqual({ months: 12, perMonth: 749, saving: 25 });
    expect(figures.get("y2")).toEqual({ months: 24, perMonth: 600, saving: 40 });
    expect(best).toBe("y2");
  });

  test("a currency without a one-month plan shows no savings, and unsafe numbers are skipped", () => {
    const { figures, best } = planFigures([
      plan("m", "month", 1, 1000, "usd"),
      plan("y", "year", 1, 5000, "eur"),
      plan("bad", "year", 1, 1.5),
    ]);
    expect(figures.get("y")?.saving).toBeNull();
    expect(figures.has("bad")).toBe(false);
    expect(best).toBeNull();
  });
});

test.each([
  ["abcd2345", "ABCD-2345"],
  ["oil", "011"],
  ["ab-cd-ef", "ABCD-EF"],
  ["uuAB", "AB"],
  ["ABCD-23456789", "ABCD-2345"],
  ["  x y z ", "XYZ"],
])("reset code %j is shown as %j", (typed, shown) => {
  expect(resetCode(typed)).toBe(shown);
});

test("codes are complete at 8 and 6 characters", () => {
  expect(resetCodeComplete("ABCD-2345")).toBe(true);
  expect(resetCodeComplete("ABCD-234")).toBe(false);
  expect(verifyCode("12a34 5678")).toBe("123456");
});

test.each([
  ["ada@example.com", true],
  ["  ada@example.com ", true],
  ["ada@example", false],
  ["ada example@x.org", false],
  ["@example.com", false],
  ["", false],
])("e-mail %j valid: %s", (email, valid) => {
  expect(validEmail(email)).toBe(valid);
});

test("latency bars", () => {
  expect([0, 59, 60, 149, 150].map(latencyBars)).toEqual([3, 3, 2, 2, 1]);
});

describe("traffic curve", () => {
  test("a single point is a flat line, and the scale starts at 50,000 times 1.12", () => {
    expect(curvePath([28_000], 120, 32)).toBe("M0 16 H120");
    expect(curvePath([], 120, 32)).toBe("");
  });

  test("points spread across the width and the highest rate sets the top", () => {
    const d = curvePath([0, 112_000, 0], 120, 32);
    expect(d.startsWith("M0 32 C30 32 30 3.43 60 3.43")).toBe(true);
    expect(d.endsWith("120 32")).toBe(true);
  });
});
