import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// The program's version and the commit it was built from, as the settings screen shows them.
function buildVersion(): string {
  let commit = "000000000";
  try {
    commit = execFileSync("git", ["rev-parse", "--short=9", "HEAD"], { encoding: "utf8" }).trim();
  } catch {
    // A build outside a checkout names no commit.
  }
  return `0.1.8 (${commit})`;
}

export default defineConfig({
  root: here("."),
  base: "/",
  publicDir: here("generated/public"),
  resolve: {
    // The text table is the program's own: the pages read the same file at build time.
    alias: { "@texts": here("../texts/en.json"), "@geo": here("generated/geo.ts") },
  },
  define: { __VERSION__: JSON.stringify(buildVersion()) },
  esbuild: { jsx: "automatic", jsxImportSource: "preact", legalComments: "none" },
  build: {
    outDir: here("dist"),
    emptyOutDir: true,
    target: "es2022",
    // Everything is a file of its own: the content security policy allows no data: addresses.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
});
