import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";
import { project_version } from "./project_version.mjs";

// Solid's browser build: the server build renders once and never updates.
export default defineConfig({
  plugins: [solid()],
  define: { __VAULTMERE_VERSION__: JSON.stringify(project_version()) },
  resolve: { conditions: ["development", "browser"] },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["tests/**/*.test.{ts,tsx}"],
    server: { deps: { inline: [/solid-js/, /@solidjs/] } },
    setupFiles: ["tests/setup.ts"],
    // A time limit is there to end a hung test, not to time one: a jsdom render of a list
    // took over the default 5 s on a loaded machine.
    testTimeout: 30_000,
  },
});
