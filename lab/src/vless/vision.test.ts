import { randomBytes } from "node:crypto";
import { describe, expect, it } from "vitest";
import { writeDestination } from "./address.ts";
import { MuxReader, replyFrame, STATUS_KEEP, STATUS_NEW } from "./mux.ts";
import {
  COMMAND_CONTINUE,
  COMMAND_DIRECT,
  COMMAND_END,
  frame,
  Padder,
  TrafficState,
  Unpadder,
} from "./vision.ts";

const ID = randomBytes(16);

/** Every way of cutting `data` in two, and in pieces of one byte. */
function splits(data: Buffer): Buffer[][] {
  const out: Buffer[][] = [[...data].map((b) => Buffer.from([b]))];
  for (let at = 0; at <= data.length; at += Math.max(1, Math.floor(data.length / 40))) {
    out.push([data.subarray(0, at), data.subarray(at)]);
  }
  return out;
}

/** A ServerHello record of an inner session with this suite, TLS 1.3 or not. */
function serverHello(suite: number, tls13: boolean): Buffer {
  const body = Buffer.concat([
    Buffer.from([3, 3]),
    randomBytes(32),
    Buffer.from([32]),
    randomBytes(32),
    Buffer.from([suite >> 8, suite & 0xff, 0]),
    tls13 ? Buffer.from([0, 6, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04]) : Buffer.from([0, 0]),
  ]);
  const message = Buffer.concat([Buffer.from([2, 0, body.length >> 8, body.length & 0xff]), body]);
  return Buffer.concat([
    Buffer.from([0x16, 3, 3, message.length >> 8, message.length & 0xff]),
    message,
  ]);
}

function applicationData(length: number): Buffer {
  return Buffer.concat([
    Buffer.from([0x17, 3, 3, length >> 8, length & 0xff]),
    randomBytes(length),
  ]);
}

/** The commands and content lengths of the frames in `framed`, the first with the id. */
function framesOf(framed: Buffer): { command: number; content: number; padding: number }[] {
  const out = [];
  let at = framed.subarray(0, 16).equals(ID) ? 16 : 0;
  while (at < framed.length) {
    const content = framed.readUInt16BE(at + 1);
    const padding = framed.readUInt16BE(at + 3);
    out.push({ command: framed[at]!, content, padding });
    at += 5 + content + padding;
  }
  return out;
}

describe("Vision", () => {
  it("gives back what was framed, however it arrives", () => {
    const writes = [randomBytes(10), randomBytes(3000), randomBytes(20_000), Buffer.from("x")];
    const padder = new Padder(ID, new TrafficState(), "downlink");
    const framed = Buffer.concat(writes.map((w) => padder.write(w)));
    expect(framed.subarray(0, 16).equals(ID)).toBe(true);
    for (const pieces of splits(framed)) {
      const unpadder = new Unpadder(ID);
      const out = Buffer.concat(pieces.map((piece) => unpadder.push(piece)));
      expect(out.equals(Buffer.concat(writes))).toBe(true);
    }
  });

  it.each([
    { name: "inner TLS 1.3", suite: 0x1301, tls13: true, command: COMMAND_DIRECT, direct: true },
    {
      name: "inner TLS 1.3 with CCM-8",
      suite: 0x1305,
      tls13: true,
      command: COMMAND_END,
      direct: false,
    },
    { name: "inner TLS 1.2", suite: 0xc02f, tls13: false, command: COMMAND_END, direct: false },
  ])("ends padding at the first application data of $name", ({ suite, tls13, command, direct }) => {
    const padder = new Padder(ID, new TrafficState(), "downlink");
    const hello = framesOf(padder.write(serverHello(suite, tls13)));
    expect(hello.map((f) => f.command)).toEqual([COMMAND_CONTINUE]);
    expect(hello[0]!.content + hello[0]!.padding).toBeGreaterThanOrEqual(900); // long padding
    const data = Buffer.concat([applicationData(100), applicationData(50)]);
    const last = framesOf(padder.write(data));
    expect(last.at(-1)!.command).toBe(command);
    expect(padder.direct).toBe(direct);
    expect(padder.padding).toBe(false);
    const later = randomBytes(10);
    expect(padder.write(later)).toEqual(later);

    // The receiver switches at the same frame, and passes what follows as it is.
    const unpadder = new Unpadder(ID);
    unpadder.push(frame(COMMAND_CONTINUE, Buffer.from("a"), 3, ID));
    unpadder.push(frame(command, Buffer.from("b"), 0, undefined));
    expect(unpadder.mode).toBe(direct ? "direct" : "plain");
    expect(unpadder.push(later)).toEqual(later);
  });

  it("stops padding traffic that is not TLS after six writes, with short padding", () => {
    const padder = new Padder(ID, new TrafficState(), "downlink");
    const commands: number[] = [];
    for (let i = 0; i < 7; i++) {
      const frames = framesOf(padder.write(randomBytes(100)));
      for (const f of frames) expect(f.padding).toBeLessThan(256);
      commands.push(...frames.map((f) => f.command));
    }
    expect(commands).toEqual([0, 0, 0, 0, 0, 0, COMMAND_END]);
  });
});

describe("multiplexed UDP", () => {
  it("reads a flow's frames in any pieces and answers with the source", () => {
    const destination = { host: "198.51.100.53", port: 53 };
    const first = Buffer.concat([
      Buffer.from([0, 0, STATUS_NEW, 1, 2]),
      writeDestination(destination),
      Buffer.alloc(8), // global id
    ]);
    const keep = Buffer.from([0, 0, STATUS_KEEP, 1]);
    const withData = (meta: Buffer, data: Buffer) =>
      Buffer.concat([Buffer.from([0, meta.length]), meta, Buffer.from([0, data.length]), data]);
    const stream = Buffer.concat([
      withData(first, Buffer.from("one")),
      withData(keep, Buffer.from("two")),
    ]);
    for (const pieces of splits(stream)) {
      const reader = new MuxReader();
      const datagrams = pieces.flatMap((piece) => reader.push(piece));
      expect(datagrams.map((d) => [d.destination, d.data?.toString()])).toEqual([
        [destination, "one"],
        [destination, "two"],
      ]);
    }
    const reply = new MuxReader().push(
      replyFrame({ host: "2001:db8::5", port: 443 }, Buffer.from("back")),
    );
    expect(reply.map((d) => [d.status, d.destination, d.data?.toString()])).toEqual([
      [STATUS_KEEP, { host: "2001:db8:0:0:0:0:0:5", port: 443 }, "back"],
    ]);
  });
});
