/** What the benchmarks share. Figures go to standard output, and progress to standard error. */
import { readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Host, Program } from "../../lab/src/host.ts";

/** Where the programs are; another build's folder can be named, as in "build/other/bin". */
export const BIN = resolve(process.env.BENCH_BIN ?? "build/linux/bin");

/** The environment for a program whose `allocations` are to be counted. */
export const COUNT_ALLOCATIONS = { LD_PRELOAD: resolve(BIN, "liballocation_counter.so") };

export function report(name: string, value: number, digits = 2): void {
  console.log(`${name} ${value.toFixed(digits)}`);
}

export function median(values: number[]): number {
  const sorted = values.toSorted((a, b) => a - b);
  return (sorted[(sorted.length - 1) >> 1]! + sorted[sorted.length >> 1]!) / 2;
}

/** How often the program has allocated so far. */
export async function allocations(program: Program): Promise<number> {
  program.stderr = "";
  program.child.kill("SIGUSR1");
  return Number((await program.waitFor(/allocations (\d+)\n/))[1]);
}

/** The processor time that the program's threads have had, in seconds. */
export function processorTime(program: Program): number {
  const tasks = `/proc/${program.child.pid}/task`;
  return readdirSync(tasks)
    .map((task) => parseInt(readFileSync(`${tasks}/${task}/schedstat`, "utf8")) / 1e9)
    .reduce((sum, seconds) => sum + seconds);
}

/** Starts the far end for `streamSpeed`. */
export async function serveStreams(host: Host): Promise<void> {
  await host.spawn("iperf3", ["--server", "--forceflush"]).waitFor(/listening/);
}

/** What one TCP stream carried. */
export interface Stream {
  mbit: number;
  bytes: number;
}

/** One TCP stream to `address` ("up") or from it ("down") for `seconds`. */
export async function stream(
  host: Host,
  address: string,
  direction: "up" | "down",
  seconds: number,
): Promise<Stream> {
  const reverse = direction === "down" ? ["--reverse"] : [];
  const args = ["--client", address, "--time", `${seconds}`, "--json", ...reverse];

  // The server listens anew after each stream, and refuses connections for that moment.
  for (let attempt = 1; ; attempt++) {
    const { end, error } = JSON.parse((await host.attempt("iperf3", args)).stdout);
    if (!error) {
      return { mbit: end.sum_received.bits_per_second / 1e6, bytes: end.sum_received.bytes };
    }
    if (attempt === 20) throw new Error(`no stream to ${address}: ${error}`);
  }
}

/** The megabits a second that one TCP stream carries to `address` ("up") or from it ("down"). */
export async function streamSpeed(
  host: Host,
  address: string,
  direction: "up" | "down",
  seconds: number,
): Promise<number> {
  return (await stream(host, address, direction, seconds)).mbit;
}

/** The round trips, in milliseconds, of `count` pings to `address` sent every `interval` seconds. */
export async function roundTrips(
  host: Host,
  address: string,
  count: number,
  interval: number,
): Promise<number[]> {
  const args = ["-n", "-c", `${count}`, "-i", `${interval}`, "-W", "1", address];
  const { stdout } = await host.attempt("ping", args);
  return [...stdout.matchAll(/time=([\d.]+) ms/g)].map((match) => Number(match[1]));
}

/** The value below which `share` (0 to 1) of `values` lie. */
export function quantile(values: number[], share: number): number {
  const sorted = values.toSorted((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(share * sorted.length))]!;
}
