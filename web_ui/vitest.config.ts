import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";

// Solid's browser build: the server build renders once and never updates.
export default defineConfig({
  plugins: [solid()],
  resolve: { conditions: ["development", "browser"] },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["tests/**/*.test.{ts,tsx}"],
    server: { deps: { inline: [/solid-js/, /@solidjs/] } },
    setupFiles: ["tests/setup.ts"],
  },
});
