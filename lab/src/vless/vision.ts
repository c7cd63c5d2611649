/**
 * The Vision flow: frames that pad the first packets of a proxied stream, and the switch to
 * copying the inner TLS records as they are, outside the outer TLS, once the inner session has
 * shown its first application data.
 */
import { randomInt } from "node:crypto";

export const COMMAND_CONTINUE = 0;
export const COMMAND_END = 1;
export const COMMAND_DIRECT = 2;

const LONG_THRESHOLD = 900;
const LONG_RANGE = 500;
const SHORT_RANGE = 256;
const MAX_BODY = 8171;
const CHUNK = 8000;
const INSPECTIONS = 8;
const TLS_AES_128_CCM_8_SHA256 = 0x1305;

/** What both directions learn of the inner traffic. */
export class TrafficState {
  isTLS = false;
  tls13 = false;
  cipher = 0;
  /** Inspections left, per direction. */
  uplinkLeft = INSPECTIONS;
  downlinkLeft = INSPECTIONS;

  /** Direct copying is allowed for inner TLS 1.3 with any suite but the one with short tags. */
  get directAllowed(): boolean {
    return this.isTLS && this.tls13 && this.cipher !== TLS_AES_128_CCM_8_SHA256;
  }

  /** Looks at a buffer of the inner stream for the hellos of an inner TLS session. */
  inspect(data: Buffer): void {
    if (data.length < 6 || data[0] !== 0x16 || data[1] !== 3) return;
    if (data[5] === 1) this.isTLS = true;
    if (data[2] === 3 && data[5] === 2) {
      this.isTLS = true;
      const sessionIdAt = 5 + 4 + 2 + 32;
      if (data.length > sessionIdAt + 1) {
        const suiteAt = sessionIdAt + 1 + data[sessionIdAt]!;
        if (data.length >= suiteAt + 2) this.cipher = data.readUInt16BE(suiteAt);
      }
      this.tls13 = data.includes(Buffer.from([0x00, 0x2b, 0x00, 0x02, 0x03, 0x04]));
    }
  }
}

/** Whether `data` is whole TLS records and begins with application data. */
function completeApplicationData(data: Buffer): boolean {
  if (data.length < 5 || data[0] !== 0x17 || data[1] !== 3 || data[2] !== 3) return false;
  let at = 0;
  while (at + 5 <= data.length) at += 5 + data.readUInt16BE(at + 3);
  return at === data.length;
}

function paddingLength(content: number, long: boolean): number {
  const wanted =
    long && content < LONG_THRESHOLD
      ? randomInt(LONG_RANGE) + LONG_THRESHOLD - content
      : randomInt(SHORT_RANGE);
  return Math.max(0, Math.min(wanted, MAX_BODY - content));
}

/** One Vision frame, with the user id in front when it is a direction's first. */
export function frame(
  command: number,
  content: Buffer,
  padding: number,
  id: Buffer | undefined,
): Buffer {
  const header = Buffer.alloc(5);
  header[0] = command;
  header.writeUInt16BE(content.length, 1);
  header.writeUInt16BE(padding, 3);
  return Buffer.concat([id ?? Buffer.alloc(0), header, content, Buffer.alloc(padding)]);
}

/** What the sender does with one write of the inner stream. */
export interface Padded {
  /** Goes inside the outer TLS. */
  framed: Buffer;
  /** Goes straight onto the TCP connection, after `framed`. */
  direct: boolean;
}

/** The sending side of one direction. */
export class Padder {
  #id: Buffer | undefined;
  #padding = true;
  #direct = false;

  constructor(
    id: Buffer,
    readonly state: TrafficState,
    readonly direction: "uplink" | "downlink",
  ) {
    this.#id = id;
  }

  get padding(): boolean {
    return this.#padding;
  }

  get direct(): boolean {
    return this.#direct;
  }

