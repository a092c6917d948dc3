// The whole workflow on one machine, as a photographer and their client live it:
// API key in Settings, a folder published with a text watermark seen first in the preview,
// two photos picked on the public page, the two originals exported, then again with their
// RAW files and sidecars, the gallery deleted; then the error paths, a stopped run, French,
// and the dark look.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';

import { openApp, startDriver } from './lib/app.mjs';
import { withClientBrowser } from './lib/client.mjs';
import { chooseInFileDialog } from './lib/dialog.mjs';
import { ARTIFACTS, run, sleep, tempDir, waitFor } from './lib/env.mjs';
import { addAccount, api, startGallery } from './lib/gallery.mjs';
import { makeFolderWithCorruptPhoto, makeLargePhotos, makeSiblings, makeSixPhotos } from './lib/photos.mjs';

// The test build's page talks to this port (its ORRISDUNE_SERVICE_URL).
const PORT = 38787;
const SERVICE = `http://127.0.0.1:${PORT}`;

const work = tempDir('work');
const dataDir = join(work, 'gallery-data');
const shoot = join(work, 'shoot');
// The export folder itself does not exist yet: the export creates it.
const exportDir = join(work, 'export', 'picked');
const exportWithSiblingsDir = join(work, 'export', 'picked-with-raw');
mkdirSync(join(work, 'export'));
const photos = makeSixPhotos(shoot);
const siblingsOf = makeSiblings(shoot);
// Large photos, so that a publishing run lasts long enough to be cut short.
const largeFolder = join(work, 'large');

let gallery;
let driver;
let app;
let key;
let galleryId;

async function setSlider(testId, value) {
  const input = await app.byTestId(testId);
  // React listens for the input event; set the value the way a drag does.
  await app.driver.executeScript(
    `const [el, v] = arguments;
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
     el.dispatchEvent(new Event('input', { bubbles: true }));
     el.dispatchEvent(new Event('change', { bubbles: true }));`,
    input,
    String(value),
  );
}

async function textOf(testId) {
  return (await app.byTestId(testId)).getText();
}

async function waitForTestIdText(testId, expected, options) {
  let text = '';
  try {
    return await waitFor(async () => {
      text = await textOf(testId).catch(() => '');
      return typeof expected === 'string' ? text.includes(expected) : expected.test(text);
    }, `${testId} to show ${expected}`, options);
  } catch (error) {
    // What was shown instead tells a changed text from a step that never happened.
    const page = await app.bodyText().catch(() => '');
    error.message += `\n${testId} showed: ${JSON.stringify(text)}\npage: ${JSON.stringify(page)}`;
    throw error;
  }
}

async function setApiKey(value) {
  await app.click('settings-open');
  await app.type('api-key', value);
  await app.click('settings-close');
}

async function chooseSourceFolder(path) {
  await app.click('tab-create');
  await chooseInFileDialog(() => app.click('pick-source'), path);
  await waitForTestIdText('source-path', path);
  await previewQuiet();
}

// The Preview card's picture arrives a moment after the folder's listing and moves the
// cards below it: a click in that moment would land beside its button. Quiet means the
// listing is in and no render is on its way, seen twice across more than a frame (the card
// marks itself busy just after the listing shows).
async function previewQuiet() {
  const quiet = () =>
    app.driver.executeScript(`
      if (!document.querySelector('[data-testid="images-count"], [data-testid="folder-error"]')) return false;
      if (document.querySelector('[aria-busy="true"]')) return false;
      return document.querySelector('[data-testid="preview-empty"], [data-testid="preview-error"], [data-testid="preview-image"]') !== null;`);
  await waitFor(async () => (await quiet()) && (await sleep(250), await quiet()), 'the preview to settle', { timeout: 30000 });
}

async function logLines(testId) {
  const box = await app.byTestId(testId);
  const lines = await box.findElements(By.xpath('./*'));
  return Promise.all(lines.map((l) => l.getText()));
}

async function publish(name) {
  await app.type('gallery-name', name);
  await waitFor(async () => (await app.byTestId('publish')).isEnabled(), 'the publish button');
  await app.click('publish');
}

