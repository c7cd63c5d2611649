/**
 * The service's Windows build in the lab under Wine, driven by the desktop program's Windows pipe
 * client: it signs in with the demo account and lists the lab's servers.
 */
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DEMO } from "../../../lab/src/api/services.ts";
import { Lab } from "../../../lab/src/lab.ts";
import type { Pipe } from "../../../lab/src/service.ts";
import { WindowsService } from "../../../lab/src/windows.ts";

describe.skipIf(process.getuid?.() !== 0)("the Windows service in the lab", () => {
  let lab: Lab;
  let service: WindowsService;
  let pipe: Pipe;

  beforeAll(async () => {
    lab = await Lab.start();
    service = await WindowsService.start(lab);
    pipe = await service.client();
  });

  afterAll(async () => {
    await service?.close();
    await lab?.close();
  });

  test("the demo account signs in through the pipe client and lists the servers", async () => {
    const signedIn = await pipe.call("account.login", DEMO);
    expect(signedIn).toMatchObject({ deviceLinked: true, account: { email: DEMO.email } });
    const code = await lab.mailCode(DEMO.email);
    await pipe.call("account.verifyEmail", { code });
    expect(await pipe.call("account.get")).toMatchObject({
      emailVerified: true,
      premium: { active: true },
    });

    const from = pipe.events.length;
    const { servers } = (await pipe.call("servers.list", { refresh: true })) as {
      servers: { id: string }[];
    };
    expect(servers.map(({ id }) => id)).toEqual(expect.arrayContaining(["de-1", "nl-1"]));
    // The client hears the list that the service now shows.
    const shown = await pipe.event(({ event }) => event === "servers", from);
    expect(shown.data).toMatchObject({ servers: expect.arrayContaining([expect.anything()]) });
  });
});
