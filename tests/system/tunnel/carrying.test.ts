/** Two devices on two hosts, with the kernel's own TCP running through them. */
import { createHash, randomBytes } from "node:crypto";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { addresses, INTERFACE, Network } from "../../../lab/src/network.ts";
import { Tunnel } from "../../../lab/src/tunnel.ts";
import { SHAPED_SETTINGS } from "./shapes.ts";

const PORT = 51820;
const RELAY = fileURLToPath(new URL("unreliable-relay.ts", import.meta.url));
const CONTENT = randomBytes(1 << 18);
const ECHO = `require("net").createServer((s) => s.on("error", () => {}).pipe(s))
  .listen(7, () => console.log("listening"))`;

describe.each([
  ["plain", {}],
  ["shaped", SHAPED_SETTINGS],
])("a %s tunnel", (_, shaping) => {
  let network: Network;
  let client: Tunnel;
  let server: Tunnel;
  let serverAddress: { v4: string; v6: string };
  const presharedKey = randomBytes(32);

  /** As a new peer, so that nothing still in flight leads back to the old endpoint. */
  async function aimClientAt(endpoint: string): Promise<void> {
    const { publicKey } = server;
    await client.removePeer(publicKey);
    await client.setPeer({ publicKey, presharedKey, endpoint, allowedIps: ["0.0.0.0/0", "::/0"] });
  }

  const clientAsSeen = () => server.peerState(client.publicKey);

  async function expectEchoes(): Promise<void> {
    const file = join(network.client.folder, "content");
    for (const address of ["10.0.0.1", "fd00::1"]) {
      const echoed = await network.client.sh(
        `exec 3<> /dev/tcp/${address}/7; cat ${file} >&3 & head -c ${CONTENT.length} <&3 | sha256sum`,
      );
      expect(echoed).toContain(createHash("sha256").update(CONTENT).digest("hex"));
    }
  }

  beforeAll(async () => {
    network = await Network.create();
    const { host, address } = await network.addHost("server", 1);
    serverAddress = address;

    const common = { mtu: 1380, settings: { ...shaping, rekey_timeout: 1 } };
    const inside = (n: number) => [`10.0.0.${n}/24`, `fd00::${n}/64`];
    server = await Tunnel.start(host, { ...common, port: PORT, addresses: inside(1) });
    client = await Tunnel.start(network.client, { ...common, addresses: inside(2) });

    const allowedIps = ["10.0.0.2/32", "fd00::2/128"];
    await server.setPeer({ publicKey: client.publicKey, presharedKey, allowedIps });
    await aimClientAt(`${address.v4}:${PORT}`);
    await writeFile(join(network.client.folder, "content"), CONTENT);
    await host.spawn(process.execPath, ["-e", ECHO]).waitFor(/listening/);
  });

  afterAll(async () => {
    try {
      await Promise.all([client.close(), server.close()]);
    } finally {
      await network.close();
    }
  });

  test("carries both families inside, over both families outside", async () => {
    await expectEchoes();
    await aimClientAt(`[${serverAddress.v6}]:${PORT}`);
    await expectEchoes();
    expect((await clientAsSeen()).endpoint).toContain(`[${addresses.client.v6}]:`);
  });

  test("keeps carrying through rekeys", async () => {
    await client.set({ rekey_after_time: 1 });
    const handshakes = new Set<string | undefined>();
    while (handshakes.size < 3) {
      await expectEchoes();
      handshakes.add((await clientAsSeen()).last_handshake_time_sec);
    }
    await client.set({ rekey_after_time: 0 });
  });

  test("follows the client to a new port and to a new address", async () => {
    await aimClientAt(`${serverAddress.v4}:${PORT}`);
    await expectEchoes();
    await client.set({ listen_port: 40001 });
    await expectEchoes();
    expect((await clientAsSeen()).endpoint).toBe(`${addresses.client.v4}:40001`);

    await network.client.ip(
      `address del ${addresses.client.v4}/24 dev ${INTERFACE}`,
      `address add 192.168.50.11/24 dev ${INTERFACE}`,
      `route add default via ${addresses.router.v4}`,
    );
    await expectEchoes();
    expect((await clientAsSeen()).endpoint).toBe("192.168.50.11:40001");
  });

  test("carries on through loss and reordering", async () => {
    const relay = network.neighbour.spawnScript(RELAY, [`${PORT}`, serverAddress.v4, `${PORT}`]);
    await relay.readLine();

    await aimClientAt(`${addresses.neighbour.v4}:${PORT}`);
    await expectEchoes();

    const { lost, swapped } = JSON.parse(await relay.ask("counts"));
    expect(lost).toBeGreaterThan(30);
    expect(swapped).toBeGreaterThan(60);
  });
});
