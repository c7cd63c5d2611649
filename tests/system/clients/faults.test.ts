/** The account API's client when the API, the network or the disk lets it down. */
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { DEMO, Services } from "../../../lab/src/api/services.ts";
import type { Misbehaviour } from "../../../lab/src/node/service.ts";
import { Driver } from "./driver.ts";

/** The client's limit on an exchange, shortened from its 30 seconds. */
const API_TIMEOUT_MS = 3000;

let services: Services;
let driver: Driver;

beforeAll(async () => {
  services = await Services.start();
  services.api.settings.signInCodes = false;
  driver = await Driver.start(services, API_TIMEOUT_MS);
  await driver.must("login", { ...DEMO, device: "Laptop" });
});

afterAll(async () => {
  await driver?.[Symbol.asyncDispose]();
  await services?.close();
});

beforeEach(() => services.api.behave());

const requests = (path: string) => services.api.received.filter((r) => r.path === path);

describe("an answer that is", () => {
  const cases: [string, Misbehaviour, string, string, number?][] = [
    ["rubbish", { kind: "rubbish" }, "backend_unreachable", "the backend cannot be reached"],
    ["cut off", { kind: "cut" }, "backend_unreachable", "the backend cannot be reached"],
    ["refused", { kind: "refuse" }, "backend_unreachable", "the backend cannot be reached"],
    [
      "endless",
      { kind: "endless" },
      "internal",
      "backend: GET /servers: answer over 8388608 bytes",
    ],
    ["stalled", { kind: "stall" }, "backend_unreachable", "the backend did not answer in time"],
    [
      "stalled past the caller's deadline",
      { kind: "stall" },
      "backend_unreachable",
      "the backend did not answer in time",
      500,
    ],
    [
      "an error of a proxy",
      { kind: "answer", status: 502, body: "<html>Bad Gateway</html>" },
      "backend_unreachable",
      'backend: HTTP 502, code "": "<html>Bad Gateway</html>"',
    ],
    [
      "an unknown code",
      { kind: "answer", status: 418, body: { code: 4242, message: "teapot" } },
      "internal",
      'backend: HTTP 418, code "4242": teapot',
    ],
  ];

  test.each(cases)("%s gives the error it should", async (_, misbehaviour, code, message, ms) => {
    services.api.misbehave({ misbehaviour, path: /\/servers$/ });
    const started = Date.now();
    expect(await driver.do("servers", { deadlineMs: ms })).toMatchObject({
      ok: false,
      code,
      message,
    });
    expect(Date.now() - started).toBeLessThan((ms ?? API_TIMEOUT_MS) + 5_000);
  });
});

describe("the API", () => {
  const cases: [string, () => void, string, Record<string, unknown>, string, string][] = [
    [
      "down for maintenance",
      () => (services.api.settings.maintenance = true),
      "servers",
      {},
      "backend_unreachable",
      'backend: HTTP 503, code "10010": back soon',
    ],
    [
      "that serves this version no longer",
      () => (services.api.settings.oldestVersion = "0.1.8"),
      "plans",
      {},
      "backend_unreachable",
      'backend: HTTP 401, code "1002": please update',
    ],
    [
      "without its payment provider",
      () => (services.api.settings.billingDown = true),
      "checkout",
      { plan: "monthly" },
      "billing_unavailable",
      'backend: HTTP 503, code "BILLING_UNAVAILABLE": try again later',
    ],
    [
      "asked to delete an account that still pays",
      () => {},
      "deleteAccount",
      { password: DEMO.password },
      "subscription_active",
      'backend: HTTP 409, code "SUBSCRIPTION_ACTIVE": cancel the subscription first',
    ],
  ];

  test.each(cases)("%s says so", async (_, spoil, op, args, code, message) => {
    const settings = { ...services.api.settings };
    spoil();
    try {
      expect(await driver.do(op, args)).toMatchObject({ ok: false, code, message });
    } finally {
      Object.assign(services.api.settings, settings);
    }
  });

  test("stops a guesser of passwords", async () => {
    const email = "guessed@example.com";
    services.api.addAccount(email, "the real one");
    for (let i = 0; i < 5; i++) {
      const guess = await driver.do("login", { email, password: `guess ${i}`, device: "Laptop" });
      expect(guess).toMatchObject({ code: "invalid_credentials" });
    }
    expect(
      await driver.do("login", { email, password: "the real one", device: "Laptop" }),
    ).toMatchObject({ ok: false, code: "too_many_attempts" });
    expect(await driver.must("state")).toMatchObject({ signedIn: true });
  });
});

