/**
 * The service worn out in the lab: with the kill switch "always", connects and disconnects again
 * and again over every protocol, under traffic, while faults drawn at random break the network, the
 * nodes and the account API. Every cycle must end in a resting or connected phase in time; the
 * router's capture must see nothing of the client outside the tunnel but what the kill switch lets
 * through; and after the warm-up the service must hold no more handles and little more memory.
 *
 * SOAK_SEED fixes the faults' draw (the seed of a run is printed), SOAK_CYCLES the count of cycles.
 */
import { execFile } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { DEMO } from "../../lab/src/api/services.ts";
import { Lab } from "../../lab/src/lab.ts";
import { allowPings, PROBES, seen, sendAsProgram } from "../../lab/src/leaks.ts";
import { addresses, type Address, type Packet } from "../../lab/src/network.ts";
import { tunnelPorts } from "../../lab/src/nodes.ts";
import { LabService, Pipe, type State } from "../../lab/src/service.ts";
import * as measure from "./measure.ts";

const CYCLES = Number(process.env.SOAK_CYCLES ?? 300);
const SEED = Number(process.env.SOAK_SEED ?? Math.floor(Math.random() * 2 ** 32));
/** Handles and memory are counted from the end of these first cycles on. */
const WARM_UP = Math.min(30, Math.floor(CYCLES / 3));
/**
 * The late figures count memory from the end of this cycle on, in a run of more: what still grows
 * there grows for good, while what the allocator keeps has levelled off.
 */
const LATE = 300;
/** The resting samples of handles and memory that make each end's figure, the smallest of them. */
const SAMPLES = 10;
/** A phase that the service has not reached by then is one it is stuck before. */
const BOUND_MS = 45_000;
/**
 * The whole run stops by then, however many cycles it has done: a bound for a run that has gone
 * wrong, which follows the count of cycles so that it never cuts a sound one short. A cycle takes
 * some seconds; one whose every wait runs out takes minutes, and is recorded as stuck.
 */
const RUN_LIMIT_MS = Math.max(20 * 60_000, CYCLES * 10_000);
const WHOAMI = `http://${addresses.web.v4}/`;
const MARKER = "soak-traffic";
const run = promisify(execFile);

/** A small generator of its own, so that a seed draws the same faults on every machine. */
function generator(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}
const random = generator(SEED);
const pick = <T>(items: readonly T[]): T => items[Math.floor(random() * items.length)]!;
/** A fault's hold, in milliseconds. */
const hold = () => 200 + Math.floor(random() * 1000);

interface Route {
  protocol: "wireguard" | "brindlewg" | "vless" | "auto";
  serverId: string;
  node: number;
}

const ROUTES: Route[] = [
  { protocol: "wireguard", serverId: "de-1", node: 0 },
  { protocol: "brindlewg", serverId: "nl-1", node: 1 },
  { protocol: "vless", serverId: "de-1", node: 0 },
  { protocol: "auto", serverId: "nl-1", node: 1 },
];

/**
 * What the service may send outside the tunnel: its tunnels and the nodes' APIs, the account API,
 * its own name lookups, and the link's own DHCP, neighbour and router discovery.
 */
function allowedOutside(packet: Packet): boolean {
  const to = (...hosts: Address[]) =>
    hosts.some(({ v4, v6 }) => packet.destination === v4 || packet.destination === v6);
  const ports = [0, 1].flatMap((node) => Object.values(tunnelPorts(node)));
  const toNode = to(addresses.node, addresses.secondNode);
  if (toNode && packet.protocol === "tcp") return true;
  if (toNode && packet.protocol === "udp" && ports.includes(packet.destinationPort ?? 0)) {
    return true;
  }
  if (to(addresses.api)) return packet.destinationPort === 443;
  // The service's own name lookups, which the kill switch lets out to any server.
  if (packet.destinationPort === 53) return true;
  if (packet.protocol === "udp" && [67, 547].includes(packet.destinationPort ?? 0)) return true;
  return packet.protocol === "icmpv6" && [133, 135, 136, 143].includes(packet.icmpType ?? 0);
}

function describePacket(packet: Packet): string {
  const port = packet.destinationPort === undefined ? "" : `:${packet.destinationPort}`;
  return `${packet.protocol} ${packet.source} -> ${packet.destination}${port}`;
}

const resting = (state: State) => state.phase === "disconnected" || state.phase === "blocked";

