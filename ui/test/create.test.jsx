import { describe, expect, it } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import { byTestId, deferred, fakeCore, nextDialogAnswer, platform, queryTestId, renderPage, settle } from './harness.jsx';

const PUBLISH = 'watermark://publish-progress';
const photos = (n) => Array.from({ length: n }, (_, i) => ({ path: `/p/${i}.jpg`, fileName: `${i}.jpg` }));

async function chooseSource(path) {
  nextDialogAnswer(path);
  fireEvent.click(byTestId('pick-source'));
  await settle();
}

// A page with a key, a folder of photos and a gallery name: ready to publish.
async function readyPage(commands = {}) {
  const core = fakeCore({ load_api_key: () => 'key', list_images: () => photos(3), ...commands });
  await renderPage();
  await chooseSource('/p');
  fireEvent.change(byTestId('gallery-name'), { target: { value: ' Ann & Bo ' } });
  return core;
}

describe('folder card', () => {
  it('lists the chosen folder, remembers it and counts its photos', async () => {
    window.localStorage.setItem('orrisdune:last-source-dir', '/old');
    const core = fakeCore({ list_images: () => photos(1) });
    await renderPage();
    expect(byTestId('source-path').textContent).toBe('No folder chosen');
    expect(queryTestId('images-count')).toBeNull();
    await chooseSource('/shoot');
    expect(platform.openDialog).toHaveBeenLastCalledWith({ directory: true, defaultPath: '/old' });
    expect(core.callsOf('list_images')).toEqual([{ folder: '/shoot' }]);
    expect(byTestId('source-path').textContent).toBe('/shoot');
    expect(byTestId('images-count').textContent).toBe('1 image detected');
    expect(window.localStorage.getItem('orrisdune:last-source-dir')).toBe('/shoot');
  });

  it('counts an empty folder with the plural rule of the language', async () => {
    fakeCore();
    await renderPage({ language: 'fr' });
    await chooseSource('/vide');
    expect(byTestId('images-count').textContent).toBe('0 image détectée');
  });

  it('shows a failed listing instead of the count', async () => {
    fakeCore({
      list_images: ({ folder }) => {
        if (folder === '/bad') throw { code: 'notADirectory', path: '/bad' };
        return photos(2);
      },
    });
    await renderPage();
    await chooseSource('/good');
    await chooseSource('/bad');
    expect(byTestId('folder-error').textContent).toBe('/bad is not a valid folder');
    expect(queryTestId('images-count')).toBeNull();
    expect(byTestId('publish').disabled).toBe(true);
  });

  it('ignores a cancelled dialog', async () => {
    const core = fakeCore();
    await renderPage();
    fireEvent.click(byTestId('pick-source'));
    await settle();
    expect(core.callsOf('list_images')).toEqual([]);
    expect(window.localStorage.getItem('orrisdune:last-source-dir')).toBeNull();
  });

  it('hides the count and holds publishing while a new folder is listed', async () => {
    const slow = deferred();
    await readyPage({ list_images: ({ folder }) => (folder === '/slow' ? slow.promise : photos(3)) });
    expect(byTestId('images-count').textContent).toBe('3 images detected');
    expect(byTestId('publish').disabled).toBe(false);
    await chooseSource('/slow');
    expect(queryTestId('images-count')).toBeNull();
    expect(byTestId('publish').disabled).toBe(true);
    await act(async () => slow.resolve(photos(5)));
    await settle();
    expect(byTestId('images-count').textContent).toBe('5 images detected');
    expect(byTestId('publish').disabled).toBe(false);
  });

  it('keeps the count of the folder chosen last when listings finish out of order', async () => {
    const slow = deferred();
    fakeCore({ list_images: ({ folder }) => (folder === '/slow' ? slow.promise : photos(2)) });
    await renderPage();
    await chooseSource('/slow');
    await chooseSource('/fast');
    await act(async () => slow.resolve(photos(7)));
    await settle();
    expect(byTestId('images-count').textContent).toBe('2 images detected');
  });
});

