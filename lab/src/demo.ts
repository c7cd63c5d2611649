/**
 * The demo. With a display (DISPLAY), the desktop program's window opens on the lab, on the lab's
 * service; the demo account and the code of each e-mail that the lab's account API sends are
 * printed, and the demo ends when the program is quit from its tray or with Ctrl-C.
 *
 * Without one, a tour of the service in the terminal, spoken only over the service's pipe: signing
 * in with the demo account, connecting over each protocol the build supports, a page fetched
 * through the tunnel, and the kill switch holding traffic back. It exits 0 when all of it worked.
 *
 *   node --import tsx lab/src/demo.ts
 */
import { createInterface } from "node:readline";
import { DEMO } from "./api/services.ts";
import { Lab } from "./lab.ts";
import { addresses } from "./network.ts";
import { LabService, Pipe, ServiceError, type State } from "./service.ts";
import { DesktopWindow } from "./window.ts";

/** Each is tried; the service refuses a protocol that its build has no engine for. */
const PROTOCOLS = ["wireguard", "brindlewg", "vless"];
const WHOAMI = "http://whoami.example/";

const say = (text: string) => console.log(text);
const step = (text: string) => console.log(`\n== ${text}`);

function describe(state: State): string {
  const where = state.server ? ` to ${state.server.name}` : "";
  const over = state.protocol ? ` over ${state.protocol}` : "";
  const ip = state.publicIp ? `, public address ${state.publicIp}` : "";
  return `${state.phase}${where}${over}${ip}`;
}

async function tour(lab: Lab, pipe: Pipe, hello: Record<string, unknown>): Promise<void> {
  const fetch = async (...extra: string[]) =>
    lab.network.client.attempt("curl", ["-sS", ...extra, WHOAMI]);

  step("Signing in");
  say(`demo account: ${DEMO.email}, password ${DEMO.password}`);
  say(`service ${String(hello["version"])}, protocol ${String(hello["protocol"])}`);
  await pipe.call("account.login", DEMO);
  const code = await lab.mailCode(DEMO.email);
  say(`e-mail code for ${DEMO.email}: ${code}`);
  await pipe.call("account.verifyEmail", { code });
  const account = (await pipe.call("account.get")) as {
    email: string;
    emailVerified: boolean;
    premium: { active: boolean };
  };
  say(
    `signed in as ${account.email}: ${account.emailVerified ? "verified" : "not verified"}, ` +
      `${account.premium.active ? "premium" : "free"}`,
  );

  step("Servers");
  const { servers } = (await pipe.call("servers.list")) as {
    servers: { id: string; name: string; protocols: string[]; premium: boolean }[];
  };
  for (const server of servers) {
    say(`${server.id.padEnd(8)} ${server.name.padEnd(12)} ${server.protocols.join(", ")}`);
  }

  for (const protocol of PROTOCOLS) {
    const server = servers.find((each) => each.protocols.includes(protocol));
    if (!server) continue;
    step(`Connecting to ${server.name} over ${protocol}`);
    let connected: State;
    try {
      connected = await pipe.connect(server.id, protocol);
    } catch (error) {
      if (!(error instanceof ServiceError) || error.detail.code !== "unsupported") throw error;
      say(`not in this build: ${error.detail.message}`);
      continue;
    }
    say(describe(connected));
    const page = await fetch("-m", "10");
    if (page.code !== 0) throw new Error(`${WHOAMI} did not answer: ${page.stderr}`);
    say(`${WHOAMI} says the request came from ${page.stdout.trim()}`);
    const from = pipe.events.length;
    const moved = await pipe.state(({ stats }) => stats.rxBytes > 0, from);
    say(`received ${moved.stats.rxBytes} bytes, sent ${moved.stats.txBytes}`);
    say(describe(await pipe.disconnect()));
  }

  step("The kill switch");
  let from = pipe.events.length;
  await pipe.call("settings.set", { killSwitch: "always" });
  say(describe(await pipe.state(({ phase }) => phase === "blocked", from)));
  const held = await fetch(
    "--connect-timeout",
    "3",
    "--resolve",
    `whoami.example:80:${addresses.web.v4}`,
  );
  if (held.code === 0) throw new Error(`the kill switch let ${WHOAMI} through`);
  say(`${WHOAMI} cannot be reached: ${held.stderr.trim()}`);
  from = pipe.events.length;
  await pipe.call("settings.set", { killSwitch: "off" });
  say(describe(await pipe.state(({ phase }) => phase === "disconnected", from)));
  const open = await fetch("-m", "10");
  say(`${WHOAMI} is reachable again, and sees ${open.stdout.trim()}`);

  step("Signing out");
  await pipe.call("account.logout");
  say(`account: ${JSON.stringify(await pipe.call("account.get"))}`);
}

/** Opens the window on `display` and waits until the program ends or the user interrupts. */
async function showWindow(lab: Lab, service: LabService, display: string): Promise<void> {
  step("Brindlex");
  say(`demo account: ${DEMO.email}, password ${DEMO.password}`);
  say("A new account works too: each code the lab sends by e-mail is printed here.");
  say("Quit Brindlex from its tray icon, or press Ctrl-C, to end the demo.");
  // The far side reports each e-mail on its output, beside everything else it reports.
  createInterface({ input: lab.far.child.stdout }).on("line", (line) => {
    const report = JSON.parse(line) as { event?: string; email?: string; code?: string };
    if (report.event === "mail") say(`e-mail code for ${report.email}: ${report.code}`);
  });
  const window = await DesktopWindow.start(lab, service, display);
  const interrupted = new Promise<void>((resolve) => process.once("SIGINT", () => resolve()));
  await Promise.race([window.program.ended, interrupted]);
  await window.close();
}

const display = process.env["DISPLAY"];
const lab = await Lab.start().catch((error: unknown) => {
  console.error(`\ndemo: the lab did not start: ${error instanceof Error ? error.message : error}`);
  console.error(
    "The lab makes network namespaces and mounts, so it runs as root on a system whose root is a " +
      "real mount (not a plain chroot). Run ./dev demo as root; it installs what the lab needs.",
  );
  process.exit(1);
});
let failed = false;
try {
  const service = await LabService.start(lab);
  try {
    if (display) {
      await showWindow(lab, service, display);
    } else {
      const { pipe, hello } = await Pipe.open(service.socket);
      using _ = pipe;
      await tour(lab, pipe, hello);
    }
  } finally {
    await service.close();
  }
} catch (error) {
  failed = true;
  console.error(`\ndemo: ${error instanceof Error ? error.message : String(error)}`);
} finally {
  await lab.close();
}
say(failed ? "" : display ? "\nThe demo is over." : "\nThe tour is over.");
process.exit(failed ? 1 : 0);
