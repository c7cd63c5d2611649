/**
 * The desktop program's real window on the lab's client host: `Brindlex` (GTK and WebKitGTK, the
 * lab's build of it) on a display of its own or the caller's, reaching the lab's service over its
 * pipe. The display server runs here, and its screen can be read back as a PNG.
 */
import { spawn, type ChildProcess } from "node:child_process";
import { once } from "node:events";
import { mkdir, mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import type { Readable } from "node:stream";
import { setTimeout as delay } from "node:timers/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import sharp from "sharp";
import type { Lab } from "./lab.ts";
import type { Program } from "./network.ts";
import type { LabService } from "./service.ts";

/** The lab's build of the desktop program; BRINDLEX_PROGRAM names another. */
export const DESKTOP_PROGRAM =
  process.env["BRINDLEX_PROGRAM"] ??
  fileURLToPath(new URL("../../build/lab/bin/Brindlex", import.meta.url));

/** A virtual screen, whose frame buffer Xvfb keeps in a file. */
export class Display implements AsyncDisposable {
  private constructor(
    readonly server: ChildProcess,
    readonly name: string,
    readonly folder: string,
  ) {}

  static async start(width = 1024, height = 800): Promise<Display> {
    const folder = await mkdtemp(join(tmpdir(), "brindlex-display-"));
    const screen = `${width}x${height}x24`;
    const server = spawn(
      "Xvfb",
      ["-displayfd", "3", "-nolisten", "tcp", "-fbdir", folder, "-screen", "0", screen],
      { stdio: ["ignore", "ignore", "pipe", "pipe"] },
    );
    // Xvfb writes the display's number once it accepts clients.
    const numbers = server.stdio[3] as Readable;
    let number = "";
    for await (const chunk of numbers) {
      number += String(chunk);
      if (number.includes("\n")) break;
    }
    if (!number.trim()) throw new Error("Xvfb did not start");
    return new Display(server, `:${number.trim()}`, folder);
  }

  /** The screen as it is now, as a PNG. */
  async screenshot(): Promise<Buffer> {
    const { width, height, rgb } = await this.#pixels();
    return sharp(rgb, { raw: { width, height, channels: 3 } })
      .png()
      .toBuffer();
  }

  /** How many colours the screen shows now: one or two while nothing is drawn. */
  async colours(): Promise<number> {
    const { rgb } = await this.#pixels();
    const seen = new Set<number>();
    for (let at = 0; at < rgb.length; at += 3) seen.add(rgb.readUIntBE(at, 3));
    return seen.size;
  }

  async #pixels(): Promise<Pixels> {
    const [file] = await readdir(this.folder);
    return xwdPixels(await readFile(join(this.folder, file!)));
  }

  async close(): Promise<void> {
    this.server.kill("SIGTERM");
    if (this.server.exitCode === null) await once(this.server, "exit");
    await rm(this.folder, { recursive: true, force: true });
  }

  [Symbol.asyncDispose](): Promise<void> {
    return this.close();
  }
}

interface Pixels {
  width: number;
  height: number;
  rgb: Buffer;
}

/** The pixels of the frame buffer that Xvfb writes: an X window dump of 32-bit pixels. */
function xwdPixels(dump: Buffer): Pixels {
  const field = (index: number) => dump.readUInt32BE(index * 4);
  const [headerSize, width, height] = [field(0), field(4), field(5)];
  const [lsbFirst, bitsPerPixel, bytesPerLine, colours] = [
    field(7) === 0,
    field(11),
    field(12),
    field(19),
  ];
  if (bitsPerPixel !== 32) throw new Error(`a screen of ${bitsPerPixel}-bit pixels`);
  const start = headerSize + colours * 12;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = start + y * bytesPerLine + x * 4;
      const pixel = lsbFirst ? dump.readUInt32LE(at) : dump.readUInt32BE(at);
      rgb.writeUIntBE(pixel & 0xffffff, (y * width + x) * 3, 3);
    }
  }
  return { width, height, rgb };
}

/** The program with a home of its own, started on the client host. */
export class DesktopWindow implements AsyncDisposable {
  private constructor(
    readonly program: Program,
    readonly home: string,
  ) {}

  static async start(lab: Lab, service: LabService, display: string): Promise<DesktopWindow> {
    const home = await mkdtemp(join(tmpdir(), "brindlex-user-"));
    await mkdir(join(home, "run"), { mode: 0o700 });
    const program = lab.network.client.spawn(DESKTOP_PROGRAM, [], {
      env: {
        ...service.env,
        DISPLAY: display,
        HOME: home,
        XDG_CONFIG_HOME: join(home, "config"),
        XDG_DATA_HOME: join(home, "data"),
        XDG_CACHE_HOME: join(home, "cache"),
        XDG_RUNTIME_DIR: join(home, "run"),
        // Without a session bus or an accessibility bus; the web view runs as root in the lab.
        DBUS_SESSION_BUS_ADDRESS: undefined,
        WAYLAND_DISPLAY: undefined,
        NO_AT_BRIDGE: "1",
        WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: "1",
      },
    });
    return new DesktopWindow(program, home);
  }

  /** The program's journal so far. */
  async journal(): Promise<string> {
    // Beside other programs' folders, the program's own is named by its identifier.
    const data = join(this.home, "data");
    for (const folder of await readdir(data).catch(() => [])) {
      const text = await readFile(join(data, folder, "logs", "app.log"), "utf8").catch(() => null);
      if (text !== null) return text;
    }
    return "";
  }

  /** Resolves once the journal has a line that matches; fails if the program ends first. */
  async waitForJournal(pattern: RegExp, timeout = 60_000): Promise<string> {
    const until = Date.now() + timeout;
    // The journal is a file that the program appends to, in a folder that it makes at start, so
    // it is looked at again until the line is there, as a person reading it would.
    for (;;) {
      const line = (await this.journal()).split("\n").find((each) => pattern.test(each));
      if (line) return line;
      if (this.program.child.exitCode !== null || this.program.child.signalCode !== null) {
        throw new Error(`Brindlex ended:\n${this.program.stderr}`);
      }
      if (Date.now() > until) throw new Error(`the journal has no line ${pattern}`);
      await delay(50);
    }
  }

  async close(): Promise<void> {
    await this.program.stop("SIGTERM");
    await rm(this.home, { recursive: true, force: true });
  }

  [Symbol.asyncDispose](): Promise<void> {
    return this.close();
  }
}