const lab = await Lab.start();
await allowPings(lab.network.client);
const capture = await lab.network.capture();
const service = await LabService.start(lab);
const { pipe } = await Pipe.open(service.socket);
const pid = service.program.child.pid!;
const { client, far } = lab.network;

/**
 * One way of breaking things. A fault of the connecting phase is set before the connect; one of
 * the connected phase once connected. A fault that `cancels` holds the connection where it is
 * until the user gives up and disconnects; the others are undone after a while, and the service
 * must then find its way to a connection or to rest.
 */
interface Fault {
  name: string;
  phase: "connecting" | "connected";
  cancels?: boolean;
  /** Whether the tunnel carries traffic again soon after the fault ends; so unless false. */
  heals?: boolean;
  /** The routes that the fault can touch; all when absent. */
  fits?: (route: Route) => boolean;
  /** Resolves once the fault is in force; `met` once it has hit the connection, if ever. */
  start(route: Route): Promise<{ met?: Promise<unknown> }>;
  end(route: Route): Promise<void>;
}

/** Drops the far host's incoming packets that `match`, until `undrop`. */
async function drop(match: string): Promise<void> {
  await far.sh(`nft add table inet soak_drop
nft add chain inet soak_drop in '{ type filter hook input priority -10; }'
nft add rule inet soak_drop in ${match} drop`);
}
async function undrop(): Promise<void> {
  await far.sh("nft delete table inet soak_drop");
}

function nodeAddress(route: Route): Address {
  return route.node === 0 ? addresses.node : addresses.secondNode;
}

const FAULTS: Fault[] = [
  {
    name: "network: the adapter's default routes removed",
    phase: "connected",
    start: async () => {
      await client.sh(
        "ip route del 0.0.0.0/0 dev Brindlex || true; ip -6 route del ::/0 dev Brindlex || true",
      );
      return {};
    },
    end: async () => undefined,
  },
  {
    name: "network: the adapter's addresses removed",
    phase: "connected",
    start: async () => {
      await client.sh("ip address flush dev Brindlex || true");
      return {};
    },
    end: async () => undefined,
  },
  {
    name: "network: UDP dropped",
    phase: "connecting",
    start: async () => {
      await drop("meta l4proto udp udp dport != 53");
      return {};
    },
    end: undrop,
  },
  {
    name: "node: dies under the connection",
    phase: "connected",
    start: async (route) => {
      const { v4, v6 } = nodeAddress(route);
      await drop(`ip daddr ${v4} meta l4proto { udp, tcp } counter`);
      await far.sh(`nft add rule inet soak_drop in ip6 daddr ${v6} meta l4proto { udp, tcp } drop`);
      return {};
    },
    end: undrop,
  },
  {
    name: "node: stalls the login",
    phase: "connecting",
    cancels: true,
    start: async (route) => ({
      met: lab.misbehave(`node-${route.node + 1}`, { kind: "stall" }, /\/session\/?$/, "POST"),
    }),
    end: async () => lab.behave(),
  },
  {
    name: "node: refuses the login",
    phase: "connecting",
    start: async (route) => {
      const refused = { error: "invalid_otp", message: "the one-time password is not valid" };
      const misbehaviour = { kind: "answer", status: 401, body: refused } as const;
      return {
        met: lab.misbehave(`node-${route.node + 1}`, misbehaviour, /\/session\/?$/, "POST"),
      };
    },
    end: async () => lab.behave(),
  },
  {
    name: "node: its sessions expire",
    phase: "connected",
    // The service learns of it at its next check of the session, half a minute on.
    heals: false,
    start: async (route) => {
      lab.expire(route.node);
      return {};
    },
    end: async () => undefined,
  },
  {
    name: "node: its VLESS port drops the hello",
    phase: "connecting",
    fits: (route) => route.protocol === "vless" || route.protocol === "auto",
    start: async (route) => {
      lab.misbehaveVLESS(route.node, { kind: "drop" });
      return {};
    },
    end: async (route) => lab.misbehaveVLESS(route.node),
  },
  {
    name: "api: stalls",
    phase: "connecting",
    cancels: true,
    start: async () => ({ met: lab.misbehave("api", { kind: "stall" }, /\/clusters\/request$/) }),
    end: async () => lab.behave(),
  },
  {
    name: "api: fails",
    phase: "connecting",
    start: async () => {
      const failed = { error: "internal", message: "the server failed" };
      const misbehaviour = { kind: "answer", status: 500, body: failed } as const;
      return { met: lab.misbehave("api", misbehaviour, /\/clusters\/request$/) };
    },
    end: async () => lab.behave(),
  },
  {
    name: "api: the account's session expires",
    phase: "connected",
    start: async () => {
      await lab.endAccountSessions();
      await pipe.call("account.get", { refresh: true }).catch(() => undefined);
      return {};
    },
    // The user signs in again.
    end: signIn,
  },
];

