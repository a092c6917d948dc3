// The client's proofing page in headless Chromium, against the real orrisdune-gallery on a free
// loopback port: select photos by click, key and tap, reload, and read the selection back
// through the API; notes, the viewer, a selection limit, "I'm done", passwords, end dates,
// languages and photos only the service's copies make viewable.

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

function jsonBody(value) {
  return [JSON.stringify(value), { "Content-Type": "application/json" }];
}

async function patchGallery(id, change) {
  const reply = await api("PATCH", `/galleries/${id}`, ...jsonBody(change));
  assert.equal(reply.status, 200, JSON.stringify(reply.json));
  return reply.json;
}

// The public photo list as the page's script sees it, until `ready` holds or 30 s pass.
async function waitForPhotos(token, ready) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const reply = await fetch(`${base}/g/${token}/photos`);
    const list = await reply.json();
    if (ready(list) || Date.now() > deadline) {
      return list;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
}

// A baseline uncompressed RGB TIFF, little-endian, which no browser shows by itself.
function tiff(width, height) {
  const entries = [
    [256, 3, 1, width], [257, 3, 1, height], [258, 3, 3, 0], [259, 3, 1, 1], [262, 3, 1, 2],
    [273, 4, 1, 0], [277, 3, 1, 3], [278, 3, 1, height], [279, 4, 1, width * height * 3],
  ];
  const ifdAt = 8;
  const ifdSize = 2 + entries.length * 12 + 4;
  const bitsAt = ifdAt + ifdSize;
  const pixelsAt = bitsAt + 6;
  const out = Buffer.alloc(pixelsAt + width * height * 3);
  out.write("II", 0, "latin1");
  out.writeUInt16LE(42, 2);
  out.writeUInt32LE(ifdAt, 4);
  out.writeUInt16LE(entries.length, ifdAt);
  entries.forEach(([tag, type, count, value], i) => {
    const at = ifdAt + 2 + i * 12;
    if (tag === 258) value = bitsAt;
    if (tag === 273) value = pixelsAt;
    out.writeUInt16LE(tag, at);
    out.writeUInt16LE(type, at + 2);
    out.writeUInt32LE(count, at + 4);
    if (type === 3 && count === 1) out.writeUInt16LE(value, at + 8);
    else out.writeUInt32LE(value, at + 8);
  });
  for (let i = 0; i < 3; i++) out.writeUInt16LE(8, bitsAt + i * 2);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = pixelsAt + (y * width + x) * 3;
      out[at] = (x * 255) / width;
      out[at + 1] = (y * 255) / height;
      out[at + 2] = 128;
    }
  }
  return out;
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

test("the viewer: arrows, a swipe, the next photo ready, a note kept as text, focus kept inside", async () => {
  const gallery = await createGallery("Notes", samplePhotos().slice(0, 4));
  const photos = await waitForPhotos(gallery.accessToken, (l) => l.photos.every((p) => p.displayUrl));
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1024, height: 768 }, hasTouch: true });
  const page = await context.newPage();
  const asked = [];
  page.on("request", (r) => asked.push(new URL(r.url()).pathname));
  await page.goto(`${base}/g/${gallery.accessToken}`);

  // Every control has a name a screen reader can say.
  const unnamed = await page.locator("button, textarea").evaluateAll((els) =>
    els.filter((e) => !(e.getAttribute("aria-label") || e.textContent.trim() || e.labels?.length)).map((e) => e.outerHTML),
  );
  assert.deepEqual(unnamed, []);

  const zoom = page.locator("[data-view]").nth(0);
  await zoom.focus();
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#viewer-name").textContent(), "IMG_1000.jpg");
  assert.equal(await page.locator("#viewer-position").textContent(), "Photo 1 of 4");
  const display = (i) => `/g/${gallery.accessToken}/photos/${photos.photos[i].id}/display`;
  await page.waitForFunction(() => document.getElementById("viewer-image").complete);
  assert.ok(asked.includes(display(0)), "the viewer shows the display copy");
  assert.ok(asked.includes(display(1)), "the next photo is fetched before it is asked for");

  // Tab goes round the dialog's controls and never back to the grid behind it.
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => !!document.activeElement.closest("#viewer")), true);
  }

  // A swipe to the left is "next", one to the right "previous".
  const cdp = await context.newCDPSession(page);
  const swipe = async (from, to) => {
    await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x: from, y: 300 }] });
    await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x: (from + to) / 2, y: 302 }] });
    await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x: to, y: 305 }] });
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  };
  await swipe(700, 300);
  assert.equal(await page.locator("#viewer-name").textContent(), "IMG_1001.jpg");
  await page.locator("#viewer-toggle").focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.locator("#viewer-name").textContent(), "IMG_1002.png");
  await swipe(300, 700);
  assert.equal(await page.locator("#viewer-name").textContent(), "IMG_1001.jpg");

  // Typing is saved a moment after it stops, not key by key; arrows then move the caret only.
  const note = '<script>window.__noted = true</script> <b>crop</b> & warm';
  const puts = [];
  page.on("request", (r) => r.method() === "PUT" && r.url().includes("/note/") && puts.push(r.postDataJSON()));
  const saved = page.waitForResponse((r) => r.url().includes("/note/") && r.ok());
  await page.locator("#viewer-note").pressSequentially(note, { delay: 15 });
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.locator("#viewer-name").textContent(), "IMG_1001.jpg");
  await saved;
  assert.ok(puts.length <= 2, `${puts.length} saves for one note`);
  assert.deepEqual(puts.at(-1), { note });
  await page.locator("#note-status").filter({ hasText: "Note saved" }).waitFor();
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-view")), photos.photos[0].id);

  await page.reload();
  assert.equal(await page.evaluate(() => window.__noted), undefined);
  const tile = page.locator(".tile").nth(1);
  assert.equal(await tile.evaluate((e) => e.classList.contains("has-note")), true);
  assert.equal(await page.locator(".tile.has-note").count(), 1);
  await page.locator("[data-view]").nth(1).click();
  assert.equal(await page.locator("#viewer-note").inputValue(), note);
  assert.equal(await page.locator("#viewer b").count(), 0);
  await page.screenshot({ path: path.join(artifacts, "gallery-viewer-note.png") });
  const notes = await api("GET", `/galleries/${gallery.id}/notes`);
  assert.deepEqual(notes.json.notes.map((n) => [n.fileName, n.note, n.selected]), [["IMG_1001.jpg", note, false]]);
  await context.close();
});

