// Prints the bytes of the built page's script and style sheet, and their
// share of the 658,362 bytes of the page this one replaces.
// Usage: node scripts/page-weight.mjs [built folder, default dist]
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";

const REPLACED_PAGE_BYTES = 658362;
const dist = process.argv[2] ?? "dist";
const html = readFileSync(join(dist, "index.html"), "utf8");
const files = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
if (files.length !== 2) throw new Error(`expected one script and one style sheet, found ${files}`);
const bytes = files.reduce((sum, file) => sum + statSync(join(dist, file)).size, 0);
console.log(`page_weight_bytes ${bytes} bytes`);
console.log(`page_weight_ratio ${(bytes / REPLACED_PAGE_BYTES).toFixed(4)} ratio`);
