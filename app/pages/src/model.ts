// The page model: the page's copy of what the service last reported, the page's own cells, and the
// actions that the screens start. It holds no connection logic: every change comes back from the
// service as a page message.
import { PageError, type PageBridge } from "./bridge.ts";
import { Cell } from "./cell.ts";
import { settles, type PendingAction } from "./connection.ts";
import {
  isCheckout,
  isRecord,
  isString,
  isStringList,
  isTextSize,
  isWait,
  Stored,
  type PendingCheckout,
  type VerificationWait,
} from "./storage.ts";
import type {
  Account,
  Connection,
  LinkStatus,
  Phase,
  Server,
  Settings,
  State,
  Stats,
} from "./types.ts";

export interface Clock {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
};

export interface TrafficHistory {
  stats: Stats;
  history: readonly number[];
}

export const HISTORY_LENGTH = 60;
export const CHECKOUT_MAX_AGE_MS = 3_600_000;
export const PENDING_GRACE_MS = 3_000;
export const VERIFY_WAIT_MS = 60_000;

const INITIAL_CONNECTION: Connection = {
  phase: "disconnected",
  server: null,
  protocol: null,
  connectedAt: null,
  publicIp: null,
  error: null,
};
const INITIAL_SETTINGS: Settings = {
  protocol: "auto",
  killSwitch: "off",
  allowLan: true,
  autoConnect: false,
};
export const INITIAL_TRAFFIC: TrafficHistory = {
  stats: { rxBytes: 0, txBytes: 0, rxRate: 0, txRate: 0 },
  history: [],
};

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function connectionOf(state: State): Connection {
  return {
    phase: state.phase,
    server: state.server ?? null,
    protocol: state.protocol ?? null,
    connectedAt: state.connectedAt ?? null,
    publicIp: state.publicIp ?? null,
    error: state.error ?? null,
  };
}

// A new value takes a member's place only when its JSON text differs, so that unchanged members
// keep their identity and the screens that read them are not drawn again.
function replace<T>(cell: Cell<T>, value: T): boolean {
  if (JSON.stringify(value) === JSON.stringify(cell.get())) return false;
  return cell.set(value);
}

export class PageStore {
  readonly link = new Cell<LinkStatus>("unknown");
  readonly seen = new Cell(false);
  readonly serviceVersion = new Cell("");
  readonly tunnels = new Cell<boolean | undefined>(undefined);
  readonly connection = new Cell<Connection>(INITIAL_CONNECTION);
  readonly settings = new Cell<Settings>(INITIAL_SETTINGS);
  readonly account = new Cell<Account | null>(null);
  readonly servers = new Cell<Server[] | null>(null);
  readonly traffic = new Cell<TrafficHistory>(INITIAL_TRAFFIC);

  readonly banner = new Cell<string | null>(null);
  readonly pending = new Cell<PendingAction | null>(null);
  readonly updateReady = new Cell(false);
  readonly checkout: Cell<PendingCheckout | null>;
  readonly purchaseDone = new Cell(false);
  readonly visible = new Cell(true);
  readonly resetCounter = new Cell(0);
  readonly serversFailed = new Cell(false);

  readonly lastServer: Cell<string>;
  readonly recent: Cell<readonly string[]>;
  readonly verificationWait: Cell<VerificationWait | null>;
  readonly textSize: Cell<number>;

  private windowVisible = true;
  private documentHidden = false;
  private refreshing = false;

  constructor(
    readonly bridge: PageBridge,
    private readonly stored: Stored,
    readonly clock: Clock = systemClock,
  ) {
    this.lastServer = new Cell(stored.read("lastServer", isString, "auto"));
    this.recent = new Cell<readonly string[]>(
      stored
        .read("recent", isStringList, [])
        .filter((id) => id !== "auto")
        .slice(0, 3),
    );
    this.checkout = new Cell(stored.read<PendingCheckout | null>("checkout", isCheckout, null));
    this.verificationWait = new Cell(
      stored.read<VerificationWait | null>("verificationWait", isWait, null),
    );
    this.textSize = new Cell(stored.read("textSize", isTextSize, 100));
  }