test("a limit of two: the counter says so, the third is refused, then \"I'm done\" and the lock", async () => {
  const gallery = await createGallery("Limit", samplePhotos().slice(0, 4));
  await patchGallery(gallery.id, { selectionLimit: 2 });
  const context = await browser.newContext({ locale: "en-GB" });
  const page = await context.newPage();
  await page.goto(`${base}/g/${gallery.accessToken}`);
  const counter = page.locator("#counter");
  assert.equal((await counter.textContent()).trim(), "0 of 2 photos selected");
  const photos = page.locator("[data-photo-id]");
  for (const i of [0, 2]) {
    const reply = page.waitForResponse((r) => r.url().includes("/selection/") && r.ok());
    await photos.nth(i).click();
    await reply;
  }
  assert.match(await counter.textContent(), /^2 of 2/);
  let sent = 0;
  page.on("request", (r) => r.url().includes("/selection/") && sent++);
  await photos.nth(3).click();
  await page.locator("#error").waitFor({ state: "visible" });
  assert.equal(await page.locator("#error").textContent(), "You can choose up to 2 photos. Take one out before adding another.");
  assert.equal(await photos.nth(3).getAttribute("aria-pressed"), "false");
  assert.equal(sent, 0);
  // The service refuses it too, whatever the page does.
  const third = await page.evaluate(async ([token, id]) => {
    const r = await fetch(`${token}/selection/${id}`, { method: "PUT", headers: { "Content-Type": "application/json" }, body: '{"selected":true}' });
    return r.status;
  }, [gallery.accessToken, await photos.nth(3).getAttribute("data-photo-id")]);
  assert.equal(third, 409);

  // "Show only my picks" leaves the two chosen.
  await page.locator("#picks-filter").click();
  assert.equal(await page.locator("#picks-filter").getAttribute("aria-pressed"), "true");
  assert.equal(await page.locator(".tile:visible").count(), 2);
  await page.locator("#picks-filter").click();
  assert.equal(await page.locator(".tile:visible").count(), 4);

  const submitted = page.waitForResponse((r) => r.url().endsWith("/submit"));
  await page.locator("#done").click();
  assert.equal((await submitted).status(), 200);
  await page.locator("#done-status").waitFor({ state: "visible" });
  assert.match(await page.locator("#done-status").textContent(), /sent to your photographer/);
  const record = (await api("GET", "/galleries")).json.galleries.find((g) => g.id === gallery.id);
  assert.match(record.submittedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

  // Locked while the page is open: the next change is refused, and the page says why.
  await patchGallery(gallery.id, { locked: true });
  await photos.nth(0).click();
  await page.locator("#error").filter({ hasText: "locked this gallery" }).waitFor();
  assert.equal(await photos.nth(0).getAttribute("aria-pressed"), "true");
  assert.equal(await page.locator("#done").isVisible(), false);
  await page.reload();
  assert.equal(await page.locator("#locked").isVisible(), true);
  assert.equal(await page.locator("#done").isVisible(), false);
  await page.screenshot({ path: path.join(artifacts, "gallery-locked.png"), fullPage: true });
  const selections = await api("GET", `/galleries/${gallery.id}/selections`);
  assert.equal(selections.json.photos.length, 2);
  await context.close();
});

test("a password: the form alone, a wrong one refused, the right one opens, its cookie out of scripts' reach", async () => {
  const gallery = await createGallery("Private", samplePhotos().slice(0, 2));
  await patchGallery(gallery.id, { password: "correct horse" });
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  await page.goto(`${base}/g/${gallery.accessToken}`);
  assert.equal(await page.locator("[data-photo-id]").count(), 0);
  assert.equal(await page.locator("#unlock-form").isVisible(), true);
  assert.equal((await page.request.get(`${base}/g/${gallery.accessToken}/photos`)).status(), 401);

  await page.locator("#password").fill("wrong horse");
  await page.locator("#unlock-form button").click();
  await page.locator("#unlock-error").waitFor({ state: "visible" });
  assert.equal(await page.locator("#unlock-error").textContent(), "This password is not the right one.");
  assert.equal(await page.locator("[data-photo-id]").count(), 0);

  await page.locator("#password").fill("correct horse");
  await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
  assert.equal(await page.locator("[data-photo-id]").count(), 2);
  assert.equal(await page.evaluate(() => document.cookie), "");
  const [cookie] = await context.cookies();
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, "Lax");
  const reply = page.waitForResponse((r) => r.url().includes("/selection/"));
  await page.locator("[data-photo-id]").first().click();
  assert.equal((await reply).status(), 200);
  await context.close();
});

