// The pages reach the program only through its nine commands. The web view puts the program's
// command call and page channel on `window.__ipc`; every member here calls one command.
export interface Ipc {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // A new page channel whose messages go to the handler; the value is what `subscribe` takes.
  channel(onMessage: (message: unknown) => void): unknown;
}

declare global {
  interface Window {
    __ipc?: Ipc;
  }
}

export type Page = "privacy" | "terms";
export type Platform = "windows" | "macos" | "linux";

export interface PageBridge {
  subscribe(handler: (message: unknown) => void): void;
  request(method: string, params: unknown): Promise<unknown>;
  openPage(page: Page): Promise<unknown>;
  showDiagnostics(): Promise<unknown>;
  getLaunchAtLogin(): Promise<boolean>;
  setLaunchAtLogin(on: boolean): Promise<boolean>;
  ready(): void;
  installUpdate(): Promise<unknown>;
  checkUpdate(): Promise<"off" | "current" | "ready">;
  startDragging(): void;
  readonly platform: Platform;
  readonly version: string;
}

export function platformOf(userAgent: string): Platform {
  if (userAgent.includes("Windows")) return "windows";
  if (userAgent.includes("Mac")) return "macos";
  return "linux";
}

export function makeBridge(ipc: Ipc, userAgent: string, now: () => number = Date.now): PageBridge {
  const ignore = () => undefined;
  return {
    subscribe(handler) {
      // The channel delivers each message as a JSON object, or as its text.
      const channel = ipc.channel((message) => {
        if (typeof message !== "string") return handler(message);
        try {
          handler(JSON.parse(message));
        } catch {
          // Not a message of the program.
        }
      });
      ipc.invoke("subscribe", { channel }).catch(ignore);
    },
    request: (method, params) => ipc.invoke("service_request", { method, params, clicked: now() }),
    openPage: (page) => ipc.invoke("open_page", { page }),
    showDiagnostics: () => ipc.invoke("show_diagnostics"),
    getLaunchAtLogin: async () => (await ipc.invoke("get_launch_at_login")) === true,
    setLaunchAtLogin: async (on) => (await ipc.invoke("set_launch_at_login", { on })) === true,
    ready: () => void ipc.invoke("window_ready").catch(ignore),
    installUpdate: () => ipc.invoke("install_update"),
    checkUpdate: async () => {
      const answer = await ipc.invoke("check_update");
      return answer === "ready" || answer === "off" ? answer : "current";
    },
    startDragging: () => void ipc.invoke("plugin:window|start_dragging").catch(ignore),
    platform: platformOf(userAgent),
    version: __VERSION__,
  };
}

// A failed service call, with the rejection's code ("internal" when it has none).
export class PageError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
  }

  static from(reason: unknown): PageError {
    if (reason instanceof PageError) return reason;
    if (typeof reason === "object" && reason !== null) {
      const { code, message } = reason as { code?: unknown; message?: unknown };
      return new PageError(
        typeof code === "string" && code ? code : "internal",
        typeof message === "string" ? message : "",
      );
    }
    return new PageError("internal", typeof reason === "string" ? reason : "");
  }
}
