// A whole deployment of orrisdune-gallery in a temporary folder, as an unprivileged user: a
// PostgreSQL 15 server of its own, gallery instances on one shared data folder and that
// database, and HAProxy in front with health checks. Nothing outside the temporary folder is
// created, and every process started here is ended by `close()`, also when the caller fails.

import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chownSync, chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir, userInfo } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const pgBin = process.env.PG_BIN || "/usr/lib/postgresql/15/bin";
const haproxyBin = process.env.HAPROXY_BIN || "/usr/sbin/haproxy";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The tools this needs, with what to do when one is missing.
export function missingTools() {
  const missing = [];
  for (const tool of ["initdb", "pg_ctl", "psql"]) {
    if (!existsSync(path.join(pgBin, tool))) missing.push(`${path.join(pgBin, tool)} (Debian's postgresql-15)`);
  }
  if (!existsSync(haproxyBin)) missing.push(`${haproxyBin} (Debian's haproxy)`);
  return missing;
}

// PostgreSQL refuses to run as root, and a service has no business being root either: as root,
// everything runs as nobody:nogroup (libuv drops the supplementary groups when it switches);
// as anyone else, as that user.
function account() {
  if (process.getuid() !== 0) return {};
  const uid = Number(execFileSync("id", ["-u", "nobody"], { encoding: "utf8" }).trim());
  const gid = Number(execFileSync("id", ["-g", "nobody"], { encoding: "utf8" }).trim());
  return { uid, gid };
}

// A port the OS says is free on loopback, for the programs that cannot be given port 0 and
// report what they took (PostgreSQL, HAProxy's front end).
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The last lines a child wrote, for the message when it misbehaves.
class Tail {
  constructor(limit = 64 * 1024) {
    this.text = "";
    this.limit = limit;
  }
  add(chunk) {
    this.text += chunk;
    if (this.text.length > this.limit) this.text = this.text.slice(-this.limit);
  }
}

export class Cluster {
  constructor(program) {
    const missing = missingTools();
    if (missing.length) throw new Error(`missing: ${missing.join(", ")}; run scripts/bootstrap`);
    if (!program || !existsSync(program)) throw new Error(`orrisdune-gallery is not built (${program})`);
    this.as = account();
    this.user = this.as.uid === undefined ? userInfo().username : "nobody";
    this.dir = mkdtempSync(path.join(tmpdir(), "orrisdune-deploy-"));
    this.own(this.dir);
    chmodSync(this.dir, 0o700);
    // The build folder may not be readable by nobody; the program is copied where it is.
    this.program = path.join(this.dir, "orrisdune-gallery");
    copyFileSync(program, this.program);
    chmodSync(this.program, 0o755);
    this.data = this.folder("data");
    this.instances = [];
    this.children = new Set();
    this.env = { PATH: process.env.PATH, HOME: this.dir, LC_ALL: "C.UTF-8", TZ: "UTC" };
  }

  own(p) {
    if (this.as.uid !== undefined) chownSync(p, this.as.uid, this.as.gid);
  }

  folder(name) {
    const p = path.join(this.dir, name);
    mkdirSync(p, { recursive: true });
    this.own(p);
    return p;
  }

  run(file, args, extraEnv = {}) {
    return execFileSync(file, args, {
      ...this.as,
      cwd: this.dir,
      env: { ...this.env, ...extraEnv },
      encoding: "utf8",
      timeout: 60000,
      stdio: ["ignore", "pipe", "pipe"],
    });
  }

  spawn(file, args, extraEnv = {}) {
    const child = spawn(file, args, { ...this.as, cwd: this.dir, env: { ...this.env, ...extraEnv }, stdio: ["ignore", "pipe", "pipe"] });
    child.tail = new Tail();
    child.stderr.on("data", (d) => child.tail.add(d));
    child.on("error", (e) => child.tail.add(`\n${e.message}\n`));
    this.children.add(child);
    child.once("exit", (code, signal) => {
      this.children.delete(child);
      child.tail.add(`\n[${path.basename(file)} exited: ${signal || `status ${code}`}]\n`);
    });
    return child;
  }

  // --- PostgreSQL ---------------------------------------------------------------------------

