/** A page that answers every request with the address it came from, as plain text. */
import { once } from "node:events";
import { createServer } from "node:http";

export const WHOAMI_NAME = "whoami.example";

/** Serves on port 80 of `address`; resolves with a function that stops it. */
export async function serveWhoami(address: string): Promise<() => Promise<void>> {
  const server = createServer((request, response) => {
    const from = (request.socket.remoteAddress ?? "").replace(/^::ffff:/, "");
    response.writeHead(200, { "content-type": "text/plain", "cache-control": "no-store" });
    response.end(`${from}\n`);
  });
  server.listen(80, address);
  await once(server, "listening");
  return () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    });
}
