/** Multiplexed UDP inside a VLESS stream: one frame a datagram, each naming where it goes. */
import { readAddress, writeDestination, type Destination } from "./address.ts";

export const STATUS_NEW = 1;
export const STATUS_KEEP = 2;
export const STATUS_END = 3;
export const STATUS_KEEPALIVE = 4;
const OPTION_DATA = 1;
const NETWORK_UDP = 2;

export interface Datagram {
  status: number;
  /** Where it goes: the frame's own destination, or the flow's. */
  destination: Destination | undefined;
  data: Buffer | undefined;
}

/** Reads frames from the stream as they arrive, in whatever pieces. */
export class MuxReader {
  #buffer = Buffer.alloc(0);
  #flow: Destination | undefined;

  push(data: Buffer): Datagram[] {
    this.#buffer = Buffer.concat([this.#buffer, data]);
    const out: Datagram[] = [];
    for (;;) {
      const buffer = this.#buffer;
      if (buffer.length < 2) break;
      const metaLength = buffer.readUInt16BE(0);
      if (metaLength < 4) throw new Error("mux: a frame too short");
      if (buffer.length < 2 + metaLength) break;
      const meta = buffer.subarray(2, 2 + metaLength);
      const status = meta[2]!;
      const option = meta[3]!;
      let destination: Destination | undefined;
      if (metaLength > 4 && meta[4] === NETWORK_UDP) {
        const port = meta.readUInt16BE(5);
        const { host } = readAddress(meta, 7);
        destination = { host, port };
        if (status === STATUS_NEW) this.#flow = destination;
      }
      let end = 2 + metaLength;
      let payload: Buffer | undefined;
      if (option & OPTION_DATA) {
        if (buffer.length < end + 2) break;
        const length = buffer.readUInt16BE(end);
        if (buffer.length < end + 2 + length) break;
        payload = buffer.subarray(end + 2, end + 2 + length);
        end += 2 + length;
      }
      this.#buffer = buffer.subarray(end);
      out.push({ status, destination: destination ?? this.#flow, data: payload });
    }
    return out;
  }
}

/** A frame from the node carrying a datagram that came from `source`. */
export function replyFrame(source: Destination, data: Buffer): Buffer {
  const meta = Buffer.concat([
    Buffer.from([0, 0, STATUS_KEEP, OPTION_DATA, NETWORK_UDP]),
    writeDestination(source),
  ]);
  const head = Buffer.alloc(2);
  head.writeUInt16BE(meta.length);
  const length = Buffer.alloc(2);
  length.writeUInt16BE(data.length);
  return Buffer.concat([head, meta, length, data]);
}
