/** The device's datagrams, judged by a second implementation and by a packet analyser. */
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { expect, onTestFinished, test } from "vitest";
import { Host } from "../../../lab/src/host.ts";
import { Tunnel, type Settings } from "../../../lab/src/tunnel.ts";
import { PLAIN, SHAPED, SHAPED_SETTINGS } from "./shapes.ts";
import { Peer, type Shape } from "./wire.ts";

const DEVICE_PORT = 51820;
const PEER_PORT = 51821;

/** A UDP socket on the host: prints datagrams as hex, and sends each "COUNT HEX" line it reads. */
const SOCKET = `
  const socket = require("dgram").createSocket({ type: "udp4", recvBufferSize: 1 << 22 });
  socket.on("message", (datagram) => console.log(datagram.toString("hex")));
  socket.bind(${PEER_PORT}, () => socket.connect(${DEVICE_PORT}, () => console.log("ready")));
  require("readline").createInterface(process.stdin).on("line", (line) => {
    const [count, hex] = line.split(" ");
    for (let left = Number(count); left > 0; left--) {
      socket.send(Buffer.from(hex, "hex"), () => left === 1 && console.error("sent"));
    }
  });`;

/** An ICMP echo request from the peer's address to the device's, with its checksums. */
const PING = Buffer.from("4500001e00000000400166dd0a0000020a00000108008f94000100016869", "hex");

async function setUp(shape: Shape, settings: Settings = {}) {
  const host = await Host.create("device");
  onTestFinished(() => host.close());
  const options = { port: DEVICE_PORT, addresses: ["10.0.0.1/24"], settings };
  const device = await Tunnel.start(host, options);
  const socket = host.spawn(process.execPath, ["-e", SOCKET]);
  await socket.readLine();

  const peer = new Peer(shape, device.publicKey);
  const { publicKey, presharedKey } = peer;
  const endpoint = `127.0.0.1:${PEER_PORT}`;
  await device.setPeer({ publicKey, presharedKey, endpoint, allowedIps: ["10.0.0.2/32"] });

  const send = async (datagram: Buffer, count = 1) => {
    socket.stderr = "";
    socket.child.stdin.write(`${count} ${datagram.toString("hex")}\n`);
    await socket.waitFor(/sent/);
  };
  const receive = async (within?: number) => Buffer.from(await socket.readLine(within), "hex");
  const sendInside = (text: string) => host.sh(`printf ${text} > /dev/udp/10.0.0.2/9`);
  return { host, device, peer, send, receive, sendInside };
}

/** Checks that an IPv4 packet ends in `text` and only zeros follow it. Returns how many. */
function paddingAfter(content: Buffer, text: string): number {
  const size = content.readUInt16BE(2);
  expect(content.toString("latin1", size - text.length, size)).toBe(text);
  expect(content.subarray(size)).toEqual(Buffer.alloc(content.length - size));
  return content.length - size;
}

test.each(["initiator", "responder"])("tshark decrypts a plain device as %s", async (role) => {
  const { host, device, peer, send, receive, sendInside } = await setUp(PLAIN);
  const [capture, keys] = [join(host.folder, "capture"), join(host.folder, "keys")];
  const tcpdump = host.spawn("tcpdump", [
    ...`--immediate-mode -i lo -Z root -c 4 -w ${capture}`.split(" "),
    `udp port ${DEVICE_PORT}`,
  ]);
  await tcpdump.waitFor(/listening/);

  if (role === "initiator") {
    for (let i = 0; i < 2; i++) await sendInside("hi");
    await send(peer.respond(await receive()));
  } else {
    await send(peer.initiate());
    peer.takeResponse(await receive());
    await send(peer.seal(PING));
  }
  expect(paddingAfter(peer.open(await receive()), "hi")).toBe(2);
  await tcpdump.ended;

  const known = {
    LOCAL_STATIC_PRIVATE_KEY: peer.privateKey,
    REMOTE_STATIC_PUBLIC_KEY: device.publicKey,
    LOCAL_EPHEMERAL_PRIVATE_KEY: peer.ephemeralKey,
    PRESHARED_KEY: peer.presharedKey,
  };
  const lines = Object.entries(known).map(([name, key]) => `${name} = ${key.toString("base64")}\n`);
  await writeFile(keys, lines.join(""));

  const report = await host.run("tshark", [
    ...["-r", capture, "-o", `wg.keylog_file:${keys}`, "-d", `udp.port==${DEVICE_PORT},wg`],
    ..."-T fields -E occurrence=l -e wg.type -e wg.handshake_ok -e ip.dst".split(" "),
  ]);
  expect(report.trim().split("\n")).toEqual([
    "1\t\t127.0.0.1",
    "2\t1\t127.0.0.1",
    `4\t\t10.0.0.${role === "initiator" ? 2 : 1}`,
    "4\t\t10.0.0.2",
  ]);
});

