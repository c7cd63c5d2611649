/**
 * The lab's network. Every lab has the same addresses, in namespaces of its own that have no link
 * to the machine's network, so any number of labs can run at once.
 *
 *     client ────┐ 192.168.50.0/24             198.51.100.0/24
 *                ├──────────────── router ───────────────────── far
 *     neighbour ─┘ fd00:50::/64                2001:db8:100::/64
 *
 * The router translates no addresses, so the far side sees who is really talking to it.
 */
import { Capture } from "./capture.ts";
import { Host } from "./host.ts";

export { Capture, type Packet, type Traffic } from "./capture.ts";
export { Host, Program, type Outcome } from "./host.ts";

/** The two addresses of a machine or a service. */
export interface Address {
  v4: string;
  v6: string;
}

export const addresses = {
  client: { v4: "192.168.50.10", v6: "fd00:50::10" },
  neighbour: { v4: "192.168.50.20", v6: "fd00:50::20" },
  /** The router as the local network sees it. */
  router: { v4: "192.168.50.1", v6: "fd00:50::1" },
  /** The router as the far side sees it. */
  uplink: { v4: "198.51.100.1", v6: "2001:db8:100::1" },

  // All of these belong to the far host.
  far: { v4: "198.51.100.2", v6: "2001:db8:100::2" },
  api: { v4: "198.51.100.10", v6: "2001:db8:100::10" },
  node: { v4: "198.51.100.21", v6: "2001:db8:100::21" },
  secondNode: { v4: "198.51.100.22", v6: "2001:db8:100::22" },
  /** The client's name server, as its provider would hand it out. */
  dns: { v4: "198.51.100.53", v6: "2001:db8:100::53" },
  web: { v4: "198.51.100.80", v6: "2001:db8:100::80" },
} as const satisfies Record<string, Address>;

/** What the client, the neighbour and the far host call their one interface. */
export const INTERFACE = "eth0";

const CLIENT_MAC = "02:00:00:00:50:10";
const MARKER = { address: "192.168.50.254", mac: "02:00:00:00:50:fe" };

export class Network implements AsyncDisposable {
  readonly #added: Host[] = [];

  private constructor(
    /** Where the product runs. */
    readonly client: Host,
    /** Has the bridge "lan", with a port named after each local host, and the port "far". */
    readonly router: Host,
    readonly neighbour: Host,
    readonly far: Host,
  ) {}

  /** Resolves once packets flow. The network ends with `close` or with this process. */
  static async create(): Promise<Network> {
    const hosts: Host[] = [];
    try {
      for (const name of ["client", "router", "neighbour", "far"]) {
        hosts.push(await Host.create(name));
      }
      const network = new Network(...(hosts as [Host, Host, Host, Host]));
      await network.#wire();
      return network;
    } catch (error) {
      await Promise.all(hosts.map((host) => host.close()));
      throw error;
    }
  }

  /** Starts recording, at the router, every IP packet on the client's cable. */
  capture(): Promise<Capture> {
    return Capture.start({
      host: this.router,
      device: this.client.name,
      watched: CLIENT_MAC,
      markerAddress: MARKER.address,
    });
  }

  /**
   * Adds a host beside the far one, for a service that needs a network stack to itself. `subnet`
   * (1 to 63) picks its addresses, in 203.0.113.0/24 and 2001:db8:113::/48.
   */
  async addHost(name: string, subnet: number): Promise<{ host: Host; address: Address }> {
    const at = (index: number) => ({
      v4: `203.0.113.${subnet * 4 + index}`,
      v6: `2001:db8:113:${subnet}::${index}`,
    });
    const [gateway, address] = [at(1), at(2)];

    const host = await Host.create(name);
    this.#added.push(host);
    await this.router.ip(cable(host), ...assign(name, gateway, 30), `link set ${name} up`);
    await host.ip(...attach([address], gateway, 30));
    await Promise.all([awaitLinks(host), awaitLinks(this.router)]);
    return { host, address };
  }

  /** Ends every program on every host and removes the hosts. */
  async close(): Promise<void> {
    const hosts = [this.client, this.router, this.neighbour, this.far, ...this.#added];
    await Promise.all(hosts.map((host) => host.close()));
  }

  [Symbol.asyncDispose](): Promise<void> {
    return this.close();
  }

  async #wire(): Promise<void> {
    const { client, router, neighbour, far } = this;
    const { api, node, secondNode, dns, web } = addresses;

    await router.sh("echo 1 | tee /proc/sys/net/{ipv4/ip_forward,ipv6/conf/all/forwarding}");
    await router.ip(
      "link add lan up type bridge mcast_snooping 0",
      ...[client, neighbour, far].map(cable),
      "link set client master lan up",
      "link set neighbour master lan up",
      "link set far up",
      ...assign("lan", addresses.router),
      ...assign("far", addresses.uplink),
      `neighbour add ${MARKER.address} lladdr ${MARKER.mac} dev lan`,
    );

    await Promise.all([
      client.ip(
        `link set ${INTERFACE} address ${CLIENT_MAC}`,
        ...attach([addresses.client], addresses.router),
      ),
      neighbour.ip(...attach([addresses.neighbour], addresses.router)),
      far.ip(...attach([addresses.far, api, node, secondNode, dns, web], addresses.uplink)),
      client.setNameServers(dns.v4),
    ]);
    await Promise.all([client, router, neighbour, far].map(awaitLinks));
  }
}

function cable(host: Host): string {
  return `link add name ${host.name} type veth peer name ${INTERFACE} netns ${host.pid}`;
}

function assign(device: string, address: Address, v4Length = 24): string[] {
  return [
    `address add ${address.v4}/${v4Length} broadcast + dev ${device}`,
    `address add ${address.v6}/64 dev ${device} nodad`,
  ];
}

function attach(own: Address[], gateway: Address, v4Length?: number): string[] {
  return [
    `link set ${INTERFACE} up`,
    ...own.flatMap((address) => assign(INTERFACE, address, v4Length)),
    `route add default via ${gateway.v4} metric 100`,
    `route add default via ${gateway.v6} metric 100`,
  ];
}

/** The kernel brings links up in the background; a usable link-local address is its last step. */
async function awaitLinks(host: Host): Promise<void> {
  interface Link {
    ifname: string;
    addr_info: { scope: string; tentative?: boolean }[];
  }
  const ready = (link: Link) =>
    link.ifname === "lo" ||
    (link.addr_info.some(({ scope }) => scope === "link") &&
      link.addr_info.every(({ tentative }) => !tentative));

  for (;;) {
    const links = JSON.parse(await host.run("ip", ["-json", "address"])) as Link[];
    if (links.every(ready)) return;
  }
}
