/**
 * The account API: devices and their tokens, accounts with e-mail codes, trusted devices and a
 * device limit, plans with a checkout that turns premium on, and the server list with the grants
 * that let a client log in at a node. Every request's headers are checked, the verification value
 * included, and what the client did wrong is kept in `complaints`.
 */
import { constants, privateDecrypt, randomBytes, randomInt, randomUUID } from "node:crypto";
import type { KeyAndCertificate } from "../node/certificates.ts";
import { grant } from "../node/otp.ts";
import { SESSION_PATHS, type Protocol } from "../node/server.ts";
import { HttpError, Service, type Received } from "../node/service.ts";

/** A node as the account API hands it out. */
export interface NodeAddress {
  /** The name in the node's certificate. */
  name: string;
  /** Where the node's session API listens. */
  host: string;
  port: number;
  /** The PEM text that the client is to pin. */
  fullChain: string;
}

export interface ServerEntry {
  id: string;
  nasIdentifier: string;
  titles: Record<string, string> | string;
  premium: boolean;
  beta: boolean;
  country: string;
  city: string | null;
  protocols: string[];
  defaultProtocol: string;
  node: NodeAddress;
}

export interface ApiOptions {
  identity: KeyAndCertificate;
  /** Shared with the nodes, which check the one-time passwords. */
  secret: string;
  /** The private half of the clients' verification key, as PEM. */
  verificationKey: string;
  /** How clients reach this API, for the pages of the checkout. */
  publicUrl?: string;
  servers?: ServerEntry[];
}

/** What a test may change while the API runs. */
export interface ApiSettings {
  /** How long an access token lasts. */
  tokenSeconds: number;
  /** Whether a sign-in on a device that is not trusted needs an e-mail code. */
  signInCodes: boolean;
  freeDeviceLimit: number;
  premiumDeviceLimit: number;
  /** Every request is answered that the API is down for maintenance. */
  maintenance: boolean;
  /** The payment provider cannot be reached. */
  billingDown: boolean;
  /** Clients of this version and older are no longer served. */
  oldestVersion: string;
}

export interface Mail {
  email: string;
  purpose: "registration" | "sign_in" | "reset";
  code: string;
}

interface Device {
  id: string;
  accessToken: string;
  refreshToken: string;
  expiresAt: number;
  language: string;
  name: string;
  accountId?: string;
  linkedAt?: string;
}

interface Account {
  id: string;
  email: string;
  password: string;
  emailVerified: boolean;
  premium: { active: boolean; source: string; expiresAt: string | null; renews: boolean };
  /** Trusted-device tokens, each for one device. */
  trusted: Map<string, string>;
  failedSignIns: number;
  failedCodes: number;
}

interface AccountSession {
  token: string;
  accountId: string;
  deviceId?: string;
  /** Until the e-mail code of this sign-in is given. */
  needsCode: boolean;
}

export const PLANS = [
  {
    id: "monthly",
    interval: "month",
    intervalCount: 1,
    amount: 999,
    currency: "EUR",
    trialDays: 7,
  },
  { id: "yearly", interval: "year", intervalCount: 1, amount: 5999, currency: "EUR", trialDays: 0 },
];

/** The known error codes, with the status that goes with each. */
const ERRORS = {
  unknownDevice: [404, 1000],
  noSuchServer: [404, 1001],
  clientTooOld: [401, 1002],
  permissionDenied: [403, 1003],
  invalidToken: [401, 1101],
  maintenance: [503, 10010],
  accountExists: [409, 1500],
  invalidCredentials: [401, 1501],
  weakPassword: [400, 1502],
  invalidCode: [400, 1503],
  tooManyAttempts: [429, 1504],
  accountRequired: [403, 1505],
  subscriptionActive: [409, 1506],
  alreadySubscribed: [409, 1507],
  billingUnavailable: [503, 1508],
  premiumRequired: [403, 1509],
  emailNotVerified: [403, 1510],
} as const;

function fail(error: keyof typeof ERRORS, message: string): never {
  const [status, code] = ERRORS[error];
  throw new HttpError(status, { code, message });
}

