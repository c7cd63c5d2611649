/**
 * One TCP stream between two hosts on one cable, through a relay without cryptography, a plain
 * tunnel and a shaped one. They take turns, and each ratio is the median of its rounds, so that a
 * change in the machine's load falls on all three alike.
 */
import { randomBytes } from "node:crypto";
import { loadavg } from "node:os";
import { setTimeout } from "node:timers/promises";
import { Host, type Program } from "../../lab/src/host.ts";
import { Tunnel, type Settings } from "../../lab/src/tunnel.ts";
import * as measure from "./measure.ts";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const STREAM_SECONDS = 3;
/** Pings go through the path while its stream runs, from a second in to the last second. */
const PING_DELAY_SECONDS = 1;
const PING_INTERVAL_SECONDS = 0.01;
const IDLE_SECONDS = 5;
const MTU = 1420;
const DIRECTIONS = ["up", "down"] as const;

/** Each path has its own port, and the network 10.N.0.0/24. */
const PATHS = { relay: 1, tunnel: 2, shaped: 3 };
type Path = keyof typeof PATHS;

const SHAPING: Settings = {
  ...{ s1: 24, s2: 40, s3: 18, s4: 16 },
  ...{ h1: "1000-1999", h2: "2000-2999", h3: "3000-3999", h4: "400000-499999" },
  header_protection_key: randomBytes(32).toString("hex"),
  content_padding_addition: "0-32",
};

const hosts = [await Host.create("near"), await Host.create("far")] as const;
const [near, far] = hosts;
const outer = (side: number) => `192.0.2.${side + 1}`;
const inner = (path: Path, side: number) => `10.${PATHS[path]}.0.${side + 1}`;
const portOf = (path: Path) => 51820 + PATHS[path];

/** Both ends of each path, whose processor time is counted. */
const ends: Record<Path, Program[]> = { relay: [], tunnel: [], shaped: [] };

async function startRelay(): Promise<void> {
  for (const [side, host] of hosts.entries()) {
    const args = ["relay", outer(1 - side), `${portOf("relay")}`];
    const relay = host.spawn(`${measure.BIN}/bench-relay`, args);
    await relay.waitFor(/ready/);
    ends.relay.push(relay);
    await host.ip(
      // The queue is as long as the one that the tunnel's adapter asks for.
      `link set relay mtu ${MTU} txqueuelen 5592 up`,
      `address add ${inner("relay", side)}/24 dev relay`,
    );
  }
}

async function startTunnel(path: Path, settings: Settings): Promise<Tunnel[]> {
  const options = { name: path, mtu: MTU, port: portOf(path), env: measure.COUNT_ALLOCATIONS };
  const tunnels = await Promise.all(
    hosts.map((host, side) =>
      Tunnel.start(host, { ...options, settings, addresses: [`${inner(path, side)}/24`] }),
    ),
  );
  for (const [side, end] of tunnels.entries()) {
    ends[path].push(end.program);
    await end.setPeer({
      publicKey: tunnels[1 - side]!.publicKey,
      allowedIps: [`${inner(path, 1 - side)}/32`],
      endpoint: `${outer(1 - side)}:${portOf(path)}`,
    });
  }
  return tunnels;
}

function speed(path: Path, direction: "up" | "down"): Promise<number> {
  return measure.streamSpeed(near, inner(path, 1), direction, STREAM_SECONDS);
}

/** What a path cost while it carried one stream. */
interface Carried {
  mbit: number;
  /** Processor seconds of both ends over the gigabytes that the stream carried. */
  cpuPerGigabyte: number;
  /** Of pings through the path during the stream, in milliseconds. */
  roundTrips: number[];
}

async function carry(path: Path, direction: "up" | "down"): Promise<Carried> {
  const processorTime = () =>
    ends[path].map(measure.processorTime).reduce((sum, seconds) => sum + seconds);
  const before = processorTime();
  const streaming = measure.stream(near, inner(path, 1), direction, STREAM_SECONDS);
  await setTimeout(PING_DELAY_SECONDS * 1000);
  const count = ((STREAM_SECONDS - 2 * PING_DELAY_SECONDS) / PING_INTERVAL_SECONDS) | 0;
  const roundTrips = await measure.roundTrips(near, inner(path, 1), count, PING_INTERVAL_SECONDS);
  const { mbit, bytes } = await streaming;
  return { mbit, cpuPerGigabyte: (processorTime() - before) / (bytes / 1e9), roundTrips };
}

