import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["lab/**/*.test.ts", "tests/system/**/*.test.ts"],
    // These tests drive real programs, some under Wine or a sanitizer, on a busy machine.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
