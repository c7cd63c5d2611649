import { PassThrough } from "node:stream";
import { expect, test } from "vitest";
import { Pipe } from "./service.ts";

function stateLine(phase: string): string {
  return `${JSON.stringify({ event: "state", data: { phase } })}\n`;
}

test("a bounded wait fails with the last state it saw", async () => {
  const stream = new PassThrough();
  const pipe = Pipe.over(stream);
  stream.write(stateLine("connected"));

  await expect(pipe.state(({ phase }) => phase !== "connected", 0, 50)).rejects.toThrow(
    /no such event came in 0\.05 s; the last was .*"phase":"connected"/,
  );

  const left = pipe.state(({ phase }) => phase === "reconnecting", 0, 200);
  stream.write(stateLine("reconnecting"));
  await expect(left).resolves.toMatchObject({ phase: "reconnecting" });
  stream.destroy();
});