test("a shaped initiator sends its special packets, its junk and padded data", async () => {
  const { peer, send, receive, sendInside } = await setUp(SHAPED, SHAPED_SETTINGS);
  await sendInside("first");

  const stamped = await receive();
  expect(stamped.toString("hex")).toMatch(/^c0ffee.{8}$/);
  expect(Math.abs(stamped.readUInt32BE(3) - Date.now() / 1000)).toBeLessThan(60);
  expect((await receive()).toString("latin1")).toMatch(/^[a-zA-Z]{8}$/);
  expect((await receive()).toString("latin1")).toMatch(/^\d{5}$/);
  expect(await receive()).toEqual(Buffer.alloc(2));
  expect(await receive()).toHaveLength(33);
  for (let junk = 0; junk < 3; junk++) expect(`${(await receive()).length}`).toMatch(/^[456]\d$/);

  await send(peer.respond(await receive()));
  paddingAfter(peer.open(await receive()), "first");

  const paddings = new Set<number>();
  const prefixes = new Set<string>();
  for (let i = 0; i < 200; i++) {
    await send(peer.seal(PING));
    const datagram = await receive();
    paddings.add(paddingAfter(peer.open(datagram), "hi"));
    prefixes.add(datagram.toString("hex", 0, SHAPED.kinds.transport.prefix));
  }
  expect([...paddings].sort()).toEqual([3, 4, 5, 6, 7, 8, 9]);
  expect(prefixes.size).toBe(200);
});

test("a flooded shaped responder answers with a cookie, and honours it", async () => {
  const { device, peer, send, receive } = await setUp(SHAPED, SHAPED_SETTINGS);

  // A stranger passes the first MAC but no handshake, so cookies are all it is ever answered with.
  const stranger = new Peer(SHAPED, device.publicKey);
  const flood = stranger.initiate();

  // The device is stopped meanwhile, so that it finds the whole flood at once. Returns how many
  // cookies the stranger got before the answer to the peer, which is missing if none came: under
  // a flood, a datagram may be lost on the way.
  const floodedRound = async (size: number) => {
    device.program.child.kill("SIGSTOP");
    await send(flood, size);
    await send(peer.initiate());
    device.program.child.kill("SIGCONT");
    for (let cookies = 0; ; cookies++) {
      let datagram: Buffer;
      try {
        datagram = await receive(10_000);
      } catch {
        return { cookies, own: undefined };
      }
      try {
        stranger.takeCookie(datagram);
      } catch {
        return { cookies, own: datagram };
      }
    }
  };

  // Whether the device counts itself as under load depends on how its receiving thread and its
  // handshake workers happen to share the machine, so a round that drew no cookie is tried again,
  // as is one whose answer was lost.
  const underLoad = async (size: number, take: (datagram: Buffer) => void) => {
    for (let round = 1; round <= 5; round++) {
      const { cookies, own } = await floodedRound(size);
      if (own !== undefined && (cookies > 0 || round === 5)) return take(own);
    }
    throw new Error(`the peer had no answer in five flooded rounds of ${size}`);
  };

  await underLoad(900, (datagram) => peer.takeCookie(datagram));
  await underLoad(500, (datagram) => peer.takeResponse(datagram));
});
