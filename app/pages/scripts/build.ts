// Builds the pages into app/pages/dist: the generated assets first, then the bundle.
//
//   node --import tsx app/pages/scripts/build.ts
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("..", import.meta.url));
execFileSync("node", ["--import", "tsx", `${root}/scripts/assets.ts`], { stdio: "inherit" });
await build({ configFile: `${root}/vite.config.ts`, logLevel: "warn" });
