import { spawn, type ChildProcess, type ChildProcessWithoutNullStreams } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, readFile, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

/** The Linux layer changes only networks whose loopback interface carries this alias. */
const LAB_MARK = "brindlex-lab";

/**
 * Keeps a host's namespaces alive until its standard input ends, then ends every program in them.
 * The namespaces have no name and the input is a pipe from this process, so the host goes away
 * however this process ends, SIGKILL included.
 */
const KEEPER = `
  trap 'rm -rf "$1"' EXIT
  mount --bind "$1/resolv.conf" /etc/resolv.conf || exit
  echo 0 | tee /proc/sys/net/ipv6/conf/{all,default}/accept_{dad,ra} > /dev/null || exit
  ip link set lo up alias ${LAB_MARK} || exit
  echo ready
  read -r
  while :; do
    found=
    for process in /proc/[0-9]*; do
      if [[ $process != /proc/$$ && $process/ns/net -ef /proc/$$/ns/net ]]; then
        kill -KILL "\${process#/proc/}" 2> /dev/null && found=yes
      fi
    done
    [[ $found ]] || break
  done`;

export interface ProgramOptions {
  /** Added to this process's environment. */
  env?: Record<string, string | undefined>;
  cwd?: string;
}

export interface RunOptions extends ProgramOptions {
  input?: string | Uint8Array;
}

export interface Outcome {
  code: number | null;
  signal: NodeJS.Signals | null;
  stdout: string;
  stderr: string;
}

/** A program running on a host, with everything it has printed so far. */
export class Program {
  stdout = "";
  stderr = "";
  /** Settles once the program has ended and its output has been read. */
  readonly ended: Promise<Outcome>;
  #unread = 0;
  #over = false;

  constructor(
    readonly name: string,
    readonly child: ChildProcessWithoutNullStreams,
  ) {
    child.stdout.setEncoding("utf8").on("data", (text: string) => (this.stdout += text));
    child.stderr.setEncoding("utf8").on("data", (text: string) => (this.stderr += text));
    // A program may end without reading its input; `ended` tells how it went.
    child.stdin.on("error", () => {});
    this.ended = once(child, "close").then(([code, signal]) => {
      this.#over = true;
      return { code, signal, stdout: this.stdout, stderr: this.stderr };
    });
  }

  /** Waits until either output matches; fails if the program ends first. */
  waitFor(pattern: RegExp): Promise<RegExpMatchArray> {
    return this.#until(
      `${pattern}`,
      undefined,
      () => this.stdout.match(pattern) ?? this.stderr.match(pattern),
    );
  }

  /**
   * The next line of standard output that this method has not returned yet. With `within`, fails
   * after that many milliseconds without one, and the line that comes later is left for the next
   * call.
   */
  readLine(within?: number): Promise<string> {
    return this.#until("a line", within, () => {
      const end = this.stdout.indexOf("\n", this.#unread);
      if (end < 0) return null;
      const line = this.stdout.slice(this.#unread, end);
      this.#unread = end + 1;
      return line;
    });
  }

  /** Writes a line to the program and returns the line it answers. */
  ask(line: string): Promise<string> {
    this.child.stdin.write(`${line}\n`);
    return this.readLine();
  }

  /** Signals the program and waits for its end. */
  stop(signal: NodeJS.Signals = "SIGTERM"): Promise<Outcome> {
    this.child.kill(signal);
    return this.ended;
  }

  #until<T>(what: string, within: number | undefined, look: () => T | null): Promise<T> {
    const { child } = this;
    return new Promise((resolve, reject) => {
      let settled = false;
      const settle = () => {
        settled = true;
        clearTimeout(timer);
        child.stdout.off("data", check);
        child.stderr.off("data", check);
      };
      const check = () => {
        if (settled) return;
        const found = look();
        if (found === null && !this.#over) return;
        settle();
        if (found !== null) resolve(found);
        else reject(new Error(`${this.name} ended without printing ${what}:\n${this.stderr}`));
      };
      const timer =
        within === undefined
          ? undefined
          : setTimeout(() => {
              if (settled) return;
              settle();
              reject(new Error(`${this.name} printed no ${what} within ${within} ms`));
            }, within);
      child.stdout.on("data", check);
      child.stderr.on("data", check);
      void this.ended.then(() => settled || check());
      check();
    });
  }
}

