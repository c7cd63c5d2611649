import { once } from "node:events";
import { createServer, type AddressInfo, type Server } from "node:net";
import { createHash, randomBytes } from "node:crypto";
import { connect } from "node:tls";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { parseClientHello } from "./hello.ts";
import { temporaryIdentity } from "./reality.ts";
import { Reader } from "./stream.ts";
import {
  accept,
  exchangeKeys,
  expandLabel,
  hkdfExtract,
  readRecord,
  type AcceptOptions,
} from "./tls13.ts";

// The hand-written server against Node's own TLS client, which is OpenSSL's: every suite, data
// both ways in records of every size, and a signature that does not verify.
let server: Server;
let options: AcceptOptions = {};

beforeAll(async () => {
  server = createServer((socket) => {
    void (async () => {
      const reader = new Reader(socket);
      const { body } = await readRecord(reader);
      const hello = parseClientHello(body);
      const exchange = exchangeKeys(hello)!;
      const tls = await accept(
        reader,
        socket,
        hello,
        exchange,
        temporaryIdentity(randomBytes(32)),
        options,
      );
      for (let data = await tls.read(); data; data = await tls.read()) await tls.write(data);
      await tls.close();
    })().catch(() => socket.destroy());
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
});

afterAll(() => server.close());

function port(): number {
  return (server.address() as AddressInfo).port;
}

async function echo(cipher: string, payload: Buffer): Promise<{ cipher: string; back: Buffer }> {
  const socket = connect({
    host: "127.0.0.1",
    port: port(),
    servername: "lab.example",
    rejectUnauthorized: false,
    minVersion: "TLSv1.3",
    ciphers: cipher,
    ecdhCurve: "X25519",
  });
  await once(socket, "secureConnect");
  const chunks: Buffer[] = [];
  let length = 0;
  const done = new Promise<void>((resolve, reject) => {
    socket.on("data", (chunk: Buffer) => {
      chunks.push(chunk);
      length += chunk.length;
      if (length >= payload.length) resolve();
    });
    socket.on("error", reject);
    socket.on("close", () => resolve());
  });
  socket.write(payload);
  await done;
  const name = socket.getCipher().standardName;
  socket.destroy();
  return { cipher: name, back: Buffer.concat(chunks) };
}

describe("the TLS 1.3 server", () => {
  it.each(["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"])(
    "completes a handshake with %s and carries data both ways",
    async (suite) => {
      options = {};
      const payload = randomBytes(200_000);
      const { cipher, back } = await echo(suite, payload);
      expect(cipher).toBe(suite);
      expect(back.equals(payload)).toBe(true);
    },
  );

  it("is refused when its CertificateVerify does not verify", async () => {
    options = { spoilSignature: true };
    await expect(echo("TLS_AES_128_GCM_SHA256", Buffer.from("x"))).rejects.toThrow();
    options = {};
  });
});

describe("the key schedule", () => {
  it("derives the early and derived secrets of a handshake without a PSK (RFC 8448)", () => {
    const early = hkdfExtract("sha256", Buffer.alloc(0), Buffer.alloc(32));
    expect(early.toString("hex")).toBe(
      "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a",
    );
    const derived = expandLabel("sha256", early, "derived", createHash("sha256").digest(), 32);
    expect(derived.toString("hex")).toBe(
      "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba",
    );
  });
});