describe("the device token", () => {
  test("is renewed once for many requests that find it expired", async () => {
    await driver.must("servers");
    const before = services.api.refreshes;
    await driver.must("expireLocal");
    await driver.must("concurrent", { count: 10 });
    expect(services.api.refreshes).toBe(before + 1);

    services.api.expireTokens();
    await driver.must("concurrent", { count: 10 });
    expect(services.api.refreshes).toBe(before + 2);
  });

  test("is replaced by a new registration when the API refuses to renew it", async () => {
    const { deviceId } = await driver.must("state");
    const registrations = services.api.registrations;
    services.api.refuseRefresh = true;
    try {
      await driver.must("expireLocal");
      await driver.must("servers");
    } finally {
      services.api.refuseRefresh = false;
    }
    expect(services.api.registrations).toBe(registrations + 1);
    const state = await driver.must("state");
    expect(state).toMatchObject({ signedIn: false });
    expect(state["deviceId"]).not.toBe(deviceId);
    expect(state["sessionsLost"]).toBe(1);
    await driver.must("login", { ...DEMO, device: "Laptop" });
  });

  test("that holds a line break never reaches the API", async () => {
    const { deviceId } = await driver.must("state");
    services.api.misbehave({
      misbehaviour: {
        kind: "answer",
        status: 200,
        body: {
          success: true,
          data: {
            accessToken: {
              userId: deviceId,
              accessToken: "token\r\nX-Injected: yes",
              refreshToken: "refresh",
              expiresAt: new Date(Date.now() + 3600_000).toISOString(),
            },
          },
        },
      },
      path: /refresh-access-token$/,
      times: 1,
    });
    await driver.must("expireLocal");
    const count = services.api.received.length;
    expect(await driver.do("servers")).toMatchObject({ ok: false, code: "internal" });
    expect(services.api.received.length).toBe(count + 1);
    expect(services.api.received.some((r) => "x-injected" in r.headers)).toBe(false);

    // The refresh token that came with it is not the API's, so the device registers anew.
    await driver.must("expireLocal");
    await driver.must("servers");
    await driver.must("login", { ...DEMO, device: "Laptop" });
  });
});

describe("a device id", () => {
  test.each([".", "..", ""])("of %j is refused before anything is sent", async (id) => {
    const count = requests("/api/v2/account").length;
    expect(await driver.do("removeDevice", { device: id })).toMatchObject({
      ok: false,
      code: "internal",
    });
    const removals = services.api.received.filter((r) => r.path.startsWith("/api/v2/account/dev"));
    expect(removals).toEqual([]);
    expect(requests("/api/v2/account").length).toBe(count);
  });

  test("with a slash stays one segment", async () => {
    expect(await driver.do("removeDevice", { device: "a/../b" })).toMatchObject({
      ok: false,
      code: "permission_denied",
    });
    expect(services.api.received.at(-1)?.path).toBe("/api/v2/account/devices/a%2F..%2Fb");
  });
});

describe("a sign-out", () => {
  test("that cannot be saved holds in memory until it is", async () => {
    await driver.must("storeFull", { full: true });
    expect(await driver.do("drop")).toMatchObject({ ok: false });
    expect(await driver.must("state")).toMatchObject({ signedIn: false, accountId: "" });
    const count = services.api.received.length;
    expect(await driver.do("account")).toMatchObject({
      ok: false,
      code: "not_signed_in",
      message: "not signed in",
    });
    expect(await driver.do("link", { device: "Laptop" })).toMatchObject({
      code: "not_signed_in",
      message: "no account session to link",
    });
    expect(services.api.received.length).toBe(count);

    expect(await driver.do("flush")).toMatchObject({ ok: false });
    await driver.must("storeFull", { full: false });
    await driver.must("flush");
    expect(await driver.must("state")).toMatchObject({ signedIn: false });
    await driver.must("login", { ...DEMO, device: "Laptop" });
  });

  test("by the API ends the session here too", async () => {
    const lost = (await driver.must("state"))["sessionsLost"] as number;
    services.api.endSessions();
    expect(await driver.do("account")).toMatchObject({
      code: "not_signed_in",
      message: "the account session has ended",
    });
    expect(await driver.must("state")).toMatchObject({ signedIn: false, sessionsLost: lost + 1 });
  });
});

describe("the API's certificate", () => {
  test("when it is not the API's, is refused before a byte of the request is sent", async () => {
    const original = await services.authority.issue({ names: ["api.lab.example", services.host] });
    services.api.useIdentity(await services.authority.issue({ names: ["elsewhere.example"] }));
    try {
      const count = services.api.received.length;
      expect(await driver.do("plans")).toMatchObject({
        ok: false,
        code: "backend_unreachable",
        message: "the backend cannot be reached",
      });
      expect(services.api.received.length).toBe(count);
    } finally {
      services.api.useIdentity(original);
    }
    await driver.must("plans");
  });
});

test("the API saw only well-formed requests, and no log holds a secret", () => {
  expect(services.api.complaints).toEqual([]);
  for (const request of services.api.received) {
    const token = request.headers["authorization"]?.replace(/^Bearer /, "");
    if (token) expect(driver.log).not.toContain(token);
  }
  expect(driver.log).not.toContain(DEMO.password);
});
