/**
 * The kill switch judged by what the router captures of the client's traffic: every kind of
 * traffic over both families, sent by an ordinary program and by the service.
 */
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { KillSwitch, type Policy } from "../../../lab/src/killswitch.ts";
import {
  allowPings,
  judge,
  NODE_ENDPOINTS,
  PROBES,
  sendAsProgram,
  seen,
  type Probe,
} from "../../../lab/src/leaks.ts";
import { addresses, INTERFACE, Network, type Capture } from "../../../lab/src/network.ts";

const service = NODE_ENDPOINTS;
const nothing = { leaked: [], missing: [] };

/** With the tunnel's default routes, only the link's own traffic and the service's leave by the cable. */
function outsideTheTunnel(probe: Probe, asService: boolean): boolean {
  return asService || ["lan", "netbios"].includes(probe.purpose) || probe.to.startsWith("ff02");
}

describe("the kill switch", () => {
  let network: Network;
  let capture: Capture;
  let killSwitch: KillSwitch;

  beforeAll(async () => {
    network = await Network.create();
    await allowPings(network.client);
    capture = await network.capture();
    killSwitch = await KillSwitch.start(network.client);
  });

  afterAll(async () => {
    try {
      await killSwitch.close();
      await capture.stop();
    } finally {
      await network.close();
    }
  });

  test.each<[string, Policy]>([
    ["off", { mode: 0, service }],
    ["leak guard", { mode: 1, service }],
    ["leak guard with LAN access", { mode: 1, allowLan: true, service }],
    ["block", { mode: 2, service }],
    ["block with LAN access", { mode: 2, allowLan: true, service }],
    ["persistent block with LAN access", { mode: 2, persistent: true, allowLan: true, service }],
  ])("lets out exactly what the table permits: %s", async (_, policy) => {
    await killSwitch.set(policy);
    expect(await judge(capture, network.client, killSwitch, policy)).toEqual(nothing);
  });

  test.each<[string, Policy]>([
    ["off", { mode: 0, tunnel: true, service }],
    ["leak guard", { mode: 1, tunnel: true, service }],
    ["leak guard with LAN access", { mode: 1, tunnel: true, allowLan: true, service }],
    ["leak guard without IPv6", { mode: 1, tunnel: true, noIpv6: true, service }],
    ["block", { mode: 2, tunnel: true, service }],
    ["block with LAN access", { mode: 2, tunnel: true, allowLan: true, service }],
  ])("with a tunnel, lets out exactly what the table permits: %s", async (_, policy) => {
    await killSwitch.openTunnel();
    try {
      await killSwitch.set(policy);
      const judged = await judge(capture, network.client, killSwitch, policy, outsideTheTunnel);
      expect(judged).toEqual(nothing);
    } finally {
      await killSwitch.ask("close");
    }
  });

  // Only leaks count: the far side, now on-link, answers no neighbour discovery.
  test("keeps a hostile network's public subnet and routes closed", async () => {
    const policy: Policy = { mode: 2, allowLan: true, service };
    const { client } = network;
    await client.ip(
      `address add 198.51.100.99/24 dev ${INTERFACE}`,
      `address add 2001:db8:100::99/64 dev ${INTERFACE} nodad`,
      `route add 198.51.100.0/25 via ${addresses.router.v4}`,
    );
    try {
      await killSwitch.set(policy);
      expect((await judge(capture, client, killSwitch, policy)).leaked).toEqual([]);
    } finally {
      await client.ip(
        `address del 198.51.100.99/24 dev ${INTERFACE}`,
        `address del 2001:db8:100::99/64 dev ${INTERFACE}`,
        `route del 198.51.100.0/25`,
      );
    }
  });

  test("lets nothing out while the block is replaced again and again under traffic", async () => {
    const policies: Policy[] = [
      { mode: 2, service },
      { mode: 2, persistent: true, service },
      { mode: 2, service: [...service].reverse() },
      { mode: 2, persistent: true, allowLan: false, service: [...service].reverse() },
    ];
    await killSwitch.set(policies[0]!);
    await capture.take();
    const far = PROBES.filter((probe) => ["web", "https", "node"].includes(probe.purpose));
    const marker = "steady-traffic";
    let sending = true;
    const traffic = (async () => {
      while (sending) await sendAsProgram(network.client, far, marker);
    })();
    for (let i = 0; i < 200; i++) await killSwitch.set(policies[i % policies.length]!);
    sending = false;
    await traffic;
    const { sent } = await capture.take();
    expect(far.filter((probe) => seen(sent, probe, marker)).map((probe) => probe.name)).toEqual([]);
  });

  test("refuses to reset while a running service holds dynamic filters", async () => {
    await killSwitch.set({ mode: 2, service });
    const console = await KillSwitch.start(network.client);
    try {
      await expect(console.ask("reset")).rejects.toThrow(/still in force: is the service running/);
      expect(await killSwitch.ask("status")).toBe("ok blocked=true persistent=false");
    } finally {
      await console.close();
    }
  });

  test("notices a reset of its persistent filters by another process, and repairs it", async () => {
    const policy: Policy = { mode: 2, persistent: true, service };
    await killSwitch.set(policy);
    const console = await KillSwitch.start(network.client);
    try {
      await console.ask("reset");
    } finally {
      await console.close();
    }
    expect(await killSwitch.ask("status")).toBe("ok blocked=false persistent=false");
    await killSwitch.set(policy);
    expect(await killSwitch.ask("status")).toBe("ok blocked=true persistent=true");
    expect(await judge(capture, network.client, killSwitch, policy)).toEqual(nothing);
  });

  test("keeps persistent filters after the service is killed, until the reset", async () => {
    const policy: Policy = { mode: 2, persistent: true, service };
    await killSwitch.set(policy);
    await killSwitch.program.stop("SIGKILL");
    expect(await judge(capture, network.client, undefined, policy)).toEqual(nothing);

    killSwitch = await KillSwitch.start(network.client);
    expect(await killSwitch.ask("status")).toBe("ok blocked=true persistent=true");
    await killSwitch.ask("reset");
    expect(await network.client.run("nft", ["list", "ruleset"])).toBe("");
    expect(await judge(capture, network.client, killSwitch, { mode: 0 })).toEqual(nothing);
  });
});

