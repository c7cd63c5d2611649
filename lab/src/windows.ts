/**
 * The service's Windows build on the lab's client host, under Wine, and the desktop program's pipe
 * client driving it: `lab-pipe-driver.exe` relays requests from its standard input to the service's
 * named pipe and answers and events back, one JSON line each (tests/system/windows/driver).
 *
 * Wine's server makes every socket of the programs it serves, in its own network namespace, so the
 * lab gives Wine a prefix of its own and starts its server on the client host.
 *
 * What Wine lacks, the prefix has from tests/system/windows/standins (cmake/dev/windows-lab.sh puts
 * them there): the filtering platform's library keeps its objects in the prefix and enforces
 * nothing; IP Helper's writes and the tunnel adapters are made on the client host by the relay
 * `lab-wine-relay` (lab/wine), which the service's libraries reach on the client's loopback.
 *
 * Wine ties a UDP socket to the interface that IP_UNICAST_IF names, but not a TCP socket, which
 * then follows the tunnel's routes into the tunnel. So the lab keeps the service, which runs as
 * root, on the client's own default route by a rule of its own, and the traffic that is to cross
 * the tunnel runs as an ordinary user (`asUser`), under the routes that the service set.
 */
import { spawn } from "node:child_process";
import { once } from "node:events";
import { readFile, rm } from "node:fs/promises";
import { join } from "node:path";
import { Duplex } from "node:stream";
import { fileURLToPath } from "node:url";
import type { Lab } from "./lab.ts";
import type { Program } from "./network.ts";
import { Pipe } from "./service.ts";

const ROOT = fileURLToPath(new URL("../../", import.meta.url));
/** The lab's Windows build: `cmake --preset windows -B build/lab-windows -C lab/src/settings.cmake`. */
export const WINDOWS_BUILD = process.env["BRINDLEX_WINDOWS_LAB"] ?? join(ROOT, "build/lab-windows");
/** The Wine prefix that the lab uses, apart from those of the Windows tests. */
export const WINE_PREFIX = process.env["BRINDLEX_LAB_WINEPREFIX"] ?? join(ROOT, "build/lab-wine");
const WINE = join(ROOT, "cmake/wine.sh");
/** Another build's program can be named here, as in "build/asan/bin/lab-wine-relay". */
const RELAY = process.env["LAB_WINE_RELAY"] ?? join(ROOT, "build/linux/bin/lab-wine-relay");
/** Where the prefix's filtering engine keeps its objects. */
const FILTERING = join(WINE_PREFIX, "drive_c/ProgramData/Lab Filtering Engine");

/** A filter as the prefix's filtering engine lists it. */
export interface FilterRecord {
  key: string;
  name: string;
  flags: number;
  provider: string;
  layer: string;
  sublayer: string;
  weight: number;
  action: "block" | "permit";
  conditions: Record<string, unknown>[];
  dynamic: boolean;
}

/** The routing table that the client's root uses in place of the tunnel's routes. */
const OUTSIDE_TABLE = 100;
const NOBODY = 65534;

/** A file of this machine as a Windows program names it. */
function windowsPath(path: string): string {
  return `Z:${path.replaceAll("/", "\\")}`;
}

export class WindowsService implements AsyncDisposable {
  private constructor(
    readonly lab: Lab,
    readonly relay: Program,
    readonly program: Program,
    readonly drivers: Program[] = [],
  ) {}

  /** Runs a Windows program of the lab's build on the client host to its end. */
  static async run(lab: Lab, program: string, args: string[]): Promise<string> {
    return lab.network.client.run(WINE, [join(WINDOWS_BUILD, "bin", program), ...args], {
      env: { BRINDLEX_WINEPREFIX: WINE_PREFIX },
    });
  }

