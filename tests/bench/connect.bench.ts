/**
 * The service in the lab, spoken to only over its pipe: how long a connection takes, how soon a
 * disconnect stops a connection that is stuck on the account API, on the node's session API or on
 * a handshake that is never answered, and what the service costs in memory and processor time
 * while it is connected and idle. Each time is the median of its rounds.
 */
import { readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { setTimeout } from "node:timers/promises";
import { DEMO } from "../../lab/src/api/services.ts";
import { Lab } from "../../lab/src/lab.ts";
import { tunnelPorts } from "../../lab/src/nodes.ts";
import { LabService, Pipe, type State } from "../../lab/src/service.ts";
import * as measure from "./measure.ts";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const IDLE_SECONDS = 10;
/** A benchmark that waits longer than this for the lab has found a fault, not a figure. */
const PATIENCE_MS = 30_000;

const ROUTES = [
  { protocol: "wireguard", serverId: "de-1", node: 0 },
  { protocol: "brindlewg", serverId: "nl-1", node: 1 },
] as const;
type Route = (typeof ROUTES)[number];

/** Where a connection is made to stall, and what sets it free again. */
interface Stall {
  name: string;
  /** Resolves once the stall is set; `stuck` then resolves once the connection is stuck there. */
  start(route: Route): Promise<{ stuck: Promise<void> }>;
  end(): void;
}

const lab = await Lab.start();
const service = await LabService.start(lab).catch(async (error: unknown) => {
  await lab.close();
  throw error;
});
const { pipe } = await Pipe.open(service.socket).catch(async (error: unknown) => {
  await service.close().catch(() => undefined);
  await lab.close();
  throw error;
});
const pid = service.program.child.pid!;

const STALLS: Stall[] = [
  {
    name: "api",
    start: async () => ({
      stuck: lab.misbehave("api", { kind: "stall" }, /\/clusters\/request$/),
    }),
    end: () => lab.behave(),
  },
  {
    name: "node",
    start: async (route) => ({
      stuck: lab.misbehave(`node-${route.node + 1}`, { kind: "stall" }, /\/session\/?$/, "POST"),
    }),
    end: () => lab.behave(),
  },
  {
    // The node grants the session but its device never learns the client's key, so the client's
    // handshakes go unanswered; it is stuck once the first of them reaches the node.
    name: "handshake",
    start: async (route) => {
      const ports = tunnelPorts(route.node);
      const port = route.protocol === "brindlewg" ? ports.shaped : ports.plain;
      const filter = ["-i", "any", "-n", "-c", "1", "udp", "dst", "port", `${port}`];
      const sniffer = lab.network.far.spawn("tcpdump", filter);
      await sniffer.waitFor(/listening on/);
      const withheld = lab.withholdPeers();
      const reached = sniffer.ended.then(({ code, stderr }) => {
        if (code !== 0) throw new Error(`tcpdump ended with ${code}:\n${stderr}`);
      });
      return { stuck: Promise.all([withheld, reached]).then(() => undefined) };
    },
    end: () => lab.answerHandshakes(),
  },
];

async function within<T>(promise: Promise<T>, what: string): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, fail) => {
    timer = globalThis.setTimeout(() => {
      fail(new Error(`${what} took longer than ${PATIENCE_MS} ms`));
    }, PATIENCE_MS);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

function elapsedSince(start: number): number {
  return performance.now() - start;
}

async function signIn(): Promise<void> {
  const mails = lab.mails.length;
  await pipe.call("account.login", DEMO);
  await pipe.call("account.verifyEmail", { code: await lab.mailCode(DEMO.email, mails) });
}

const KILL_SWITCH = [
  ["off", ""],
  ["always", "_blocked"],
] as const;

/** Resolves once the service rests in the phase that goes with the kill switch. */
async function setKillSwitch(killSwitch: "off" | "always"): Promise<void> {
  const from = pipe.events.length;
  await pipe.call("settings.set", { killSwitch });
  const resting = killSwitch === "off" ? "disconnected" : "blocked";
  if (((await pipe.call("state.get")) as State).phase === resting) return;
  await within(
    pipe.state(({ phase }) => phase === resting, from),
    `resting with the kill switch ${killSwitch}`,
  );
}

/** From `connection.connect` to the state that is connected. */
async function connectTime(route: Route): Promise<number> {
  const start = performance.now();
  await within(pipe.connect(route.serverId, route.protocol), `connecting over ${route.protocol}`);
  return elapsedSince(start);
}

/** From `connection.disconnect` to the resting state, while a connection is stuck at `stall`. */
async function cancelTime(stall: Stall, route: Route): Promise<number> {
  const { stuck } = await stall.start(route);
  const asked = pipe.call("connection.connect", {
    serverId: route.serverId,
    protocol: route.protocol,
  });
  await within(stuck, `stalling at the ${stall.name}`);
  await asked;
  const start = performance.now();
  const rested = await within(pipe.disconnect(), `a disconnect stuck at the ${stall.name}`);
  const time = elapsedSince(start);
  stall.end();
  if (rested.error) throw new Error(`a disconnect failed: ${JSON.stringify(rested.error)}`);
  return time;
}

/** What the service holds in memory now, in MiB. */
function residentMegabytes(): number {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)![1]) / 1024;
}

