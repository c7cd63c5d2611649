/** The desktop program's updater against the lab's update feed, over real TLS on loopback. */
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { Authority } from "../../../lab/src/node/certificates.ts";
import { FEED_PATH, UpdateFeed } from "../../../lab/src/updates/feed.ts";

const ROOT = fileURLToPath(new URL("../../../", import.meta.url));
const RUNNING = "0.1.8";

interface Answer {
  ok: boolean;
  answer?: string;
  pending?: string | null;
  message?: string;
  code?: string;
  installed?: { version: string; size: number; sha256: string };
}

/** lab-updates, named by BRINDLEX_UPDATES and run through BRINDLEX_EMULATOR if that is set. */
class Updater {
  readonly #answers = new Map<number, (answer: Answer) => void>();
  #ids = 0;
  log = "";

  constructor(readonly child: ChildProcessWithoutNullStreams) {
    createInterface({ input: child.stdout }).on("line", (line) => {
      const answer = JSON.parse(line) as Answer & { id: number };
      this.#answers.get(answer.id)?.(answer);
      this.#answers.delete(answer.id);
    });
    child.stderr.on("data", (data: Buffer) => (this.log += data.toString()));
  }

  static start(flags: Record<string, string>): Updater {
    const program = process.env["BRINDLEX_UPDATES"] ?? join(ROOT, "build/linux/bin/lab-updates");
    const emulator = process.env["BRINDLEX_EMULATOR"] || undefined;
    const args = Object.entries(flags).flatMap(([name, value]) => [`--${name}`, value]);
    const [command, ...rest] = emulator ? [emulator, program, ...args] : [program, ...args];
    return new Updater(spawn(command!, rest));
  }

  do(op: "check" | "install"): Promise<Answer> {
    const id = ++this.#ids;
    return new Promise((resolve) => {
      this.#answers.set(id, resolve);
      this.child.stdin.write(`${JSON.stringify({ op, id })}\n`);
    });
  }

  async close(): Promise<void> {
    this.child.stdin.end();
    if (this.child.exitCode === null)
      await new Promise((resolve) => this.child.on("close", resolve));
  }
}

let feed: UpdateFeed;
let folder: string;
let updater: Updater;

beforeAll(async () => {
  const authority = await Authority.create("Brindlex Lab CA");
  feed = await UpdateFeed.start(authority);
  folder = await mkdtemp(join(tmpdir(), "lab-updater-"));
  await writeFile(join(folder, "authority.pem"), authority.cert);
  await writeFile(join(folder, "feed.pub"), feed.publicKey);
  updater = Updater.start({
    feed: feed.url,
    key: join(folder, "feed.pub"),
    authority: join(folder, "authority.pem"),
    dial: "127.0.0.1",
    version: RUNNING,
  });
});

afterAll(async () => {
  await updater?.close();
  await feed?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

beforeEach(() => {
  feed.misbehave(undefined);
  feed.requests.length = 0;
});

const sha256 = (bytes: Buffer) => createHash("sha256").update(bytes).digest("hex");

describe("the lab's feed", () => {
  test("offers nothing to the running version", async () => {
    await feed.offer({ version: RUNNING, notes: "This one", package: randomBytes(1000) });
    expect(await updater.do("check")).toMatchObject({ ok: true, answer: "current", pending: null });
    expect(feed.requests).toEqual([FEED_PATH]);
    expect(await updater.do("install")).toMatchObject({
      ok: false,
      code: "not_allowed",
      message: "no update",
    });
  });

  test("offers a newer signed package, which is fetched once, kept and installed whole", async () => {
    const package_ = randomBytes(300_000);
    await feed.offer({ version: "0.2.0", notes: "Fixes", package: package_ });
    expect(await updater.do("check")).toMatchObject({
      ok: true,
      answer: "ready",
      pending: "0.2.0",
    });
    expect(feed.requests).toEqual([
      FEED_PATH,
      "/brindlex/windows/beta/Brindlex_0.2.0_x64-setup.exe",
    ]);

    // The same version again costs only the document.
    feed.requests.length = 0;
    expect(await updater.do("check")).toMatchObject({
      ok: true,
      answer: "ready",
      pending: "0.2.0",
    });
    expect(feed.requests).toEqual([FEED_PATH]);

    expect(await updater.do("install")).toMatchObject({
      ok: true,
      installed: { version: "0.2.0", size: package_.length, sha256: sha256(package_) },
    });
  });

  test("a package that is not the one signed is refused, and what waits stays", async () => {
    await feed.offer({ version: "0.3.0", notes: "More", package: randomBytes(5000) });
    feed.tamper();
    const refused = await updater.do("check");
    expect(refused.ok).toBe(false);
    expect(refused.pending).toBe("0.2.0");
  });

  test.each([
    ["rubbish", /invalid JSON/],
    ["error", /503/],
    ["long", /the answer is too long/],
  ] as const)("a feed answering %s fails the check and leaves what waits", async (kind, said) => {
    feed.misbehave(kind);
    const failed = await updater.do("check");
    expect(failed).toMatchObject({ ok: false, pending: "0.2.0" });
    expect(failed.message).toMatch(said);
  });

  test("a withdrawn release is dropped", async () => {
    feed.withdraw();
    expect(await updater.do("check")).toMatchObject({ ok: true, answer: "current", pending: null });
    expect(updater.log).toContain("update: 0.2.0 was withdrawn");
  });
});