  /**
   * Starts the service in the foreground, trusting the lab's authority: afresh, or with `again`
   * as a restart finds the machine, with the settings and filters that the last run left. A Wine
   * server of the prefix that runs elsewhere is ended first, so that the one that serves the
   * service is the client host's.
   */
  static async start(lab: Lab, { again = false } = {}): Promise<WindowsService> {
    await stopWine();
    if (!again) await WindowsService.forget(lab);
    await WindowsService.routeRootOutside(lab);
    const relay = lab.network.client.spawn(RELAY);
    const port = (await relay.readLine()).match(/^port (\d+)$/)?.[1];
    if (!port) throw new Error(`lab-wine-relay did not start:\n${relay.stderr}`);
    const program = lab.network.client.spawn(
      WINE,
      [join(WINDOWS_BUILD, "bin/brindlex-service.exe"), "run"],
      { env: { BRINDLEX_WINEPREFIX: WINE_PREFIX, LAB_WINE_RELAY_PORT: port } },
    );
    const service = new WindowsService(lab, relay, program);
    await program.waitFor(/service: started/);
    return service;
  }

  /** Makes the machine afresh: no settings, and no filters left by an earlier run. */
  private static async forget(lab: Lab): Promise<void> {
    await rm(join(WINE_PREFIX, "drive_c/ProgramData/Brindlex"), { recursive: true, force: true });
    await rm(FILTERING, { recursive: true, force: true });
    await WindowsService.run(lab, "lab-pipe-driver.exe", ["trust", windowsPath(lab.authority)]);
  }

  /** Routes what root sends on the client host by the host's own default route, once. */
  private static async routeRootOutside(lab: Lab): Promise<void> {
    const client = lab.network.client;
    for (const family of [4, 6]) {
      const ip = `ip -${family}`;
      await client.sh(
        `${ip} rule show priority 100 | grep -q . || ` +
          `{ ${ip} route add $(${ip} route show default | grep via | head -1) table ${OUTSIDE_TABLE} && ` +
          `${ip} rule add uidrange 0-0 priority 100 lookup ${OUTSIDE_TABLE}; }`,
      );
    }
  }

  /** Runs a program to its end on the client host as an ordinary user, whose traffic the tunnel carries. */
  static asUser(lab: Lab, program: string, args: string[]): Promise<string> {
    const user = [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, "--clear-groups"];
    return lab.network.client.run("setpriv", [...user, program, ...args]);
  }

  /** The filters in the prefix's filtering engine, as the process that changed them last saw them. */
  static async filters(): Promise<FilterRecord[]> {
    const text = await readFile(join(FILTERING, "in-force.json"), "utf8").catch(() => "");
    return text ? (JSON.parse(text) as { filters: FilterRecord[] }).filters : [];
  }

  /** The desktop program's pipe client, linked to the service once it reports the link up. */
  async client(): Promise<Pipe> {
    const driver = this.lab.network.client.spawn(
      WINE,
      [join(WINDOWS_BUILD, "bin/lab-pipe-driver.exe")],
      { env: { BRINDLEX_WINEPREFIX: WINE_PREFIX } },
    );
    this.drivers.push(driver);
    const pipe = Pipe.over(
      Duplex.from({ readable: driver.child.stdout, writable: driver.child.stdin }),
    );
    await pipe.event(({ event, data }) => {
      if (event === "link" && data === "incompatible")
        throw new Error("the service is incompatible");
      return event === "link" && data === "up";
    });
    return pipe;
  }

  /** Ends the clients and the service, and fails unless the service then ends well. */
  async close(): Promise<void> {
    for (const driver of this.drivers) {
      driver.child.stdin.end();
      await driver.ended;
    }
    const { code, signal, stderr } = await this.program.stop("SIGINT");
    await stopWine();
    this.relay.child.stdin.end();
    await this.relay.ended;
    if (code !== 0) throw new Error(`the service ended with ${code ?? signal}:\n${stderr}`);
  }

  [Symbol.asyncDispose](): Promise<void> {
    return this.close();
  }
}

/** Ends the lab prefix's Wine server, and every Windows program it serves, wherever it runs. */
async function stopWine(): Promise<void> {
  const stopping = spawn("wineserver", ["-k"], {
    env: { ...process.env, WINEPREFIX: WINE_PREFIX },
  });
  // It fails when no server runs, which is as good.
  await once(stopping, "close").catch(() => undefined);
}