/** The processor time of the service's threads, from /proc/PID/stat, in seconds. */
function processorSeconds(): number {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  // The fields after the command's name, which is in parentheses and may hold anything.
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const [user, system] = [Number(fields[11]), Number(fields[12])];
  return (user + system) / 100;
}

try {
  measure.report("machine.load_before", loadavg()[0]!);
  await signIn();

  const connects: Record<string, number[]> = { wireguard: [], brindlewg: [] };
  for (let round = 0; round < ROUNDS; round++) {
    for (const route of ROUTES) {
      connects[route.protocol]!.push(await connectTime(route));
      await pipe.disconnect();
    }
  }
  for (const route of ROUTES) {
    const times = connects[route.protocol]!.map((time) => time.toFixed(1));
    console.error(`connect over ${route.protocol}: ${times.join(" ")} ms`);
    measure.report(`connect.${route.protocol}_ms`, measure.median(connects[route.protocol]!), 1);
  }
  measure.report("connect.ms", measure.median(Object.values(connects).flat()), 1);

  // With the kill switch on, the resting phase is "blocked", and the filters change on the way.
  const cancels: number[] = [];
  for (const [killSwitch, suffix] of KILL_SWITCH) {
    await setKillSwitch(killSwitch);
    for (const stall of STALLS) {
      const times: number[] = [];
      for (let round = 0; round < ROUNDS; round++) {
        times.push(await cancelTime(stall, ROUTES[round % ROUTES.length]!));
      }
      const name = `cancel.${stall.name}${suffix}_ms`;
      console.error(`${name}: ${times.map((time) => time.toFixed(1)).join(" ")}`);
      measure.report(name, measure.median(times), 1);
      cancels.push(measure.median(times));
    }
  }
  await setKillSwitch("off");
  // Each way of being stuck must be left in time, so the figure is the slowest of them.
  measure.report("cancel.ms", Math.max(...cancels), 1);

  const resident: number[] = [];
  const idle: number[] = [];
  for (const route of ROUTES) {
    await connectTime(route);
    resident.push(residentMegabytes());
    const before = processorSeconds();
    await setTimeout(IDLE_SECONDS * 1000);
    idle.push((100 * (processorSeconds() - before)) / IDLE_SECONDS);
    resident.push(residentMegabytes());
    await pipe.disconnect();
  }
  measure.report("service.rss_mb", Math.max(...resident), 1);
  measure.report("service.idle_cpu_percent", Math.max(...idle), 3);
  measure.report("machine.load_after", loadavg()[0]!);
} finally {
  pipe[Symbol.dispose]();
  await service.close();
  await lab.close();
}
