/**
 * The service's Windows build in the lab under Wine, driven by the desktop program's Windows pipe
 * client: it signs in with the demo account, lists the lab's servers, and connects over each tunnel
 * protocol, carrying the client host's traffic through the node both ways, with the kill switch's
 * filters in the prefix's filtering engine while it should have them; its persistent block outlasts
 * the service and holds again at its restart, until `reset-firewall` removes it.
 */
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DEMO } from "../../../lab/src/api/services.ts";
import { Lab } from "../../../lab/src/lab.ts";
import { addresses } from "../../../lab/src/network.ts";
import type { Pipe, State } from "../../../lab/src/service.ts";
import { WindowsService } from "../../../lab/src/windows.ts";

const WHOAMI = "http://whoami.example/";

describe.skipIf(process.getuid?.() !== 0)("the Windows service in the lab", () => {
  let lab: Lab;
  let service: WindowsService;
  let pipe: Pipe;

  /** Fetches the page on the client host, as a user's program there would. */
  async function whoami(family: "-4" | "-6" = "-4"): Promise<string> {
    return (await WindowsService.asUser(lab, "curl", [family, "-sS", "-m", "10", WHOAMI])).trim();
  }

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

  test.each([
    ["wireguard", "de-1", addresses.node, true],
    ["brindlewg", "nl-1", addresses.secondNode, true],
    // The VLESS road carries no IPv6.
    ["vless", "de-1", addresses.node, false],
  ] as const)(
    "over %s to %s, the client's traffic goes through the node and back",
    async (...row) => {
      const [protocol, id, node, ipv6] = row;
      await pipe.call("settings.set", { killSwitch: "on" });
      const connected = await pipe.connect(id, protocol);
      expect(connected).toMatchObject({ server: { id }, protocol, publicIp: node.v4 });
      // The kill switch's block is in the engine while the tunnel is up, and lets the adapter
      // through.
      const filters = await WindowsService.filters();
      expect(filters.filter(({ action }) => action === "block").length).toBeGreaterThan(0);
      const onAdapter = filters.filter(
        ({ action, conditions }) => action === "permit" && conditions.some((c) => "interface" in c),
      );
      expect(onAdapter.length).toBeGreaterThan(0);

      const from = pipe.events.length;
      expect(await whoami()).toBe(node.v4);
      if (ipv6) expect(await whoami("-6")).toBe(node.v6);
      const moved = await pipe.state(
        ({ stats }: State) => stats.rxBytes > 0 && stats.txBytes > 0,
        from,
      );
      expect(moved.phase).toBe("connected");

      await pipe.call("settings.set", { killSwitch: "off" });
      expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
      expect(await WindowsService.filters()).toEqual([]);
      expect(await whoami()).toBe(addresses.client.v4);
    },
  );

  test("the persistent block outlasts the service, holds at its restart, and reset-firewall ends it", async () => {
    const from = pipe.events.length;
    await pipe.call("settings.set", { killSwitch: "always" });
    expect(await pipe.state(({ phase }: State) => phase === "blocked", from)).toMatchObject({
      phase: "blocked",
    });
    // The rules that outlast the service, by what they are rather than by the ids they get.
    const lasting = async () =>
      (await WindowsService.filters())
        .filter(({ dynamic }) => !dynamic)
        .map(({ key, name, layer, action, conditions }) => ({
          key,
          name,
          layer,
          action,
          conditions,
        }))
        .sort((a, b) => a.key.localeCompare(b.key));
    const persistent = await lasting();
    expect(persistent.map(({ action }) => action)).toContain("block");

    await service.close();
    expect(await lasting()).toEqual(persistent);
    service = await WindowsService.start(lab, { again: true });
    pipe = await service.client();
    expect(await pipe.call("state.get")).toMatchObject({ phase: "blocked" });
    expect(await lasting()).toEqual(persistent);
    await service.close();

    const said = await WindowsService.run(lab, "brindlex-service.exe", ["reset-firewall"]);
    expect(said).toContain("no firewall rule of Brindlex is left");
    expect(await WindowsService.filters()).toEqual([]);
    // The service that comes back has the kill switch off and leaves the network open.
    service = await WindowsService.start(lab, { again: true });
    pipe = await service.client();
    expect(await pipe.call("settings.get")).toMatchObject({ killSwitch: "off" });
    expect(await WindowsService.filters()).toEqual([]);
    expect(await whoami()).toBe(addresses.client.v4);
  });
});
