/** Buffered reading and paced writing on a socket, for the node's hand-made protocols. */
import type { Socket } from "node:net";

/** Reads a socket in exact amounts, holding the socket back while enough is buffered. */
export class Reader {
  static readonly #HIGH_WATER = 1 << 20;
  #chunks: Buffer[] = [];
  #length = 0;
  #ended = false;
  #error: Error | undefined;
  #wake: (() => void) | undefined;

  constructor(readonly socket: Socket) {
    socket.on("data", (chunk: Buffer) => {
      this.#chunks.push(chunk);
      this.#length += chunk.length;
      if (this.#length >= Reader.#HIGH_WATER) socket.pause();
      this.#notify();
    });
    socket.on("end", () => {
      this.#ended = true;
      this.#notify();
    });
    socket.on("close", () => {
      this.#ended = true;
      this.#notify();
    });
    socket.on("error", (error) => {
      this.#error = error;
      this.#ended = true;
      this.#notify();
    });
  }

  get buffered(): number {
    return this.#length;
  }

  /** Exactly `n` bytes; fails if the stream ends first. */
  async exactly(n: number): Promise<Buffer> {
    while (this.#length < n) {
      if (this.#ended) throw this.#error ?? new Error("the connection ended");
      await this.#more();
    }
    return this.#take(n);
  }

  /** Whatever is buffered, waiting for at least one byte; undefined at the end of the stream. */
  async some(): Promise<Buffer | undefined> {
    while (this.#length === 0) {
      if (this.#ended) return undefined;
      await this.#more();
    }
    return this.#take(this.#length);
  }

  #take(n: number): Buffer {
    const all = this.#chunks.length === 1 ? this.#chunks[0]! : Buffer.concat(this.#chunks);
    const taken = all.subarray(0, n);
    const rest = all.subarray(n);
    this.#chunks = rest.length ? [rest] : [];
    this.#length = rest.length;
    if (this.#length < Reader.#HIGH_WATER && this.socket.isPaused()) this.socket.resume();
    return taken;
  }

  #more(): Promise<void> {
    return new Promise((resolve) => (this.#wake = resolve));
  }

  #notify(): void {
    const wake = this.#wake;
    this.#wake = undefined;
    wake?.();
  }
}

/** Writes and waits while the socket's buffer is full, so that a slow reader slows the writer. */
export async function send(socket: Socket, data: Buffer): Promise<void> {
  if (socket.destroyed) throw new Error("the connection is gone");
  if (socket.write(data)) return;
  await new Promise<void>((resolve, reject) => {
    const done = () => {
      socket.off("drain", done);
      socket.off("close", gone);
      resolve();
    };
    const gone = () => {
      socket.off("drain", done);
      reject(new Error("the connection is gone"));
    };
    socket.on("drain", done);
    socket.on("close", gone);
  });
}
