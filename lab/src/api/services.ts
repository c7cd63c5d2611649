/**
 * The account API with its nodes, set up as a client meets them: certificates from the lab's own
 * authority, a verification key pair, free, premium and beta servers, and the demo account.
 */
import { createPublicKey, generateKeyPairSync, randomBytes } from "node:crypto";
import type { IncomingMessage } from "node:http";
import { get } from "node:https";
import { Authority } from "../node/certificates.ts";
import { Node } from "../node/server.ts";
import { AccountApi, type NodeAddress, type ServerEntry } from "./server.ts";

export const API_NAME = "api.lab.example";
export const DEMO = { email: "demo@example.com", password: "brindlex-demo" } as const;

export interface ServicesOptions {
  /** The address that the account API listens on, and that clients dial; loopback by default. */
  host?: string;
  /** The addresses of the two nodes; the API's by default. */
  nodeHosts?: readonly [string, string];
  apiPort?: number;
  /** The verification key pair's private half as PEM; a new pair is made without it. */
  verificationKey?: string;
}

export class Services implements AsyncDisposable {
  private constructor(
    readonly authority: Authority,
    readonly api: AccountApi,
    /** The free and beta servers' node, and the premium servers' node. */
    readonly nodes: readonly [Node, Node],
    readonly host: string,
    readonly apiPort: number,
    /** PEM. */
    readonly verificationPublicKey: string,
    /** Where each node is reached, in the order of `nodes`. */
    readonly nodeAddresses: readonly NodeAddress[],
  ) {}

  static async start(options: ServicesOptions = {}): Promise<Services> {
    const host = options.host ?? "127.0.0.1";
    const secret = randomBytes(32).toString("hex");
    const authority = await Authority.create("Brindlex Lab CA");
    let privateKey = options.verificationKey;
    let publicKey: string;
    if (privateKey === undefined) {
      const pair = generateKeyPairSync("rsa", { modulusLength: 3072, publicExponent: 65537 });
      privateKey = pair.privateKey.export({ type: "pkcs8", format: "pem" }).toString();
      publicKey = pair.publicKey.export({ type: "pkcs1", format: "pem" }).toString();
    } else {
      publicKey = createPublicKey(privateKey).export({ type: "pkcs1", format: "pem" }).toString();
    }

    const names = ["node-1.lab.example", "node-2.lab.example"];
    const nodes: Node[] = [];
    const addresses: NodeAddress[] = [];
    for (const [i, name] of names.entries()) {
      const identity = await authority.issue({ names: [name] });
      const node = new Node({ identity, secret });
      const nodeHost = options.nodeHosts?.[i] ?? host;
      node.settings.endpoint = `${nodeHost.includes(":") ? `[${nodeHost}]` : nodeHost}:51820`;
      nodes.push(node);
      const port = await node.listen(0, nodeHost);
      node.authority = `${name}:${port}`;
      addresses.push({ name, host: nodeHost, port, fullChain: identity.cert + authority.cert });
    }

    const identity = await authority.issue({ names: [API_NAME, host] });
    const api = new AccountApi({
      identity,
      secret,
      verificationKey: privateKey,
      publicUrl: `https://${API_NAME}:${options.apiPort ?? 0}`,
      servers: serverList(addresses),
    });
    const apiPort = await api.listen(options.apiPort ?? 0, host);
    api.publicUrl = `https://${API_NAME}:${apiPort}`;
    api.authority = apiPort === 443 ? API_NAME : `${API_NAME}:${apiPort}`;
    api.addAccount(DEMO.email, DEMO.password, true);
    const pair = [nodes[0]!, nodes[1]!] as const;
    return new Services(authority, api, pair, host, apiPort, publicKey, addresses);
  }

  /** Opens a page of the API as a browser that trusts the lab would, and returns the status. */
  async visit(url: string): Promise<number> {
    const { host, hostname, port, pathname } = new URL(url);
    const response = await new Promise<IncomingMessage>((resolve, reject) => {
      const options = { host: this.host, port, path: pathname, servername: hostname };
      const headers = { host };
      get({ ...options, headers, ca: this.authority.cert }, resolve).on("error", reject);
    });
    response.resume();
    return response.statusCode ?? 0;
  }

  async [Symbol.asyncDispose](): Promise<void> {
    await this.close();
  }

  async close(): Promise<void> {
    await Promise.all([this.api.close(), ...this.nodes.map((node) => node.close())]);
  }
}

/** The servers of the list: each node serves all three protocols. */
export function serverList(nodes: NodeAddress[]): ServerEntry[] {
  const [free, premium] = nodes;
  const entries: ServerEntry[] = [
    {
      ...{ id: "de-1", nasIdentifier: "de-fra-001", titles: { en: "Frankfurt", de: "Frankfurt" } },
      ...{ premium: false, beta: false, country: "DE", city: "Frankfurt" },
      ...{ protocols: ["wireguard", "brindlewg", "vless"], defaultProtocol: "brindlewg" },
      node: free!,
    },
    {
      ...{ id: "nl-1", nasIdentifier: "nl-ams-001", titles: "Amsterdam", premium: true },
      ...{ beta: false, country: "NL", city: "Amsterdam" },
      ...{
        protocols: ["wireguard", "brindlewg", "vless", "openvpn"],
        defaultProtocol: "wireguard",
      },
      node: premium!,
    },
    {
      ...{ id: "fr-beta", nasIdentifier: "fr-par-b01", titles: {}, premium: false, beta: true },
      ...{ country: "FR", city: null, protocols: ["brindlewg"], defaultProtocol: "" },
      node: free!,
    },
  ];
  return entries;
}
