// The window tests: the real program under Xvfb, driven through WebKitWebDriver
// over plain WebDriver HTTP. Started by window-test.sh, which sets the environment.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createServer } from 'node:http';
import assert from 'node:assert/strict';

const env = process.env;
const driver = env.ORRISDUNE_TEST_WEBDRIVER;
const tmp = env.ORRISDUNE_TEST_TMP;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function wd(method, path, body) {
  const response = await fetch(driver + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) {
    const error = new Error(`${method} ${path}: ${answer.value?.error}: ${answer.value?.message}`);
    error.webdriver = answer.value?.error;
    throw error;
  }
  return answer.value;
}

let session;
const s = (path) => `/session/${session}${path}`;
// Runs `body` (an async function body) in the page; its return value comes back.
const run = (body, ...args) =>
  wd('POST', s('/execute/async'), {
    script: `const done = arguments[arguments.length - 1];
             (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
               .then(done, (e) => done({ thrown: e instanceof Error ? String(e) : e }));`,
    args,
  });

// Calls a command through the real bridge; answers {ok} or {rejected} with the JSON
// text of the value, so member order is compared as it arrived.
const invoke = (command, args) =>
  run(`try { return { ok: JSON.stringify(await window.__ORRISDUNE__.invoke(...args)) }; }
       catch (e) { return { rejected: JSON.stringify(e), type: typeof e }; }`, command, args);

