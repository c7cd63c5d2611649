import { expect, test } from "vitest";
import { answer, type Names } from "./names.ts";

const NAMES: Names = { "whoami.example": { v4: "198.51.100.80", v6: "2001:db8:100::80" } };

function query(name: string, type: number, id = 0x1234): Buffer {
  const labels = name
    .split(".")
    .map((label) => Buffer.concat([Buffer.of(label.length), Buffer.from(label)]));
  const header = Buffer.from([id >> 8, id & 0xff, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0]);
  return Buffer.concat([header, ...labels, Buffer.of(0, 0, type, 0, 1)]);
}

test.each([
  ["whoami.example", 1, 0, "c6336450"],
  ["WhoAmI.Example", 28, 0, "20010db8010000000000000000000080"],
  ["whoami.example", 16, 0, undefined],
  ["elsewhere.example", 1, 3, undefined],
])("%s of type %i is answered with code %i and %s", (name, type, code, data) => {
  const reply = answer(NAMES, query(name, type))!;
  expect(reply.readUInt16BE(0)).toBe(0x1234);
  expect(reply[2]! & 0x80).toBe(0x80);
  expect(reply[3]! & 0x0f).toBe(code);
  expect(reply.readUInt16BE(6)).toBe(data === undefined ? 0 : 1);
  if (data !== undefined) expect(reply.subarray(-data.length / 2).toString("hex")).toBe(data);
});

test("a message that is no query gets no answer, and a broken question a format error", () => {
  const response = query("whoami.example", 1);
  response.writeUInt8(response.readUInt8(2) | 0x80, 2);
  expect(answer(NAMES, response)).toBeUndefined();
  expect(answer(NAMES, Buffer.alloc(5))).toBeUndefined();

  const cut = query("whoami.example", 1).subarray(0, 20);
  expect(answer(NAMES, cut)![3]! & 0x0f).toBe(1);
});
