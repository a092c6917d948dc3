// The proofing page on a mid-range phone: headless Chromium under CDP emulation (4x CPU
// slowdown, 1.6 Mbit/s down, 150 ms round trip, a 412x823 screen at 1.75x), a cold load of a
// 200-photo gallery of 24 MP JPEGs published with the desktop's default preset. Prints the bytes
// transferred before the first scroll, Largest Contentful Paint, Cumulative Layout Shift and how
// long a tap takes to be saved, and, given an older service, the same figures for its page and
// the ratios. A benchmark, not a test: it fails only when it cannot measure.
//
// Usage: node tests/load/phone.mjs [path/to/orrisdune-gallery] [--baseline path/to/older/orrisdune-gallery]
// The baseline is the page before the proofing work: commit 72a9aef, built apart
// (`git archive 72a9aef`; server/README.md has the commands).
// Environment: PHONE_PHOTOS (folder for the generated photos, kept between runs),
// PHONE_COUNT (200), ORRISDUNE_CLI (the orrisdune-cli that publishes), CHROMIUM_PATH.

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, existsSync, mkdirSync, readdirSync, linkSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { createRequire } from "node:module";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
// The browser test's copy of playwright-core (cd tests/browser && npm ci).
const { chromium } = createRequire(path.join(repo, "tests/browser/package.json"))("playwright-core");

const args = process.argv.slice(2);
const baselineAt = args.indexOf("--baseline");
const baseline = baselineAt >= 0 ? args.splice(baselineAt, 2)[1] : process.env.PHONE_BASELINE_BIN;
const built = (name, dir) =>
  ["test", "dev", "release"].map((p) => path.join(repo, "build", p, dir, name)).find(existsSync);
const program = args[0] || process.env.ORRISDUNE_GALLERY_BIN || built("orrisdune-gallery", "server");
const cli = process.env.ORRISDUNE_CLI || built("orrisdune-cli", "src");
const chromiumPath = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
const count = Number(process.env.PHONE_COUNT || 200);
const photoDir = process.env.PHONE_PHOTOS || path.join(repo, "build/bench/phone-photos");
// Distinct pictures; the gallery's other photos are links to them, each still published in full.
const distinct = Math.min(20, count);

const phone = { width: 412, height: 823, deviceScaleFactor: 1.75 };
const network = { offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8 };
const cpuSlowdown = 4;
// The first screen has loaded when nothing has been asked for this long, or at the cap.
const quietMs = 2000;
const lookMs = 8000;
const capMs = 120000;

// The desktop's default preset (ui/src/storage.js), as the page sends it.
const preset = {
  content: { kind: "text", text: "© Ton Nom" },
  position: "bottomRight",
  opacity: 0.7,
  scale: 0.15,
  margin: 0.03,
  maxDimension: 2048,
};

function run(command, argv, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, argv, { stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.once("error", reject);
    child.once("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`${command} exited with ${code}: ${out.slice(-500)}`))));
    child.stdin.end(input || "");
  });
}

// Noisy 6000x4000 JPEGs (about 10 MB each), made once with ImageMagick.
async function ensurePhotos() {
  const sources = path.join(photoDir, "sources");
  const gallery = path.join(photoDir, `gallery-${count}`);
  mkdirSync(sources, { recursive: true });
  const missing = [];
  for (let i = 0; i < distinct; i++) {
    const file = path.join(sources, `src-${String(i).padStart(2, "0")}.jpg`);
    if (!existsSync(file)) missing.push([i, file]);
  }
  if (missing.length) console.log(`phone: making ${missing.length} 24 MP JPEGs in ${sources}`);
  const workers = Array.from({ length: 4 }, async () => {
    while (missing.length) {
      const [i, file] = missing.shift();
      await run("convert", ["-size", "600x400", "-seed", String(i + 1), "plasma:fractal", "-resize", "6000x4000!",
        "-seed", String(i + 1), "-attenuate", "0.4", "+noise", "Gaussian", "-quality", "90", `${file}.part.jpg`]);
      execFileSync("mv", [`${file}.part.jpg`, file]);
    }
  });
  await Promise.all(workers);
  mkdirSync(gallery, { recursive: true });
  for (let i = 0; i < count; i++) {
    const target = path.join(gallery, `IMG_${String(i + 1).padStart(4, "0")}.jpg`);
    if (!existsSync(target)) linkSync(path.join(sources, `src-${String(i % distinct).padStart(2, "0")}.jpg`), target);
  }
  if (readdirSync(gallery).length !== count) throw new Error(`${gallery} does not hold exactly ${count} photos`);
  return gallery;
}

