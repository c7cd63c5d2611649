/** The product's network platform, run on a host of the lab as the service would run it. */
import { fileURLToPath } from "node:url";
import type { Host, Program } from "./host.ts";

/** Another build's program can be named here, as in "build/asan/bin/lab-killswitch". */
const PROGRAM =
  process.env.LAB_KILLSWITCH ??
  fileURLToPath(new URL("../../build/linux/bin/lab-killswitch", import.meta.url));

/** What the kill switch is asked for. */
export interface Policy {
  /** 0 off, 1 leak guard, 2 block. */
  mode: 0 | 1 | 2;
  persistent?: boolean;
  allowLan?: boolean;
  /** Whether the open tunnel adapter is the policy's tunnel. */
  tunnel?: boolean;
  noIpv6?: boolean;
  /** What the service may reach outside the tunnel, as "udp:198.51.100.21:51820". */
  service?: string[];
}

export class KillSwitch {
  private constructor(readonly program: Program) {}

  /** Resolves once the platform watches the host's network. */
  static async start(host: Host): Promise<KillSwitch> {
    // The engine's persistent store belongs to the host, as the machine's would.
    const program = host.spawn(PROGRAM, [], { env: { BRINDLEX_FILTER_STORE: host.folder } });
    const first = await program.readLine();
    if (first !== "ready") throw new Error(`lab-killswitch: ${first}\n${program.stderr}`);
    return new KillSwitch(program);
  }

  /** One command; its answer, which fails the call when it is an error. */
  async ask(line: string): Promise<string> {
    const answer = await this.program.ask(line);
    if (answer.startsWith("error: ")) throw new Error(`${line}: ${answer}`);
    return answer;
  }

  set(policy: Policy): Promise<string> {
    const flag = (value: boolean | undefined) => (value ? 1 : 0);
    const { mode, persistent, allowLan, tunnel, noIpv6, service = [] } = policy;
    const flags = [persistent, allowLan, tunnel, noIpv6].map(flag).join(" ");
    return this.ask(`set ${mode} ${flags} ${service.join(" ")}`.trimEnd());
  }

  /** Opens the adapter and gives it the tunnel's addresses, routes and name server. */
  async openTunnel(): Promise<void> {
    await this.ask("open");
    await this.ask("configure");
  }

  /** Sends as the service does, from a socket tied outside the tunnel; false if refused. */
  async send(protocol: "tcp" | "udp", address: string, port: number, text: string) {
    const answer = await this.program.ask(`send ${protocol} ${address} ${port} ${text}`);
    return answer === "ok";
  }

  /** Ends its input and waits for its end. */
  async close(): Promise<void> {
    this.program.child.stdin.end();
    await this.program.ended;
  }
}
