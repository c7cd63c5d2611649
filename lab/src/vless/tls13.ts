/**
 * The server side of TLS 1.3 (RFC 8446), written out by hand because a REALITY node must choose
 * the certificate after reading the client's hello and must step out of the record layer when
 * the flow asks for direct copying. One full handshake, no resumption, no client certificates.
 */
import {
  createCipheriv,
  createDecipheriv,
  createHash,
  createHmac,
  randomBytes,
  type CipherGCMTypes,
} from "node:crypto";
import type { Socket } from "node:net";
import { x25519 } from "@noble/curves/ed25519.js";
import { ml_kem768 } from "@noble/post-quantum/ml-kem.js";
import {
  EXT_KEY_SHARE,
  EXT_SUPPORTED_VERSIONS,
  GROUP_X25519,
  GROUP_X25519_MLKEM768,
  type ClientHello,
} from "./hello.ts";
import { send, type Reader } from "./stream.ts";

export const CONTENT_CCS = 20;
export const CONTENT_ALERT = 21;
export const CONTENT_HANDSHAKE = 22;
export const CONTENT_APPLICATION = 23;

const MAX_PLAINTEXT = 1 << 14;
const SIGNATURE_ED25519 = 0x0807;

export interface Suite {
  id: number;
  hash: "sha256" | "sha384";
  cipher: "aes-128-gcm" | "aes-256-gcm" | "chacha20-poly1305";
  keyLength: number;
}

export const SUITES: readonly Suite[] = [
  { id: 0x1301, hash: "sha256", cipher: "aes-128-gcm", keyLength: 16 },
  { id: 0x1302, hash: "sha384", cipher: "aes-256-gcm", keyLength: 32 },
  { id: 0x1303, hash: "sha256", cipher: "chacha20-poly1305", keyLength: 32 },
];

function hashLength(hash: Suite["hash"]): number {
  return hash === "sha256" ? 32 : 48;
}

export function hkdfExtract(hash: Suite["hash"], salt: Buffer, ikm: Buffer): Buffer {
  return createHmac(hash, salt.length ? salt : Buffer.alloc(hashLength(hash)))
    .update(ikm)
    .digest();
}

export function hkdfExpand(hash: Suite["hash"], prk: Buffer, info: Buffer, length: number): Buffer {
  const blocks: Buffer[] = [];
  let previous = Buffer.alloc(0);
  for (let i = 1; Buffer.concat(blocks).length < length; i++) {
    previous = createHmac(hash, prk)
      .update(Buffer.concat([previous, info, Buffer.from([i])]))
      .digest();
    blocks.push(previous);
  }
  return Buffer.concat(blocks).subarray(0, length);
}

export function expandLabel(
  hash: Suite["hash"],
  secret: Buffer,
  label: string,
  context: Buffer,
  length: number,
): Buffer {
  const name = Buffer.from(`tls13 ${label}`, "latin1");
  const info = Buffer.concat([
    u16(length),
    Buffer.from([name.length]),
    name,
    Buffer.from([context.length]),
    context,
  ]);
  return hkdfExpand(hash, secret, info, length);
}

function u16(value: number): Buffer {
  const out = Buffer.alloc(2);
  out.writeUInt16BE(value);
  return out;
}

function u24(value: number): Buffer {
  const out = Buffer.alloc(3);
  out.writeUIntBE(value, 0, 3);
  return out;
}

function vector16(data: Buffer): Buffer {
  return Buffer.concat([u16(data.length), data]);
}

function handshake(type: number, body: Buffer): Buffer {
  return Buffer.concat([Buffer.from([type]), u24(body.length), body]);
}

/** One direction's record protection: a key, an IV and the count of records. */
export class Protection {
  #sequence = 0n;
  readonly key: Buffer;
  readonly iv: Buffer;

