/**
 * The pages in Chromium through the real program, service and lab: a new user's whole journey by
 * keyboard alone, with every screen on the way checked in both themes by axe-core, for text keys
 * on screen, and for console errors and policy violations.
 */
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, onTestFailed, test } from "vitest";
import { closeBrowser } from "../../../app/pages/test/browser.ts";
import { axe, button, press, shownKeys, tabTo, TEXTS } from "../../../app/pages/test/checks.ts";
import { Lab } from "../../../lab/src/lab.ts";
import { addresses, type Host } from "../../../lab/src/network.ts";
import { LabService, Pipe, SERVICE_PROGRAM } from "../../../lab/src/service.ts";
import { PageHost } from "./host.ts";

const T = (key: string): string => TEXTS[key] ?? key;
const EMAIL = "ada@lab.example";
const PASSWORD = "correct horse battery";
const NEW_PASSWORD = "a much better one";

/** Checks the screen as it is now, in the dark theme and then the light one. */
async function checkScreen(host: PageHost, name: string): Promise<void> {
  const { page } = host;
  for (const colorScheme of ["dark", "light"] as const) {
    await page.emulateMedia({ colorScheme });
    expect(await axe(page), `${name}, ${colorScheme}`).toEqual([]);
  }
  await page.emulateMedia({ colorScheme: "dark" });
  expect(await shownKeys(page), name).toEqual([]);
  expect(await host.faults(), name).toEqual([]);
}

/** Another of the user's computers: the service on the lab's LAN neighbour. */
async function otherDevice(lab: Lab): Promise<{ pipe: Pipe; close(): Promise<void> }> {
  const neighbour: Host = lab.network.neighbour;
  await neighbour.setNameServers(addresses.dns.v4);
  const folder = await mkdtemp(join(tmpdir(), "brindlex-service-"));
  const program = neighbour.spawn(SERVICE_PROGRAM, ["run"], {
    env: { ProgramData: folder, SSL_CERT_FILE: lab.authority },
  });
  await program.waitFor(/service: started/);
  const { pipe } = await Pipe.open(join(folder, "Brindlex.sock"));
  return {
    pipe,
    async close() {
      pipe[Symbol.dispose]();
      await program.stop("SIGTERM");
      await rm(folder, { recursive: true, force: true });
    },
  };
}

const radio = (page: Page, name: RegExp) => page.getByRole("radio", { name });

describe.skipIf(process.getuid?.() !== 0)("the pages through the program in the lab", () => {
  let lab: Lab;
  let service: LabService;
  let host: PageHost;
  let pipe: Pipe;

  beforeAll(async () => {
    lab = await Lab.start();
    service = await LabService.start(lab);
    ({ pipe } = await Pipe.open(service.socket));
    host = await PageHost.start(lab, service);
  });

  // A failed step leaves a picture of the screen and the program's errors beside the test logs.
  beforeEach(() => {
    onTestFailed(async () => {
      await host?.page.screenshot({ path: "build/logs/pages-journey.png" }).catch(() => undefined);
      console.error(host?.program.stderr);
    });
  });

  afterAll(async () => {
    await host?.close();
    pipe?.[Symbol.dispose]();
    await service?.close();
    await lab?.close();
    await closeBrowser();
  });

  test("a new user registers, verifies and connects, and the traffic shows", async () => {
    const { page } = host;
    await page.getByText(T("welcome.title")).waitFor();
    await checkScreen(host, "welcome");

    await press(page, button(page, T("welcome.create")));
    await page.getByLabel(T("auth.email")).waitFor();
    await checkScreen(host, "registration");
    await page.keyboard.type(EMAIL);
    await page.keyboard.press("Tab");
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press("Enter");

    await page.getByText(EMAIL).waitFor();
    await page.getByLabel(T("verify.code")).waitFor();
    await checkScreen(host, "verification");
    const code = await lab.mailCode(EMAIL);
    await press(page, page.getByLabel(T("verify.code")));
    await page.keyboard.type(code);
    await page.keyboard.press("Enter");

    await button(page, T("home.connect")).waitFor();
    await checkScreen(host, "home");
    await press(page, button(page, T("home.connect")));
    await page.getByText(T("home.connected")).first().waitFor();
    const from = pipe.events.length;
    for (let i = 0; i < 5; i++) {
      await lab.network.client.run("curl", ["-sS", "-m", "10", "http://whoami.example/"]);
    }
    await pipe.state(({ stats }) => stats.rxRate > 0, from);
    await expect
      .poll(() => page.locator(".traffic-figure strong").first().textContent())
      .toMatch(/[1-9]/);
    await checkScreen(host, "home, connected");
  });
});