async function reportSpeeds(): Promise<void> {
  const worst = { ratio: 1e9, shaped: 1e9, cpu: 0, rtt: 0, p99: 0 };
  for (const direction of DIRECTIONS) {
    const rounds: Record<Path, Carried>[] = [];
    while (rounds.length < ROUNDS) {
      rounds.push({
        relay: await carry("relay", direction),
        tunnel: await carry("tunnel", direction),
        shaped: await carry("shaped", direction),
      });
    }

    const of = (figure: (round: Record<Path, Carried>) => number) =>
      measure.median(rounds.map(figure));
    for (const path of Object.keys(PATHS) as Path[]) {
      measure.report(
        `${path}.${direction}_mbit`,
        of((round) => round[path].mbit),
        0,
      );
      measure.report(
        `${path}.${direction}_cpu_s_per_gb`,
        of((round) => round[path].cpuPerGigabyte),
      );
      measure.report(
        `${path}.${direction}_loaded_rtt_ms`,
        of((round) => measure.median(round[path].roundTrips)),
        3,
      );
      const all = rounds.flatMap((round) => round[path].roundTrips);
      measure.report(`${path}.${direction}_loaded_rtt_p99_ms`, measure.quantile(all, 0.99), 3);
      if (path === "tunnel") worst.p99 = Math.max(worst.p99, measure.quantile(all, 0.99));
    }

    const ratio = of((round) => round.tunnel.mbit / round.relay.mbit);
    const shaped = of((round) => round.shaped.mbit / round.tunnel.mbit);
    const cpu = of((round) => round.tunnel.cpuPerGigabyte / round.relay.cpuPerGigabyte);
    const rtt = of(
      (round) => measure.median(round.tunnel.roundTrips) / measure.median(round.relay.roundTrips),
    );
    measure.report(`tunnel.${direction}_ratio`, ratio);
    measure.report(`tunnel.${direction}_cpu_ratio`, cpu);
    measure.report(`tunnel.${direction}_loaded_rtt_ratio`, rtt);
    worst.ratio = Math.min(worst.ratio, ratio);
    worst.shaped = Math.min(worst.shaped, shaped);
    worst.cpu = Math.max(worst.cpu, cpu);
    worst.rtt = Math.max(worst.rtt, rtt);
  }
  // Each figure is that of the worse direction.
  measure.report("tunnel.ratio", worst.ratio);
  measure.report("shaped.ratio", worst.shaped);
  measure.report("tunnel.cpu_ratio", worst.cpu);
  measure.report("tunnel.loaded_rtt_ratio", worst.rtt);
  measure.report("tunnel.loaded_rtt_p99_ms", worst.p99, 3);
}

/** At the near end, over a stream each way, once earlier streams have filled the packet pool. */
async function reportAllocations(path: Path, end: Tunnel): Promise<void> {
  const counts = async () => {
    const [link] = JSON.parse(await near.run("ip", ["-json", "-stats", "link", "show", path]));
    const packets = link.stats64.rx.packets + link.stats64.tx.packets;
    return { packets, allocations: await measure.allocations(end.program) };
  };

  const before = await counts();
  for (const direction of DIRECTIONS) await speed(path, direction);
  const after = await counts();

  const perPacket = (after.allocations - before.allocations) / (after.packets - before.packets);
  measure.report(`${path}.allocations_per_packet`, perPacket, 5);
}

async function reportIdling(end: Tunnel): Promise<void> {
  const before = measure.processorTime(end.program);
  await setTimeout(IDLE_SECONDS * 1000);
  const used = measure.processorTime(end.program) - before;
  measure.report("tunnel.idle_cpu_percent", (100 * used) / IDLE_SECONDS, 4);
}

try {
  measure.report("machine.load_before", loadavg()[0]!);
  await near.ip(`link add cable type veth peer name cable netns ${far.pid}`);
  for (const [side, host] of hosts.entries()) {
    await host.ip(`address add ${outer(side)}/24 dev cable`, "link set cable up");
  }
  await startRelay();
  const [plain] = await startTunnel("tunnel", {});
  const [shaped] = await startTunnel("shaped", SHAPING);
  await measure.serveStreams(far);

  await reportSpeeds();
  await reportAllocations("tunnel", plain!);
  await reportAllocations("shaped", shaped!);
  await reportIdling(plain!);
  measure.report("machine.load_after", loadavg()[0]!);
} finally {
  await Promise.all(hosts.map((host) => host.close()));
}
