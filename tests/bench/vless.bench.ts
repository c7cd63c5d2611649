/**
 * The VLESS road: one TCP stream between two hosts on one cable, through the engine's adapter and
 * a node that relays it, against the relay without cryptography that the tunnel is measured by.
 * They take turns, and the ratio is the median of the rounds of the worse direction. Then the
 * engine's memory while 2,000 connections through it stay open.
 */
import { loadavg } from "node:os";
import { readFileSync } from "node:fs";
import { Host } from "../../lab/src/host.ts";
import * as measure from "./measure.ts";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const STREAM_SECONDS = 2;
const MTU = 1500;
const CONNECTIONS = 2000;
const DIRECTIONS = ["up", "down"] as const;
const NODE_PORT = 8443;
const RELAY_PORT = 51821;
const HOLD_PORT = 9000;

const hosts = [await Host.create("near"), await Host.create("far")] as const;
const [near, far] = hosts;
const outer = (side: number) => `192.0.2.${side + 1}`;
const relayInner = (side: number) => `10.1.0.${side + 1}`;
/** The far host's address that the engine reaches through the node. */
const FAR = "10.4.0.2";

async function startRelay(): Promise<void> {
  for (const [side, host] of hosts.entries()) {
    const args = ["relay", outer(1 - side), `${RELAY_PORT}`];
    await host.spawn(`${measure.BIN}/bench-relay`, args).waitFor(/ready/);
    await host.ip(
      `link set relay mtu ${MTU} txqueuelen 5592 up`,
      `address add ${relayInner(side)}/24 dev relay`,
    );
  }
}

async function startVless(): Promise<number> {
  await far.ip(`address add ${FAR}/32 dev lo`);
  const node = far.spawn(`${measure.BIN}/bench-vless`, ["node", outer(1), `${NODE_PORT}`]);
  const [, key] = await node.waitFor(/key (\S+)\n/);
  await node.waitFor(/ready/);
  const args = ["engine", outer(1), `${NODE_PORT}`, key!];
  const engine = near.spawn(`${measure.BIN}/bench-vless`, args);
  await engine.waitFor(/ready/);
  await near.ip(
    "address add 172.19.0.1/30 dev vless",
    "link set vless up",
    "route add 10.4.0.0/24 dev vless",
  );
  return engine.child.pid!;
}

async function reportSpeeds(): Promise<void> {
  const ratios: number[] = [];
  for (const direction of DIRECTIONS) {
    const rounds: { relay: number; vless: number }[] = [];
    while (rounds.length < ROUNDS) {
      rounds.push({
        relay: await measure.streamSpeed(near, relayInner(1), direction, STREAM_SECONDS),
        vless: await measure.streamSpeed(near, FAR, direction, STREAM_SECONDS),
      });
    }
    measure.report(`relay.${direction}_mbit`, measure.median(rounds.map((it) => it.relay)), 0);
    measure.report(`vless.${direction}_mbit`, measure.median(rounds.map((it) => it.vless)), 0);
    ratios.push(measure.median(rounds.map((it) => it.vless / it.relay)));
  }
  measure.report("vless.ratio", Math.min(...ratios));
}

/** Opens the connections from the near host, and holds them at the far one. */
async function reportMemory(engine: number): Promise<void> {
  const hold = far.spawn("python3", [
    "-c",
    `import socket
s = socket.create_server(("${FAR}", ${HOLD_PORT}), backlog=4096)
print("ready", flush=True)
held = []
while True:
    held.append(s.accept()[0])`,
  ]);
  await hold.waitFor(/ready/);
  const open = near.spawn("python3", [
    "-c",
    `import socket, time
held = []
for _ in range(${CONNECTIONS}):
    c = socket.create_connection(("${FAR}", ${HOLD_PORT}))
    c.sendall(b"x")
    held.append(c)
print("open", flush=True)
time.sleep(3600)`,
  ]);
  await open.waitFor(/open/);
  const status = readFileSync(`/proc/${engine}/status`, "utf8");
  const rss = Number(/VmRSS:\s+(\d+) kB/.exec(status)![1]) / 1024;
  measure.report("vless.rss_mb", rss, 1);
  open.child.kill();
  hold.child.kill();
}

try {
  measure.report("machine.load_before", loadavg()[0]!);
  await near.ip(`link add cable type veth peer name cable netns ${far.pid}`);
  for (const [side, host] of hosts.entries()) {
    await host.ip(`address add ${outer(side)}/24 dev cable`, "link set cable up");
  }
  await startRelay();
  const engine = await startVless();
  await measure.serveStreams(far);

  await reportSpeeds();
  await reportMemory(engine);
  measure.report("machine.load_after", loadavg()[0]!);
} finally {
  await Promise.all(hosts.map((host) => host.close()));
}
