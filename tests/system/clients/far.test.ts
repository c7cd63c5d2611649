/**
 * The clients on the lab's client host, and the account API and its nodes on the far side as the
 * program a demo runs, with the router between them.
 */
import { mkdtemp, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { API_NAME, DEMO } from "../../../lab/src/api/services.ts";
import { addresses, Network, type Program } from "../../../lab/src/network.ts";
import { Driver } from "./driver.ts";

const MAIN = fileURLToPath(new URL("../../../lab/src/api/main.ts", import.meta.url));
const CONTROL_PORT = 8080;

describe.skipIf(process.getuid?.() !== 0)("across the lab's network", () => {
  let network: Network;
  let services: Program;
  let driver: Driver;

  /** Asks the services' control port, which only listens on the far host's loopback. */
  async function control(path: string): Promise<unknown> {
    const fetching = `fetch("http://127.0.0.1:${CONTROL_PORT}${path}")
      .then((r) => r.text()).then((t) => process.stdout.write(t))`;
    return JSON.parse(await network.far.run(process.execPath, ["-e", fetching])) as unknown;
  }

  beforeAll(async () => {
    network = await Network.create();
    const folder = await mkdtemp(join(tmpdir(), "lab-far-"));
    const [publicKey, authority] = [join(folder, "key.pem"), join(folder, "authority.pem")];
    services = network.far.spawnScript(MAIN, [
      ...["--host", addresses.api.v4, "--port", "443", "--no-sign-in-codes"],
      ...["--node-hosts", `${addresses.node.v4},${addresses.secondNode.v6}`],
      ...["--public-key", publicKey, "--authority", authority, "--control", `${CONTROL_PORT}`],
    ]);
    await services.waitFor(/account API at/);
    expect(await readFile(publicKey, "utf8")).toContain("RSA PUBLIC KEY");
    driver = Driver.launch({
      ...{ api: `https://${API_NAME}`, dial: addresses.api.v4, authority, key: publicKey, folder },
      wrap: (program, args) => network.client.command(program, args),
    });
  });

  afterAll(async () => {
    await driver?.[Symbol.asyncDispose]();
    await services?.stop();
    await network?.close();
  });

  test("the demo account logs in at a node over both families, with one preshared key", async () => {
    await driver.must("login", { ...DEMO, device: "Lab" });
    const grants: [string, string, string][] = [
      ["de-fra-001", "wireguard", `${addresses.node.v4}:51820`],
      ["nl-ams-001", "brindlewg", `[${addresses.secondNode.v6}]:51820`],
    ];
    for (const [nas, protocol, endpoint] of grants) {
      await driver.must("request", { nas, protocol });
      const login = await driver.must("nodeLogin", { protocol });
      expect(login).toMatchObject({ postQuantum: true, endpoint });
      const keys = (await control("/keys")) as Record<string, string>[];
      const held = keys.map((node) => node[login["publicKey"] as string]);
      expect(held).toContain(login["presharedKey"]);
    }
  });
});
