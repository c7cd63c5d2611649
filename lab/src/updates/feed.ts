/**
 * The desktop program's update feed, as the makers serve it: a release document at
 * /brindlex/windows/beta/latest.json and the installer package beside it, each package signed with
 * minisign under a key pair made for this feed alone. It serves over HTTPS with a certificate of
 * the lab's authority.
 *
 * It can be told to offer a release, to withdraw it (the document then offers only an older
 * version), to serve a package other than the one it signed, or to answer rubbish, an error or a
 * document longer than the program reads.
 */
import { execFile } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer, type Server } from "node:https";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import type { Authority } from "../node/certificates.ts";

const run = promisify(execFile);

export const UPDATES_NAME = "updates.lab.example";
export const FEED_PATH = "/brindlex/windows/beta/latest.json";
/** The platform entry that the program reads. */
export const PLATFORM = "windows-x86_64";

export type FeedMisbehaviour = "rubbish" | "error" | "long";

export interface Release {
  version: string;
  notes: string;
  package: Buffer;
}

export class UpdateFeed {
  /** The paths asked for, in order. */
  readonly requests: string[] = [];
  #offered: { version: string; notes: string; signature: string; path: string } | undefined;
  #packages = new Map<string, Buffer>();
  #misbehaviour: FeedMisbehaviour | undefined;

  private constructor(
    readonly server: Server,
    readonly folder: string,
    /** The minisign public key file's text, which a build of the program is given. */
    readonly publicKey: string,
  ) {}

  /** Serves on `host` (loopback by default) at `port` (any free one by default). */
  static async start(authority: Authority, host = "127.0.0.1", port = 0): Promise<UpdateFeed> {
    const folder = await mkdtemp(join(tmpdir(), "lab-updates-"));
    await run("minisign", [
      "-G",
      "-W",
      "-p",
      join(folder, "feed.pub"),
      "-s",
      join(folder, "feed.key"),
    ]);
    const identity = await authority.issue({ names: [UPDATES_NAME, host] });
    const publicKey = await readFile(join(folder, "feed.pub"), "utf8");
    let feed: UpdateFeed | undefined;
    const server = createServer(
      { key: identity.key, cert: identity.cert + authority.cert },
      (request, response) => feed!.answer(request.url ?? "", response),
    );
    feed = new UpdateFeed(server, folder, publicKey);
    server.listen(port, host);
    await once(server, "listening");
    return feed;
  }

  get port(): number {
    return (this.server.address() as AddressInfo).port;
  }

  /** The feed's address, as a build of the program names it. */
  get url(): string {
    return `https://${UPDATES_NAME}:${this.port}${FEED_PATH}`;
  }

  /** Signs the package, naming its version in the trusted comment, and offers it. */
  async offer(release: Release): Promise<void> {
    const name = `Brindlex_${release.version}_x64-setup.exe`;
    const file = join(this.folder, name);
    await writeFile(file, release.package);
    await run("minisign", [
      ...["-S", "-s", join(this.folder, "feed.key"), "-m", file],
      ...["-t", `file:${name}\tversion:${release.version}`],
    ]);
    const signature = await readFile(`${file}.minisig`);
    const path = `/brindlex/windows/beta/${name}`;
    this.#packages.set(path, release.package);
    this.#offered = {
      version: release.version,
      notes: release.notes,
      signature: signature.toString("base64"),
      path,
    };
  }

  /** The document offers only `version`, older than any program that checks. */
  withdraw(version = "0.0.1"): void {
    if (this.#offered) this.#offered = { ...this.#offered, version };
  }

  /** Serves other bytes than the ones signed as the offered package. */
  tamper(): void {
    if (!this.#offered) return;
    const signed = this.#packages.get(this.#offered.path)!;
    const changed = Buffer.from(signed);
    changed[0] = changed[0]! ^ 1;
    this.#packages.set(this.#offered.path, changed);
  }

  misbehave(kind: FeedMisbehaviour | undefined): void {
    this.#misbehaviour = kind;
  }

  /** The release document as served. */
  document(): Record<string, unknown> {
    const offered = this.#offered;
    return {
      version: offered?.version ?? "0.0.1",
      notes: offered?.notes ?? "",
      pub_date: "2026-12-20T10:00:00Z",
      platforms: offered
        ? {
            [PLATFORM]: {
              url: `https://${UPDATES_NAME}:${this.port}${offered.path}`,
              signature: offered.signature,
            },
          }
        : {},
    };
  }

  private answer(path: string, response: import("node:http").ServerResponse): void {
    this.requests.push(path);
    const misbehaviour = this.#misbehaviour;
    if (path === FEED_PATH) {
      if (misbehaviour === "error") return void response.writeHead(503).end();
      const body =
        misbehaviour === "rubbish"
          ? "<html>not a feed</html>"
          : misbehaviour === "long"
            ? JSON.stringify({ ...this.document(), padding: "x".repeat(65_536) })
            : JSON.stringify(this.document());
      response.writeHead(200, { "content-type": "application/json", "cache-control": "no-store" });
      return void response.end(body);
    }
    const body = this.#packages.get(path);
    if (!body) return void response.writeHead(404).end();
    response.writeHead(200, { "content-type": "application/octet-stream" });
    response.end(body);
  }

  async close(): Promise<void> {
    this.server.closeAllConnections();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
    await rm(this.folder, { recursive: true, force: true });
  }
}
