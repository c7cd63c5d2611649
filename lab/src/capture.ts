import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { once } from "node:events";
import { SocketAddress } from "node:net";
import type { Host } from "./host.ts";

/** An IP packet seen on a link. */
export interface Packet {
  /** Seconds since the epoch. */
  time: number;
  family: 4 | 6;
  protocol: "tcp" | "udp" | "icmp" | "icmpv6" | `ip-${number}`;
  source: string;
  destination: string;
  sourcePort?: number;
  destinationPort?: number;
  icmpType?: number;
  /** What follows the transport header; cut short in frames longer than 2 KiB. */
  payload: Buffer;
}

/** What crossed the link, seen from the watched machine. */
export interface Traffic {
  sent: Packet[];
  received: Packet[];
}

export interface CapturePoint {
  host: Host;
  device: string;
  /** The hardware address of the watched machine. */
  watched: string;
  /** An address that `host` reaches through `device` and that nobody answers for. */
  markerAddress: string;
}

const PCAP_HEADER = 24;
const RECORD_HEADER = 16;
const ETHERNET_HEADER = 14;
const ETHERTYPE_IPV4 = 0x0800;
const ETHERTYPE_IPV6 = 0x86dd;
const IPV6_HEADER = 40;
const IPV6_HOP_BY_HOP = 0;
const PROTOCOLS = { 1: "icmp", 6: "tcp", 17: "udp", 58: "icmpv6" } as const;

/** A running packet capture. */
export class Capture {
  readonly #point: CapturePoint;
  readonly #tcpdump;
  readonly #ended: Promise<unknown>;
  #undecoded = Buffer.alloc(0);
  #headerToSkip = PCAP_HEADER;
  #messages = "";
  #traffic: Traffic = { sent: [], received: [] };

  private constructor(point: CapturePoint) {
    this.#point = point;
    const options = "--immediate-mode -U -n -s 2048 -B 65536 -Z root -w -".split(" ");
    this.#tcpdump = spawn(...point.host.command("tcpdump", ["-i", point.device, ...options]));
    this.#tcpdump.stdout.on("data", (bytes: Buffer) => this.#decode(bytes));
    this.#tcpdump.stderr.on("data", (text: Buffer) => (this.#messages += text.toString()));
    this.#ended = once(this.#tcpdump, "close");
  }

  /** Resolves once no packet can be missed. */
  static async start(point: CapturePoint): Promise<Capture> {
    const capture = new Capture(point);
    await capture.#until("stderr", () => capture.#messages.includes("listening on"));
    return capture;
  }

  /**
   * Returns everything that crossed the link since the start or the last call. A marker is sent
   * after it and waited for, so an empty answer means silence and not a slow capture.
   */
  async take(): Promise<Traffic> {
    const { host, markerAddress } = this.#point;
    const marker = randomUUID();
    await host.sh(`printf ${marker} > /dev/udp/${markerAddress}/9`);
    await this.#until("stdout", () =>
      this.#traffic.received.some((packet) => packet.payload.includes(marker)),
    );

    const { sent, received } = this.#traffic;
    this.#traffic = { sent: [], received: [] };
    return { sent, received: received.filter((packet) => packet.destination !== markerAddress) };
  }

  /** Like `take`, and ends the capture. Fails if any packet was lost on the way here. */
  async stop(): Promise<Traffic> {
    const traffic = await this.take();
    this.#tcpdump.kill("SIGTERM");
    await this.#ended;
    if (!/^0 packets dropped by kernel/m.test(this.#messages)) {
      throw new Error(`the capture is incomplete:\n${this.#messages}`);
    }
    return traffic;
  }

  async #until(stream: "stdout" | "stderr", holds: () => boolean): Promise<void> {
    while (!holds()) {
      const more = once(this.#tcpdump[stream], "data").then(() => true);
      if (!(await Promise.race([more, this.#ended.then(() => false)]))) {
        throw new Error(`tcpdump ended:\n${this.#messages}`);
      }
    }
  }

  #decode(bytes: Buffer): void {
    const skipped = Math.min(this.#headerToSkip, bytes.length);
    this.#headerToSkip -= skipped;

    let rest = Buffer.concat([this.#undecoded, bytes.subarray(skipped)]);
    while (rest.length >= RECORD_HEADER) {
      const end = RECORD_HEADER + rest.readUInt32LE(8);
      if (rest.length < end) break;

      const frame = rest.subarray(RECORD_HEADER, end);
      const packet = decodeFrame(frame, rest.readUInt32LE(0) + rest.readUInt32LE(4) / 1e6);
      const outgoing = frame.toString("hex", 6, 12) === this.#point.watched.replaceAll(":", "");
      if (packet) this.#traffic[outgoing ? "sent" : "received"].push(packet);
      rest = rest.subarray(end);
    }
    this.#undecoded = rest;
  }
}

/** The IP packet in an Ethernet frame; nothing for other frames, such as ARP. */
function decodeFrame(frame: Buffer, time: number): Packet | undefined {
  const ip = frame.subarray(ETHERNET_HEADER);
  switch (frame.readUInt16BE(12)) {
    case ETHERTYPE_IPV4: {
      const body = ip.subarray((ip[0]! & 0x0f) * 4, ip.readUInt16BE(2) || ip.length);
      const laterFragment = (ip.readUInt16BE(6) & 0x1fff) !== 0;
      return {
        time,
        family: 4,
        source: ip.subarray(12, 16).join("."),
        destination: ip.subarray(16, 20).join("."),
        ...(laterFragment
          ? { protocol: `ip-${ip[9]!}`, payload: body }
          : decodeTransport(ip[9]!, body)),
      };
    }
    case ETHERTYPE_IPV6: {
      let next = ip[6]!;
      let body = ip.subarray(IPV6_HEADER);
      if (next === IPV6_HOP_BY_HOP) {
        next = body[0]!;
        body = body.subarray((body[1]! + 1) * 8);
      }
      return {
        time,
        family: 6,
        source: ipv6Text(ip.subarray(8, 24)),
        destination: ipv6Text(ip.subarray(24, 40)),
        ...decodeTransport(next, body),
      };
    }
    default:
      return undefined;
  }
}

function decodeTransport(
  number: number,
  body: Buffer,
): Omit<Packet, "time" | "family" | "source" | "destination"> {
  const protocol = PROTOCOLS[number as keyof typeof PROTOCOLS];
  switch (protocol) {
    case "tcp":
    case "udp":
      return {
        protocol,
        sourcePort: body.readUInt16BE(0),
        destinationPort: body.readUInt16BE(2),
        payload: body.subarray(protocol === "tcp" ? (body[12]! >> 4) * 4 : 8),
      };
    case "icmp":
    case "icmpv6":
      return { protocol, icmpType: body[0]!, payload: body.subarray(8) };
    default:
      return { protocol: `ip-${number}`, payload: body };
  }
}

function ipv6Text(bytes: Buffer): string {
  const address = bytes.toString("hex").match(/..../g)!.join(":");
  return new SocketAddress({ address, family: "ipv6" }).address;
}
