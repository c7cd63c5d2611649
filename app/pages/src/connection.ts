// What the screens show of the connection: the phase and server while an action is pending, the
// error code worth showing, and the orb's look.
import { KEPT_CODES, type Connection, type Phase, type Server } from "./types.ts";

export interface PendingAction {
  action: "connect" | "disconnect";
  serverId: string;
}

export type Look = "on" | "off" | "busy" | "blocked";

export function shownPhase(connection: Connection, pending: PendingAction | null): Phase {
  if (pending) return pending.action === "connect" ? "connecting" : "disconnecting";
  return connection.phase;
}

export function shownServer(
  connection: Connection,
  pending: PendingAction | null,
  servers: readonly Server[] | null,
): Server | null {
  if (pending?.action === "connect") {
    return servers?.find((s) => s.id === pending.serverId) ?? null;
  }
  return connection.server;
}

export function shownError(connection: Connection, phase: Phase): string | null {
  const code = connection.error?.code ?? null;
  if (!code) return null;
  if (phase === "disconnected" || phase === "blocked") return code;
  if (phase === connection.phase && phase !== "unsure" && KEPT_CODES.has(code)) return code;
  return null;
}

export function orbLook(phase: Phase, code: string | null): Look {
  switch (phase) {
    case "connected":
      return code && KEPT_CODES.has(code) ? "busy" : "on";
    case "blocked":
      return "blocked";
    case "connecting":
    case "reconnecting":
    case "disconnecting":
    case "unsure":
      return "busy";
    default:
      return "off";
  }
}

// A connect is settled by a phase change that is neither to "unsure" nor from "unsure" to
// "connected"; a disconnect by any phase that ends or holds the connection.
export function settles(action: PendingAction, from: Phase, to: Phase): boolean {
  if (action.action === "connect") {
    return from !== to && to !== "unsure" && !(from === "unsure" && to === "connected");
  }
  return to === "disconnecting" || to === "disconnected" || to === "blocked";
}
