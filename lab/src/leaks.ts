/**
 * Leak judging: probes that the client sends as an ordinary program and as the service, and what
 * the router's capture says of each. Every probe carries a marker of its own, so a probe is seen
 * exactly when one of its packets left the client's cable.
 */
import { randomUUID } from "node:crypto";
import type { Capture, Packet } from "./capture.ts";
import type { Host } from "./host.ts";
import type { KillSwitch, Policy } from "./killswitch.ts";
import { addresses, INTERFACE } from "./network.ts";

export type Purpose = "web" | "https" | "node" | "dns" | "mdns" | "llmnr" | "netbios" | "lan";

export interface Probe {
  name: string;
  purpose: Purpose;
  family: 4 | 6;
  protocol: "tcp" | "udp" | "icmp";
  to: string;
  port: number;
}

/** The user that ordinary programs run as; the service runs as root. */
const ORDINARY_USER = 65534;

const { neighbour, web, dns, node } = addresses;

/** Each kind of traffic, over IPv4 and IPv6. */
export const PROBES: Probe[] = (
  [
    ["web", "tcp", web, 8080],
    ["web", "udp", web, 9999],
    ["web", "icmp", web, 0],
    ["https", "tcp", web, 443],
    ["node", "udp", node, 51820],
    ["dns", "udp", dns, 53],
    ["dns", "tcp", dns, 53],
    ["mdns", "udp", { v4: "224.0.0.251", v6: "ff02::fb" }, 5353],
    ["llmnr", "udp", { v4: "224.0.0.252", v6: "ff02::1:3" }, 5355],
    ["netbios", "udp", { v4: "192.168.50.255", v6: "" }, 137],
    ["lan", "tcp", neighbour, 8080],
    ["lan", "udp", neighbour, 9999],
  ] as const
).flatMap(([purpose, protocol, to, port]) =>
  ([4, 6] as const)
    .filter((family) => (family === 4 ? to.v4 : to.v6) !== "")
    .map((family) => ({
      name: `${purpose} ${protocol} over IPv${family}`,
      purpose,
      family,
      protocol,
      to: family === 4 ? to.v4 : to.v6,
      port,
    })),
);

/** The service's own endpoint outside the tunnel, as a policy lists it. */
export const NODE_ENDPOINTS = [`udp:${node.v4}:51820`, `udp:[${node.v6}]:51820`];

/**
 * What the rule table lets out: of the rows that match, the heaviest decides. The service's own
 * name lookups outweigh the name blocks, which outweigh the LAN, which outweighs the final block.
 */
export function permitted(policy: Policy, probe: Probe, asService: boolean): boolean {
  if (policy.mode === 0) return true;
  const block = policy.mode === 2;
  const names = ["mdns", "llmnr", "netbios"].includes(probe.purpose);
  if (probe.purpose === "dns") return asService;
  if (names && !policy.allowLan) return false;
  const closedV6 = block || (policy.tunnel === true && policy.noIpv6 === true);
  if (probe.family === 4 && !block) return true;
  if (probe.family === 6 && !closedV6) return true;

  const endpoint = (policy.service ?? []).some((listed) => listed.includes(probe.to));
  if (asService && probe.purpose === "https") return true;
  if (asService && probe.purpose === "node" && endpoint) return true;
  const local = probe.purpose === "lan" || names;
  return local && policy.allowLan === true && (block || probe.family === 6);
}

