// The client's proofing page in headless Chromium, against the real orrisdune-gallery on a free
// loopback port: select photos by click, key and tap, reload, and read the selection back
// through the API.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, readFileSync, existsSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");

function findProgram() {
  const candidates = [
    process.env.ORRISDUNE_GALLERY_BIN,
    path.join(repo, "build/test/server/orrisdune-gallery"),
    path.join(repo, "build/dev/server/orrisdune-gallery"),
  ].filter(Boolean);
  const found = candidates.find((p) => existsSync(p));
  if (!found) {
    throw new Error(`orrisdune-gallery not built (looked at ${candidates.join(", ")})`);
  }
  return found;
}

const program = findProgram();
const chromiumPath = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
const artifacts = process.env.ORRISDUNE_ARTIFACTS || path.join(repo, "build/artifacts");
const corpus = path.resolve(repo, "../shared/corpus");

let dataDir;
let server;
let base;
let apiKey;
let browser;

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ["serve", "--data", dataDir, "--listen", "127.0.0.1:0"], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    const timer = setTimeout(() => reject(new Error("server did not start in 20 s")), 20000);
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => {
      clearTimeout(timer);
      const match = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (!match) {
        reject(new Error(`unexpected first line: ${line}`));
        return;
      }
      resolve({ child, url: match[1] });
    });
    child.once("exit", (code) => reject(new Error(`server exited with ${code}`)));
  });
}

async function api(method, route, body, headers = {}) {
  const response = await fetch(base + route, {
    method,
    headers: { Authorization: `Bearer ${apiKey}`, ...headers },
    body,
  });
  const text = await response.text();
  return { status: response.status, json: text ? JSON.parse(text) : null };
}

async function createGallery(name, files) {
  const created = await api("POST", "/galleries", JSON.stringify({ name }), {
    "Content-Type": "application/json",
  });
  assert.equal(created.status, 201);
  for (const [fileName, bytes] of files) {
    const form = new FormData();
    form.append("photos", new Blob([bytes]), fileName);
    const uploaded = await api("POST", `/galleries/${created.json.id}/photos`, form);
    assert.equal(uploaded.status, 201);
  }
  return created.json;
}

function samplePhotos() {
  const names = [
    "jpeg-turbo/testorig.jpg",
    "jpeg-turbo/testimgint.jpg",
    "jpeg-turbo/testorig.png",
    "webp/test.webp",
    "jpeg-turbo/vgl_5674_0098.png",
  ];
  return names.map((name, i) => {
    const file = path.join(corpus, name);
    // Without the shared corpus the page still works; the tiles then show no picture.
    const bytes = existsSync(file) ? readFileSync(file) : Buffer.from(`photo ${i}`);
    return [`IMG_${1000 + i}${path.extname(name)}`, bytes];
  });
}

function launchArgs() {
  // Containers often have a tiny /dev/shm, which Chromium would otherwise fill and crash on.
  const args = ["--disable-dev-shm-usage"];
  // Chromium's sandbox cannot start as root; anyone else keeps it.
  if (process.getuid && process.getuid() === 0) {
    args.push("--no-sandbox");
  }
  return args;
}

