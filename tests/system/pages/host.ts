/**
 * The desktop program in the lab with Chromium as its web view: brindlex-page-host (the program
 * over a host that speaks JSON lines, see app/host/testing) runs on the lab's client host against
 * the service's pipe, this process serves its embedded pages to Chromium over loopback, with the
 * headers that the program gives them, and carries the pages' calls and page messages between the
 * two.
 */
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { BrowserContext, Page } from "playwright-core";
import { browser } from "../../../app/pages/test/browser.ts";
import { violations, WATCH_POLICY } from "../../../app/pages/test/checks.ts";
import type { Lab } from "../../../lab/src/lab.ts";
import type { Program } from "../../../lab/src/network.ts";
import type { LabService } from "../../../lab/src/service.ts";

/** The lab's build of it, beside the lab's service; BRINDLEX_PAGE_HOST names another. */
export const PAGE_HOST =
  process.env["BRINDLEX_PAGE_HOST"] ??
  fileURLToPath(new URL("../../../build/lab/bin/brindlex-page-host", import.meta.url));

/** A message of the program to the page, as the host reports it. */
export interface PageMessage {
  kind: string;
  [member: string]: unknown;
}

/** What the program asked of the desktop, as the host reports it. */
export interface DesktopRequest {
  desktop: string;
  [member: string]: unknown;
}

interface Line {
  reply?: number;
  resolved?: boolean;
  value?: unknown;
  file?: number;
  type?: string;
  policy?: string;
  body?: string;
  message?: number;
  data?: unknown;
  desktop?: string;
}

// The page's side of the web view's bridge: window.__ipc, as the real hosts give it.
const BRIDGE = `
  ${WATCH_POLICY}
  (() => {
    const channels = new Map();
    const ready = () => new Promise((resolve) => {
      const look = () => (typeof window.__brindlexCall === "function" ? resolve() : setTimeout(look, 5));
      look();
    });
    const ipc = {
      invoke: (command, args = {}) =>
        ready().then(() => window.__brindlexCall(command, JSON.stringify(args))).then((text) => {
          const answer = JSON.parse(text);
          if (!answer.resolved) throw answer.value;
          return answer.value;
        }),
      channel(handler) {
        const id = Math.floor(Math.random() * 2 ** 48);
        channels.set(id, handler);
        return { __brindlexChannel: id };
      },
    };
    Object.defineProperty(window, "__ipc", { value: Object.freeze(ipc) });
    Object.defineProperty(window, "__brindlexMessage", {
      value: (id, message) => channels.get(id)?.(message),
    });
  })();
`;

export interface PageHostOptions {
  width?: number;
  height?: number;
  colorScheme?: "dark" | "light";
}

export class PageHost implements AsyncDisposable {
  /** What the program asked of the desktop, in order. */
  readonly requests: DesktopRequest[] = [];
  /** The page messages that the program sent, in order. */
  readonly messages: PageMessage[] = [];
  /** What the page logged as errors and warnings, and the scripts' failures. */
  readonly errors: string[] = [];
  readonly #replies = new Map<number, (line: Line) => void>();
  readonly #watchers = new Set<() => void>();
  #ids = 0;
  #messages: Promise<unknown> = Promise.resolve();
  /** The channel that the page subscribed last. */
  #channel: number | undefined;

  private constructor(
    readonly program: Program,
    readonly server: Server,
    readonly origin: string,
    readonly context: BrowserContext,
    readonly page: Page,
    readonly home: string,
  ) {}

