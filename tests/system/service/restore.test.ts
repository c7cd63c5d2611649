/**
 * The running service with the kill switch on, judged by what the lab's router captures: nothing
 * leaks while it connects or while it is connected, and a disconnect, a stop or `reset-firewall`
 * hands back the routes, name servers and filters that the host had, with a network that works.
 */
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, onTestFailed, test } from "vitest";
import { DEMO } from "../../../lab/src/api/services.ts";
import { Lab } from "../../../lab/src/lab.ts";
import { allowPings, PROBES, seen, sendAsProgram } from "../../../lab/src/leaks.ts";
import {
  addresses,
  INTERFACE,
  type Address,
  type Capture,
  type Packet,
} from "../../../lab/src/network.ts";
import { LabService, Pipe, SERVICE_PROGRAM, type State } from "../../../lab/src/service.ts";
import { tunnelPorts } from "../../../lab/src/nodes.ts";

const WHOAMI = "http://whoami.example/";
/** A port that the first node takes tunnel datagrams on as well, once a test says so. */
const MOVED_PORT = 51900;

/**
 * What the service may send outside the tunnel: the node's endpoints, the node's own API (on a
 * port of its own in the lab, where a node's is HTTPS) and the account API.
 */
function allowedOutside(packet: Packet): boolean {
  const to = (...hosts: Address[]) =>
    hosts.some(({ v4, v6 }) => packet.destination === v4 || packet.destination === v6);
  const ports = [MOVED_PORT, ...[0, 1].flatMap((node) => Object.values(tunnelPorts(node)))];
  const toNode = to(addresses.node, addresses.secondNode);
  if (toNode && packet.protocol === "tcp") return true;
  if (toNode && packet.protocol === "udp" && ports.includes(packet.destinationPort ?? 0)) {
    return true;
  }
  if (to(addresses.api)) return packet.destinationPort === 443;
  // The service resolves the API's name itself, outside the tunnel.
  if (to(addresses.dns)) return packet.destinationPort === 53;
  // DHCP, and the link's own neighbour and router discovery.
  if (packet.protocol === "udp" && [67, 547].includes(packet.destinationPort ?? 0)) return true;
  return packet.protocol === "icmpv6" && [133, 135, 136, 143].includes(packet.icmpType ?? 0);
}

/**
 * The table that stands for the firewall's provider and sublayer, which are registered for good
 * and carry no filter: a disconnect or a stop leaves it, as the system keeps them, and it judges
 * nothing. Only a reset removes it.
 */
const PROVIDER_TABLE = `table inet brindlex {
${["out", "in"]
  .map(
    (chain) => `\tchain ${chain} {
\t\ttype filter hook ${chain === "out" ? "output" : "input"} priority filter; policy accept;
\t\tmeta mark & 0x00400000 == 0x00400000 accept
\t\tct direction reply jump ${chain}_reply
\t}

\tchain ${chain}_reply {
\t}`,
  )
  .join("\n\n")}
}
`;

/** The host's filters as a disconnect or a stop leaves them: its own, and the provider's table. */
function withProvider(filters: string): string {
  return filters.includes(PROVIDER_TABLE) ? filters : filters + PROVIDER_TABLE;
}

function describePacket(packet: Packet): string {
  const port = packet.destinationPort === undefined ? "" : `:${packet.destinationPort}`;
  return `${packet.protocol} ${packet.source} -> ${packet.destination}${port}`;
}