  // A cluster of its own, listening on loopback only, with a password for the service's role
  // (made for this run) and trust only on its Unix socket, inside the private folder.
  async startDatabase() {
    this.pgData = path.join(this.dir, "pg");
    this.pgSocket = this.folder("pg-socket");
    this.pgPort = await freePort();
    const superPassword = path.join(this.dir, "pg-superuser");
    writeFileSync(superPassword, randomBytes(18).toString("hex"), { mode: 0o600 });
    this.own(superPassword);
    this.run(path.join(pgBin, "initdb"), [
      "-D", this.pgData, "-U", "postgres", "--pwfile", superPassword, "--auth-local=trust",
      "--auth-host=scram-sha-256", "--encoding=UTF8", "--locale=C", "--no-sync",
    ]);
    // Room for every instance's pool; durability settings left as a host would have them.
    writeFileSync(
      path.join(this.pgData, "postgresql.auto.conf"),
      [
        `listen_addresses = '127.0.0.1'`,
        `port = ${this.pgPort}`,
        `unix_socket_directories = '${this.pgSocket}'`,
        "max_connections = 400",
        "shared_buffers = 64MB",
        "log_min_messages = warning",
        "",
      ].join("\n"),
    );
    this.pgStart();
    const password = randomBytes(18).toString("hex");
    this.psql(`CREATE ROLE gallery LOGIN PASSWORD '${password}'`);
    this.psql("CREATE DATABASE gallery OWNER gallery");
    // Handed to the instances through the environment, so it is not on any command line.
    this.databaseUrl = `postgresql://gallery:${password}@127.0.0.1:${this.pgPort}/gallery`;
  }

  psql(sql, database = "postgres") {
    return this.run(path.join(pgBin, "psql"), ["-h", this.pgSocket, "-p", String(this.pgPort), "-U", "postgres", "-d", database, "-v", "ON_ERROR_STOP=1", "-qAt", "-c", sql]);
  }

  pgStart() {
    this.pgRunning = true;
    this.run(path.join(pgBin, "pg_ctl"), ["-D", this.pgData, "-l", path.join(this.dir, "pg.log"), "-w", "-t", "30", "start"]);
  }

  // `immediate` is a crash as far as the data is concerned: what was committed must be there
  // after the restart, from the write-ahead log.
  pgStop(mode = "fast") {
    if (!this.pgRunning) return;
    this.run(path.join(pgBin, "pg_ctl"), ["-D", this.pgData, "-m", mode, "-w", "-t", "30", "stop"]);
    this.pgRunning = false;
  }

  pgLog() {
    try {
      return readFileSync(path.join(this.dir, "pg.log"), "utf8").slice(-8000);
    } catch {
      return "";
    }
  }

  // --- instances ------------------------------------------------------------------------------

  accountAdd(name) {
    const out = this.run(this.program, ["account", "add", "--data", this.data, name], { ORRISDUNE_GALLERY_DATABASE: this.databaseUrl });
    return out.trimEnd().split("\n").pop();
  }

  // Starts instance `name`; a restarted instance takes its old port back, which is where the
  // load balancer looks for it.
  startInstance(name, port = 0) {
    const args = [
      "serve", "--data", this.data, "--listen", `127.0.0.1:${port}`, "--instance", name,
      "--trusted-proxy", "127.0.0.1",
    ];
    const child = this.spawn(this.program, args, { ORRISDUNE_GALLERY_DATABASE: this.databaseUrl });
    return new Promise((resolve, reject) => {
      const fail = (why) => reject(new Error(`instance ${name}: ${why}\n${child.tail.text}`));
      const timer = setTimeout(() => fail("not listening after 20 s"), 20000);
      child.once("exit", (code, signal) => fail(`exited (${code ?? signal}) before listening`));
      createInterface({ input: child.stdout }).once("line", (line) => {
        clearTimeout(timer);
        const m = /^listening on (http:\/\/127\.0\.0\.1:(\d+))$/.exec(line);
        if (!m) return fail(`unexpected first line: ${line}`);
        child.stdout.resume();
        const instance = this.instances.find((i) => i.name === name) || { name };
        Object.assign(instance, { child, url: m[1], port: Number(m[2]) });
        if (!this.instances.includes(instance)) this.instances.push(instance);
        resolve(instance);
      });
    });
  }

