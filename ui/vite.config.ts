import { defineConfig } from "vitest/config";

// The window embeds exactly index.html, one script and one style sheet, so
// everything is bundled into a single chunk and small assets are inlined.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  server: { port: 1420, strictPort: true },
  build: {
    target: "chrome102",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 64 * 1024,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
