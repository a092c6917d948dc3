// The hostile clients the open internet sends, against a fresh orrisdune-gallery on loopback.
// Prints, case by case, what held; fails when something did not. Bounded in time (about 30 s).
// Usage: node tests/load/hostile.mjs [path/to/orrisdune-gallery]

import { mkdtempSync, rmSync, existsSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import net from "node:net";
import { program, addAccount, startServer, stopServer, peakMiB } from "./lib.mjs";

let failures = 0;
function check(ok, what, detail = "") {
  console.log(`${ok ? "held  " : "FAILED"} ${what}${detail ? `: ${detail}` : ""}`);
  if (!ok) failures++;
}

// Sends `chunks` (strings or buffers, or a function giving the next one) on a raw connection
// and collects what comes back until the server closes or `ms` pass.
function raw(port, chunks, { ms = 3000, from } = {}) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: "127.0.0.1", localAddress: from });
    let got = "";
    let sent = 0;
    let closed = false;
    const finish = () => {
      clearTimeout(timer);
      s.destroy();
      resolve({ text: got, sent, closed });
    };
    const timer = setTimeout(finish, ms);
    s.on("data", (d) => (got += d.toString("latin1")));
    s.on("error", () => {});
    s.on("close", () => {
      closed = true;
      finish();
    });
    s.on("connect", async () => {
      if (typeof chunks === "function") {
        // Sending stops once an answer came, as an HTTP client does: the service drops a
        // refused body only up to a bound, and a client that kept sending past it would have
        // its connection reset, and the answer it had not read yet with it. A write the kernel
        // takes at once does not yield, so each chunk waits a turn of the event loop: without
        // it a fast loopback takes the whole bound before the answer is ever read.
        for (let c = chunks(); c && !closed && !s.destroyed && !got; c = chunks()) {
          sent += c.length;
          if (!s.write(c)) await new Promise((r) => (s.once("drain", r), s.once("close", r)));
          await new Promise((r) => setImmediate(r));
        }
      } else {
        for (const c of chunks) s.write(c);
      }
    });
  });
}

const status = (text) => Number((/^HTTP\/1\.1 (\d{3})/.exec(text) || [])[1] || 0);
const head = (line, fields = "") => `${line}\r\nHost: 127.0.0.1\r\n${fields}\r\n`;

