// The whole workflow on one machine, as a photographer and their client live it:
// API key in Settings, a folder published with a text watermark, two photos picked on
// the public page, the two originals exported, the gallery deleted; then the error
// paths, French, and the dark look.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';

import { openApp, startDriver } from './lib/app.mjs';
import { withClientBrowser } from './lib/client.mjs';
import { chooseInFileDialog } from './lib/dialog.mjs';
import { ARTIFACTS, run, sleep, tempDir, waitFor } from './lib/env.mjs';
import { addAccount, api, startGallery } from './lib/gallery.mjs';
import { makeFolderWithCorruptPhoto, makeLargePhotos, makeSixPhotos } from './lib/photos.mjs';

// The test build's page talks to this port (its ORRISDUNE_SERVICE_URL).
const PORT = 38787;
const SERVICE = `http://127.0.0.1:${PORT}`;

const work = tempDir('work');
const dataDir = join(work, 'gallery-data');
const shoot = join(work, 'shoot');
const exportDir = join(work, 'export', 'picked');
const photos = makeSixPhotos(shoot);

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
  return waitFor(async () => {
    const text = await textOf(testId).catch(() => '');
    return typeof expected === 'string' ? text.includes(expected) : expected.test(text);
  }, `${testId} to show ${expected}`, options);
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

  await t.test('Create: six photos published with a centred text watermark', async () => {
    await chooseSourceFolder(shoot);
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

    await publish('  Wedding of Ann & Bo  ');
    await waitForTestIdText('publish-progress', '6/6', { timeout: 120000 });
    await app.waitForText('Gallery published!', { timeout: 30000 });
    const lines = await logLines('publish-log');
    assert.deepEqual(lines, [...[...photos].sort().map((n) => `✓ ${n}`), 'Gallery published!']);
    const url = await textOf('publish-url');
    assert.match(url, new RegExp(`^${SERVICE}/g/`));
    await app.screenshot('04-create-published');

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
      await page.goto(url);
      const tiles = page.locator('[data-photo-id]');
      await tiles.nth(0).click();
      await tiles.nth(2).click();
      await page.waitForFunction(() => document.querySelectorAll('[data-photo-id][aria-pressed="true"]').length === 2);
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
    await chooseInFileDialog(() => app.click('pick-export-folder'), exportDir);
    await waitForTestIdText('export-folder-path', exportDir);
    await app.click('export');
    await waitForTestIdText('export-log', 'Done: 2 exported, 0 failed.');
    const lines = await logLines('export-log');
    assert.equal(lines.filter((l) => l.startsWith('✓ ')).length, 2);
    await app.screenshot('06-manage-exported');

    const picked = (await api(SERVICE, key, 'GET', `/galleries/${galleryId}/selections`)).body.photos;
    for (const { fileName } of picked) {
      assert.ok(readFileSync(join(exportDir, fileName)).equals(readFileSync(join(shoot, fileName))),
        `${fileName} is the original, byte for byte`);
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
    await app.screenshot('08-wrong-key');
    await setApiKey(key);
  });

  await t.test('a corrupt JPEG stops the run and the photos before it stay', async () => {
    const folder = join(work, 'with-corrupt');
    makeFolderWithCorruptPhoto(folder);
    await chooseSourceFolder(folder);
    await publish('Partly broken');
    await waitForTestIdText('publish-error', `Could not read image ${join(folder, 'c-broken.jpg')} (`);
    await app.screenshot('09-corrupt-photo');
    const listed = (await api(SERVICE, key, 'GET', '/galleries')).body.galleries;
    const partial = listed.find((g) => g.name === 'Partly broken');
    assert.equal(partial.photoCount, 2);
  });

  await t.test('the service stopped mid-run is reported with the photo that failed', async () => {
    const folder = join(work, 'large');
    makeLargePhotos(folder, 8);
    await chooseSourceFolder(folder);
    await publish('Interrupted');
    await waitFor(async () => (await logLines('publish-log').catch(() => [])).length >= 1, 'a first upload', { timeout: 60000 });
    await gallery.stop('SIGKILL');
    await waitForTestIdText('publish-error', /Failed to upload large-\d\d\.png \(error sending request for url \(/, { timeout: 60000 });
    await app.screenshot('10-service-stopped');
    gallery = await startGallery({ dataDir, port: PORT });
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
