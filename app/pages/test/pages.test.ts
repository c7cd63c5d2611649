// The built pages in Chromium, under the program's content security policy, against a stand-in
// for the program and its service.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import englishTable from "../../texts/en.json" with { type: "json" };
import { closeBrowser, ensureBuilt, faults, open, type Opened } from "./browser.ts";
import { axe, button, doubledOffers, press, shownKeys, tabTo } from "./checks.ts";
import { programFor, reach, SCREENS, T } from "./screens.ts";
import { Program } from "./service.ts";

beforeAll(ensureBuilt);
afterAll(closeBrowser);

async function check(opened: Opened): Promise<void> {
  expect(await faults(opened)).toEqual([]);
  expect(await shownKeys(opened.page)).toEqual([]);
  expect(await doubledOffers(opened.page)).toEqual([]);
}

test("nothing is drawn and the window is not made ready before the first link message", async () => {
  const program = new Program();
  program.hold();
  const opened = await open({ program });
  const { page } = opened;
  await expect.poll(() => program.calls.some((c) => c.command === "subscribe")).toBe(true);
  await page.waitForTimeout(200);
  expect(await page.locator("#root").innerHTML()).toBe("");
  const ready = () => program.calls.filter((c) => c.command === "window_ready").length;
  expect(ready()).toBe(0);
  program.release();
  await page.getByText(T("welcome.title")).waitFor();
  await expect.poll(ready).toBe(1);
  program.setLink("down");
  program.setLink("up");
  await page.getByText(T("welcome.title")).waitFor();
  expect(ready()).toBe(1);
  await check(opened);
  await opened.close();
});

test("the service screen waits 12 seconds before it calls the service missing", async () => {
  const program = new Program();
  program.link = "down";
  const opened = await open({ program, beforeLoad: (page) => page.clock.install() });
  const { page } = opened;
  await page.getByText(T("service.down")).waitFor();
  await page.clock.fastForward(12_500);
  await page.getByText(T("service.down.long")).waitFor();
  program.setLink("up");
  await page.getByText(T("welcome.title")).waitFor();
  program.setLink("down");
  await page.getByText(T("service.lost")).first().waitFor();
  await page.getByText(T("service.down.unknown")).waitFor();
  await opened.close();
});

