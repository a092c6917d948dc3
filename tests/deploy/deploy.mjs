// Deployment test of orrisdune-gallery: a PostgreSQL 15 server, three instances on one shared
// data folder, HAProxy in front with health checks, all started as an unprivileged user in a
// temporary folder. 64 connections of uploads, gallery lists, public pages and selection toggles
// go through HAProxy while one instance is killed with SIGKILL and started again; then
// PostgreSQL itself is stopped as by a crash and started again. Afterwards every acknowledged
// request must be durable and visible through every instance (asked directly), the failed ones
// are listed and must all have been in flight when the instance died, no more of them than
// there were connections. Last, the same load with 1, 2 and 3 instances in rotation gives
// requests per second and the scaling ratio, printed, never asserted.
//
//   node tests/deploy/deploy.mjs [path/to/orrisdune-gallery] [--runs N] [--throughput-only] [--keep]
//
// --runs N measures the throughput N times per instance count and prints min-median-max (the
// benchmark, bench/scaling.sh); --throughput-only skips the kill and the checks; --keep leaves
// the temporary folder for a look. LOAD_SECONDS (8) and THROUGHPUT_SECONDS (4) set the lengths,
// COPIES_SECONDS (45) how long the viewable copies of every photo may take after the load.

import { existsSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Worker } from "node:worker_threads";
import { Cluster, sleep } from "./cluster.mjs";
import { json, merge, noisePng, request, runTraffic, sha256 } from "./traffic.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const program = path.resolve(
  args.find((a, i) => !a.startsWith("--") && args[i - 1] !== "--runs") ||
    process.env.ORRISDUNE_GALLERY_BIN ||
    path.join(repo, "build/test/server/orrisdune-gallery"),
);
const runs = Number(option("--runs", 1));
const throughputOnly = flag("--throughput-only");
const loadSeconds = Number(process.env.LOAD_SECONDS || 8);
const throughputSeconds = Number(process.env.THROUGHPUT_SECONDS || 4);
const copiesSeconds = Number(process.env.COPIES_SECONDS || 45);
const connections = 64;
const instanceCount = 3;

const problems = [];
function fail(message) {
  problems.push(message);
  console.error(`deploy test: ${message}`);
}

// --- setting a run up -----------------------------------------------------------------------

