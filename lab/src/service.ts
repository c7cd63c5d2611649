/**
 * The service on the lab's client host, and a client of its pipe: the Unix socket
 * `$ProgramData/Brindlex.sock`, which speaks JSON lines. A client says `hello` first; then each
 * request carries an id that its answer repeats, and events arrive in between.
 */
import { mkdtemp, rm } from "node:fs/promises";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import type { Duplex } from "node:stream";
import { fileURLToPath } from "node:url";
import type { Lab } from "./lab.ts";
import type { Program } from "./network.ts";

/**
 * The lab's build of the service, which carries the lab's API address and verification key:
 * `cmake --preset linux -B build/lab -C lab/src/settings.cmake`. BRINDLEX_SERVICE names another.
 */
export const SERVICE_PROGRAM =
  process.env["BRINDLEX_SERVICE"] ??
  fileURLToPath(new URL("../../build/lab/bin/brindlex-service", import.meta.url));

export const PROTOCOL = 1;

export interface PipeError {
  code: string;
  message: string;
}

export class ServiceError extends Error {
  constructor(
    readonly method: string,
    readonly detail: PipeError,
  ) {
    super(`${method}: ${detail.code}: ${detail.message}`);
  }
}

export interface PipeEvent {
  event: string;
  data: unknown;
}

export interface State {
  phase: string;
  server: { id: string; name: string } | null;
  protocol: string | null;
  publicIp: string | null;
  stats: { rxBytes: number; txBytes: number; rxRate: number; txRate: number };
  error: PipeError | null;
}

export class Pipe implements Disposable {
  /** Every event so far, in order. */
  readonly events: PipeEvent[] = [];
  readonly #answers = new Map<number, (line: Record<string, unknown>) => void>();
  readonly #watchers = new Set<() => void>();
  #ids = 0;
  #closed = false;

  private constructor(readonly socket: Duplex) {
    createInterface({ input: socket }).on("line", (text) => {
      const line = JSON.parse(text) as Record<string, unknown>;
      if (typeof line["event"] === "string") {
        this.events.push({ event: line["event"], data: line["data"] });
        for (const watch of this.#watchers) watch();
        return;
      }
      const id = line["id"] as number;
      this.#answers.get(id)?.(line);
      this.#answers.delete(id);
    });
    socket.on("close", () => {
      this.#closed = true;
      for (const watch of this.#watchers) watch();
    });
  }

  /** Connects and says hello; resolves with the hello's result. */
  static async open(path: string): Promise<{ pipe: Pipe; hello: Record<string, unknown> }> {
    const socket = connect(path);
    await new Promise<void>((resolve, reject) => {
      socket.once("connect", resolve).once("error", reject);
    });
    const pipe = new Pipe(socket);
    const hello = await pipe.call("hello", { protocol: PROTOCOL, client: "lab" });
    return { pipe, hello: hello as Record<string, unknown> };
  }

  /**
   * A pipe over a stream that is already linked to the service and has said hello, such as a
   * client program's standard input and output.
   */
  static over(stream: Duplex): Pipe {
    return new Pipe(stream);
  }

  /** Sends one request; resolves with its result, or fails with the service's error. */
  call(method: string, params?: unknown): Promise<unknown> {
    const id = ++this.#ids;
    return new Promise((resolve, reject) => {
      this.#answers.set(id, (line) => {
        if (line["error"]) reject(new ServiceError(method, line["error"] as PipeError));
        else resolve(line["result"]);
      });
      const request = { id, method, ...(params === undefined ? {} : { params }) };
      this.socket.write(`${JSON.stringify(request)}\n`);
    });
  }

  /**
   * Resolves with the first event from the `from`th on that `matches`; fails if the pipe closes,
   * or, when `within` milliseconds are given, once they pass, with the last event it saw.
   */
  async event(
    matches: (event: PipeEvent) => boolean,
    from = 0,
    within?: number,
  ): Promise<PipeEvent> {
    return new Promise((resolve, reject) => {
      let timer: NodeJS.Timeout | undefined;
      const settle = () => {
        this.#watchers.delete(look);
        clearTimeout(timer);
      };
      const look = () => {
        let found: PipeEvent | undefined;
        try {
          found = this.events.slice(from).find(matches);
        } catch (error) {
          settle();
          reject(error as Error);
          return;
        }
        if (!found && !this.#closed) return;
        settle();
        if (found) resolve(found);
        else reject(new Error("the service closed the pipe"));
      };
      if (within !== undefined) {
        timer = setTimeout(() => {
          settle();
          const last = this.events.at(-1);
          reject(
            new Error(
              `no such event came in ${within / 1000} s; the last was ${JSON.stringify(last)}`,
            ),
          );
        }, within);
      }
      this.#watchers.add(look);
      look();
    });
  }

  /**
   * The first state from the `from`th event on that `matches`, as the service broadcast it; fails
   * after `within` milliseconds when they are given.
   */
  async state(matches: (state: State) => boolean, from = 0, within?: number): Promise<State> {
    const found = await this.event(
      ({ event, data }) => event === "state" && matches(data as State),
      from,
      within,
    );
    return found.data as State;
  }

  /** Connects and resolves with the first state that is connected over `protocol`. */
  async connect(serverId: string, protocol: string): Promise<State> {
    const from = this.events.length;
    await this.call("connection.connect", { serverId, protocol });
    return this.state((state) => {
      if (state.phase === "connected" && state.protocol === protocol) return true;
      const stopped = state.phase === "disconnected" || state.phase === "blocked";
      if (stopped && state.error) throw new Error(`no connection: ${JSON.stringify(state.error)}`);
      return false;
    }, from);
  }

  async disconnect(): Promise<State> {
    const from = this.events.length;
    await this.call("connection.disconnect");
    return this.state((state) => state.phase === "disconnected" || state.phase === "blocked", from);
  }

  [Symbol.dispose](): void {
    this.socket.destroy();
  }
}

/** The service running on the lab's client host, with a folder of its own for ProgramData. */
export class LabService implements AsyncDisposable {
  private constructor(
    readonly program: Program,
    readonly folder: string,
  ) {}

  get socket(): string {
    return join(this.folder, "Brindlex.sock");
  }

  /** The environment that points a program at this service. */
  get env(): Record<string, string> {
    return { ProgramData: this.folder };
  }

  /** Starts the service afresh, or again on the ProgramData `folder` of an earlier one. */
  static async start(lab: Lab, folder?: string): Promise<LabService> {
    folder ??= await mkdtemp(join(tmpdir(), "brindlex-service-"));
    const program = lab.network.client.spawn(SERVICE_PROGRAM, ["run"], {
      env: { ProgramData: folder, SSL_CERT_FILE: lab.authority },
    });
    const service = new LabService(program, folder);
    await program.waitFor(/service: started/);
    return service;
  }

  /** Stops the service as the system does, and fails unless it then ends well. */
  async close(): Promise<void> {
    const { code, signal, stderr } = await this.program.stop("SIGTERM");
    await rm(this.folder, { recursive: true, force: true });
    if (code !== 0) throw new Error(`the service ended with ${code ?? signal}:\n${stderr}`);
  }

  [Symbol.asyncDispose](): Promise<void> {
    return this.close();
  }
}
