/**
 * The lab's VLESS node: REALITY on a TCP port, then the VLESS request, the Vision flow and
 * multiplexed UDP, with every destination reached from the node's own side of the lab. A hello
 * that does not open as REALITY is passed on, byte for byte, to an ordinary TLS site.
 */
import { createSocket, type Socket as UdpSocket } from "node:dgram";
import { once } from "node:events";
import {
  connect,
  createServer,
  isIP,
  isIPv6,
  type AddressInfo,
  type Server,
  type Socket,
} from "node:net";
import { x25519 } from "@noble/curves/ed25519.js";
import { readAddress, type Destination } from "./address.ts";
import { parseClientHello, type ClientHello } from "./hello.ts";
import { MuxReader, replyFrame, STATUS_END } from "./mux.ts";
import { openSessionId, shortIdBytes, temporaryIdentity } from "./reality.ts";
import { Reader, send } from "./stream.ts";
import { accept, exchangeKeys, type Connection } from "./tls13.ts";
import { Padder, TrafficState, Unpadder } from "./vision.ts";

export const FLOW_VISION = "xtls-rprx-vision";

const COMMAND_TCP = 1;
const COMMAND_UDP = 2;
const COMMAND_MUX = 3;
const CONTENT_HANDSHAKE = 22;

/** How the node can be told to misbehave towards clients whose hello opens. */
export type VLESSMisbehaviour =
  /** Sign the throwaway certificate with a key other than the authentication key. */
  | { kind: "wrong-hmac" }
  /** Spoil the handshake's signature. */
  | { kind: "bad-signature" }
  /** Hand the client to the ordinary site, whose certificate is a real one for the name. */
  | { kind: "real-certificate" }
  /** Read the hello and answer nothing while the connection lasts. */
  | { kind: "stall" }
  /** Close the connection once the hello has arrived. */
  | { kind: "drop" };

export interface VLESSNodeOptions {
  host: string;
  port: number;
  /** The ordinary TLS site that strangers are handed to. */
  fallback: Destination;
  /** The server names and short ids that a client may use. */
  serverNames: string[];
  shortIds: string[];
  /** Whether a VLESS user id may use the node: one that a login granted. */
  admits: (id: string) => boolean;
  /** Where the node really sends a connection or datagram meant for `destination`. */
  redirect?: (destination: Destination, network: "tcp" | "udp") => Destination;
  /** How far a client's clock may be off, in seconds; 120 by default. */
  skew?: number;
  /** Told of each complaint as it is made. */
  onComplaint?: (text: string) => void;
  /** Told each time a direction of a proxied stream switches to direct copying. */
  onDirect?: (direction: "uplink" | "downlink") => void;
  /** The node's own address, that its connections to destinations leave from. */
  localAddress?: string;
  /** The IPv4 address of a destination named by its host name. */
  resolve?: (name: string) => Promise<string>;
}