  constructor(
    readonly suite: Suite,
    readonly secret: Buffer,
  ) {
    this.key = expandLabel(suite.hash, secret, "key", Buffer.alloc(0), suite.keyLength);
    this.iv = expandLabel(suite.hash, secret, "iv", Buffer.alloc(0), 12);
  }

  /** The protection of the next generation of this secret, after a KeyUpdate. */
  next(): Protection {
    const { hash } = this.suite;
    const secret = expandLabel(hash, this.secret, "traffic upd", Buffer.alloc(0), hashLength(hash));
    return new Protection(this.suite, secret);
  }

  #nonce(): Buffer {
    const nonce = Buffer.from(this.iv);
    const sequence = Buffer.alloc(8);
    sequence.writeBigUInt64BE(this.#sequence++);
    for (let i = 0; i < 8; i++) nonce[4 + i]! ^= sequence[i]!;
    return nonce;
  }

  /** A whole TLSCiphertext record holding `content` of `type`. */
  seal(type: number, content: Buffer): Buffer {
    const length = content.length + 1 + 16;
    const header = Buffer.from([CONTENT_APPLICATION, 3, 3, length >> 8, length & 0xff]);
    const cipher = createCipheriv(this.suite.cipher as CipherGCMTypes, this.key, this.#nonce(), {
      authTagLength: 16,
    });
    cipher.setAAD(header);
    const body = Buffer.concat([
      cipher.update(Buffer.concat([content, Buffer.from([type])])),
      cipher.final(),
      cipher.getAuthTag(),
    ]);
    return Buffer.concat([header, body]);
  }

  /** The inner type and content of a record; throws when it does not authenticate. */
  open(header: Buffer, body: Buffer): { type: number; content: Buffer } {
    if (body.length < 17) throw new Error("tls: a record too short");
    const decipher = createDecipheriv(
      this.suite.cipher as CipherGCMTypes,
      this.key,
      this.#nonce(),
      {
        authTagLength: 16,
      },
    );
    decipher.setAAD(header);
    decipher.setAuthTag(body.subarray(body.length - 16));
    const inner = Buffer.concat([
      decipher.update(body.subarray(0, body.length - 16)),
      decipher.final(),
    ]);
    let end = inner.length;
    while (end > 0 && inner[end - 1] === 0) end--;
    if (end === 0) throw new Error("tls: a record with no type");
    return { type: inner[end - 1]!, content: inner.subarray(0, end - 1) };
  }
}

/** The server's half of the key exchange for the group that it picks from the client's shares. */
export interface KeyExchange {
  group: number;
  share: Buffer;
  secret: Buffer;
}

export function exchangeKeys(hello: ClientHello): KeyExchange | undefined {
  const hybrid = hello.keyShares.get(GROUP_X25519_MLKEM768);
  if (hybrid && hybrid.length === 1184 + 32) {
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(hybrid.subarray(0, 1184));
    const ours = x25519.utils.randomSecretKey();
    const classic = x25519.getSharedSecret(ours, hybrid.subarray(1184));
    return {
      group: GROUP_X25519_MLKEM768,
      share: Buffer.concat([cipherText, x25519.getPublicKey(ours)]),
      secret: Buffer.concat([sharedSecret, classic]),
    };
  }
  const classic = hello.keyShares.get(GROUP_X25519);
  if (classic && classic.length === 32) {
    const ours = x25519.utils.randomSecretKey();
    return {
      group: GROUP_X25519,
      share: Buffer.from(x25519.getPublicKey(ours)),
      secret: Buffer.from(x25519.getSharedSecret(ours, classic)),
    };
  }
  return undefined;
}

/** What the server proves itself with: one certificate and a signer for its Ed25519 key. */
export interface Identity {
  certificate: Buffer;
  sign(message: Buffer): Buffer;
}

export interface AcceptOptions {
  /** Spoil the CertificateVerify signature, as a node that does not hold the key would. */
  spoilSignature?: boolean;
}

