/** The account API's client against the lab's account API, over real TLS. */
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DEMO, Services } from "../../../lab/src/api/services.ts";
import { Driver } from "./driver.ts";

let services: Services;
let driver: Driver;

beforeAll(async () => {
  services = await Services.start();
  driver = await Driver.start(services);
});

afterAll(async () => {
  await driver?.[Symbol.asyncDispose]();
  await services?.close();
});

/** Secrets that the API handed out, none of which may appear in a log. */
function secretsOf(services: Services): string[] {
  const found = new Set<string>();
  for (const request of services.api.received) {
    const bearer = request.headers["authorization"]?.replace(/^Bearer /, "");
    if (bearer) found.add(bearer);
    for (const key of [
      "password",
      "newPassword",
      "currentPassword",
      "sessionToken",
      "refreshToken",
      "trustedDevice",
    ]) {
      const value = (request.body as Record<string, unknown> | undefined)?.[key];
      if (typeof value === "string" && value.length >= 6) found.add(value);
    }
  }
  return [...found];
}

describe("a new user", () => {
  const email = "new@example.com";
  const password = "correct horse";

  test("registers, confirms the address and is remembered at the next sign-in", async () => {
    const registered = await driver.must("register", { email, password, device: "Laptop" });
    expect(registered).toMatchObject({ linked: true, account: { emailVerified: false } });
    expect(services.api.registrations).toBe(1);

    expect(await driver.do("request", { nas: "de-fra-001", protocol: "wireguard" })).toMatchObject({
      ok: false,
      code: "email_not_verified",
    });
    expect(await driver.do("verify", { code: "000000x", remember: false })).toMatchObject({
      ok: false,
      code: "invalid_code",
    });
    await driver.must("verify", { code: services.api.codeFor(email), remember: true });
    expect(await driver.must("account")).toMatchObject({ account: { emailVerified: true } });

    await driver.must("logout");
    const mails = services.api.outbox.length;
    const again = await driver.must("login", { email, password, device: "Laptop" });
    expect(again).toMatchObject({ account: { emailVerified: true } });
    expect(services.api.outbox.length).toBe(mails);
    const login = services.api.received.findLast((r) => r.path === "/api/v2/account/login");
    expect(login?.body).toHaveProperty("trustedDevice");
  });

  test("sees free, premium and beta servers and may use only the free ones", async () => {
    const { servers } = (await driver.must("servers")) as unknown as {
      servers: { nas: string; premium: boolean; beta: boolean; protocols: string[] }[];
    };
    expect(servers.map((s) => [s.nas, s.premium, s.beta])).toEqual([
      ["de-fra-001", false, false],
      ["nl-ams-001", true, false],
      ["fr-par-b01", false, true],
    ]);
    expect(servers[1]?.protocols).toEqual(["wireguard", "brindlewg", "vless"]);

    expect(await driver.do("request", { nas: "nl-ams-001", protocol: "wireguard" })).toMatchObject({
      ok: false,
      code: "premium_required",
    });
    await driver.must("request", { nas: "de-fra-001", protocol: "vless" });
    const grant = services.api.received.findLast((r) => r.path === "/api/v2/clusters/request");
    expect(grant?.query.toString()).toBe(
      "nasIdentifier=de-fra-001&vpnPortProtocol=tcp&vpnProtocol=vless",
    );
  });

  test("buys premium and reaches the billing portal", async () => {
    const { plans } = (await driver.must("plans")) as unknown as { plans: { id: string }[] };
    expect(plans.map((plan) => plan.id)).toEqual(["monthly", "yearly"]);
    expect(await driver.do("portal")).toMatchObject({ ok: false, code: "premium_required" });

    const { url } = (await driver.must("checkout", { plan: "monthly" })) as unknown as {
      url: string;
    };
    expect(await services.visit(url)).toBe(200);
    expect(services.api.isPremium(email)).toBe(true);
    expect(await driver.must("account")).toMatchObject({ account: { premium: { active: true } } });
    expect(await driver.do("checkout", { plan: "yearly" })).toMatchObject({
      ok: false,
      code: "already_subscribed",
    });
    await driver.must("portal");
    await driver.must("request", { nas: "nl-ams-001", protocol: "brindlewg" });
  });
});