async function until(what, check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

const opened = () =>
  existsSync(env.ORRISDUNE_TEST_OPENED)
    ? readFileSync(env.ORRISDUNE_TEST_OPENED, 'utf8').split('\n').filter(Boolean)
    : [];
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

const tests = [];
const test = (name, fn) => tests.push([name, fn]);

test('the window "Orrisdune" is 800 x 600', async () => {
  const id = xdotool('search', '--sync', '--onlyvisible', '--name', '^Orrisdune$').split('\n')[0];
  const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  assert.match(info, /Width: 800\b/);
  assert.match(info, /Height: 600\b/);
});

test('the page comes from the embedded files and renders its root', async () => {
  await until('the page', async () => (await run('return document.readyState')) === 'complete');
  assert.equal(await run('return document.title'), 'Orrisdune');
  assert.match(await run('return location.href'), /^orrisdune:\/\/localhost\/index\.html$/);
  const rendered = await until('the root element', () =>
    run(`const root = document.getElementById('root');
         return !!root && root.childElementCount > 0 && root.getBoundingClientRect().height > 0;`));
  assert.equal(rendered, true);
  // Every file the document names loaded with a proper type (a module script served
  // with a wrong type would not run at all).
  const favicon = await run(`const r = await fetch('/favicon.png');
    return [r.status, r.headers.get('content-type'), (await r.arrayBuffer()).byteLength];`);
  assert.equal(favicon[0], 200);
  assert.equal(favicon[1], 'image/png');
  assert.ok(favicon[2] > 100);
  const missing = await run(`return (await fetch('/no-such-file.js')).status`);
  assert.equal(missing, 404);
});

test('the bridge object is frozen and offers the contract', async () => {
  const shape = await run(`const b = window.__ORRISDUNE__;
    return [Object.isFrozen(b), Object.isFrozen(b.dialog), typeof b.invoke, typeof b.listen,
            typeof b.dialog.open, typeof b.opener.openUrl];`);
  assert.deepEqual(shape, [true, true, 'function', 'function', 'function', 'function']);
});

test('list_images round-trips with the exact JSON of the core', async () => {
  const folder = join(tmp, 'photos');
  mkdirSync(folder, { recursive: true });
  for (const name of ['b.jpg', 'a.PNG', 'été.webp', 'notes.txt']) writeFileSync(join(folder, name), 'x');
  const args = JSON.stringify({ folder });
  const cli = JSON.parse(execFileSync(env.ORRISDUNE_TEST_CLI, ['list_images', args], { encoding: 'utf8' }));
  const expected = JSON.stringify(cli.ok);
  assert.equal(
    expected,
    JSON.stringify([
      { path: join(folder, 'a.PNG'), fileName: 'a.PNG' },
      { path: join(folder, 'b.jpg'), fileName: 'b.jpg' },
      { path: join(folder, 'été.webp'), fileName: 'été.webp' },
    ]));
  assert.deepEqual(await invoke('list_images', { folder, extra: 1 }), { ok: expected });
});

test('the page answers a bridge call within 100 ms while an export of large files runs', async () => {
  const source = join(tmp, 'large-originals');
  const output = join(tmp, 'large-export');
  mkdirSync(source, { recursive: true });
  const names = [];
  for (let i = 0; i < 8; i++) names.push(`big-${i}.jpg`);
  // 8 x 256 MiB of incompressible bytes: long enough to copy that a call answered from the
  // main thread would wait for it.
  execFileSync('dd', ['if=/dev/urandom', `of=${join(source, names[0])}`, 'bs=1M', 'count=256', 'status=none']);
  for (const name of names.slice(1)) execFileSync('cp', [join(source, names[0]), join(source, name)]);
  try {
    const answer = await run(`const b = window.__ORRISDUNE__;
      const [exportArgs, folder] = args;
      let done = false;
      const exported = b.invoke('export_selected', exportArgs).then(() => { done = true; });
      const calls = [];
      while (!done && calls.length < 200) {
        const t0 = performance.now();
        await b.invoke('list_images', { folder });
        calls.push({ ms: performance.now() - t0, during: !done });
      }
      await exported;
      return calls;`, { sourceFolder: source, outputFolder: output, fileNames: names }, source);
    assert.ok(Array.isArray(answer), JSON.stringify(answer));
    const during = answer.filter((c) => c.during);
    assert.ok(during.length > 0, 'calls answered while the export was still copying');
    const slowest = Math.max(...answer.map((c) => c.ms));
    assert.ok(slowest < 100, `the slowest call took ${slowest.toFixed(1)} ms`);
  } finally {
    execFileSync('rm', ['-rf', source, output]);
  }
});

test('failures arrive as the error object or the plain text', async () => {
  assert.deepEqual(await invoke('nope', {}), {
    rejected: JSON.stringify('Command nope not found'), type: 'string' });
  assert.deepEqual(await invoke('List_images', { folder: '/' }), {
    rejected: JSON.stringify('Command List_images not found'), type: 'string' });
  assert.deepEqual(await invoke('list_images', {}), {
    rejected: JSON.stringify(
      'invalid args `folder` for command `list_images`: command list_images missing required key folder'),
    type: 'string' });
  const missing = join(tmp, 'no-such-folder');
  const answer = await invoke('list_images', { folder: missing });
  assert.equal(answer.type, 'object');
  assert.equal(answer.rejected, JSON.stringify({ code: 'notADirectory', path: missing }));
});

test('events from a task reach every subscriber in order, before the answer', async () => {
  const result = await run(`
    const b = window.__ORRISDUNE__;
    const first = [], second = [], objects = [];
    const stopFirst = await b.listen('watermark://publish-progress', (e) => { first.push(e.payload.index); objects.push(e); });
    const stopSecond = await b.listen('watermark://publish-progress', (e) => second.push(e.payload.index));
    const other = [];
    const stopOther = await b.listen('watermark://selection-export-progress', (e) => other.push(e));
    const answer = await b.invoke('automation_emit_events', { count: 300 });
    const atAnswer = [first.length, second.length];
    stopFirst(); stopFirst();
    await b.invoke('automation_emit_events', { count: 3 });
    stopSecond(); stopOther();
    return { answer, atAnswer, first, second, other: other.length,
             sample: JSON.stringify(objects[0]), ids: [objects[0].id !== undefined] };`);
  const upTo = (n) => Array.from({ length: n }, (_, i) => i);
  assert.equal(result.answer, 300);
  assert.deepEqual(result.atAnswer, [300, 300]);
  assert.deepEqual(result.first, upTo(300));
  assert.deepEqual(result.second, [...upTo(300), ...upTo(3)]);
  assert.equal(result.other, 0);
  const sample = JSON.parse(result.sample);
  assert.equal(sample.event, 'watermark://publish-progress');
  assert.equal(JSON.stringify(sample.payload), '{"status":"photoUploaded","index":0}');
});

test('the page follows the desktop colour scheme live, without a reload', async () => {
  const dark = () => run(`return matchMedia('(prefers-color-scheme: dark)').matches`);
  // Wherever the style sheet puts its colours, the document's look changes.
  const background = () => run(`return [document.documentElement, document.body]
    .map((e) => { const c = getComputedStyle(e); return c.backgroundColor + ' ' + c.color; }).join(' | ')`);
  await run('window.__sameDocument = true');
  assert.equal(await until('the portal\'s dark preference read at start', dark), true);
  const darkBackground = await background();
  writeFileSync(env.ORRISDUNE_TEST_PORTAL, 'light\n');
  await until('light', async () => !(await dark()));
  const lightBackground = await background();
  assert.notEqual(lightBackground, darkBackground, 'the style sheet did not follow');
  writeFileSync(env.ORRISDUNE_TEST_PORTAL, 'dark\n');
  await until('dark', dark);
  assert.equal(await background(), darkBackground);
  writeFileSync(env.ORRISDUNE_TEST_PORTAL, 'none\n'); // no preference reads as light
  await until('light again', async () => !(await dark()));
  assert.equal(await run('return window.__sameDocument === true'), true);
});

test('the API key commands reject with a plain text when no Secret Service runs', async () => {
  const answer = await invoke('load_api_key', {});
  assert.equal(answer.type, 'string');
  assert.match(JSON.parse(answer.rejected), /Secret Service/);
  const stored = await invoke('store_api_key', { apiKey: 'never-shown-key' });
  assert.equal(stored.type, 'string');
  assert.doesNotMatch(stored.rejected, /never-shown-key/);
});

test('calls outside the grant are refused with a plain text', async () => {
  const answer = await run(`try { await window.__ORRISDUNE__.call('fs', 'read_text_file', { path: '/etc/passwd' }); return 'allowed'; }
                            catch (e) { return e; }`);
  assert.equal(answer, 'fs.read_text_file not allowed on window main');
  const url = await run(`try { await window.__ORRISDUNE__.opener.openUrl('file:///etc/passwd'); return 'opened'; }
                         catch (e) { return typeof e; }`);
  assert.equal(url, 'string');
});

test('the URL opener takes "_blank" and Ctrl-clicked links only', async () => {
  await run(`
    const box = document.createElement('div');
    box.id = 'links';
    box.style.cssText = 'position:fixed;left:0;top:0;z-index:99;background:#fff;display:flex;flex-direction:column;gap:8px;padding:8px';
    const add = (id, href, target) => {
      const a = document.createElement('a');
      a.id = id; a.href = href; a.textContent = id; a.style.cssText = 'padding:4px;font-size:18px';
      if (target) a.target = target;
      box.append(a);
    };
    add('plain', 'https://example.org/plain');
    add('middle', 'https://example.org/middle', '_blank');
    add('file', 'file:///etc/hostname', '_blank');
    add('ftp', 'ftp://example.org/ftp', '_blank');
    add('blank', 'https://example.org/blank', '_blank');
    add('ctrl', 'http://example.org/ctrl');
    document.body.append(box);`);
  const element = async (id) =>
    Object.values(await wd('POST', s('/element'), { using: 'css selector', value: `#${id}` }))[0];
  const start = await run('return location.href');
  for (const id of ['plain', 'file', 'ftp']) await wd('POST', s(`/element/${await element(id)}/click`), {});
  const pointer = (id, button, keys = []) => ({
    actions: [
      { type: 'key', id: 'kb', actions: [...keys.map((value) => ({ type: 'keyDown', value })), { type: 'pause', duration: 0 }, { type: 'pause', duration: 0 }, ...keys.map((value) => ({ type: 'keyUp', value }))] },
      { type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': id }, x: 0, y: 0 },
        { type: 'pointerDown', button }, { type: 'pointerUp', button }] },
    ],
  });
  // A real middle click from the X server: the driver's simulated one reports
  // button 0 on click, which no mouse does.
  const [x, y] = await run(`const r = document.getElementById('middle').getBoundingClientRect();
                            return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`);
  const main = xdotool('search', '--onlyvisible', '--name', '^Orrisdune$').split('\n')[0];
  const geometry = execFileSync('xwininfo', ['-id', main], { encoding: 'utf8' });
  const left = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(geometry)[1]);
  const top = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(geometry)[1]);
  xdotool('mousemove', '--sync', String(left + x), String(top + y));
  await run(`window.__aux = 0; addEventListener('auxclick', () => { window.__aux += 1; }, { once: true });`);
  xdotool('click', '2');
  await until('the middle click', () => run('return window.__aux'));
  await sleep(300);
  await wd('POST', s(`/element/${await element('blank')}/click`), {});
  await wd('POST', s('/actions'), pointer(await element('ctrl'), 0, ['\uE009']));
  await wd('DELETE', s('/actions'));
  await until('both links to open', () => opened().length >= 2);
  await sleep(500);
  assert.deepEqual(opened().sort(), ['http://example.org/ctrl', 'https://example.org/blank'], JSON.stringify(opened()));
  assert.equal(await run('return location.href'), start);
  await run(`document.getElementById('links').remove()`);

  // A script navigation never leaves the page, nor opens anything.
  await run(`location.href = 'https://example.org/navigated'; return true;`);
  await sleep(500);
  assert.equal(await run('return location.href'), start);
  assert.ok(!opened().some((u) => u.includes('navigated') || u.startsWith('file:')), JSON.stringify(opened()));
});

