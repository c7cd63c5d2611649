/**
 * What the lab's HTTPS services share: a server that records what it is sent and can be told to
 * misbehave in the ways a real network or a broken server does.
 */
import { EventEmitter, once } from "node:events";
import type { IncomingMessage, ServerResponse } from "node:http";
import { createSecureServer, type Http2ServerRequest, type Http2ServerResponse } from "node:http2";
import { createServer } from "node:https";
import type { Server } from "node:tls";
import type { AddressInfo, Socket } from "node:net";
import type { KeyAndCertificate } from "./certificates.ts";

/** A request as the service received it. */
export interface Received {
  method: string;
  /** Without the query. */
  path: string;
  query: URLSearchParams;
  /** Names in lower case. */
  headers: Record<string, string>;
  /** Parsed JSON, or undefined when there was no body. */
  body: unknown;
  rawBody: string;
  /** "1.1" or "2.0". */
  version: string;
}

/** How to misbehave, for the requests that a fault's `path` matches. */
export type Misbehaviour =
  /** Never answer, until the connection goes. */
  | { kind: "stall" }
  /** Answer as usual, but only once `release` is called. */
  | { kind: "hold" }
  /** A 200 that holds no JSON. */
  | { kind: "rubbish" }
  /** Half of the promised body, then the connection closes. */
  | { kind: "cut" }
  /** A body that never ends (it stops at 64 MiB, or when the client leaves). */
  | { kind: "endless" }
  /** Close the connection without a word. */
  | { kind: "refuse" }
  /** Answer with this status and JSON body. */
  | { kind: "answer"; status: number; body: unknown };

export interface Fault {
  misbehaviour: Misbehaviour;
  /** Which requests: all when absent. */
  path?: RegExp;
  method?: string;
  /** How many requests it affects; all when absent. */
  times?: number;
}

export class HttpError extends Error {
  constructor(
    readonly status: number,
    readonly body: unknown,
  ) {
    super(`HTTP ${status}`);
  }
}

type Request = IncomingMessage | Http2ServerRequest;
type Response = ServerResponse | Http2ServerResponse;

const MAX_BODY = 1 << 16;
const ENDLESS_LIMIT = 64 << 20;

export abstract class Service extends EventEmitter {
  /** Every request, in the order of arrival. */
  readonly received: Received[] = [];
  /** Breaches of the protocol by the client, which a test expects to stay empty. */
  readonly complaints: string[] = [];
  /** The host and port that requests must name, once known. */
  authority = "";
  readonly #server: Server;
  readonly #sockets = new Set<Socket>();
  #faults: Fault[] = [];
  #held: (() => void)[] = [];