/** Whether a version like "1.2.3" is later than another; any version is later than "". */
function isNewer(version: string, than: string): boolean {
  const parts = (text: string) => (text ? text.split(".").map(Number) : []);
  const [a, b] = [parts(version), parts(than)];
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] ?? 0) !== (b[i] ?? 0)) return (a[i] ?? 0) > (b[i] ?? 0);
  }
  return b.length === 0 && a.length > 0;
}

const MAX_ATTEMPTS = 5;
const CLOCK_SKEW_S = 300;

export class AccountApi extends Service {
  settings: ApiSettings = {
    tokenSeconds: 3600,
    signInCodes: true,
    freeDeviceLimit: 2,
    premiumDeviceLimit: 10,
    maintenance: false,
    billingDown: false,
    oldestVersion: "",
  };
  servers: ServerEntry[];
  /** Every e-mail sent, newest last. */
  readonly outbox: Mail[] = [];
  /** How many refreshes and registrations the API answered. */
  refreshes = 0;
  registrations = 0;
  /** Whether to refuse every refresh, as after the API lost its sessions. */
  refuseRefresh = false;

  readonly #devices = new Map<string, Device>();
  readonly #accounts = new Map<string, Account>();
  readonly #sessions = new Map<string, AccountSession>();
  readonly #checkouts = new Map<string, string>();
  readonly #verifications = new Set<string>();
  /** How clients reach this API, for the pages of the checkout. */
  publicUrl: string;
  readonly #options: ApiOptions;

  constructor(options: ApiOptions) {
    super(options.identity, /*http2=*/ true);
    this.#options = options;
    this.servers = options.servers ?? [];
    this.publicUrl = options.publicUrl ?? "";
  }

  /** Makes an account with its address confirmed, optionally premium. */
  addAccount(email: string, password: string, premium = false): void {
    const account = this.#newAccount(email, password);
    account.emailVerified = true;
    if (premium) this.#makePremium(account);
  }

  /** The latest code sent to `email`. */
  codeFor(email: string): string | undefined {
    return this.outbox.findLast((mail) => mail.email === email)?.code;
  }

