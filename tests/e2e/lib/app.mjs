// The real orrisdune program, started by WebKitWebDriver in automation mode.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Builder, By } from 'selenium-webdriver';
import { ARTIFACTS, freePort, requireBinary, waitFor } from './env.mjs';

export async function startDriver(env = process.env) {
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(
    () => fetch(`${url}/status`).then((r) => r.ok).catch(() => false),
    'WebKitWebDriver to answer',
  );
  const exited = new Promise((r) => proc.once('exit', r));
  return {
    url,
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}

export async function openApp(driverUrl, { browserName = 'Orrisdune' } = {}) {
  const capabilities = {
    browserName,
    'webkitgtk:browserOptions': { binary: requireBinary('orrisdune'), args: ['--automation'] },
  };
  const driver = await new Builder().usingServer(driverUrl).withCapabilities(capabilities).build();
  await waitFor(
    async () => (await driver.executeScript('return document.readyState')) === 'complete',
    'the page to load',
  );
  return new App(driver);
}

// Thin helpers over a WebDriver session, in the page's own words.
export class App {
  constructor(driver) {
    this.driver = driver;
  }

  byTestId(id) {
    return this.driver.findElement(By.css(`[data-testid="${id}"]`));
  }

  async click(testId) {
    await (await this.byTestId(testId)).click();
  }

  async type(testId, text, { clear = true } = {}) {
    const input = await this.byTestId(testId);
    if (clear) await input.clear();
    await input.sendKeys(text);
  }

  bodyText() {
    return this.driver.executeScript('return document.body.innerText');
  }

  async waitForText(text, options) {
    return waitFor(async () => (await this.bodyText()).includes(text), `"${text}" on the page`, options);
  }

  async screenshot(name) {
    const png = await this.driver.takeScreenshot();
    writeFileSync(join(ARTIFACTS, `${name}.png`), Buffer.from(png, 'base64'));
  }

  async close() {
    await this.driver.quit();
  }
}
