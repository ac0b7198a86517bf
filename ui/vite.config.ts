import { defineConfig, type Plugin } from "vitest/config";
import { HELP_TEXT } from "./src/help/helpText";
import { markdownTree } from "./src/help/markdownTree";

// The help text is parsed here, once, so the page carries no markdown parser.
function helpTree(): Plugin {
  const id = "virtual:help-tree";
  return {
    name: "help-tree",
    resolveId: (source) => (source === id ? "\0" + id : undefined),
    load: (resolved) =>
      resolved === "\0" + id
        ? `export default ${JSON.stringify(markdownTree(HELP_TEXT))};`
        : undefined,
  };
}

// The window embeds exactly index.html, one script and one style sheet, so
// everything is bundled into a single chunk and small assets are inlined.
export default defineConfig({
  base: "/",
  plugins: [helpTree()],
  // Names stay as written, so a forwarded record names the page function that wrote it.
  esbuild: { jsx: "automatic", jsxImportSource: "preact", minifyIdentifiers: false },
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
