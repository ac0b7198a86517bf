// The DevTools-protocol client of the end-to-end tests, taken from their installed packages.

import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const e2e = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'e2e');
const { default: puppeteer } = await import(createRequire(path.join(e2e, 'package.json')).resolve('puppeteer-core'));

export { puppeteer };
