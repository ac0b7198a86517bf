import { readFileSync } from "node:fs";
import { defineConfig, type Plugin } from "vitest/config";
import { appVersion } from "./scripts/version";
import { HELP_TEXT } from "./src/help/helpText";
import { markdownTree } from "./src/help/markdownTree";

const here = new URL(".", import.meta.url);
const readJson = (name: string) => JSON.parse(readFileSync(new URL(name, here), "utf8"));
const lock = readJson("package-lock.json");
const version = appVersion({
  fromBuild: process.env.KVU_VERSION,
  cmakeLists: () => readFileSync(new URL("../CMakeLists.txt", here), "utf8"),
  packageVersions: {
    "ui/package.json": readJson("package.json").version,
    "ui/package-lock.json": lock.version,
    "ui/package-lock.json (its package)": lock.packages?.[""]?.version,
  },
});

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
  define: { KVU_VERSION: JSON.stringify(version) },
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
    include: ["src/**/*.test.{ts,tsx}", "scripts/**/*.test.ts"],
  },
});