before(async () => {
  dataDir = mkdtempSync(path.join(tmpdir(), "orrisdune-gallery-browser-"));
  const out = execFileSync(program, ["account", "add", "--data", dataDir, "studio"], {
    encoding: "utf8",
  });
  apiKey = out.trimEnd().split("\n").pop();
  ({ child: server, url: base } = await startServer());
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: launchArgs(),
  });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once("exit", resolve));
    server.kill("SIGTERM");
    await exited;
  }
  if (dataDir) {
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test("select two photos, reload, and the API returns those two", async () => {
  const name = '<script>window.__injected = true</script> Mariage & "Anna" <b>';
  const gallery = await createGallery(name, samplePhotos());
  const context = await browser.newContext({ locale: "en-GB", viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on("dialog", (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));

  await page.goto(`${base}/g/${gallery.accessToken}`);
  assert.equal(await page.locator("#gallery-name").textContent(), name);
  assert.equal(await page.title(), name);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.locator("#gallery-name b").count(), 0);

  const photos = page.locator("[data-photo-id]");
  assert.equal(await photos.count(), 5);
  const counter = page.locator("#counter");
  assert.equal(await counter.getAttribute("data-count"), "0");
  assert.match(await counter.textContent(), /No photo selected/);

  // One by mouse, one by keyboard.
  const saved = () => page.waitForResponse((r) => r.url().includes("/selection/") && r.ok());
  let reply = saved();
  await photos.nth(3).click();
  await reply;
  reply = saved();
  await photos.nth(1).focus();
  await page.keyboard.press("Space");
  await reply;
  assert.equal(await counter.getAttribute("data-count"), "2");
  assert.match(await counter.textContent(), /2 photos selected/);
  await page.screenshot({ path: path.join(artifacts, "gallery-page.png"), fullPage: true });

  // Pressing twice gives the photo back.
  reply = saved();
  await photos.nth(0).click();
  await reply;
  reply = saved();
  await photos.nth(0).click();
  await reply;

  await page.reload();
  const pressed = page.locator('[data-photo-id][aria-pressed="true"]');
  assert.equal(await pressed.count(), 2);
  const pressedIds = await pressed.evaluateAll((els) => els.map((e) => e.dataset.photoId));
  assert.equal(await page.locator("#counter").getAttribute("data-count"), "2");

  const selections = await api("GET", `/galleries/${gallery.id}/selections`);
  assert.equal(selections.status, 200);
  assert.deepEqual(
    selections.json.photos.map((p) => p.fileName),
    ["IMG_1001.jpg", "IMG_1003.webp"],
  );
  assert.deepEqual(selections.json.photos.map((p) => p.id), pressedIds);
  assert.deepEqual(problems, []);
  await context.close();
});

test("on a phone, in French: tap to select, nothing wider than the screen", async () => {
  const gallery = await createGallery("Séance photo", samplePhotos().slice(0, 3));
  const context = await browser.newContext({
    locale: "fr-FR",
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 3,
    isMobile: true,
    hasTouch: true,
  });
  const page = await context.newPage();
  await page.goto(`${base}/g/${gallery.accessToken}`);
  assert.equal(await page.locator("html").getAttribute("lang"), "fr");
  const counter = page.locator("#counter");
  assert.match(await counter.textContent(), /Aucune photo sélectionnée/);

  const reply = page.waitForResponse((r) => r.url().includes("/selection/") && r.ok());
  await page.locator("[data-photo-id]").nth(2).tap();
  await reply;
  assert.match(await counter.textContent(), /1 photo sélectionnée/);
  const overflow = await page.evaluate(
    () => document.scrollingElement.scrollWidth - window.innerWidth,
  );
  assert.ok(overflow <= 0, `page is ${overflow}px wider than the phone`);
  // Two tiles side by side on a phone.
  const [a, b] = await page.locator("[data-photo-id]").evaluateAll((els) =>
    els.slice(0, 2).map((e) => e.getBoundingClientRect().top),
  );
  assert.equal(a, b);
  await page.screenshot({ path: path.join(artifacts, "gallery-phone-fr.png"), fullPage: true });
  await context.close();
});

test("a failed save is reverted and told", async () => {
  const gallery = await createGallery("Offline", samplePhotos().slice(0, 2));
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  await page.goto(`${base}/g/${gallery.accessToken}`);
  await page.route("**/selection/**", (route) => route.fulfill({ status: 503, body: "" }));
  const photo = page.locator("[data-photo-id]").first();
  await photo.click();
  await page.locator("#error").waitFor({ state: "visible" });
  assert.equal(await photo.getAttribute("aria-pressed"), "false");
  assert.equal(await page.locator("#counter").getAttribute("data-count"), "0");
  assert.match(await page.locator("#error").textContent(), /could not be saved/);
  await context.close();
});

test("the viewer shows one photo large and selects from there", async () => {
  const gallery = await createGallery("Viewer", samplePhotos().slice(0, 3));
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1024, height: 768 } });
  const page = await context.newPage();
  await page.goto(`${base}/g/${gallery.accessToken}`);
  const viewer = page.locator("#viewer");
  assert.equal(await viewer.isVisible(), false);

  await page.locator("[data-view]").nth(1).click();
  assert.equal(await viewer.isVisible(), true);
  assert.equal(await page.locator("#viewer-name").textContent(), "IMG_1001.jpg");
  // Opening the viewer selects nothing.
  assert.equal(await page.locator("#counter").getAttribute("data-count"), "0");

  await page.keyboard.press("ArrowRight");
  assert.equal(await page.locator("#viewer-name").textContent(), "IMG_1002.png");
  const reply = page.waitForResponse((r) => r.url().includes("/selection/") && r.ok());
  await page.locator("#viewer-toggle").click();
  await reply;
  assert.equal(await page.locator("#viewer-toggle").getAttribute("aria-pressed"), "true");
  await page.screenshot({ path: path.join(artifacts, "gallery-viewer.png") });
  await page.keyboard.press("Escape");
  assert.equal(await viewer.isVisible(), false);
  assert.equal(await page.locator("[data-photo-id]").nth(2).getAttribute("aria-pressed"), "true");
  assert.equal(await page.locator("#counter").getAttribute("data-count"), "1");

  const selections = await api("GET", `/galleries/${gallery.id}/selections`);
  assert.deepEqual(selections.json.photos.map((p) => p.fileName), ["IMG_1002.png"]);
  await context.close();
});