test("past its end date the gallery says it has ended and serves no photo", async () => {
  const gallery = await createGallery("Ended", samplePhotos().slice(0, 1));
  const [photo] = (await waitForPhotos(gallery.accessToken, () => true)).photos;
  await patchGallery(gallery.id, { expiresAt: "2020-01-31T18:04:05Z" });
  const context = await browser.newContext({ locale: "es-ES" });
  const page = await context.newPage();
  const response = await page.goto(`${base}/g/${gallery.accessToken}`);
  assert.equal(response.status(), 410);
  assert.equal(await page.locator("h1").textContent(), "Esta galería ha finalizado");
  for (const route of [`/photos/${photo.id}`, `/photos/${photo.id}/thumb`, "/photos"]) {
    assert.equal((await page.request.get(`${base}/g/${gallery.accessToken}${route}`)).status(), 410, route);
  }
  await context.close();
});

test("a TIFF upload is shown through the service's copies", async () => {
  const gallery = await createGallery("TIFF", [["scan.tif", tiff(96, 64)]]);
  const list = await waitForPhotos(gallery.accessToken, (l) => l.photos[0].thumbUrl !== null);
  assert.notEqual(list.photos[0].thumbUrl, null, "no copy of the TIFF was made");
  assert.deepEqual([list.photos[0].width, list.photos[0].height], [96, 64]);
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  await page.goto(`${base}/g/${gallery.accessToken}`);
  const img = page.locator("[data-photo-id] img");
  await page.waitForFunction(() => document.querySelector("[data-photo-id] img").complete);
  assert.match(await img.getAttribute("src"), /\/thumb$/);
  assert.ok((await img.evaluate((e) => e.naturalWidth)) > 0, "the tile shows nothing");
  // The copy's width and height attributes give its proportions, not the tile's size.
  const box = await img.boundingBox();
  assert.equal(Math.round(box.height), Math.round(box.width));
  await page.locator("[data-view]").click();
  await page.waitForFunction(() => document.getElementById("viewer-image").complete);
  assert.deepEqual(await page.locator("#viewer-image").evaluate((e) => [e.naturalWidth, e.naturalHeight]), [96, 64]);
  await context.close();
});

test("the page speaks the browser's language among six, English otherwise", async () => {
  const gallery = await createGallery("Languages", samplePhotos().slice(0, 1));
  const cases = [
    ["de-DE", "de", "Noch kein Foto ausgewählt", "Ich bin fertig"],
    ["es-MX", "es", "Ninguna foto seleccionada todavía", "He terminado"],
    ["it-IT", "it", "Ancora nessuna foto selezionata", "Ho finito"],
    ["nl-NL", "nl", "Nog geen foto geselecteerd", "Ik ben klaar"],
    ["fr-CA", "fr", "Aucune photo sélectionnée pour l’instant", "J’ai terminé"],
    ["pt-BR", "en", "No photo selected yet", "I’m done"],
  ];
  for (const [locale, lang, counter, done] of cases) {
    const context = await browser.newContext({ locale });
    const page = await context.newPage();
    await page.goto(`${base}/g/${gallery.accessToken}`);
    assert.equal(await page.locator("html").getAttribute("lang"), lang, locale);
    assert.equal(await page.locator("#counter .count").textContent(), counter, locale);
    assert.equal(await page.locator("#done").textContent(), done, locale);
    await context.close();
  }
});