async function startServer(bin) {
  const dataDir = mkdtempSync(path.join(tmpdir(), "orrisdune-gallery-phone-"));
  const key = execFileSync(bin, ["account", "add", "--data", dataDir, "phone"], { encoding: "utf8" }).trimEnd().split("\n").pop();
  const child = spawn(bin, ["serve", "--data", dataDir, "--listen", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("server did not start in 20 s")), 20000);
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      m ? resolve(m[1]) : reject(new Error(`unexpected first line: ${line}`));
    });
  });
  const stop = async () => {
    if (child.exitCode === null) {
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await exited;
    }
    rmSync(dataDir, { recursive: true, force: true });
  };
  return { url, key, stop };
}

// Published by the desktop's own command, exactly as the window publishes.
async function publish(server, folder) {
  const started = Date.now();
  const out = await run(cli, ["publish_gallery", "-"], JSON.stringify({
    serverUrl: server.url, publicBaseUrl: server.url, name: "Wedding", sourceFolder: folder, preset, apiKey: server.key,
  }));
  const answer = JSON.parse(out.trimEnd().split("\n").pop());
  if (!answer.ok) throw new Error(`publish_gallery: ${JSON.stringify(answer.error)}`);
  console.log(`phone: published ${count} photos in ${((Date.now() - started) / 1000).toFixed(0)} s`);
  return { id: answer.ok.galleryId, token: answer.ok.url.split("/").pop() };
}

// The same web copies, uploaded to the older service as they are.
async function copyGallery(from, gallery, to) {
  const auth = { Authorization: `Bearer ${to.key}` };
  const created = await (await fetch(`${to.url}/galleries`, {
    method: "POST", headers: { ...auth, "Content-Type": "application/json" }, body: JSON.stringify({ name: "Wedding" }),
  })).json();
  const list = await (await fetch(`${from.url}/g/${gallery.token}/photos`)).json();
  for (const p of list.photos) {
    const bytes = await (await fetch(`${from.url}/g/${gallery.token}/photos/${p.id}`)).arrayBuffer();
    const form = new FormData();
    form.append("photos", new Blob([bytes]), p.fileName);
    const r = await fetch(`${to.url}/galleries/${created.id}/photos`, { method: "POST", headers: auth, body: form });
    if (r.status !== 201) throw new Error(`copy upload answered ${r.status}`);
  }
  return { id: created.id, token: created.accessToken };
}

async function waitForCopies(server, gallery) {
  const started = Date.now();
  for (;;) {
    const list = await (await fetch(`${server.url}/g/${gallery.token}/photos`)).json();
    const left = list.photos.filter((p) => p.thumbUrl === null).length;
    if (left === 0) break;
    if (Date.now() - started > 30 * 60 * 1000) throw new Error(`${left} photos still without copies after 30 min`);
    await new Promise((r) => setTimeout(r, 1000));
  }
  console.log(`phone: copies made in ${((Date.now() - started) / 1000).toFixed(0)} s after publishing`);
}

