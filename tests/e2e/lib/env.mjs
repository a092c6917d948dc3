// Paths, temporary folders and small waiting helpers shared by the end-to-end suites.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const BUILD = resolve(process.env.ORRISDUNE_BUILD_DIR ?? join(ROOT, 'build/test'));
export const ARTIFACTS = join(BUILD, 'e2e-artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), `orrisdune-e2e-${prefix}-`));
}

// Finds a built program by its name anywhere under the build folder.
export function findBinary(name, dir = BUILD) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory() && !entry.name.startsWith('e2e-') && entry.name !== 'CMakeFiles') {
      const found = findBinary(name, path);
      if (found) return found;
    } else if (entry.isFile() && entry.name === name && statSync(path).mode & 0o111) {
      return path;
    }
  }
  return null;
}

export function requireBinary(name) {
  const path = findBinary(name);
  if (!path) throw new Error(`${name} is not built under ${BUILD}`);
  return path;
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a truthy value; throws with `what` after `timeout` ms.
export async function waitFor(probe, what, { timeout = 20000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await sleep(interval);
  }
}

export function run(command, args, options = {}) {
  return execFileSync(command, args, { encoding: 'utf8', ...options });
}