describe("the demo account", () => {
  test("signs in from a second device and links it", async () => {
    await driver.must("logout");
    const signedIn = await driver.must("login", { ...DEMO, device: "Desktop" });
    expect(signedIn).toMatchObject({ account: { emailVerified: false } });
    await driver.must("verify", { code: services.api.codeFor(DEMO.email), remember: false });
    expect(await driver.must("link", { device: "Desktop" })).toMatchObject({ linked: true });
    await driver.must("request", { nas: "nl-ams-001", protocol: "wireguard" });
  });
});

describe("a free account", () => {
  const email = "free@example.com";
  let second: Driver;

  beforeAll(async () => {
    second = await Driver.start(services);
  });

  afterAll(async () => {
    await second?.[Symbol.asyncDispose]();
  });

  test("has room for a limited number of devices", async () => {
    services.api.settings.freeDeviceLimit = 1;
    await driver.must("logout");
    const first = await driver.must("register", { email, password: "first password", device: "A" });
    expect(first).toMatchObject({ linked: true });

    const signedIn = await second.must("login", { email, password: "first password", device: "B" });
    expect(signedIn).toMatchObject({ linked: false, reason: "device_limit" });
    await second.must("verify", { code: services.api.codeFor(email), remember: false });
    expect(await second.do("request", { nas: "de-fra-001", protocol: "wireguard" })).toMatchObject({
      ok: false,
      code: "not_signed_in",
    });

    const { account } = (await second.must("account")) as unknown as {
      account: { devices: { id: string }[] };
    };
    const [other] = account.devices;
    await second.must("removeDevice", { device: other!.id });
    expect(await second.must("link", { device: "B" })).toMatchObject({ linked: true });
    await second.must("request", { nas: "de-fra-001", protocol: "wireguard" });
  });

  test("changes and resets its password, and is deleted", async () => {
    expect(
      await second.do("changePassword", { current: "wrong password", next: "second password" }),
    ).toMatchObject({ ok: false, code: "invalid_credentials" });
    expect(
      await second.do("changePassword", { current: "first password", next: "short" }),
    ).toMatchObject({ ok: false, code: "weak_password" });
    await second.must("changePassword", { current: "first password", next: "second password" });

    await second.must("forgot", { email });
    expect(
      await second.do("reset", { email, code: "nope", password: "third password" }),
    ).toMatchObject({ ok: false, code: "invalid_code" });
    const code = services.api.codeFor(email);
    await second.must("reset", { email, code, password: "third password" });
    expect(await second.do("account")).toMatchObject({ ok: false, code: "not_signed_in" });

    await second.must("login", { email, password: "third password", device: "B" });
    expect(await second.do("deleteAccount", { password: "second password" })).toMatchObject({
      ok: false,
      code: "invalid_credentials",
    });
    await second.must("deleteAccount", { password: "third password" });
    expect(
      await second.do("login", { email, password: "third password", device: "B" }),
    ).toMatchObject({ ok: false, code: "invalid_credentials" });
    expect(
      await second.do("register", { email, password: "fourth password", device: "B" }),
    ).toMatchObject({ ok: true });
    expect(
      await driver.do("register", { email, password: "fifth password", device: "A" }),
    ).toMatchObject({ ok: false, code: "account_exists" });
    expect(second.log).not.toMatch(/(first|second|third|fourth) password/);
  });
});

describe("every request", () => {
  test("carries what the API expects, and no log holds a secret", () => {
    expect(services.api.complaints).toEqual([]);
    const fromClient = services.api.received.filter((r) => r.path.startsWith("/api/v2/"));
    expect(new Set(fromClient.map((r) => r.version))).toEqual(new Set(["2.0"]));
    for (const secret of secretsOf(services)) expect(driver.log).not.toContain(secret);
    expect(driver.log).toContain('msg="backend: request"');
  });
});
