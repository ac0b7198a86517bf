// What the application figures share: the printer, the statistics, the build's paths.

import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The harness reads the same variable when it is first imported, so the scripts import this
// module ahead of it; the default is the tree that scripts/bench builds.
process.env.KVU_BUILD_DIR ??= path.join(here, '..', '..', 'build', 'bench');
export const buildDir = process.env.KVU_BUILD_DIR;
export const pageDir = path.join(buildDir, 'ui', 'dist');

// One "name value unit" line, as the other benchmarks print them.
export function figure(name, value, unit) {
  console.log(`${name} ${value.toFixed(4)} ${unit}`);
}

// Notes for the reader (breakdowns, spreads) go to standard error, away from the figures.
export function note(text) {
  console.error(`bench: ${text}`);
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
