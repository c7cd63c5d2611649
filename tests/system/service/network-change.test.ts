/**
 * An account request under way as the tunnel comes up: its connection, opened before the tunnel,
 * now leads into it, where nothing answers. The service lets such connections go as the tunnel
 * changes, and the request is answered over a new one, not after the client's 30 s.
 */
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DEMO } from "../../../lab/src/api/services.ts";
import { Lab } from "../../../lab/src/lab.ts";
import { LabService, Pipe } from "../../../lab/src/service.ts";

/** How soon after the change the request must have its answer. */
const ANSWERED_WITHIN_MS = 3_000;

describe.skipIf(process.getuid?.() !== 0)("a change of the tunnel", () => {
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

  test("answers a request that was under way as the tunnel came up", async () => {
    // The first request for the list goes unanswered for as long as its connection lasts.
    const met = lab.misbehave("api", { kind: "stall" }, /\/servers$/, "GET", 1);
    const listed = pipe.call("servers.list", { refresh: true }) as Promise<{
      servers: { id: string }[];
    }>;
    await met;

    await pipe.connect("de-1", "wireguard");
    const connected = Date.now();
    const { servers } = await listed;
    expect(Date.now() - connected).toBeLessThan(ANSWERED_WITHIN_MS);
    expect(servers.map(({ id }) => id)).toEqual(expect.arrayContaining(["de-1", "nl-1"]));

    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
  }, 120_000);
});
