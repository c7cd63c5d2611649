/** A node's session client against the lab's nodes, over real TLS with pinned certificates. */
import { createHash } from "node:crypto";
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { DEMO, Services } from "../../../lab/src/api/services.ts";
import type { Node } from "../../../lab/src/node/server.ts";
import type { Misbehaviour } from "../../../lab/src/node/service.ts";
import { Driver } from "./driver.ts";

let services: Services;
let driver: Driver;
let node: Node;

beforeAll(async () => {
  services = await Services.start();
  services.api.settings.signInCodes = false;
  driver = await Driver.start(services);
  node = services.nodes[1];
  await driver.must("login", { ...DEMO, device: "Laptop" });
});

afterAll(async () => {
  await driver?.[Symbol.asyncDispose]();
  await services?.close();
});

beforeEach(() => {
  for (const each of services.nodes) each.behave();
  node.settings.refusePostQuantum = false;
  node.settings.forgetPostQuantum = false;
});

const fingerprint = (key: string | undefined) =>
  key === undefined ? "" : createHash("sha256").update(Buffer.from(key, "base64")).digest("hex");

const logins = (protocol: string) =>
  node.received.filter((r) => r.method === "POST" && r.path === `/${protocol}/session`);

describe.each(["wireguard", "brindlewg"])("a %s login", (protocol) => {
  test("agrees a preshared key with the node, and keeps it while the node does", async () => {
    await driver.must("request", { nas: "nl-ams-001", protocol });
    const first = await driver.must("nodeLogin", { protocol });
    expect(first).toMatchObject({ postQuantum: true, shaped: protocol === "brindlewg", mtu: 1420 });
    const publicKey = first["publicKey"] as string;
    expect(first["presharedKey"]).toBe(fingerprint(node.presharedKeys.get(publicKey)));
    expect(logins(protocol).at(-1)?.body).toMatchObject({ pq: { kem: "ML-KEM-1024" } });

    const before = logins(protocol).length;
    const renewed = await driver.must("nodeLogin", { protocol });
    expect(renewed["presharedKey"]).toBe(first["presharedKey"]);
    expect(logins(protocol).length).toBe(before + 1);
    expect(logins(protocol).at(-1)?.body).not.toHaveProperty("pq");

    node.settings.forgetPostQuantum = true;
    const fresh = await driver.must("nodeLogin", { protocol });
    expect(logins(protocol).length).toBe(before + 3);
    expect(fresh["presharedKey"]).not.toBe(first["presharedKey"]);
    expect(fresh["presharedKey"]).toBe(fingerprint(node.presharedKeys.get(publicKey)));

    await driver.must("keepalive");
    expect(await driver.must("nodeLogout")).toMatchObject({ ended: true });
    expect(await driver.do("keepalive")).toMatchObject({ ok: false, kind: 1 });
  });
});

test("a node that refuses the offer is asked again without one, and never offered again", async () => {
  node.settings.refusePostQuantum = true;
  await driver.must("request", { nas: "nl-ams-001", protocol: "wireguard" });
  const before = logins("wireguard").length;
  expect(await driver.must("nodeLogin", { protocol: "wireguard" })).toMatchObject({
    postQuantum: false,
    presharedKey: "",
  });
  await driver.must("nodeLogin", { protocol: "wireguard" });
  const sent = logins("wireguard").slice(before);
  expect(sent.map((r) => "pq" in (r.body as object))).toEqual([true, false, false]);
});

test("a key that another account holds is replaced once", async () => {
  await driver.must("request", { nas: "nl-ams-001", protocol: "brindlewg" });
  const taken = await driver.must("nodeLogin", { protocol: "brindlewg" });
  node.misbehave({
    misbehaviour: { kind: "answer", status: 409, body: { error: "key_in_use" } },
    path: /^\/brindlewg\/session$/,
    times: 1,
  });
  const replaced = await driver.must("nodeLogin", { protocol: "brindlewg" });
  expect(replaced["publicKey"]).not.toBe(taken["publicKey"]);
});

test("a VLESS login, keepalive and logout", async () => {
  await driver.must("request", { nas: "nl-ams-001", protocol: "vless" });
  expect(await driver.must("nodeLogin", { protocol: "vless" })).toMatchObject({
    address: "127.0.0.1",
    port: 443,
  });
  await driver.must("keepalive");
  expect(node.received.at(-1)?.path).toBe("/vless/session/keepalive");
  await driver.must("nodeLogout");
  expect(node.received.at(-1)).toMatchObject({ method: "DELETE", path: "/vless/session/" });
});

