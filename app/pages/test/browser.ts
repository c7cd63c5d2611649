// Runs the built pages in headless Chromium, served with the program's content security policy,
// with a Program standing in for the desktop program on the other side of the nine commands.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer, type Server as HttpServer } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { Program, WireError } from "./service.ts";

const pagesDir = fileURLToPath(new URL("..", import.meta.url));
export const distDir = join(pagesDir, "dist");

export const POLICY = [
  "base-uri 'none'",
  "connect-src ipc: http://ipc.localhost",
  "default-src 'none'",
  "font-src 'self'",
  "form-action 'none'",
  "frame-ancestors 'none'",
  "img-src 'self'",
  "object-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
].join("; ");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".webp": "image/webp",
  ".woff2": "font/woff2",
};

// Builds the pages unless a build is already there (the test area builds them first).
export function ensureBuilt(): void {
  try {
    readFileSync(join(distDir, "index.html"));
  } catch {
    execFileSync("node", ["--import", "tsx", join(pagesDir, "scripts/build.ts")], {
      stdio: "inherit",
    });
  }
}

function serve(): Promise<HttpServer> {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
    const file = join(distDir, path === "/" ? "index.html" : path);
    if (!file.startsWith(distDir)) return void response.writeHead(403).end();
    try {
      const body = readFileSync(file);
      response.writeHead(200, {
        "content-type": TYPES[extname(file)] ?? "application/octet-stream",
        "content-security-policy": POLICY,
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const INIT = `
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
  window.__frames = 0;
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (run) => raf((t) => { window.__frames++; run(t); });
  const channels = new Map();
  let next = 1;
  // Each load of the page asks the test's side for its messages, so that none can reach a page
  // that is going away.
  const load = Math.random().toString(36).slice(2);
  // The binding to the test's side may arrive a moment after the first script runs.
  const ready = () => new Promise((resolve) => {
    const look = () => (typeof window.__program === "function" ? resolve() : setTimeout(look, 5));
    look();
  });
  window.__ipc = {
    invoke: (command, args) =>
      ready().then(() => window.__program(command, JSON.stringify(args ?? {}))).then((text) => {
        const answer = JSON.parse(text);
        if ("error" in answer) throw answer.error;
        return answer.ok;
      }),
    channel(handler) {
      const id = next++;
      channels.set(id, handler);
      return { __channel: id, load };
    },
  };
  (async () => {
    await ready();
    for (;;) {
      const batch = JSON.parse(await window.__program("__next", JSON.stringify({ load }))).ok;
      for (const [id, message] of batch) channels.get(id)?.(message);
    }
  })();
`;

// One Chromium for all pages, started with a fresh profile of its own; each page gets a context
// of its own, so that storage and clocks never leak from one test into another.
let shared: Promise<Browser> | null = null;

export function browser(): Promise<Browser> {
  const executablePath = execFileSync("sh", ["-c", "command -v chromium"], {
    encoding: "utf8",
  }).trim();
  shared ??= chromium.launch({
    executablePath,
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return shared;
}

export async function closeBrowser(): Promise<void> {
  const running = shared;
  shared = null;
  await (await running)?.close();
}

export interface Opened {
  page: Page;
  program: Program;
  errors: string[];
  url: string;
  close(): Promise<void>;
}

export interface Options {
  program?: Program;
  width?: number;
  height?: number;
  colorScheme?: "dark" | "light";
  storage?: Record<string, unknown>;
  reducedMotion?: boolean;
  // Runs before the pages load, as installing a fake clock must.
  beforeLoad?: (page: Page) => Promise<void>;
}

// Opens the pages on an origin of their own, so that each run starts with empty storage.
export async function open(options: Options = {}): Promise<Opened> {
  const context = await (
    await browser()
  ).newContext({ viewport: { width: options.width ?? 400, height: options.height ?? 700 } });
  const server = await serve();
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  const program = options.program ?? new Program();
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  await page.setViewportSize({ width: options.width ?? 400, height: options.height ?? 700 });
  await page.emulateMedia({
    colorScheme: options.colorScheme ?? "dark",
    reducedMotion: options.reducedMotion ? "reduce" : "no-preference",
  });
  const errors: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") errors.push(m.text());
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  // The messages for the page load that subscribed last, and that load's waiting request.
  let channel = { id: 0, load: "" };
  let queue: [number, unknown][] = [];
  const waiting = new Set<() => void>();
  const wake = () => {
    for (const resolve of waiting) resolve();
    waiting.clear();
  };
  program.transport = (message) => {
    if (!channel.id) return;
    queue.push([channel.id, message]);
    wake();
  };
  const nextBatch = async (load: string) => {
    while (load !== channel.load || queue.length === 0) {
      await new Promise<void>((resolve) => waiting.add(resolve));
    }
    return queue.splice(0);
  };
  await page.exposeFunction("__program", async (command: string, argsText: string) => {
    const args = JSON.parse(argsText) as Record<string, unknown>;
    if (command === "__next") return JSON.stringify({ ok: await nextBatch(String(args.load)) });
    if (command === "subscribe") {
      const ref = args.channel as { __channel: number; load: string };
      channel = { id: ref.__channel, load: ref.load };
      queue = [];
    }
    try {
      return JSON.stringify({ ok: (await program.command(command, args)) ?? null });
    } catch (error) {
      return JSON.stringify({ error: error instanceof WireError ? error.toJSON() : String(error) });
    }
  });
  await page.addInitScript(INIT);
  if (options.storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem("seeded")) return;
      sessionStorage.setItem("seeded", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, JSON.stringify(v));
    }, options.storage);
  }
  await options.beforeLoad?.(page);
  await page.goto(url);
  return {
    page,
    program,
    errors,
    url,
    async close() {
      program.stopTraffic();
      await context.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Policy violations that the page saw, and what it logged as errors.
export async function faults(opened: Opened): Promise<string[]> {
  const violations = await opened.page.evaluate(
    () => (window as unknown as { __violations: string[] }).__violations,
  );
  return [...violations.map((v) => `policy: ${v}`), ...opened.errors];
}