describe("the network platform", () => {
  let network: Network;
  let killSwitch: KillSwitch;

  beforeAll(async () => {
    network = await Network.create();
    killSwitch = await KillSwitch.start(network.client);
  });

  afterAll(async () => {
    try {
      await killSwitch.close();
    } finally {
      await network.close();
    }
  });

  test("signals a changed default route once, with a new network id", async () => {
    const before = await killSwitch.ask("id");
    await network.client.ip(
      `address add 192.168.60.10/24 dev ${INTERFACE}`,
      `route replace default via 192.168.60.1 dev ${INTERFACE} metric 100 onlink`,
    );
    expect(await killSwitch.ask("changed")).toBe("ok");
    const after = await killSwitch.ask("id");
    expect(after).not.toBe(before);
    expect(after).toContain("192.168.60.1");

    await network.client.ip(
      `route replace default via ${addresses.router.v4} dev ${INTERFACE} metric 100`,
      `address del 192.168.60.10/24 dev ${INTERFACE}`,
    );
    expect(await killSwitch.ask("changed")).toBe("ok");
    expect(await killSwitch.ask("id")).toBe(before);
  });

  test("notices a removed route, address or name server of the adapter", async () => {
    await killSwitch.openTunnel();
    try {
      expect(await killSwitch.ask("check")).toMatch(/^ok/);
      const breakages = [
        "ip route del 0.0.0.0/0 dev Brindlex",
        "ip address del 10.64.0.2/32 dev Brindlex",
        `echo nameserver ${addresses.dns.v4} > /etc/resolv.conf`,
      ];
      for (const breakage of breakages) {
        await network.client.sh(breakage);
        await expect(killSwitch.ask("check")).rejects.toThrow(/platform: /);
        await killSwitch.ask("configure");
        expect(await killSwitch.ask("check")).toMatch(/^ok/);
      }
    } finally {
      await killSwitch.ask("close");
    }
  });

  test("sends the service's sockets out by the physical interface while the tunnel holds the default route", async () => {
    const capture = await network.capture();
    await killSwitch.openTunnel();
    try {
      const route = await network.client.run("ip", ["route", "get", addresses.node.v4]);
      expect(route).toContain("dev Brindlex");
      await capture.take();
      expect(await killSwitch.send("udp", addresses.node.v4, 51820, "outside")).toBe(true);
      const { sent } = await capture.take();
      expect(sent.some((packet) => packet.payload.includes("outside"))).toBe(true);
    } finally {
      await killSwitch.ask("close");
      await capture.stop();
    }
  });
});
