/** Destinations as the VLESS header and the multiplexed frames write them. */
import { isIPv4, isIPv6 } from "node:net";

export interface Destination {
  host: string;
  port: number;
}

export const ADDRESS_IPV4 = 1;
export const ADDRESS_DOMAIN = 2;
export const ADDRESS_IPV6 = 3;

/** Reads an address type and address at `at`; gives the host and where it ends. */
export function readAddress(data: Buffer, at: number): { host: string; end: number } {
  const type = data[at];
  if (type === ADDRESS_IPV4) {
    if (data.length < at + 5) throw new Error("vless: a truncated address");
    return { host: [...data.subarray(at + 1, at + 5)].join("."), end: at + 5 };
  }
  if (type === ADDRESS_IPV6) {
    if (data.length < at + 17) throw new Error("vless: a truncated address");
    const groups: string[] = [];
    for (let i = 0; i < 8; i++) groups.push(data.readUInt16BE(at + 1 + 2 * i).toString(16));
    return { host: groups.join(":"), end: at + 17 };
  }
  if (type === ADDRESS_DOMAIN) {
    const length = data[at + 1];
    if (length === undefined || data.length < at + 2 + length) {
      throw new Error("vless: a truncated address");
    }
    return {
      host: data.subarray(at + 2, at + 2 + length).toString("latin1"),
      end: at + 2 + length,
    };
  }
  throw new Error(`vless: address type ${type}`);
}

/** The port, address type and address of a destination. */
export function writeDestination({ host, port }: Destination): Buffer {
  const head = Buffer.alloc(2);
  head.writeUInt16BE(port);
  if (isIPv4(host))
    return Buffer.concat([head, Buffer.from([ADDRESS_IPV4, ...host.split(".").map(Number)])]);
  if (isIPv6(host)) {
    const bytes = Buffer.alloc(16);
    const [left = "", right = ""] = host.split("::");
    const a = left ? left.split(":") : [];
    const b = host.includes("::") ? (right ? right.split(":") : []) : [];
    const groups = host.includes("::")
      ? [...a, ...Array<string>(8 - a.length - b.length).fill("0"), ...b]
      : a;
    groups.forEach((group, i) => bytes.writeUInt16BE(parseInt(group, 16), 2 * i));
    return Buffer.concat([head, Buffer.from([ADDRESS_IPV6]), bytes]);
  }
  const name = Buffer.from(host, "latin1");
  return Buffer.concat([head, Buffer.from([ADDRESS_DOMAIN, name.length]), name]);
}