/** Resolves with `promise`, or with undefined once `ms` have passed. */
async function within<T>(promise: Promise<T>, ms: number): Promise<T | undefined> {
  const timeout = new AbortController();
  const late = sleep(ms, undefined, { signal: timeout.signal }).catch(() => undefined);
  try {
    return await Promise.race([promise, late]);
  } finally {
    timeout.abort();
  }
}

/** The last state that the service broadcast. */
function lastState(): State | undefined {
  const states = pipe.events.filter(({ event }) => event === "state");
  return states.at(-1)?.data as State | undefined;
}

interface Stuck {
  cycle: number;
  route: string;
  fault: string;
  waiting: string;
  state: string;
}
const stuck: Stuck[] = [];

/** Records a cycle that did not reach the phase it waited for in time. */
function recordStuck(cycle: number, route: Route, fault: Fault | undefined, waiting: string): void {
  const last = lastState();
  const entry = {
    cycle,
    route: `${route.protocol} to ${route.serverId}`,
    fault: fault?.name ?? "none",
    waiting,
    state: JSON.stringify({ phase: last?.phase, protocol: last?.protocol, error: last?.error }),
  };
  stuck.push(entry);
  console.error(`stuck: ${JSON.stringify(entry)}`);
}

/** Resolves with the first state from the `from`th event on that `settles`, or undefined in time. */
async function settled(
  from: number,
  settles: (state: State) => boolean,
): Promise<State | undefined> {
  return within(pipe.state(settles, from), BOUND_MS);
}

/**
 * Where a connect asked for after the `from`th event ends: connected, or at rest again once it has
 * left it, as when it gives up.
 */
async function connectOutcome(from: number): Promise<State | undefined> {
  const left = await within(
    pipe.event(({ event, data }) => event === "state" && !resting(data as State), from),
    BOUND_MS,
  );
  if (!left) return undefined;
  const state = left.data as State;
  if (state.phase === "connected") return state;
  return settled(pipe.events.indexOf(left), (each) => each.phase === "connected" || resting(each));
}

/** The present state if it `settles`, or the first later one that does. */
async function settledNow(settles: (state: State) => boolean): Promise<State | undefined> {
  const from = pipe.events.length;
  const now = (await pipe.call("state.get")) as State;
  return settles(now) ? now : settled(from, settles);
}

/** Fetches the page through the tunnel, trying for a while if `patient`. */
async function fetchWorks(patient: boolean): Promise<boolean> {
  const until = performance.now() + (patient ? 15_000 : 0);
  do {
    const outcome = await client.attempt("curl", ["-4", "-sS", "-m", "3", WHOAMI]);
    if (outcome.code === 0) return true;
  } while (performance.now() < until);
  return false;
}

let signedIn = false;
const signInFailures: string[] = [];
/** Signs the demo account in again, as a user does whose session ended; a failure is noted. */
async function signIn(): Promise<void> {
  try {
    await pipe.call("account.login", DEMO);
    signedIn = true;
  } catch (error) {
    signedIn = false;
    signInFailures.push(String(error));
    console.error(`soak: the sign-in failed: ${String(error)}`);
  }
}

interface Sample {
  descriptors: number;
  threads: number;
  residentMb: number;
}

function sample(): Sample {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return {
    descriptors: readdirSync(`/proc/${pid}/fd`).length,
    threads: readdirSync(`/proc/${pid}/task`).length,
    residentMb: Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)![1]) / 1024,
  };
}

/**
 * What the service's heap holds in use, in MiB, as its allocator counts it, read through gdb; none
 * without gdb. Beside the resident size, it tells memory that is kept from memory that is only
 * cached by the allocator.
 */
async function heapInUseMb(): Promise<number | undefined> {
  const call = "print ((struct mallinfo2 (*)(void))mallinfo2)()";
  const answer = await run("gdb", ["-p", `${pid}`, "-batch", "-ex", call]).catch(
    (error: unknown) => ({ stdout: "", stderr: String(error) }),
  );
  const used = /uordblks = (\d+)/.exec(answer.stdout);
  // A figure that goes missing says why: gdb cannot read a program whose file was rebuilt since.
  if (!used) {
    console.error(`soak: the heap was not read: ${answer.stderr.trim().split("\n").at(-1)}`);
  }
  return used ? Number(used[1]) / 2 ** 20 : undefined;
}

