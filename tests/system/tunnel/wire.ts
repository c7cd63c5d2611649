/**
 * The tunnel's wire format, written a second time on other cryptography and sharing nothing with the
 * device. Every decoder accounts for each byte it is given, and throws at the first that is wrong.
 */
import { chacha20, chacha20poly1305, xchacha20poly1305 } from "@noble/ciphers/chacha.js";
import { x25519 } from "@noble/curves/ed25519.js";
import { blake2s } from "@noble/hashes/blake2.js";
import { hkdf } from "@noble/hashes/hkdf.js";
import assert from "node:assert/strict";
import { randomBytes, randomInt } from "node:crypto";

const INITIAL_CHAINING_KEY = "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36";
const INITIAL_HASH = "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3";
const TAI64_EPOCH = 2n ** 62n + 10n;
const NOTHING = Buffer.alloc(0);

const SIZES = { initiation: 148, response: 92, cookie: 64, transport: 32 };
export type Kind = keyof typeof SIZES;

export interface Shape {
  kinds: Record<Kind, { prefix: number; types: [number, number] }>;
  headerKey?: Buffer;
  trailers: boolean;
}

const join = (...parts: Uint8Array[]) => Buffer.concat(parts);
const hash = (...parts: Uint8Array[]) => join(blake2s(join(...parts)));
const mac = (key: Uint8Array, data: Uint8Array) => join(blake2s(data, { key, dkLen: 16 }));

function uint32(value: number): Buffer {
  const bytes = Buffer.alloc(4);
  bytes.writeUInt32LE(value);
  return bytes;
}

/** Masks or unmasks the message that starts at `prefix`. */
function mask(shape: Shape, kind: Kind, datagram: Buffer): Buffer {
  const { prefix } = shape.kinds[kind];
  const end = prefix + (kind === "transport" ? 16 : SIZES[kind]);
  const masked = Buffer.from(datagram);
  if (shape.headerKey) {
    const nonce = Uint8Array.from(datagram.subarray(0, 12));
    masked.set(chacha20(shape.headerKey, nonce, datagram.subarray(prefix, end)), prefix);
  }
  return masked;
}

export function frame(shape: Shape, kind: Kind, message: Buffer): Buffer {
  const trailer = randomBytes(shape.trailers && kind !== "transport" ? randomInt(50) : 0);
  return mask(shape, kind, join(randomBytes(shape.kinds[kind].prefix), message, trailer));
}

/** The message in a datagram that must be of that kind. */
export function unframe(shape: Shape, kind: Kind, datagram: Buffer): Buffer {
  const { prefix, types } = shape.kinds[kind];
  const spare = datagram.length - prefix - SIZES[kind];
  assert(spare >= 0, `${datagram.length} bytes are too few for a ${kind}`);
  if (kind !== "transport") assert(shape.trailers ? datagram.length < 500 : spare === 0);

  const rest = mask(shape, kind, datagram).subarray(prefix);
  const type = rest.readUInt32LE();
  assert(type >= types[0] && type <= types[1], `${type} is no type of a ${kind}`);
  return kind === "transport" ? rest : rest.subarray(0, SIZES[kind]);
}

/** Noise's symmetric state. */
class Transcript {
  #chainingKey: Buffer = Buffer.from(INITIAL_CHAINING_KEY, "hex");
  #hash: Buffer;
  #key: Buffer = NOTHING;

  constructor(responder: Buffer) {
    this.#hash = hash(Buffer.from(INITIAL_HASH, "hex"), responder);
  }