  /** Lets every access token run out, so that the next request of each device must renew it. */
  expireTokens(): void {
    for (const device of this.#devices.values()) device.expiresAt = 0;
  }

  /** Forgets a device, as if the API had lost it. */
  forgetDevices(): void {
    this.#devices.clear();
  }

  /** Ends every account session at the API's side. */
  endSessions(): void {
    this.#sessions.clear();
  }

  isPremium(email: string): boolean {
    return [...this.#accounts.values()].some((a) => a.email === email && a.premium.active);
  }

  protected override successStatus(request: Received): number {
    return request.method === "POST" && request.path === "/api/v2/users" ? 201 : 200;
  }

  protected override handle(request: Received): unknown {
    if (request.method === "GET" && request.path.startsWith("/pay/")) {
      return this.#pay(request.path.slice("/pay/".length));
    }
    if (!request.path.startsWith("/api/v2/")) fail("permissionDenied", "no such path");
    this.#checkHeaders(request);
    if (this.settings.maintenance) fail("maintenance", "back soon");
    const version = request.headers["app-version"] ?? "";
    if (!isNewer(version, this.settings.oldestVersion)) fail("clientTooOld", "please update");
    return { success: true, data: this.#route(request, request.path.slice("/api/v2".length)) };
  }

  #route(request: Received, path: string): unknown {
    const body = (request.body ?? {}) as Record<string, unknown>;
    const route = `${request.method} ${path}`;
    const refresh = /^POST \/users\/([^/]+)\/refresh-access-token$/.exec(route);
    if (refresh) return this.#refresh(decodeURIComponent(refresh[1]!), body);
    const removal = /^DELETE \/account\/devices\/([^/]+)$/.exec(route);
    if (removal) return this.#removeDevice(request, decodeURIComponent(removal[1]!));

    switch (route) {
      case "POST /users":
        return this.#register(body);
      case "GET /servers":
        this.#device(request);
        return this.servers.map((server) => this.#listed(server));
      case "GET /clusters/request":
        return this.#requestServer(request);
      case "POST /account/register":
        return this.#signUp(request, body);
      case "POST /account/login":
        return this.#signIn(request, body);
      case "POST /account/logout":
        this.#sessions.delete(this.#session(request).token);
        return null;
      case "GET /account": {
        const session = this.#session(request);
        return this.#accountRecord(this.#accountOf(session), session);
      }
      case "POST /account/password/change":
        return this.#changePassword(request, body);
      case "DELETE /account":
        return this.#deleteAccount(request, body);
      case "POST /account/password/forgot":
        return this.#forgotPassword(body);
      case "POST /account/password/reset":
        return this.#resetPassword(body);
      case "POST /account/devices":
        return this.#linkDevice(request, body);
      case "POST /account/email/verify":
        return this.#verifyEmail(request, body);
      case "GET /billing/plans":
        return PLANS;
      case "POST /billing/checkout":
        if (this.settings.billingDown) fail("billingUnavailable", "try again later");
        return this.#checkout(request, body);
      case "POST /billing/portal": {
        if (this.settings.billingDown) fail("billingUnavailable", "try again later");
        const account = this.#accountOf(this.#session(request));
        if (!account.premium.active) fail("premiumRequired", "there is no subscription");
        return { url: `${this.publicUrl}/portal/${account.id}` };
      }
    }
    return fail("permissionDenied", `no such endpoint: ${route}`);
  }

  #checkHeaders(request: Received): void {
    const { headers } = request;
    const where = `${request.method} ${request.path}`;
    const expect = (name: string, valid: (value: string | undefined) => boolean) => {
      if (!valid(headers[name])) this.complain(`${where}: ${name} is ${headers[name]}`);
    };
    expect("accept", (v) => v === "application/json");
    for (const name of ["accept-language", "app-platform", "app-version", "app-env"]) {
      expect(name, (v) => !!v);
    }
    expect("app-bundle-identifier", (v) => !!v);
    expect("app-vpn-connected", (v) => v === "true" || v === "false");
    expect("content-type", (v) =>
      request.rawBody === "" ? v === undefined : v === "application/json",
    );
    if (!this.#verified(headers["dorq-57"])) {
      this.complain(`${where}: the verification value does not hold`);
      fail("permissionDenied", "this is no genuine client");
    }
  }

  /** Whether the value decrypts to a present time, and was not seen before. */
  #verified(value: string | undefined): boolean {
    if (!value || this.#verifications.has(value)) return false;
    this.#verifications.add(value);
    let text: string;
    try {
      text = privateDecrypt(
        {
          key: this.#options.verificationKey,
          padding: constants.RSA_PKCS1_OAEP_PADDING,
          oaepHash: "sha1",
        },
        Buffer.from(value, "base64"),
      ).toString("utf8");
    } catch {
      return false;
    }
    return (
      /^\d{10}\.\d{6}$/.test(text) && Math.abs(Number(text) - Date.now() / 1000) < CLOCK_SKEW_S
    );
  }

  #bearer(request: Received): string | undefined {
    return /^Bearer (.+)$/.exec(request.headers["authorization"] ?? "")?.[1];
  }

  #device(request: Received): Device {
    const token = this.#bearer(request);
    const device = [...this.#devices.values()].find((d) => d.accessToken === token);
    if (!device) {
      // A token of the right form from a device that is gone.
      if (token?.startsWith("lab-access.")) fail("unknownDevice", "no such device");
      fail("invalidToken", "the token is not valid");
    }
    if (device.expiresAt <= Date.now()) fail("invalidToken", "the token has expired");
    return device;
  }

  /** The device, when the request carries a token at all. */
  #optionalDevice(request: Received): Device | undefined {
    return this.#bearer(request) === undefined ? undefined : this.#device(request);
  }

