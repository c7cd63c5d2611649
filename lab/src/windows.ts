/**
 * The service's Windows build on the lab's client host, under Wine, and the desktop program's pipe
 * client driving it: `lab-pipe-driver.exe` relays requests from its standard input to the service's
 * named pipe and answers and events back, one JSON line each (tests/system/windows/driver).
 *
 * Wine's server makes every socket of the programs it serves, in its own network namespace, so the
 * lab gives Wine a prefix of its own and starts its server on the client host.
 */
import { spawn } from "node:child_process";
import { once } from "node:events";
import { rm } from "node:fs/promises";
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

/** A file of this machine as a Windows program names it. */
function windowsPath(path: string): string {
  return `Z:${path.replaceAll("/", "\\")}`;
}

export class WindowsService implements AsyncDisposable {
  private constructor(
    readonly lab: Lab,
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
   * Starts the service afresh in the foreground, trusting the lab's authority. A Wine server of the
   * prefix that runs elsewhere is ended first, so that the one that serves the service is the
   * client host's.
   */
  static async start(lab: Lab): Promise<WindowsService> {
    await stopWine();
    await rm(join(WINE_PREFIX, "drive_c/ProgramData/Brindlex"), { recursive: true, force: true });
    await WindowsService.run(lab, "lab-pipe-driver.exe", ["trust", windowsPath(lab.authority)]);
    const program = lab.network.client.spawn(
      WINE,
      [join(WINDOWS_BUILD, "bin/brindlex-service.exe"), "run"],
      { env: { BRINDLEX_WINEPREFIX: WINE_PREFIX } },
    );
    const service = new WindowsService(lab, program);
    await program.waitFor(/service: started/);
    return service;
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