describe('watermark card', () => {
  it('stores every change and shows each value in its caption', async () => {
    fakeCore();
    await renderPage();
    fireEvent.change(byTestId('wm-opacity'), { target: { value: '55' } });
    fireEvent.change(byTestId('wm-position'), { target: { value: 'center' } });
    expect(screen.getByText('Opacity — 55%')).toBeTruthy();
    expect(screen.getByText('Margin — 3% (not applicable when centered)')).toBeTruthy();
    expect(byTestId('wm-margin').disabled).toBe(true);
    expect(byTestId('wm-margin').closest('label').className).toBe('disabled');
    expect(screen.getByText('Max resolution — 2048px (long side)')).toBeTruthy();
    const stored = JSON.parse(window.localStorage.getItem('orrisdune:watermark-settings'));
    expect(stored).toMatchObject({ opacity: 55, position: 'center', margin: 3 });
  });

  it('offers the positions in order with their texts', async () => {
    fakeCore();
    await renderPage();
    const options = [...byTestId('wm-position').options].map((o) => [o.value, o.textContent]);
    expect(options).toEqual([
      ['topLeft', 'Top left'],
      ['topRight', 'Top right'],
      ['bottomLeft', 'Bottom left'],
      ['bottomRight', 'Bottom right'],
      ['center', 'Center'],
    ]);
    expect(byTestId('wm-max-dimension').getAttribute('step')).toBe('64');
  });

  it('switches to a logo, remembers its folder and keeps the text', async () => {
    fakeCore();
    window.localStorage.setItem('orrisdune:last-logo-dir', '/brand');
    await renderPage();
    fireEvent.click(byTestId('wm-kind-logo'));
    expect(queryTestId('wm-text')).toBeNull();
    expect(byTestId('wm-logo-path').textContent).toBe('No logo chosen');
    nextDialogAnswer('/brand/2025/mark.png');
    fireEvent.click(byTestId('wm-pick-logo'));
    await settle();
    expect(platform.openDialog).toHaveBeenLastCalledWith({
      filters: [{ name: 'Logo PNG', extensions: ['png'] }],
      defaultPath: '/brand',
    });
    expect(byTestId('wm-logo-path').textContent).toBe('/brand/2025/mark.png');
    expect(window.localStorage.getItem('orrisdune:last-logo-dir')).toBe('/brand/2025');
    expect(JSON.parse(window.localStorage.getItem('orrisdune:watermark-settings'))).toMatchObject({
      kind: 'logo',
      text: '© Your Name',
      logoPath: '/brand/2025/mark.png',
    });
  });
});

