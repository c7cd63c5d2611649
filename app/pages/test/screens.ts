// Every screen and panel of the pages, each reached from a fresh page: by page messages for the
// states that the service decides, and by the keyboard or mouse where the user gets there.
import type { Page } from "playwright-core";
import type { Opened } from "./browser.ts";
import { Program } from "./service.ts";
import table from "../../texts/en.json" with { type: "json" };

// A text of the table, as the pages show it.
export const T = (key: string): string => (table as Record<string, string>)[key] ?? key;

export interface Screen {
  name: string;
  // Prepares the program before the page subscribes.
  before?: (program: Program) => void;
  // Drives the page to the screen once it has drawn.
  then?: (opened: Opened) => Promise<void>;
}

const signedIn = (program: Program, change = {}) =>
  program.signIn(program.addUser("ada@example.com", "correct horse", change));
const click = (page: Page, name: string | RegExp) =>
  page
    .getByRole("button", { name, exact: typeof name === "string" })
    .first()
    .click();
const settle = (page: Page) => page.waitForTimeout(350);

export const SCREENS: Screen[] = [
  { name: "service-starting", before: (p) => (p.link = "down") },
  {
    name: "service-lost",
    then: async ({ program, page }) => {
      program.setLink("down");
      await page.getByText(T("service.lost")).first().waitFor();
    },
  },
  { name: "service-incompatible", before: (p) => (p.link = "incompatible") },
  { name: "welcome" },
  {
    name: "welcome-kill-switch",
    before: (p) => {
      p.settings.killSwitch = "always";
      p.state = { ...p.state, phase: "blocked", error: { code: "not_signed_in", message: "" } };
    },
  },
  {
    name: "sign-in-error",
    then: async ({ page }) => {
      await click(page, T("welcome.signIn"));
      await page.getByLabel(T("auth.email")).fill("ada@example");
      await page
        .getByRole("button", { name: T("welcome.signIn") })
        .last()
        .click();
    },
  },
  {
    name: "register-weak",
    then: async ({ page }) => {
      await click(page, T("welcome.create"));
      await page.getByLabel(T("auth.email")).fill("new@example.com");
      await page.getByLabel(T("auth.password"), { exact: true }).fill("short");
      await click(page, T("register.submit"));
      await page.getByText(T("error.weak_password")).waitFor();
    },
  },
  {
    name: "forgot",
    then: async ({ page }) => {
      await click(page, T("welcome.signIn"));
      await click(page, T("signIn.forgot"));
      await page.getByLabel(T("auth.email")).fill("ada@example.com");
    },
  },
  {
    name: "reset",
    then: async ({ page }) => {
      await click(page, T("welcome.signIn"));
      await click(page, T("signIn.forgot"));
      await page.getByLabel(T("auth.email")).fill("ada@example.com");
      await click(page, T("forgot.submit"));
      await page.getByLabel(T("reset.code")).fill("abcd2");
    },
  },
  {
    name: "verify",
    before: (p) => signedIn(p, { emailVerified: false, verificationPurpose: "signup" }),
  },
  {
    name: "device-limit",
    before: (p) =>
      signedIn(p, {
        deviceLimit: 2,
        devices: [
          {
            id: "a",
            name: "Work laptop",
            platform: "windows",
            linkedAt: "2026-10-01T10:00:00Z",
            current: false,
          },
          {
            id: "b",
            name: "iPhone 16",
            platform: "ios",
            linkedAt: "2026-11-12T10:00:00Z",
            current: false,
          },
        ],
      }),
  },
  { name: "home", before: (p) => signedIn(p) },
  {
    name: "home-connected",
    before: (p) => signedIn(p),
    then: async ({ page }) => {
      await click(page, T("home.connect"));
      await page.getByText(T("home.connected")).first().waitFor();
      await page.waitForTimeout(1600);
    },
  },
  {
    name: "home-blocked",
    before: (p) => {
      signedIn(p);
      p.settings.killSwitch = "on";
      p.state = {
        ...p.state,
        phase: "blocked",
        server: p.servers[0]!,
        error: { code: "handshake_timeout", message: "" },
      };
    },
  },
  {
    name: "home-error",
    before: (p) => {
      signedIn(p);
      p.state = { ...p.state, error: { code: "premium_required", message: "" } };
    },
  },
  {
    name: "home-update",
    before: (p) => {
      signedIn(p, {
        premium: {
          active: true,
          source: "stripe",
          expiresAt: "2027-06-01T00:00:00Z",
          renews: true,
        },
      });
      p.updateReady = true;
    },
  },
  {
    name: "servers",
    before: (p) => signedIn(p),
    then: async ({ page }) => {
      await page.getByRole("button", { name: new RegExp(`^${T("dock.location")}`) }).click();
      await page.locator(".server-row").nth(3).waitFor();
    },
  },
  {
    name: "servers-connected",
    before: (p) => signedIn(p),
    then: async (opened) => {
      await SCREENS.find((s) => s.name === "home-connected")!.then!(opened);
      await click(opened.page, new RegExp(`^${T("dock.location")}`));
      await opened.page.locator(".server-row").nth(3).waitFor();
    },
  },
  {
    name: "servers-search",
    before: (p) => signedIn(p),
    then: async ({ page }) => {
      await page.getByRole("button", { name: new RegExp(`^${T("dock.location")}`) }).click();
      await page.getByRole("searchbox").fill("zur");
    },
  },
  {
    name: "settings",
    before: (p) => signedIn(p),
    then: async ({ page }) => {
      await click(page, T("home.settings"));
      await page.getByRole("heading", { name: T("settings.title") }).waitFor();
    },
  },
  {
    name: "account",
    before: (p) => signedIn(p),
    then: async ({ page }) => {
      await click(page, T("home.account"));
      await page.getByRole("heading", { name: T("account.title") }).waitFor();
    },
  },
  {
    name: "account-remove-device",
    before: (p) => signedIn(p),
    then: async ({ page }) => {
      await click(page, T("home.account"));
      await click(page, T("account.device.removeLabel").replace("{name}", "Pixel 9"));
      await page.getByText(T("account.device.confirm").replace("{name}", "Pixel 9")).waitFor();
    },
  },
  {
    name: "settings-diagnostics",
    before: (p) => signedIn(p),
    then: async ({ page }) => {
      await click(page, T("home.settings"));
      await click(page, T("settings.diagnostics"));
      await page.getByRole("button", { name: T("settings.diagnostics.show") }).waitFor();
    },
  },
  {
    name: "plans",
    before: (p) => signedIn(p),
    then: async ({ page }) => {
      await page.getByRole("button", { name: new RegExp(`^${T("dock.premium")}`) }).click();
      await page.getByText(T("plans.best")).waitFor();
    },
  },
  {
    name: "plans-waiting",
    before: (p) => signedIn(p),
    then: async ({ page }) => {
      await page.getByRole("button", { name: new RegExp(`^${T("dock.premium")}`) }).click();
      await click(page, T("plans.buy"));
      await page.getByText(T("plans.waiting")).waitFor();
    },
  },
  {
    name: "purchase-done",
    before: (p) => signedIn(p),
    then: async ({ page, program }) => {
      await page.getByRole("button", { name: new RegExp(`^${T("dock.premium")}`) }).click();
      await click(page, T("plans.buy"));
      await page.getByText(T("plans.waiting")).waitFor();
      await page.keyboard.press("Escape");
      program.completePayment();
      await page
        .getByRole("status")
        .filter({ hasText: T("plans.done") })
        .waitFor();
    },
  },
];

export async function reach(opened: Opened, screen: Screen): Promise<void> {
  await opened.page.locator("#root > *").first().waitFor();
  await screen.then?.(opened);
  await settle(opened.page);
}

export function programFor(screen: Screen): Program {
  const program = new Program();
  screen.before?.(program);
  return program;
}