function uuidText(bytes: Buffer): string {
  const hex = bytes.toString("hex");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The flow named by the request's addons: field 1, a string. */
function flowOf(addons: Buffer): string {
  let at = 0;
  while (at < addons.length) {
    const key = addons[at++]!;
    if ((key & 7) !== 2) return "";
    const length = addons[at++] ?? 0;
    const value = addons.subarray(at, at + length);
    at += length;
    if (key >> 3 === 1) return value.toString("latin1");
  }
  return "";
}

/** Application data of an established connection, read in exact amounts. */
class Inner {
  #buffer = Buffer.alloc(0);
  constructor(readonly tls: Connection) {}

  async exactly(n: number): Promise<Buffer> {
    while (this.#buffer.length < n) {
      const more = await this.tls.read();
      if (!more) throw new Error("vless: the request ended early");
      this.#buffer = Buffer.concat([this.#buffer, more]);
    }
    const out = this.#buffer.subarray(0, n);
    this.#buffer = this.#buffer.subarray(n);
    return out;
  }

  /** What was read beyond the request. */
  rest(): Buffer {
    const out = this.#buffer;
    this.#buffer = Buffer.alloc(0);
    return out;
  }
}

export class VLESSNode implements AsyncDisposable {
  /** The node's REALITY key: the public half as clients are given it. */
  readonly publicKey: string;
  /** Breaches of the protocol by clients, which a test expects to stay empty. */
  readonly complaints: string[] = [];
  /** Counts of what the node did with each connection. */
  readonly counts = { opened: 0, strangers: 0, requests: 0, uplinkDirect: 0, downlinkDirect: 0 };
  misbehaviour: VLESSMisbehaviour | undefined;
  readonly #privateKey: Buffer;
  readonly #sockets = new Set<Socket | UdpSocket>();

  private constructor(
    readonly options: VLESSNodeOptions,
    readonly server: Server,
    privateKey: Buffer,
  ) {
    this.#privateKey = privateKey;
    this.publicKey = Buffer.from(x25519.getPublicKey(privateKey)).toString("base64url");
  }

  static async listen(options: VLESSNodeOptions): Promise<VLESSNode> {
    const server = createServer();
    const node = new VLESSNode(options, server, Buffer.from(x25519.utils.randomSecretKey()));
    server.on("connection", (socket) => node.#serve(socket));
    server.listen(options.port, options.host);
    await once(server, "listening");
    return node;
  }

  get port(): number {
    return (this.server.address() as AddressInfo).port;
  }

  async close(): Promise<void> {
    for (const socket of this.#sockets) {
      if ("destroy" in socket) socket.destroy();
      else socket.close();
    }
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  [Symbol.asyncDispose](): Promise<void> {
    return this.close();
  }

  #wentDirect(direction: "uplink" | "downlink"): void {
    this.counts[direction === "uplink" ? "uplinkDirect" : "downlinkDirect"]++;
    this.options.onDirect?.(direction);
  }

  #complain(text: string): void {
    this.complaints.push(text);
    this.options.onComplaint?.(text);
  }

  #track<T extends Socket | UdpSocket>(socket: T): T {
    this.#sockets.add(socket);
    socket.on("close", () => this.#sockets.delete(socket));
    return socket;
  }

  #serve(socket: Socket): void {
    this.#track(socket);
    socket.on("error", () => undefined);
    const reader = new Reader(socket);
    void this.#handle(socket, reader).catch((e) => {
      if (process.env["LAB_VLESS_DEBUG"]) console.error("vless node:", e);
      socket.destroy();
    });
  }

  async #handle(socket: Socket, reader: Reader): Promise<void> {
    const consumed: Buffer[] = [];
    let hello: ClientHello | undefined;
    try {
      hello = await this.#readHello(reader, consumed);
    } catch {
      hello = undefined;
    }
    const opened = hello && this.#open(hello);
    if (!hello || !opened) {
      this.counts.strangers++;
      return this.#passOn(socket, reader, consumed);
    }
    this.counts.opened++;
    const fault = this.misbehaviour?.kind;
    if (fault === "drop") return void socket.destroy();
    if (fault === "stall") return void (await once(socket, "close"));
    if (fault === "real-certificate") return this.#passOn(socket, reader, consumed);
    const exchange = exchangeKeys(hello);
    if (!exchange) return this.#passOn(socket, reader, consumed);
    const identity = temporaryIdentity(opened, { wrongHmac: fault === "wrong-hmac" });
    const tls = await accept(reader, socket, hello, exchange, identity, {
      spoilSignature: fault === "bad-signature",
    });
    await this.#request(socket, reader, tls);
  }

  /** The client's hello, however many records it takes; `consumed` keeps the bytes as read. */
  async #readHello(reader: Reader, consumed: Buffer[]): Promise<ClientHello> {
    let message = Buffer.alloc(0);
    for (;;) {
      const header = await reader.exactly(5);
      consumed.push(header);
      if (header[0] !== CONTENT_HANDSHAKE) throw new Error("not a handshake");
      const body = await reader.exactly(header.readUInt16BE(3));
      consumed.push(body);
      message = Buffer.concat([message, body]);
      if (message.length >= 4 && message.length >= 4 + message.readUIntBE(1, 3)) break;
    }
    return parseClientHello(message);
  }

  /** The authentication key, when the hello is a REALITY client's for this node. */
  #open(hello: ClientHello): Buffer | undefined {
    if (!hello.serverName || !this.options.serverNames.includes(hello.serverName)) return undefined;
    const opened = openSessionId(hello, this.#privateKey);
    if (!opened) return undefined;
    const skew = this.options.skew ?? 120;
    if (Math.abs(opened.time - Date.now() / 1000) > skew) return undefined;
    if (!this.options.shortIds.some((id) => shortIdBytes(id).equals(opened.shortId))) {
      return undefined;
    }
    return opened.authKey;
  }

  /** Hands the connection to the ordinary site, starting with the bytes already read. */
  async #passOn(socket: Socket, reader: Reader, consumed: Buffer[]): Promise<void> {
    const site = this.#track(connect(this.options.fallback.port, this.options.fallback.host));
    site.on("error", () => socket.destroy());
    socket.on("close", () => site.destroy());
    await once(site, "connect");
    await send(site, Buffer.concat(consumed));
    const back = (async () => {
      for await (const chunk of site) await send(socket, chunk as Buffer);
      socket.end();
    })();
    for (let data = await reader.some(); data; data = await reader.some()) await send(site, data);
    site.end();
    await back;
  }

  async #request(socket: Socket, reader: Reader, tls: Connection): Promise<void> {
    const inner = new Inner(tls);
    const head = await inner.exactly(18);
    if (head[0] !== 0) throw new Error(`vless: version ${head[0]}`);
    const id = head.subarray(1, 17);
    if (!this.options.admits(uuidText(id))) {
      this.#complain(`an unknown user ${uuidText(id)}`);
      return tls.close();
    }
    const flow = flowOf(await inner.exactly(head[17]!));
    const command = (await inner.exactly(1))[0]!;
    let destination: Destination | undefined;
    if (command !== COMMAND_MUX) {
      const port = (await inner.exactly(2)).readUInt16BE(0);
      const type = await inner.exactly(1);
      const sizes: Record<number, () => Promise<Buffer>> = {
        1: () => inner.exactly(4),
        2: async () => {
          const length = await inner.exactly(1);
          return Buffer.concat([length, await inner.exactly(length[0]!)]);
        },
        3: () => inner.exactly(16),
      };
      const read = sizes[type[0]!];
      if (!read) throw new Error(`vless: address type ${type[0]}`);
      destination = { host: readAddress(Buffer.concat([type, await read()]), 0).host, port };
    }
    this.counts.requests++;
    const vision = flow === FLOW_VISION;
    if (flow && !vision) this.#complain(`the flow ${flow}`);
    const state = new TrafficState();
    const up = vision ? new Unpadder(Buffer.from(id)) : undefined;
    const down = vision ? new Padder(Buffer.from(id), state, "downlink") : undefined;

    // The uplink as it comes: unpadded while Vision pads it, raw once the client went direct.
    const first = inner.rest();
    let upDirect = false;
    const wentDirect = (direction: "uplink" | "downlink") => this.#wentDirect(direction);
    const uplink = async function* (): AsyncGenerator<Buffer> {
      let data: Buffer | undefined = first.length ? first : await tls.read();
      while (data) {
        const plain = up ? up.push(data) : data;
        if (state.uplinkLeft > 0) {
          state.uplinkLeft--;
          state.inspect(plain);
        }
        if (plain.length) yield plain;
        if (up?.mode === "direct" && !upDirect) {
          upDirect = true;
          wentDirect("uplink");
        }
        data = upDirect ? await reader.some() : await tls.read();
      }
    };
    // The response header goes at once, alone: version 0 and no addons.
    await tls.write(Buffer.from([0, 0]));
    const downlink = async (data: Buffer): Promise<void> => {
      if (down?.direct) return send(socket, data);
      await tls.write(down ? down.write(data) : data);
      if (down?.direct) this.#wentDirect("downlink");
    };

    if (command === COMMAND_TCP && destination) {
      return this.#tcp(socket, destination, uplink(), downlink);
    }
    if (command === COMMAND_MUX && vision) return this.#mux(socket, uplink(), downlink);
    if (command === COMMAND_UDP && destination && !vision) {
      return this.#udp(socket, destination, uplink(), downlink);
    }
    this.#complain(`command ${command} with the flow "${flow}"`);
    return tls.close();
  }

  async #target(destination: Destination, network: "tcp" | "udp"): Promise<Destination> {
    if (isIPv6(destination.host)) this.#complain(`IPv6 over ${network} to ${destination.host}`);
    if (network === "udp" && destination.port === 443) {
      this.#complain(`UDP to port 443 of ${destination.host}`);
    }
    const redirected = this.options.redirect?.(destination, network) ?? destination;
    if (isIP(redirected.host) || !this.options.resolve) return redirected;
    return { host: await this.options.resolve(redirected.host), port: redirected.port };
  }

  async #tcp(
    socket: Socket,
    destination: Destination,
    uplink: AsyncGenerator<Buffer>,
    downlink: (data: Buffer) => Promise<void>,
  ): Promise<void> {
    const target = await this.#target(destination, "tcp");
    const localAddress = isIPv6(target.host) ? undefined : this.options.localAddress;
    const remote = this.#track(
      connect({ port: target.port, host: target.host, ...(localAddress ? { localAddress } : {}) }),
    );
    remote.on("error", () => socket.destroy());
    socket.on("close", () => remote.destroy());
    await once(remote, "connect");
    const back = (async () => {
      for await (const chunk of remote) await downlink(chunk as Buffer);
      socket.end();
    })();
    for await (const data of uplink) await send(remote, data);
    remote.end();
    await back;
  }

  async #mux(
    socket: Socket,
    uplink: AsyncGenerator<Buffer>,
    downlink: (data: Buffer) => Promise<void>,
  ): Promise<void> {
    const reader = new MuxReader();
    const sockets = new Map<string, UdpSocket>();
    // The node answers from the destination that the client named, whatever it redirected.
    const named = new Map<string, Destination>();
    let writes = Promise.resolve();
    const udp = (family: "udp4" | "udp6") => {
      let bound = sockets.get(family);
      if (bound) return bound;
      bound = this.#track(createSocket(family));
      if (family === "udp4" && this.options.localAddress) bound.bind(0, this.options.localAddress);
      bound.on("message", (data, from) => {
        const source = named.get(`${from.address}|${from.port}`) ?? {
          host: from.address,
          port: from.port,
        };
        writes = writes
          .then(() => downlink(replyFrame(source, data)))
          .catch(() => void socket.destroy());
      });
      bound.on("error", () => undefined);
      sockets.set(family, bound);
      return bound;
    };
    try {
      for await (const data of uplink) {
        for (const datagram of reader.push(data)) {
          if (datagram.status === STATUS_END) continue;
          if (!datagram.data || !datagram.destination) continue;
          const target = await this.#target(datagram.destination, "udp");
          named.set(`${target.host}|${target.port}`, datagram.destination);
          udp(isIPv6(target.host) ? "udp6" : "udp4").send(datagram.data, target.port, target.host);
        }
      }
    } finally {
      for (const bound of sockets.values()) bound.close();
      await writes;
      socket.end();
    }
  }

  async #udp(
    socket: Socket,
    destination: Destination,
    uplink: AsyncGenerator<Buffer>,
    downlink: (data: Buffer) => Promise<void>,
  ): Promise<void> {
    const target = await this.#target(destination, "udp");
    const bound = this.#track(createSocket(isIPv6(target.host) ? "udp6" : "udp4"));
    if (!isIPv6(target.host) && this.options.localAddress) bound.bind(0, this.options.localAddress);
    let writes = Promise.resolve();
    bound.on("message", (data) => {
      const length = Buffer.alloc(2);
      length.writeUInt16BE(data.length);
      writes = writes
        .then(() => downlink(Buffer.concat([length, data])))
        .catch(() => void socket.destroy());
    });
    let pending = Buffer.alloc(0);
    try {
      for await (const data of uplink) {
        pending = Buffer.concat([pending, data]);
        while (pending.length >= 2 && pending.length >= 2 + pending.readUInt16BE(0)) {
          const length = pending.readUInt16BE(0);
          bound.send(pending.subarray(2, 2 + length), target.port, target.host);
          pending = pending.subarray(2 + length);
        }
      }
    } finally {
      bound.close();
      await writes;
      socket.end();
    }
  }
}
