// Load test of orrisdune-gallery on loopback: wrk against a public gallery page and against
// GET /galleries, 32 connections for 10 s each, no error allowed. Prints requests per second
// and latency percentiles. Usage: node tests/load/load.mjs [path/to/orrisdune-gallery]

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const program =
  process.argv[2] ||
  process.env.ORRISDUNE_GALLERY_BIN ||
  [path.join(repo, "build/test/server/orrisdune-gallery"), path.join(repo, "build/dev/server/orrisdune-gallery")].find(existsSync);
const seconds = Number(process.env.LOAD_SECONDS || 10);
const connections = 32;
const photos = 24;

function fail(message) {
  console.error(`load test: ${message}`);
  process.exitCode = 1;
}

function startServer(dataDir) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ["serve", "--data", dataDir, "--listen", "127.0.0.1:0"], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    const timer = setTimeout(() => reject(new Error("server did not start in 20 s")), 20000);
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      m ? resolve({ child, url: m[1] }) : reject(new Error(`unexpected first line: ${line}`));
    });
  });
}

// Runs wrk, bounded in time however the server behaves, and reads its report.
function wrk(url, headers) {
  const args = ["-t", "4", "-c", String(connections), "-d", `${seconds}s`, "--timeout", "5s", "--latency"];
  for (const h of headers) args.push("-H", h);
  args.push(url);
  return new Promise((resolve, reject) => {
    const child = spawn("wrk", args, { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    const killer = setTimeout(() => child.kill("SIGKILL"), (seconds + 30) * 1000);
    child.once("error", reject);
    child.once("exit", (code) => {
      clearTimeout(killer);
      if (code !== 0) {
        reject(new Error(`wrk exited with ${code}:\n${out}`));
        return;
      }
      const number = (re) => {
        const m = re.exec(out);
        return m ? m[1] : null;
      };
      const socket = /Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/.exec(out);
      resolve({
        raw: out,
        requests: Number(number(/(\d+) requests in/)),
        rps: Number(number(/Requests\/sec:\s+([\d.]+)/)),
        p50: number(/\s50%\s+(\S+)/),
        p75: number(/\s75%\s+(\S+)/),
        p90: number(/\s90%\s+(\S+)/),
        p99: number(/\s99%\s+(\S+)/),
        non2xx: Number(number(/Non-2xx or 3xx responses: (\d+)/) || 0),
        socketErrors: socket ? socket.slice(1).map(Number).reduce((a, b) => a + b, 0) : 0,
      });
    });
  });
}

const dataDir = mkdtempSync(path.join(tmpdir(), "orrisdune-gallery-load-"));
let server;
try {
  if (!program || !existsSync(program)) throw new Error("orrisdune-gallery is not built");
  const key = execFileSync(program, ["account", "add", "--data", dataDir, "load"], { encoding: "utf8" })
    .trimEnd()
    .split("\n")
    .pop();
  const started = await startServer(dataDir);
  server = started.child;
  const auth = { Authorization: `Bearer ${key}` };
  let gallery;
  for (let g = 0; g < 20; g++) {
    const r = await fetch(`${started.url}/galleries`, {
      method: "POST",
      headers: { ...auth, "Content-Type": "application/json" },
      body: JSON.stringify({ name: `Load gallery ${g}` }),
    });
    if (r.status !== 201) throw new Error(`create answered ${r.status}`);
    gallery = await r.json();
  }
  for (let i = 0; i < photos; i++) {
    const form = new FormData();
    form.append("photos", new Blob([Buffer.alloc(200 * 1024, i)]), `IMG_${i}.jpg`);
    const r = await fetch(`${started.url}/galleries/${gallery.id}/photos`, { method: "POST", headers: auth, body: form });
    if (r.status !== 201) throw new Error(`upload answered ${r.status}`);
  }

  const runs = [
    ["GET /g/{token}", `${started.url}/g/${gallery.accessToken}`, []],
    ["GET /galleries", `${started.url}/galleries`, [`Authorization: Bearer ${key}`]],
  ];
  console.log(`load test: ${connections} connections, ${seconds} s per endpoint, loopback`);
  console.log("endpoint          requests   req/s      p50       p75       p90       p99   errors");
  for (const [label, url, headers] of runs) {
    const r = await wrk(url, headers);
    const errors = r.non2xx + r.socketErrors;
    console.log(
      `${label.padEnd(16)} ${String(r.requests).padStart(9)} ${r.rps.toFixed(0).padStart(7)} ` +
        `${[r.p50, r.p75, r.p90, r.p99].map((v) => String(v).padStart(9)).join(" ")} ${String(errors).padStart(8)}`,
    );
    if (errors > 0) fail(`${label}: ${errors} errors\n${r.raw}`);
    if (!(r.requests > 0)) fail(`${label}: no request completed\n${r.raw}`);
  }
} catch (e) {
  fail(e.message);
} finally {
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once("exit", resolve));
    server.kill("SIGTERM");
    await exited;
  }
  rmSync(dataDir, { recursive: true, force: true });
}
