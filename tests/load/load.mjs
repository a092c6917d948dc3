// Load test of orrisdune-gallery on loopback: wrk against a public gallery page and against
// GET /galleries, 32 connections for 10 s each, no error allowed. Then the public page again,
// with 4 connections, while 200 slow clients trickle request heads from another address, and
// while 64 connections upload 500 KB JPEGs (whose viewable copies the service makes meanwhile):
// its p99 must stay within 1 s. Prints requests per second and latency percentiles. Needs
// ImageMagick's convert for the photo. Usage: node tests/load/load.mjs [path/to/orrisdune-gallery]

import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import net from "node:net";
import http from "node:http";
import { execFileSync } from "node:child_process";
import { program, addAccount, startServer, stopServer, wrk, millis } from "./lib.mjs";

const seconds = Number(process.env.LOAD_SECONDS || 10);
const underAttackSeconds = Math.min(seconds, 6);
const connections = 32;
const photos = 24;

// A real photo, so that every upload also has its copies made as in use: 1400 x 1050, about
// 480 KB, the same bytes every run.
const jpeg = execFileSync("convert", ["-size", "1400x1050", "-seed", "7", "plasma:fractal", "-quality", "90", "jpg:-"], {
  maxBuffer: 16 << 20,
});

function fail(message) {
  console.error(`load test: ${message}`);
  process.exitCode = 1;
}

function report(label, r) {
  const errors = r.non2xx + r.socketErrors;
  console.log(
    `${label.padEnd(24)} ${String(r.requests).padStart(9)} ${r.rps.toFixed(0).padStart(7)} ` +
      `${[r.p50, r.p75, r.p90, r.p99].map((v) => String(v).padStart(9)).join(" ")} ${String(errors).padStart(8)}`,
  );
  if (errors > 0) fail(`${label}: ${errors} errors\n${r.raw}`);
  if (!(r.requests > 0)) fail(`${label}: no request completed\n${r.raw}`);
  return errors;
}

// Connections from 127.0.0.2 that send a request head one byte a second, and come back when
// the server drops them.
function slowClients(port, count) {
  const sockets = new Set();
  let stopped = false;
  const open = () => {
    if (stopped) return;
    const s = net.connect({ port, host: "127.0.0.1", localAddress: "127.0.0.2" });
    s.on("error", () => {});
    s.on("close", () => {
      sockets.delete(s);
      setTimeout(open, 100);
    });
    s.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    sockets.add(s);
  };
  for (let i = 0; i < count; i++) open();
  const timer = setInterval(() => {
    for (const s of sockets) s.write("a");
  }, 1000);
  return {
    open: () => sockets.size,
    stop() {
      stopped = true;
      clearInterval(timer);
      for (const s of sockets) s.destroy();
    },
  };
}

// A new visitor after another, each on a fresh connection, for `seconds` and until there are
// enough of them for a p99 that is not simply the slowest one (at most 40 s): wrk leaves the
// time to connect out, and a service whose threads are all held keeps new visitors in its
// accept queue. A visitor that gets no answer within 5 s counts as 5 s.
const visitorsForP99 = 200;
async function visitors(url, seconds) {
  const times = [];
  const start = performance.now();
  const end = start + seconds * 1000;
  const latest = start + 40000;
  while (performance.now() < end || (times.length < visitorsForP99 && performance.now() < latest)) {
    const t0 = performance.now();
    const ok = await new Promise((resolve) => {
      const req = http.get(url, { agent: false, timeout: 5000 }, (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode === 200));
      });
      req.on("timeout", () => req.destroy());
      req.on("error", () => resolve(false));
    });
    times.push(ok ? performance.now() - t0 : 5000);
    await new Promise((r) => setTimeout(r, 20));
  }
  times.sort((a, b) => a - b);
  return { count: times.length, p99: times[Math.min(times.length - 1, Math.floor(times.length * 0.99))], max: times[times.length - 1] };
}

