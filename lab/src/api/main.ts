/**
 * Runs the account API and its two nodes as a program, for the demo and for a person at the lab:
 *
 *   node --import tsx lab/src/api/main.ts [--host ADDRESS] [--port PORT]
 *     [--node-hosts ADDRESS,ADDRESS] [--verification-key PRIVATE.pem] [--public-key OUT.pem]
 *     [--authority OUT.pem] [--control PORT] [--no-sign-in-codes]
 *
 * It prints every e-mail it sends. The control port, on loopback and in plain HTTP, takes JSON:
 *   GET  /mail?email=...           the codes sent to that address
 *   GET  /keys                     each node's preshared keys by tunnel key, as SHA-256 in hex
 *   POST /misbehave {"service": "api" | "node-1" | "node-2", "kind": ..., "path": "regex", "times": n}
 *   POST /behave                   every service behaves again
 *   POST /expire {"service": ...}  every access token, or every session of a node, runs out
 *   POST /settings {"service": ..., ...}   changes a service's settings
 */
import { createHash } from "node:crypto";
import { readFile, writeFile } from "node:fs/promises";
import { createServer, type IncomingMessage } from "node:http";
import { parseArgs } from "node:util";
import { Node } from "../node/server.ts";
import type { Misbehaviour, Service } from "../node/service.ts";
import { API_NAME, DEMO, Services } from "./services.ts";

const { values } = parseArgs({
  options: {
    host: { type: "string", default: "127.0.0.1" },
    port: { type: "string", default: "0" },
    "node-hosts": { type: "string" },
    "no-sign-in-codes": { type: "boolean", default: false },
    "verification-key": { type: "string" },
    "public-key": { type: "string" },
    authority: { type: "string" },
    control: { type: "string" },
  },
});

const key = values["verification-key"];
const nodeHosts = values["node-hosts"]?.split(",");
const services = await Services.start({
  host: values.host,
  apiPort: Number(values.port),
  ...(nodeHosts?.length === 2 ? { nodeHosts: [nodeHosts[0]!, nodeHosts[1]!] as const } : {}),
  ...(key ? { verificationKey: await readFile(key, "utf8") } : {}),
});
services.api.settings.signInCodes = !values["no-sign-in-codes"];
if (values["public-key"]) await writeFile(values["public-key"], services.verificationPublicKey);
if (values.authority) await writeFile(values.authority, services.authority.cert);
services.api.on("mail", (mail: { email: string; purpose: string; code: string }) => {
  console.log(`mail to ${mail.email} (${mail.purpose}): ${mail.code}`);
});

const byName: Record<string, Service> = {
  api: services.api,
  "node-1": services.nodes[0],
  "node-2": services.nodes[1],
};

async function json(request: IncomingMessage): Promise<Record<string, unknown>> {
  let text = "";
  for await (const chunk of request) text += String(chunk);
  return text ? (JSON.parse(text) as Record<string, unknown>) : {};
}

if (values.control) {
  const control = createServer((request, response) => {
    void (async () => {
      const url = new URL(request.url ?? "/", "http://control");
      const body = await json(request);
      const service = byName[String(body["service"] ?? "api")];
      let answer: unknown = {};
      switch (`${request.method} ${url.pathname}`) {
        case "GET /mail":
          answer = services.api.outbox.filter((m) => m.email === url.searchParams.get("email"));
          break;
        case "GET /keys":
          answer = services.nodes.map((node) =>
            Object.fromEntries(
              [...node.presharedKeys].map(([publicKey, key]) => [
                publicKey,
                createHash("sha256").update(Buffer.from(key, "base64")).digest("hex"),
              ]),
            ),
          );
          break;
        case "POST /misbehave": {
          const { path, times, ...misbehaviour } = body;
          delete misbehaviour["service"];
          service?.misbehave({
            misbehaviour: misbehaviour as unknown as Misbehaviour,
            ...(typeof path === "string" ? { path: new RegExp(path) } : {}),
            ...(typeof times === "number" ? { times } : {}),
          });
          break;
        }
        case "POST /behave":
          for (const each of Object.values(byName)) each.behave();
          break;
        case "POST /expire":
          if (service instanceof Node) service.expireSessions();
          else services.api.expireTokens();
          break;
        case "POST /settings": {
          const target = service as unknown as { settings: Record<string, unknown> };
          delete body["service"];
          Object.assign(target.settings, body);
          answer = target.settings;
          break;
        }
        default:
          response.writeHead(404).end();
          return;
      }
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify(answer));
    })().catch((error: unknown) => response.writeHead(400).end(String(error)));
  });
  control.listen(Number(values.control), "127.0.0.1");
}

console.log(`account API at https://${API_NAME}:${services.apiPort} on ${services.host}`);
console.log(`demo account ${DEMO.email}, password ${DEMO.password}`);
for (const signal of ["SIGINT", "SIGTERM"] as const) {
  process.on(signal, () => void services.close().then(() => process.exit(0)));
}
