/**
 * The service as a user meets it, driven over its pipe through the whole lab: signing in with the
 * demo account, connecting over each tunnel protocol, browsing through the node, the settings and
 * the kill switch, a new account's life from registration to deletion with its billing, a
 * diagnostics bundle, and signing out. Every method of the pipe and each of its events is met.
 */
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DEMO } from "../../../lab/src/api/services.ts";
import { Lab } from "../../../lab/src/lab.ts";
import { addresses } from "../../../lab/src/network.ts";
import { LabService, Pipe, type State } from "../../../lab/src/service.ts";

const WHOAMI = "http://whoami.example/";

describe.skipIf(process.getuid?.() !== 0)("the service in the lab", () => {
  let lab: Lab;
  let service: LabService;
  let pipe: Pipe;

  /** Fetches the page on the client host, as any program there would. */
  async function whoami(family: "-4" | "-6" = "-4"): Promise<string> {
    return (await lab.network.client.run("curl", [family, "-sS", "-m", "10", WHOAMI])).trim();
  }

  beforeAll(async () => {
    lab = await Lab.start();
    service = await LabService.start(lab);
    ({ pipe } = await Pipe.open(service.socket));
  });

  afterAll(async () => {
    pipe?.[Symbol.dispose]();
    await service?.close();
    await lab?.close();
  });

  test("the demo account signs in with the code it is sent, verified and premium", async () => {
    const signedIn = (await pipe.call("account.login", DEMO)) as Record<string, unknown>;
    expect(signedIn).toMatchObject({ deviceLinked: true, account: { email: DEMO.email } });
    const code = await lab.mailCode(DEMO.email);
    await pipe.call("account.verifyEmail", { code });

    const account = await pipe.call("account.get");
    expect(account).toMatchObject({ emailVerified: true, premium: { active: true } });
    const from = pipe.events.length;
    const { servers } = (await pipe.call("servers.list", { refresh: true })) as {
      servers: { id: string }[];
    };
    expect(servers.map(({ id }) => id)).toEqual(expect.arrayContaining(["de-1", "nl-1"]));
    // The list that the service shows its clients has changed from none to this one.
    const shown = await pipe.event(({ event }) => event === "servers", from);
    expect(shown.data).toEqual({ servers });
  });

  test.each([
    ["wireguard", "de-1", 0, addresses.node],
    ["brindlewg", "nl-1", 1, addresses.secondNode],
  ] as const)("over %s to %s, the far side sees the node and the figures move", async (...row) => {
    const [protocol, id, node, nodeAddress] = row;
    const connected = await pipe.connect(id, protocol);
    expect(connected).toMatchObject({ server: { id }, protocol, publicIp: nodeAddress.v4 });

    const from = pipe.events.length;
    expect(await whoami()).toBe(nodeAddress.v4);
    expect(await whoami("-6")).toBe(nodeAddress.v6);
    const moved = await pipe.state(({ stats }) => stats.rxBytes > 0 && stats.txBytes > 0, from);
    expect(moved.phase).toBe("connected");

    // The node carries the client with the key that the post-quantum exchange agreed.
    const [client, ...others] = await lab.peers(node);
    expect(others).toEqual([]);
    const peer = await lab.peerState(node, client!);
    expect(peer?.["preshared_key"]).toMatch(/^(?!0+$)[0-9a-f]{64}$/);
    expect(Number(peer?.["last_handshake_time_sec"])).toBeGreaterThan(0);

    const revoked = lab.revoked(node, client!);
    const disconnected = await pipe.disconnect();
    expect(disconnected.phase).toBe("disconnected");
    expect(await whoami()).toBe(addresses.client.v4);
    await revoked;
    expect(await lab.peers(node)).toEqual([]);
  });

  test("a session that runs out at the node takes the client off the node's device", async () => {
    await pipe.connect("de-1", "wireguard");
    const [client] = await lab.peers(0);
    const revoked = lab.revoked(0, client!);
    lab.expire(0);
    await revoked;
    expect(await lab.peers(0)).toEqual([]);
    expect(await pipe.disconnect()).toMatchObject({ phase: "disconnected" });
  });

  test("the settings change, and the kill switch holds traffic back while disconnected", async () => {
    const before = pipe.events.length;
    const changed = await pipe.call("settings.set", { allowLan: true, protocol: "brindlewg" });
    expect(changed).toMatchObject({ allowLan: true, protocol: "brindlewg" });
    const told = await pipe.event(({ event }) => event === "settings", before);
    expect(told.data).toEqual(changed);
    expect(await pipe.call("settings.get")).toMatchObject({ allowLan: true });

    let from = pipe.events.length;
    await pipe.call("settings.set", { killSwitch: "always" });
    const blocked = await pipe.state(({ phase }) => phase === "blocked", from);
    expect(blocked.phase).toBe("blocked");
    const outcome = await lab.network.client.attempt("curl", [
      ...["-sS", "--connect-timeout", "3", "--resolve", `whoami.example:80:${addresses.web.v4}`],
      WHOAMI,
    ]);
    expect(outcome.code).not.toBe(0);

    from = pipe.events.length;
    await pipe.call("settings.set", { killSwitch: "off", allowLan: false, protocol: "auto" });
    await pipe.state(({ phase }) => phase === "disconnected", from);
    expect(await whoami()).toBe(addresses.client.v4);
  });

  test("a new account goes through the account's and billing's other methods", async () => {
    const email = "newcomer@example.com";
    const passwords = ["first-password", "second-password", "third-password"] as const;
    /** The code of the next mail to the newcomer, after what `act` does. */
    async function codeAfter(act: () => Promise<unknown>): Promise<string> {
      const mails = lab.mails.length;
      await act();
      return lab.mailCode(email, mails);
    }

    let from = pipe.events.length;
    let code = await codeAfter(async () => {
      const joined = await pipe.call("account.register", { email, password: passwords[0] });
      expect(joined).toMatchObject({ account: { email, emailVerified: false } });
    });
    // Another account takes the place of the demo account.
    expect((await pipe.event(({ event }) => event === "account", from)).data).toMatchObject({
      email,
    });
    await pipe.call("account.verifyEmail", { code });
    expect(await pipe.call("account.get", { refresh: true })).toMatchObject({
      email,
      emailVerified: true,
      premium: { active: false },
    });

    const { plans } = (await pipe.call("billing.plans")) as { plans: { id: string }[] };
    expect(plans.map(({ id }) => id)).toContain("monthly");
    expect(await pipe.call("billing.checkout", { planId: "monthly" })).toMatchObject({
      url: expect.stringContaining("/pay/") as unknown,
    });

    await pipe.call("account.changePassword", {
      currentPassword: passwords[0],
      newPassword: passwords[1],
    });
    code = await codeAfter(() => pipe.call("account.forgotPassword", { email }));
    await pipe.call("account.resetPassword", { email, code, newPassword: passwords[2] });
    // The reset ended the account's sessions; the newest password signs in.
    const signIn = async () => {
      code = await codeAfter(() => pipe.call("account.login", { email, password: passwords[2] }));
      await pipe.call("account.verifyEmail", { code });
    };
    await signIn();
    expect(await pipe.call("account.linkDevice")).toMatchObject({ deviceLinked: true });

    // Removing this computer from the account signs it out.
    const { devices } = (await pipe.call("account.get")) as {
      devices: { id: string; current: boolean }[];
    };
    from = pipe.events.length;
    const here = devices.find(({ current }) => current)!;
    await expect(pipe.call("account.removeDevice", { deviceId: here.id })).rejects.toMatchObject({
      detail: { code: "not_signed_in" },
    });
    await pipe.event(({ event, data }) => event === "account" && data === null, from);

    await signIn();
    from = pipe.events.length;
    await pipe.call("account.delete", { password: passwords[2] });
    await pipe.event(({ event, data }) => event === "account" && data === null, from);
    expect(await pipe.call("account.get")).toBeNull();

    const { path } = (await pipe.call("diagnostics.export")) as { path: string };
    expect(await lab.network.client.run("head", ["-c", "2", path])).toBe("PK");

    // The demo account comes back, and its subscription has a portal.
    const mails = lab.mails.length;
    await pipe.call("account.login", DEMO);
    await pipe.call("account.verifyEmail", { code: await lab.mailCode(DEMO.email, mails) });
    expect(await pipe.call("billing.portal")).toMatchObject({
      url: expect.stringContaining("/portal/") as unknown,
    });
  });

  test("signing out forgets the account", async () => {
    const from = pipe.events.length;
    await pipe.call("account.logout");
    await pipe.event(({ event, data }) => event === "account" && data === null, from);
    expect(await pipe.call("account.get")).toBeNull();
    const state = (await pipe.call("state.get")) as State;
    expect(state.phase).toBe("disconnected");
  });
});