/** The smallest of each count over `samples`: what the service holds for good, not for a moment. */
function floor(samples: Sample[]): Sample {
  return {
    descriptors: Math.min(...samples.map((each) => each.descriptors)),
    threads: Math.min(...samples.map((each) => each.threads)),
    residentMb: Math.min(...samples.map((each) => each.residentMb)),
  };
}

let leaked = 0;
const lookupServers = new Set<string>([addresses.dns.v4, addresses.dns.v6]);
const leaks = new Set<string>();
/** Counts the packets that left the client outside what the kill switch lets through. */
async function judgeCapture(): Promise<void> {
  const { sent } = await capture.take();
  for (const packet of sent) {
    const probe = PROBES.some((each) => seen([packet], each, MARKER));
    if (!probe && !packet.payload.includes(MARKER) && allowedOutside(packet)) {
      if (packet.destinationPort === 53 && !lookupServers.has(packet.destination)) {
        lookupServers.add(packet.destination);
        console.error(
          `soak: the service looks names up at ${packet.destination} outside the tunnel`,
        );
      }
      continue;
    }
    leaked++;
    leaks.add(describePacket(packet));
  }
}

const started = performance.now();
let sending = true;
// Ordinary programs keep trying every kind of traffic, and a page is fetched again and again.
const traffic = Promise.all([
  (async () => {
    while (sending) await sendAsProgram(client, PROBES, MARKER);
  })(),
  (async () => {
    while (sending) await client.attempt("curl", ["-4", "-sS", "-m", "2", WHOAMI]);
  })(),
]);

const rests: Sample[] = [];
let warm: Sample | undefined;
let warmHeap: number | undefined;
let late: Sample | undefined;
let lateHeap: number | undefined;
let cycles = 0;
let failedFetches = 0;
/** What the service refused or failed in a cycle, beside the faults it met. */
const errors: string[] = [];
const faultCounts = new Map<string, number>();

