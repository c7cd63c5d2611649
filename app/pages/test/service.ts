// A stand-in for the program and its service, as the pages see them: the nine commands, the page
// channel's messages and the service methods, with the shell's allowed list and its rules for
// payment pages. Tests drive it and read what the pages asked.
import type {
  Account,
  Connection,
  Hello,
  PageMessage,
  Phase,
  Server,
  Settings,
  State,
  Stats,
} from "../src/types.ts";
import type { Plan } from "../src/format.ts";

export const ALLOWED = [
  "state.get",
  "connection.connect",
  "connection.disconnect",
  "servers.list",
  "settings.get",
  "settings.set",
  "account.get",
  "account.register",
  "account.login",
  "account.linkDevice",
  "account.logout",
  "account.changePassword",
  "account.verifyEmail",
  "account.delete",
  "account.forgotPassword",
  "account.resetPassword",
  "account.removeDevice",
  "billing.plans",
  "billing.checkout",
  "billing.portal",
  "diagnostics.export",
];

export class WireError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
  toJSON() {
    return { code: this.code, message: this.message };
  }
}

const COUNTRIES = [
  "DE",
  "NL",
  "US",
  "GB",
  "FR",
  "JP",
  "SE",
  "CH",
  "CA",
  "AU",
  "SG",
  "ES",
  "IT",
  "BR",
  "PL",
];
const CITIES: Record<string, string[]> = {
  DE: ["Frankfurt", "Berlin"],
  NL: ["Amsterdam"],
  US: ["New York", "Los Angeles", "Chicago"],
  GB: ["London"],
  FR: ["Paris"],
  JP: ["Tokyo"],
  SE: ["Stockholm"],
  CH: ["Zürich"],
  CA: ["Toronto"],
  AU: ["Sydney"],
  SG: ["Singapore"],
  ES: ["Madrid"],
  IT: ["Milan"],
  BR: ["São Paulo"],
  PL: ["Warsaw"],
};

export function makeServers(count = 0): Server[] {
  const list: Server[] = [];
  let n = 0;
  for (const country of COUNTRIES) {
    for (const city of CITIES[country]!) {
      list.push({
        id: `${country.toLowerCase()}-${++n}`,
        name: `${country}-${n}`,
        city,
        country,
        premium: n % 3 === 0,
        protocols: n % 4 === 0 ? ["brindlewg", "wireguard", "vless"] : ["brindlewg", "wireguard"],
        latencyMs: 20 + ((n * 37) % 200),
      });
    }
  }
  const codes = [
    "AR",
    "AT",
    "BE",
    "CZ",
    "DK",
    "FI",
    "GR",
    "HK",
    "IE",
    "IN",
    "IS",
    "MX",
    "NO",
    "NZ",
    "PT",
    "RO",
    "TR",
    "UA",
    "ZA",
    "KR",
  ];
  for (let i = list.length; i < count; i++) {
    const country = codes[i % codes.length]!;
    list.push({
      id: `x-${i}`,
      name: `Node ${i}`,
      city: `Town ${i}`,
      country,
      premium: i % 2 === 0,
      protocols: ["brindlewg"],
      latencyMs: (i * 13) % 300,
    });
  }
  return list;
}

export const PLANS: Plan[] = [
  { id: "month", interval: "month", intervalCount: 1, amount: 999, currency: "eur", trialDays: 0 },
  { id: "year", interval: "year", intervalCount: 1, amount: 5988, currency: "eur", trialDays: 0 },
  {
    id: "two-years",
    interval: "year",
    intervalCount: 2,
    amount: 9576,
    currency: "eur",
    trialDays: 0,
  },
];

interface User {
  account: Account;
  password: string;
}

const ZERO: Stats = { rxBytes: 0, txBytes: 0, rxRate: 0, txRate: 0 };
// A connection at rest, as the service starts and as a disconnect leaves it, its error aside.
const AT_REST: Omit<State, "error"> = {
  phase: "disconnected",
  server: null,
  protocol: null,
  connectedAt: null,
  publicIp: null,
  stats: ZERO,
};

export class Program {
  // What the page asked: every command, with its arguments.
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  readonly opened: string[] = [];
  // How messages reach the page; while held, they wait in order.
  transport: (message: PageMessage) => void = () => undefined;
  private held: PageMessage[] | null = null;

  send(message: PageMessage): void {
    if (this.held) this.held.push(message);
    else this.transport(message);
  }

  hold(): void {
    this.held ??= [];
  }

  release(): void {
    const held = this.held ?? [];
    this.held = null;
    for (const message of held) this.transport(message);
  }
  subscribed = false;

  link: "up" | "down" | "incompatible" = "up";
  version = "1.4.2";
  tunnels: boolean | undefined = true;
  windowVisible = true;
  updateReady = false;
  failedWaiting: string | null = null;
  launchAtLogin = false;
  diagnostics: string | null = null;
  update: "off" | "current" | "ready" = "current";

