/**
 * The node's side of REALITY: a client proves in the session id of its hello that it knows the
 * node's public key, and the node answers it with a throwaway certificate that only such a client
 * can tell from a forgery. Everyone else is handed, unread, to an ordinary TLS site.
 */
import { createDecipheriv, createHmac, hkdfSync, randomBytes } from "node:crypto";
import { ed25519, x25519 } from "@noble/curves/ed25519.js";
import { GROUP_X25519, GROUP_X25519_MLKEM768, type ClientHello } from "./hello.ts";
import type { Identity } from "./tls13.ts";

/** What a client put in its session id, once opened. */
export interface Opened {
  authKey: Buffer;
  version: [number, number, number];
  /** Unix seconds. */
  time: number;
  /** The 8 bytes of the short id. */
  shortId: Buffer;
}

/** The 8 bytes that a short id of up to 16 hexadecimal digits stands for. */
export function shortIdBytes(text: string): Buffer {
  if (!/^([0-9a-f]{2}){0,8}$/.test(text)) throw new Error(`reality: a bad short id ${text}`);
  const out = Buffer.alloc(8);
  Buffer.from(text, "hex").copy(out);
  return out;
}

/** The X25519 shares of the hello that REALITY may be keyed on: the plain one, then the hybrid's. */
function x25519Shares(hello: ClientHello): Buffer[] {
  const shares: Buffer[] = [];
  const plain = hello.keyShares.get(GROUP_X25519);
  if (plain?.length === 32) shares.push(plain);
  const hybrid = hello.keyShares.get(GROUP_X25519_MLKEM768);
  if (hybrid?.length === 1184 + 32) shares.push(hybrid.subarray(1184));
  return shares;
}

/** The authentication key that a client with this share and the node's key derives. */
export function authKey(privateKey: Buffer, share: Buffer, random: Buffer): Buffer | undefined {
  let shared: Uint8Array;
  try {
    shared = x25519.getSharedSecret(privateKey, share);
  } catch {
    return undefined;
  }
  return Buffer.from(hkdfSync("sha256", shared, random.subarray(0, 20), "REALITY", 32));
}

/** Opens the session id with the node's private key; undefined when it does not open. */
export function openSessionId(hello: ClientHello, privateKey: Buffer): Opened | undefined {
  if (hello.sessionId.length !== 32) return undefined;
  const aad = Buffer.from(hello.raw);
  aad.fill(0, hello.sessionIdOffset, hello.sessionIdOffset + 32);
  for (const share of x25519Shares(hello)) {
    const key = authKey(privateKey, share, hello.random);
    if (!key) continue;
    try {
      const decipher = createDecipheriv("aes-256-gcm", key, hello.random.subarray(20));
      decipher.setAAD(aad);
      decipher.setAuthTag(hello.sessionId.subarray(16));
      const plain = Buffer.concat([
        decipher.update(hello.sessionId.subarray(0, 16)),
        decipher.final(),
      ]);
      return {
        authKey: key,
        version: [plain[0]!, plain[1]!, plain[2]!],
        time: plain.readUInt32BE(4),
        shortId: plain.subarray(8, 16),
      };
    } catch {
      // Not this share.
    }
  }
  return undefined;
}

// The least of DER that a certificate needs.
function der(tag: number, ...parts: Buffer[]): Buffer {
  const body = Buffer.concat(parts);
  const n = body.length;
  const length =
    n < 0x80
      ? Buffer.from([n])
      : n < 0x100
        ? Buffer.from([0x81, n])
        : Buffer.from([0x82, n >> 8, n & 0xff]);
  return Buffer.concat([Buffer.from([tag]), length, body]);
}
const sequence = (...parts: Buffer[]) => der(0x30, ...parts);
const ED25519 = sequence(der(0x06, Buffer.from([0x2b, 0x65, 0x70])));

function name(common: string): Buffer {
  return sequence(
    der(0x31, sequence(der(0x06, Buffer.from([0x55, 4, 3])), der(0x0c, Buffer.from(common)))),
  );
}

function utcTime(date: Date): Buffer {
  const text = date.toISOString().replace(/[-:T]/g, "").slice(2, 14) + "Z";
  return der(0x17, Buffer.from(text, "latin1"));
}

/** A certificate for `publicKey` whose signature field holds `signature`, whatever that is. */
export function certificate(publicKey: Buffer, signature: Buffer, common = "REALITY"): Buffer {
  const now = Date.now();
  const tbs = sequence(
    der(0xa0, der(0x02, Buffer.from([2]))),
    der(0x02, Buffer.concat([Buffer.from([0x01]), randomBytes(15)])),
    ED25519,
    name(common),
    sequence(utcTime(new Date(now - 3_600_000)), utcTime(new Date(now + 86_400_000))),
    name(common),
    sequence(ED25519, der(0x03, Buffer.from([0]), publicKey)),
  );
  return sequence(tbs, ED25519, der(0x03, Buffer.from([0]), signature));
}

export interface TemporaryOptions {
  /** Sign with another key than the authentication key, as a node that does not know it. */
  wrongHmac?: boolean;
}

/** A fresh Ed25519 identity whose certificate is signed as REALITY asks: HMAC of its key. */
export function temporaryIdentity(auth: Buffer, options: TemporaryOptions = {}): Identity {
  const secretKey = ed25519.utils.randomSecretKey();
  const publicKey = Buffer.from(ed25519.getPublicKey(secretKey));
  const key = options.wrongHmac ? randomBytes(32) : auth;
  const signature = createHmac("sha512", key).update(publicKey).digest();
  return {
    certificate: certificate(publicKey, signature),
    sign: (message) => Buffer.from(ed25519.sign(message, secretKey)),
  };
}