test("a new user goes from registration to a reset password by keyboard alone", async () => {
  const opened = await open({ width: 400, height: 700 });
  const { page, program } = opened;

  await press(page, button(page, T("welcome.create")));
  await page.getByLabel(T("auth.email")).waitFor();
  await page.keyboard.type("  new@example.com ");
  await page.keyboard.press("Tab");
  await page.keyboard.type("short");
  await page.keyboard.press("Enter");
  await page
    .getByText(
      `${englishTable["error.weak_password"]}. ${englishTable["error.weak_password.text"]}`,
    )
    .waitFor();
  expect(
    await page
      .getByLabel(T("auth.password"), { exact: true })
      .evaluate((el) => el === document.activeElement),
  ).toBe(true);
  await page.keyboard.type(" horse battery");
  await page.keyboard.press("Enter");

  // The verification screen names the address; a wrong code, then the right one.
  await page.getByText("new@example.com").waitFor();
  expect(
    program.calls.findLast(
      (c) => c.command === "service_request" && c.args.method === "account.register",
    )?.args.params,
  ).toEqual({ email: "new@example.com", password: "short horse battery" });
  await press(page, page.getByLabel(englishTable["verify.code"]));
  await page.keyboard.type("12x34");
  await page.keyboard.press("Enter");
  await page.getByText(englishTable["verify.missing"]).waitFor();
  await page.keyboard.type("56");
  await page.keyboard.press("Enter");

  // Connect from the orb, and watch the traffic come in.
  await press(page, button(page, T("home.connect")));
  await page.getByText(englishTable["home.connected"]).first().waitFor();
  await expect
    .poll(() => page.locator(".traffic-figure strong").first().textContent())
    .toMatch(/kB\/s/);
  await expect.poll(() => page.locator(".curve-line").getAttribute("d")).toMatch(/C/);

  // Protocol and kill switch, with the arrow keys of their choices.
  await press(page, button(page, T("home.settings")));
  await tabTo(page, page.getByRole("radio", { name: new RegExp(T("protocol.auto")) }));
  await page.keyboard.press("ArrowDown");
  await expect.poll(() => program.settings.protocol).toBe("brindlewg");
  await tabTo(
    page,
    page.getByRole("radio", { name: new RegExp(`^${T("settings.killSwitch.off")}`) }),
  );
  await page.keyboard.press("ArrowDown");
  await expect.poll(() => program.settings.killSwitch).toBe("on");
  await page
    .getByRole("radio", { name: new RegExp(`^${T("settings.killSwitch.on")}`) })
    .and(page.locator(":checked"))
    .waitFor();

  // Export diagnostics and show the bundle.
  await press(page, button(page, T("settings.diagnostics")));
  await page.getByText("brindlex-20261229-101500.zip").waitFor();
  await press(page, button(page, englishTable["settings.diagnostics.show"]));
  await expect.poll(() => program.calls.some((c) => c.command === "show_diagnostics")).toBe(true);
  await page.keyboard.press("Escape");
  await expect
    .poll(() => button(page, T("home.settings")).evaluate((el) => el === document.activeElement))
    .toBe(true);

  // Buy a plan: the payment page opens, the page waits, the service reports premium.
  await press(page, button(page, new RegExp(`^${T("home.disconnect")}`)));
  await page.getByText(englishTable["home.notConnected"]).waitFor();
  await press(page, button(page, T("home.account")));
  await press(page, button(page, englishTable["account.upgrade"]));
  await page.getByText(englishTable["plans.best"]).waitFor();
  await press(page, button(page, englishTable["plans.buy"]));
  await page.getByText(englishTable["plans.waiting"]).waitFor();
  expect(program.opened).toContain("checkout:month");
  program.completePayment();
  await page.getByRole("heading", { name: englishTable["plans.done"] }).waitFor();
  await page.keyboard.press("Escape");

  // Another device signs in; this one removes it after a confirmation.
  const account = program.current!.account;
  account.devices = [
    ...account.devices!,
    {
      id: "dev-phone",
      name: "Pixel 9",
      platform: "android",
      linkedAt: "2026-12-29T11:00:00Z",
      current: false,
    },
  ];
  program.pushAccount();
  await press(page, button(page, T("home.account")));
  await press(
    page,
    button(page, englishTable["account.device.removeLabel"].replace("{name}", "Pixel 9")),
  );
  await press(
    page,
    page.locator(".confirm").getByRole("button", { name: englishTable["account.device.remove"] }),
  );
  await expect.poll(() => program.current?.account.devices?.length).toBe(1);

  // Sign out, confirmed.
  await press(
    page,
    page.getByRole("button", { name: englishTable["account.signOut"], exact: true }).first(),
  );
  await page.getByText(englishTable["account.signOut.confirm"]).waitFor();
  await press(
    page,
    page.locator(".confirm").getByRole("button", { name: englishTable["account.signOut"] }),
  );
  await page.getByText(T("welcome.title")).waitFor();

  // Forgot the password: a code by e-mail, a new password, then sign in with it.
  await press(page, button(page, T("welcome.signIn")));
  await press(page, button(page, englishTable["signIn.forgot"]));
  await press(page, page.getByLabel(T("auth.email")));
  await page.keyboard.type("new@example.com");
  await page.keyboard.press("Enter");
  await page.getByLabel(englishTable["reset.code"]).waitFor();
  await press(page, page.getByLabel(englishTable["reset.code"]));
  await page.keyboard.type("ab-cd-u2345");
  expect(await page.getByLabel(englishTable["reset.code"]).inputValue()).toBe("ABCD-2345");
  // A pasted code keeps every character, however loosely it is spaced.
  await page.keyboard.press("Control+A");
  await page.keyboard.insertText(" abcd - 2345 ");
  expect(await page.getByLabel(englishTable["reset.code"]).inputValue()).toBe("ABCD-2345");
  await page.keyboard.press("Tab");
  await page.keyboard.type("a much better one");
  await page.keyboard.press("Enter");
  await page.getByText(englishTable["reset.done"]).waitFor();
  await press(page, page.getByLabel(T("auth.password"), { exact: true }));
  await page.keyboard.type("a much better one");
  await page.keyboard.press("Enter");
  await button(page, T("home.connect")).waitFor();

  await check(opened);
  await opened.close();
});

describe("every screen, in both themes", () => {
  for (const screen of SCREENS) {
    test.concurrent(screen.name, async () => {
      for (const colorScheme of ["dark", "light"] as const) {
        const opened = await open({ program: programFor(screen), colorScheme });
        try {
          await reach(opened, screen);
          expect(await axe(opened.page), colorScheme).toEqual([]);
          await check(opened);
        } finally {
          await opened.close();
        }
      }
    });
  }
});

test("the text size applies at once and survives a new page; a right click opens no menu outside fields", async () => {
  const program = new Program();
  program.signIn(program.addUser("ada@example.com", "correct horse"));
  const opened = await open({ program });
  const { page } = opened;
  await press(page, button(page, T("home.settings")));
  await press(page, page.getByRole("radio", { name: "150 %" }), " ");
  const size = () => page.evaluate(() => getComputedStyle(document.documentElement).fontSize);
  await expect.poll(size).toBe("24px");
  await page.reload();
  await button(page, T("home.connect")).waitFor();
  expect(await size()).toBe("24px");

  const prevented = (selector: string) =>
    page
      .locator(selector)
      .first()
      .evaluate(
        (el) =>
          !el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })),
      );
  expect(await prevented(".orb-button")).toBe(true);
  await press(page, page.getByRole("button", { name: new RegExp(`^${T("dock.location")}`) }));
  expect(await prevented(".search-input")).toBe(false);
  await opened.close();
});