describe('publishing', () => {
  it('sends the name, text and key as typed, with the preset of the controls', async () => {
    const core = await readyPage();
    fireEvent.change(byTestId('wm-text'), { target: { value: '  © Ann  ' } });
    expect(byTestId('publish').disabled).toBe(false);
    fireEvent.click(byTestId('publish'));
    await settle();
    expect(core.callsOf('publish_gallery')).toEqual([
      {
        serverUrl: 'http://127.0.0.1:8787',
        publicBaseUrl: 'http://127.0.0.1:8787',
        name: ' Ann & Bo ',
        sourceFolder: '/p',
        preset: {
          content: { kind: 'text', text: '  © Ann  ' },
          position: 'bottomRight',
          opacity: 0.7,
          scale: 0.15,
          margin: 0.03,
          maxDimension: 2048,
        },
        apiKey: 'key',
      },
    ]);
    expect(byTestId('publish').textContent).toBe('Publishing…');
    expect(byTestId('publish').disabled).toBe(true);
  });

  it.each([
    ['a blank gallery name', () => fireEvent.change(byTestId('gallery-name'), { target: { value: '  ' } })],
    ['a blank watermark text', () => fireEvent.change(byTestId('wm-text'), { target: { value: ' ' } })],
    ['a logo watermark without a logo', () => fireEvent.click(byTestId('wm-kind-logo'))],
  ])('stays disabled with %s', async (_name, spoil) => {
    await readyPage();
    spoil();
    expect(byTestId('publish').disabled).toBe(true);
  });

  it('stays disabled without an API key', async () => {
    fakeCore({ list_images: () => photos(1) });
    await renderPage();
    await chooseSource('/p');
    fireEvent.change(byTestId('gallery-name'), { target: { value: 'G' } });
    expect(byTestId('publish').disabled).toBe(true);
  });

  it('follows the progress events to the link', async () => {
    const run = deferred();
    const core = await readyPage({ publish_gallery: () => run.promise });
    fireEvent.click(byTestId('publish'));
    await settle();
    await core.emit(PUBLISH, { status: 'started', total: 0 });
    expect(queryTestId('publish-progress')).toBeNull();
    await core.emit(PUBLISH, { status: 'started', total: 10 });
    await core.emit(PUBLISH, { status: 'photoUploaded', index: 3, total: 10, fileName: 'c.jpg' });
    const bar = byTestId('publish-progress').querySelector('progress');
    expect([bar.value, bar.max]).toEqual([3, 10]);
    expect(byTestId('publish-progress').textContent).toBe('3/10');
    await core.emit(PUBLISH, { status: 'somethingElse' });
    await core.emit(PUBLISH, { status: 'finished', galleryId: 'g9', url: 'http://127.0.0.1:8787/g/tok' });
    const lines = [...byTestId('publish-log').children].map((l) => l.textContent);
    expect(lines).toEqual(['✓ c.jpg', 'Gallery published!']);
    expect(byTestId('publish').textContent).toBe('Publish gallery');
    expect(byTestId('publish-progress').textContent).toBe('3/10');

    const link = byTestId('publish-url');
    expect(link.textContent).toBe('http://127.0.0.1:8787/g/tok');
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(platform.openUrl).toHaveBeenCalledWith('http://127.0.0.1:8787/g/tok');

    fireEvent.click(byTestId('copy-link'));
    await settle();
    expect(platform.copyText).toHaveBeenCalledWith('http://127.0.0.1:8787/g/tok');
    expect(byTestId('copy-link').textContent).toBe('Copied!');
  });

  it('lets a started event clear lines left by an earlier run', async () => {
    const core = await readyPage({ publish_gallery: () => new Promise(() => {}) });
    fireEvent.click(byTestId('publish'));
    await core.emit(PUBLISH, { status: 'photoUploaded', index: 1, total: 2, fileName: 'old.jpg' });
    expect(byTestId('publish-log').textContent).toBe('✓ old.jpg');
    await core.emit(PUBLISH, { status: 'started', total: 4 });
    expect(queryTestId('publish-log')).toBeNull();
    expect(byTestId('publish-progress').textContent).toBe('0/4');
  });

  it('keeps the last log line in view', async () => {
    const scrolled = [];
    const proto = HTMLElement.prototype;
    Object.defineProperty(proto, 'scrollHeight', { configurable: true, get() { return 20 * this.childElementCount; } });
    Object.defineProperty(proto, 'scrollTop', { configurable: true, get: () => 0, set: (v) => scrolled.push(v) });
    try {
      const core = await readyPage({ publish_gallery: () => new Promise(() => {}) });
      fireEvent.click(byTestId('publish'));
      await core.emit(PUBLISH, { status: 'started', total: 3 });
      await core.emit(PUBLISH, { status: 'photoUploaded', index: 1, total: 3, fileName: 'a.jpg' });
      await core.emit(PUBLISH, { status: 'photoUploaded', index: 2, total: 3, fileName: 'b.jpg' });
      expect(scrolled).toEqual([20, 40]);
    } finally {
      // Back to jsdom's own accessors on Element.prototype.
      delete proto.scrollHeight;
      delete proto.scrollTop;
    }
  });

  it('leaves the copy button as it was when the clipboard refuses', async () => {
    const core = await readyPage();
    fireEvent.click(byTestId('publish'));
    await core.emit(PUBLISH, { status: 'finished', galleryId: 'g', url: 'http://x/g/t' });
    platform.copyText.mockRejectedValueOnce(new Error('denied'));
    fireEvent.click(byTestId('copy-link'));
    await settle();
    expect(byTestId('copy-link').textContent).toBe('Copy');
  });

  it('shows a failed run below the progress and keeps the inputs for another try', async () => {
    const run = deferred();
    const core = await readyPage({ publish_gallery: () => run.promise });
    fireEvent.click(byTestId('publish'));
    await core.emit(PUBLISH, { status: 'started', total: 3 });
    await core.emit(PUBLISH, { status: 'photoUploaded', index: 1, total: 3, fileName: 'a.jpg' });
    await act(async () => run.reject({ code: 'photoUploadFailed', fileName: 'b.jpg', detail: 'HTTP 500 Internal Server Error' }));
    await settle();
    expect(byTestId('publish-error').textContent).toBe('Failed to upload b.jpg (HTTP 500 Internal Server Error)');
    expect(byTestId('publish-log').textContent).toBe('✓ a.jpg');
    expect(byTestId('publish').disabled).toBe(false);
    expect(byTestId('gallery-name').value).toBe(' Ann & Bo ');
  });

  it('starts afresh when another folder is chosen after a run, even if its listing fails', async () => {
    const core = await readyPage({
      list_images: ({ folder }) => {
        if (folder === '/gone') throw { code: 'directoryReadFailed', path: '/gone', detail: 'Permission denied (os error 13)' };
        return photos(3);
      },
    });
    fireEvent.click(byTestId('publish'));
    await core.emit(PUBLISH, { status: 'started', total: 3 });
    await core.emit(PUBLISH, { status: 'photoUploaded', index: 1, total: 3, fileName: 'a.jpg' });
    await core.emit(PUBLISH, { status: 'finished', galleryId: 'g', url: 'http://x/g/t' });
    await chooseSource('/gone');
    expect(queryTestId('publish-progress')).toBeNull();
    expect(queryTestId('publish-log')).toBeNull();
    expect(queryTestId('publish-url')).toBeNull();
    expect(byTestId('publish').textContent).toBe('Publish gallery');
    expect(byTestId('folder-error').textContent).toBe('Could not read folder /gone (Permission denied (os error 13))');
  });

  it('keeps one run at a time when the folder or the watermark changes during it', async () => {
    const run = deferred();
    const core = await readyPage({ publish_gallery: () => run.promise });
    fireEvent.click(byTestId('publish'));
    await settle();
    await core.emit(PUBLISH, { status: 'started', total: 3 });
    await core.emit(PUBLISH, { status: 'photoUploaded', index: 1, total: 3, fileName: 'a.jpg' });
    await chooseSource('/q');
    fireEvent.change(byTestId('wm-text'), { target: { value: '© Other' } });
    expect(byTestId('source-path').textContent).toBe('/q');
    expect([byTestId('publish').disabled, byTestId('publish').textContent]).toEqual([true, 'Publishing…']);
    expect(byTestId('publish-progress').textContent).toBe('1/3');
    expect(byTestId('publish-log').textContent).toBe('✓ a.jpg');

    await core.emit(PUBLISH, { status: 'finished', galleryId: 'g', url: 'http://x/g/t' });
    await act(async () => run.resolve({}));
    await settle();
    expect([byTestId('publish').disabled, byTestId('publish').textContent]).toEqual([false, 'Publish gallery']);
    expect(byTestId('publish-url').textContent).toBe('http://x/g/t');
    expect(core.callsOf('publish_gallery')).toHaveLength(1);
  });
});

