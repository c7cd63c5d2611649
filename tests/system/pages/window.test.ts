/**
 * The same pages in the real window: the lab's build of Brindlex, its GTK window and WebKitGTK web
 * view on a virtual display, reaching the lab's service through the program's own bridge.
 */
import { mkdir, writeFile } from "node:fs/promises";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DEMO } from "../../../lab/src/api/services.ts";
import { Lab } from "../../../lab/src/lab.ts";
import { LabService, Pipe } from "../../../lab/src/service.ts";
import { DesktopWindow, Display } from "../../../lab/src/window.ts";

describe.skipIf(process.getuid?.() !== 0)("the real window in the lab", () => {
  let lab: Lab;
  let service: LabService;
  let display: Display;
  let window: DesktopWindow;
  let pipe: Pipe;

  beforeAll(async () => {
    lab = await Lab.start();
    service = await LabService.start(lab);
    ({ pipe } = await Pipe.open(service.socket));
    display = await Display.start();
    window = await DesktopWindow.start(lab, service, display.name);
  });

  afterAll(async () => {
    await window?.close();
    await display?.close();
    pipe?.[Symbol.dispose]();
    await service?.close();
    await lab?.close();
  });

  test("the pages in the window hear the service and ask it for what they show", async () => {
    await window.waitForJournal(/connected to the service/);
    // A sign-in that the service reports brings the main screen, which asks for the servers.
    await pipe.call("account.login", DEMO);
    await pipe.call("account.verifyEmail", { code: await lab.mailCode(DEMO.email) });
    expect(await window.waitForJournal(/#\d+ servers\.list answered/)).toBeTruthy();

    // The main screen draws its map, its texts and its flag; the screen is kept beside the logs.
    await expect.poll(() => display.colours(), { timeout: 20_000 }).toBeGreaterThan(200);
    await mkdir("build/logs", { recursive: true });
    await writeFile("build/logs/pages-window.png", await display.screenshot());
  });
});