try {
  console.error(`soak: seed ${SEED}, ${CYCLES} cycles, the service is process ${pid}`);
  measure.report("soak.seed", SEED, 0);
  await pipe.call("account.login", DEMO);
  await pipe.call("account.verifyEmail", { code: await lab.mailCode(DEMO.email) });
  signedIn = true;
  {
    await pipe.call("settings.set", { killSwitch: "always" });
    if (!(await settledNow(({ phase }) => phase === "blocked"))) {
      throw new Error("the service is not blocked with the kill switch always on");
    }
  }
  await capture.take();

  for (let cycle = 1; cycle <= CYCLES; cycle++) {
    if (performance.now() - started > RUN_LIMIT_MS) {
      console.error(`soak: stopped after ${cycles} cycles, at the run's time limit`);
      break;
    }
    const route = ROUTES[(cycle - 1) % ROUTES.length]!;
    if (!signedIn) await signIn();
    const drawn = random() < 0.5 ? pick(FAULTS) : undefined;
    const fault = drawn?.fits?.(route) === false ? undefined : drawn;
    const name = fault?.name ?? "none";
    faultCounts.set(name, (faultCounts.get(name) ?? 0) + 1);
    let faulted = false;
    const cycleStart = performance.now();

    const from = pipe.events.length;
    try {
      let met: Promise<unknown> | undefined;
      if (fault?.phase === "connecting") {
        ({ met } = await fault.start(route));
        faulted = true;
      }
      await pipe.call("connection.connect", { serverId: route.serverId, protocol: route.protocol });
      if (fault?.phase === "connecting") {
        if (met) await within(met, 5_000);
        await sleep(hold());
        if (!fault.cancels) {
          await fault.end(route);
          faulted = false;
        }
      }
      if (!fault?.cancels) {
        const outcome = await connectOutcome(from);
        if (!outcome) recordStuck(cycle, route, fault, "connected or resting");
        if (outcome?.phase === "connected" && fault?.phase === "connected") {
          await fault.start(route);
          faulted = true;
          await sleep(hold());
          await fault.end(route);
          faulted = false;
          const after = await settledNow((state) => state.phase === "connected" || resting(state));
          if (!after) recordStuck(cycle, route, fault, "connected or resting after the fault");
        }
        const carries = lastState()?.phase === "connected" && fault?.heals !== false;
        if (carries && !(await fetchWorks(fault !== undefined))) {
          failedFetches++;
          console.error(`cycle ${cycle}: a fetch over ${route.protocol} failed after "${name}"`);
        }
      }
      const reached = lastState();
      console.error(
        `cycle ${cycle}: ${route.protocol}, ${name}: ${reached?.phase} ${reached?.protocol ?? ""} ${reached?.error ? JSON.stringify(reached.error) : ""} (${((performance.now() - cycleStart) / 1000).toFixed(1)} s)`,
      );
      await pipe.call("connection.disconnect");
      if (!(await settledNow(resting))) {
        recordStuck(cycle, route, fault, "resting after the disconnect");
      }
    } catch (error) {
      errors.push(`cycle ${cycle}: ${String(error)}`);
      console.error(`cycle ${cycle}: ${route.protocol}, ${name}: ${String(error)}`);
      await pipe.call("connection.disconnect").catch(() => undefined);
    } finally {
      if (faulted) await fault!.end(route);
    }
    await judgeCapture();
    rests.push(sample());
    cycles = cycle;
    if (cycle === WARM_UP) {
      warm = floor(rests.slice(-SAMPLES));
      warmHeap = await heapInUseMb();
    }
    if (cycle === LATE && CYCLES > LATE) {
      late = floor(rests.slice(-SAMPLES));
      lateHeap = await heapInUseMb();
    }
    if (cycle % 10 === 0) {
      const elapsed = ((performance.now() - started) / 1000).toFixed(0);
      // Every hundredth, the heap too, so that a long run shows where memory levels off.
      const heap = cycle % 100 === 0 ? await heapInUseMb() : undefined;
      const inUse = heap === undefined ? "" : `, heap in use ${heap.toFixed(2)} MiB`;
      console.error(`soak: ${cycle} cycles, ${elapsed} s, ${JSON.stringify(sample())}${inUse}`);
    }
    if (!resting((await pipe.call("state.get")) as State)) {
      console.error(`soak: the service does not rest after cycle ${cycle}; the run ends`);
      break;
    }
  }
} finally {
  sending = false;
  await traffic;
  await judgeCapture().catch((error: unknown) => console.error(`soak: ${String(error)}`));
}

try {
  const end = floor(rests.slice(-SAMPLES));
  const base = warm ?? end;
  console.error(`soak: faults ${JSON.stringify(Object.fromEntries(faultCounts))}`);
  console.error(
    `soak: after the warm-up ${JSON.stringify(base)}, at the end ${JSON.stringify(end)}`,
  );
  console.error(`soak: ${failedFetches} fetches failed in a connected phase`);
  console.error(`soak: ${signInFailures.length} sign-ins failed`);
  console.error(`soak: ${errors.length} requests failed: ${errors.join("; ")}`);
  if (leaks.size) console.error(`soak: leaked ${[...leaks].join(", ")}`);
  measure.report("soak.cycles", cycles, 0);
  measure.report("soak.wall_s", (performance.now() - started) / 1000, 1);
  measure.report("soak.leaked_packets", leaked, 0);
  measure.report("soak.stuck", stuck.length, 0);
  const growth = end.descriptors - base.descriptors + end.threads - base.threads;
  measure.report("soak.handle_growth", growth, 0);
  measure.report("soak.rss_growth_mb", end.residentMb - base.residentMb, 1);
  if (late) {
    console.error(`soak: after cycle ${LATE} ${JSON.stringify(late)}`);
    measure.report("soak.rss_growth_late_mb", end.residentMb - late.residentMb, 1);
  }
  const endHeap = await heapInUseMb();
  if (warmHeap !== undefined && endHeap !== undefined) {
    const atLate = lateHeap === undefined ? "" : `, ${lateHeap.toFixed(2)} MiB after cycle ${LATE}`;
    console.error(
      `soak: heap in use ${warmHeap.toFixed(2)} MiB after the warm-up${atLate}, ${endHeap.toFixed(2)} MiB at the end`,
    );
    measure.report("soak.heap_growth_mb", endHeap - warmHeap, 1);
  }
  if (lateHeap !== undefined && endHeap !== undefined) {
    measure.report("soak.heap_growth_late_mb", endHeap - lateHeap, 1);
  }
} finally {
  pipe[Symbol.dispose]();
  await service.close();
  await capture.stop();
  await lab.close();
}
