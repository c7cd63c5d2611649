/**
 * The service over VLESS with REALITY, through the whole lab and the lab's own node: names, web
 * pages and TLS sites that reach direct copying, UDP, datagrams longer than the adapter's MTU,
 * large transfers both ways, and what the tunnel must never carry; a node that misbehaves in each
 * way it can, or whose port cannot be reached; the automatic choice on a network that drops all
 * UDP; and the kill switch, judged by what the router captures.
 */
import { createHash } from "node:crypto";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DEMO } from "../../../lab/src/api/services.ts";
import { Lab } from "../../../lab/src/lab.ts";
import { allowPings, PROBES, seen, sendAsProgram } from "../../../lab/src/leaks.ts";
import { addresses, type Address, type Capture, type Packet } from "../../../lab/src/network.ts";
import { LabService, Pipe, type State } from "../../../lab/src/service.ts";
import { ECHO_GREETING, seededBytes, SITE_NAME, VLESS_PORT } from "../../../lab/src/vless/lab.ts";

const WHOAMI = "http://whoami.example/";
const SITE = `https://${SITE_NAME}`;
const MIB = 1 << 20;

/** What the service may send outside the tunnel on this road. */
function allowedOutside(packet: Packet): boolean {
  const to = (...hosts: Address[]) =>
    hosts.some(({ v4, v6 }) => packet.destination === v4 || packet.destination === v6);
  if (to(addresses.node, addresses.secondNode)) return packet.protocol === "tcp";
  if (to(addresses.api)) return packet.destinationPort === 443;
  if (to(addresses.dns)) return packet.destinationPort === 53;
  if (packet.protocol === "udp" && [67, 547].includes(packet.destinationPort ?? 0)) return true;
  return packet.protocol === "icmpv6" && [133, 135, 136, 143].includes(packet.icmpType ?? 0);
}

/** Whether the connection is up; an attempt that ended in an error fails the wait at once. */
function connectedOrFailed({ phase, error }: State): boolean {
  if ((phase === "disconnected" || phase === "blocked") && error) {
    throw new Error(`no connection: ${JSON.stringify(error)}`);
  }
  return phase === "connected";
}

