/// <reference types="vitest/config" />
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

const src = fileURLToPath(new URL("./src", import.meta.url));

// The page is embedded by the shell and served by the engine from this folder; the names follow the
// layout the shell's asset table expects (static/js, static/css, asset-manifest.json).
export default defineConfig({
  plugins: [react()],
  envPrefix: "REACT_APP_",
  resolve: { alias: { "@": src } },
  server: { host: "127.0.0.1", port: 3000, strictPort: true },
  build: {
    outDir: process.env.KELVO_PAGE_OUT_DIR || "consumer-build",
    emptyOutDir: true,
    manifest: "asset-manifest.json",
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        entryFileNames: "static/js/main.[hash].js",
        chunkFileNames: "static/js/[name].[hash].chunk.js",
        assetFileNames: (info) =>
          (info.names ?? []).some((name) => name.endsWith(".css"))
            ? "static/css/main.[hash].css"
            : "static/media/[name].[hash][extname]",
      },
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "jsdom",
          include: ["tests/unit/**/*.test.{ts,tsx}"],
          // screen tests wait on rendering, which a loaded machine can stretch well past the 5 s default
          testTimeout: 20_000,
          setupFiles: ["tests/unit/setup.ts"],
          // A complete sign-in configuration; the library itself is replaced by tests/unit/fakeFirebase.ts.
          env: {
            REACT_APP_FIREBASE_API_KEY: "unit-key",
            REACT_APP_FIREBASE_AUTH_DOMAIN: "unit.example.test",
            REACT_APP_FIREBASE_PROJECT_ID: "unit-project",
            REACT_APP_FIREBASE_APP_ID: "unit-app",
          },
        },
      },
      {
        extends: true,
        test: {
          name: "browser",
          environment: "node",
          include: ["tests/browser/**/*.test.ts"],
          globalSetup: ["tests/browser/global-setup.ts"],
          // one browser and one engine at a time: the files run one after another
          pool: "threads",
          poolOptions: { threads: { singleThread: true } },
          testTimeout: 90_000,
          hookTimeout: 120_000,
          // a page's answer waits on the engine and Chromium, which a loaded machine (the end-to-end run beside
          // these, scripts/test) can stretch past the 1 s default of expect.poll
          expect: { poll: { timeout: 15_000 } },
        },
      },
      {
        // the newcomer's whole run (scripts/e2e): one file whose steps build on each other, in order
        extends: true,
        test: {
          name: "e2e",
          environment: "node",
          include: ["e2e/**/*.e2e.ts"],
          pool: "threads",
          poolOptions: { threads: { singleThread: true } },
          testTimeout: 240_000,
          hookTimeout: 240_000,
        },
      },
      {
        // benchmarks, run by hand only: `npx vitest run --project bench`
        extends: true,
        test: {
          name: "bench",
          environment: "node",
          include: ["bench/**/*.bench.ts"],
          globalSetup: ["tests/browser/global-setup.ts"],
          hookTimeout: 120_000,
        },
      },
    ],
  },
});