describe.skipIf(process.getuid?.() !== 0)("the service's kill switch and restoring", () => {
  let lab: Lab;
  let service: LabService | undefined;
  let pipe: Pipe;
  let capture: Capture;
  let before: Record<string, string>;

  /** What a disconnect, a stop or a reset must hand back as it was. */
  async function network(): Promise<Record<string, string>> {
    const { client } = lab.network;
    return {
      routes: await client.run("ip", ["route"]),
      routes6: await client.run("ip", ["-6", "route"]),
      resolver: await client.run("cat", ["/etc/resolv.conf"]),
      filters: await client.run("nft", ["list", "ruleset"]),
    };
  }

  async function whoami(family: "-4" | "-6" = "-4"): Promise<string> {
    return (await lab.network.client.run("curl", [family, "-sS", "-m", "10", WHOAMI])).trim();
  }

  async function expectRestored(as = before): Promise<void> {
    expect(await network()).toEqual({ ...as, filters: withProvider(as["filters"]!) });
    expect(await whoami()).toBe(addresses.client.v4);
    expect(await whoami("-6")).toBe(addresses.client.v6);
  }

  /** Ends the service with SIGKILL, as a crash would; its folder stays for a restart. */
  async function kill(): Promise<LabService> {
    pipe[Symbol.dispose]();
    const killed = service!;
    service = undefined;
    await killed.program.stop("SIGKILL");
    return killed;
  }

  async function startService(folder?: string): Promise<void> {
    service = await LabService.start(lab, folder);
    ({ pipe } = await Pipe.open(service.socket));
  }

  /**
   * Sends every probe as an ordinary program, again and again, while `during` runs; resolves with
   * the probes that the router saw and the service's packets that went anywhere else than allowed.
   */
  async function leaksDuring(during: () => Promise<unknown>) {
    await capture.take();
    const marker = "kill-switch-on";
    let sending = true;
    const traffic = (async () => {
      while (sending) await sendAsProgram(lab.network.client, PROBES, marker);
    })();
    try {
      await during();
    } finally {
      sending = false;
      await traffic;
    }
    // One batch more, sent wholly after the change.
    await sendAsProgram(lab.network.client, PROBES, marker);
    const { sent } = await capture.take();
    const probes = PROBES.filter((probe) => seen(sent, probe, marker)).map(({ name }) => name);
    const others = sent
      .filter((packet) => !packet.payload.includes(marker) && !allowedOutside(packet))
      .filter((packet) => !PROBES.some((probe) => seen([packet], probe, marker)))
      .map(describePacket);
    return { probes, others: [...new Set(others)] };
  }

  /**
   * Resolves once the service's dynamic filters are in force, as its table of them shows. A
   * connect request is answered before they are, and what is sent before that is no leak.
   */
  async function blocking(): Promise<void> {
    for (let tries = 0; tries < 200; tries++) {
      const tables = await lab.network.client.run("nft", ["list", "tables"]);
      if (/^table inet brindlex_\d+\b/m.test(tables)) return;
    }
    throw new Error("the service's filters did not come into force");
  }

  beforeAll(async () => {
    lab = await Lab.start();
    await allowPings(lab.network.client);
    capture = await lab.network.capture();
    before = await network();
    await startService();
    await pipe.call("account.login", DEMO);
    await pipe.call("account.verifyEmail", { code: await lab.mailCode(DEMO.email) });
  });

  beforeEach(() => {
    onTestFailed(() => {
      const log = join(service?.folder ?? "", "Brindlex", "logs", "service.log");
      if (!service || !existsSync(log)) return;
      const tail = readFileSync(log, "utf8").split("\n").slice(-60).join("\n");
      console.error(`the service's log ends:\n${tail}`);
    });
  });

  afterAll(async () => {
    pipe?.[Symbol.dispose]();
    await service?.close();
    await capture?.stop();
    await lab?.close();
  });

  test.each([
    ["wireguard", "de-1"],
    ["brindlewg", "nl-1"],
  ] as const)(
    "over %s, nothing leaks while connecting and a disconnect restores",
    async (...row) => {
      const [protocol, id] = row;
      await pipe.call("settings.set", { killSwitch: "on" });
      const idle = await network();
      const connected = pipe.connect(id, protocol);
      await blocking();
      expect(await leaksDuring(() => connected)).toEqual({ probes: [], others: [] });
      expect(await leaksDuring(() => whoami())).toEqual({ probes: [], others: [] });

      expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
      await expectRestored(idle);
    },
  );

  test.each([
    [
      "the adapter loses its default routes",
      ["ip route del 0.0.0.0/0 dev Brindlex", "ip -6 route del ::/0 dev Brindlex"],
      [],
    ],
    [
      "the host's default route moves to another network",
      [
        `ip address add 192.168.60.10/24 dev ${INTERFACE}`,
        `ip route replace default via 192.168.60.1 dev ${INTERFACE} metric 100 onlink`,
      ],
      [
        `ip route replace default via ${addresses.router.v4} dev ${INTERFACE} metric 100`,
        `ip address del 192.168.60.10/24 dev ${INTERFACE}`,
      ],
    ],
  ])("nothing leaks while connected when %s", async (_, change, undo) => {
    await pipe.call("settings.set", { killSwitch: "on" });
    const idle = await network();
    await pipe.connect("de-1", "wireguard");
    try {
      const { client } = lab.network;
      expect(await leaksDuring(() => client.sh(change.join("\n")))).toEqual({
        probes: [],
        others: [],
      });
    } finally {
      await lab.network.client.sh(undo.join("\n") || "true");
    }
    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
    await expectRestored(idle);
  });

  test("nothing leaks while a blocked protocol gives way to the next", async () => {
    await pipe.call("settings.set", { killSwitch: "on" });
    const idle = await network();
    const { far } = lab.network;
    const shaped = tunnelPorts(0).shaped;
    await far.sh(`nft add table inet lab_blocked
nft add chain inet lab_blocked in '{ type filter hook input priority -10; }'
nft add rule inet lab_blocked in udp dport ${shaped} drop`);
    try {
      let connected: State | undefined;
      let tried: State | undefined;
      const from = pipe.events.length;
      await pipe.call("connection.connect", { serverId: "de-1", protocol: "auto" });
      await blocking();
      const judged = await leaksDuring(async () => {
        connected = await pipe.state(({ phase }) => phase === "connected", from);
        tried = await pipe.state(({ protocol }) => protocol === "brindlewg", from);
      });
      expect(tried).toMatchObject({ phase: "connecting" });
      expect(connected).toMatchObject({ protocol: "wireguard" });
      expect(judged).toEqual({ probes: [], others: [] });
    } finally {
      await far.sh("nft delete table inet lab_blocked");
    }
    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
    await expectRestored(idle);
  });

  test("nothing leaks while the node dies under a connection", async () => {
    await pipe.call("settings.set", { killSwitch: "on" });
    const idle = await network();
    await pipe.connect("de-1", "wireguard");
    const { far } = lab.network;
    const { plain, shaped } = tunnelPorts(0);
    try {
      const judged = await leaksDuring(async () => {
        const from = pipe.events.length;
        // A dead node neither takes datagrams nor sends any: were it still to send, answers to
        // the probes that were under way when it died would keep the tunnel heard from.
        await far.sh(`nft add table inet lab_dead
nft add chain inet lab_dead in '{ type filter hook input priority -10; }'
nft add rule inet lab_dead in udp dport { ${plain}, ${shaped} } drop
nft add chain inet lab_dead out '{ type filter hook output priority -10; }'
nft add rule inet lab_dead out udp sport { ${plain}, ${shaped} } drop`);
        // Bounded within the test's time, so that the node comes back for the tests after it.
        await pipe.state(({ phase }) => phase !== "connected", from, 90_000);
      });
      expect(judged).toEqual({ probes: [], others: [] });
    } finally {
      await far.sh("nft delete table inet lab_dead");
    }
    await pipe.disconnect();
    await expectRestored(idle);
  });

  /** The phases of the states that the service broadcast from the `from`th event on. */
  function phasesSince(from: number): string[] {
    return pipe.events
      .slice(from)
      .filter(({ event }) => event === "state")
      .map(({ data }) => (data as State).phase);
  }

  /** Fetches the page until the node at `address` answers it, for as long as `tries` allow. */
  async function whoamiUntil(address: string, tries = 20): Promise<string> {
    let seen = "";
    for (let i = 0; i < tries && seen !== address; i++) {
      seen = (await lab.network.client.attempt("curl", ["-4", "-sS", "-m", "3", WHOAMI])).stdout;
      seen = seen.trim();
    }
    return seen;
  }

  test("nothing leaks while a renewal moves the tunnel to another endpoint", async () => {
    await pipe.call("settings.set", { killSwitch: "on" });
    const idle = await network();
    const { far } = lab.network;
    const { plain } = tunnelPorts(0);
    // Answers from the new port leave from the node's address too.
    const rules = (action: string) =>
      ["-4", "-6"].map(
        (family) => `ip ${family} rule ${action} ipproto udp sport ${MOVED_PORT} table 101`,
      );
    // A session of 40 s is renewed 30 s after each login, at the controller's next check.
    await lab.setNode(0, { sessionSeconds: 40 });
    await far.sh(rules("add").join("\n"));
    try {
      await pipe.connect("de-1", "wireguard");
      const from = pipe.events.length;
      const judged = await leaksDuring(async () => {
        await lab.setNode(0, { endpoint: `${addresses.node.v4}:${MOVED_PORT}` });
        // The renewal hands out the new endpoint; from then on the node takes datagrams there
        // alone, so the tunnel works only if the client moved.
        await lab.granted(0);
        await lab.listenOn(0, MOVED_PORT);
        expect(await whoamiUntil(addresses.node.v4)).toBe(addresses.node.v4);
        // The next renewal comes well after the new endpoint had to prove itself.
        await lab.granted(0);
        expect(await whoami()).toBe(addresses.node.v4);
      });
      expect(judged).toEqual({ probes: [], others: [] });
      expect(phasesSince(from).filter((phase) => phase !== "connected")).toEqual([]);
    } finally {
      await lab.setNode(0, { sessionSeconds: 3600, endpoint: `${addresses.node.v4}:${plain}` });
      await lab.listenOn(0, plain);
      await far.sh(rules("del").join("\n"));
    }
    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
    await expectRestored(idle);
  }, 240_000);

  test("nothing leaks while a node that refuses the renewal is replaced by another", async () => {
    await pipe.call("settings.set", { killSwitch: "on" });
    const idle = await network();
    await lab.setNode(0, { sessionSeconds: 40 });
    try {
      await pipe.connect("de-1", "wireguard");
      expect(await whoami()).toBe(addresses.node.v4);
      const from = pipe.events.length;
      const judged = await leaksDuring(async () => {
        await lab.routeServer("de-1", 1);
        const replaced = lab.granted(1);
        const refused = { error: "invalid_otp", message: "the one-time password is not valid" };
        await lab.misbehave(
          "node-1",
          { kind: "answer", status: 401, body: refused },
          /\/session\/?$/,
          "POST",
        );
        await replaced;
        expect(await whoamiUntil(addresses.secondNode.v4)).toBe(addresses.secondNode.v4);
        expect(await whoami("-6")).toBe(addresses.secondNode.v6);
      });
      expect(judged).toEqual({ probes: [], others: [] });
      expect(phasesSince(from).filter((phase) => phase !== "connected")).toEqual([]);
    } finally {
      lab.behave();
      await lab.routeServer("de-1", 0);
      await lab.setNode(0, { sessionSeconds: 3600 });
    }
    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
    await expectRestored(idle);
  }, 240_000);

  test("nothing leaks while a lost account session ends the connection", async () => {
    await pipe.call("settings.set", { killSwitch: "on" });
    const idle = await network();
    await pipe.connect("de-1", "wireguard");
    let ended: State | undefined;
    const judged = await leaksDuring(async () => {
      const from = pipe.events.length;
      await lab.endAccountSessions();
      // The next account read finds the session gone.
      await pipe.call("account.get", { refresh: true }).catch(() => undefined);
      await pipe.event(({ event, data }) => event === "account" && data === null, from);
      ended = await pipe.state(({ phase }) => phase === "blocked", from);
    });
    expect(judged).toEqual({ probes: [], others: [] });
    // The block stays until the user says otherwise, and nothing gets out meanwhile.
    expect(ended).toMatchObject({ error: { code: "not_signed_in" } });
    expect(
      (await lab.network.client.attempt("curl", ["-4", "-sS", "-m", "3", WHOAMI])).code,
    ).not.toBe(0);

    await pipe.call("account.login", DEMO);
    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
    await expectRestored(idle);
  });

  test("a stop while connected restores the network", async () => {
    await pipe.call("settings.set", { killSwitch: "on" });
    await pipe.connect("de-1", "wireguard");
    pipe[Symbol.dispose]();
    const stopped = service!;
    service = undefined;
    await stopped.program.stop("SIGTERM");
    try {
      await expectRestored();
    } finally {
      await startService(stopped.folder);
    }
  });

  test("with the kill switch always on, nothing leaks through kill -9, and a restart connects again", async () => {
    await pipe.call("settings.set", { killSwitch: "always" });
    await pipe.connect("de-1", "wireguard");
    const killed = await kill();
    try {
      expect(await leaksDuring(() => Promise.resolve())).toMatchObject({ probes: [] });
      const judged = await leaksDuring(() => startService(killed.folder));
      expect(judged).toEqual({ probes: [], others: [] });
    } catch (error) {
      if (!service) await startService(killed.folder);
      throw error;
    }
    const back = await pipe.state(({ phase }) => phase === "connected");
    expect(back).toMatchObject({ server: { id: "de-1" }, protocol: "wireguard" });
    expect(await whoami()).toBe(addresses.node.v4);
    await pipe.disconnect();
  });

  test("after kill -9 with the kill switch always on, reset-firewall opens the network", async () => {
    await pipe.call("settings.set", { killSwitch: "always" });
    await pipe.connect("de-1", "wireguard");
    const killed = await kill();
    try {
      await lab.network.client.run(SERVICE_PROGRAM, ["reset-firewall"], { env: killed.env });
      const { filters, routes, routes6 } = await network();
      expect({ filters, routes, routes6 }).toEqual({
        filters: before["filters"],
        routes: before["routes"],
        routes6: before["routes6"],
      });
      expect(await whoami()).toBe(addresses.client.v4);
    } finally {
      await startService(killed.folder);
    }
    // The reset also forgets that the user wanted to be connected.
    expect(await pipe.call("settings.get")).toMatchObject({ killSwitch: "off" });
    expect(await pipe.call("state.get")).toMatchObject({ phase: "disconnected" });
  });

  test("after kill -9, reset-firewall gives the host its name servers back", async () => {
    await pipe.call("settings.set", { killSwitch: "always" });
    await pipe.connect("de-1", "wireguard");
    const killed = await kill();
    try {
      await lab.network.client.run(SERVICE_PROGRAM, ["reset-firewall"], { env: killed.env });
      expect((await network())["resolver"]).toBe(before["resolver"]);
    } finally {
      await startService(killed.folder);
    }
  });
});
