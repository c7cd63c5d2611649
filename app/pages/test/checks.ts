// What every browser test asks of a screen, and how a keyboard user moves through it. Shared by the
// tests against the stand-in service and those against the real program in the lab.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Locator, Page } from "playwright-core";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// The program's text table, which the pages carry.
export const TEXTS = JSON.parse(
  readFileSync(new URL("../../texts/en.json", import.meta.url), "utf8"),
) as Record<string, string>;

// Presses Tab until the element has the focus, as a keyboard user would reach it.
export async function tabTo(page: Page, target: Locator, limit = 80): Promise<void> {
  await target.first().waitFor();
  for (let i = 0; i < limit; i++) {
    if (await target.first().evaluate((el) => el === document.activeElement)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached ${target.toString()}`);
}

export async function press(page: Page, target: Locator, key = "Enter"): Promise<void> {
  await tabTo(page, target);
  await page.keyboard.press(key);
}

export const button = (page: Page, name: string | RegExp) =>
  page.getByRole("button", { name, exact: typeof name === "string" });

// Keys of the text table that show on screen instead of their texts.
export async function shownKeys(page: Page): Promise<string[]> {
  const text = await page.evaluate(
    () =>
      document.body.innerText +
      " " +
      [...document.querySelectorAll("[aria-label],[placeholder],[title]")]
        .map(
          (e) =>
            `${e.getAttribute("aria-label")} ${e.getAttribute("placeholder")} ${e.getAttribute("title")}`,
        )
        .join(" "),
  );
  return Object.keys(TEXTS).filter((key) => text.includes(key));
}

// Lines that lead into a link and already say what the link offers, as "No account yet? Create
// one" before "Create an account": the link's first word appears in the words before it.
export async function doubledOffers(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll("button, a")].flatMap((link) => {
      const line = link.parentElement;
      const offer = (link as HTMLElement).innerText.trim().split(/\s+/)[0]?.toLowerCase();
      if (!line || !offer || line.childElementCount !== 1) return [];
      const text = line.innerText;
      const before = text.slice(0, text.lastIndexOf((link as HTMLElement).innerText)).toLowerCase();
      return before.split(/[^\p{L}]+/u).includes(offer) ? [text] : [];
    }),
  );
}

// The serious and critical faults that axe-core finds on the screen as it is.
export async function axe(page: Page): Promise<string[]> {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const run = (
      window as unknown as {
        axe: {
          run(o: unknown): Promise<{
            violations: { id: string; impact: string; nodes: { target: string[] }[] }[];
          }>;
        };
      }
    ).axe;
    const result = await run.run({ resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => n.target.join(" ")),
    }));
  });
  return found
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.join(", ")}`);
}

// Records the policy violations that a page sees; installed before it loads.
export const WATCH_POLICY = `
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__violations.push(e.violatedDirective + " " + e.blockedURI));
`;

export async function violations(page: Page): Promise<string[]> {
  const seen = await page.evaluate(
    () => (window as unknown as { __violations?: string[] }).__violations ?? [],
  );
  return seen.map((v) => `policy: ${v}`);
}
