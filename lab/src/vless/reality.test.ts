import { createCipheriv, createHmac, randomBytes, X509Certificate } from "node:crypto";
import { x25519 } from "@noble/curves/ed25519.js";
import { describe, expect, it } from "vitest";
import { GROUP_X25519, GROUP_X25519_MLKEM768, parseClientHello } from "./hello.ts";
import { authKey, openSessionId, shortIdBytes, temporaryIdentity } from "./reality.ts";

const u16 = (n: number) => Buffer.from([n >> 8, n & 0xff]);
const vector16 = (data: Buffer) => Buffer.concat([u16(data.length), data]);
const extension = (type: number, data: Buffer) => Buffer.concat([u16(type), vector16(data)]);

/** A client's hello with `shares`, its session id sealed as a REALITY client seals it. */
function sealedHello(
  nodePublic: Uint8Array,
  clientSecret: Uint8Array,
  shares: [number, Buffer][],
  shortId: string,
  time = Math.floor(Date.now() / 1000),
): Buffer {
  const random = randomBytes(32);
  const name = Buffer.from("lab.example");
  const body = Buffer.concat([
    Buffer.from([3, 3]),
    random,
    Buffer.from([32]),
    Buffer.alloc(32),
    vector16(Buffer.concat([u16(0x1301), u16(0x1302)])),
    Buffer.from([1, 0]),
    vector16(
      Buffer.concat([
        extension(0, vector16(Buffer.concat([Buffer.from([0]), vector16(name)]))),
        extension(43, Buffer.from([2, 3, 4])),
        extension(
          51,
          vector16(Buffer.concat(shares.map(([g, k]) => Buffer.concat([u16(g), vector16(k)])))),
        ),
      ]),
    ),
  ]);
  const raw = Buffer.concat([Buffer.from([1, 0, body.length >> 8, body.length & 0xff]), body]);
  const plain = Buffer.alloc(16);
  plain.set([26, 10, 21, 0]);
  plain.writeUInt32BE(time, 4);
  shortIdBytes(shortId).copy(plain, 8);
  const key = authKey(Buffer.from(clientSecret), Buffer.from(nodePublic), random)!;
  const cipher = createCipheriv("aes-256-gcm", key, random.subarray(20));
  cipher.setAAD(raw);
  const sealed = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
  sealed.copy(raw, 39);
  return raw;
}

describe("the REALITY session id", () => {
  const nodeSecret = x25519.utils.randomSecretKey();
  const nodePublic = x25519.getPublicKey(nodeSecret);
  const clientSecret = x25519.utils.randomSecretKey();
  const clientShare = Buffer.from(x25519.getPublicKey(clientSecret));
  const hybridShare = Buffer.concat([randomBytes(1184), clientShare]);

  it.each([
    { name: "an X25519 share", shares: [[GROUP_X25519, clientShare]], shortId: "0123abcd" },
    {
      name: "the X25519 half of a hybrid share",
      shares: [[GROUP_X25519_MLKEM768, hybridShare]],
      shortId: "0123abcd",
    },
    { name: "a short id of 4 digits", shares: [[GROUP_X25519, clientShare]], shortId: "ab12" },
    { name: "no short id", shares: [[GROUP_X25519, clientShare]], shortId: "" },
  ] as { name: string; shares: [number, Buffer][]; shortId: string }[])(
    "opens with $name",
    ({ shares, shortId }) => {
      const hello = parseClientHello(sealedHello(nodePublic, clientSecret, shares, shortId));
      const opened = openSessionId(hello, Buffer.from(nodeSecret));
      expect(opened?.version).toEqual([26, 10, 21]);
      expect(opened?.shortId.toString("hex")).toBe(shortId.padEnd(16, "0"));
      expect(Math.abs(opened!.time - Date.now() / 1000)).toBeLessThan(5);
    },
  );

  it.each([
    {
      name: "another node's key",
      raw: () =>
        sealedHello(
          x25519.getPublicKey(x25519.utils.randomSecretKey()),
          clientSecret,
          [[GROUP_X25519, clientShare]],
          "01",
        ),
    },
    {
      name: "a hello changed after sealing",
      raw: () => {
        const raw = sealedHello(nodePublic, clientSecret, [[GROUP_X25519, clientShare]], "01");
        raw[raw.length - 1]! ^= 1;
        return raw;
      },
    },
    {
      name: "a hello without an X25519 share",
      raw: () => sealedHello(nodePublic, clientSecret, [[0x0017, randomBytes(65)]], "01"),
    },
  ])("does not open with $name", ({ raw }) => {
    expect(openSessionId(parseClientHello(raw()), Buffer.from(nodeSecret))).toBeUndefined();
  });
});

describe("the throwaway certificate", () => {
  it.each([
    { wrongHmac: false, signedWithAuthKey: true },
    { wrongHmac: true, signedWithAuthKey: false },
  ])(
    "holds an Ed25519 key and an HMAC of it (wrong key: $wrongHmac)",
    ({ wrongHmac, signedWithAuthKey }) => {
      const auth = randomBytes(32);
      const identity = temporaryIdentity(auth, { wrongHmac });
      const certificate = new X509Certificate(identity.certificate);
      expect(certificate.publicKey.asymmetricKeyType).toBe("ed25519");
      const raw = certificate.publicKey.export({ format: "der", type: "spki" }).subarray(-32);
      const signature = identity.certificate.subarray(-64);
      const expected = createHmac("sha512", auth).update(raw).digest();
      expect(signature.equals(expected)).toBe(signedWithAuthKey);
    },
  );
});