  killInstance(instance, signal = "SIGKILL") {
    const child = instance.child;
    const exited = new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.once("exit", resolve)));
    child.kill(signal);
    return exited;
  }

  restartInstance(instance) {
    return this.startInstance(instance.name, instance.port);
  }

  // --- HAProxy ------------------------------------------------------------------------------

  async startBalancer() {
    this.frontPort = await freePort();
    this.statsSocket = path.join(this.dir, "haproxy.sock");
    const servers = this.instances.map((i) => `    server ${i.name} 127.0.0.1:${i.port} check`).join("\n");
    const cfg = readFileSync(path.join(here, "haproxy.cfg.in"), "utf8")
      .replace("@STATS_SOCKET@", this.statsSocket)
      .replace("@FRONT@", `127.0.0.1:${this.frontPort}`)
      .replace("@SERVERS@", servers);
    const file = path.join(this.dir, "haproxy.cfg");
    writeFileSync(file, cfg);
    this.own(file);
    this.run(haproxyBin, ["-c", "-q", "-f", file]);
    this.haproxy = this.spawn(haproxyBin, ["-f", file, "-db"]);
    this.haproxy.stdout.on("data", (d) => this.haproxy.tail.add(d));
    this.url = `http://127.0.0.1:${this.frontPort}`;
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline) {
      if (this.haproxy.exitCode !== null) throw new Error(`haproxy exited:\n${this.haproxy.tail.text}`);
      try {
        await this.waitServers(this.instances.map((i) => i.name), "UP", 500);
        return;
      } catch {
        await sleep(100);
      }
    }
    throw new Error(`haproxy did not mark every instance up within 15 s:\n${this.haproxy.tail.text}`);
  }

  // One command on HAProxy's runtime socket.
  admin(command) {
    return new Promise((resolve, reject) => {
      const s = net.connect(this.statsSocket);
      let out = "";
      s.setTimeout(5000, () => s.destroy(new Error("haproxy socket timed out")));
      s.on("data", (d) => (out += d));
      s.on("error", reject);
      s.on("close", () => resolve(out));
      s.end(`${command}\n`);
    });
  }

  // The backend's servers as HAProxy counts them: { name: { status, scur, eresp, srv_abrt... } }.
  async serverStats() {
    const lines = (await this.admin("show stat")).split("\n");
    const header = lines[0].replace(/^# /, "").split(",");
    const servers = {};
    for (const line of lines.slice(1)) {
      const f = line.split(",");
      if (f[0] !== "instances" || ["BACKEND", "FRONTEND"].includes(f[1])) continue;
      const row = {};
      header.forEach((name, i) => (row[name] = /^\d+$/.test(f[i]) ? Number(f[i]) : f[i]));
      servers[f[1]] = row;
    }
    return servers;
  }

  async serverStates() {
    const stats = await this.serverStats();
    return Object.fromEntries(Object.entries(stats).map(([name, row]) => [name, row.status]));
  }

  async waitServers(names, status, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    let states;
    for (;;) {
      states = await this.serverStates();
      if (names.every((n) => (states[n] || "").startsWith(status))) return states;
      if (Date.now() > deadline) throw new Error(`waited for ${names.join(", ")} to be ${status}: ${JSON.stringify(states)}`);
      await sleep(50);
    }
  }

  // Takes instances out of the rotation or puts them back, for measuring with fewer of them.
  async useInstances(count) {
    for (const [i, instance] of this.instances.entries()) {
      await this.admin(`set server instances/${instance.name} state ${i < count ? "ready" : "maint"}`);
    }
    await this.waitServers(this.instances.slice(0, count).map((i) => i.name), "UP", 10000);
  }

  // --- the end ------------------------------------------------------------------------------

  logs() {
    const parts = [];
    for (const i of this.instances) parts.push(`--- instance ${i.name} (stderr, last part)\n${i.child?.tail.text || ""}`);
    if (this.haproxy) parts.push(`--- haproxy\n${this.haproxy.tail.text}`);
    parts.push(`--- postgresql\n${this.pgLog()}`);
    return parts.join("\n");
  }

  async close({ keep = false } = {}) {
    if (this.closed) return;
    this.closed = true;
    for (const child of this.children) child.kill("SIGKILL");
    const deadline = Date.now() + 5000;
    while (this.children.size && Date.now() < deadline) await sleep(20);
    try {
      this.pgStop("immediate");
    } catch (e) {
      // pg_ctl failed: end the postmaster by the pid it recorded, so nothing outlives the test.
      try {
        const pid = Number(readFileSync(path.join(this.pgData, "postmaster.pid"), "utf8").split("\n")[0]);
        if (pid > 0) process.kill(pid, "SIGKILL");
      } catch {}
      console.error(`deploy: stopping PostgreSQL: ${e.message}`);
    }
    if (keep) console.error(`deploy: kept ${this.dir}`);
    else rmSync(this.dir, { recursive: true, force: true });
  }
}
