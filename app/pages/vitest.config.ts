import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig({
  resolve: { alias: { "@texts": here("../texts/en.json"), "@geo": here("generated/geo.ts") } },
  define: { __VERSION__: JSON.stringify("0.1.8 (test)") },
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    root: here("."),
    include: ["test/**/*.test.ts"],
    // The browser tests build the pages once and share one Chromium.
    testTimeout: 90_000,
    maxConcurrency: 3,
    hookTimeout: 120_000,
  },
});