/** Reads one record as it comes off the wire. */
export async function readRecord(reader: Reader): Promise<{ header: Buffer; body: Buffer }> {
  const header = await reader.exactly(5);
  const length = header.readUInt16BE(3);
  if (length > MAX_PLAINTEXT + 256) throw new Error("tls: a record too long");
  return { header, body: await reader.exactly(length) };
}

/** An established TLS 1.3 connection, server side. */
export class Connection {
  #closed = false;

  constructor(
    readonly reader: Reader,
    readonly socket: Socket,
    readonly suite: Suite,
    private incoming: Protection,
    private outgoing: Protection,
  ) {}

  /** The next application data; undefined once the client has closed. */
  async read(): Promise<Buffer | undefined> {
    for (;;) {
      if (this.#closed) return undefined;
      let record: { header: Buffer; body: Buffer };
      try {
        record = await readRecord(this.reader);
      } catch {
        return undefined;
      }
      if (record.header[0] === CONTENT_CCS) continue;
      if (record.header[0] !== CONTENT_APPLICATION) throw new Error("tls: a plaintext record");
      const { type, content } = this.incoming.open(record.header, record.body);
      if (type === CONTENT_APPLICATION) {
        if (content.length) return content;
        continue;
      }
      if (type === CONTENT_ALERT) {
        this.#closed = true;
        return undefined;
      }
      if (type === CONTENT_HANDSHAKE) {
        await this.#postHandshake(content);
        continue;
      }
      throw new Error(`tls: a record of type ${type}`);
    }
  }

  async write(data: Buffer): Promise<void> {
    for (let at = 0; at < data.length; at += MAX_PLAINTEXT) {
      const piece = data.subarray(at, at + MAX_PLAINTEXT);
      await send(this.socket, this.outgoing.seal(CONTENT_APPLICATION, piece));
    }
  }

  async close(): Promise<void> {
    if (!this.socket.destroyed) {
      this.socket.write(this.outgoing.seal(CONTENT_ALERT, Buffer.from([1, 0])));
      this.socket.end();
    }
  }

  async #postHandshake(content: Buffer): Promise<void> {
    for (let at = 0; at + 4 <= content.length;) {
      const type = content[at]!;
      const length = content.readUIntBE(at + 1, 3);
      const body = content.subarray(at + 4, at + 4 + length);
      at += 4 + length;
      if (type !== 24 || body.length !== 1) throw new Error(`tls: a handshake message ${type}`);
      this.incoming = this.incoming.next();
      if (body[0] === 1) {
        await send(
          this.socket,
          this.outgoing.seal(CONTENT_HANDSHAKE, handshake(24, Buffer.from([0]))),
        );
        this.outgoing = this.outgoing.next();
      }
    }
  }
}

/**
 * Runs the server's side of the handshake after `hello`, with the key exchange already made, and
 * returns the established connection. Throws when the client does not finish it.
 */
