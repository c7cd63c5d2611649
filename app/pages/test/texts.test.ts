import { expect, test } from "vitest";
import { chooseLanguage, englishTable, fill, Texts } from "../src/texts.ts";

const tables = { en: { a: "A" }, de: { a: "B" }, "pt-BR": { a: "C" }, ar: { a: "D" } };

test.each([
  [["fr-FR", "de-AT"], { lang: "de", locale: "de-AT", dir: "ltr" }],
  [["pt-BR"], { lang: "pt-BR", locale: "pt-BR", dir: "ltr" }],
  [["ar-EG", "en"], { lang: "ar", locale: "ar-EG", dir: "rtl" }],
  [["ja"], { lang: "en", locale: "en", dir: "ltr" }],
  [["en-GB"], { lang: "en", locale: "en-GB", dir: "ltr" }],
])("languages %j choose %j", (preferred, chosen) => {
  expect(chooseLanguage(preferred, tables)).toEqual(chosen);
});

test("placeholders without a value stay, and a missing key shows itself", () => {
  expect(fill("{a} and {b}", { a: 1 })).toBe("1 and {b}");
  const texts = new Texts(["en"]);
  expect(texts.t("no.such.key")).toBe("no.such.key");
  expect(texts.t("tray.connectedTo", { name: "Oslo" })).toBe("Connected to Oslo");
});

test("counted texts take the plural category, and unknown error codes read as internal", () => {
  const texts = new Texts(["en-US"]);
  expect(texts.count("plans.month", 1)).toBe(texts.t("plans.month.one", { count: "1" }));
  expect(texts.count("plans.month", 1200)).toBe(texts.t("plans.month.other", { count: "1,200" }));
  for (const code of ["not_allowed", "network", "", null]) {
    expect(texts.error(code)).toEqual(texts.error("internal"));
  }
  expect(texts.error("timeout").title).toBe("This is taking too long");
});

test("the table holds 300 texts and every error code has a title and a text", () => {
  const keys = Object.keys(englishTable);
  expect(keys).toHaveLength(300);
  for (const key of keys.filter((k) => k.startsWith("error.") && !k.endsWith(".text"))) {
    expect(typeof englishTable[`${key}.text`]).toBe("string");
  }
});
