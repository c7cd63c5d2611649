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

/** A web server on the far side that takes any upload and answers with ?bytes=N zeros. */
const BULK = `
  require("node:http")
    .createServer((request, response) => {
      const bytes = Number(new URL(request.url, "http://x").searchParams.get("bytes") ?? 0);
      request.resume().on("end", () => response.end(Buffer.alloc(bytes)));
    })
    .listen(8080, process.argv[1], () => console.log("ready"));
`;

/** Checks the screen as it is now, in the dark theme and then the light one. */
async function checkScreen(host: PageHost, name: string): Promise<void> {
  const { page } = host;
  for (const colorScheme of ["dark", "light"] as const) {
    await page.emulateMedia({ colorScheme });
    // Colours glide to the new theme and boxes fade in; axe-core judges where they come to rest.
    // One that is paused, as in a hidden window, would never end, so only running ones count.
    await page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.playState === "running")
          .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity))
          .map((a) => a.finished.catch(() => undefined)),
      ),
    );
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
/** Polls as long as the lab may take to answer. */
const eventually = <T>(value: () => Promise<T>) => expect.poll(value, { timeout: 20_000 });

describe.skipIf(process.getuid?.() !== 0)("the pages through the program in the lab", () => {
  let lab: Lab;
  let service: LabService;
  let host: PageHost;
  let pipe: Pipe;
  let other: Awaited<ReturnType<typeof otherDevice>> | undefined;
  let otherName = "";

  beforeAll(async () => {
    lab = await Lab.start();
    service = await LabService.start(lab);
    ({ pipe } = await Pipe.open(service.socket));
    host = await PageHost.start(lab, service);
  });

  // A failed step leaves a picture of the screen and the program's errors beside the test logs.
  beforeEach(() => {
    onTestFailed(async ({ task }) => {
      const path = `build/logs/pages-${task.name.replace(/\W+/g, "-")}.png`;
      await host?.page.screenshot({ path }).catch(() => undefined);
      console.error(
        `${host?.program.stderr}\n${await host?.journal()}\n${service?.program.stderr}`,
      );
    });
  });

  afterAll(async () => {
    await other?.close();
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
    // A few seconds of traffic through the tunnel, each way.
    const bulk = lab.network.far.spawn(process.execPath, ["-e", BULK, addresses.web.v4]);
    try {
      await bulk.waitFor(/^ready$/m);
      const moving = Promise.all(
        [
          "head -c 1500000 /dev/zero | curl -sS --limit-rate 300k --data-binary @- -o /dev/null",
          "curl -sS --limit-rate 300k -o /dev/null",
        ].map((command) =>
          lab.network.client.sh(`${command} 'http://whoami.example:8080/?bytes=1500000'`),
        ),
      );
      for (const figure of [0, 1]) {
        await eventually(() =>
          page.locator(".traffic-figure strong").nth(figure).textContent(),
        ).toMatch(/[1-9]/);
      }
      await eventually(() => page.locator(".curve-line").getAttribute("d")).toMatch(/C/);
      await moving;
    } finally {
      await bulk.stop();
    }
    await checkScreen(host, "home, connected");

    // The servers: the list, searched.
    await press(page, page.getByRole("button", { name: new RegExp(`^${T("dock.location")}`) }));
    await page.locator(".search-input").waitFor();
    await checkScreen(host, "servers");
    await page.keyboard.type("amster");
    await page.getByText("Amsterdam").first().waitFor();
    await checkScreen(host, "servers, searched");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
  });

  test("the protocol and the kill switch change from the settings", async () => {
    const { page } = host;
    await press(page, button(page, T("home.settings")));
    await tabTo(page, radio(page, new RegExp(T("protocol.auto"))));
    await checkScreen(host, "settings");
    await page.keyboard.press("ArrowDown");
    await eventually(
      async () => ((await pipe.call("settings.get")) as { protocol: string }).protocol,
    ).toBe("brindlewg");
    await tabTo(page, radio(page, new RegExp(`^${T("settings.killSwitch.off")}`)));
    await page.keyboard.press("ArrowDown");
    await eventually(
      async () => ((await pipe.call("settings.get")) as { killSwitch: string }).killSwitch,
    ).toBe("on");
    await radio(page, new RegExp(`^${T("settings.killSwitch.on")}`))
      .and(page.locator(":checked"))
      .waitFor();
    await checkScreen(host, "settings, changed");
    await page.keyboard.press("Escape");

    await press(page, button(page, new RegExp(`^${T("home.disconnect")}`)));
    await page.getByText(T("home.notConnected")).waitFor();
    await checkScreen(host, "home, disconnected");
  });

  test("a plan is bought on the payment page that the program opens, and another device shows", async () => {
    const { page } = host;
    await press(page, button(page, T("home.account")));
    await press(page, button(page, T("account.upgrade")));
    await page.getByText(T("plans.best")).waitFor();
    await checkScreen(host, "plans");

    // Meanwhile the user signs in on another computer, which the account shows from now on.
    other = await otherDevice(lab);
    const after = lab.mails.length;
    const signedIn = (await other.pipe.call("account.login", {
      email: EMAIL,
      password: PASSWORD,
    })) as { deviceLinked: boolean; account: { emailVerified: boolean } };
    expect(signedIn.deviceLinked).toBe(true);
    if (!signedIn.account.emailVerified) {
      await other.pipe.call("account.verifyEmail", { code: await lab.mailCode(EMAIL, after) });
    }
    const { devices } = (await other.pipe.call("account.get")) as {
      devices: { name: string; current: boolean }[];
    };
    otherName = devices.find((device) => device.current)!.name;

    const from = host.requests.length;
    await press(page, button(page, T("plans.buy")));
    await page.getByText(T("plans.waiting")).waitFor();
    await checkScreen(host, "plans, waiting");
    const { url } = await host.request((r) => r.desktop === "open", from);
    expect(new URL(String(url)).host).toBe("api.lab.example");
    await lab.network.client.run("curl", [
      "-sS",
      "-m",
      "10",
      "--cacert",
      lab.authority,
      String(url),
    ]);
    // The user comes back to the window, and the page asks for the account again, while the
    // checkout is pending.
    host.window("hide");
    host.window("show");
    await page.getByRole("heading", { name: T("plans.done") }).waitFor();
    await checkScreen(host, "plans, done");
    await page.keyboard.press("Escape");
  });

  test("another device of the account is removed after a confirmation", async () => {
    const { page } = host;
    await press(page, button(page, T("home.account")));
    const remove = button(page, T("account.device.removeLabel").replace("{name}", otherName));
    await eventually(() => remove.count()).toBe(1);
    await checkScreen(host, "account");
    await press(page, remove);
    const confirm = page
      .locator(".confirm")
      .getByRole("button", { name: T("account.device.remove") });
    await confirm.waitFor();
    await checkScreen(host, "account, removing a device");
    await press(page, confirm);
    await eventually(() => remove.count()).toBe(0);
    const account = (await pipe.call("account.get", { refresh: true })) as { devices: unknown[] };
    expect(account.devices).toHaveLength(1);
  });

  test("the user signs out, resets the forgotten password and signs in with the new one", async () => {
    const { page } = host;
    await press(
      page,
      page.getByRole("button", { name: T("account.signOut"), exact: true }).first(),
    );
    await page.getByText(T("account.signOut.confirm")).waitFor();
    await checkScreen(host, "account, signing out");
    await press(page, page.locator(".confirm").getByRole("button", { name: T("account.signOut") }));
    await page.getByText(T("welcome.title")).waitFor();

    await press(page, button(page, T("welcome.signIn")));
    await page.getByLabel(T("auth.email")).waitFor();
    await checkScreen(host, "sign-in");
    await press(page, button(page, T("signIn.forgot")));
    await page.getByText(T("forgot.text")).waitFor();
    await checkScreen(host, "forgotten password");
    const after = lab.mails.length;
    await press(page, page.getByLabel(T("auth.email")));
    await page.keyboard.type(EMAIL);
    await page.keyboard.press("Enter");
    await page.getByLabel(T("reset.code")).waitFor();
    await checkScreen(host, "reset password");
    const code = await lab.mailCode(EMAIL, after);
    await press(page, page.getByLabel(T("reset.code")));
    await page.keyboard.type(code.toLowerCase());
    await page.keyboard.press("Tab");
    await page.keyboard.type(NEW_PASSWORD);
    await page.keyboard.press("Enter");
    await page.getByText(T("reset.done")).waitFor();
    await checkScreen(host, "signing in after a reset");

    const beforeSignIn = lab.mails.length;
    await press(page, page.getByLabel(T("auth.password"), { exact: true }));
    await page.keyboard.type(NEW_PASSWORD);
    await page.keyboard.press("Enter");
    const signedIn = button(page, T("home.connect"));
    const askedForCode = page.getByLabel(T("verify.code"));
    await signedIn.or(askedForCode).first().waitFor();
    if (await askedForCode.isVisible()) {
      // A sign-in on a device that the account does not trust yet asks for a code.
      await checkScreen(host, "sign-in code");
      await press(page, askedForCode);
      await page.keyboard.type(await lab.mailCode(EMAIL, beforeSignIn));
      await page.keyboard.press("Enter");
    }
    await signedIn.waitFor();
  });

  test("states that the lab cannot cheaply reach arrive as page messages", async () => {
    const { page } = host;
    host.tell({ kind: "update", ready: true });
    await page.getByText(T("update.ready")).first().waitFor();
    await checkScreen(host, "home, an update ready");
    host.tell({ kind: "failed", code: "kill_switch_failed" });
    await page.getByText(T("error.kill_switch_failed")).first().waitFor();
    await checkScreen(host, "home, a tray action failed");
    host.tell({ kind: "link", link: { status: "incompatible" } });
    await page.getByText(T("service.incompatible")).first().waitFor();
    await checkScreen(host, "service incompatible");
    // A new page load subscribes again, and the program tells it how things really are.
    await page.reload();
    await button(page, T("home.connect")).waitFor();
    expect(await page.getByText(T("update.ready")).count()).toBe(0);
  });

  test("diagnostics are exported and shown, and the user signs out", async () => {
    const { page } = host;
    await press(page, button(page, T("home.settings")));
    const from = host.requests.length;
    await press(page, button(page, T("settings.diagnostics")));
    const show = button(page, T("settings.diagnostics.show"));
    await show.waitFor();
    await checkScreen(host, "settings, diagnostics exported");
    await press(page, show);
    const { path } = await host.request((r) => r.desktop === "reveal", from);
    expect(String(path)).toMatch(/\/Brindlex\/diagnostics\/brindlex-[\w.-]+\.zip$/);
    await page.keyboard.press("Escape");

    await press(page, button(page, T("home.account")));
    await press(
      page,
      page.getByRole("button", { name: T("account.signOut"), exact: true }).first(),
    );
    await press(page, page.locator(".confirm").getByRole("button", { name: T("account.signOut") }));
    await page.getByText(T("welcome.title")).waitFor();
    expect(await pipe.call("account.get")).toBeNull();
    await checkScreen(host, "welcome, signed out");
  });
});
