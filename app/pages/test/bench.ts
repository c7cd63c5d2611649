// The pages' figures, one "name value" line each:
//   pages.script_kb      size of the script before compression, in kilobytes (at most 200)
//   pages.hidden_frames  animation frames drawn in five seconds while the window is hidden (0)
//   pages.search_ms      the slowest of a typed query's keystrokes over 2,000 servers, to the next frame
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { closeBrowser, distDir, ensureBuilt, open } from "./browser.ts";
import { T } from "./screens.ts";
import { makeServers, Program } from "./service.ts";

ensureBuilt();
const assets = join(distDir, "assets");
const script = readdirSync(assets).find((f) => f.endsWith(".js"))!;
console.log(`pages.script_kb ${Math.round(statSync(join(assets, script)).size / 1000)}`);

// Connected with traffic coming in, then hidden: nothing may draw.
{
  const program = new Program();
  program.signIn(program.addUser("ada@example.com", "correct horse"));
  const opened = await open({ program });
  const { page } = opened;
  await page.getByRole("button", { name: T("home.connect"), exact: true }).click();
  await page.getByText(T("home.connected")).first().waitFor();
  program.setVisible(false);
  await page.waitForFunction(() => document.documentElement.hasAttribute("data-hidden"));
  const before = await page.evaluate(() => (window as unknown as { __frames: number }).__frames);
  await page.waitForTimeout(5000);
  const frames = await page.evaluate(() => {
    const running = document.getAnimations().filter((a) => a.playState === "running").length;
    return (window as unknown as { __frames: number }).__frames + running;
  });
  console.log(`pages.hidden_frames ${frames - before}`);
  await opened.close();
}

// Searching 2,000 servers, one keystroke at a time.
{
  const program = new Program();
  program.servers = makeServers(2000);
  program.signIn(
    program.addUser("ada@example.com", "correct horse", {
      premium: { active: true, source: "stripe", renews: true },
    }),
  );
  const opened = await open({ program });
  const { page } = opened;
  await page.getByRole("button", { name: new RegExp(`^${T("dock.location")}`) }).click();
  await page.locator(".server-row").nth(20).waitFor();
  const search = page.getByRole("searchbox");
  await search.focus();
  let slowest = 0;
  for (const key of "town 1 ar") {
    const ms = await page.evaluate(
      (k) =>
        new Promise<number>((resolve) => {
          const input = document.activeElement as HTMLInputElement;
          const start = performance.now();
          input.value += k;
          input.dispatchEvent(new Event("input", { bubbles: true }));
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
        }),
      key,
    );
    slowest = Math.max(slowest, ms);
  }
  console.log(`pages.search_ms ${Math.round(slowest)}`);
  await opened.close();
}
await closeBrowser();
