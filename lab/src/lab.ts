/**
 * The whole lab as the service meets it: the network, the far side's services (see far.ts) and
 * the nodes' data plane. Each node has two tunnel devices on the far host, one for plain tunnels
 * and one for shaped ones; a login at the node puts the client on one of them with what the login
 * agreed, and a logout or an expired session takes it off again. The far host translates the
 * tunnel's addresses to the node's own, so the far side sees the node, not the client.
 */
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { NODE_NETWORKS, tunnelPorts, type FarEvent } from "./nodes.ts";
import { addresses, Network, type Program } from "./network.ts";
import type { Grant, NodeSettings } from "./node/server.ts";
import type { Misbehaviour } from "./node/service.ts";
import type { VLESSMisbehaviour } from "./vless/node.ts";
import { Tunnel, type Settings } from "./tunnel.ts";

const FAR = fileURLToPath(new URL("./far.ts", import.meta.url));
/** The private half of the key that the lab's build of the service carries (see settings.cmake). */
export const VERIFICATION_KEY = fileURLToPath(new URL("./verification-key.pem", import.meta.url));

export interface Mail {
  email: string;
  purpose: string;
  code: string;
}

interface NodePlane {
  plain: Tunnel;
  shaped: Tunnel;
  /** Where each client key is now. */
  peers: Map<string, Tunnel>;
}

/** The device keys of the shaping that a node hands out to brindlewg clients. */
export function shapingSettings(shaping: Record<string, number | string>): Settings {
  const settings: Settings = {};
  for (const name of ["jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4"]) {
    if (shaping[name] !== undefined) settings[name] = shaping[name];
  }
  const { headerKey, contentPadMin = 0, contentPadMax = 0 } = shaping;
  if (headerKey) settings["header_protection_key"] = headerKey;
  if (Number(contentPadMax) > 0) {
    settings["content_padding_addition"] = `${contentPadMin}-${contentPadMax}`;
  }
  return settings;
}

export class Lab implements AsyncDisposable {
  /** Every e-mail that the account API sent, in order. */
  readonly mails: Mail[] = [];
  /** What clients sent to a node's VLESS port that they must not, in order. */
  readonly vlessComplaints: { node: number; text: string }[] = [];
  /** How many directions of proxied streams went direct at each node's VLESS port. */
  readonly vlessDirect = { uplink: 0, downlink: 0 };
  readonly #directWaiters: (() => void)[] = [];
  readonly #vlessLogins: { node: number; done: () => void }[] = [];
  readonly #planes: NodePlane[] = [];
  #events: Promise<void> = Promise.resolve();
  #eventError: unknown;
  readonly #waiters: (() => void)[] = [];
  readonly #revoked: { node: number; publicKey: string; done: () => void }[] = [];
  readonly #failWaiters: ((error: unknown) => void)[] = [];
  readonly #met: { service: string; done: () => void }[] = [];
  readonly #applied: (() => void)[] = [];
  readonly #grants: { node: number; done: () => void }[] = [];
  /** While set, grants put no client on a node's device, and the first such grant calls it. */
  #withheld: (() => void) | undefined;

  private constructor(
    readonly network: Network,
    readonly far: Program,
    /** Holds the authority's certificate and the API's public key, and goes with the lab. */
    readonly folder: string,
  ) {}

  /** The lab's certificate authority, as a PEM file. */
  get authority(): string {
    return join(this.folder, "authority.pem");
  }

  static async start(): Promise<Lab> {
    const network = await Network.create();
    const folder = await mkdtemp(join(tmpdir(), "brindlex-lab-"));
    try {
      await network.far.sh(
        [
          "echo 1 | tee /proc/sys/net/{ipv4/ip_forward,ipv6/conf/all/forwarding} >/dev/null",
          `nft -f - <<'EOF'\n${natRules()}\nEOF`,
          ...nodeSourceRoutes(),
        ].join("\n"),
      );
      const far = network.far.spawnScript(FAR, [
        ...["--verification-key", VERIFICATION_KEY],
        ...["--public-key", join(folder, "key.pem"), "--authority", join(folder, "authority.pem")],
      ]);
      const lab = new Lab(network, far, folder);
      await lab.#pump();
      return lab;
    } catch (error) {
      await network.close();
      await rm(folder, { recursive: true, force: true });
      throw error;
    }
  }