async function measure(browser, server, gallery) {
  const context = await browser.newContext({ viewport: { width: phone.width, height: phone.height },
    deviceScaleFactor: phone.deviceScaleFactor, isMobile: true, hasTouch: true, locale: "en-US" });
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__cls = 0;
    new PerformanceObserver((l) => l.getEntries().forEach((e) => { if (!e.hadRecentInput) window.__cls += e.value; }))
      .observe({ type: "layout-shift", buffered: true });
    new PerformanceObserver((l) => { const e = l.getEntries().at(-1); window.__lcp = e.renderTime || e.loadTime || e.startTime; })
      .observe({ type: "largest-contentful-paint", buffered: true });
    // When the finger touched the screen, on the page's clock.
    document.addEventListener("pointerdown", (e) => { window.__tap = e.timeStamp; }, { capture: true, passive: true });
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  await cdp.send("Network.emulateNetworkConditions", network);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: cpuSlowdown });

  // Bytes on the wire per request; an answer still arriving at the cap counts as far as it got.
  const received = new Map();
  let inFlight = 0;
  let lastActivity = Date.now();
  cdp.on("Network.requestWillBeSent", () => { inFlight++; lastActivity = Date.now(); });
  cdp.on("Network.dataReceived", (e) => { received.set(e.requestId, (received.get(e.requestId) || 0) + e.encodedDataLength); lastActivity = Date.now(); });
  cdp.on("Network.loadingFinished", (e) => { received.set(e.requestId, e.encodedDataLength); inFlight--; lastActivity = Date.now(); });
  cdp.on("Network.loadingFailed", () => { inFlight--; lastActivity = Date.now(); });

  const started = Date.now();
  await page.goto(`${server.url}/g/${gallery.token}`, { waitUntil: "load", timeout: capMs });
  while (Date.now() - started < capMs && (inFlight > 0 || Date.now() - lastActivity < quietMs)) {
    await new Promise((r) => setTimeout(r, 100));
  }
  const capped = Date.now() - started >= capMs;
  const bytes = [...received.values()].reduce((a, b) => a + b, 0);
  const requests = received.size;
  const { lcp, cls } = await page.evaluate(() => ({ lcp: window.__lcp, cls: window.__cls }));

  // A client looks at the first screen before tapping: the tap comes well after the page went
  // quiet, when a short keep-alive would have closed every connection.
  await new Promise((r) => setTimeout(r, lookMs));
  // A tap on the first photo, until the service's answer that it keeps it has arrived: from the
  // touch's own time stamp to the end of that answer, both on the page's clock.
  const box = await page.locator("[data-photo-id]").first().boundingBox();
  const saved = page.waitForResponse((r) => r.url().includes("/selection/") && r.request().method() === "PUT");
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
  const reply = await saved;
  if (!reply.ok()) throw new Error(`the tap's save answered ${reply.status()}`);
  await reply.finished();
  const toggleMs = Math.round(await page.evaluate(() => {
    const [put] = performance.getEntriesByType("resource").filter((e) => e.name.includes("/selection/"));
    return put.responseEnd - window.__tap;
  }));
  const selections = await (await fetch(`${server.url}/galleries/${gallery.id}/selections`, {
    headers: { Authorization: `Bearer ${server.key}` } })).json();
  if (selections.photos.length !== 1) throw new Error("the service does not hold the tapped photo");
  await context.close();
  return { bytes, requests, lcp, cls, toggleMs, capped };
}

function report(label, m) {
  const mb = (m.bytes / 1e6).toFixed(2);
  console.log(`${label.padEnd(9)} ${`${mb} MB`.padStart(10)} ${String(m.requests).padStart(5)} ` +
    `${`${(m.lcp / 1000).toFixed(2)} s`.padStart(9)} ${m.cls.toFixed(3).padStart(7)} ${`${m.toggleMs} ms`.padStart(9)}` +
    (m.capped ? `   (still loading after ${capMs / 1000} s)` : ""));
}

const servers = [];
let browser;
try {
  if (!program || !existsSync(program)) throw new Error("orrisdune-gallery is not built");
  if (!cli || !existsSync(cli)) throw new Error("orrisdune-cli is not built");
  if (baseline && !existsSync(baseline)) throw new Error(`no baseline program at ${baseline}`);
  const folder = await ensurePhotos();
  const current = await startServer(program);
  servers.push(current);
  const gallery = await publish(current, folder);
  await waitForCopies(current, gallery);
  let old = null;
  if (baseline) {
    const server = await startServer(baseline);
    servers.push(server);
    old = { server, gallery: await copyGallery(current, gallery, server) };
  }
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true,
    args: ["--disable-dev-shm-usage", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])] });
  const now = await measure(browser, current, gallery);
  console.log(`phone: ${phone.width}x${phone.height} @${phone.deviceScaleFactor}x, CPU /${cpuSlowdown}, ` +
    `${network.downloadThroughput * 8 / 1e6} Mbit/s down, ${network.latency} ms, ${count} photos, cold cache`);
  console.log("page      first screen  reqs       LCP     CLS    toggle");
  report("this", now);
  console.log(`targets   ${"1.50 MB".padStart(10)}       ${"2.50 s".padStart(9)} ${"0.020".padStart(7)} ${"300 ms".padStart(9)}`);
  if (old) {
    const then = await measure(browser, old.server, old.gallery);
    report("baseline", then);
    const ratio = (a, b) => (b === 0 ? "-" : `${(a / b).toFixed(a / b < 10 ? 2 : 0)}x`);
    console.log(`baseline/this: bytes ${ratio(then.bytes, now.bytes)}, LCP ${ratio(then.lcp, now.lcp)}, ` +
      `CLS ${then.cls.toFixed(3)} vs ${now.cls.toFixed(3)}, toggle ${ratio(then.toggleMs, now.toggleMs)}`);
  }
} catch (e) {
  console.error(`phone: ${e.stack || e.message}`);
  process.exitCode = 1;
} finally {
  await browser?.close();
  for (const s of servers) await s.stop();
}