describe("a node whose certificate", () => {
  const cases: [string, () => Promise<void>][] = [
    [
      "has expired",
      async () => {
        const notAfter = new Date(Date.now() - 86_400_000);
        const notBefore = new Date(Date.now() - 10 * 86_400_000);
        node.useIdentity(
          await services.authority.issue({ names: ["node-2.lab.example"], notBefore, notAfter }),
        );
      },
    ],
    [
      "names another host",
      async () =>
        node.useIdentity(await services.authority.issue({ names: ["node-1.lab.example"] })),
    ],
    [
      "comes from another authority",
      async () => {
        const { Authority } = await import("../../../lab/src/node/certificates.ts");
        const stranger = await Authority.create("Someone Else");
        node.useIdentity(await stranger.issue({ names: ["node-2.lab.example"] }));
      },
    ],
  ];

  test.each(cases)("%s is refused before a byte of the request is sent", async (_, spoil) => {
    await driver.must("request", { nas: "nl-ams-001", protocol: "wireguard" });
    const original = await services.authority.issue({ names: ["node-2.lab.example"] });
    await spoil();
    try {
      const count = node.received.length;
      expect(await driver.do("nodeLogin", { protocol: "wireguard" })).toMatchObject({
        ok: false,
        kind: 8,
        error: "session: certificate not trusted",
      });
      expect(node.received.length).toBe(count);
    } finally {
      node.useIdentity(original);
    }
  });
});

describe("a node that answers", () => {
  const cases: [string, Misbehaviour, number, number?][] = [
    ["rubbish", { kind: "rubbish" }, 7],
    ["half an answer", { kind: "cut" }, 10],
    ["without end", { kind: "endless" }, 7],
    ["nothing", { kind: "stall" }, 9, 1500],
  ];

  test.each(cases)("%s fails as the session client says", async (_, misbehaviour, kind, ms) => {
    await driver.must("request", { nas: "nl-ams-001", protocol: "wireguard" });
    node.misbehave({ misbehaviour, path: /session$/ });
    const started = Date.now();
    const answer = await driver.do("nodeLogin", { protocol: "wireguard", deadlineMs: ms });
    expect(answer).toMatchObject({ ok: false, kind });
    expect(Date.now() - started).toBeLessThan(10_000);
  });
});

describe("a login that reached the node", () => {
  test("still gets its answer for a second after the caller gives up", async () => {
    await driver.must("request", { nas: "nl-ams-001", protocol: "wireguard" });
    node.misbehave({ misbehaviour: { kind: "hold" }, path: /session$/, times: 1 });
    const arrived = node.next((r) => r.path === "/wireguard/session");
    const login = driver.do("nodeLogin", { protocol: "wireguard" });
    await arrived;
    await driver.must("cancel");
    node.release();
    expect(await login).toMatchObject({ ok: true });
  });

  test("gives up a second after the caller when the node keeps silent", async () => {
    await driver.must("request", { nas: "nl-ams-001", protocol: "wireguard" });
    node.misbehave({ misbehaviour: { kind: "stall" }, path: /session$/, times: 1 });
    const arrived = node.next((r) => r.path === "/wireguard/session");
    const login = driver.do("nodeLogin", { protocol: "wireguard" });
    await arrived;
    await driver.must("cancel");
    const cancelled = Date.now();
    expect(await login).toMatchObject({ ok: false, error: "context canceled" });
    expect(Date.now() - cancelled).toBeGreaterThanOrEqual(900);
  });
});

test("the nodes saw only well-formed requests", () => {
  expect(services.nodes.flatMap((each) => each.complaints)).toEqual([]);
  expect(new Set(node.received.map((r) => r.version))).toEqual(new Set(["1.1"]));
  expect(services.api.complaints).toEqual([]);
  for (const request of node.received) {
    const token = request.headers["authorization"]?.replace(/^Bearer /, "");
    if (token) expect(driver.log).not.toContain(token);
    const password = (request.body as { password?: string } | undefined)?.password;
    if (password) expect(driver.log).not.toContain(password);
  }
  for (const key of node.presharedKeys.values()) expect(driver.log).not.toContain(key);
});
