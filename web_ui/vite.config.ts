import { defineConfig } from "vite";
import solid from "vite-plugin-solid";
import { project_version } from "./project_version.mjs";

// The window loads the build from the program's own scheme: absolute asset paths, no
// development server, no inline scripts (the page's policy admits none without a hash).
export default defineConfig({
  plugins: [solid()],
  define: { __VAULTMERE_VERSION__: JSON.stringify(project_version()) },
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    // The table of slow plugins it prints on a busy machine says nothing about the page.
    rolldownOptions: { checks: { bundlerTimings: false } },
  },
});
