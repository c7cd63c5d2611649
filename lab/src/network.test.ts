import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { expect, onTestFinished, test } from "vitest";
import { addresses, Network, Program } from "./network.ts";

const GREETER = `require("net").createServer((s) => s.end(s.remoteAddress))
  .listen(80, () => console.log("listening"))`;

test("two labs at once each carry and capture their own traffic", async () => {
  const labs = await Promise.all([Network.create(), Network.create()]);
  onTestFinished(async () => void (await Promise.all(labs.map((lab) => lab.close()))));
  const [lab, other] = labs;
  const [capture, otherCapture] = await Promise.all([lab.capture(), other.capture()]);
  const added = await lab.addHost("extra", 1);

  const targets = [
    { host: lab.far, address: addresses.web },
    { host: lab.neighbour, address: addresses.neighbour },
    added,
  ];
  for (const { host, address } of targets) {
    await host.spawn(process.execPath, ["-e", GREETER]).waitFor(/listening/);
    for (const family of ["v4", "v6"] as const) {
      const seenAs = await lab.client.sh(`cat < /dev/tcp/${address[family]}/80`);
      expect(seenAs).toContain(addresses.client[family]);
      expect((await capture.take()).sent).toContainEqual(
        expect.objectContaining({ protocol: "tcp", destination: address[family] }),
      );
    }
  }

  const { sent } = await otherCapture.stop();
  expect(sent.filter(({ protocol }) => protocol === "tcp")).toEqual([]);
  expect(await lab.client.sh("cat /etc/resolv.conf")).toContain(addresses.dns.v4);
  expect(readFileSync("/etc/resolv.conf", "utf8")).not.toContain(addresses.dns.v4);
});

test("a lab whose owner is killed leaves no program and no folder", async () => {
  const script = `
    const { Network } = await import(${JSON.stringify(new URL("network.ts", import.meta.url))});
    const { client } = await Network.create();
    const orphan = await client.sh("setsid sleep 600 > /dev/null 2>&1 & echo $!");
    console.log(JSON.stringify({ orphan: Number(orphan), folder: client.folder }));`;
  const owner = new Program(
    "owner",
    spawn(process.execPath, ["--import", "tsx", "--input-type=module", "-e", script]),
  );
  const { orphan, folder } = JSON.parse(await owner.readLine());
  const traces = () => [`/proc/${orphan}/ns/net`, folder].filter((path) => existsSync(path));
  expect(traces()).toHaveLength(2);

  await owner.stop("SIGKILL");
  await expect.poll(traces, { timeout: 60_000 }).toEqual([]);
});