  /** Frames for a write that carries nothing, such as a lone response header. */
  paddingOnly(): Buffer {
    return this.#frames(Buffer.alloc(0), COMMAND_CONTINUE, true);
  }

  /** The bytes to send for `data`: framed while padding lasts, as they are after it. */
  write(data: Buffer): Buffer {
    if (!this.#padding) return data;
    const left = this.direction === "uplink" ? "uplinkLeft" : "downlinkLeft";
    if (this.state[left] > 0) {
      this.state[left]--;
      this.state.inspect(data);
    }
    if (this.state.isTLS && completeApplicationData(data)) {
      const command = this.state.directAllowed ? COMMAND_DIRECT : COMMAND_END;
      this.#padding = false;
      this.#direct = command === COMMAND_DIRECT;
      return this.#frames(data, command, true);
    }
    if (!this.state.isTLS && this.state[left] < 2) {
      this.#padding = false;
      return this.#frames(data, COMMAND_END, false);
    }
    return this.#frames(data, COMMAND_CONTINUE, this.state.isTLS);
  }

  #frames(data: Buffer, last: number, long: boolean): Buffer {
    const out: Buffer[] = [];
    let at = 0;
    do {
      const content = data.subarray(at, at + CHUNK);
      at += content.length;
      const final = at >= data.length;
      out.push(
        frame(
          final ? last : COMMAND_CONTINUE,
          content,
          paddingLength(content.length, long),
          this.#id,
        ),
      );
      this.#id = undefined;
    } while (at < data.length);
    return Buffer.concat(out);
  }
}

/** The receiving side of one direction: strips ids, headers and padding as they arrive. */
export class Unpadder {
  #expectId = true;
  #early: Buffer = Buffer.alloc(0);
  #header: Buffer = Buffer.alloc(0);
  #content = 0;
  #padding = 0;
  #command = COMMAND_CONTINUE;
  /** Set once padding has ended: what comes later is the stream itself. */
  #mode: "padded" | "plain" | "direct" = "padded";

  constructor(readonly id: Buffer) {}

  get mode(): "padded" | "plain" | "direct" {
    return this.#mode;
  }

  /** The stream's bytes in `data`. Once the mode is no longer "padded", bytes pass as they are. */
  push(data: Buffer): Buffer {
    if (this.#mode !== "padded") return data;
    const out: Buffer[] = [];
    let at = 0;
    if (this.#expectId) {
      // A first frame is at least the id and a header: wait for that much before deciding.
      data = Buffer.concat([this.#early, data]);
      if (data.length <= 20) {
        this.#early = data;
        return Buffer.alloc(0);
      }
      this.#early = Buffer.alloc(0);
      this.#expectId = false;
      if (data.subarray(0, 16).equals(this.id)) at = 16;
    }
    while (at < data.length && this.#mode === "padded") {
      if (this.#content > 0) {
        const piece = data.subarray(at, at + this.#content);
        out.push(piece);
        this.#content -= piece.length;
        at += piece.length;
      } else if (this.#padding > 0) {
        const skipped = Math.min(this.#padding, data.length - at);
        this.#padding -= skipped;
        at += skipped;
      } else {
        const needed = 5 - this.#header.length;
        this.#header = Buffer.concat([this.#header, data.subarray(at, at + needed)]);
        at += Math.min(needed, data.length - at);
        if (this.#header.length < 5) break;
        this.#command = this.#header[0]!;
        this.#content = this.#header.readUInt16BE(1);
        this.#padding = this.#header.readUInt16BE(3);
        this.#header = Buffer.alloc(0);
      }
      if (this.#content === 0 && this.#padding === 0 && this.#header.length === 0) {
        if (this.#command === COMMAND_END) this.#mode = "plain";
        if (this.#command === COMMAND_DIRECT) this.#mode = "direct";
        if (this.#command > COMMAND_DIRECT) throw new Error(`vision: command ${this.#command}`);
      }
    }
    if (at < data.length) out.push(data.subarray(at));
    return Buffer.concat(out);
  }
}
