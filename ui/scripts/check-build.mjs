// Checks the built page the shell embeds: one module script and one style sheet with hashed
// names, the icon, and a script plus style sheet that stay under the size budget.
//   node scripts/check-build.mjs <built page folder>
import fs from 'node:fs';
import path from 'node:path';

const BUDGET_BYTES = 280_000;
const dist = path.resolve(process.argv[2] ?? 'dist');
const fail = (message) => {
  console.error(`page build: ${message}`);
  process.exit(1);
};

const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
const scripts = [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g)];
const sheets = [...html.matchAll(/<link\b[^>]*\brel="stylesheet"[^>]*\bhref="([^"]+)"/g)];
if (scripts.length !== 1 || !/type="module"/.test(scripts[0][0])) fail('expected exactly one module script');
if (sheets.length !== 1) fail('expected exactly one style sheet');
if (!/<html lang="en">/.test(html) || !/<div id="root"><\/div>/.test(html)) fail('unexpected document shell');
if (!fs.existsSync(path.join(dist, 'favicon.png'))) fail('favicon.png is missing');

const files = [scripts[0][1], sheets[0][1]].map((href) => {
  if (!/^\/assets\/[\w.-]+-[\w-]{6,}\.(js|css)$/.test(href)) fail(`asset name without a content hash: ${href}`);
  return path.join(dist, href);
});
const sizes = files.map((f) => fs.statSync(f).size);
const total = sizes.reduce((a, b) => a + b, 0);
console.log(`page build: script ${sizes[0]} B + style sheet ${sizes[1]} B = ${total} B (budget ${BUDGET_BYTES} B)`);
if (total >= BUDGET_BYTES) fail('script plus style sheet over budget');