  /** Starts the program on the lab's client host and opens its pages in a new Chromium page. */
  static async start(
    lab: Lab,
    service: LabService,
    options: PageHostOptions = {},
  ): Promise<PageHost> {
    const server = createServer();
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    const home = await mkdtemp(join(tmpdir(), "brindlex-user-"));
    const program = lab.network.client.spawn(PAGE_HOST, [], {
      env: {
        ...service.env,
        HOME: home,
        XDG_DATA_HOME: join(home, "data"),
        XDG_CONFIG_HOME: join(home, "config"),
        BRINDLEX_PAGES_ORIGIN: origin,
      },
    });
    const size = { width: options.width ?? 400, height: options.height ?? 700 };
    const context = await (await browser()).newContext({ viewport: size });
    const page = await context.newPage();
    page.setDefaultTimeout(20_000);
    await page.emulateMedia({ colorScheme: options.colorScheme ?? "dark" });
    const host = new PageHost(program, server, origin, context, page, home);
    host.#pump();
    server.on("request", (request, response) => {
      const path = new URL(request.url ?? "/", origin).pathname;
      void host.#ask({ file: 0, path }).then((file) => {
        if (file.body === undefined) return void response.writeHead(404).end();
        response.writeHead(200, {
          "content-type": file.type!,
          "content-security-policy": file.policy!,
          "x-content-type-options": "nosniff",
        });
        response.end(Buffer.from(file.body, "base64"));
      });
    });
    page.on("console", (m) => {
      if (m.type() === "error" || m.type() === "warning") host.errors.push(m.text());
    });
    page.on("pageerror", (e) => host.errors.push(String(e)));
    await page.exposeBinding("__brindlexCall", async (source, command: string, args: string) => {
      const named = JSON.parse(args) as { channel?: { __brindlexChannel?: number } };
      if (command === "subscribe") host.#channel = named.channel?.__brindlexChannel;
      const answer = await host.#ask({
        call: 0,
        command,
        arguments: named,
        origin: new URL(source.frame.url()).origin,
      });
      return JSON.stringify({ resolved: answer.resolved, value: answer.value });
    });
    await page.addInitScript(BRIDGE);
    // The program opens its window at start; the page loads where the window would.
    await host.request((r) => r.desktop === "window" && r["do"] === "create");
    await page.goto(`${origin}/index.html`);
    return host;
  }

  /**
   * Resolves with the first desktop request from the `from`th on that `matches`; fails if the
   * program ends first or none comes within `timeout` milliseconds.
   */
  request(
    matches: (request: DesktopRequest) => boolean,
    from = 0,
    timeout = 30_000,
  ): Promise<DesktopRequest> {
    return this.#first(this.requests, matches, from, timeout, "asked nothing such of the desktop");
  }

  /**
   * Resolves with the index of the first page message from the `from`th on that `matches`; fails
   * if the program ends first or none comes within `timeout` milliseconds.
   */
  async message(
    matches: (message: PageMessage) => boolean,
    from = 0,
    timeout = 30_000,
  ): Promise<number> {
    const found = await this.#first(this.messages, matches, from, timeout, "sent no such message");
    return this.messages.indexOf(found, from);
  }

  #first<T>(
    list: T[],
    matches: (item: T) => boolean,
    from: number,
    timeout: number,
    missing: string,
  ): Promise<T> {
    return new Promise((resolve, reject) => {
      const give = (outcome: () => void) => {
        clearTimeout(timer);
        this.#watchers.delete(look);
        outcome();
      };
      const look = () => {
        const found = list.slice(from).find(matches);
        if (found) give(() => resolve(found));
        else if (this.program.child.exitCode !== null) {
          give(() => reject(new Error(`the program ended:\n${this.program.stderr}`)));
        }
      };
      const timer = setTimeout(
        () => give(() => reject(new Error(`the program ${missing}`))),
        timeout,
      );
      this.#watchers.add(look);
      look();
    });
  }

  /** The program's journal so far. */
  async journal(): Promise<string> {
    // Beside other programs' folders, the program's own is named by its identifier.
    const data = join(this.home, "data");
    for (const folder of await readdir(data).catch(() => [])) {
      const text = await readFile(join(data, folder, "logs", "app.log"), "utf8").catch(() => null);
      if (text !== null) return text;
    }
    return "";
  }

  /** Tells the program what the user did to its window: "close", "hide" or "show". */
  window(event: "close" | "hide" | "show"): void {
    this.program.child.stdin.write(`${JSON.stringify({ window: event })}\n`);
  }

  /**
   * Sends the page a message of the program's kind on its channel, for states that the lab cannot
   * cheaply reach. The program knows nothing of it; a new subscription hears the truth again.
   */
  tell(message: Record<string, unknown>): void {
    if (this.#channel !== undefined) this.#deliver(this.#channel, message);
  }

  /** Policy violations and console errors so far. */
  async faults(): Promise<string[]> {
    return [...(await violations(this.page)), ...this.errors];
  }

  async close(): Promise<void> {
    await this.context.close();
    this.program.child.stdin.end();
    const { code, signal, stderr } = await this.program.ended;
    await new Promise((resolve) => this.server.close(resolve));
    await rm(this.home, { recursive: true, force: true });
    if (code !== 0) throw new Error(`the program ended with ${code ?? signal}:\n${stderr}`);
  }

  [Symbol.asyncDispose](): Promise<void> {
    return this.close();
  }

  /** Sends a call or a file request and resolves with its answer. */
  #ask(line: Record<string, unknown>): Promise<Line> {
    const id = ++this.#ids;
    const kind = "call" in line ? "reply" : "file";
    return new Promise((resolve) => {
      this.#replies.set(id, resolve);
      const sent = { ...line, [kind === "reply" ? "call" : "file"]: id };
      this.program.child.stdin.write(`${JSON.stringify(sent)}\n`);
    });
  }

  /** Reads the program's lines for as long as it runs. */
  #pump(): void {
    void (async () => {
      for (;;) {
        let text: string;
        try {
          text = await this.program.readLine();
        } catch {
          for (const watch of this.#watchers) watch();
          return;
        }
        const line = JSON.parse(text) as Line;
        const id = line.reply ?? line.file;
        if (id !== undefined) {
          this.#replies.get(id)?.(line);
          this.#replies.delete(id);
        } else if (line.message !== undefined) {
          this.messages.push(line.data as PageMessage);
          for (const watch of this.#watchers) watch();
          this.#deliver(line.message, line.data);
        } else if (line.desktop !== undefined) {
          this.requests.push(line as DesktopRequest);
          for (const watch of this.#watchers) watch();
        }
      }
    })();
  }

  /** Hands a page message to the page, in order; a page that is going away misses it. */
  #deliver(channel: number, message: unknown): void {
    this.#messages = this.#messages.then(() =>
      this.page
        .evaluate(
          ([id, data]) =>
            (
              window as unknown as { __brindlexMessage(id: number, data: unknown): void }
            ).__brindlexMessage(id as number, data),
          [channel, message] as const,
        )
        .catch(() => undefined),
    );
  }
}
