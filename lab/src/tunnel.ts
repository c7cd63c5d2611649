/** The product's own tunnel device, run on a host of the lab as one end of a tunnel. */
import { x25519 } from "@noble/curves/ed25519.js";
import { randomBytes } from "node:crypto";
import { fileURLToPath } from "node:url";
import type { Host, Program } from "./host.ts";

/** Another build's program can be named here, as in "build/tsan/bin/lab-tunnel". */
const PROGRAM =
  process.env.LAB_TUNNEL ??
  fileURLToPath(new URL("../../build/linux/bin/lab-tunnel", import.meta.url));

/** Device keys of the text configuration, such as `{ jc: 4, h1: "100-199" }`. */
export type Settings = Record<string, string | number | boolean>;

export interface TunnelOptions {
  /** The interface's name. */
  name?: string;
  mtu?: number;
  /** The interface's own addresses, in CIDR form. */
  addresses?: string[];
  /** By default the system chooses. */
  port?: number;
  settings?: Settings;
  /** Makes `program.stderr` the device's whole log. */
  verbose?: boolean;
  env?: Record<string, string>;
}

export interface TunnelPeer {
  publicKey: Buffer;
  presharedKey?: Buffer | undefined;
  /** In CIDR form. Routing them to the interface is the caller's business. */
  allowedIps: string[];
  endpoint?: string;
  persistentKeepalive?: number;
}

export function publicKeyOf(privateKey: Buffer): Buffer {
  return Buffer.from(x25519.getPublicKey(privateKey));
}

export class Tunnel {
  readonly privateKey = randomBytes(32);
  readonly publicKey = publicKeyOf(this.privateKey);
  #lastRequest: Promise<unknown> = Promise.resolve();

  private constructor(
    readonly host: Host,
    readonly name: string,
    readonly program: Program,
  ) {}

  /** Resolves once the device is up with a fresh key and no peers. It ends with its host. */
  static async start(host: Host, options: TunnelOptions = {}): Promise<Tunnel> {
    const { name = "tunnel", mtu = 1420, addresses = [], port = 0, env = {} } = options;
    const args = [name, `${mtu}`, ...(options.verbose ? ["--verbose"] : [])];
    const tunnel = new Tunnel(host, name, host.spawn(PROGRAM, args, { env }));

    const private_key = tunnel.privateKey.toString("hex");
    await tunnel.set({ private_key, listen_port: port, ...options.settings });
    await host.ip(
      `link set ${name} mtu ${mtu}`,
      ...addresses.map((address) => `address add ${address} dev ${name}`),
    );
    return tunnel;
  }

  /** Changes device keys. Setting `listen_port` rebinds. */
  async set(settings: Settings): Promise<void> {
    await this.#request("set", Object.entries(settings));
  }

  /** Adds a peer, or changes the one with that key and keeps its session. */
  async setPeer(peer: TunnelPeer): Promise<void> {
    await this.#request("set", [
      ["public_key", peer.publicKey.toString("hex")],
      ["preshared_key", (peer.presharedKey ?? Buffer.alloc(32)).toString("hex")],
      ["replace_allowed_ips", true],
      ...peer.allowedIps.map((prefix) => ["allowed_ip", prefix]),
      ...(peer.endpoint ? [["endpoint", peer.endpoint]] : []),
      ["persistent_keepalive_interval", peer.persistentKeepalive ?? 0],
    ]);
  }

  async removePeer(publicKey: Buffer): Promise<void> {
    await this.set({ public_key: publicKey.toString("hex"), remove: true });
  }

  /** The dump's lines about a peer, such as `endpoint` and `rx_bytes`; none for a stranger. */
  async peerState(publicKey: Buffer): Promise<Record<string, string>> {
    const sections = (await this.#request("get", [])).join("\n").split("\npublic_key=");
    const section = sections.find((text) => text.startsWith(publicKey.toString("hex"))) ?? "";
    const lines = section.split("\n").slice(1);
    return Object.fromEntries(lines.map((line) => line.split("=")));
  }

  /** Closes the device in good order, and fails unless its program then ends well. */
  async close(): Promise<void> {
    this.program.child.stdin.end();
    const { code, signal, stderr } = await this.program.ended;
    if (code !== 0) throw new Error(`the tunnel ended with ${code ?? signal}:\n${stderr}`);
  }

  /** Requests take turns, because their answers are told apart only by order. */
  #request(operation: "get" | "set", pairs: unknown[][]): Promise<string[]> {
    const exchange = async () => {
      const text = [[operation, 1], ...pairs].map((pair) => `${pair.join("=")}\n`).join("");
      const lines = [await this.program.ask(text)];
      while (lines.at(-1) !== "") lines.push(await this.program.readLine());

      const status = lines.at(-2);
      if (status !== "errno=0") throw new Error(`${status}:\n${this.program.stderr}`);
      return lines.slice(0, -2);
    };
    const answer = this.#lastRequest.then(exchange, exchange);
    this.#lastRequest = answer;
    return answer;
  }
}
