/**
 * The desktop program's link to the real service in the lab, as the page is told of it: a service
 * that stops answering while connected puts the state in doubt and is trusted again once it pushes
 * its state; one that stays quiet past the doubt check is dropped and met again; one that is
 * killed and started again is met again with what it had kept.
 */
import { afterAll, beforeAll, beforeEach, describe, expect, onTestFailed, test } from "vitest";
import { closeBrowser } from "../../../app/pages/test/browser.ts";
import { DEMO } from "../../../lab/src/api/services.ts";
import { Lab } from "../../../lab/src/lab.ts";
import { LabService, Pipe } from "../../../lab/src/service.ts";
import { PageHost, type PageMessage } from "./host.ts";

/** How long a connected state may go unrepeated before the program doubts it. */
const QUIET_MS = 5_000;
/** How long the program waits for the answer to its doubt check. */
const CHECK_MS = 3_000;
/** How late the program's link loop may notice either: it wakes once a second. */
const WAKE_MS = 1_000;
/** What a busy machine may add to any of these. */
const SLACK_MS = 2_000;

const link =
  (status: string) =>
  (m: PageMessage): boolean =>
    m.kind === "link" && (m["link"] as { status: string }).status === status;
const state =
  (phase: string) =>
  (m: PageMessage): boolean =>
    m.kind === "event" &&
    m["event"] === "state" &&
    (m["data"] as { phase: string }).phase === phase;

describe.skipIf(process.getuid?.() !== 0)("the program's link to the service in the lab", () => {
  let lab: Lab;
  let service: LabService;
  let host: PageHost;
  let stopped = false;

  const signal = (name: "SIGSTOP" | "SIGCONT") => {
    process.kill(service.program.child.pid!, name);
    stopped = name === "SIGSTOP";
  };
  /** The page messages from the `from`th on, for a failure to show. */
  const told = (from: number) => JSON.stringify(host.messages.slice(from));

  beforeAll(async () => {
    lab = await Lab.start();
    service = await LabService.start(lab);
    const { pipe } = await Pipe.open(service.socket);
    try {
      await pipe.call("account.login", DEMO);
      await pipe.call("account.verifyEmail", { code: await lab.mailCode(DEMO.email) });
      host = await PageHost.start(lab, service);
      await host.message(link("up"));
      await pipe.connect("de-1", "wireguard");
    } finally {
      pipe[Symbol.dispose]();
    }
    await host.message(state("connected"));
  });

  beforeEach(() => {
    onTestFailed(async () => {
      console.error(
        `${host?.program.stderr}\n${await host?.journal()}\n${service?.program.stderr}`,
      );
    });
  });

  afterAll(async () => {
    if (stopped) signal("SIGCONT");
    await host?.close();
    await service?.close();
    await lab?.close();
    await closeBrowser();
  });

  test("a service that goes quiet is doubted, and trusted again without a drop when it speaks", async () => {
    // The service repeats its connected state every second: the last one came just before the stop.
    const from = host.messages.length;
    const since = performance.now();
    signal("SIGSTOP");
    const unsure = await host.message(state("unsure"), from, QUIET_MS + WAKE_MS + SLACK_MS);
    const after = performance.now() - since;
    signal("SIGCONT");
    expect(after).toBeGreaterThanOrEqual(QUIET_MS - WAKE_MS - 500);
    expect(after).toBeLessThanOrEqual(QUIET_MS + WAKE_MS + SLACK_MS);

    // Within the doubt check's time the service answers and pushes its state again: the page is
    // told "connected" with no word of the link in between.
    const back = await host.message(state("connected"), unsure, CHECK_MS + WAKE_MS + SLACK_MS);
    const between = host.messages.slice(from, back + 1);
    expect(
      between.filter((m) => m.kind === "link"),
      told(from),
    ).toEqual([]);
  });

  test("a service that stays quiet past the doubt check is dropped, then met again", async () => {
    const from = host.messages.length;
    signal("SIGSTOP");
    const unsure = await host.message(state("unsure"), from, QUIET_MS + WAKE_MS + SLACK_MS);
    const since = performance.now();
    const down = await host.message(link("down"), unsure, CHECK_MS + WAKE_MS + SLACK_MS);
    expect(performance.now() - since).toBeGreaterThanOrEqual(CHECK_MS - WAKE_MS - 500);
    expect(host.messages.slice(unsure, down).filter(state("connected")), told(from)).toEqual([]);

    signal("SIGCONT");
    // The attempt that waits on the stopped service, or the next one, finds it again.
    const up = await host.message(link("up"), down, 15_000);
    const hello = (host.messages[up]!["link"] as { hello: { state: { phase: string } } }).hello;
    expect(["connected", "unsure"]).toContain(hello.state.phase);
    await host.message(state("connected"), up, 20_000);
  });

  test("a service that is killed and started again is met again with what it kept", async () => {
    // Disconnected first, so that the restarted service has no tunnel of the dead one to mend.
    const { pipe } = await Pipe.open(service.socket);
    try {
      await pipe.disconnect();
    } finally {
      pipe[Symbol.dispose]();
    }
    await host.message(state("disconnected"));
    const from = host.messages.length;
    const { folder } = service;
    await service.program.stop("SIGKILL");
    const down = await host.message(link("down"), from, 5_000);

    service = await LabService.start(lab, folder);
    // The attempts after a drop follow each other at most 2 s apart.
    const up = await host.message(link("up"), down, 2_000 + 5_000 + SLACK_MS);
    const hello = (host.messages[up]!["link"] as { hello: Record<string, unknown> }).hello;
    expect(hello).toMatchObject({
      state: { phase: "disconnected" },
      account: { email: DEMO.email },
    });
    expect(
      host.messages.slice(down + 1, up).filter((m) => m.kind === "link"),
      told(from),
    ).toEqual([]);
  });
});
