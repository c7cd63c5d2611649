/**
 * The service's own requests to the account API while it is connected over VLESS: the road sets
 * name servers that the lab does not have, so its lookups must reach the network's own server
 * outside the tunnel, and ordinary programs must still get only the tunnel's.
 */
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DEMO } from "../../../lab/src/api/services.ts";
import { Lab } from "../../../lab/src/lab.ts";
import { addresses } from "../../../lab/src/network.ts";
import { LabService, Pipe } from "../../../lab/src/service.ts";

describe.skipIf(process.getuid?.() !== 0)("the account over VLESS", () => {
  let lab: Lab;
  let service: LabService;
  let pipe: Pipe;

  beforeAll(async () => {
    lab = await Lab.start();
    service = await LabService.start(lab);
    ({ pipe } = await Pipe.open(service.socket));
    await pipe.call("account.login", DEMO);
    await pipe.call("account.verifyEmail", { code: await lab.mailCode(DEMO.email) });
  });

  afterAll(async () => {
    pipe?.[Symbol.dispose]();
    await service?.close();
    await lab?.close();
  });

  test("answers while connected, and other programs still ask only the tunnel's servers", async () => {
    const connected = await pipe.connect("de-1", "vless");
    expect(connected).toMatchObject({ protocol: "vless", publicIp: addresses.node.v4 });

    expect(await pipe.call("account.get", { refresh: true })).toMatchObject({
      email: DEMO.email,
      premium: { active: true },
    });
    const { plans } = (await pipe.call("billing.plans")) as { plans: { id: string }[] };
    expect(plans.map(({ id }) => id)).toContain("monthly");

    const conf = await lab.network.client.run("cat", ["/etc/resolv.conf"]);
    const used = conf.split("\n").filter((line) => line.startsWith("nameserver "));
    expect(used.map((line) => line.split(/\s+/)[1])).toEqual(["1.1.1.1", "1.0.0.1"]);

    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
  });
});
