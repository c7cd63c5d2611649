/**
 * A VPN node's session API: logins for the three protocols, with the node's half of the
 * post-quantum exchange, keepalives and logouts. It checks what the client sends and keeps the
 * preshared keys it agreed, so that a test can compare them with the client's.
 */
import { generateKeyPairSync, randomBytes, randomUUID } from "node:crypto";
import { ml_kem1024 } from "@noble/post-quantum/ml-kem.js";
import type { KeyAndCertificate } from "./certificates.ts";
import { accepts } from "./otp.ts";
import { HttpError, Service, type Received } from "./service.ts";

export type Protocol = "wireguard" | "brindlewg" | "vless";
export const PROTOCOLS: readonly Protocol[] = ["wireguard", "brindlewg", "vless"];

/** Where each protocol's logins go. The VLESS one ends in "/", as some nodes' do. */
export const SESSION_PATHS: Record<Protocol, string> = {
  wireguard: "/wireguard/session",
  brindlewg: "/brindlewg/session",
  vless: "/vless/session/",
};

const KEM = "ML-KEM-1024";
const ENCAPSULATION_KEY_SIZE = 1568;

/** What the node puts in its answers; a test may change any of it between logins. */
export interface NodeSettings {
  address: string;
  dns: string[];
  mtu: number;
  /** Where tunnel datagrams go, as host:port. */
  endpoint: string;
  /** Where shaped datagrams go, when the node has a device of their own for them. */
  shapedEndpoint?: string;
  allowedIps: string[];
  persistentKeepalive: number;
  sessionSeconds: number;
  shaping: Record<string, number | string>;
  /** Refuse post-quantum offers with HTTP 400, as an older node does. */
  refusePostQuantum: boolean;
  /** Forget the preshared keys between logins, as a restarted node does. */
  forgetPostQuantum: boolean;
  /** The outbound that a VLESS login hands out, less the user id. */
  vless: VLESSOutbound;
  vlessKeepaliveSeconds: number;
}

/** Where and how a VLESS client reaches the node's REALITY port. */
export interface VLESSOutbound {
  address: string;
  port: number;
  flow: string;
  encryption: string;
  network: string;
  security: string;
  serverName: string;
  /** The REALITY key: 43 characters of unpadded URL-safe Base64. */
  publicKey: string;
  shortId: string;
  fingerprint: string;
  spiderX: string;
}

interface Session {
  token: string;
  username: string;
  protocol: Protocol;
  publicKey?: string;
  /** The user id of a VLESS session. */
  vlessId?: string;
}

/** What a login grants the client, told to whoever runs the node's data plane. */
export interface Grant {
  protocol: "wireguard" | "brindlewg";
  /** The client's tunnel key, in Base64. */
  publicKey: string;
  /** In Base64, when the login agreed one. */
  presharedKey?: string;
  /** The client's addresses in CIDR form. */
  addresses: string[];
  /** The brindlewg shaping that the node handed out. */
  shaping?: Record<string, number | string>;
}

export interface NodeOptions {
  identity: KeyAndCertificate;
  /** Shared with the account API, which grants the one-time passwords. */
  secret: string;
  settings?: Partial<NodeSettings>;
}

function isKey(text: unknown): text is string {
  return typeof text === "string" && /^[A-Za-z0-9+/]{43}=$/.test(text);
}

function refuse(status: number, error: string, message: string): never {
  throw new HttpError(status, { error, message });
}

export class Node extends Service {
  settings: NodeSettings;
  /** The node's tunnel key pair: the private half raw, the public one in Base64. */
  readonly privateKey: Buffer;
  readonly publicKey: string;
  /** Preshared keys by tunnel public key, in Base64. */
  readonly presharedKeys = new Map<string, string>();
  readonly sessions = new Map<string, Session>();
  readonly #keyOwners = new Map<string, string>();
  readonly #secret: string;

  constructor(options: NodeOptions) {
    super(options.identity);
    this.#secret = options.secret;
    const { publicKey, privateKey } = generateKeyPairSync("x25519");
    this.privateKey = privateKey.export({ format: "der", type: "pkcs8" }).subarray(-32);
    this.publicKey = publicKey
      .export({ format: "der", type: "spki" })
      .subarray(-32)
      .toString("base64");
    this.settings = {
      address: "10.64.0.2/32, fd00:64::2/128",
      dns: ["10.64.0.1", "fd00:64::1"],
      mtu: 1420,
      endpoint: "127.0.0.1:51820",
      allowedIps: ["0.0.0.0/0", "::/0"],
      persistentKeepalive: 25,
      sessionSeconds: 3600,
      shaping: {
        ...{ jc: 4, jmin: 40, jmax: 70, s1: 15, s2: 18, s3: 20, s4: 16 },
        ...{ h1: "1020325451", h2: "3288052141-3288052200", h3: "1766607858", h4: "2528465083" },
        ...{ headerKey: randomBytes(32).toString("hex"), contentPadMin: 0, contentPadMax: 16 },
      },
      refusePostQuantum: false,
      forgetPostQuantum: false,
      vless: {
        ...{ address: "127.0.0.1", port: 443, flow: "xtls-rprx-vision", encryption: "none" },
        ...{ network: "tcp", security: "reality", serverName: "lab.example", publicKey: "" },
        ...{ shortId: "0123abcd", fingerprint: "chrome", spiderX: "/" },
      },
      vlessKeepaliveSeconds: 60,
      ...options.settings,
    };
  }

  /** Whether a session of the node holds this VLESS user id. */
  admitsVLESS(id: string): boolean {
    return [...this.sessions.values()].some((session) => session.vlessId === id);
  }

  /** Ends every session at the node's side, as when they run out. */
  expireSessions(): void {
    const ended = [...this.sessions.values()];
    this.sessions.clear();
    for (const session of ended) this.#ended(session);
  }