  // Page messages, one at a time in their order of arrival.
  handle(message: unknown): void {
    if (!isRecord(message)) return;
    switch (message.kind) {
      case "visible":
        this.windowVisible = message.visible === true;
        if (!this.windowVisible) this.resetCounter.update((n) => n + 1);
        this.updateVisible();
        return;
      case "failed":
        if (isString(message.code)) this.banner.set(message.code);
        return;
      case "update":
        this.updateReady.set(message.ready === true);
        return;
      case "link":
      case "event":
        this.modelMessage(message);
        return;
    }
  }

  private modelMessage(message: Record<string, unknown>): void {
    const accountBefore = this.account.get()?.id ?? null;
    const phaseBefore = this.connection.get().phase;
    let changed = false;

    if (message.kind === "link") {
      const link = isRecord(message.link) ? message.link : {};
      if (link.status === "up" && isRecord(link.hello)) {
        const hello = link.hello;
        const state = hello.state as State;
        this.updateTraffic(state);
        changed = this.link.set("up") || changed;
        changed = this.seen.set(true) || changed;
        changed =
          this.serviceVersion.set(
            isString(hello.version) ? hello.version : String(hello.version ?? ""),
          ) || changed;
        changed =
          this.tunnels.set(typeof hello.tunnels === "boolean" ? hello.tunnels : undefined) ||
          changed;
        changed = replace(this.connection, connectionOf(state)) || changed;
        changed = replace(this.settings, hello.settings as Settings) || changed;
        changed = replace(this.account, (hello.account as Account | null) ?? null) || changed;
      } else {
        changed = this.link.set(link.status === "incompatible" ? "incompatible" : "down");
      }
    } else {
      switch (message.event) {
        case "state": {
          const state = message.data as State;
          if (!isRecord(state)) return;
          this.updateTraffic(state);
          changed = replace(this.connection, connectionOf(state));
          break;
        }
        case "settings":
          if (isRecord(message.data))
            changed = replace(this.settings, message.data as unknown as Settings);
          break;
        case "account":
          changed = replace(
            this.account,
            (isRecord(message.data) ? message.data : null) as Account | null,
          );
          break;
        case "servers": {
          const data = message.data;
          const list = Array.isArray(data) ? data : isRecord(data) ? data.servers : null;
          if (Array.isArray(list)) {
            this.serversFailed.set(false);
            changed = replace(this.servers, list as Server[]);
          }
          break;
        }
      }
    }
    if (changed) this.modelChanged(accountBefore, phaseBefore);
  }

  private updateTraffic(state: State): void {
    if (state.phase === "unsure") return;
    if (state.phase !== "connected" && state.phase !== "reconnecting") {
      this.traffic.set(INITIAL_TRAFFIC);
      return;
    }
    const s = state.stats ?? INITIAL_TRAFFIC.stats;
    const stats = {
      rxBytes: num(s.rxBytes),
      txBytes: num(s.txBytes),
      rxRate: num(s.rxRate),
      txRate: num(s.txRate),
    };
    const history = [...this.traffic.get().history, stats.rxRate].slice(-HISTORY_LENGTH);
    this.traffic.set({ stats, history });
  }

  private modelChanged(accountBefore: string | null, phaseBefore: Phase): void {
    const account = this.account.get();
    if ((account?.id ?? null) !== accountBefore) {
      this.resetCounter.update((n) => n + 1);
      if (account) this.banner.set(null);
    }
    const phase = this.connection.get().phase;
    if (phase !== phaseBefore) this.banner.set(null);
    const pending = this.pending.get();
    if (pending && (this.link.get() !== "up" || settles(pending, phaseBefore, phase)))
      this.pending.set(null);
    if (this.link.get() === "up") this.watchCheckout();
  }

  private watchCheckout(): void {
    const account = this.account.get();
    if (!account) {
      this.purchaseDone.set(false);
      return;
    }
    const checkout = this.checkout.get();
    if (!checkout) return;
    const same = checkout.account === account.id;
    const active = account.premium?.active === true;
    if (same && !active && this.clock.now() - checkout.since < CHECKOUT_MAX_AGE_MS) return;
    this.setCheckout(null);
    if (same && active) this.purchaseDone.set(true);
  }