// Connections that each upload the photo again and again.
function uploaders(url, key, gallery, count) {
  const boundary = "load-boundary";
  const body = Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="photos"; filename="up.jpg"\r\n\r\n`),
    jpeg,
    Buffer.from(`\r\n--${boundary}--\r\n`),
  ]);
  const agent = new http.Agent({ keepAlive: true, maxSockets: count });
  let stopped = false;
  const statuses = new Map();
  const loop = () =>
    new Promise((resolve) => {
      const next = () => {
        if (stopped) return resolve();
        const req = http.request(
          `${url}/galleries/${gallery}/photos`,
          {
            method: "POST",
            agent,
            headers: {
              Authorization: `Bearer ${key}`,
              "Content-Type": `multipart/form-data; boundary=${boundary}`,
              "Content-Length": body.length,
            },
          },
          (res) => {
            res.resume();
            res.on("end", () => {
              statuses.set(res.statusCode, (statuses.get(res.statusCode) || 0) + 1);
              next();
            });
          },
        );
        req.on("error", () => {
          statuses.set("error", (statuses.get("error") || 0) + 1);
          next();
        });
        req.end(body);
      };
      next();
    });
  const running = Array.from({ length: count }, loop);
  return {
    statuses,
    async stop() {
      stopped = true;
      await Promise.all(running);
      agent.destroy();
    },
  };
}

function visitorReport(label, v) {
  console.log(`${label.padEnd(24)} ${String(v.count).padStart(9)}         p99 ${v.p99.toFixed(1)} ms, slowest ${v.max.toFixed(1)} ms`);
  if (!(v.p99 <= 1000)) fail(`${label}: p99 ${v.p99.toFixed(0)} ms, above 1 s`);
}

const dataDir = mkdtempSync(path.join(tmpdir(), "orrisdune-gallery-load-"));
let server;
try {
  if (!program || !existsSync(program)) throw new Error("orrisdune-gallery is not built");
  const key = addAccount(dataDir, "load");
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
    form.append("photos", new Blob([jpeg]), `IMG_${i}.jpg`);
    const r = await fetch(`${started.url}/galleries/${gallery.id}/photos`, { method: "POST", headers: auth, body: form });
    if (r.status !== 201) throw new Error(`upload answered ${r.status}`);
  }
  const page = `${started.url}/g/${gallery.accessToken}`;

  const runs = [
    ["GET /g/{token}", page, []],
    ["GET /galleries", `${started.url}/galleries`, [`Authorization: Bearer ${key}`]],
  ];
  console.log(`load test: ${connections} connections, ${seconds} s per endpoint, loopback`);
  console.log("endpoint                  requests   req/s      p50       p75       p90       p99   errors");
  for (const [label, url, headers] of runs) {
    report(label, await wrk(url, headers, { connections, seconds }));
  }

  // A normal visitor of the public page while the service is under pressure.
  const quiet = { connections: 4, seconds: underAttackSeconds, threads: 2 };
  const slow = slowClients(started.port, 200);
  await new Promise((r) => setTimeout(r, 1000));
  const slowOpen = slow.open();
  const [withSlow, newSlow] = await Promise.all([wrk(page, [], quiet), visitors(page, underAttackSeconds)]);
  slow.stop();
  report("page, 200 slow clients", withSlow);
  visitorReport("new visitors, 200 slow", newSlow);
  if (slowOpen < 200) fail(`only ${slowOpen} of the 200 slow clients were connected`);
  if (!(millis(withSlow.p99) <= 1000)) fail(`page p99 ${withSlow.p99} with 200 slow clients, above 1 s`);

  const uploadGallery = await (
    await fetch(`${started.url}/galleries`, {
      method: "POST",
      headers: { ...auth, "Content-Type": "application/json" },
      body: JSON.stringify({ name: "uploads" }),
    })
  ).json();
  const up = uploaders(started.url, key, uploadGallery.id, 64);
  await new Promise((r) => setTimeout(r, 500));
  const [withUploads, newUploads] = await Promise.all([wrk(page, [], quiet), visitors(page, underAttackSeconds)]);
  await up.stop();
  report("page, 64 uploads", withUploads);
  visitorReport("new visitors, 64 uploads", newUploads);
  const done = up.statuses.get(201) || 0;
  const other = [...up.statuses].filter(([s]) => s !== 201);
  console.log(`uploads during the run: ${done} stored (${Math.round(jpeg.length / 1024)} KB each)${other.length ? `, others: ${JSON.stringify(other)}` : ""}`);
  if (done === 0) fail("no upload was stored while the page was measured");
  if (other.length) fail(`uploads failed: ${JSON.stringify(other)}`);
  if (!(millis(withUploads.p99) <= 1000)) fail(`page p99 ${withUploads.p99} with 64 uploads, above 1 s`);
} catch (e) {
  fail(e.message);
} finally {
  await stopServer(server);
  rmSync(dataDir, { recursive: true, force: true });
}