describe('stopping a run', () => {
  it('asks the core to stop, then logs how many were published and hands the gallery over', async () => {
    const run = deferred();
    const core = await readyPage({ publish_gallery: () => run.promise });
    expect(queryTestId('publish-stop')).toBeNull();
    fireEvent.click(byTestId('publish'));
    await core.emit(PUBLISH, { status: 'started', total: 36 });
    await core.emit(PUBLISH, { status: 'photoUploaded', index: 1, total: 36, fileName: 'a.jpg' });
    expect(byTestId('publish-stop').textContent).toBe('Stop');
    fireEvent.click(byTestId('publish-stop'));
    await settle();
    expect(core.callsOf('cancel_publish')).toEqual([{}]);
    expect([byTestId('publish-stop').textContent, byTestId('publish-stop').disabled]).toEqual([
      'Stopping after the current photo…',
      true,
    ]);
    // The photo in flight still arrives.
    await core.emit(PUBLISH, { status: 'photoUploaded', index: 2, total: 36, fileName: 'b.jpg' });
    await act(async () => run.resolve({ galleryId: 'g5', url: 'http://x/g/t5', stopped: true }));
    await settle();
    const lines = [...byTestId('publish-log').children].map((l) => l.textContent);
    expect(lines).toEqual(['✓ a.jpg', '✓ b.jpg', 'Stopped: 2 photos of 36 published.']);
    expect(queryTestId('publish-stop')).toBeNull();
    expect(byTestId('publish').textContent).toBe('Publish gallery');
    expect(byTestId('publish-url').textContent).toBe('http://x/g/t5');
    fireEvent.click(byTestId('tab-manage'));
    await settle();
    expect(byTestId('active-gallery').textContent).toBe('Gallery:  Ann & Bo  — http://x/g/t5');
    expect(core.callsOf('fetch_selections')).toEqual([
      { serverUrl: 'http://127.0.0.1:8787', galleryId: 'g5', apiKey: 'key' },
    ]);
  });

  it('hands a stopped gallery over once when the run also reported it finished', async () => {
    const run = deferred();
    const core = await readyPage({ publish_gallery: () => run.promise });
    fireEvent.click(byTestId('publish'));
    await core.emit(PUBLISH, { status: 'started', total: 3 });
    await core.emit(PUBLISH, { status: 'photoUploaded', index: 1, total: 3, fileName: 'a.jpg' });
    fireEvent.click(byTestId('publish-stop'));
    await core.emit(PUBLISH, { status: 'finished', galleryId: 'g5', url: 'http://x/g/t5' });
    await act(async () => run.resolve({ galleryId: 'g5', url: 'http://x/g/t5', stopped: true }));
    await settle();
    expect(byTestId('publish-log').lastChild.textContent).toBe('Stopped: 1 photo of 3 published.');
    expect(core.callsOf('fetch_selections')).toHaveLength(1);
    expect(core.callsOf('list_galleries')).toHaveLength(2);
  });

  it('keeps the run going and the button usable when the stop is refused', async () => {
    const core = await readyPage({
      publish_gallery: () => new Promise(() => {}),
      cancel_publish: () => {
        throw 'Command cancel_publish not found';
      },
    });
    fireEvent.click(byTestId('publish'));
    fireEvent.click(byTestId('publish-stop'));
    await settle();
    expect(byTestId('publish-stop-error').textContent).toBe('Unexpected error: Command cancel_publish not found');
    expect([byTestId('publish-stop').disabled, byTestId('publish').textContent]).toEqual([false, 'Publishing…']);
    expect(core.callsOf('cancel_publish')).toHaveLength(1);
  });

  it('shows the French stop line', async () => {
    const run = deferred();
    const core = fakeCore({ load_api_key: () => 'key', list_images: () => photos(2), publish_gallery: () => run.promise });
    await renderPage({ language: 'fr' });
    await chooseSource('/p');
    fireEvent.change(byTestId('gallery-name'), { target: { value: 'G' } });
    fireEvent.click(byTestId('publish'));
    await core.emit(PUBLISH, { status: 'started', total: 2 });
    expect(byTestId('publish-stop').textContent).toBe('Arrêter');
    await act(async () => run.resolve({ galleryId: 'g', url: 'http://x/g/t', stopped: true }));
    await settle();
    expect(byTestId('publish-log').textContent).toBe('Arrêté : 0 photo sur 2 publiée.');
  });
});

