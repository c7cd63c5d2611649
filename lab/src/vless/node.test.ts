import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { AddressInfo } from "node:net";
import { createServer, type Server } from "node:tls";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Authority } from "../node/certificates.ts";
import { VLESSNode } from "./node.ts";

// A stranger's connection, made by the openssl program, must reach the ordinary site whole: its
// certificate, checked against the lab's authority, and the bytes of both directions.
let site: Server;
let node: VLESSNode;
let folder: string;

beforeAll(async () => {
  const authority = await Authority.create("Lab Test CA");
  const identity = await authority.issue({ names: ["lab.example"] });
  folder = await mkdtemp(join(tmpdir(), "vless-node-"));
  await writeFile(join(folder, "ca.pem"), authority.cert);
  site = createServer({ key: identity.key, cert: identity.cert }, (socket) => {
    socket.on("data", (data: Buffer) => socket.end(`site heard ${data.toString().trim()}\n`));
  });
  site.listen(0, "127.0.0.1");
  await once(site, "listening");
  node = await VLESSNode.listen({
    host: "127.0.0.1",
    port: 0,
    fallback: { host: "127.0.0.1", port: (site.address() as AddressInfo).port },
    serverNames: ["lab.example"],
    shortIds: ["0123abcd"],
    admits: () => true,
  });
});

afterAll(async () => {
  await node.close();
  site.close();
  await rm(folder, { recursive: true, force: true });
});

function sClient(args: string[]): Promise<string> {
  const child = spawn("openssl", [
    ...["s_client", "-connect", `127.0.0.1:${node.port}`, "-CAfile", join(folder, "ca.pem")],
    ...["-verify_return_error", "-ign_eof", ...args],
  ]);
  let out = "";
  child.stdout.on("data", (data: Buffer) => (out += data.toString()));
  child.stderr.on("data", (data: Buffer) => (out += data.toString()));
  child.stdin.end("ping\n");
  return once(child, "close").then(() => out);
}

describe("the VLESS node", () => {
  it.each([
    { name: "the node's server name", args: ["-servername", "lab.example", "-tls1_3"] },
    { name: "TLS 1.2", args: ["-servername", "lab.example", "-tls1_2"] },
    { name: "no server name", args: ["-noservername", "-verify_hostname", "lab.example"] },
  ])("passes a stranger with $name on to the ordinary site", async ({ args }) => {
    const strangers = node.counts.strangers;
    const out = await sClient(args);
    expect(out).toContain("Verify return code: 0 (ok)");
    expect(out).toContain("subject=CN = lab.example");
    expect(out).toContain("site heard ping");
    expect(node.counts.strangers).toBe(strangers + 1);
    expect(node.counts.opened).toBe(0);
  });
});