  state: State = { ...AT_REST, error: null };
  settings: Settings = { protocol: "auto", killSwitch: "off", allowLan: true, autoConnect: false };
  servers: Server[] = makeServers();
  users = new Map<string, User>();
  current: User | null = null;
  resetCodes = new Map<string, string>();
  // A method named here fails with the given code.
  failures = new Map<string, string>();
  private ticker: ReturnType<typeof setInterval> | null = null;

  constructor(readonly now: () => number = Date.now) {}

  // The page channel's messages, as the shell writes them.
  private helloMessage(): PageMessage {
    if (this.link !== "up") return { kind: "link", link: { status: this.link } };
    const hello: Hello = {
      account: this.current?.account ?? null,
      settings: this.settings,
      state: this.state,
      version: this.version,
    };
    if (this.tunnels !== undefined) hello.tunnels = this.tunnels;
    return { kind: "link", link: { hello, status: "up" } };
  }

  event(topic: string, data: unknown) {
    if (this.link === "up") this.send({ kind: "event", event: topic, data });
  }

  setLink(link: Program["link"]) {
    this.link = link;
    this.send(this.helloMessage());
  }

  setVisible(visible: boolean) {
    this.windowVisible = visible;
    this.send({ kind: "visible", visible });
  }

  setUpdateReady(ready: boolean) {
    this.updateReady = ready;
    this.send({ kind: "update", ready });
  }

  setState(change: Partial<State>) {
    this.state = { ...this.state, ...change };
    this.event("state", this.state);
  }

  pushAccount() {
    this.event("account", this.current?.account ?? null);
  }

  addUser(email: string, password: string, change: Partial<Account> = {}): User {
    const account: Account = {
      id: `acc-${this.users.size + 1}`,
      email,
      emailVerified: true,
      premium: { active: false, source: "", expiresAt: null, renews: false },
      deviceLimit: 5,
      devices: [
        {
          id: "dev-this",
          name: "This PC",
          platform: "windows",
          linkedAt: "2026-12-01T10:00:00Z",
          current: true,
        },
        {
          id: "dev-phone",
          name: "Pixel 9",
          platform: "android",
          linkedAt: "2026-11-03T08:00:00Z",
          current: false,
        },
      ],
      ...change,
    };
    const user = { account, password };
    this.users.set(email, user);
    return user;
  }

  signIn(user: User | null) {
    this.current = user;
    this.pushAccount();
  }

  completePayment() {
    if (!this.current) return;
    this.current.account = {
      ...this.current.account,
      premium: { active: true, source: "stripe", expiresAt: "2027-12-29T00:00:00Z", renews: true },
    };
    this.pushAccount();
  }

  // The nine commands.
  async command(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    switch (command) {
      case "subscribe":
        this.subscribed = true;
        this.send(this.helloMessage());
        if (this.failedWaiting) {
          this.send({ kind: "failed", code: this.failedWaiting });
          this.failedWaiting = null;
        }
        this.send({ kind: "visible", visible: this.windowVisible });
        if (this.updateReady) this.send({ kind: "update", ready: true });
        return null;
      case "window_ready":
        return null;
      case "open_page":
        if (args.page !== "privacy" && args.page !== "terms") throw "unknown variant";
        this.opened.push(String(args.page));
        return null;
      case "show_diagnostics":
        if (!this.diagnostics) throw new WireError("internal", "no report");
        return null;
      case "get_launch_at_login":
        return this.launchAtLogin;
      case "set_launch_at_login":
        this.launchAtLogin = args.on === true;
        return this.launchAtLogin;
      case "check_update":
        return this.update;
      case "install_update":
        throw new WireError("internal", "the installer could not start");
      case "service_request":
        return this.request(String(args.method), args.params);
      case "plugin:window|start_dragging":
        return null;
    }
    throw `command ${command} not found`;
  }