describe('access settings of a new gallery', () => {
  it('sends nothing more when they are left empty', async () => {
    const core = await readyPage();
    fireEvent.click(byTestId('publish'));
    await settle();
    expect(Object.keys(core.callsOf('publish_gallery')[0])).toEqual([
      'serverUrl',
      'publicBaseUrl',
      'name',
      'sourceFolder',
      'preset',
      'apiKey',
    ]);
  });

  it('sends the password as typed, the end of the chosen day in UTC and the limit as a number', async () => {
    const core = await readyPage();
    fireEvent.change(byTestId('gallery-password'), { target: { value: ' s3cret ' } });
    fireEvent.change(byTestId('gallery-end-date'), { target: { value: '2026-01-31' } });
    fireEvent.change(byTestId('gallery-selection-limit'), { target: { value: '30' } });
    fireEvent.click(byTestId('publish'));
    await settle();
    const [call] = core.callsOf('publish_gallery');
    expect(call).toMatchObject({ password: ' s3cret ', expiresAt: '2026-01-31T23:59:59Z', selectionLimit: 30 });
    expect(Object.keys(call).slice(6)).toEqual(['password', 'expiresAt', 'selectionLimit']);
    // Nothing of it is kept on disk.
    expect(JSON.stringify({ ...window.localStorage })).not.toContain('s3cret');
  });

  it.each(['0', '2.5', '-3', '1e3', 'ten'])('holds publishing with a selection limit of %s', async (limit) => {
    await readyPage();
    fireEvent.change(byTestId('gallery-selection-limit'), { target: { value: limit } });
    expect(byTestId('publish').disabled).toBe(true);
    expect(byTestId('gallery-options-error').textContent).toBe(
      'The selection limit must be a whole number above zero, and the end date a real day.',
    );
    fireEvent.change(byTestId('gallery-selection-limit'), { target: { value: '' } });
    expect(byTestId('publish').disabled).toBe(false);
    expect(queryTestId('gallery-options-error')).toBeNull();
  });
});

