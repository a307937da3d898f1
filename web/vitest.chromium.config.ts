import { defineConfig } from "vitest/config";

// The shipped bundle (dist/) in Debian's Chromium, one browser for the whole run.
export default defineConfig({
  test: {
    environment: "node",
    include: ["chromium/**/*.test.ts"],
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
