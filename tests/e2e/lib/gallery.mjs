// A real orrisdune-gallery on loopback with its own data folder.
import { spawn } from 'node:child_process';
import { run, requireBinary, waitFor } from './env.mjs';

export function galleryBinary() {
  return requireBinary('orrisdune-gallery');
}

export function addAccount(dataDir, name, { monthlyLimit } = {}) {
  const args = ['account', 'add', '--data', dataDir, name];
  if (monthlyLimit !== undefined) args.push('--monthly-limit', String(monthlyLimit));
  const lines = run(galleryBinary(), args).trim().split('\n');
  return lines[lines.length - 1].trim();
}

export async function startGallery({ dataDir, port, publicUrl }) {
  const base = `http://127.0.0.1:${port}`;
  const args = ['serve', '--data', dataDir, '--listen', `127.0.0.1:${port}`];
  if (publicUrl) args.push('--public-url', publicUrl);
  const proc = spawn(galleryBinary(), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((r) => proc.once('exit', r));
  await waitFor(async () => {
    if (proc.exitCode !== null) throw new Error(`gallery exited: ${output}`);
    const reply = await fetch(`${base}/galleries`).catch(() => null);
    return reply !== null;
  }, 'the gallery service to answer');
  return {
    url: base,
    proc,
    output: () => output,
    async stop(signal = 'SIGTERM') {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
      await exited;
    },
  };
}

export async function api(base, key, method, path) {
  const reply = await fetch(base + path, { method, headers: { Authorization: `Bearer ${key}` } });
  const text = await reply.text();
  return { status: reply.status, body: text ? JSON.parse(text) : null };
}
