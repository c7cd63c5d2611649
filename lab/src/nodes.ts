/** What the far side's program and the lab that runs it agree on. */
import type { Grant } from "./node/server.ts";

export type { Grant };

/** The node's UDP ports: one device for plain tunnels and one for shaped ones. */
export function tunnelPorts(node: number): { plain: number; shaped: number } {
  return { plain: 51820 + 2 * node, shaped: 51821 + 2 * node };
}

/** What each node hands out: its clients' addresses and, for the tunnel DNS, the lab's server. */
export const NODE_NETWORKS = [
  { v4: "10.64.0.2/32", v6: "fd00:64::2/128" },
  { v4: "10.64.1.2/32", v6: "fd00:64:1::2/128" },
] as const;

export type FarEvent =
  | { event: "node"; node: number; privateKey: string; host: string }
  | ({ event: "grant"; node: number } & Grant)
  | { event: "revoke"; node: number; publicKey: string }
  | { event: "mail"; email: string; purpose: string; code: string }
  | { event: "met"; service: string }
  | { event: "applied" }
  | { event: "vless-complaint"; node: number; text: string }
  | { event: "vless-login"; node: number }
  | { event: "vless-direct"; node: number; direction: "uplink" | "downlink" }
  | { event: "ready" };