export async function accept(
  reader: Reader,
  socket: Socket,
  hello: ClientHello,
  exchange: KeyExchange,
  identity: Identity,
  options: AcceptOptions = {},
): Promise<Connection> {
  const suite = SUITES.find((s) => hello.cipherSuites.includes(s.id));
  if (!suite || !hello.tls13) throw new Error("tls: no TLS 1.3 suite in common");
  const { hash } = suite;
  const length = hashLength(hash);
  const transcript = createHash(hash);
  const add = (message: Buffer) => transcript.update(message);
  const digest = () => transcript.copy().digest();

  const serverHello = handshake(
    2,
    Buffer.concat([
      Buffer.from([3, 3]),
      randomBytes(32),
      Buffer.from([hello.sessionId.length]),
      hello.sessionId,
      u16(suite.id),
      Buffer.from([0]),
      vector16(
        Buffer.concat([
          u16(EXT_SUPPORTED_VERSIONS),
          vector16(u16(0x0304)),
          u16(EXT_KEY_SHARE),
          vector16(Buffer.concat([u16(exchange.group), vector16(exchange.share)])),
        ]),
      ),
    ]),
  );
  add(hello.raw);
  add(serverHello);

  const zeros = Buffer.alloc(length);
  const early = hkdfExtract(hash, Buffer.alloc(0), zeros);
  const empty = createHash(hash).digest();
  const handshakeSecret = hkdfExtract(
    hash,
    expandLabel(hash, early, "derived", empty, length),
    exchange.secret,
  );
  const clientHandshake = expandLabel(hash, handshakeSecret, "c hs traffic", digest(), length);
  const serverHandshake = expandLabel(hash, handshakeSecret, "s hs traffic", digest(), length);
  const master = hkdfExtract(
    hash,
    expandLabel(hash, handshakeSecret, "derived", empty, length),
    zeros,
  );

  const out = new Protection(suite, serverHandshake);
  const flight: Buffer[] = [];
  const protect = (message: Buffer) => {
    add(message);
    flight.push(message);
  };
  protect(handshake(8, vector16(Buffer.alloc(0))));
  protect(
    handshake(
      11,
      Buffer.concat([
        Buffer.from([0]),
        (() => {
          const entry = Buffer.concat([
            u24(identity.certificate.length),
            identity.certificate,
            u16(0),
          ]);
          return Buffer.concat([u24(entry.length), entry]);
        })(),
      ]),
    ),
  );
  const signed = Buffer.concat([
    Buffer.alloc(64, 0x20),
    Buffer.from("TLS 1.3, server CertificateVerify\0", "latin1"),
    digest(),
  ]);
  const signature = identity.sign(signed);
  if (options.spoilSignature) signature[0]! ^= 0xff;
  protect(handshake(15, Buffer.concat([u16(SIGNATURE_ED25519), vector16(signature)])));
  const serverFinishedKey = expandLabel(hash, serverHandshake, "finished", Buffer.alloc(0), length);
  protect(handshake(20, createHmac(hash, serverFinishedKey).update(digest()).digest()));

  const clientApplication = expandLabel(hash, master, "c ap traffic", digest(), length);
  const serverApplication = expandLabel(hash, master, "s ap traffic", digest(), length);
  const expectedFinished = createHmac(
    hash,
    expandLabel(hash, clientHandshake, "finished", Buffer.alloc(0), length),
  )
    .update(digest())
    .digest();

  await send(
    socket,
    Buffer.concat([
      Buffer.from([CONTENT_HANDSHAKE, 3, 3]),
      u16(serverHello.length),
      serverHello,
      Buffer.from([CONTENT_CCS, 3, 3, 0, 1, 1]),
      out.seal(CONTENT_HANDSHAKE, Buffer.concat(flight)),
    ]),
  );

  const incoming = new Protection(suite, clientHandshake);
  let pending = Buffer.alloc(0);
  for (;;) {
    const record = await readRecord(reader);
    if (record.header[0] === CONTENT_CCS) continue;
    if (record.header[0] !== CONTENT_APPLICATION) throw new Error("tls: the client did not finish");
    const { type, content } = incoming.open(record.header, record.body);
    if (type === CONTENT_ALERT) throw new Error(`tls: the client sent alert ${content[1]}`);
    if (type !== CONTENT_HANDSHAKE) throw new Error("tls: data before the client's Finished");
    pending = Buffer.concat([pending, content]);
    if (pending.length < 4) continue;
    const size = pending.readUIntBE(1, 3);
    if (pending.length < 4 + size) continue;
    if (pending[0] !== 20 || size !== length || pending.length !== 4 + size) {
      throw new Error("tls: expected the client's Finished");
    }
    if (!pending.subarray(4).equals(expectedFinished)) throw new Error("tls: a wrong Finished");
    break;
  }
  return new Connection(
    reader,
    socket,
    suite,
    new Protection(suite, clientApplication),
    new Protection(suite, serverApplication),
  );
}