function multipartOf(files) {
  const boundary = "deploy-setup-boundary";
  const parts = files.map(([name, bytes]) =>
    Buffer.concat([Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="photos"; filename="${name}"\r\n\r\n`), bytes, Buffer.from("\r\n")]),
  );
  return { boundary, body: Buffer.concat([...parts, Buffer.from(`--${boundary}--\r\n`)]) };
}

async function must(agent, url, options, expected) {
  const r = await request(agent, url, options);
  if (r.status !== expected) throw new Error(`${options?.method || "GET"} ${url} answered ${r.status ?? r.error}: ${r.body?.toString().slice(0, 300)}`);
  return json(r);
}

// Galleries for the uploads, and one whose photos the connections toggle (two each).
async function prepare(url, key, label) {
  const agent = new http.Agent({ keepAlive: true });
  const auth = { Authorization: `Bearer ${key}` };
  const create = (name) =>
    must(agent, `${url}/galleries`, { method: "POST", headers: { ...auth, "Content-Type": "application/json" }, body: Buffer.from(JSON.stringify({ name })) }, 201);
  const uploadGalleries = [];
  for (let i = 0; i < 4; i++) uploadGalleries.push(await create(`${label} uploads ${i}`));
  const selection = await create(`${label} selection`);
  const photos = [];
  for (let batch = 0; batch < 4; batch++) {
    const { boundary, body } = multipartOf(Array.from({ length: connections / 2 }, (_, i) => [`pick-${batch}-${i}.png`, noisePng(32, 24)]));
    const r = await must(agent, `${url}/galleries/${selection.id}/photos`, { method: "POST", headers: { ...auth, "Content-Type": `multipart/form-data; boundary=${boundary}` }, body }, 201);
    photos.push(...r.photos.map((p) => p.id));
  }
  agent.destroy();
  return {
    key,
    uploadGalleries: uploadGalleries.map((g) => ({ id: g.id, accessToken: g.accessToken })),
    selection: { id: selection.id, accessToken: selection.accessToken, photos },
  };
}

// --- the kill -------------------------------------------------------------------------------

async function killDuringLoad(cluster, setup) {
  const victim = cluster.instances[1];
  const timeline = { t0: performance.now() };
  timeline.start = await cluster.serverStats();
  const live = {};
  const load = runTraffic({ url: cluster.url, setup, connections, seconds: loadSeconds, live });
  const chaos = (async () => {
    await sleep(loadSeconds * 300);
    timeline.before = await cluster.serverStats();
    timeline.victimSessions = timeline.before[victim.name].scur;
    timeline.killedAt = performance.now();
    timeline.inFlight = live.inFlight;
    await cluster.killInstance(victim, "SIGKILL");
    timeline.exitedAt = performance.now();
    await cluster.waitServers([victim.name], "DOWN", 5000);
    timeline.downAt = performance.now();
    await sleep(500);
    await cluster.restartInstance(victim);
    timeline.listeningAt = performance.now();
    await cluster.waitServers([victim.name], "UP", 10000);
    timeline.upAt = performance.now();
  })();
  const [result] = await Promise.all([load, chaos]);
  timeline.after = await cluster.serverStats();
  return { result, timeline, victim };
}

// --- checks, through every instance ---------------------------------------------------------

async function pool(items, width, fn) {
  let next = 0;
  await Promise.all(
    Array.from({ length: width }, async () => {
      while (next < items.length) await fn(items[next++]);
    }),
  );
}

// What a photo's selection may be now: the last acknowledged value, or any value sent after it
// whose request failed (it may have been carried out before its answer was lost).
function allowedStates(history) {
  let last = -1;
  history.forEach((t, i) => t.ok && (last = i));
  const allowed = new Set([last >= 0 ? history[last].selected : false]);
  for (const t of history.slice(last + 1)) allowed.add(t.selected);
  return allowed;
}

async function verify(cluster, setup, result, { copies: copiesMade }) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
  const auth = { Authorization: `Bearer ${setup.key}` };
  const instances = cluster.instances;
  const get = (instance, target, headers = {}) => request(agent, `${instance.url}${target}`, { headers, timeout: 20000 });

  // Galleries: every acknowledged one listed by every instance, with the same counts.
  const expectedGalleries = [...setup.uploadGalleries.map((g) => g.id), setup.selection.id, ...result.galleries.map((g) => g.id)];
  const views = [];
  const counts = new Map(); // instance -> gallery id -> its record in GET /galleries
  for (const instance of instances) {
    const r = await get(instance, "/galleries", auth);
    if (r.status !== 200) {
      fail(`${instance.name}: GET /galleries answered ${r.status ?? r.error}`);
      continue;
    }
    const listed = json(r).galleries;
    const ids = new Set(listed.map((g) => g.id));
    const absent = expectedGalleries.filter((id) => !ids.has(id));
    if (absent.length) fail(`${instance.name} does not list ${absent.length} acknowledged galleries, e.g. ${absent[0]}`);
    views.push(JSON.stringify(listed.map((g) => [g.id, g.photoCount, g.selectedCount]).sort()));
    counts.set(instance.name, new Map(listed.map((g) => [g.id, g])));
  }
  if (new Set(views).size > 1) fail("the instances list the galleries differently");

  // Photo lists: acknowledged photos present, nothing that was never sent, the same everywhere.
  const byToken = new Map();
  for (const u of result.uploads) (byToken.get(u.gallery) || byToken.set(u.gallery, new Map()).get(u.gallery)).set(u.id, u);
  const attemptsByName = new Map(result.attempts.map((a) => [a.fileName, a]));
  const tokens = [...setup.uploadGalleries.map((g) => g.accessToken), setup.selection.accessToken];
  const lists = new Map(); // token -> photos as the first instance lists them
  const unacknowledged = [];
  for (const token of tokens) {
    const seen = [];
    for (const instance of instances) {
      const r = await get(instance, `/g/${token}/photos`);
      if (r.status !== 200) {
        fail(`${instance.name}: GET /g/${token}/photos answered ${r.status ?? r.error}`);
        continue;
      }
      const list = json(r);
      seen.push(JSON.stringify(list.photos.map((p) => [p.id, p.fileName, p.selected])));
      const selected = list.photos.filter((p) => p.selected).length;
      if (list.selectedCount !== selected) fail(`${instance.name}: gallery ${token} counts ${list.selectedCount} selected but marks ${selected}`);
      const record = [...(counts.get(instance.name)?.values() || [])].find((g) => g.accessToken === token);
      if (record && (record.photoCount !== list.photos.length || record.selectedCount !== selected)) {
        fail(`${instance.name}: GET /galleries counts ${record.photoCount} photos, ${record.selectedCount} selected in ${token}; its page lists ${list.photos.length}, ${selected}`);
      }
      if (!lists.has(token)) lists.set(token, list.photos);
      const ids = new Set(list.photos.map((p) => p.id));
      const absent = [...(byToken.get(token)?.keys() || [])].filter((id) => !ids.has(id));
      if (absent.length) fail(`${instance.name}: gallery ${token} lacks ${absent.length} acknowledged uploads, e.g. ${absent[0]}`);
    }
    if (new Set(seen).size > 1) fail(`the instances list gallery ${token} differently`);
    if (token === setup.selection.accessToken) continue;
    for (const p of lists.get(token) || []) {
      if (byToken.get(token)?.has(p.id)) continue;
      const attempt = attemptsByName.get(p.fileName);
      if (!attempt) fail(`gallery ${token} holds ${p.fileName} (${p.id}), which was never sent`);
      else unacknowledged.push({ token, id: p.id, sha: attempt.sha, fileName: p.fileName });
    }
  }

  // Selections: each photo as its connection last saw it acknowledged.
  const finalState = new Map((lists.get(setup.selection.accessToken) || []).map((p) => [p.id, p.selected]));
  let toggled = 0;
  for (const [id, history] of Object.entries(result.toggles)) {
    toggled++;
    const allowed = allowedStates(history);
    if (!allowed.has(finalState.get(id))) {
      fail(`photo ${id} is ${finalState.get(id) ? "selected" : "not selected"}; its last acknowledged toggle says ${[...allowed].join(" or ")}`);
    }
  }

  // Bytes: every stored photo read back through every instance, identical to what was sent.
  const photos = [
    ...result.uploads.map((u) => ({ token: u.gallery, id: u.id, sha: u.sha })),
    ...unacknowledged,
  ];
  let reads = 0;
  const bad = [];
  await pool(
    photos.flatMap((p) => instances.map((instance) => [p, instance])),
    16,
    async ([p, instance]) => {
      const r = await get(instance, `/g/${p.token}/photos/${p.id}`);
      reads++;
      if (r.status !== 200 || sha256(r.body) !== p.sha) bad.push(`${instance.name} ${p.id}: ${r.status ?? r.error}${r.status === 200 ? ", other bytes" : ""}`);
    },
  );
  if (bad.length) fail(`${bad.length} of ${reads} photo reads wrong, e.g. ${bad.slice(0, 3).join("; ")}`);

  // Viewable copies, when they were all made before the crash: still listed and served by
  // every instance.
  const pending = copiesMade ? await waitCopies(cluster, tokens, 10000) : 0;
  if (pending) fail(`${pending} photo listings without viewable copies after the database came back`);
  else if (copiesMade) {
    const copies = photos.map((p, i) => [p, instances[i % instances.length]]);
    const missing = [];
    await pool(copies, 16, async ([p, instance]) => {
      const r = await get(instance, `/g/${p.token}/photos/${p.id}/thumb`);
      if (r.status !== 200 || !/^image\//.test(r.headers["content-type"] || "")) missing.push(`${instance.name} ${p.id}: ${r.status ?? r.error}`);
    });
    if (missing.length) fail(`${missing.length} thumbnails not served, e.g. ${missing.slice(0, 3).join("; ")}`);
  }
  agent.destroy();
  return { galleries: expectedGalleries.length, photos: photos.length, unacknowledged: unacknowledged.length, reads, toggled };
}

// How many photos, counted once per instance that lists them, still lack their viewable copies
// after waiting up to `timeoutMs` for them.
async function waitCopies(cluster, tokens, timeoutMs) {
  const agent = new http.Agent({ keepAlive: true });
  const deadline = Date.now() + timeoutMs;
  let pending = Infinity;
  while (pending && Date.now() < deadline) {
    pending = 0;
    for (const instance of cluster.instances) {
      for (const token of tokens) {
        const r = await request(agent, `${instance.url}/g/${token}/photos`, { timeout: 20000 });
        pending += r.status === 200 ? json(r).photos.filter((p) => !p.thumbUrl).length : 1;
      }
    }
    if (pending) await sleep(250);
  }
  agent.destroy();
  return pending;
}

async function withoutCopies(cluster, tokens) {
  const agent = new http.Agent({ keepAlive: true });
  const ids = new Set();
  for (const token of tokens) {
    const r = await request(agent, `${cluster.instances[0].url}/g/${token}/photos`, { timeout: 20000 });
    if (r.status === 200) for (const p of json(r).photos) if (!p.thumbUrl) ids.add(p.id);
  }
  agent.destroy();
  return [...ids].slice(0, 8).join(", ");
}

async function waitHealthy(cluster, timeoutMs) {
  const agent = new http.Agent({ keepAlive: false });
  const deadline = Date.now() + timeoutMs;
  for (const instance of cluster.instances) {
    for (;;) {
      const r = await request(agent, `${instance.url}/health`, { timeout: 2000 });
      if (r.status === 200) break;
      if (Date.now() > deadline) throw new Error(`${instance.name} /health still answers ${r.status ?? r.error} after the database came back`);
      await sleep(100);
    }
  }
}

// --- throughput -----------------------------------------------------------------------------

// The same load in worker threads, so that the measure is of the service, not of one thread
// of JavaScript making requests.
async function throughput(cluster, setup, seconds, mix) {
  const threads = Math.max(1, Math.min(4, os.availableParallelism?.() ?? os.cpus().length));
  const share = connections / threads;
  const results = await Promise.all(
    Array.from({ length: threads }, (_, t) =>
      new Promise((resolve, reject) => {
        const w = new Worker(path.join(here, "traffic.mjs"), {
          workerData: { traffic: { url: cluster.url, setup, connections: share, seconds, firstConnection: t * share, totalConnections: connections, mix } },
        });
        w.once("message", resolve);
        w.once("error", reject);
        w.once("exit", (code) => code && reject(new Error(`load thread exited with ${code}`)));
      }),
    ),
  );
  return merge(results);
}

function countBy(items, key) {
  const counts = {};
  for (const item of items) counts[key(item)] = (counts[key(item)] || 0) + 1;
  return counts;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const mmm = (xs) => [Math.min(...xs), median(xs), Math.max(...xs)];

async function measureScaling(cluster, key) {
  const figures = { mixed: {}, reads: {} };
  for (let run = 0; run < runs; run++) {
    for (const mix of Object.keys(figures)) {
      for (let n = 1; n <= instanceCount; n++) {
        await cluster.useInstances(n);
        const setup = await prepare(cluster.url, key, `throughput ${mix} ${n} run ${run}`);
        const r = await throughput(cluster, setup, throughputSeconds, mix);
        const failed = r.failures.length;
        if (failed) fail(`${failed} requests failed with ${n} instances and none killed: ${r.failures.slice(0, 3).map((f) => `${f.op} ${f.what}`).join("; ")}`);
        if (r.inconsistencies.length) fail(`with ${n} instances: ${r.inconsistencies.slice(0, 3).join("; ")}`);
        const rps = r.requests / r.elapsed;
        (figures[mix][n] ||= []).push(rps);
        console.log(`throughput, ${mix}, ${n} instance${n > 1 ? "s" : ""}, run ${run + 1}: ${rps.toFixed(0)} requests/s (${r.requests} in ${r.elapsed.toFixed(1)} s; served by ${JSON.stringify(r.servedBy)})`);
      }
    }
  }
  await cluster.useInstances(instanceCount);
  const cpus = os.availableParallelism?.() ?? os.cpus().length;
  for (const [mix, byCount] of Object.entries(figures)) {
    console.log(`\nthroughput through HAProxy, ${mix} load, ${connections} connections, ${throughputSeconds} s per run, ${runs} run(s), requests/s min-median-max`);
    for (let n = 1; n <= instanceCount; n++) console.log(`  ${n} instance${n > 1 ? "s" : " "}: ${mmm(byCount[n]).map((v) => v.toFixed(0)).join(" - ")}`);
    const one = mmm(byCount[1]);
    const three = mmm(byCount[instanceCount]);
    console.log(`  scaling ${instanceCount} vs 1, ${mix} load (ratio of the minima, medians, maxima): ${three.map((v, i) => (v / one[i]).toFixed(2)).join(" - ")} on ${cpus} CPUs`);
  }
}

// --- the test -------------------------------------------------------------------------------

let cluster;
const onSignal = async (signal) => {
  console.error(`deploy test: ${signal}, stopping everything`);
  await cluster?.close();
  process.exit(1);
};
process.once("SIGINT", onSignal);
process.once("SIGTERM", onSignal);

try {
  if (!existsSync(program)) throw new Error(`${program} is not built: cmake --build --preset test --target orrisdune-gallery`);
  const t0 = performance.now();
  cluster = new Cluster(program);
  await cluster.startDatabase();
  const key = cluster.accountAdd("deploy");
  for (let i = 1; i <= instanceCount; i++) await cluster.startInstance(`g${i}`);
  await cluster.startBalancer();
  console.log(
    `deploy test: PostgreSQL on 127.0.0.1:${cluster.pgPort}, ${instanceCount} instances (${cluster.instances.map((i) => i.port).join(", ")}), ` +
      `HAProxy on ${cluster.frontPort}, as ${cluster.user}, in ${cluster.dir} (${((performance.now() - t0) / 1000).toFixed(1)} s to start)`,
  );

  if (!throughputOnly) {
    const setup = await prepare(cluster.url, key, "kill");
    const { result, timeline, victim } = await killDuringLoad(cluster, setup);
    const rel = (t) => ((t - timeline.killedAt) / 1000).toFixed(2);
    console.log(
      `\nload: ${connections} connections for ${loadSeconds} s through HAProxy, ${result.requests} requests; ${victim.name} killed (SIGKILL) ` +
        `with ${timeline.inFlight} requests in flight (${timeline.victimSessions} of them on ${victim.name} as HAProxy counts its sessions), DOWN for HAProxy after ${rel(timeline.downAt)} s, restarted at ${rel(timeline.listeningAt)} s, UP at ${rel(timeline.upAt)} s`,
    );
    console.log("operation        acknowledged   failed");
    for (const [op, c] of Object.entries(result.counts)) console.log(`${op.padEnd(16)} ${String(c.ok).padStart(12)} ${String(c.failed).padStart(8)}`);
    console.log(`served by: ${JSON.stringify(result.servedBy)}`);
    // Every failure, by what it was; the first ones in full.
    const kinds = countBy(result.failures, (f) => `${f.op}: ${f.what}`);
    console.log(`failed: ${result.failures.length}${result.failures.length ? `, ${JSON.stringify(kinds)}` : ""}`);
    for (const f of result.failures.slice(0, 20)) console.log(`  ${f.op} ${f.target}: ${f.what} (sent ${rel(f.sentAt)} s, ended ${rel(f.at)} s after the kill)`);

    // Failures: only requests that were in flight on the killed instance. One sent after it
    // died must have gone elsewhere (retried on another instance if it could not connect); one
    // that ended before the kill has nothing to do with it.
    const unrelated = result.failures.filter((f) => f.sentAt > timeline.exitedAt || f.at < timeline.killedAt);
    if (unrelated.length) fail(`${unrelated.length} requests failed that were not in flight when ${victim.name} died, e.g. ${unrelated[0].op} ${unrelated[0].what}`);
    if (result.failures.length > timeline.inFlight) fail(`${result.failures.length} requests failed, more than the ${timeline.inFlight} in flight when ${victim.name} was killed`);
    // HAProxy's side: the instances that were not killed failed nothing (no error, no abort).
    const errors = (name) => ["eresp", "srv_abrt", "econ"].map((k) => `${k} ${timeline.after[name][k] - timeline.start[name][k]}`).join(", ");
    console.log(`HAProxy's counts during the load: ${cluster.instances.map((i) => `${i.name} ${errors(i.name)}`).join("; ")}`);
    for (const i of cluster.instances) {
      if (i === victim) continue;
      const a = timeline.after[i.name];
      const b = timeline.start[i.name];
      if (a.eresp > b.eresp || a.srv_abrt > b.srv_abrt || a.econ > b.econ) fail(`HAProxy counted errors on ${i.name}, which was not killed: ${errors(i.name)}`);
    }
    if (result.inconsistencies.length) fail(`answers contradicting acknowledged requests: ${result.inconsistencies.slice(0, 5).join("; ")}`);
    if (!(timeline.upAt < timeline.t0 + loadSeconds * 1000)) fail(`${victim.name} was back in HAProxy's rotation only after the load ended`);
    if (!result.servedBy[victim.name]) fail(`${victim.name} served nothing`);
    for (const op of ["upload", "toggle", "listGalleries", "photoList", "page"]) if (!result.counts[op]?.ok) fail(`no ${op} was acknowledged`);

    // The copies of every photo, made by whichever instance claimed it, the killed one's
    // claims included; then the database crashes and comes back: what was committed, copies
    // included, is still there.
    const tokens = [...setup.uploadGalleries.map((g) => g.accessToken), setup.selection.accessToken];
    const t = performance.now();
    const pending = await waitCopies(cluster, tokens, copiesSeconds * 1000);
    if (pending) {
      fail(
        `${pending} photo listings (each photo once per instance) still without viewable copies ${copiesSeconds} s after the load, ` +
          `though ${victim.name} is back under its name to finish what it had claimed: ${await withoutCopies(cluster, tokens)}`,
      );
    } else {
      console.log(`viewable copies of every photo listed by every instance ${((performance.now() - t) / 1000).toFixed(1)} s after the load`);
    }
    cluster.pgStop("immediate");
    cluster.pgStart();
    await waitHealthy(cluster, 20000);

    const v = await verify(cluster, setup, result, { copies: !pending });
    console.log(
      `\nafter the kill and a PostgreSQL crash: ${v.galleries} galleries and ${v.photos} photos (${v.unacknowledged} of them from failed uploads) ` +
        `checked through each of the ${cluster.instances.length} instances, ${v.reads} photo reads, ${v.toggled} toggled photos as last acknowledged`,
    );
  }

  await measureScaling(cluster, key);
  console.log(`\ndeploy test: ${((performance.now() - t0) / 1000).toFixed(1)} s in all`);
} catch (e) {
  // A fault of this script shows where it is; a refused step says only what was refused.
  fail(e instanceof TypeError || e instanceof ReferenceError ? e.stack : e.message);
} finally {
  if (problems.length && cluster) console.error(cluster.logs());
  await cluster?.close({ keep: flag("--keep") });
  if (problems.length) {
    console.error(`deploy test: FAILED (${problems.length} problem${problems.length > 1 ? "s" : ""})`);
    process.exitCode = 1;
  } else {
    console.log("deploy test: passed");
  }
}
