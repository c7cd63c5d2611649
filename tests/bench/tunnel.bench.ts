/**
 * One TCP stream between two hosts on one cable, through a relay without cryptography, a plain
 * tunnel and a shaped one. They take turns, and each ratio is the median of its rounds, so that a
 * change in the machine's load falls on all three alike.
 */
import { randomBytes } from "node:crypto";
import { loadavg } from "node:os";
import { setTimeout } from "node:timers/promises";
import { Host } from "../../lab/src/host.ts";
import { Tunnel, type Settings } from "../../lab/src/tunnel.ts";
import * as measure from "./measure.ts";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const STREAM_SECONDS = 2;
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

async function startRelay(): Promise<void> {
  for (const [side, host] of hosts.entries()) {
    const args = ["relay", outer(1 - side), `${portOf("relay")}`];
    await host.spawn(`${measure.BIN}/bench-relay`, args).waitFor(/ready/);
    await host.ip(
      // The queue is as long as the one that the tunnel's adapter asks for.
      `link set relay mtu ${MTU} txqueuelen 5592 up`,
      `address add ${inner("relay", side)}/24 dev relay`,
    );
  }
}

async function startTunnel(path: Path, settings: Settings): Promise<Tunnel[]> {
  const options = { name: path, mtu: MTU, port: portOf(path), env: measure.COUNT_ALLOCATIONS };
  const ends = await Promise.all(
    hosts.map((host, side) =>
      Tunnel.start(host, { ...options, settings, addresses: [`${inner(path, side)}/24`] }),
    ),
  );
  for (const [side, end] of ends.entries()) {
    await end.setPeer({
      publicKey: ends[1 - side]!.publicKey,
      allowedIps: [`${inner(path, 1 - side)}/32`],
      endpoint: `${outer(1 - side)}:${portOf(path)}`,
    });
  }
  return ends;
}

function speed(path: Path, direction: "up" | "down"): Promise<number> {
  return measure.streamSpeed(near, inner(path, 1), direction, STREAM_SECONDS);
}

async function reportSpeeds(): Promise<void> {
  const ratios = { tunnel: [] as number[], shaped: [] as number[] };
  for (const direction of DIRECTIONS) {
    const rounds: Record<Path, number>[] = [];
    while (rounds.length < ROUNDS) {
      rounds.push({
        relay: await speed("relay", direction),
        tunnel: await speed("tunnel", direction),
        shaped: await speed("shaped", direction),
      });
    }

    for (const path of Object.keys(PATHS) as Path[]) {
      measure.report(`${path}.${direction}_mbit`, measure.median(rounds.map((it) => it[path])), 0);
    }
    ratios.tunnel.push(measure.median(rounds.map((round) => round.tunnel / round.relay)));
    ratios.shaped.push(measure.median(rounds.map((round) => round.shaped / round.tunnel)));
  }
  measure.report("tunnel.ratio", Math.min(...ratios.tunnel));
  measure.report("shaped.ratio", Math.min(...ratios.shaped));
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