describe.skipIf(process.getuid?.() !== 0)("the service over VLESS", () => {
  let lab: Lab;
  let service: LabService;
  let pipe: Pipe;
  let capture: Capture;

  const client = () => lab.network.client;
  const curl = (...args: string[]) =>
    client().run("curl", ["-sS", "-m", "60", "--cacert", lab.authority, ...args]);

  /** Sends a datagram from the client and gives the answer, or "" after a second of silence. */
  async function udp(to: string, port: number, text: string): Promise<string> {
    const script = String.raw`
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
s.sendto(sys.argv[3].encode(), (sys.argv[1], int(sys.argv[2])))
try:
    print(s.recvfrom(2048)[0].decode())
except OSError:
    print("")
`;
    return (await client().run("python3", ["-c", script, to, `${port}`, text])).trim();
  }

  /** Reads a TCP server's greeting before sending anything, then has it echo a line. */
  async function speaksFirst(to: string, port: number): Promise<string> {
    const script = String.raw`
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
greeting = b""
while not greeting.endswith(b"\n"):
    greeting += s.recv(1024)
s.sendall(b"and back")
echoed = b""
while len(echoed) < 8:
    echoed += s.recv(1024)
sys.stdout.write((greeting + echoed).decode())
`;
    return client().run("python3", ["-c", script, to, `${port}`]);
  }

  beforeAll(async () => {
    lab = await Lab.start();
    await allowPings(client());
    capture = await lab.network.capture();
    service = await LabService.start(lab);
    ({ pipe } = await Pipe.open(service.socket));
    await pipe.call("account.login", DEMO);
    await pipe.call("account.verifyEmail", { code: await lab.mailCode(DEMO.email) });
  });

  afterAll(async () => {
    pipe?.[Symbol.dispose]();
    await service?.close();
    await capture?.stop();
    await lab?.close();
  });

  test("carries names, pages, a TLS site in direct mode and UDP, and nothing it must not", async () => {
    const connected = await pipe.connect("de-1", "vless");
    expect(connected).toMatchObject({ protocol: "vless", publicIp: addresses.node.v4 });

    const names = await client().run("getent", ["ahostsv4", "whoami.example"]);
    expect(names).toContain(addresses.web.v4);
    expect((await curl("-4", WHOAMI)).trim()).toBe(addresses.node.v4);

    const direct = { ...lab.vlessDirect };
    expect(await curl(`${SITE}/`)).toContain("An ordinary site.");
    await lab.vlessWentDirect(direct);

    expect(await udp(addresses.web.v4, 7, "echo over UDP")).toBe("echo over UDP");
    // A server that speaks first: the request goes out with no payload of the client's.
    expect(await speaksFirst(addresses.web.v4, 7)).toBe(`${ECHO_GREETING}and back`);

    // IPv6 and UDP to port 443 go nowhere: not out of the cable, and not to the node.
    await capture.take();
    const v6 = await client().attempt("curl", [
      ...["-6", "-sS", "-m", "5", "--resolve", `whoami.example:80:[${addresses.web.v6}]`, WHOAMI],
    ]);
    expect(v6.code).not.toBe(0);
    expect(await udp(addresses.web.v4, 443, "quic")).toBe("");
    const { sent } = await capture.take();
    const strays = sent.filter(
      (packet) =>
        packet.destination === addresses.web.v6 ||
        (packet.protocol === "udp" && packet.destinationPort === 443),
    );
    expect(strays).toEqual([]);
    expect(lab.vlessComplaints).toEqual([]);

    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
  });

  test("a datagram longer than the adapter's MTU arrives whole, and so does its echo", async () => {
    await pipe.connect("de-1", "vless");
    // The adapter's MTU is 1500: the client's kernel sends this in three fragments, and the echo
    // comes back in as many.
    const script = String.raw`
import hashlib, socket, sys
data = bytes(i % 251 for i in range(4000))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(data, (sys.argv[1], 7))
echo = s.recvfrom(65535)[0]
print(len(echo), echo == data)
`;
    expect((await client().run("python3", ["-c", script, addresses.web.v4])).trim()).toBe(
      "4000 True",
    );
    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
  });

  test("a node whose port cannot be reached is dialled a few times, not in a storm", async () => {
    await pipe.connect("de-1", "vless");
    const { router } = lab.network;
    // The router answers every attempt to reach the node's VLESS port with a reset, and counts
    // them; connections already open go on.
    await router.sh(`nft add table inet lab_refuse
nft add chain inet lab_refuse forward '{ type filter hook forward priority -10; }'
nft add rule inet lab_refuse forward ip daddr ${addresses.node.v4} tcp dport ${VLESS_PORT} tcp flags syn counter reject with tcp reset`);
    try {
      // Four applications that keep opening connections for 20 s.
      await client().sh(
        `end=$((SECONDS + 20)); for n in 1 2 3 4; do (while [ $SECONDS -lt $end ]; do curl -s -m 2 -o /dev/null http://${addresses.web.v4}/ || true; done) & done; wait`,
      );
      const listed = await router.sh("nft list table inet lab_refuse");
      const attempts = Number(/counter packets (\d+)/.exec(listed)?.[1]);
      // Without a bound each of them dials the node at once: well over a thousand.
      expect(attempts).toBeGreaterThan(0);
      expect(attempts).toBeLessThan(40);
    } finally {
      await router.sh("nft delete table inet lab_refuse");
    }
    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
  });

  test.each([
    { name: "a download", size: 48 * MIB, rate: undefined },
    { name: "a download read slowly", size: 8 * MIB, rate: "2M" },
  ])("$name arrives intact", async ({ size, rate }) => {
    await pipe.connect("de-1", "vless");
    const seed = `seed-${size}`;
    const expected = createHash("sha256").update(seededBytes(seed, size)).digest("hex");
    const limit = rate ? ["--limit-rate", rate] : [];
    const sum = await client().sh(
      `curl -sS -m 120 --cacert ${lab.authority} ${limit.join(" ")} '${SITE}/bytes?n=${size}&seed=${seed}' | sha256sum`,
    );
    expect(sum.split(" ")[0]).toBe(expected);
    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
  });

  test("an upload arrives intact", async () => {
    await pipe.connect("de-1", "vless");
    const size = 32 * MIB;
    const file = `/tmp/vless-upload-${process.pid}`;
    await client().sh(`head -c ${size} /dev/urandom > ${file}`);
    try {
      const local = (await client().sh(`sha256sum ${file}`)).split(" ")[0];
      const remote = await curl("--data-binary", `@${file}`, `${SITE}/sum`);
      expect(remote.trim()).toBe(local);
    } finally {
      await client().sh(`rm -f ${file}`);
    }
    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
  });

  test("a node that forgets the session is logged in again, and the tunnel carries on", async () => {
    await pipe.connect("de-1", "vless");
    const renewed = lab.vlessLogin(0);
    lab.expire(0);
    await service.program.waitFor(/tunnel: the node lost the session/);
    await renewed;
    expect((await curl("-4", WHOAMI)).trim()).toBe(addresses.node.v4);
    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
  });

  test.each(["wrong-hmac", "bad-signature", "real-certificate", "stall", "drop"] as const)(
    "a node whose REALITY port does %s lets no connection through",
    async (kind) => {
      lab.misbehaveVLESS(0, { kind });
      try {
        await expect(pipe.connect("de-1", "vless")).rejects.toThrow(/handshake_timeout/);
      } finally {
        lab.misbehaveVLESS(0);
      }
      expect(lab.vlessComplaints).toEqual([]);
    },
  );

  test("the automatic choice ends on VLESS on a network that drops all UDP but names", async () => {
    const { router } = lab.network;
    // Such a network still answers for names: the service looks the account API up whenever it
    // has no connection to it open, which may be at any attempt.
    await router.sh(`nft add table inet lab_no_udp
nft add chain inet lab_no_udp forward '{ type filter hook forward priority -10; }'
nft add rule inet lab_no_udp forward meta l4proto udp udp dport != 53 udp sport != 53 drop`);
    try {
      const from = pipe.events.length;
      await pipe.call("connection.connect", { serverId: "de-1", protocol: "auto" });
      const connected = await pipe.state(connectedOrFailed, from);
      expect(connected.protocol).toBe("vless");
      expect((await curl("-4", WHOAMI)).trim()).toBe(addresses.node.v4);
    } finally {
      await router.sh("nft delete table inet lab_no_udp");
    }
    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
  });

  test("with the kill switch on, nothing leaks while it connects and carries", async () => {
    await pipe.call("settings.set", { killSwitch: "on" });
    try {
      await capture.take();
      const marker = "vless-kill-switch";
      const from = pipe.events.length;
      await pipe.call("connection.connect", { serverId: "de-1", protocol: "vless" });
      // Until the service takes the request nothing is wanted, and "on" blocks nothing; the first
      // state that names the server comes after the block of the attempt is in force. An attempt
      // that fails before it fails the wait at once.
      await pipe.state(
        (state) =>
          connectedOrFailed(state) || (state.phase === "connecting" && state.server !== null),
        from,
      );
      let sending = true;
      const traffic = (async () => {
        while (sending) await sendAsProgram(client(), PROBES, marker);
      })();
      try {
        expect(await pipe.state(connectedOrFailed, from)).toMatchObject({ protocol: "vless" });
        await curl("-4", WHOAMI);
      } finally {
        sending = false;
        await traffic;
      }
      await sendAsProgram(client(), PROBES, marker);
      const { sent } = await capture.take();
      const probes = PROBES.filter((probe) => seen(sent, probe, marker)).map(({ name }) => name);
      const others = sent
        .filter((packet) => !packet.payload.includes(marker) && !allowedOutside(packet))
        .filter((packet) => !PROBES.some((probe) => seen([packet], probe, marker)))
        .map((p) => `${p.protocol} ${p.source} -> ${p.destination}:${p.destinationPort ?? ""}`);
      expect({ probes, others: [...new Set(others)] }).toEqual({ probes: [], others: [] });
      // The node's VLESS port is the one way out for the tunnel.
      expect(
        sent.some((p) => p.destination === addresses.node.v4 && p.destinationPort === VLESS_PORT),
      ).toBe(true);
    } finally {
      await pipe.disconnect();
      await pipe.call("settings.set", { killSwitch: "off" });
    }
  });
});
