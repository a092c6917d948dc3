// Renders the built page in headless Chromium with a stand-in for the desktop bridge and
// saves both tabs (a run going and a stopped one, the preview, the pages without a key) and the
// settings panel, light and dark, for checking the look by eye.
//   node scripts/screenshots.mjs <built page folder> <output folder>
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [distDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
if (!distDir || !outDir) {
  console.error('usage: screenshots.mjs <built page folder> <output folder>');
  process.exit(2);
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };

function serve(root) {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(root, urlPath === '/' ? 'index.html' : urlPath);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function findOnPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // Not in this folder.
    }
  }
  throw new Error(`${name} not found on PATH`);
}

// Runs in the page before its script: a small core that answers every command the page
// uses and plays the progress events of a publish and an export.
function fakeBridge() {
  const listeners = {};
  const emit = (event, payload) => (listeners[event] ?? []).forEach((h) => h({ event, id: 1, payload }));
  const photos = Array.from({ length: 36 }, (_, i) => ({ path: `/p/IMG_${4100 + i}.jpg`, fileName: `IMG_${4100 + i}.jpg` }));
  const galleries = [
    {
      id: 'g1',
      name: 'Camille & Hugo — wedding',
      accessToken: 'k3f9a7c2',
      photoCount: 248,
      selectedCount: 57,
      submittedAt: '2026-06-29T18:04:05Z',
      selectionLimit: 60,
    },
    { id: 'g2', name: 'Atelier Lune — spring lookbook', accessToken: 'p0q8w2e5', photoCount: 64, selectedCount: 12, selectionLimit: 30 },
    { id: 'g3', name: 'Martin family portraits', accessToken: 'z7x6c5v4', photoCount: 40, selectedCount: 0 },
  ];
  const notes = { 'IMG_4101.jpg': 'Could this one be a little warmer?', 'IMG_4104.jpg': 'For the album cover, in black and white' };
  // Stands in for the core's render: a made-up landscape with the watermark text drawn as set.
  const preview = ({ path, preset, maxDimension }) => {
    const scale = Math.min(1, maxDimension / 1500);
    const [width, height] = [Math.round(1500 * scale), Math.round(1000 * scale)];
    const canvas = document.createElement('canvas');
    Object.assign(canvas, { width, height });
    const g = canvas.getContext('2d');
    const hue = (Number(path.match(/(\d+)\.jpg$/)?.[1] ?? 0) * 37) % 360;
    const sky = g.createLinearGradient(0, 0, 0, height);
    sky.addColorStop(0, `hsl(${hue}, 55%, 72%)`);
    sky.addColorStop(1, `hsl(${(hue + 40) % 360}, 45%, 88%)`);
    g.fillStyle = sky;
    g.fillRect(0, 0, width, height);
    g.fillStyle = `hsl(${(hue + 120) % 360}, 30%, 35%)`;
    g.beginPath();
    g.moveTo(0, height * 0.7);
    g.bezierCurveTo(width * 0.3, height * 0.5, width * 0.6, height * 0.85, width, height * 0.62);
    g.lineTo(width, height);
    g.lineTo(0, height);
    g.fill();
    const text = preset.content.kind === 'text' ? preset.content.text : '◆ Studio';
    g.font = `600 ${Math.round(width * preset.scale * 0.35)}px sans-serif`;
    g.globalAlpha = preset.opacity;
    g.fillStyle = '#fff';
    const margin = width * preset.margin;
    const w = g.measureText(text).width;
    const [left, top] = { topLeft: [0, 0], topRight: [1, 0], bottomLeft: [0, 1], bottomRight: [1, 1], center: [0.5, 0.5] }[preset.position];
    const x = left === 0.5 ? (width - w) / 2 : left ? width - w - margin : margin;
    const y = top === 0.5 ? height / 2 : top ? height - margin : margin + parseInt(g.font.split(' ')[1], 10);
    g.fillText(text, x, y);
    return { width, height, dataUrl: canvas.toDataURL('image/jpeg', 0.85) };
  };
  let finishRun = null;
  const commands = {
    load_api_key: () => 'ok_live_5f2c9e',
    store_api_key: () => null,
    list_images: () => photos,
    list_galleries: () => galleries,
    fetch_selections: () => photos.slice(0, 6).map(({ fileName }) => ({ fileName, note: notes[fileName] ?? '' })),
    preview_watermark: preview,
    cancel_publish: () => {
      finishRun?.();
      return null;
    },
    upload_logo: () => null,
    delete_gallery: () => null,
    publish_gallery: () => {
      emit('watermark://publish-progress', { status: 'started', total: 36 });
      for (let i = 1; i <= 23; i++) {
        emit('watermark://publish-progress', { status: 'photoUploaded', index: i, total: 36, fileName: photos[i - 1].fileName });
      }
      return new Promise((resolve) => {
        finishRun = () => resolve({ galleryId: 'g9', url: 'http://127.0.0.1:8787/g/s7d2f1x0', stopped: true });
      });
    },
    export_selected: ({ fileNames, withSiblings }) => {
      emit('watermark://selection-export-progress', { status: 'started', total: fileNames.length });
      fileNames.forEach((fileName, i) => {
        const base = { index: i + 1, total: fileNames.length, fileName };
        emit(
          'watermark://selection-export-progress',
          i === 2 ? { ...base, status: 'fileFailed', error: { code: 'sourcePhotoMissing', fileName } } : { ...base, status: 'fileDone' },
        );
      });
      const counts = { succeeded: fileNames.length - 1, failed: 1 };
      if (withSiblings) Object.assign(counts, { raw: fileNames.length - 1, sidecars: fileNames.length - 1 });
      emit('watermark://selection-export-progress', { status: 'finished', ...counts });
      return null;
    },
  };
  const dialogAnswers = {
    folder: ['/home/camille/Photos/2026-06-14 Wedding', '/home/camille/Photos/2026-06-14 Wedding', '/home/camille/Exports/Camille & Hugo'],
  };
  window.__ORRISDUNE__ = Object.freeze({
    invoke: (command, args) => {
      const handler = commands[command];
      return handler ? Promise.resolve().then(() => handler(args)) : Promise.reject(`Command ${command} not found`);
    },
    listen: (event, handler) => {
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
    dialog: {
      open: (options) => Promise.resolve(options.directory ? dialogAnswers.folder.shift() ?? null : '/home/camille/Brand/studio-mark.png'),
    },
    opener: { openUrl: () => Promise.resolve() },
  });
}

async function shoot(browser, baseUrl, scheme, language) {
  const context = await browser.newContext({
    viewport: { width: 800, height: 600 },
    colorScheme: scheme,
    locale: language,
    deviceScaleFactor: 1,
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  await context.addInitScript(fakeBridge);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(baseUrl);
  await page.getByTestId('tab-create').waitFor();
  // The settings overlay covers the window, so it is taken at window size.
  const save = (name, fullPage = true) =>
    page.screenshot({ path: path.join(outDir, `${name}-${scheme}${language === 'en-US' ? '' : `-${language}`}.png`), fullPage });

  await page.getByTestId('pick-source').click();
  await page.getByTestId('images-count').waitFor();
  await page.getByTestId('gallery-name').fill('Camille & Hugo — wedding');
  await page.getByTestId('publish').click();
  await page.getByTestId('publish-progress').waitFor();
  await page.getByTestId('preview-image').waitFor();
  await save('create');

  // The next photo, with other settings: the preview follows them.
  await page.getByTestId('preview-next').click();
  await page.getByTestId('wm-position').selectOption('center');
  await page.getByTestId('wm-scale').fill('30');
  await page.getByTestId('preview-photo').filter({ hasText: '2/36' }).waitFor();
  await page.locator('.preview:not(.pending) [data-testid=preview-image]').waitFor();
  await page.getByTestId('gallery-password').fill('camille2026');
  await page.getByTestId('gallery-end-date').fill('2026-07-31');
  await page.getByTestId('gallery-selection-limit').fill('60');
  await page.getByTestId('publish-stop').click();
  await page.getByTestId('publish-log').filter({ hasText: /Stopped|Arrêté/ }).waitFor();
  await save('create-stopped');

  await page.getByTestId('settings-open').click();
  await page.getByTestId('settings-pick-logo').click();
  await page.getByTestId('settings-logo-path').filter({ hasText: 'studio' }).waitFor();
  await save('settings', false);
  await page.keyboard.press('Escape');

  await page.getByTestId('tab-manage').click();
  await page.getByTestId('gallery-row').first().getByTestId('gallery-view').click();
  await page.getByTestId('selections-count').waitFor();
  await page.getByTestId('selections-pick-source').click();
  await page.getByTestId('pick-export-folder').click();
  await page.getByTestId('export-folder-path').filter({ hasText: 'Exports' }).waitFor();
  await page.getByTestId('export-with-siblings').check();
  await page.getByTestId('export').click();
  await page.getByTestId('export-log').waitFor();
  await page.getByTestId('copy-names-comma').click();
  await page.getByTestId('copy-names-comma').filter({ hasText: /Copied|Copié/ }).waitFor();
  await save('manage');

  // Without a key: both tabs say why their buttons are disabled.
  await page.getByTestId('settings-open').click();
  await page.getByTestId('api-key').fill('');
  await page.keyboard.press('Escape');
  await page.getByTestId('galleries-needs-key').waitFor();
  await save('manage-no-key', false);
  await page.getByTestId('tab-create').click();
  await page.getByTestId('publish-needs-key').waitFor();
  await save('create-no-key');

  await context.close();
  if (errors.length > 0) throw new Error(`page errors: ${errors.join('; ')}`);
}

// What only a real engine can tell: the colour scheme follows the desktop without a reload,
// disabled buttons look disabled under the pointer, long paths never widen the column.
async function checkStyles(browser, baseUrl) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 }, colorScheme: 'light' });
  await context.addInitScript(fakeBridge);
  const page = await context.newPage();
  await page.goto(baseUrl);
  await page.getByTestId('tab-create').waitFor();
  const style = (selector, property) =>
    page.locator(selector).first().evaluate((el, p) => getComputedStyle(el)[p], property);
  const expectEqual = (what, actual, expected) => {
    if (actual !== expected) throw new Error(`${what}: expected ${expected}, got ${actual}`);
  };

  expectEqual('light background', await style('html', 'backgroundColor'), 'rgb(246, 247, 249)');
  await page.emulateMedia({ colorScheme: 'dark' });
  expectEqual('dark background', await style('html', 'backgroundColor'), 'rgb(22, 24, 29)');
  expectEqual('dark card', await style('.card', 'backgroundColor'), 'rgb(29, 32, 39)');
  expectEqual('primary button in dark', await style('button.primary', 'backgroundColor'), 'rgb(47, 111, 237)');
  await page.emulateMedia({ colorScheme: 'light' });

  await page.getByTestId('publish').hover({ force: true });
  expectEqual('disabled opacity', await style('[data-testid=publish]', 'opacity'), '0.5');
  expectEqual('disabled cursor', await style('[data-testid=publish]', 'cursor'), 'not-allowed');

  const long = `/home/camille/${'averylongfoldernamewithnobreakopportunity'.repeat(12)}/IMG_0001.jpg`;
  await page.getByTestId('source-path').evaluate((el, text) => (el.textContent = text), long);
  const overflow = await page.evaluate(() => {
    const column = document.querySelector('.container').getBoundingClientRect();
    const path = document.querySelector('[data-testid=source-path]').getBoundingClientRect();
    return Math.max(path.right - column.right, document.documentElement.scrollWidth - window.innerWidth);
  });
  if (overflow > 0) throw new Error(`a long path overflows the column by ${overflow}px`);
  await context.close();
}

fs.mkdirSync(outDir, { recursive: true });
const server = await serve(distDir);
const baseUrl = `http://127.0.0.1:${server.address().port}/`;
const browser = await chromium.launch({
  executablePath: findOnPath('chromium'),
  args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
});
try {
  await checkStyles(browser, baseUrl);
  for (const scheme of ['light', 'dark']) await shoot(browser, baseUrl, scheme, 'en-US');
  // French texts run longer: one pass to see that nothing overflows.
  await shoot(browser, baseUrl, 'light', 'fr-FR');
  console.log(`screenshots written to ${outDir}`);
} finally {
  await browser.close();
  server.close();
}
