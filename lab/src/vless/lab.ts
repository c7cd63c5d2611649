/** The VLESS side of the lab's far host: each node's REALITY port and the site it hides behind. */
import { createCipheriv, createHash } from "node:crypto";
import { createSocket } from "node:dgram";
import { Resolver } from "node:dns/promises";
import { once } from "node:events";
import { createServer } from "node:https";
import { createServer as createTcpServer } from "node:net";
import type { KeyAndCertificate } from "../node/certificates.ts";
import type { Node } from "../node/server.ts";
import type { Destination } from "./address.ts";
import { VLESSNode } from "./node.ts";

/** The ordinary TLS site whose name the nodes' REALITY clients use, and that strangers reach. */
export const SITE_NAME = "lab.example";

/** The hosts that the lab's build of the service proves a VLESS connection on (settings.cmake). */
export const PROBE_NAMES = ["check.lab.example", "check2.lab.example"] as const;

export const VLESS_PORT = 443;

export interface VLESSLabOptions {
  site: Destination;
  /** Where the nodes send every name query, whichever server the client asked. */
  dns: Destination;
  complain: (node: number, text: string) => void;
  /** Told each time a direction of a proxied stream goes direct. */
  direct: (node: number, direction: "uplink" | "downlink") => void;
}

/**
 * Starts a VLESS port on each node's address, admitting the user ids of the node's own sessions,
 * and has each node's logins hand out that port and its key.
 */
export async function startVLESS(
  nodes: readonly Node[],
  hosts: readonly { v4: string }[],
  options: VLESSLabOptions,
): Promise<VLESSNode[]> {
  const started: VLESSNode[] = [];
  const resolver = new Resolver();
  resolver.setServers([`${options.dns.host}:${options.dns.port}`]);
  const resolve = async (name: string) => {
    const [address] = await resolver.resolve4(name);
    if (!address) throw new Error(`no address for ${name}`);
    return address;
  };
  for (const [index, node] of nodes.entries()) {
    const host = hosts[index]!.v4;
    const vless = await VLESSNode.listen({
      host,
      port: VLESS_PORT,
      fallback: options.site,
      serverNames: [node.settings.vless.serverName],
      shortIds: [node.settings.vless.shortId],
      admits: (id) => node.admitsVLESS(id),
      redirect: (destination) => (destination.port === 53 ? options.dns : destination),
      onComplaint: (text) => options.complain(index, text),
      onDirect: (direction) => options.direct(index, direction),
      localAddress: host,
      resolve,
    });
    Object.assign(node.settings.vless, {
      address: host,
      port: VLESS_PORT,
      publicKey: vless.publicKey,
    });
    started.push(vless);
  }
  return started;
}

/** `length` bytes that anyone can make again from `seed`: a keystream of AES in counter mode. */
export function seededBytes(seed: string, length: number): Buffer {
  const key = createHash("sha256").update(seed).digest().subarray(0, 16);
  return createCipheriv("aes-128-ctr", key, Buffer.alloc(16)).update(Buffer.alloc(length));
}

/**
 * Serves over HTTPS on port 443 of `address`: a page at /, `n` seeded bytes at /bytes?n=N&seed=S,
 * and at /sum the SHA-256 of what is posted. Resolves with a function that stops it.
 */
export async function serveSite(
  address: string,
  identity: KeyAndCertificate,
): Promise<() => Promise<void>> {
  const server = createServer(identity, (request, response) => {
    const url = new URL(request.url ?? "/", "https://site");
    if (url.pathname === "/bytes") {
      const length = Math.min(Number(url.searchParams.get("n") ?? 0), 1 << 28);
      response.writeHead(200, { "content-type": "application/octet-stream" });
      response.end(seededBytes(url.searchParams.get("seed") ?? "", length));
      return;
    }
    if (url.pathname === "/sum") {
      const hash = createHash("sha256");
      request.on("data", (chunk: Buffer) => hash.update(chunk));
      request.on("end", () => response.end(`${hash.digest("hex")}\n`));
      return;
    }
    response.writeHead(200, { "content-type": "text/html" });
    response.end("<!doctype html><title>Lab</title><p>An ordinary site.</p>\n");
  });
  server.listen(443, address);
  await once(server, "listening");
  return () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    });
}

/** What the TCP echo says first, before the client has sent a byte. */
export const ECHO_GREETING = "lab echo\n";

/**
 * Echoes UDP datagrams and TCP streams on `port` of `address`, the TCP ones after a greeting of its
 * own; resolves with a function that stops both.
 */
export async function serveEcho(address: string, port = 7): Promise<() => Promise<void>> {
  const socket = createSocket("udp4");
  socket.on("message", (data, from) => socket.send(data, from.port, from.address));
  socket.bind(port, address);
  const streams = createTcpServer((stream) => {
    stream.on("error", () => undefined);
    stream.write(ECHO_GREETING);
    stream.pipe(stream);
  });
  streams.listen(port, address);
  await Promise.all([once(socket, "listening"), once(streams, "listening")]);
  return async () => {
    await new Promise<void>((resolve) => socket.close(() => resolve()));
    await new Promise<void>((resolve) => streams.close(() => resolve()));
  };
}