  /** Three keys; the first becomes the chaining key. */
  derive(input: Uint8Array): [Buffer, Buffer, Buffer] {
    const keys = join(hkdf(blake2s, input, this.#chainingKey, undefined, 96));
    this.#chainingKey = keys.subarray(0, 32);
    return [keys.subarray(0, 32), keys.subarray(32, 64), keys.subarray(64)];
  }

  ephemeral(publicKey: Buffer): Buffer {
    this.#hash = hash(this.#hash, publicKey);
    this.derive(publicKey);
    return publicKey;
  }

  agree(privateKey: Buffer, publicKey: Buffer): void {
    this.#key = this.derive(x25519.getSharedSecret(privateKey, publicKey))[1];
  }

  preshared(key: Buffer): void {
    const [, tau, cipherKey] = this.derive(key);
    this.#hash = hash(this.#hash, tau);
    this.#key = cipherKey;
  }

  seal(plaintext: Buffer): Buffer {
    const sealed = join(this.#cipher().encrypt(plaintext));
    this.#hash = hash(this.#hash, sealed);
    return sealed;
  }

  open(sealed: Buffer): Buffer {
    const plaintext = join(this.#cipher().decrypt(sealed));
    this.#hash = hash(this.#hash, sealed);
    return plaintext;
  }

  #cipher() {
    return chacha20poly1305(this.#key, new Uint8Array(12), this.#hash);
  }
}

/** One handshake with a device, in either role, and the session that follows. */
export class Peer {
  readonly privateKey = randomBytes(32);
  readonly publicKey = join(x25519.getPublicKey(this.privateKey));
  readonly presharedKey = randomBytes(32);
  readonly ephemeralKey = randomBytes(32);

  readonly #ephemeral = join(x25519.getPublicKey(this.ephemeralKey));
  readonly #index = randomBytes(4);
  #deviceIndex: Buffer = NOTHING;
  #transcript!: Transcript;
  #sendKey: Buffer = NOTHING;
  #receiveKey: Buffer = NOTHING;
  #sent = 0;
  #received = 0;
  #lastMac1: Buffer = NOTHING;
  #cookie: Uint8Array | undefined;

  constructor(
    readonly shape: Shape,
    readonly deviceKey: Buffer,
  ) {}

  initiate(): Buffer {
    const stamp = Buffer.alloc(12);
    stamp.writeBigUInt64BE(TAI64_EPOCH + BigInt(Math.floor(Date.now() / 1000)));

    const noise = (this.#transcript = new Transcript(this.deviceKey));
    const fields = [this.#index, noise.ephemeral(this.#ephemeral)];
    noise.agree(this.ephemeralKey, this.deviceKey);
    fields.push(noise.seal(this.publicKey));
    noise.agree(this.privateKey, this.deviceKey);
    return this.#handshake("initiation", join(...fields, noise.seal(stamp)));
  }

  takeResponse(datagram: Buffer): void {
    const message = this.#checked("response", datagram);
    assert.deepEqual(message.subarray(8, 12), this.#index);

    const noise = this.#transcript;
    const theirs = noise.ephemeral(message.subarray(12, 44));
    noise.agree(this.ephemeralKey, theirs);
    noise.agree(this.privateKey, theirs);
    noise.preshared(this.presharedKey);
    noise.open(message.subarray(44, 60));
    [this.#sendKey, this.#receiveKey] = noise.derive(NOTHING);
  }

  respond(datagram: Buffer): Buffer {
    const message = this.#checked("initiation", datagram);
    const noise = new Transcript(this.publicKey);
    const theirs = noise.ephemeral(message.subarray(8, 40));
    noise.agree(this.privateKey, theirs);
    assert.deepEqual(noise.open(message.subarray(40, 88)), this.deviceKey);
    noise.agree(this.privateKey, this.deviceKey);

    const stamp = noise.open(message.subarray(88, 116));
    assert(Math.abs(Number(stamp.readBigUInt64BE() - TAI64_EPOCH) - Date.now() / 1000) < 60);
    assert.equal(stamp.readUInt32BE(8) & 0xffffff, 0);

    const fields = [this.#index, this.#deviceIndex, noise.ephemeral(this.#ephemeral)];
    noise.agree(this.ephemeralKey, theirs);
    noise.agree(this.ephemeralKey, this.deviceKey);
    noise.preshared(this.presharedKey);
    fields.push(noise.seal(NOTHING));
    [this.#receiveKey, this.#sendKey] = noise.derive(NOTHING);
    return this.#handshake("response", join(...fields));
  }

  /** Later handshake messages carry the cookie. */
  takeCookie(datagram: Buffer): void {
    const message = unframe(this.shape, "cookie", datagram);
    assert.deepEqual(message.subarray(4, 8), this.#index);

    const key = hash(Buffer.from("cookie--"), this.deviceKey);
    const cipher = xchacha20poly1305(key, Uint8Array.from(message.subarray(8, 32)), this.#lastMac1);
    this.#cookie = cipher.decrypt(message.subarray(32));
  }

  seal(packet: Buffer): Buffer {
    const counter = join(uint32(this.#sent++), uint32(0));
    const sealed = chacha20poly1305(this.#sendKey, join(uint32(0), counter)).encrypt(packet);
    const message = join(this.#type("transport"), this.#deviceIndex, counter, sealed);
    return frame(this.shape, "transport", message);
  }

  /** The content, padding included, of what must be the next datagram of the session. */
  open(datagram: Buffer): Buffer {
    const message = unframe(this.shape, "transport", datagram);
    const counter = join(uint32(this.#received++), uint32(0));
    assert.deepEqual(message.subarray(4, 16), join(this.#index, counter));

    const cipher = chacha20poly1305(this.#receiveKey, join(uint32(0), counter));
    return join(cipher.decrypt(message.subarray(16)));
  }

  #type(kind: Kind): Buffer {
    const [lowest, highest] = this.shape.kinds[kind].types;
    return uint32(randomInt(lowest, highest + 1));
  }

  #handshake(kind: Kind, fields: Buffer): Buffer {
    const body = join(this.#type(kind), fields);
    this.#lastMac1 = mac(hash(Buffer.from("mac1----"), this.deviceKey), body);
    const mac2 = this.#cookie ? mac(this.#cookie, join(body, this.#lastMac1)) : Buffer.alloc(16);
    return frame(this.shape, kind, join(body, this.#lastMac1, mac2));
  }

  #checked(kind: Kind, datagram: Buffer): Buffer {
    const message = unframe(this.shape, kind, datagram);
    const mac1 = mac(hash(Buffer.from("mac1----"), this.publicKey), message.subarray(0, -32));
    assert.deepEqual(message.subarray(-32), join(mac1, Buffer.alloc(16)));
    this.#deviceIndex = message.subarray(4, 8);
    return message;
  }
}