describe('publishing without a key', () => {
  it('says why the button is disabled and opens the settings from the hint', async () => {
    fakeCore({ list_images: () => photos(1) });
    await renderPage();
    expect(byTestId('publish-needs-key').textContent).toContain('Publishing needs your API key, entered in Settings.');
    fireEvent.click(byTestId('publish-needs-key-settings'));
    expect(byTestId('settings-panel')).toBeTruthy();
    fireEvent.change(byTestId('api-key'), { target: { value: 'k' } });
    expect(queryTestId('publish-needs-key')).toBeNull();
  });

  it('offers the settings beside a refused key, and only there', async () => {
    let refused = true;
    const core = await readyPage({
      publish_gallery: () => {
        if (refused) throw { code: 'unauthorized' };
        throw { code: 'galleryCreateFailed', detail: 'HTTP 502' };
      },
    });
    fireEvent.click(byTestId('publish'));
    await settle();
    expect(byTestId('publish-error').textContent).toBe('Invalid or missing API key');
    fireEvent.click(byTestId('publish-error-settings'));
    expect(byTestId('settings-panel')).toBeTruthy();
    fireEvent.click(byTestId('settings-close'));
    refused = false;
    fireEvent.click(byTestId('publish'));
    await settle();
    expect(byTestId('publish-error').textContent).toBe('Could not create the gallery on the server (HTTP 502)');
    expect(queryTestId('publish-error-settings')).toBeNull();
    expect(core.callsOf('publish_gallery')).toHaveLength(2);
  });
});
