/**
 * A name server for the lab's own names, over UDP: A and AAAA records of a fixed table. Every
 * other name is answered as one that does not exist, so that nothing is asked of the real world.
 */
import { createSocket, type RemoteInfo } from "node:dgram";
import { once } from "node:events";
import { isIPv6 } from "node:net";
import type { Address } from "./network.ts";

/** Addresses by name, names in lower case without the final dot. */
export type Names = Record<string, Address>;

const TYPE_A = 1;
const TYPE_AAAA = 28;
const CLASS_IN = 1;
const NAME_ERROR = 3;
const FORMAT_ERROR = 1;
const TTL_SECONDS = 60;

interface Question {
  name: string;
  type: number;
  /** Where the question ends in the message. */
  end: number;
}

function readQuestion(message: Buffer): Question | undefined {
  if (message.length < 12 || message.readUInt16BE(4) !== 1) return undefined;
  const labels: string[] = [];
  let at = 12;
  for (;;) {
    const length = message[at];
    if (length === undefined || length > 63) return undefined;
    at += 1;
    if (length === 0) break;
    if (at + length > message.length) return undefined;
    labels.push(message.subarray(at, at + length).toString("latin1"));
    at += length;
  }
  if (at + 4 > message.length) return undefined;
  return { name: labels.join(".").toLowerCase(), type: message.readUInt16BE(at), end: at + 4 };
}

function packAddress(address: string): Buffer {
  if (!isIPv6(address)) return Buffer.from(address.split(".").map(Number));
  const [head = "", tail = ""] = address.split("::");
  const groups = (text: string) => (text ? text.split(":") : []);
  const missing = 8 - groups(head).length - groups(tail).length;
  const all = [...groups(head), ...Array<string>(missing).fill("0"), ...groups(tail)];
  const bytes = Buffer.alloc(16);
  all.forEach((group, index) => bytes.writeUInt16BE(parseInt(group, 16), index * 2));
  return bytes;
}

/** The answer to one query, or undefined for a message that is no query at all. */
export function answer(names: Names, query: Buffer): Buffer | undefined {
  if (query.length < 12 || (query[2]! & 0x80) !== 0) return undefined;
  const question = readQuestion(query);
  const header = Buffer.alloc(12);
  query.copy(header, 0, 0, 2);
  // A response, with the query's opcode and wish for recursion, which it is granted.
  header[2] = 0x80 | (query[2]! & 0x79);
  header[3] = 0x80;
  if (!question) {
    header[3] |= FORMAT_ERROR;
    return header;
  }
  header.writeUInt16BE(1, 4);
  const asked = query.subarray(12, question.end);
  const entry = names[question.name];
  if (!entry) {
    header[3] |= NAME_ERROR;
    return Buffer.concat([header, asked]);
  }

  const address = { [TYPE_A]: entry.v4, [TYPE_AAAA]: entry.v6 }[question.type];
  if (address === undefined) return Buffer.concat([header, asked]);
  header.writeUInt16BE(1, 6);
  const data = packAddress(address);
  const record = Buffer.alloc(12);
  record.writeUInt16BE(0xc00c, 0); // the name, as in the question
  record.writeUInt16BE(question.type, 2);
  record.writeUInt16BE(CLASS_IN, 4);
  record.writeUInt32BE(TTL_SECONDS, 6);
  record.writeUInt16BE(data.length, 10);
  return Buffer.concat([header, asked, record, data]);
}

/** Serves `names` on port 53 of `address`; resolves with a function that stops it. */
export async function serveNames(names: Names, address: string): Promise<() => Promise<void>> {
  const socket = createSocket(isIPv6(address) ? "udp6" : "udp4");
  socket.on("message", (query: Buffer, from: RemoteInfo) => {
    const reply = answer(names, query);
    if (reply) socket.send(reply, from.port, from.address);
  });
  socket.bind(53, address);
  await once(socket, "listening");
  return () => new Promise((resolve) => socket.close(() => resolve()));
}