  /** The code of the next e-mail to `email` that is not among the first `after` mails. */
  async mailCode(email: string, after = 0): Promise<string> {
    for (;;) {
      const mail = this.mails.slice(after).find((each) => each.email === email);
      if (mail) return mail.code;
      if (this.#eventError) throw this.#eventError;
      await new Promise<void>((resolve) => this.#waiters.push(resolve));
    }
  }

  /** The peer state of a client key at a node's device, once the node has handled its events. */
  async peerState(node: number, publicKey: string): Promise<Record<string, string> | undefined> {
    await this.#settled();
    const tunnel = this.#planes[node]?.peers.get(publicKey);
    return tunnel?.peerState(Buffer.from(publicKey, "base64"));
  }

  /** The client keys that a node's devices now carry, once it has handled its events. */
  async peers(node: number): Promise<string[]> {
    await this.#settled();
    return [...(this.#planes[node]?.peers.keys() ?? [])];
  }

  /** Resolves once the node has taken `publicKey` off its devices. */
  revoked(node: number, publicKey: string): Promise<void> {
    return new Promise((done, fail) => {
      this.#revoked.push({ node, publicKey, done });
      this.#failWaiters.push(fail);
    });
  }

  async #settled(): Promise<void> {
    await this.#events;
    if (this.#eventError) throw this.#eventError;
  }

  /** Wakes every waiter with the fault, once the far side's reports cannot be followed. */
  #fail(error: unknown): void {
    this.#eventError ??= error;
    for (const wake of this.#waiters.splice(0)) wake();
    for (const fail of this.#failWaiters.splice(0)) fail(this.#eventError);
  }

  /**
   * Has a far service ("api", "node-1" or "node-2") misbehave for the requests whose path matches
   * `path` (and whose method is `method`, when given), or for the first `times` of them; resolves
   * once the first of them arrives.
   */
  misbehave(
    service: string,
    misbehaviour: Misbehaviour,
    path: RegExp,
    method?: string,
    times?: number,
  ): Promise<void> {
    return new Promise((done, fail) => {
      this.#met.push({ service, done });
      this.#failWaiters.push(fail);
      const command = { service, path: path.source, method, times, ...misbehaviour };
      this.far.child.stdin.write(`misbehave ${JSON.stringify(command)}\n`);
    });
  }

  /** Resolves at the next VLESS login that node `node` grants. */
  vlessLogin(node: number): Promise<void> {
    return new Promise((done, fail) => {
      this.#vlessLogins.push({ node, done });
      this.#failWaiters.push(fail);
    });
  }

  /** Resolves once both directions have gone direct more often than the counts in `than`. */
  async vlessWentDirect(than: { uplink: number; downlink: number }): Promise<void> {
    const { vlessDirect: now } = this;
    while (now.uplink <= than.uplink || now.downlink <= than.downlink) {
      if (this.#eventError) throw this.#eventError;
      await new Promise<void>((resolve) => this.#directWaiters.push(resolve));
    }
  }

  /** Has node `node`'s VLESS port misbehave towards its clients, or behave again without a kind. */
  misbehaveVLESS(node: number, misbehaviour?: VLESSMisbehaviour): void {
    this.far.child.stdin.write(`vless ${node}${misbehaviour ? ` ${misbehaviour.kind}` : ""}\n`);
  }

  /** Changes what node `node` (0 or 1) puts in its next answers, such as its endpoint. */
  setNode(node: number, settings: Partial<NodeSettings>): Promise<void> {
    return this.#command(`node ${node} ${JSON.stringify(settings)}`);
  }

  /** From now on the account API hands out server `id` on node `node` (0 or 1). */
  routeServer(id: string, node: number): Promise<void> {
    return this.#command(`route ${id} ${node}`);
  }

  /** Ends every account session at the account API's side, as when it loses them. */
  endAccountSessions(): Promise<void> {
    return this.#command("end-sessions");
  }

  /** Has the WireGuard device of node `node` take datagrams on `port` in place of its own. */
  async listenOn(node: number, port: number): Promise<void> {
    await this.#settled();
    await this.#planes[node]!.plain.set({ listen_port: port });
  }

  /** Resolves once node `node` has granted a session and its devices carry the client. */
  granted(node: number): Promise<void> {
    return new Promise((done, fail) => {
      this.#grants.push({ node, done });
      this.#failWaiters.push(fail);
    });
  }

  #command(line: string): Promise<void> {
    return new Promise((done, fail) => {
      this.#applied.push(done);
      this.#failWaiters.push(fail);
      this.far.child.stdin.write(`${line}\n`);
    });
  }

  /** Every far service behaves again, and answers what it held back. */
  behave(): void {
    this.far.child.stdin.write("behave\n");
  }

  /**
   * From now on the nodes grant sessions but put no client on their devices, so that no handshake
   * is ever answered; resolves at the first grant so withheld. `answerHandshakes` ends it.
   */
  withholdPeers(): Promise<void> {
    return new Promise((done, fail) => {
      this.#withheld = done;
      this.#failWaiters.push(fail);
    });
  }

  answerHandshakes(): void {
    this.#withheld = undefined;
  }

  /** Ends every session of a node at its side, as when they run out. */
  expire(node: number): void {
    this.far.child.stdin.write(`expire ${node}\n`);
  }

  async close(): Promise<void> {
    await this.far.stop().catch(() => undefined);
    await this.network.close();
    await rm(this.folder, { recursive: true, force: true });
  }

  [Symbol.asyncDispose](): Promise<void> {
    return this.close();
  }

  /** Reads the far side's reports until it is ready, and goes on handling them after that. */
  async #pump(): Promise<void> {
    for (;;) {
      const event = JSON.parse(await this.far.readLine()) as FarEvent;
      if (event.event === "ready") break;
      this.#handle(event);
    }
    await this.#events;
    void (async () => {
      for (;;) {
        let line: string;
        try {
          line = await this.far.readLine();
        } catch (error) {
          this.#fail(error);
          return;
        }
        this.#handle(JSON.parse(line) as FarEvent);
      }
    })();
  }

  /** Events are handled in order, each after the last has changed the devices. */
  #handle(event: FarEvent): void {
    if (event.event === "mail") {
      this.mails.push({ email: event.email, purpose: event.purpose, code: event.code });
      for (const wake of this.#waiters.splice(0)) wake();
      return;
    }
    if (event.event === "vless-login") {
      for (const [index, waiter] of [...this.#vlessLogins.entries()].reverse()) {
        if (waiter.node !== event.node) continue;
        this.#vlessLogins.splice(index, 1);
        waiter.done();
      }
      return;
    }
    if (event.event === "vless-direct") {
      this.vlessDirect[event.direction]++;
      for (const wake of this.#directWaiters.splice(0)) wake();
      return;
    }
    if (event.event === "vless-complaint") {
      this.vlessComplaints.push({ node: event.node, text: event.text });
      return;
    }
    if (event.event === "applied") {
      this.#applied.shift()?.();
      return;
    }
    if (event.event === "met") {
      const index = this.#met.findIndex((waiter) => waiter.service === event.service);
      if (index >= 0) this.#met.splice(index, 1)[0]!.done();
      return;
    }
    this.#events = this.#events
      .then(async () => {
        if (event.event === "node") await this.#startNode(event.node, event.privateKey);
        if (event.event === "grant") await this.#grant(event.node, event);
        if (event.event === "revoke") await this.#revoke(event.node, event.publicKey);
      })
      .catch((error: unknown) => this.#fail(error));
  }

  async #startNode(node: number, privateKey: string): Promise<void> {
    const ports = tunnelPorts(node);
    const start = async (name: string, port: number) => {
      const tunnel = await Tunnel.start(this.network.far, { name, port });
      await tunnel.set({ private_key: privateKey, listen_port: port });
      await this.network.far.ip(`link set ${name} up`);
      return tunnel;
    };
    this.#planes[node] = {
      plain: await start(`node${node + 1}`, ports.plain),
      shaped: await start(`node${node + 1}s`, ports.shaped),
      peers: new Map(),
    };
  }

  async #grant(node: number, grant: Grant): Promise<void> {
    if (this.#withheld) {
      this.#withheld();
      return;
    }
    const plane = this.#planes[node]!;
    const device = grant.protocol === "brindlewg" ? plane.shaped : plane.plain;
    const key = Buffer.from(grant.publicKey, "base64");
    const before = plane.peers.get(grant.publicKey);
    if (before && before !== device) await before.removePeer(key);
    if (grant.shaping) await device.set(shapingSettings(grant.shaping));
    await device.setPeer({
      publicKey: key,
      presharedKey: grant.presharedKey ? Buffer.from(grant.presharedKey, "base64") : undefined,
      allowedIps: grant.addresses,
    });
    plane.peers.set(grant.publicKey, device);
    await this.network.far.ip(
      ...grant.addresses.map((prefix) => `route replace ${prefix} dev ${device.name}`),
    );
    for (const [index, waiter] of [...this.#grants.entries()].reverse()) {
      if (waiter.node !== node) continue;
      this.#grants.splice(index, 1);
      waiter.done();
    }
  }

  async #revoke(node: number, publicKey: string): Promise<void> {
    const plane = this.#planes[node]!;
    const device = plane.peers.get(publicKey);
    if (device) {
      plane.peers.delete(publicKey);
      await device.removePeer(Buffer.from(publicKey, "base64"));
    }
    for (const [index, waiter] of [...this.#revoked.entries()].reverse()) {
      if (waiter.node !== node || waiter.publicKey !== publicKey) continue;
      this.#revoked.splice(index, 1);
      waiter.done();
    }
  }
}

/**
 * A node's devices listen on every address of the far host, so their answers would leave with the
 * host's own address and no firewall on the client would take them for answers: each node's ports
 * answer from the node's address, as a node of its own would.
 */
function nodeSourceRoutes(): string[] {
  const nodes = [addresses.node, addresses.secondNode];
  return nodes.flatMap((node, index) => {
    const { plain, shaped } = tunnelPorts(index);
    const table = 101 + index;
    return (["v4", "v6"] as const).flatMap((family) => {
      const ip = family === "v4" ? "ip -4" : "ip -6";
      return [
        `${ip} rule add ipproto udp sport ${plain}-${shaped} table ${table}`,
        `${ip} route add default via ${addresses.uplink[family]} src ${node[family]} table ${table}`,
      ];
    });
  });
}

/** Traffic from a node's clients leaves with the node's address, to the far host and beyond. */
function natRules(): string {
  const nodes = [addresses.node, addresses.secondNode];
  const table = (family: "v4" | "v6") => {
    const name = family === "v4" ? "ip" : "ip6";
    const rules = NODE_NETWORKS.map(
      (network, index) => `${name} saddr ${network[family]} snat to ${nodes[index]![family]}`,
    ).join("\n    ");
    return `table ${name} lab_nodes {
  chain input {\n    type nat hook input priority 100\n    ${rules}\n  }
  chain postrouting {\n    type nat hook postrouting priority 100\n    ${rules}\n  }
}`;
  };
  return `${table("v4")}\n${table("v6")}`;
}