/** A machine of the lab: a network namespace with its own /etc/resolv.conf. */
export class Host {
  readonly #keeper: ChildProcess;
  readonly #gone: Promise<unknown>;

  private constructor(
    readonly name: string,
    /** A scratch folder that is removed with the host. */
    readonly folder: string,
    keeper: ChildProcess,
  ) {
    this.#keeper = keeper;
    this.#gone = once(keeper, "close");
  }

  /** Makes a host with nothing but a loopback interface. */
  static async create(name: string): Promise<Host> {
    if (process.getuid?.() !== 0) throw new Error("the lab needs root to make network namespaces");

    const folder = await mkdtemp(join(tmpdir(), `brindlex-${name}-`));
    await writeFile(join(folder, "resolv.conf"), "");

    // Detached, so that the terminal's interrupt does not reach it before it has cleaned up.
    const keeper = spawn("unshare", ["--net", "--mount", "bash", "-c", KEEPER, name, folder], {
      detached: true,
    });
    const host = new Host(name, folder, keeper);
    await new Program(`the host ${name}`, keeper).waitFor(/^ready$/m);
    return host;
  }

  /** A process in the host's namespaces, as `ip link set ... netns` and `nsenter` take it. */
  get pid(): number {
    return this.#keeper.pid!;
  }

  /**
   * The command line that runs a program on this host, for callers that spawn it themselves. The
   * program keeps the process id, so signals reach it directly.
   */
  command(program: string, args: string[] = [], cwd = process.cwd()): [string, string[]] {
    const enter = ["--target", `${this.pid}`, "--net", "--mount"];
    return ["nsenter", [...enter, "env", "--chdir", cwd, program, ...args]];
  }

  /** Starts a program. It is ended with the host at the latest. */
  spawn(program: string, args: string[] = [], options: ProgramOptions = {}): Program {
    const env = { ...process.env, ...options.env };
    return new Program(program, spawn(...this.command(program, args, options.cwd), { env }));
  }

  /** Starts a TypeScript program. */
  spawnScript(file: string, args: string[] = [], options: ProgramOptions = {}): Program {
    return this.spawn(process.execPath, ["--import", "tsx", file, ...args], options);
  }

  /** Runs a program to its end, whatever its exit code. */
  attempt(program: string, args: string[] = [], options: RunOptions = {}): Promise<Outcome> {
    const running = this.spawn(program, args, options);
    running.child.stdin.end(options.input);
    return running.ended;
  }

  /** Runs a program that must succeed and returns its standard output. */
  async run(program: string, args: string[] = [], options: RunOptions = {}): Promise<string> {
    const { code, signal, stdout, stderr } = await this.attempt(program, args, options);
    if (code !== 0) {
      const line = [program, ...args].join(" ");
      throw new Error(`${this.name}: ${line} ended with ${code ?? signal}:\n${stderr}`);
    }
    return stdout;
  }

  /** Runs a shell script that must succeed. */
  sh(script: string): Promise<string> {
    return this.run("bash", ["-euc", script]);
  }

  /** Runs `ip` commands in order, such as "route add default via 192.168.50.1". */
  ip(...commands: string[]): Promise<string> {
    return this.run("ip", ["-batch", "-"], { input: `${commands.join("\n")}\n` });
  }

  /** Replaces the host's /etc/resolv.conf. */
  async setNameServers(...servers: string[]): Promise<void> {
    const lines = [...servers.map((server) => `nameserver ${server}`), "options timeout:1"];
    await writeFile(join(this.folder, "resolv.conf"), `${lines.join("\n")}\n`);
  }

  /** The servers that the host's programs ask, in order. */
  async nameServers(): Promise<string[]> {
    const text = await readFile(join(this.folder, "resolv.conf"), "utf8");
    return [...text.matchAll(/^nameserver (\S+)/gm)].map((match) => match[1]!);
  }

  /** Ends the host's programs and removes it. */
  async close(): Promise<void> {
    this.#keeper.stdin!.end();
    await this.#gone;
  }
}