// The picture in the Preview card once no newer render is on its way.
async function settledPreview() {
  return waitFor(
    () =>
      app.driver.executeScript(`
        const img = document.querySelector('[data-testid="preview-image"]');
        if (!img || !img.complete || img.naturalWidth === 0) return null;
        if (img.closest('[aria-busy]')?.getAttribute('aria-busy') === 'true') return null;
        return { src: img.src, width: img.naturalWidth, height: img.naturalHeight };`),
    'a rendered preview',
    { timeout: 30000 },
  );
}

// A preview of one of the 960×640 shoot photos: an encoded picture of its mime type, scaled
// down for the card, neither empty nor the full-size copy.
function assertPlausiblePreview({ src, width, height }) {
  const match = /^data:image\/(jpeg|png);base64,([A-Za-z0-9+/]+={0,2})$/.exec(src);
  assert.ok(match, `a JPEG or PNG data URL, not ${src.slice(0, 40)}…`);
  const bytes = Buffer.from(match[2], 'base64');
  const magic = match[1] === 'jpeg' ? [0xff, 0xd8, 0xff] : [0x89, 0x50, 0x4e, 0x47];
  assert.deepEqual([...bytes.subarray(0, magic.length)], magic, `the bytes of a ${match[1]}`);
  assert.ok(bytes.length > 8 * 1024 && bytes.length < 2 * 1024 * 1024, `${bytes.length} bytes`);
  assert.ok(Math.max(width, height) >= 320 && Math.max(width, height) <= 1360, `${width}×${height}`);
  assert.ok(Math.abs(width / height - 1.5) < 0.01, `the photo's proportions, not ${width}×${height}`);
}

async function restartApp() {
  if (app) await app.close();
  app = await openApp(driver.url);
  return app;
}