const dataDir = mkdtempSync(path.join(tmpdir(), "orrisdune-gallery-hostile-"));
let server;
try {
  if (!program || !existsSync(program)) throw new Error("orrisdune-gallery is not built");
  const key = addAccount(dataDir, "hostile");
  const started = await startServer(dataDir, ["--head-timeout", "3"]);
  server = started.child;
  const { url, port } = started;
  const auth = { Authorization: `Bearer ${key}` };
  const create = async (name) =>
    (await fetch(`${url}/galleries`, { method: "POST", headers: { ...auth, "Content-Type": "application/json" }, body: JSON.stringify({ name }) })).json();
  const upload = (id, bytes, name = "a.jpg") => {
    const form = new FormData();
    form.append("photos", new Blob([bytes]), name);
    return fetch(`${url}/galleries/${id}/photos`, { method: "POST", headers: auth, body: form });
  };
  const g = await create("hostile");

  console.log("1. bodies without a key");
  const mib = "100000\r\n" + "x".repeat(1 << 20) + "\r\n";
  const before = peakMiB(server.pid);
  let offered = 0;
  const flood = await raw(port, () => (offered++ < 2048 ? (offered === 1 ? head("POST /galleries HTTP/1.1", "Transfer-Encoding: chunked\r\n") : mib) : null), { ms: 8000 });
  check(status(flood.text) === 401, "2 GiB chunked POST /galleries without a key is answered 401", `after ${(flood.sent / 2 ** 20).toFixed(1)} MiB sent, answer ${status(flood.text)}`);
  const nope = await raw(port, [head("POST /nope HTTP/1.1", "Transfer-Encoding: chunked\r\n")]);
  check(status(nope.text) === 404 && nope.closed, "chunked POST /nope is answered 404 and closed before any body");
  const grown = peakMiB(server.pid) - before;
  check(grown < 32, "memory does not grow with the refused bodies", `peak +${grown.toFixed(1)} MiB`);
  const expect = await raw(port, [head(`POST /galleries/${g.id}/photos HTTP/1.1`, "Content-Length: 5000\r\nExpect: 100-continue\r\n")]);
  check(!expect.text.includes("100 Continue") && status(expect.text) === 401, "Expect: 100-continue without a key gets 401, never 100");
  const big = await raw(port, [head(`POST /galleries/${g.id}/photos HTTP/1.1`, `Content-Length: ${2 ** 31}\r\n${"Authorization: Bearer " + key}\r\n`)]);
  check(status(big.text) === 413 && big.text.includes("limited"), "an over-limit upload gets a 413 that says so");
  const negative = await raw(port, [head("POST /galleries HTTP/1.1", "Content-Length: -1\r\n")]);
  check(status(negative.text) === 400, "Content-Length: -1 is a 400 at once");

  console.log("2. slow clients");
  const slow = [];
  for (let i = 0; i < 200; i++) {
    const s = net.connect({ port, host: "127.0.0.1", localAddress: "127.0.0.2" });
    s.on("error", () => {});
    s.write("G");
    slow.push(s);
  }
  const drip = setInterval(() => slow.forEach((s) => s.destroyed || s.write("E")), 250);
  await new Promise((r) => setTimeout(r, 300));
  let worst = 0;
  for (let i = 0; i < 20; i++) {
    const t0 = performance.now();
    const r = await fetch(`${url}/g/${g.accessToken}`);
    await r.text();
    worst = Math.max(worst, performance.now() - t0);
  }
  check(worst < 1000, "with 200 connections sending a byte at a time, the public page answers", `slowest of 20 in ${worst.toFixed(0)} ms`);
  await new Promise((r) => setTimeout(r, 3500));
  const stillOpen = slow.filter((s) => !s.destroyed && s.readyState === "open").length;
  clearInterval(drip);
  slow.forEach((s) => s.destroy());
  check(stillOpen === 0, "the head deadline closes them although each keeps sending", `${stillOpen} of 200 still open after 3.8 s (deadline 3 s)`);

  console.log("3. delete during uploads");
  let deleteErrors = 0;
  let uploadErrors = 0;
  for (let round = 0; round < 20; round++) {
    const d = await create(`round ${round}`);
    const ups = Array.from({ length: 6 }, () => upload(d.id, Buffer.alloc(100 * 1024, 1)).then((r) => r.status, () => -1));
    await new Promise((r) => setTimeout(r, 5 + round));
    const del = await fetch(`${url}/galleries/${d.id}`, { method: "DELETE", headers: auth });
    if (del.status !== 204) deleteErrors++;
    for (const s of await Promise.all(ups)) if (s !== 201 && s !== 404) uploadErrors++;
    if (existsSync(path.join(dataDir, "photos", d.id))) deleteErrors++;
  }
  check(deleteErrors === 0, "20 deletes with uploads in flight: each 204, no photo left", `${deleteErrors} went wrong`);
  check(uploadErrors === 0, "the uploads racing them get 201 or 404", `${uploadErrors} other answers`);

  console.log("4. ranges");
  const photoBytes = Buffer.alloc(1000, 65);
  const stored = await (await upload(g.id, photoBytes)).json();
  const photoPath = `/g/${g.accessToken}/photos/${stored.photos[0].id}`;
  for (const [range, want] of [["bytes=999999999-", 416], ["bytes=-0", 416], ["bytes=1000-", 416], ["bytes=0-,0-", 200], ["bytes=10-19", 206]]) {
    const r = await fetch(`${url}${photoPath}`, { headers: { Range: range } });
    const body = Buffer.from(await r.arrayBuffer());
    const length = Number(r.headers.get("content-length"));
    const ok = r.status === want && length === body.length && (want !== 416 || r.headers.get("content-range") === "bytes */1000");
    check(ok, `Range: ${range} gets ${want}`, `${r.status}, Content-Length ${length}, Content-Range ${r.headers.get("content-range")}`);
  }

  console.log("5. strict HTTP");
  const piped = await raw(port, [head("GET /favicon.ico HTTP/1.1") + head(`GET /g/${g.accessToken}/photos HTTP/1.1`) + head("GET / HTTP/1.1", "Connection: close\r\n")]);
  const order = [...piped.text.matchAll(/HTTP\/1\.1 (\d{3})/g)].map((m) => m[1]).join(",");
  check(order === "204,200,200", "three pipelined requests get three answers in order", order);
  for (const [what, req, want] of [
    ["two different Content-Length", head("POST /galleries HTTP/1.1", "Content-Length: 2\r\nContent-Length: 30\r\n"), 400],
    ["a NUL in a header value", head("GET / HTTP/1.1", "X-A: a\0b\r\n"), 400],
    ["a folded header", head("GET / HTTP/1.1", "X-A: a\r\n b\r\n"), 400],
    ["an absolute-form target", `GET ${url}/g/${g.accessToken} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`, 200],
  ]) {
    const r = await raw(port, [req], { ms: 1500 });
    check(status(r.text) === want, `${what} gets ${want}`, String(status(r.text)));
  }

  console.log("6. limits");
  const form = new FormData();
  for (let i = 0; i < 3000; i++) form.append("photos", new Blob(["x"]), `${i}.jpg`);
  const many = await fetch(`${url}/galleries/${g.id}/photos`, { method: "POST", headers: auth, body: form }).catch(() => null);
  const photosAfter = readdirSync(path.join(dataDir, "photos", g.id)).length;
  check(many && many.status === 413 && photosAfter === 1, "3,000 one-byte parts get 413 and make no photo", `${many && many.status}, ${photosAfter} file(s) in the gallery`);
  const longName = await raw(port, [head("POST /galleries HTTP/1.1", `Authorization: Bearer ${key}\r\nContent-Type: application/json\r\nContent-Length: ${30 * 2 ** 20 + 12}\r\n`)]);
  check(status(longName.text) === 413, "a 30 MiB gallery name is refused before it is read", String(status(longName.text)));
  const name501 = await fetch(`${url}/galleries`, { method: "POST", headers: { ...auth, "Content-Type": "application/json" }, body: JSON.stringify({ name: "n".repeat(501) }) });
  check(name501.status === 400, "a 501-byte gallery name gets 400", String(name501.status));

  console.log("7. headers");
  for (const p of ["/galleries", "/nope", `/g/${g.accessToken}/photos`]) {
    const r = await fetch(`${url}${p}`, { headers: p === "/galleries" ? auth : {} });
    check(r.headers.get("x-content-type-options") === "nosniff", `JSON from ${p.replace(g.accessToken, "{token}")} carries nosniff`, String(r.status));
  }
  console.log("(a full disk, a read-only data folder, descriptors and HSTS are covered by ctest -L server)");
} catch (e) {
  check(false, "the script ran to its end", e.stack);
} finally {
  await stopServer(server);
  rmSync(dataDir, { recursive: true, force: true });
}
console.log(failures ? `hostile clients: ${failures} case(s) did not hold` : "hostile clients: everything held");
process.exitCode = failures ? 1 : 0;