test('openUrl opens the four schemes and refuses the rest', async () => {
  const answers = await run(`
    const out = [];
    for (const url of ['mailto:client@example.org', 'tel:+33100000000', 'ftp://example.org/', 'javascript:alert(1)', 'orrisdune://localhost/index.html'])
      try { out.push([url, await window.__ORRISDUNE__.opener.openUrl(url)]); } catch (e) { out.push([url, 'rejected ' + typeof e]); }
    return out;`);
  assert.deepEqual(answers, [
    ['mailto:client@example.org', null],
    ['tel:+33100000000', null],
    ['ftp://example.org/', 'rejected string'],
    ['javascript:alert(1)', 'rejected string'],
    ['orrisdune://localhost/index.html', 'rejected string'],
  ]);
  await until('mailto and tel', () => opened().length >= 4);
  assert.ok(opened().includes('mailto:client@example.org'));
  assert.ok(opened().includes('tel:+33100000000'));
});

test('confirm answers the user\'s choice; alert returns at once', async () => {
  for (const [how, expected] of [['dismiss', false], ['accept', true]]) {
    await run(`window.__answer = 'pending'; setTimeout(() => { window.__answer = confirm('Delete this gallery?'); }); `);
    assert.equal(await until('the question', () => wd('GET', s('/alert/text')).catch(() => null)), 'Delete this gallery?');
    await wd('POST', s(`/alert/${how}`), {});
    assert.equal(await until('the answer', async () => { const a = await run('return window.__answer'); return a === 'pending' ? null : { a }; }).then((x) => x.a), expected);
  }
  assert.equal(await run(`alert('Saved'); return 'went on';`), 'went on');
  const box = xdotool('search', '--sync', '--onlyvisible', '--name', '^Orrisdune$').split('\n');
  assert.equal(box.length, 2); // the window and the message box
  const dialog = box.find((id) => !execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' }).includes('Width: 800'));
  xdotool('windowfocus', '--sync', dialog);
  xdotool('key', 'Return');
  await until('the message box to close', () =>
    xdotool('search', '--onlyvisible', '--name', '^Orrisdune$').split('\n').length === 1);
});

test('the file dialog answers the chosen path, or null when cancelled', async () => {
  const folder = join(tmp, 'photos');
  const pick = async (options, keys) => {
    await run(`window.__picked = 'pending';
               window.__ORRISDUNE__.dialog.open(${JSON.stringify(options)}).then((v) => { window.__picked = v; }, (e) => { window.__picked = 'error ' + e; });`);
    const id = xdotool('search', '--sync', '--onlyvisible', '--name', `^${options.title}$`).split('\n')[0];
    xdotool('windowfocus', '--sync', id);
    await sleep(200);
    keys();
    return until('the answer', async () => { const v = await run('return window.__picked'); return v === 'pending' ? null : { v }; }).then((x) => x.v);
  };
  assert.equal(await pick({ directory: true, multiple: false, title: 'Choose a folder' }, () => xdotool('key', 'Escape')), null);
  assert.equal(await pick({ directory: true, multiple: false, defaultPath: tmp, title: 'Choose a folder' }, () => {
    xdotool('key', 'ctrl+l'); xdotool('type', '--delay', '20', folder); xdotool('key', 'Return');
  }), folder);
  assert.equal(await pick({ directory: false, multiple: false, title: 'Choose a logo', defaultPath: folder,
                            filters: [{ name: 'Images', extensions: ['png', 'jpg'] }] }, () => {
    xdotool('key', 'ctrl+l'); xdotool('type', '--delay', '20', join(folder, 'a.PNG')); xdotool('key', 'Return');
  }), join(folder, 'a.PNG'));
});

test('a screenshot of the window is kept', async () => {
  // Taken from the X server: what the user would see, compositor and all.
  const id = xdotool('search', '--onlyvisible', '--name', '^Orrisdune$').split('\n')[0];
  execFileSync('import', ['-window', id, env.ORRISDUNE_TEST_SCREENSHOT]);
  const png = readFileSync(env.ORRISDUNE_TEST_SCREENSHOT);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  const size = execFileSync('identify', ['-format', '%wx%h', env.ORRISDUNE_TEST_SCREENSHOT], { encoding: 'utf8' });
  assert.equal(size, '800x600');
});

// A gallery service on loopback that takes its time over every photo, and a folder
// of 40 small photos to publish to it.
async function slowPublishing(folderName) {
  const uploads = [];
  const server = createServer((request, response) => {
    const chunks = [];
    request.on('data', (c) => chunks.push(c));
    request.on('end', () => {
      if (request.method === 'POST' && request.url === '/galleries') {
        response.writeHead(201, { 'Content-Type': 'application/json' });
        response.end('{"id":"g1","accessToken":"t1"}');
      } else if (request.method === 'POST' && request.url === '/galleries/g1/photos') {
        uploads.push(Date.now());
        setTimeout(() => { response.writeHead(201, { 'Content-Type': 'application/json' }); response.end('{}'); }, 150);
      } else {
        response.writeHead(404);
        response.end();
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const serverUrl = `http://127.0.0.1:${server.address().port}`;
  const folder = join(tmp, folderName);
  mkdirSync(folder, { recursive: true });
  for (let i = 0; i < 40; i++)
    execFileSync('convert', ['-size', '96x64', `xc:rgb(${i * 6},90,160)`, join(folder, `p${String(i).padStart(2, '0')}.png`)]);
  // Starts the run in the page; its events and its answer land in window.__progress.
  const start = () => run(`window.__progress = [];
      await window.__ORRISDUNE__.listen('watermark://publish-progress', (e) => __progress.push(e.payload.status));
      window.__ORRISDUNE__.invoke('publish_gallery', ${JSON.stringify({
        serverUrl, publicBaseUrl: serverUrl, name: 'Closing test', sourceFolder: folder, apiKey: 'k',
        preset: { content: { kind: 'text', text: '© Test' }, position: 'bottomRight', opacity: 0.5, scale: 0.2, margin: 0.03, maxDimension: 64 },
      })}).then((r) => __progress.push('answer ' + JSON.stringify(r)), (e) => __progress.push('failed ' + JSON.stringify(e)));
      return true;`);
  return { uploads, server, start };
}

const mainWindows = () => xdotool('search', '--onlyvisible', '--name', '^Orrisdune$').split('\n').filter(Boolean);

// Asks the window to close as its close button does, and answers the question
// that appears with `key`.
async function closeAndAnswer(key) {
  await invoke('automation_request_close', {});
  const both = await until('the question', () => { const w = mainWindows(); return w.length === 2 ? w : null; });
  const question = both.find((id) => !execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' }).includes('Width: 800'));
  xdotool('windowfocus', '--sync', question);
  await sleep(200);
  xdotool('key', key);
}

test('closing the window during a run asks first; the run goes on, then stops when asked', async () => {
  const { uploads, server, start } = await slowPublishing('keep');
  try {
    await start();
    await until('a few uploads', () => uploads.length >= 2, 10000);
    await closeAndAnswer('Escape');
    await until('the question to go', () => mainWindows().length === 1);
    const kept = uploads.length;
    await until('the run to go on', () => uploads.length > kept + 1, 5000);

    assert.deepEqual(await invoke('cancel_publish', {}), { ok: 'null' });
    const progress = await until('the answer', async () => {
      const p = await run('return window.__progress');
      return p.at(-1)?.startsWith('answer') ? p : null;
    });
    assert.match(progress.at(-1), /^answer \{"galleryId":"g1","url":"http:\/\/127\.0\.0\.1:\d+\/g\/t1","stopped":true\}$/);
    const uploaded = progress.filter((p) => p === 'photoUploaded').length;
    await sleep(400);
    assert.equal(uploads.length, uploaded, 'no upload after the stop');
    assert.ok(uploaded < 40);
  } finally {
    server.close();
  }
});

test('closing the window during a publishing run, once confirmed, ends it: status 0, no further upload', async () => {
  const { uploads, server, start } = await slowPublishing('publish');
  try {
    await start();
    await until('a few uploads', () => uploads.length >= 3, 10000);
    const progress = await run('return window.__progress');
    assert.equal(progress[0], 'started', JSON.stringify(progress));
    await closeAndAnswer('alt+c');
    const status = await until('the program to exit', () =>
      existsSync(env.ORRISDUNE_TEST_STATUS) && readFileSync(env.ORRISDUNE_TEST_STATUS, 'utf8').trim(), 5000);
    assert.equal(status, '0');
    const atExit = uploads.length;
    assert.ok(atExit < 40, 'the run finished before the window closed');
    await sleep(1000);
    assert.equal(uploads.length, atExit, 'uploads went on after the window closed');
  } finally {
    server.close();
  }
});

async function main() {
  const created = await wd('POST', '/session', {
    capabilities: {
      alwaysMatch: {
        browserName: 'Orrisdune',
        'webkitgtk:browserOptions': { binary: env.ORRISDUNE_TEST_LAUNCHER, args: ['--automation'] },
      },
    },
  });
  session = created.sessionId;
  let failed = 0;
  for (const [name, fn] of tests) {
    try {
      await fn();
      console.log(`ok   ${name}`);
    } catch (error) {
      failed += 1;
      console.log(`FAIL ${name}\n     ${String(error.stack || error).split('\n').slice(0, 6).join('\n     ')}`);
    }
  }
  await wd('DELETE', `/session/${session}`).catch(() => {});
  console.log(`${tests.length - failed}/${tests.length} window tests passed`);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