test('the photographer and the client, from the first key to the exported originals', async (t) => {
  gallery = await startGallery({ dataDir, port: PORT });
  key = addAccount(dataDir, 'Studio Lumière');
  driver = await startDriver();
  t.after(async () => {
    if (app) await app.close().catch(() => {});
    await driver.stop();
    await gallery.stop();
    // The service's own words, kept for a failed run.
    writeFileSync(join(ARTIFACTS, 'gallery.log'), gallery.output());
    const said = gallery.output().trim();
    if (said) process.stderr.write(`the gallery service said:\n${said.split('\n').slice(-40).join('\n')}\n`);
  });

  await t.test('the API key typed in Settings comes back from the Secret Service', async () => {
    app = await openApp(driver.url);
    await app.screenshot('01-start');
    await app.click('settings-open');
    await app.type('api-key', key);
    await app.screenshot('02-settings-key');
    await app.click('settings-close');
    // Every edit is stored at once; wait for the last one to reach the keyring.
    await waitFor(() => run('secret-tool', ['lookup', 'service', 'gallery']) === key, 'the key in the keyring');

    await restartApp();
    const inStorage = await app.driver.executeScript("return localStorage.getItem('orrisdune:api-key')");
    assert.equal(inStorage, null, 'the key never lives in local storage');
    await app.click('settings-open');
    await waitFor(async () => (await (await app.byTestId('api-key')).getAttribute('value')) === key, 'the key in the field');
    await app.click('settings-close');
  });

  await t.test('Create: a centred text watermark, seen on the folder\'s photos in the preview', async () => {
    await chooseSourceFolder(shoot);
    // The RAW files and sidecars beside the photos are not photos to publish.
    await waitForTestIdText('images-count', '6 images detected');
    await app.type('wm-text', '© Studio Lumière');
    await app.driver.executeScript(
      `const el = arguments[0];
       Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, 'center');
       el.dispatchEvent(new Event('change', { bubbles: true }));`,
      await app.byTestId('wm-position'),
    );
    await setSlider('wm-opacity', 50);
    await setSlider('wm-scale', 20);
    await app.waitForText('Opacity — 50%');
    await app.waitForText('Size — 20%');
    await app.waitForText('(not applicable when centered)');
    await app.screenshot('03-create-ready');

    const listing = [...photos].sort();
    await waitForTestIdText('preview-photo', `1/6 — ${listing[0]}`);
    const first = await settledPreview();
    assertPlausiblePreview(first);
    await app.screenshot('03a-create-preview', 'preview-image');

    await app.click('preview-next');
    await waitForTestIdText('preview-photo', `2/6 — ${listing[1]}`);
    const second = await waitFor(async () => {
      const shown = await settledPreview();
      return shown.src !== first.src && shown;
    }, 'the preview of the next photo');
    assertPlausiblePreview(second);
  });

  await t.test('Create: six photos published with a centred text watermark', async () => {
    await publish('  Wedding of Ann & Bo  ');
    await waitForTestIdText('publish-progress', '6/6', { timeout: 120000 });
    await app.waitForText('Gallery published!', { timeout: 30000 });
    const lines = await logLines('publish-log');
    assert.deepEqual(lines, [...[...photos].sort().map((n) => `✓ ${n}`), 'Gallery published!']);
    const url = await textOf('publish-url');
    assert.match(url, new RegExp(`^${SERVICE}/g/`));
    await app.screenshot('04-create-published', 'publish-url');

    const listed = await api(SERVICE, key, 'GET', '/galleries');
    assert.equal(listed.status, 200);
    const created = listed.body.galleries[0];
    assert.equal(created.name, '  Wedding of Ann & Bo  ', 'the name is sent untrimmed');
    assert.equal(created.photoCount, 6);
    assert.equal(url, `${SERVICE}/g/${created.accessToken}`);
    galleryId = created.id;
  });

  await t.test('the client picks two photos on the public page', async () => {
    const url = await textOf('publish-url');
    await withClientBrowser(async (browser) => {
      const page = await browser.newPage();
      // What the page met on the way, for the message when the picks do not hold.
      const seen = [];
      page.on('pageerror', (e) => seen.push(`page error: ${e.message}`));
      page.on('console', (m) => m.type() === 'error' && seen.push(`console: ${m.text()}`));
      page.on('requestfailed', (r) => seen.push(`failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`));
      page.on('response', (r) => r.status() >= 400 && seen.push(`${r.status()}: ${r.request().method()} ${r.url()}`));
      await page.goto(url);
      const tiles = page.locator('[data-photo-id]');
      await tiles.nth(0).click();
      await tiles.nth(2).click();
      try {
        await page.waitForFunction(() => document.querySelectorAll('[data-photo-id][aria-pressed="true"]').length === 2);
      } catch (e) {
        await page.screenshot({ path: join(ARTIFACTS, '05-client-page-failed.png'), fullPage: true });
        throw new Error(`the two picks did not hold on the page: ${e.message}\n${seen.join('\n')}`);
      }
      await page.screenshot({ path: join(ARTIFACTS, '05-client-page.png'), fullPage: true });
    });
    await waitFor(async () => (await api(SERVICE, key, 'GET', `/galleries/${galleryId}/selections`)).body.photos.length === 2,
      'the two picks on the service');
  });

  await t.test('Manage: the new gallery is active; the two originals are exported', async () => {
    await app.click('tab-manage');
    const row = await app.driver.findElement(By.css(`[data-testid="gallery-row"][data-gallery-id="${galleryId}"]`));
    await waitFor(async () => (await row.findElement(By.css('[data-testid="gallery-view"]')).getText()) === 'Shown below',
      'the published gallery to be the active one');
    await app.click('selections-refresh');
    await waitForTestIdText('selections-count', '2 photos selected');
    assert.equal(await (await app.byTestId('export-with-siblings')).isSelected(), false, 'RAW files are not copied by default');
    await chooseInFileDialog(() => app.click('pick-export-folder'), exportDir);
    await waitForTestIdText('export-folder-path', exportDir);
    await app.click('export');
    await waitForTestIdText('export-log', 'Done: 2 exported, 0 failed.');
    const lines = await logLines('export-log');
    assert.equal(lines.filter((l) => l.startsWith('✓ ')).length, 2);
    await app.screenshot('06-manage-exported', 'export-log');

    const picked = (await api(SERVICE, key, 'GET', `/galleries/${galleryId}/selections`)).body.photos;
    for (const { fileName } of picked) {
      assert.ok(readFileSync(join(exportDir, fileName)).equals(readFileSync(join(shoot, fileName))),
        `${fileName} is the original, byte for byte`);
    }
    assert.deepEqual(readdirSync(exportDir).sort(), picked.map((p) => p.fileName).sort(),
      'the picks alone, none of their RAW files or sidecars');
  });

  await t.test('Manage: with the option on, the picks come with their RAW files and sidecars', async () => {
    const picked = (await api(SERVICE, key, 'GET', `/galleries/${galleryId}/selections`)).body.photos.map((p) => p.fileName);
    const siblings = picked.flatMap((fileName) => siblingsOf[fileName]);
    const raw = siblings.filter((s) => s.kind === 'raw').length;
    const sidecars = siblings.filter((s) => s.kind === 'sidecar').length;
    const copied = [...picked, ...siblings.map((s) => s.name)];

    await app.click('export-with-siblings');
    assert.equal(await (await app.byTestId('export-with-siblings')).isSelected(), true);
    await chooseInFileDialog(() => app.click('pick-export-folder'), exportWithSiblingsDir);
    await waitForTestIdText('export-folder-path', exportWithSiblingsDir);
    await app.click('export');
    const done = `Done: 2 exported (+${raw} RAW, +${sidecars} sidecars), 0 failed.`;
    await waitForTestIdText('export-log', done);
    const lines = await logLines('export-log');
    assert.equal(lines.at(-1), done);
    assert.deepEqual(lines.filter((l) => l.startsWith('✓ ')).map((l) => l.slice(2)).sort(), [...copied].sort(),
      'one line per file copied');
    await app.screenshot('06a-manage-exported-with-siblings', 'export-log');

    assert.deepEqual(readdirSync(exportWithSiblingsDir).sort(), [...copied].sort(),
      'the picks and their own siblings, nothing of the photos not picked');
    for (const name of copied) {
      assert.ok(readFileSync(join(exportWithSiblingsDir, name)).equals(readFileSync(join(shoot, name))),
        `${name} is the original, byte for byte`);
    }
  });

  await t.test('delete asks first: declining keeps the gallery, accepting removes it', async () => {
    const deleteButton = () =>
      app.driver.findElement(By.css(`[data-testid="gallery-row"][data-gallery-id="${galleryId}"] [data-testid="gallery-delete"]`));
    await (await deleteButton()).click();
    let alert = await waitFor(() => app.driver.switchTo().alert(), 'the confirmation');
    assert.match(await alert.getText(), /Permanently delete gallery "  Wedding of Ann & Bo  "/);
    await alert.dismiss();
    await sleep(500);
    assert.equal((await api(SERVICE, key, 'GET', '/galleries')).body.galleries.length, 1);

    await (await deleteButton()).click();
    alert = await waitFor(() => app.driver.switchTo().alert(), 'the confirmation');
    await alert.accept();
    await waitFor(async () => (await app.driver.findElements(By.css(`[data-gallery-id="${galleryId}"]`))).length === 0,
      'the row to disappear');
    assert.equal((await api(SERVICE, key, 'GET', '/galleries')).body.galleries.length, 0);
    await app.screenshot('07-manage-deleted');
  });

  await t.test('a wrong API key is named as such on publish and on the gallery list', async () => {
    await setApiKey('not-the-key');
    await chooseSourceFolder(shoot);
    await waitForTestIdText('images-count', '6 images detected');
    await publish('Refused');
    await waitForTestIdText('publish-error', 'Invalid or missing API key');
    await app.click('tab-manage');
    await app.click('galleries-refresh');
    await waitForTestIdText('galleries-error', 'Invalid or missing API key');
    await app.screenshot('08-wrong-key', 'galleries-error');
    await setApiKey(key);
  });

  await t.test('a corrupt JPEG stops the run and the photos before it stay', async () => {
    const folder = join(work, 'with-corrupt');
    makeFolderWithCorruptPhoto(folder);
    await chooseSourceFolder(folder);
    await publish('Partly broken');
    await waitForTestIdText('publish-error', `Could not read image ${join(folder, 'c-broken.jpg')} (`);
    await app.screenshot('09-corrupt-photo', 'publish-error');
    const listed = (await api(SERVICE, key, 'GET', '/galleries')).body.galleries;
    const partial = listed.find((g) => g.name === 'Partly broken');
    assert.equal(partial.photoCount, 2);
  });

  await t.test('the service stopped mid-run is reported with the photo that failed', async () => {
    makeLargePhotos(largeFolder, 8);
    await chooseSourceFolder(largeFolder);
    await publish('Interrupted');
    await waitFor(async () => (await logLines('publish-log').catch(() => [])).length >= 1, 'a first upload', { timeout: 60000 });
    await gallery.stop('SIGKILL');
    await waitForTestIdText('publish-error', /Failed to upload large-\d\d\.png \(error sending request for url \(/, { timeout: 60000 });
    await app.screenshot('10-service-stopped', 'publish-error');
    gallery = await startGallery({ dataDir, port: PORT });
  });

  await t.test('Stop ends the run after the photo in flight; the gallery keeps what was published', async () => {
    await chooseSourceFolder(largeFolder);
    await waitForTestIdText('images-count', '8 images detected');
    await publish('Stopped early');
    await waitFor(async () => (await logLines('publish-log').catch(() => [])).length >= 1, 'a first upload', { timeout: 60000 });
    await app.click('publish-stop');
    const stoppedLine = /^Stopped: (\d+) photos? of 8 published\.$/;
    await waitForTestIdText('publish-log', /Stopped: \d+ photos? of 8 published\./, { timeout: 60000 });
    const lines = await logLines('publish-log');
    const stopped = lines.filter((l) => stoppedLine.test(l));
    assert.equal(stopped.length, 1, lines.join('\n'));
    const count = Number(stoppedLine.exec(stopped[0])[1]);
    assert.ok(count >= 1 && count < 8, `stopped before the end, not after ${count} photos`);
    assert.equal(lines.filter((l) => l.startsWith('✓ ')).length, count, 'one line per photo published');
    assert.equal((await app.driver.findElements(By.css('[data-testid="publish-error"]'))).length, 0, 'a stop is no error');
    await app.screenshot('10a-publish-stopped', 'publish-log');

    const listed = (await api(SERVICE, key, 'GET', '/galleries')).body.galleries;
    const kept = listed.filter((g) => g.name === 'Stopped early');
    assert.equal(kept.length, 1);
    assert.equal(kept[0].photoCount, count, 'the service holds the photos published before the stop');
    await sleep(1000);
    assert.equal((await api(SERVICE, key, 'GET', '/galleries')).body.galleries.find((g) => g.id === kept[0].id).photoCount,
      count, 'and no upload comes after the stop');

    await app.click('tab-manage');
    const row = await waitFor(
      () => app.driver.findElement(By.css(`[data-testid="gallery-row"][data-gallery-id="${kept[0].id}"]`)),
      'the stopped gallery in the list',
    );
    await waitFor(async () => (await row.findElement(By.css('[data-testid="gallery-view"]')).getText()) === 'Shown below',
      'the stopped gallery to be the active one');
    await waitForTestIdText('active-gallery', 'Gallery: Stopped early');
  });

  await t.test('the desktop turns dark: the page follows without a reload', async () => {
    await chooseSourceFolder(shoot);
    const marker = await app.driver.executeScript('return (window.__e2eMarker = Math.random())');
    writeFileSync(process.env.ORRISDUNE_E2E_PORTAL, 'dark\n');
    await waitFor(() => app.driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches"),
      'the dark colour scheme');
    assert.equal(await app.driver.executeScript('return window.__e2eMarker'), marker, 'no reload');
    await app.screenshot('11-dark-create');
    await app.click('tab-manage');
    await app.screenshot('12-dark-manage');
    await app.click('settings-open');
    await app.screenshot('13-dark-settings');
    await app.click('settings-close');
    writeFileSync(process.env.ORRISDUNE_E2E_PORTAL, 'light\n');
    await waitFor(async () => !(await app.driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches")),
      'the light colour scheme');
  });

  await t.test('in French, for a photographer whose desktop speaks French', async () => {
    await app.close();
    app = null;
    const french = await startDriver({
      ...process.env,
      LANGUAGE: 'fr_FR',
      LANG: 'fr_FR.UTF-8',
      // A fresh page storage, so no language was chosen before.
      XDG_DATA_HOME: tempDir('data-fr'),
    });
    try {
      app = await openApp(french.url);
      await app.waitForText('Créer une galerie');
      assert.equal(await app.driver.executeScript("return localStorage.getItem('orrisdune:lang')"), 'fr');
      await chooseSourceFolder(shoot);
      await waitForTestIdText('images-count', '6 images détectées');
      await app.click('tab-manage');
      await app.waitForText('Sélections du client');
      await app.screenshot('14-french-manage');
      await app.close();
      app = null;
    } finally {
      await french.stop();
    }
  });
});
