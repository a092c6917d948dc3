// The photographer's client: opens the public proofing link in headless Chromium and
// marks photos there.
import { chromium } from 'playwright-core';
import { run } from './env.mjs';

function chromiumPath() {
  return process.env.CHROMIUM ?? run('sh', ['-c', 'command -v chromium || command -v chromium-browser']).trim();
}

export async function withClientBrowser(fn) {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  try {
    return await fn(browser);
  } finally {
    await browser.close();
  }
}
