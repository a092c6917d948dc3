// What the load test and the hostile-client script share: the program, a server on a free
// loopback port, an account, and wrk bounded in time.

import { spawn, execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");

export const program =
  process.argv[2] ||
  process.env.ORRISDUNE_GALLERY_BIN ||
  [path.join(repo, "build/test/server/orrisdune-gallery"), path.join(repo, "build/dev/server/orrisdune-gallery")].find(existsSync);

export function addAccount(dataDir, name) {
  return execFileSync(program, ["account", "add", "--data", dataDir, name], { encoding: "utf8" })
    .trimEnd()
    .split("\n")
    .pop();
}

export function startServer(dataDir, extra = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ["serve", "--data", dataDir, "--listen", "127.0.0.1:0", ...extra], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    const timer = setTimeout(() => reject(new Error("server did not start in 20 s")), 20000);
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      const m = /^listening on (https?:\/\/127\.0\.0\.1:(\d+))$/.exec(line);
      m ? resolve({ child, url: m[1], port: Number(m[2]) }) : reject(new Error(`unexpected first line: ${line}`));
    });
  });
}

export async function stopServer(child) {
  if (child && child.exitCode === null) {
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    await exited;
  }
}

// Peak resident memory of a process, in MiB.
export function peakMiB(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) / 1024 : NaN;
}

// Runs wrk, bounded in time however the server behaves, and reads its report.
export function wrk(url, headers, { connections, seconds, threads = 4 }) {
  const args = ["-t", String(threads), "-c", String(connections), "-d", `${seconds}s`, "--timeout", "5s", "--latency"];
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

// wrk's latency ("812.00us", "1.20ms", "2.01s") in milliseconds.
export function millis(text) {
  const m = /^([\d.]+)(us|ms|s|m)$/.exec(text || "");
  if (!m) return NaN;
  return Number(m[1]) * { us: 0.001, ms: 1, s: 1000, m: 60000 }[m[2]];
}
