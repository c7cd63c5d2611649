/**
 * The far side of the lab as one program, run on its far host: the account API and its two nodes,
 * a name server and the page that tells a visitor their address.
 *
 *   node --import tsx lab/src/far.ts --verification-key PRIVATE.pem --public-key OUT.pem
 *     --authority OUT.pem
 *
 * It reports on standard output, one JSON object a line: each node's tunnel key once, each grant
 * and revocation of a node, each e-mail the API sends, and finally `{"event":"ready"}`. On standard
 * input it takes `expire N`, which ends every session of node N (0 or 1); `misbehave JSON`, whose
 * object names a `service` ("api", "node-1" or "node-2"), a `kind` of misbehaviour, a `path` (a
 * regular expression) and perhaps a `method` and the count of requests it is for, `times`, and
 * which reports `{"event":"met","service":...}` once a request so met arrives; `node N JSON`, `route ID N` and `end-sessions`, each reported as
 * `{"event":"applied"}` once done (see Lab); `vless N KIND`, which has node N's VLESS port misbehave (`vless N` alone ends it);
 * and `behave`, after which every service behaves again. Each node also serves VLESS with REALITY
 * on TCP port 443 of its address, and reports what its clients must not send as "vless-complaint".
 */
import { readFile, writeFile } from "node:fs/promises";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { API_NAME, Services } from "./api/services.ts";
import { serveNames, type Names } from "./names.ts";
import { addresses } from "./network.ts";
import type { Misbehaviour, Received, Service } from "./node/service.ts";
import type { VLESSMisbehaviour } from "./vless/node.ts";
import { NODE_NETWORKS, tunnelPorts, type FarEvent, type Grant } from "./nodes.ts";
import { serveWhoami, WHOAMI_NAME } from "./whoami.ts";
import { PROBE_NAMES, serveEcho, serveSite, SITE_NAME, startVLESS } from "./vless/lab.ts";

function report(event: FarEvent): void {
  process.stdout.write(`${JSON.stringify(event)}\n`);
}

const { values } = parseArgs({
  options: {
    "verification-key": { type: "string" },
    "public-key": { type: "string" },
    authority: { type: "string" },
  },
});

const key = values["verification-key"];
const services = await Services.start({
  host: addresses.api.v4,
  apiPort: 443,
  nodeHosts: [addresses.node.v4, addresses.secondNode.v4],
  ...(key ? { verificationKey: await readFile(key, "utf8") } : {}),
});
if (values["public-key"]) await writeFile(values["public-key"], services.verificationPublicKey);
if (values.authority) await writeFile(values.authority, services.authority.cert);
services.api.on("mail", (mail: { email: string; purpose: string; code: string }) => {
  report({ event: "mail", email: mail.email, purpose: mail.purpose, code: mail.code });
});

const nodeHosts = [addresses.node, addresses.secondNode];
for (const [index, node] of services.nodes.entries()) {
  const host = nodeHosts[index]!.v4;
  const ports = tunnelPorts(index);
  const network = NODE_NETWORKS[index]!;
  Object.assign(node.settings, {
    address: `${network.v4}, ${network.v6}`,
    dns: [addresses.dns.v4, addresses.dns.v6],
    endpoint: `${host}:${ports.plain}`,
    shapedEndpoint: `${host}:${ports.shaped}`,
  });
  node.on("grant", (grant: Grant) => report({ event: "grant", node: index, ...grant }));
  node.on("revoke", (publicKey: string) => report({ event: "revoke", node: index, publicKey }));
  node.on("vless-login", () => report({ event: "vless-login", node: index }));
  report({ event: "node", node: index, privateKey: node.privateKey.toString("hex"), host });
}

const names: Names = {
  [API_NAME]: addresses.api,
  "node-1.lab.example": addresses.node,
  "node-2.lab.example": addresses.secondNode,
  [WHOAMI_NAME]: addresses.web,
  [SITE_NAME]: addresses.web,
  ...Object.fromEntries(PROBE_NAMES.map((name) => [name, addresses.web])),
};
const vless = await startVLESS(services.nodes, nodeHosts, {
  site: { host: addresses.web.v4, port: 443 },
  dns: { host: addresses.dns.v4, port: 53 },
  complain: (node, text) => report({ event: "vless-complaint", node, text }),
  direct: (node, direction) => report({ event: "vless-direct", node, direction }),
});
const closers = [
  ...(await Promise.all([addresses.dns.v4, addresses.dns.v6].map((at) => serveNames(names, at)))),
  ...(await Promise.all([addresses.web.v4, addresses.web.v6].map((at) => serveWhoami(at)))),
  await serveSite(addresses.web.v4, await services.authority.issue({ names: [SITE_NAME] })),
  await serveEcho(addresses.web.v4),
  ...vless.map((node) => () => node.close()),
];

const byName: Record<string, Service> = {
  api: services.api,
  "node-1": services.nodes[0],
  "node-2": services.nodes[1],
};

interface MisbehaveCommand {
  service: string;
  path: string;
  method?: string;
  times?: number;
  [misbehaviour: string]: unknown;
}

function misbehave(text: string): void {
  const command = JSON.parse(text) as MisbehaveCommand;
  const { service: name, path: pattern, method, times, ...misbehaviour } = command;
  const service = byName[name];
  if (!service) return;
  const path = new RegExp(pattern);
  const fault = {
    misbehaviour: misbehaviour as unknown as Misbehaviour,
    path,
    ...(method === undefined ? {} : { method }),
    ...(times === undefined ? {} : { times }),
  };
  service.misbehave(fault);
  const matches = (request: Received) =>
    path.test(request.path) && (method === undefined || request.method === method);
  const met = service.next(matches);
  void met.then(() => report({ event: "met", service: name }));
}

createInterface({ input: process.stdin }).on("line", (line) => {
  const [command, rest = ""] = line.trim().split(/ (.*)/s);
  if (command === "expire" && /^[01]$/.test(rest)) services.nodes[Number(rest)]!.expireSessions();
  if (command === "misbehave") misbehave(rest);
  if (command === "node") {
    // `node N JSON` changes what node N puts in its next answers.
    const [index = "", changes = "{}"] = rest.split(/ (.*)/s);
    Object.assign(services.nodes[Number(index)]!.settings, JSON.parse(changes));
    report({ event: "applied" });
  }
  if (command === "route") {
    // `route ID N` has the server ID handed out on node N from now on.
    const [id, index = ""] = rest.split(" ");
    const server = services.api.servers.find((entry) => entry.id === id);
    const node = services.nodeAddresses[Number(index)];
    if (server && node) server.node = node;
    report({ event: "applied" });
  }
  if (command === "end-sessions") {
    services.api.endSessions();
    report({ event: "applied" });
  }
  if (command === "vless") {
    const [index = "", kind] = rest.split(" ");
    const node = vless[Number(index)];
    if (node) node.misbehaviour = kind ? ({ kind } as VLESSMisbehaviour) : undefined;
  }
  if (command === "behave") {
    for (const service of Object.values(byName)) service.behave();
    for (const node of vless) node.misbehaviour = undefined;
  }
});

for (const signal of ["SIGINT", "SIGTERM"] as const) {
  process.on(signal, () => {
    void Promise.all([services.close(), ...closers.map((close) => close())]).then(() =>
      process.exit(0),
    );
  });
}
report({ event: "ready" });