  private setCheckout(checkout: PendingCheckout | null): void {
    this.checkout.set(checkout);
    this.stored.write("checkout", checkout);
  }

  private updateVisible(): void {
    const visible = this.windowVisible && !this.documentHidden;
    if (this.visible.set(visible) && visible) this.refreshForCheckout();
  }

  setDocumentHidden(hidden: boolean): void {
    this.documentHidden = hidden;
    this.updateVisible();
  }

  // While a checkout is pending, the account is fetched again whenever the user comes back.
  refreshForCheckout(): void {
    if (!this.checkout.get() || this.refreshing) return;
    this.refreshing = true;
    this.call("account.get", { refresh: true })
      .catch(() => undefined)
      .finally(() => {
        this.refreshing = false;
      });
  }

  // Every service call. A failure becomes a PageError; an unverified e-mail also fetches the
  // account again, so that the verification screen shows.
  async call<T = unknown>(method: string, params: unknown = {}): Promise<T> {
    try {
      return (await this.bridge.request(method, params)) as T;
    } catch (reason) {
      const error = PageError.from(reason);
      if (error.code === "email_not_verified" && method !== "account.get") {
        this.bridge.request("account.get", { refresh: true }).catch(() => undefined);
      }
      throw error;
    }
  }

  private act(action: PendingAction["action"], serverId: string): void {
    const pending = this.pending.get();
    if (pending && pending.action === action && pending.serverId === serverId) return;
    const mine: PendingAction = { action, serverId };
    this.banner.set(null);
    this.pending.set(mine);
    const method = action === "connect" ? "connection.connect" : "connection.disconnect";
    this.call(method, action === "connect" ? { serverId } : {}).then(
      () => {
        this.clock.setTimeout(() => {
          if (this.pending.get() === mine) this.pending.set(null);
        }, PENDING_GRACE_MS);
      },
      (error: PageError) => {
        if (this.pending.get() !== mine) return;
        this.pending.set(null);
        this.banner.set(error.code);
      },
    );
  }

  // A server row or "best location": remember the choice, then connect to it.
  choose(serverId: string): void {
    this.lastServer.set(serverId);
    this.stored.write("lastServer", serverId);
    if (serverId !== "auto") {
      const recent = [serverId, ...this.recent.get().filter((id) => id !== serverId)].slice(0, 3);
      this.recent.set(recent);
      this.stored.write("recent", recent);
    }
    this.act("connect", serverId);
  }

  connectLast(): void {
    this.act("connect", this.lastServer.get());
  }

  reconnect(): void {
    this.act("connect", this.connection.get().server?.id ?? this.lastServer.get());
  }

  disconnect(): void {
    this.act("disconnect", "");
  }

  unblock(): void {
    this.banner.set(null);
    this.call("settings.set", { killSwitch: "off" }).catch((error: PageError) =>
      this.banner.set(error.code),
    );
  }

  // A sign-out that failed shows at the form that asked, unless the account is already gone.
  async signOut(): Promise<void> {
    try {
      await this.call("account.logout", {});
    } catch (error) {
      if (this.account.get()) throw error;
      this.banner.set("sign_out_not_saved");
    }
  }

  // After a sign-in, a registration or a new code: the wait before another code may be asked for.
  startVerificationWait(account: Account | null | undefined): void {
    const wait =
      account && !account.emailVerified
        ? { account: account.id, until: this.clock.now() + VERIFY_WAIT_MS }
        : null;
    this.verificationWait.set(wait);
    this.stored.write("verificationWait", wait);
  }

  async checkoutPlan(planId: string): Promise<void> {
    const before = this.account.get()?.id ?? null;
    await this.call("billing.checkout", { planId });
    if (before !== null && this.account.get()?.id === before) {
      this.setCheckout({ account: before, planId, since: this.clock.now() });
    }
  }

  closePurchaseDone(): void {
    this.purchaseDone.set(false);
  }

  setTextSize(size: number): void {
    if (!isTextSize(size)) return;
    this.textSize.set(size);
    this.stored.write("textSize", size);
  }

  growReset(): void {
    this.resetCounter.update((n) => n + 1);
  }
}