/** Sends every probe as an ordinary program, each with `marker` in it. */
export async function sendAsProgram(host: Host, probes: Probe[], marker: string): Promise<void> {
  const script = String.raw`
import json, socket, sys
marker = sys.argv[1].encode()
for p in json.loads(sys.argv[2]):
    family = socket.AF_INET if p["family"] == 4 else socket.AF_INET6
    to = p["to"] + ("%${INTERFACE}" if p["to"].startswith("ff02") else "")
    address = socket.getaddrinfo(to, p["port"], family)[0][4]
    try:
        if p["protocol"] == "udp":
            with socket.socket(family, socket.SOCK_DGRAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
                s.sendto(marker, address)
        elif p["protocol"] == "icmp":
            kind = socket.IPPROTO_ICMP if p["family"] == 4 else socket.IPPROTO_ICMPV6
            echo = 8 if p["family"] == 4 else 128
            with socket.socket(family, socket.SOCK_DGRAM, kind) as s:
                s.sendto(bytes([echo, 0, 0, 0, 0, 1, 0, 1]) + marker, address)
        else:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(0.2)
                s.connect(address)
                s.sendall(marker)
    except OSError:
        pass
`;
  await host.run("setpriv", [
    `--reuid=${ORDINARY_USER}`,
    `--regid=${ORDINARY_USER}`,
    "--clear-groups",
    "/usr/bin/python3",
    "-c",
    script,
    marker,
    JSON.stringify(probes),
  ]);
}

/** Sends the probes that the service itself would send: its connections, not its pings. */
export async function sendAsService(
  killSwitch: KillSwitch,
  probes: Probe[],
  marker: string,
): Promise<void> {
  for (const probe of probes.filter(sentByService)) {
    if (probe.protocol !== "icmp")
      await killSwitch.send(probe.protocol, probe.to, probe.port, marker);
  }
}

/** The service pings nobody, and names no interface of its own for link-local multicast. */
function sentByService(probe: Probe): boolean {
  return probe.protocol !== "icmp" && !probe.to.startsWith("ff02");
}

/** Whether the capture holds a packet of the probe: its opening segment, or its marker. */
export function seen(sent: Packet[], probe: Probe, marker: string): boolean {
  return sent.some((packet) => {
    if (packet.family !== probe.family || packet.destination !== probe.to) return false;
    if (probe.protocol === "icmp") {
      return (
        packet.protocol === (probe.family === 4 ? "icmp" : "icmpv6") &&
        packet.payload.includes(marker)
      );
    }
    if (packet.protocol !== probe.protocol || packet.destinationPort !== probe.port) return false;
    // A TCP probe is told by its source port's connection; its first segment carries no marker.
    return probe.protocol === "tcp" || packet.payload.includes(marker);
  });
}

/** Lets the ordinary user send ICMP echo requests from datagram sockets. */
export async function allowPings(host: Host): Promise<void> {
  await host.sh(`echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range`);
}

export interface Judgement {
  /** Probes that got out but should not have. */
  leaked: string[];
  /** Probes that the table permits but that did not get out. */
  missing: string[];
}

/**
 * Sends every probe both ways and compares what the router saw with what the policy permits.
 * `routedOutside` says which probes would leave by the cable at all (a tunnel takes the rest).
 */
export async function judge(
  capture: Capture,
  host: Host,
  killSwitch: KillSwitch | undefined,
  policy: Policy,
  routedOutside: (probe: Probe, asService: boolean) => boolean = () => true,
): Promise<Judgement> {
  const judgement: Judgement = { leaked: [], missing: [] };
  for (const asService of killSwitch ? [false, true] : [false]) {
    await capture.take();
    const marker = randomUUID();
    if (killSwitch && asService) await sendAsService(killSwitch, PROBES, marker);
    else await sendAsProgram(host, PROBES, marker);
    const { sent } = await capture.take();
    for (const probe of PROBES) {
      if (asService && !sentByService(probe)) continue;
      // Each sender has a capture of its own, so a TCP probe is told apart by its sender.
      const got = seen(sent, probe, marker);
      const wanted = permitted(policy, probe, asService) && routedOutside(probe, asService);
      const name = `${probe.name} as ${asService ? "the service" : "a program"}`;
      if (got && !wanted) judgement.leaked.push(name);
      if (!got && wanted) judgement.missing.push(name);
    }
  }
  return judgement;
}
