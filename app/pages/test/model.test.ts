import { describe, expect, test } from "vitest";
import type { PageBridge } from "../src/bridge.ts";
import { settles } from "../src/connection.ts";
import { PageStore, type Clock } from "../src/model.ts";
import { Stored, type KeyValue } from "../src/storage.ts";
import type { Account, Phase, State } from "../src/types.ts";

// A clock whose timers run when the test moves time on.
class TestClock implements Clock {
  time = 1_000_000;
  private timers: { at: number; run: () => void }[] = [];
  now = () => this.time;
  setTimeout = (run: () => void, ms: number) => this.timers.push({ at: this.time + ms, run });
  advance(ms: number) {
    this.time += ms;
    const due = this.timers.filter((t) => t.at <= this.time);
    this.timers = this.timers.filter((t) => t.at > this.time);
    for (const t of due) t.run();
  }
}

class MemoryStorage implements KeyValue {
  items = new Map<string, string>();
  getItem = (key: string) => this.items.get(key) ?? null;
  setItem = (key: string, value: string) => void this.items.set(key, value);
}

type Answer = (params: unknown) => unknown;

function setUp(answers: Record<string, Answer> = {}, items: Record<string, string> = {}) {
  const clock = new TestClock();
  const storage = new MemoryStorage();
  for (const [k, v] of Object.entries(items)) storage.items.set(k, v);
  const requests: [string, unknown][] = [];
  const bridge = {
    request: async (method: string, params: unknown) => {
      requests.push([method, params]);
      const answer = answers[method];
      return answer ? answer(params) : {};
    },
  } as unknown as PageBridge;
  const store = new PageStore(bridge, new Stored(storage), clock);
  return { store, clock, storage, requests };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

const account = (id = "a1", change: Partial<Account> = {}): Account => ({
  id,
  email: "ada@example.com",
  emailVerified: true,
  premium: { active: false, source: "", renews: false },
  deviceLimit: 5,
  devices: [
    { id: "d", name: "PC", platform: "windows", linkedAt: "2026-01-01T00:00:00Z", current: true },
  ],
  ...change,
});

const state = (phase: Phase, rxRate = 0, error: State["error"] = null): State => ({
  phase,
  server: null,
  protocol: null,
  connectedAt: null,
  publicIp: null,
  stats: { rxBytes: 10, txBytes: 5, rxRate, txRate: 1 },
  error,
});

const up = (acc: Account | null = account(), s: State = state("disconnected")) => ({
  kind: "link",
  link: {
    status: "up",
    hello: {
      version: "1.0",
      state: s,
      settings: { protocol: "auto", killSwitch: "off", allowLan: true, autoConnect: false },
      account: acc,
    },
  },
});
const event = (name: string, data: unknown) => ({ kind: "event", event: name, data });

describe("connect and disconnect", () => {
  test("a connect that no state settles is dropped 3 seconds after its answer", async () => {
    const { store, clock } = setUp();
    store.handle(up());
    store.choose("de-1");
    expect(store.pending.get()).toEqual({ action: "connect", serverId: "de-1" });
    store.choose("de-1");
    await flush();
    clock.advance(2_999);
    expect(store.pending.get()).not.toBeNull();
    clock.advance(1);
    expect(store.pending.get()).toBeNull();
  });

  test("a failed connect fills the banner only while it is still the pending action", async () => {
    let fail!: (reason: unknown) => void;
    const { store } = setUp({
      "connection.connect": () => new Promise((_, reject) => (fail = reject)),
    });
    store.handle(up());
    store.connectLast();
    fail({ code: "no_network", message: "" });
    await flush();
    expect(store.banner.get()).toBe("no_network");

    store.connectLast();
    store.disconnect();
    fail({ code: "server_unavailable" });
    await flush();
    expect(store.banner.get()).toBeNull();
    expect(store.pending.get()?.action).toBe("disconnect");
  });

  test.each<[string, Phase, Phase, boolean]>([
    ["connect", "disconnected", "connecting", true],
    ["connect", "disconnected", "disconnected", false],
    ["connect", "disconnected", "unsure", false],
    ["connect", "unsure", "connected", false],
    ["connect", "connected", "reconnecting", true],
    ["disconnect", "connected", "disconnecting", true],
    ["disconnect", "connected", "blocked", true],
    ["disconnect", "connected", "connected", false],
    ["disconnect", "connected", "reconnecting", false],
  ])("a %s is settled by %s to %s: %s", (action, from, to, settled) => {
    expect(settles({ action: action as "connect", serverId: "x" }, from, to)).toBe(settled);
  });

  test("a phase change settles the pending connect and clears the banner, a lost link drops it", () => {
    const { store } = setUp();
    store.handle(up());
    store.handle({ kind: "failed", code: "no_network" });
    store.choose("de-1");
    store.handle(event("state", state("connecting")));
    expect(store.pending.get()).toBeNull();
    store.choose("nl-2");
    store.handle({ kind: "failed", code: "timeout" });
    store.handle({ kind: "link", link: { status: "down" } });
    expect(store.pending.get()).toBeNull();
    expect(store.banner.get()).toBe("timeout");
  });

  test("recent choices: newest first, no repeats, at most three, never auto", () => {
    const { store, storage } = setUp();
    for (const id of ["a", "b", "auto", "c", "a", "d"]) store.choose(id);
    expect(store.recent.get()).toEqual(["d", "a", "c"]);
    expect(JSON.parse(storage.items.get("recent")!)).toEqual(["d", "a", "c"]);
    expect(JSON.parse(storage.items.get("lastServer")!)).toBe("d");
  });

  test("unreadable storage gives the defaults", () => {
    const { store } = setUp(
      {},
      { lastServer: "{", recent: '"x"', textSize: "120", checkout: "[]" },
    );
    expect(store.lastServer.get()).toBe("auto");
    expect(store.recent.get()).toEqual([]);
    expect(store.textSize.get()).toBe(100);
    expect(store.checkout.get()).toBeNull();
  });
});

describe("model", () => {
  test("equal values keep their identity; a new account grows the reset counter and clears the banner", () => {
    const { store } = setUp();
    store.handle(up(null));
    const settings = store.settings.get();
    const reset = store.resetCounter.get();
    store.handle({ kind: "failed", code: "not_signed_in" });
    store.handle(event("settings", { ...settings }));
    expect(store.settings.get()).toBe(settings);
    store.handle(event("account", account()));
    expect(store.resetCounter.get()).toBe(reset + 1);
    expect(store.banner.get()).toBeNull();
  });

  test("states and topics before a link count; visible false grows the reset counter", () => {
    const { store } = setUp();
    store.handle({ kind: "visible", visible: false });
    expect(store.visible.get()).toBe(false);
    expect(store.resetCounter.get()).toBe(1);
    store.handle({ kind: "update", ready: true });
    expect(store.updateReady.get()).toBe(true);
    store.handle(up(null, state("connected", 5)));
    expect(store.seen.get()).toBe(true);
    expect(store.connection.get().phase).toBe("connected");
  });

  test("traffic: unsure leaves the curve, other phases clear it, and it keeps 60 rates", () => {
    const { store } = setUp();
    store.handle(up());
    for (let i = 1; i <= 70; i++) store.handle(event("state", state("connected", i)));
    expect(store.traffic.get().history).toHaveLength(60);
    expect(store.traffic.get().history[59]).toBe(70);
    const before = store.traffic.get();
    store.handle(event("state", state("unsure", 999)));
    expect(store.traffic.get()).toBe(before);
    store.handle(event("state", state("reconnecting", 3)));
    expect(store.traffic.get().history.at(-1)).toBe(3);
    store.handle(event("state", state("disconnected", 4)));
    expect(store.traffic.get().history).toEqual([]);
    expect(store.traffic.get().stats.rxBytes).toBe(0);
  });
});

describe("checkout watch", () => {
  test("premium on the same account ends the checkout and shows the purchase once", async () => {
    const { store, storage } = setUp();
    store.handle(up());
    await store.checkoutPlan("year");
    expect(JSON.parse(storage.items.get("checkout")!)).toMatchObject({
      account: "a1",
      planId: "year",
    });
    store.handle(event("account", account("a1", { email: "new@example.com" })));
    expect(store.checkout.get()).not.toBeNull();
    store.handle(
      event(
        "account",
        account("a1", { premium: { active: true, source: "stripe", renews: true } }),
      ),
    );
    expect(store.checkout.get()).toBeNull();
    expect(store.purchaseDone.get()).toBe(true);
    store.closePurchaseDone();
    store.handle(
      event("settings", {
        protocol: "vless",
        killSwitch: "off",
        allowLan: true,
        autoConnect: false,
      }),
    );
    expect(store.purchaseDone.get()).toBe(false);
  });

  test.each([
    ["older than an hour", { account: "a1", planId: "y", since: 1_000_000 - 3_600_000 }],
    ["of another account", { account: "other", planId: "y", since: 1_000_000 }],
  ])("a checkout %s is removed at the next change", (_, checkout) => {
    const { store } = setUp({}, { checkout: JSON.stringify(checkout) });
    store.handle(up());
    expect(store.checkout.get()).toBeNull();
    expect(store.purchaseDone.get()).toBe(false);
  });

  test("while a checkout is pending, coming back fetches the account, never twice at once", async () => {
    const { store, requests } = setUp({ "account.get": () => new Promise(() => undefined) });
    store.handle(up());
    await store.checkoutPlan("year");
    store.refreshForCheckout();
    store.handle({ kind: "visible", visible: false });
    store.handle({ kind: "visible", visible: true });
    expect(requests.filter(([m]) => m === "account.get")).toEqual([
      ["account.get", { refresh: true }],
    ]);
  });
});

describe("service calls", () => {
  test("an unverified e-mail fetches the account again; a failure without a code is internal", async () => {
    const { store, requests } = setUp({
      "account.login": () => Promise.reject({ code: "email_not_verified", message: "verify" }),
      "billing.plans": () => Promise.reject("plain text"),
    });
    await expect(store.call("account.login", {})).rejects.toMatchObject({
      code: "email_not_verified",
    });
    expect(requests.at(-1)).toEqual(["account.get", { refresh: true }]);
    await expect(store.call("billing.plans", {})).rejects.toMatchObject({
      code: "internal",
      message: "plain text",
    });
  });

  test("a sign-out that fails after the account is gone becomes the banner's sign_out_not_saved", async () => {
    const { store } = setUp({ "account.logout": () => Promise.reject({ code: "timeout" }) });
    store.handle(up());
    await expect(store.signOut()).rejects.toMatchObject({ code: "timeout" });
    store.handle(event("account", null));
    await store.signOut();
    expect(store.banner.get()).toBe("sign_out_not_saved");
  });

  test("unblock turns the kill switch off and reports a failure in the banner", async () => {
    const { store, requests } = setUp({
      "settings.set": () => Promise.reject({ code: "kill_switch_failed" }),
    });
    store.unblock();
    await flush();
    expect(requests).toEqual([["settings.set", { killSwitch: "off" }]]);
    expect(store.banner.get()).toBe("kill_switch_failed");
  });

  test("the verification wait lasts a minute for an unverified account only", () => {
    const { store, clock } = setUp();
    store.startVerificationWait(account("a1", { emailVerified: false }));
    expect(store.verificationWait.get()).toEqual({ account: "a1", until: clock.time + 60_000 });
    store.startVerificationWait(account("a1"));
    expect(store.verificationWait.get()).toBeNull();
  });
});
