/**
 * Runs one command on the lab's client host while the service runs there, then takes everything
 * down again, also after an interrupt. The command's exit status is this program's.
 *
 *   node --import tsx lab/src/run.ts CMD [ARG...]
 *
 * The command finds the service's pipe through ProgramData, as any client on the host does.
 */
import { spawn } from "node:child_process";
import { once } from "node:events";
import { Lab } from "./lab.ts";
import { LabService } from "./service.ts";

const [program, ...args] = process.argv.slice(2);
if (!program) {
  console.error("usage: run.ts CMD [ARG...]");
  process.exit(2);
}

let stopping = false;
let lab: Lab | undefined;
let service: LabService | undefined;
let status = 1;
const command = { kill: (_signal: NodeJS.Signals) => {} };

async function takeDown(): Promise<void> {
  await service?.close().catch((error: unknown) => console.error(String(error)));
  await lab?.close();
}

for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"] as const) {
  process.on(signal, () => {
    if (stopping) return;
    stopping = true;
    // The lab comes down once the command, or the start that is under way, has ended.
    command.kill(signal);
    status = 130;
  });
}

try {
  lab = await Lab.start();
  if (!stopping) service = await LabService.start(lab);
  if (service && !stopping) {
    console.error(`lab: the service is up; its pipe is ${service.socket}`);
    const [enter, entered] = lab.network.client.command(program, args);
    const child = spawn(enter, entered, {
      stdio: "inherit",
      env: { ...process.env, ...service.env },
    });
    command.kill = (signal) => child.kill(signal);
    const [code, signal] = (await once(child, "close")) as [number | null, string | null];
    if (!stopping) status = code ?? (signal ? 128 : 1);
  }
} catch (error) {
  console.error(`lab: ${error instanceof Error ? error.message : String(error)}`);
} finally {
  await takeDown();
}
process.exit(status);