  #session(request: Received): AccountSession {
    const session = this.#sessions.get(this.#bearer(request) ?? "");
    if (!session) fail("invalidToken", "the session has ended");
    return session;
  }

  #accountOf(session: AccountSession): Account {
    const account = this.#accounts.get(session.accountId);
    if (!account) fail("invalidToken", "the account is gone");
    return account;
  }

  #credentials(device: Device): unknown {
    device.accessToken = `lab-access.${randomBytes(18).toString("base64url")}`;
    device.refreshToken = randomBytes(18).toString("base64url");
    device.expiresAt = Date.now() + this.settings.tokenSeconds * 1000;
    const { id: userId, accessToken, refreshToken } = device;
    const expiresAt = new Date(device.expiresAt).toISOString();
    return { accessToken: { userId, accessToken, refreshToken, expiresAt } };
  }

  #register(body: Record<string, unknown>): unknown {
    if (typeof body["language"] !== "string") this.complain("a registration without a language");
    this.registrations++;
    const device: Device = {
      ...{ id: randomUUID(), accessToken: "", refreshToken: "", expiresAt: 0 },
      ...{ language: String(body["language"]), name: "" },
    };
    this.#devices.set(device.id, device);
    return this.#credentials(device);
  }

  #refresh(id: string, body: Record<string, unknown>): unknown {
    const device = this.#devices.get(id);
    if (!device) fail("unknownDevice", "no such device");
    if (this.refuseRefresh || body["refreshToken"] !== device.refreshToken) {
      fail("invalidToken", "the refresh token is not valid");
    }
    this.refreshes++;
    return this.#credentials(device);
  }

  #listed(server: ServerEntry): unknown {
    return {
      id: server.id,
      nasIdentifier: server.nasIdentifier,
      localizedTitles: server.titles,
      isPremium: server.premium,
      isMarblequiver: server.beta,
      cluster: {
        countryISO: server.country.toLowerCase(),
        city: server.city,
        supportedProtocols: server.protocols,
      },
      protocolSettings: { vpnProtocol: server.defaultProtocol },
    };
  }

  #requestServer(request: Received): unknown {
    const device = this.#device(request);
    const nas = request.query.get("nasIdentifier");
    const protocol = request.query.get("vpnProtocol") as Protocol | null;
    const portProtocol = request.query.get("vpnPortProtocol");
    if (portProtocol !== (protocol === "vless" ? "tcp" : "udp")) {
      this.complain(`a server request for ${protocol} over ${portProtocol}`);
    }
    const account = device.accountId ? this.#accounts.get(device.accountId) : undefined;
    if (!account) fail("accountRequired", "the device belongs to no account");
    if (!account.emailVerified) fail("emailNotVerified", "the address is not confirmed");
    const server = this.servers.find((s) => s.nasIdentifier === nas);
    if (!server || !protocol || !server.protocols.includes(protocol)) {
      fail("noSuchServer", "no such server");
    }
    if (server.premium && !account.premium.active) fail("premiumRequired", "a premium server");

    const username = `account-${account.id}`;
    const { node } = server;
    const endpoint = (p: Protocol) =>
      server.protocols.includes(p)
        ? {
            sessionUrl: `https://${node.name}:${node.port}${SESSION_PATHS[p]}`,
            sni: node.name,
            host: node.host,
            username,
          }
        : undefined;
    return {
      nasIdentifier: server.nasIdentifier,
      otp: grant(this.#options.secret, username),
      ip: node.host,
      vpnProtocol: {
        protocol,
        address: node.host,
        port: protocol === "vless" ? 443 : 51820,
        fullChain: node.fullChain,
        wireguard: endpoint("wireguard"),
        brindlewg: endpoint("brindlewg"),
        vless: endpoint("vless"),
      },
    };
  }

  #newAccount(email: string, password: string): Account {
    if ([...this.#accounts.values()].some((a) => a.email === email)) {
      fail("accountExists", "the address has an account");
    }
    const account: Account = {
      ...{ id: randomUUID(), email, password, emailVerified: false },
      premium: { active: false, source: "", expiresAt: null, renews: false },
      ...{ trusted: new Map(), failedSignIns: 0, failedCodes: 0 },
    };
    this.#accounts.set(account.id, account);
    return account;
  }

  #mail(account: Account, purpose: Mail["purpose"]): void {
    const code =
      purpose === "reset" ? resetCode() : String(randomInt(0, 1_000_000)).padStart(6, "0");
    this.outbox.push({ email: account.email, purpose, code });
    this.emit("mail", { email: account.email, purpose, code });
  }

  #deviceLimit(account: Account): number {
    return account.premium.active
      ? this.settings.premiumDeviceLimit
      : this.settings.freeDeviceLimit;
  }

  #devicesOf(account: Account): Device[] {
    return [...this.#devices.values()].filter((d) => d.accountId === account.id);
  }

  /** Links the device to the account if there is room. */
  #link(account: Account, device: Device | undefined, name: unknown): unknown {
    if (!device) return { linked: false, reason: "no_device" };
    if (typeof name !== "string" || name === "") this.complain("a device without a name");
    device.name = String(name);
    if (device.accountId === account.id) return { linked: true, reason: "" };
    if (this.#devicesOf(account).length >= this.#deviceLimit(account)) {
      return { linked: false, reason: "device_limit" };
    }
    device.accountId = account.id;
    device.linkedAt = new Date().toISOString();
    return { linked: true, reason: "" };
  }

  #accountRecord(account: Account, session?: AccountSession): unknown {
    const needsCode = session?.needsCode ?? false;
    const purpose = !account.emailVerified ? "registration" : needsCode ? "sign_in" : "";
    return {
      id: account.id,
      email: account.email,
      ...(purpose ? { verificationPurpose: purpose } : {}),
      emailVerified: account.emailVerified && !needsCode,
      premium: account.premium,
      deviceLimit: this.#deviceLimit(account),
      devices: this.#devicesOf(account).map((d) => ({
        id: d.id,
        name: d.name,
        platform: "windows",
        linkedAt: d.linkedAt ?? "",
        current: d.id === session?.deviceId,
      })),
    };
  }

  #signedIn(account: Account, device: Device | undefined, name: unknown, needsCode: boolean) {
    const deviceStatus = this.#link(account, device, name);
    const session: AccountSession = {
      token: `lab-session.${randomBytes(18).toString("base64url")}`,
      accountId: account.id,
      ...(device ? { deviceId: device.id } : {}),
      needsCode,
    };
    this.#sessions.set(session.token, session);
    return {
      account: this.#accountRecord(account, session),
      sessionToken: session.token,
      device: deviceStatus,
    };
  }

  #signUp(request: Received, body: Record<string, unknown>): unknown {
    const device = this.#optionalDevice(request);
    const { email, password } = body;
    if (typeof email !== "string" || !email.includes("@")) fail("invalidCredentials", "no address");
    if (typeof password !== "string" || password.length < 8) fail("weakPassword", "too short");
    const account = this.#newAccount(email, password);
    this.#mail(account, "registration");
    return this.#signedIn(account, device, body["deviceName"], false);
  }

  #signIn(request: Received, body: Record<string, unknown>): unknown {
    const device = this.#optionalDevice(request);
    const account = [...this.#accounts.values()].find((a) => a.email === body["email"]);
    if (account && account.failedSignIns >= MAX_ATTEMPTS) fail("tooManyAttempts", "wait a while");
    if (!account || account.password !== body["password"]) {
      if (account) account.failedSignIns++;
      fail("invalidCredentials", "wrong address or password");
    }
    account.failedSignIns = 0;
    const trustedFor = account.trusted.get(String(body["trustedDevice"] ?? ""));
    const trusted = trustedFor !== undefined && trustedFor === device?.id;
    const needsCode = this.settings.signInCodes && account.emailVerified && !trusted;
    if (needsCode) this.#mail(account, "sign_in");
    return this.#signedIn(account, device, body["deviceName"], needsCode);
  }

  #linkDevice(request: Received, body: Record<string, unknown>): unknown {
    const device = this.#device(request);
    const session = this.#sessions.get(String(body["sessionToken"] ?? ""));
    const account = session && this.#accounts.get(session.accountId);
    if (!session || !account) fail("invalidCredentials", "the session is not valid");
    const status = this.#link(account, device, body["deviceName"]);
    return { account: this.#accountRecord(account, session), device: status };
  }

  #verifyEmail(request: Received, body: Record<string, unknown>): unknown {
    const session = this.#session(request);
    const account = this.#accountOf(session);
    if (request.body === undefined) {
      this.#mail(account, account.emailVerified ? "sign_in" : "registration");
      return null;
    }
    if (account.failedCodes >= MAX_ATTEMPTS) fail("tooManyAttempts", "ask for a new code");
    if (body["code"] !== this.codeFor(account.email)) {
      account.failedCodes++;
      fail("invalidCode", "the code is wrong");
    }
    account.failedCodes = 0;
    account.emailVerified = true;
    session.needsCode = false;
    if (body["remember"] !== true || !session.deviceId) return null;
    const token = `lab-trust.${randomBytes(18).toString("base64url")}`;
    account.trusted.set(token, session.deviceId);
    return { trustedDevice: token };
  }

  #changePassword(request: Received, body: Record<string, unknown>): unknown {
    const account = this.#accountOf(this.#session(request));
    if (body["currentPassword"] !== account.password) fail("invalidCredentials", "wrong password");
    const next = body["newPassword"];
    if (typeof next !== "string" || next.length < 8) fail("weakPassword", "too short");
    account.password = next;
    return null;
  }

  #deleteAccount(request: Received, body: Record<string, unknown>): unknown {
    const account = this.#accountOf(this.#session(request));
    if (body["password"] !== account.password) fail("invalidCredentials", "wrong password");
    if (account.premium.active && account.premium.renews) {
      fail("subscriptionActive", "cancel the subscription first");
    }
    this.#accounts.delete(account.id);
    for (const [token, session] of this.#sessions) {
      if (session.accountId === account.id) this.#sessions.delete(token);
    }
    for (const device of this.#devicesOf(account)) delete device.accountId;
    return null;
  }

  #forgotPassword(body: Record<string, unknown>): unknown {
    const account = [...this.#accounts.values()].find((a) => a.email === body["email"]);
    if (account) this.#mail(account, "reset");
    return null;
  }

  #resetPassword(body: Record<string, unknown>): unknown {
    const account = [...this.#accounts.values()].find((a) => a.email === body["email"]);
    if (!account || body["code"] !== this.codeFor(account.email)) fail("invalidCode", "wrong code");
    const next = body["newPassword"];
    if (typeof next !== "string" || next.length < 8) fail("weakPassword", "too short");
    account.password = next;
    for (const [token, session] of this.#sessions) {
      if (session.accountId === account.id) this.#sessions.delete(token);
    }
    return null;
  }

  #removeDevice(request: Received, id: string): unknown {
    const account = this.#accountOf(this.#session(request));
    const device = this.#devices.get(id);
    if (!device || device.accountId !== account.id) fail("unknownDevice", "no such device");
    delete device.accountId;
    return null;
  }

  #checkout(request: Received, body: Record<string, unknown>): unknown {
    const account = this.#accountOf(this.#session(request));
    if (account.premium.active) fail("alreadySubscribed", "premium is on already");
    if (!PLANS.some((plan) => plan.id === body["planId"])) fail("permissionDenied", "no such plan");
    const id = randomBytes(12).toString("base64url");
    this.#checkouts.set(id, account.id);
    return { url: `${this.publicUrl}/pay/${id}` };
  }

  /** The payment page: visiting it pays. */
  #pay(id: string): unknown {
    const account = this.#accounts.get(this.#checkouts.get(id) ?? "");
    if (!account) fail("permissionDenied", "no such checkout");
    this.#checkouts.delete(id);
    this.#makePremium(account);
    return { paid: true };
  }

  #makePremium(account: Account): void {
    const expiresAt = new Date(Date.now() + 30 * 86_400_000).toISOString();
    account.premium = { active: true, source: "card", expiresAt, renews: true };
  }
}

/** The letters of a reset code: digits and the capitals that cannot be read as another. */
const RESET_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

/** A password-reset code as the e-mail shows it and the client sends it back: "7KQ2-M9XD". */
function resetCode(): string {
  const letters = Array.from({ length: 8 }, () => RESET_ALPHABET[randomInt(RESET_ALPHABET.length)]);
  return `${letters.slice(0, 4).join("")}-${letters.slice(4).join("")}`;
}
