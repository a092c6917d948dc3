// The traffic of a busy host, through the load balancer: photographers uploading and listing
// their galleries, clients opening the public page and toggling photos on it. Every request is
// accounted for: an acknowledged one is recorded (what was stored, where), a failed one is
// counted by its status or error with the time it was sent, so that nothing fails silently.
//
// Runs in the calling thread, or in worker threads (`node traffic.mjs` as a Worker) when the
// load must not be limited by one thread of JavaScript.

import { createHash, randomBytes } from "node:crypto";
import http from "node:http";
import { parentPort, workerData, isMainThread } from "node:worker_threads";
import { deflateSync } from "node:zlib";

// --- photos ---------------------------------------------------------------------------------

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// A real picture (the service makes its viewable copies from it), of noise, so that no two
// uploads are alike and the bytes read back identify the upload they came from.
export function noisePng(width = 96, height = 64) {
  const rows = [];
  for (let y = 0; y < height; y++) rows.push(Buffer.from([0]), randomBytes(width * 3));
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 1 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

export const sha256 = (buf) => createHash("sha256").update(buf).digest("hex");

// --- requests -------------------------------------------------------------------------------

// One request; resolves with { status, headers, body } or { error }, never rejects.
export function request(agent, url, { method = "GET", headers = {}, body, timeout = 10000 } = {}) {
  return new Promise((resolve) => {
    const req = http.request(url, { method, agent, headers: body ? { ...headers, "Content-Length": body.length } : headers });
    req.setTimeout(timeout, () => req.destroy(Object.assign(new Error("timed out"), { code: "TIMEOUT" })));
    req.on("error", (e) => resolve({ error: e.code || e.message }));
    req.on("response", (res) => {
      const parts = [];
      res.on("data", (d) => parts.push(d));
      res.on("error", (e) => resolve({ error: e.code || e.message }));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.end(body);
  });
}

export function json(r) {
  try {
    return JSON.parse(r.body.toString("utf8"));
  } catch {
    return undefined;
  }
}

const boundary = "deploy-test-boundary";
function multipart(fileName, bytes) {
  return Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="photos"; filename="${fileName}"\r\n` + "Content-Type: image/png\r\n\r\n"),
    bytes,
    Buffer.from(`\r\n--${boundary}--\r\n`),
  ]);
}

// --- the load -------------------------------------------------------------------------------

// The mixes, by weight: what each connection does next. "mixed" is the workflow's, with every
// toggle on one gallery (so every instance contends for that gallery's row) and every upload
// synced to the one disk; "reads" is what clients looking at galleries ask, which adds no
// write to the database.
export const mixes = {
  mixed: [
    ["upload", 22],
    ["createGallery", 3],
    ["listGalleries", 15],
    ["page", 12],
    ["photoList", 16],
    ["toggle", 32],
  ],
  reads: [
    ["listGalleries", 15],
    ["page", 12],
    ["photoList", 16],
  ],
};
function picker(mix) {
  const totalWeight = mix.reduce((a, [, w]) => a + w, 0);
  return () => {
    let r = Math.random() * totalWeight;
    for (const [op, w] of mix) if ((r -= w) < 0) return op;
    return mix[0][0];
  };
}

// `setup`: { key, uploadGalleries: [{id, accessToken}], selection: {accessToken, photos: [id]} }
// The selection photos are shared out between the connections: each is toggled by one
// connection only, so its last acknowledged state is well defined, while the gallery's
// selection is changed by every connection at once, through every instance.
// `live.inFlight` is kept at the number of requests sent and not yet answered.
export async function runTraffic({ url, setup, connections, seconds, firstConnection = 0, totalConnections = connections, live = {}, mix = "mixed" }) {
  const pick = picker(mixes[mix]);
  const agent = new http.Agent({ keepAlive: true, maxSockets: connections, maxFreeSockets: connections });
  const auth = { Authorization: `Bearer ${setup.key}` };
  const result = {
    counts: {}, // op -> { ok, failed }
    failures: [], // { op, at, sentAt, what }
    inconsistencies: [], // a 2xx answer that contradicts an earlier acknowledged one
    uploads: [], // acknowledged: { gallery, id, sha }
    attempts: [], // every upload sent that was not acknowledged: { gallery, sha, what }
    galleries: [], // acknowledged creations: { id, accessToken }
    toggles: {}, // photo id -> [{ selected, ok }] in the order sent
    servedBy: {},
    requests: 0,
  };
  live.inFlight = 0;
  const acked = {
    galleries: new Set(setup.uploadGalleries.map((g) => g.id)),
    photos: new Map(setup.uploadGalleries.map((g) => [g.accessToken, new Set()])),
  };
  const start = performance.now();
  const end = start + seconds * 1000;
  const count = (op, ok) => {
    const c = (result.counts[op] ||= { ok: 0, failed: 0 });
    ok ? c.ok++ : c.failed++;
  };

  const send = async (op, target, options) => {
    const sentAt = performance.now();
    live.inFlight++;
    const r = await request(agent, `${url}${target}`, options);
    live.inFlight--;
    result.requests++;
    const ok = r.status >= 200 && r.status < 300;
    count(op, ok);
    if (ok) {
      const by = r.headers["x-served-by"] || "?";
      result.servedBy[by] = (result.servedBy[by] || 0) + 1;
    } else {
      const what = r.error ? `error ${r.error}` : `${r.status} ${r.body.toString("utf8").replace(/<[^>]*>/g, " ").replace(/\s+/g, " ").trim().slice(0, 100)}`;
      result.failures.push({ op, target, sentAt, at: performance.now(), what });
    }
    return { ...r, ok, sentAt };
  };

  const connection = async (index) => {
    const mine = setup.selection.photos.filter((_, i) => i % totalConnections === index);
    let seq = 0;
    while (performance.now() < end) {
      const op = pick();
      if (op === "upload") {
        const g = setup.uploadGalleries[seq % setup.uploadGalleries.length];
        const bytes = noisePng();
        const sha = sha256(bytes);
        const fileName = `c${index}-${seq}.png`;
        const r = await send(op, `/galleries/${g.id}/photos`, {
          method: "POST",
          headers: { ...auth, "Content-Type": `multipart/form-data; boundary=${boundary}` },
          body: multipart(fileName, bytes),
        });
        const photo = r.ok && json(r)?.photos?.[0];
        if (photo && photo.id) {
          result.uploads.push({ gallery: g.accessToken, id: photo.id, fileName, sha });
          acked.photos.get(g.accessToken).add(photo.id);
        } else {
          result.attempts.push({ gallery: g.accessToken, fileName, sha, what: r.error || r.status });
          if (r.ok) result.inconsistencies.push(`upload answered ${r.status} without a photo: ${r.body}`);
        }
      } else if (op === "createGallery") {
        const r = await send(op, "/galleries", {
          method: "POST",
          headers: { ...auth, "Content-Type": "application/json" },
          body: Buffer.from(JSON.stringify({ name: `Gallery c${index}-${seq}` })),
        });
        const g = r.ok && json(r);
        if (g && g.id) {
          result.galleries.push({ id: g.id, accessToken: g.accessToken });
          acked.galleries.add(g.id);
        }
      } else if (op === "listGalleries") {
        const before = [...acked.galleries];
        const r = await send(op, "/galleries", { headers: auth });
        if (r.ok) {
          const listed = new Set((json(r)?.galleries || []).map((g) => g.id));
          const absent = before.filter((id) => !listed.has(id));
          if (absent.length) result.inconsistencies.push(`GET /galleries (by ${r.headers["x-served-by"]}) lacks acknowledged galleries ${absent.slice(0, 3).join(", ")}`);
        }
      } else if (op === "page") {
        const g = setup.uploadGalleries[seq % setup.uploadGalleries.length];
        const r = await send(op, `/g/${g.accessToken}`, {});
        if (r.ok && !r.body.includes("gallery-name")) result.inconsistencies.push(`the public page came without its name: ${r.body.slice(0, 200)}`);
      } else if (op === "photoList") {
        const g = setup.uploadGalleries[seq % setup.uploadGalleries.length];
        const before = [...acked.photos.get(g.accessToken)];
        const r = await send(op, `/g/${g.accessToken}/photos`, {});
        if (r.ok) {
          const listed = new Set((json(r)?.photos || []).map((p) => p.id));
          const absent = before.filter((id) => !listed.has(id));
          if (absent.length) result.inconsistencies.push(`photo list (by ${r.headers["x-served-by"]}) lacks acknowledged photos ${absent.slice(0, 3).join(", ")}`);
        }
      } else if (op === "toggle" && mine.length) {
        const id = mine[seq % mine.length];
        const history = (result.toggles[id] ||= []);
        const lastOk = history.findLast((t) => t.ok);
        const selected = !(lastOk ? lastOk.selected : false);
        const entry = { selected, ok: false };
        history.push(entry);
        const r = await send(op, `/g/${setup.selection.accessToken}/selection/${id}`, {
          method: "PUT",
          headers: { "Content-Type": "application/json" },
          body: Buffer.from(JSON.stringify({ selected })),
        });
        entry.ok = r.ok;
        if (r.ok && json(r)?.selected !== selected) result.inconsistencies.push(`toggle of ${id} to ${selected} answered ${r.body}`);
      }
      seq++;
    }
  };

  const loops = Array.from({ length: connections }, (_, i) => connection(firstConnection + i));
  await Promise.all(loops);
  result.elapsed = (performance.now() - start) / 1000;
  agent.destroy();
  return result;
}

// Merges the results of several runs (threads) into one.
export function merge(results) {
  const out = { counts: {}, failures: [], inconsistencies: [], uploads: [], attempts: [], galleries: [], toggles: {}, servedBy: {}, requests: 0, elapsed: 0 };
  for (const r of results) {
    for (const [op, c] of Object.entries(r.counts)) {
      const o = (out.counts[op] ||= { ok: 0, failed: 0 });
      o.ok += c.ok;
      o.failed += c.failed;
    }
    for (const k of ["failures", "inconsistencies", "uploads", "attempts", "galleries"]) out[k].push(...r[k]);
    Object.assign(out.toggles, r.toggles);
    for (const [by, n] of Object.entries(r.servedBy)) out.servedBy[by] = (out.servedBy[by] || 0) + n;
    out.requests += r.requests;
    out.elapsed = Math.max(out.elapsed, r.elapsed);
  }
  return out;
}

if (!isMainThread && workerData?.traffic) {
  runTraffic(workerData.traffic).then((r) => parentPort.postMessage(r));
}
