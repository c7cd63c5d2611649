// Makes a screenshot of every screen: 400 x 700 in both themes, 360 x 520 with 200 % text, and a
// wide window. They land in app/pages/shots.
//
//   ./dev pages shots
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { closeBrowser, ensureBuilt, faults, open } from "./browser.ts";
import { programFor, reach, SCREENS } from "./screens.ts";

const out = fileURLToPath(new URL("../shots", import.meta.url));
mkdirSync(out, { recursive: true });
ensureBuilt();

const LAYOUTS = [
  { name: "dark", width: 400, height: 700, colorScheme: "dark" as const },
  { name: "light", width: 400, height: 700, colorScheme: "light" as const },
  {
    name: "small-200",
    width: 360,
    height: 520,
    colorScheme: "dark" as const,
    storage: { textSize: 200 },
  },
  { name: "wide", width: 1120, height: 720, colorScheme: "light" as const },
];

const only = process.argv.slice(2);
let failed = false;
for (const screen of SCREENS.filter(
  (s) => only.length === 0 || only.some((o) => s.name.includes(o)),
)) {
  for (const layout of LAYOUTS) {
    const opened = await open({ ...layout, program: programFor(screen) });
    try {
      await reach(opened, screen);
      await opened.page.screenshot({ path: `${out}/${screen.name}-${layout.name}.png` });
      const found = await faults(opened);
      if (found.length) {
        failed = true;
        console.error(`${screen.name} ${layout.name}: ${found.join("; ")}`);
      }
    } catch (error) {
      failed = true;
      console.error(`${screen.name} ${layout.name}: ${String(error)}`);
    } finally {
      await opened.close();
    }
  }
}
await closeBrowser();
console.log(`screenshots in ${out}`);
process.exit(failed ? 1 : 0);
