/** The client's first TLS message, read without trusting any of its lengths. */

export const GROUP_X25519 = 0x001d;
export const GROUP_X25519_MLKEM768 = 0x11ec;

export const EXT_SERVER_NAME = 0;
export const EXT_SUPPORTED_VERSIONS = 43;
export const EXT_KEY_SHARE = 51;

export interface ClientHello {
  /** The whole handshake message, header included: what the transcript and REALITY read. */
  raw: Buffer;
  random: Buffer;
  sessionId: Buffer;
  /** Where the session id starts in `raw`. */
  sessionIdOffset: number;
  cipherSuites: number[];
  serverName: string | undefined;
  /** Whether TLS 1.3 is offered. */
  tls13: boolean;
  keyShares: Map<number, Buffer>;
}

class Cursor {
  offset = 0;
  constructor(readonly data: Buffer) {}
  need(n: number): void {
    if (this.offset + n > this.data.length) throw new Error("tls: a truncated hello");
  }
  u8(): number {
    this.need(1);
    return this.data[this.offset++]!;
  }
  u16(): number {
    this.need(2);
    const value = this.data.readUInt16BE(this.offset);
    this.offset += 2;
    return value;
  }
  u24(): number {
    this.need(3);
    const value = this.data.readUIntBE(this.offset, 3);
    this.offset += 3;
    return value;
  }
  bytes(n: number): Buffer {
    this.need(n);
    const value = this.data.subarray(this.offset, this.offset + n);
    this.offset += n;
    return value;
  }
  get done(): boolean {
    return this.offset === this.data.length;
  }
}

/** Parses a ClientHello handshake message; throws on anything malformed. */
export function parseClientHello(raw: Buffer): ClientHello {
  const top = new Cursor(raw);
  if (top.u8() !== 1) throw new Error("tls: not a client hello");
  const body = new Cursor(top.bytes(top.u24()));
  if (!top.done) throw new Error("tls: bytes after the hello");
  body.u16(); // legacy version
  const random = body.bytes(32);
  const sessionIdLength = body.u8();
  if (sessionIdLength > 32) throw new Error("tls: a session id too long");
  const sessionIdOffset = 4 + body.offset;
  const sessionId = body.bytes(sessionIdLength);
  const suites = new Cursor(body.bytes(body.u16()));
  const cipherSuites: number[] = [];
  while (!suites.done) cipherSuites.push(suites.u16());
  body.bytes(body.u8()); // compression methods

  const hello: ClientHello = {
    raw,
    random,
    sessionId,
    sessionIdOffset,
    cipherSuites,
    serverName: undefined,
    tls13: false,
    keyShares: new Map(),
  };
  if (body.done) return hello;
  const extensions = new Cursor(body.bytes(body.u16()));
  while (!extensions.done) {
    const type = extensions.u16();
    const data = new Cursor(extensions.bytes(extensions.u16()));
    if (type === EXT_SERVER_NAME) {
      const list = new Cursor(data.bytes(data.u16()));
      while (!list.done) {
        const kind = list.u8();
        const name = list.bytes(list.u16());
        if (kind === 0) hello.serverName = name.toString("latin1");
      }
    } else if (type === EXT_SUPPORTED_VERSIONS) {
      const versions = new Cursor(data.bytes(data.u8()));
      while (!versions.done) if (versions.u16() === 0x0304) hello.tls13 = true;
    } else if (type === EXT_KEY_SHARE) {
      const shares = new Cursor(data.bytes(data.u16()));
      while (!shares.done) {
        const group = shares.u16();
        hello.keyShares.set(group, Buffer.from(shares.bytes(shares.u16())));
      }
    }
  }
  return hello;
}