  /** With `http2`, it also speaks HTTP/2 to a client that offers it. */
  protected constructor(identity: KeyAndCertificate, http2 = false) {
    super();
    const settings = { ...identity, minVersion: "TLSv1.2" } as const;
    const serve = (request: Request, response: Response) => void this.#serve(request, response);
    this.#server = http2
      ? createSecureServer({ ...settings, allowHTTP1: true }, serve)
      : createServer(settings, serve);
    this.#server.on("connection", (socket: Socket) => {
      this.#sockets.add(socket);
      socket.on("close", () => this.#sockets.delete(socket));
    });
    // A client that refuses the certificate hangs up mid-handshake; that is no fault of the lab.
    this.#server.on("tlsClientError", () => {});
  }

  async listen(port = 0, host = "127.0.0.1"): Promise<number> {
    this.#server.listen(port, host);
    await once(this.#server, "listening");
    return (this.#server.address() as AddressInfo).port;
  }

  async close(): Promise<void> {
    this.release();
    const closed = new Promise((resolve) => this.#server.close(resolve));
    for (const socket of this.#sockets) socket.destroy();
    await closed;
  }

  /** Serves with another certificate from now on, as after a restart: open connections end. */
  useIdentity(identity: KeyAndCertificate): void {
    this.#server.setSecureContext({ ...identity, minVersion: "TLSv1.2" });
    for (const socket of this.#sockets) socket.destroy();
  }

  misbehave(fault: Fault): void {
    this.#faults.push({ ...fault });
  }

  /** Drops every fault and answers every held request. */
  behave(): void {
    this.#faults = [];
    this.release();
  }

  release(): void {
    const held = this.#held;
    this.#held = [];
    for (const answer of held) answer();
  }

  /** Resolves with the next request that `matches`. */
  async next(matches: (request: Received) => boolean = () => true): Promise<Received> {
    return new Promise((resolve) => {
      const listener = (request: Received) => {
        if (!matches(request)) return;
        this.off("request", listener);
        resolve(request);
      };
      this.on("request", listener);
    });
  }

  complain(text: string): void {
    this.complaints.push(text);
  }

  /** Answers one request: the JSON body of a 2xx, or throws an HttpError. */
  protected abstract handle(request: Received): unknown;
  protected abstract successStatus(request: Received): number;

  async #serve(request: Request, response: Response): Promise<void> {
    let raw = "";
    try {
      raw = await readBody(request);
    } catch {
      response.destroy();
      return;
    }
    const url = new URL(request.url ?? "/", "https://lab");
    const headers: Record<string, string> = {};
    for (const [name, value] of Object.entries(request.headers)) {
      headers[name] = Array.isArray(value) ? value.join(", ") : (value ?? "");
    }
    let body: unknown;
    if (raw !== "") {
      try {
        body = JSON.parse(raw);
      } catch {
        body = undefined;
        this.complain(`${request.method} ${url.pathname}: the body is not JSON`);
      }
    }
    const received: Received = {
      method: request.method ?? "",
      path: url.pathname,
      query: url.searchParams,
      headers,
      body,
      rawBody: raw,
      version: request.httpVersion,
    };
    this.received.push(received);
    this.emit("request", received);
    const named = headers[":authority"] ?? headers["host"];
    if (this.authority && named !== this.authority) {
      this.complain(`${received.method} ${received.path}: for ${named}, not ${this.authority}`);
    }

    const fault = this.#faultFor(received);
    if (fault) {
      await this.#misbehave(fault, received, response);
      return;
    }
    this.#answer(received, response);
  }

  #answer(received: Received, response: Response): void {
    let status: number;
    let answer: unknown;
    try {
      answer = this.handle(received);
      status = this.successStatus(received);
    } catch (error) {
      if (!(error instanceof HttpError)) {
        this.complain(`${received.method} ${received.path}: the lab failed: ${String(error)}`);
        error = new HttpError(500, { message: "the lab failed" });
      }
      status = (error as HttpError).status;
      answer = (error as HttpError).body;
    }
    send(response, status, answer);
  }

  #faultFor(request: Received): Misbehaviour | undefined {
    const fault = this.#faults.find(
      (f) =>
        (f.path === undefined || f.path.test(request.path)) &&
        (f.method === undefined || f.method === request.method),
    );
    if (!fault) return undefined;
    if (fault.times !== undefined && --fault.times <= 0) {
      this.#faults = this.#faults.filter((f) => f !== fault);
    }
    return fault.misbehaviour;
  }

  async #misbehave(
    misbehaviour: Misbehaviour,
    received: Received,
    response: Response,
  ): Promise<void> {
    switch (misbehaviour.kind) {
      case "stall":
        return;
      case "hold":
        this.#held.push(() => this.#answer(received, response));
        return;
      case "rubbish":
        response.writeHead(200, { "content-type": "text/html" });
        response.end("<html><body>Please sign in to the hotel's network</body></html>");
        return;
      case "cut":
        response.writeHead(200, { "content-type": "application/json", "content-length": "400" });
        (response as ServerResponse).write('{"success":true,"data":{"padding":"' + "x".repeat(100));
        setImmediate(() => abort(response));
        return;
      case "endless":
        await endless(response);
        return;
      case "refuse":
        abort(response);
        return;
      case "answer":
        send(response, misbehaviour.status, misbehaviour.body);
        return;
    }
  }
}

function send(response: Response, status: number, body: unknown): void {
  if (response.destroyed) return;
  const text = JSON.stringify(body ?? null);
  response.writeHead(status, {
    "content-type": "application/json",
    "content-length": Buffer.byteLength(text),
  });
  response.end(text);
}

async function readBody(request: Request): Promise<string> {
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of request) {
    size += (chunk as Buffer).length;
    if (size > MAX_BODY) throw new Error("the body is too long");
    chunks.push(chunk as Buffer);
  }
  return Buffer.concat(chunks).toString("utf8");
}

async function endless(response: Response): Promise<void> {
  response.writeHead(200, { "content-type": "application/json" });
  const chunk = Buffer.from('{"success":true,"data":"' + "x".repeat((1 << 16) - 25));
  let gone = false;
  const closed = once(response, "close").then(() => (gone = true));
  for (let sent = 0; !gone && sent < ENDLESS_LIMIT; sent += chunk.length) {
    if (!(response as ServerResponse).write(chunk)) {
      await Promise.race([new Promise((resolve) => response.once("drain", resolve)), closed]);
    }
  }
  abort(response);
}

/** Ends the answer there, as a connection that breaks does. */
function abort(response: Response): void {
  if ("stream" in response) {
    response.stream.destroy();
  } else {
    response.destroy();
  }
}