  /** Emits "revoke" with the tunnel key of a session that is gone, unless another still holds it. */
  #ended(session: Session): void {
    const { publicKey } = session;
    if (publicKey === undefined) return;
    if ([...this.sessions.values()].some((other) => other.publicKey === publicKey)) return;
    this.emit("revoke", publicKey);
  }

  protected override successStatus(): number {
    return 200;
  }

  protected override handle(request: Received): unknown {
    this.#checkHeaders(request);
    for (const protocol of PROTOCOLS) {
      const path = SESSION_PATHS[protocol];
      const bare = path.replace(/\/+$/, "");
      if (request.method === "POST" && request.path === path) return this.#login(protocol, request);
      if (request.method === "POST" && request.path === `${bare}/keepalive`) {
        this.#sessionOf(request);
        return {};
      }
      if (request.method === "DELETE" && request.path === path) {
        const session = this.#sessionOf(request);
        this.sessions.delete(session.token);
        this.#ended(session);
        return {};
      }
    }
    return refuse(404, "not_found", "no such path");
  }

  #checkHeaders(request: Received): void {
    const { headers } = request;
    if (headers["accept"] !== "application/json") this.complain(`Accept: ${headers["accept"]}`);
    if (headers["user-agent"] !== "Brindlex-Desktop") {
      this.complain(`User-Agent: ${headers["user-agent"]}`);
    }
    const hasBody = request.rawBody !== "";
    if (hasBody !== (headers["content-type"] === "application/json")) {
      this.complain(`Content-Type: ${headers["content-type"]} with a body of ${request.rawBody}`);
    }
  }

  #sessionOf(request: Received): Session {
    const token = /^Bearer (.+)$/.exec(request.headers["authorization"] ?? "")?.[1];
    const session = token === undefined ? undefined : this.sessions.get(token);
    if (!session) return refuse(401, "unknown_session", "no such session");
    return session;
  }

  #login(protocol: Protocol, request: Received): unknown {
    const body = (request.body ?? {}) as Record<string, unknown>;
    const { username, password } = body;
    if (typeof username !== "string" || typeof password !== "string") {
      return refuse(400, "bad_request", "username and password are required");
    }
    if (!accepts(this.#secret, username, password)) {
      return refuse(401, "invalid_otp", "the one-time password is not valid");
    }
    const token = randomBytes(24).toString("base64url");
    const expiresAt = new Date(Date.now() + this.settings.sessionSeconds * 1000).toISOString();
    const common = { sessionId: randomUUID(), sessionToken: token, expiresAt };

    if (protocol === "vless") {
      if (typeof body["id"] !== "string" || !/^[0-9a-f-]{36}$/.test(body["id"])) {
        return refuse(400, "bad_request", "id must be a UUID");
      }
      this.sessions.set(token, { token, username, protocol, vlessId: body["id"] });
      this.emit("vless-login", body["id"]);
      return {
        ...common,
        vless: { ...this.settings.vless, id: body["id"] },
        keepaliveSeconds: this.settings.vlessKeepaliveSeconds,
      };
    }

    const publicKey = body["publicKey"];
    if (!isKey(publicKey)) return refuse(400, "bad_request", "publicKey must be a key");
    const owner = this.#keyOwners.get(publicKey);
    if (owner !== undefined && owner !== username) {
      return refuse(409, "key_in_use", "the key belongs to another account");
    }
    const pq = body["pq"] === undefined ? undefined : this.#encapsulate(body["pq"], publicKey);
    if (this.settings.forgetPostQuantum && pq === undefined) this.presharedKeys.delete(publicKey);
    this.#keyOwners.set(publicKey, username);
    this.sessions.set(token, { token, username, protocol, publicKey });

    const s = this.settings;
    const presharedKey = this.presharedKeys.get(publicKey);
    const grant: Grant = {
      protocol,
      publicKey,
      ...(presharedKey === undefined ? {} : { presharedKey }),
      addresses: s.address.split(",").map((address) => address.trim()),
      ...(protocol === "brindlewg" ? { shaping: s.shaping } : {}),
    };
    this.emit("grant", grant);
    return {
      ...common,
      interface: { address: s.address, dns: s.dns, mtu: s.mtu },
      peer: {
        publicKey: this.publicKey,
        endpoint: protocol === "brindlewg" ? (s.shapedEndpoint ?? s.endpoint) : s.endpoint,
        endpointPort: 0,
        allowedIps: s.allowedIps,
        persistentKeepalive: s.persistentKeepalive,
      },
      ...(protocol === "brindlewg" ? { brindlewg: s.shaping } : {}),
      ...(pq ? { pq } : {}),
      postQuantum: this.presharedKeys.has(publicKey),
    };
  }

  #encapsulate(offer: unknown, publicKey: string): { kem: string; ciphertext: string } {
    const { kem, encapsulationKey } = (offer ?? {}) as Record<string, unknown>;
    if (this.settings.refusePostQuantum) refuse(400, "pq_unsupported", "no post-quantum here");
    if (kem !== KEM || typeof encapsulationKey !== "string") {
      return refuse(400, "pq_unsupported", `only ${KEM}`);
    }
    const key = Buffer.from(encapsulationKey, "base64");
    if (key.length !== ENCAPSULATION_KEY_SIZE || key.toString("base64") !== encapsulationKey) {
      return refuse(400, "bad_request", "encapsulationKey is not an ML-KEM-1024 key");
    }
    const { cipherText, sharedSecret } = ml_kem1024.encapsulate(key);
    this.presharedKeys.set(publicKey, Buffer.from(sharedSecret).toString("base64"));
    return { kem: KEM, ciphertext: Buffer.from(cipherText).toString("base64") };
  }
}