  private async request(method: string, params: unknown): Promise<unknown> {
    if (!ALLOWED.includes(method))
      throw new WireError("not_allowed", "not a method of the protocol");
    if (params !== null && (typeof params !== "object" || Array.isArray(params)))
      throw new WireError("not_allowed", "params must be an object");
    if (this.link !== "up")
      throw new WireError("service_unavailable", "not connected to the service");
    const failure = this.failures.get(method);
    if (failure) throw new WireError(failure, "refused");
    const p = (params ?? {}) as Record<string, unknown>;
    const user = this.current;
    const need = () => {
      if (!user) throw new WireError("not_signed_in", "sign in first");
      return user;
    };
    switch (method) {
      case "servers.list":
        this.event("servers", { servers: this.servers });
        return {};
      case "settings.set": {
        this.settings = { ...this.settings, ...(p as Partial<Settings>) };
        this.event("settings", this.settings);
        if (p.killSwitch === "off" && this.state.phase === "blocked")
          this.setState({ phase: "disconnected" });
        return this.settings;
      }
      case "connection.connect":
        need();
        this.connect(String(p.serverId));
        return {};
      case "connection.disconnect":
        this.disconnect();
        return {};
      case "account.register": {
        const email = String(p.email);
        if (this.users.has(email)) throw new WireError("account_exists", "exists");
        if (String(p.password).length < 8) throw new WireError("weak_password", "weak");
        const created = this.addUser(email, String(p.password), {
          emailVerified: false,
          devices: [
            {
              id: "dev-this",
              name: "This PC",
              platform: "windows",
              linkedAt: "2026-12-29T10:00:00Z",
              current: true,
            },
          ],
        });
        this.signIn(created);
        return { account: created.account, deviceLinked: true };
      }
      case "account.login": {
        const found = this.users.get(String(p.email));
        if (!found || found.password !== p.password)
          throw new WireError("invalid_credentials", "wrong");
        this.signIn(found);
        return { account: found.account, deviceLinked: true };
      }
      case "account.verifyEmail": {
        const u = need();
        if (p.code === undefined) return {};
        if (p.code !== "123456") throw new WireError("invalid_code", "wrong code");
        u.account = { ...u.account, emailVerified: true };
        this.pushAccount();
        return {};
      }
      case "account.get":
        this.pushAccount();
        return this.current?.account ?? null;
      case "account.logout":
        this.disconnect();
        this.signIn(null);
        return {};
      case "account.linkDevice": {
        const u = need();
        const devices = u.account.devices ?? [];
        if (devices.length >= u.account.deviceLimit)
          return { account: u.account, deviceLinked: false };
        u.account = {
          ...u.account,
          devices: [
            ...devices,
            {
              id: "dev-this",
              name: "This PC",
              platform: "windows",
              linkedAt: "2026-12-29T10:00:00Z",
              current: true,
            },
          ],
        };
        this.pushAccount();
        return { account: u.account, deviceLinked: true };
      }
      case "account.removeDevice": {
        const u = need();
        u.account = {
          ...u.account,
          devices: (u.account.devices ?? []).filter((d) => d.id !== p.deviceId),
        };
        this.pushAccount();
        return {};
      }
      case "account.changePassword": {
        const u = need();
        if (p.currentPassword !== u.password) throw new WireError("invalid_credentials", "wrong");
        if (String(p.newPassword).length < 8) throw new WireError("weak_password", "weak");
        u.password = String(p.newPassword);
        return {};
      }
      case "account.delete": {
        const u = need();
        if (p.password !== u.password) throw new WireError("invalid_credentials", "wrong");
        this.users.delete(u.account.email);
        this.signIn(null);
        return {};
      }
      case "account.forgotPassword":
        this.resetCodes.set(String(p.email), "ABCD-2345");
        return {};
      case "account.resetPassword": {
        const email = String(p.email);
        if (this.resetCodes.get(email) !== p.code)
          throw new WireError("invalid_code", "wrong code");
        const u = this.users.get(email);
        if (u) u.password = String(p.newPassword);
        return {};
      }
      case "billing.plans":
        return { plans: PLANS };
      case "billing.checkout":
        need();
        this.opened.push(`checkout:${String(p.planId)}`);
        return {};
      case "billing.portal":
        this.opened.push("portal");
        return {};
      case "diagnostics.export":
        this.diagnostics = "C:\\ProgramData\\Brindlex\\diagnostics\\brindlex-20261229-101500.zip";
        return { path: this.diagnostics };
      case "state.get":
        return this.state;
      case "settings.get":
        return this.settings;
    }
    throw new WireError("internal", `no answer for ${method}`);
  }

  private connect(serverId: string) {
    const server =
      serverId === "auto" ? this.servers[0]! : this.servers.find((s) => s.id === serverId);
    if (!server) {
      this.setState({
        phase: "disconnected",
        error: { code: "server_unavailable", message: "gone" },
      });
      return;
    }
    if (server.premium && !this.current?.account.premium.active) {
      this.setState({
        phase: "disconnected",
        server: null,
        error: { code: "premium_required", message: "premium" },
      });
      return;
    }
    this.setState({ phase: "connecting", server, error: null, stats: ZERO });
    setTimeout(() => {
      if (this.state.phase !== "connecting") return;
      const protocol = this.settings.protocol === "auto" ? "brindlewg" : this.settings.protocol;
      this.setState({
        phase: "connected",
        protocol,
        connectedAt: new Date(this.now() - 5000).toISOString(),
        publicIp: "198.51.100.12",
      });
      this.startTraffic();
    }, 150);
  }

  private disconnect() {
    this.stopTraffic();
    if (this.state.phase === "disconnected") return;
    this.setState({ phase: "disconnecting" });
    setTimeout(() => this.setState(AT_REST), 100);
  }

  startTraffic(every = 200) {
    this.stopTraffic();
    let n = 0;
    this.ticker = setInterval(() => {
      n++;
      const rxRate = 180_000 + Math.round(120_000 * Math.sin(n / 3) ** 2);
      const txRate = 40_000 + ((n * 7919) % 30_000);
      const s = this.state.stats;
      this.setState({
        stats: { rxBytes: s.rxBytes + rxRate, txBytes: s.txBytes + txRate, rxRate, txRate },
      });
    }, every);
  }

  stopTraffic() {
    if (this.ticker) clearInterval(this.ticker);
    this.ticker = null;
  }

  connection(): Connection {
    const { stats: _, ...rest } = this.state;
    return rest;
  }

  phase(): Phase {
    return this.state.phase;
  }
}
