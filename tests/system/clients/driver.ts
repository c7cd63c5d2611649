/** Runs lab-clients against the lab's services, one operation at a time. */
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { API_NAME, type Services } from "../../../lab/src/api/services.ts";

const ROOT = fileURLToPath(new URL("../../../", import.meta.url));

/**
 * The program under test: BRINDLEX_CLIENTS names it, run through BRINDLEX_EMULATOR if that is set
 * (as a Windows build's tests are); by default it is the optimised Linux build's.
 */
function command(): string[] {
  const program = process.env["BRINDLEX_CLIENTS"] ?? join(ROOT, "build/linux/bin/lab-clients");
  const emulator = process.env["BRINDLEX_EMULATOR"] || undefined;
  return emulator ? [emulator, program] : [program];
}

export interface Answer {
  ok: boolean;
  code?: string;
  message?: string;
  error?: string;
  kind?: number;
  [key: string]: unknown;
}

export interface LaunchOptions {
  api: string;
  dial: string;
  /** Files of PEM text. */
  authority: string;
  key: string;
  /** Removed with the driver. */
  folder: string;
  apiTimeoutMs?: number;
  wrap?: (program: string, args: string[]) => [string, string[]];
}

export class Driver implements AsyncDisposable {
  /** Everything the clients logged. */
  log = "";
  readonly #answers = new Map<number, (answer: Answer) => void>();
  #ids = 0;
  readonly #ended: Promise<number | null>;

  private constructor(
    readonly child: ChildProcessWithoutNullStreams,
    readonly folder: string,
  ) {
    createInterface({ input: child.stdout }).on("line", (line) => {
      const answer = JSON.parse(line) as Answer & { id: number };
      this.#answers.get(answer.id)?.(answer);
      this.#answers.delete(answer.id);
    });
    child.stderr.on("data", (data: Buffer) => (this.log += data.toString()));
    this.#ended = new Promise((resolve) => child.on("close", resolve));
  }

  /** `apiTimeoutMs` shortens the client's limit on each exchange with the API. */
  static async start(services: Services, apiTimeoutMs?: number): Promise<Driver> {
    const folder = await mkdtemp(join(tmpdir(), "lab-clients-"));
    await writeFile(join(folder, "authority.pem"), services.authority.cert);
    await writeFile(join(folder, "key.pem"), services.verificationPublicKey);
    return Driver.launch({
      api: `https://${API_NAME}:${services.apiPort}`,
      dial: services.host,
      authority: join(folder, "authority.pem"),
      key: join(folder, "key.pem"),
      folder,
      ...(apiTimeoutMs === undefined ? {} : { apiTimeoutMs }),
    });
  }

  /** Starts the program with these flags, through `wrap` if given (to run it on a lab host). */
  static launch(options: LaunchOptions): Driver {
    const [program, ...args] = command();
    const flags = [
      ...["--api", options.api, "--dial", options.dial],
      ...["--authority", options.authority, "--key", options.key],
      ...(options.apiTimeoutMs === undefined
        ? []
        : ["--api-timeout-ms", `${options.apiTimeoutMs}`]),
    ];
    const wrap = options.wrap ?? ((p: string, a: string[]) => [p, a] as [string, string[]]);
    const child = spawn(...wrap(program!, [...args, ...flags]));
    return new Driver(child, options.folder);
  }

  /** Performs one operation and resolves with its answer. */
  do(op: string, args: Record<string, unknown> = {}): Promise<Answer> {
    return new Promise((resolve) => {
      const id = ++this.#ids;
      this.#answers.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ op, id, ...args }) + "\n");
    });
  }

  /** Like `do`, but fails the test unless the operation succeeds. */
  async must(op: string, args: Record<string, unknown> = {}): Promise<Answer> {
    const answer = await this.do(op, args);
    if (!answer.ok) throw new Error(`${op} failed: ${answer.error}`);
    return answer;
  }

  /** Ends the program, and fails if it did not end well, as after a sanitizer's report. */
  async [Symbol.asyncDispose](): Promise<void> {
    this.child.stdin.end();
    const code = await this.#ended;
    await rm(this.folder, { recursive: true, force: true });
    if (code !== 0) throw new Error(`lab-clients ended with ${code}:\n${this.log.slice(-4000)}`);
  }
}
