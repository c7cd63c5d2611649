// The records that the service reports, as the page reads them.
import type { Plan } from "./format.ts";

export type Phase =
  | "disconnected"
  | "connecting"
  | "connected"
  | "reconnecting"
  | "disconnecting"
  | "blocked"
  | "unsure";

export interface Server {
  id: string;
  name: string;
  city: string | null;
  country: string;
  premium: boolean;
  protocols: string[];
  latencyMs: number | null;
}

export interface Stats {
  rxBytes: number;
  txBytes: number;
  rxRate: number;
  txRate: number;
}

export interface WireError {
  code: string;
  message: string;
}

export interface Connection {
  phase: Phase;
  server: Server | null;
  protocol: string | null;
  connectedAt: string | null;
  publicIp: string | null;
  error: WireError | null;
}

export interface State extends Connection {
  stats: Stats;
}

export type KillSwitch = "off" | "on" | "always";

export interface Settings {
  protocol: string;
  killSwitch: KillSwitch;
  allowLan: boolean;
  autoConnect: boolean;
}

export interface Device {
  id: string;
  name: string;
  platform: string;
  linkedAt: string;
  current: boolean;
}

export interface Account {
  id: string;
  email: string;
  verificationPurpose?: string;
  emailVerified: boolean;
  premium: { active: boolean; source: string; expiresAt?: string | null; renews: boolean };
  deviceLimit: number;
  devices: Device[] | null;
}

export interface Hello {
  version: string;
  tunnels?: boolean;
  state: State;
  settings: Settings;
  account: Account | null;
}

export type LinkStatus = "unknown" | "down" | "incompatible" | "up";

export type PageMessage =
  | { kind: "link"; link: { status: "up"; hello: Hello } | { status: "down" | "incompatible" } }
  | { kind: "event"; event: string; data: unknown }
  | { kind: "failed"; code: string }
  | { kind: "visible"; visible: boolean }
  | { kind: "update"; ready: boolean };

export type { Plan };

export const KEPT_CODES = new Set(["kill_switch_failed", "settings_damaged"]);
