import { describe, expect, it } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import {
  byTestId,
  deferred,
  fakeCore,
  FIRST_START_SETTINGS as DEFAULTS,
  nextDialogAnswer,
  platform,
  queryTestId,
  renderPage,
  settle,
} from './harness.jsx';

const SETTINGS = 'orrisdune:watermark-settings';
const LEGACY_KEY = 'orrisdune:api-key';
const SERVER = 'http://127.0.0.1:8787';
const storedSettings = () => JSON.parse(window.localStorage.getItem(SETTINGS));

// A secret store that keeps what it is given; `refuse(key)` makes it turn that key away.
function secretStore(initial, refuse = () => false) {
  const store = {
    key: initial,
    load_api_key: () => store.key,
    store_api_key: ({ apiKey }) => {
      if (refuse(apiKey)) throw 'the secret store is locked';
      store.key = apiKey;
      return null;
    },
  };
  return store;
}

describe('page start', () => {
  it('writes all eight settings after the first render and subscribes to both events', async () => {
    window.localStorage.setItem(SETTINGS, '{"opacity":40,"bogus":true}');
    const core = fakeCore();
    await renderPage();
    expect(storedSettings()).toEqual({ ...DEFAULTS, opacity: 40 });
    expect(core.listenerCount('watermark://publish-progress')).toBe(1);
    expect(core.listenerCount('watermark://selection-export-progress')).toBe(1);
    expect(byTestId('wm-text').value).toBe('© Your Name');
    expect(screen.getByText('Opacity — 40%')).toBeTruthy();
  });

  it.each([
    ['a text that is not a string', '{"text":5,"opacity":40}', { opacity: 40 }],
    ['a logo path that is an object', '{"kind":"logo","logoPath":{"p":1}}', { kind: 'logo' }],
    ['a kind other than text or logo', '{"kind":7,"logoPath":"/l.png"}', { logoPath: '/l.png' }],
    ['a position the list does not offer', '{"position":"middle","margin":5}', { margin: 5 }],
    ['numbers written as text or null', '{"opacity":"55","scale":null,"margin":true}', {}],
    ['a number that is not whole', '{"maxDimension":2048.5}', {}],
  ])('starts with %s stored, that field taking its default', async (_name, stored, kept) => {
    window.localStorage.setItem(SETTINGS, stored);
    fakeCore();
    await renderPage();
    expect(byTestId('publish').textContent).toBe('Publish gallery');
    expect(storedSettings()).toEqual({ ...DEFAULTS, ...kept });
  });

  it('ends both subscriptions when the view goes away', async () => {
    const core = fakeCore();
    const view = await renderPage();
    view.unmount();
    await settle();
    expect(core.listenerCount('watermark://publish-progress')).toBe(0);
    expect(core.listenerCount('watermark://selection-export-progress')).toBe(0);
  });

  it('hands a key left in local storage to the secret store and uses it', async () => {
    window.localStorage.setItem('orrisdune:api-key', ' old key ');
    const core = fakeCore({ load_api_key: () => 'from store' });
    await renderPage();
    expect(core.callsOf('store_api_key')).toEqual([{ apiKey: ' old key ' }]);
    expect(window.localStorage.getItem('orrisdune:api-key')).toBeNull();
    expect(core.callsOf('list_galleries')).toEqual([{ serverUrl: 'http://127.0.0.1:8787', apiKey: ' old key ' }]);
  });

  it('keeps the local key when the secret store refuses it', async () => {
    window.localStorage.setItem('orrisdune:api-key', 'k1');
    const core = fakeCore({
      load_api_key: () => {
        throw 'no secret store';
      },
      store_api_key: () => {
        throw 'no secret store';
      },
    });
    await renderPage();
    expect(window.localStorage.getItem('orrisdune:api-key')).toBe('k1');
    expect(core.callsOf('list_galleries')).toHaveLength(1);
  });

  it('waits for the stored key before the first gallery refresh', async () => {
    const key = deferred();
    const core = fakeCore({ load_api_key: () => key.promise });
    await renderPage();
    expect(core.callsOf('list_galleries')).toHaveLength(0);
    await act(async () => key.resolve('secret'));
    await settle();
    expect(core.callsOf('list_galleries')).toEqual([{ serverUrl: 'http://127.0.0.1:8787', apiKey: 'secret' }]);
  });

  it('switches tabs and marks the selected one', async () => {
    fakeCore();
    await renderPage();
    expect(byTestId('tab-create').getAttribute('aria-selected')).toBe('true');
    expect(byTestId('tab-create').className).toBe('tab active');
    fireEvent.click(byTestId('tab-manage'));
    expect(byTestId('tab-manage').getAttribute('aria-selected')).toBe('true');
    expect(byTestId('tab-create').className).toBe('tab');
    expect(queryTestId('pick-source')).toBeNull();
    expect(byTestId('galleries-refresh')).toBeTruthy();
  });

  it('shows the French texts when the page is French', async () => {
    fakeCore();
    await renderPage({ language: 'fr' });
    expect(screen.getByText('Filigrane en lot, sans jamais toucher aux fichiers originaux.')).toBeTruthy();
    expect(byTestId('tab-manage').textContent).toBe('Gérer les galeries');
  });
});

describe('settings panel', () => {
  const open = () => fireEvent.click(byTestId('settings-open'));

  it('closes on Escape, the close button and a click on the overlay, never on a click inside', async () => {
    fakeCore();
    await renderPage();
    open();
    fireEvent.click(byTestId('settings-panel'));
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(byTestId('settings-panel')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(queryTestId('settings-panel')).toBeNull();

    open();
    fireEvent.click(byTestId('settings-overlay'));
    expect(queryTestId('settings-panel')).toBeNull();

    open();
    fireEvent.click(byTestId('settings-close'));
    expect(queryTestId('settings-panel')).toBeNull();
  });

  it('stores each edit of the API key as typed, in order', async () => {
    const first = deferred();
    const seen = [];
    const core = fakeCore({
      store_api_key: ({ apiKey }) => {
        seen.push(apiKey);
        return apiKey === 'a' ? first.promise : null;
      },
    });
    await renderPage();
    open();
    fireEvent.change(byTestId('api-key'), { target: { value: 'a' } });
    fireEvent.change(byTestId('api-key'), { target: { value: ' ab ' } });
    await settle();
    // The second write waits for the first, so it cannot be overtaken.
    expect(seen).toEqual(['a']);
    await act(async () => first.resolve(null));
    await settle();
    expect(core.callsOf('store_api_key')).toEqual([{ apiKey: 'a' }, { apiKey: ' ab ' }]);
    expect(byTestId('api-key').type).toBe('password');
    expect(core.callsOf('list_galleries')).toHaveLength(0);
  });

  it('drops the local key once any write of a key succeeds, so a restart cannot bring it back', async () => {
    window.localStorage.setItem(LEGACY_KEY, 'old');
    let locked = true;
    const store = secretStore('stored', (key) => locked && key === 'old');
    const core = fakeCore(store);
    const first = await renderPage();
    open();
    fireEvent.change(byTestId('api-key'), { target: { value: 'new' } });
    await settle();
    expect(store.key).toBe('new');
    expect(window.localStorage.getItem(LEGACY_KEY)).toBeNull();

    first.unmount();
    locked = false;
    await renderPage();
    open();
    expect(store.key).toBe('new');
    expect(byTestId('api-key').value).toBe('new');
    expect(core.callsOf('list_galleries').at(-1)).toEqual({ serverUrl: SERVER, apiKey: 'new' });
  });

  it('keeps a key typed while the stored one is loading, in the field, the commands and the store', async () => {
    window.localStorage.setItem(LEGACY_KEY, 'old');
    const keyring = deferred();
    const store = secretStore('stored');
    const core = fakeCore({ ...store, load_api_key: () => keyring.promise.then(() => store.key) });
    await renderPage();
    open();
    fireEvent.change(byTestId('api-key'), { target: { value: 'typed' } });
    await settle();
    await act(async () => keyring.resolve());
    await settle();
    expect(byTestId('api-key').value).toBe('typed');
    expect(store.key).toBe('typed');
    expect(core.callsOf('list_galleries')).toEqual([{ serverUrl: SERVER, apiKey: 'typed' }]);
    expect(window.localStorage.getItem(LEGACY_KEY)).toBeNull();
  });

  it('enables the logo upload only with a logo and a key that is not blank', async () => {
    const upload = deferred();
    const core = fakeCore({ upload_logo: () => upload.promise });
    window.localStorage.setItem('orrisdune:last-account-logo-dir', '/home/ann/brand');
    await renderPage();
    open();
    const button = () => byTestId('settings-upload-logo');
    expect(button().disabled).toBe(true);

    nextDialogAnswer('/home/ann/brand/new/logo.png');
    fireEvent.click(byTestId('settings-pick-logo'));
    await settle();
    expect(platform.openDialog).toHaveBeenLastCalledWith({
      filters: [{ name: 'Logo PNG', extensions: ['png'] }],
      defaultPath: '/home/ann/brand',
    });
    expect(byTestId('settings-logo-path').textContent).toBe('/home/ann/brand/new/logo.png');
    expect(window.localStorage.getItem('orrisdune:last-account-logo-dir')).toBe('/home/ann/brand/new');
    expect(button().disabled).toBe(true);

    fireEvent.change(byTestId('api-key'), { target: { value: '   ' } });
    expect(button().disabled).toBe(true);
    fireEvent.change(byTestId('api-key'), { target: { value: ' key ' } });
    expect(button().disabled).toBe(false);

    fireEvent.click(button());
    expect(button().disabled).toBe(true);
    expect(button().textContent).toBe('Uploading…');
    expect(core.callsOf('upload_logo')).toEqual([
      { serverUrl: 'http://127.0.0.1:8787', apiKey: ' key ', logoPath: '/home/ann/brand/new/logo.png' },
    ]);
    await act(async () => upload.resolve(null));
    await settle();
    expect(byTestId('settings-logo-uploaded').textContent).toBe('Logo uploaded!');

    // The outcome outlives closing and reopening the panel.
    fireEvent.keyDown(window, { key: 'Escape' });
    open();
    expect(byTestId('settings-logo-uploaded')).toBeTruthy();
    expect(byTestId('settings-logo-path').textContent).toBe('/home/ann/brand/new/logo.png');
  });

  it('shows a failed upload and forgets it when another logo is chosen', async () => {
    fakeCore({
      load_api_key: () => 'k',
      upload_logo: () => {
        throw { code: 'logoUploadFailed', detail: 'HTTP 413 Payload Too Large' };
      },
    });
    await renderPage();
    open();
    nextDialogAnswer('/l.png');
    fireEvent.click(byTestId('settings-pick-logo'));
    await settle();
    fireEvent.click(byTestId('settings-upload-logo'));
    await settle();
    expect(byTestId('settings-logo-error').textContent).toBe('Failed to upload logo (HTTP 413 Payload Too Large)');
    expect(queryTestId('settings-logo-uploaded')).toBeNull();
    expect(byTestId('settings-upload-logo').textContent).toBe('Upload logo');

    fireEvent.click(byTestId('settings-pick-logo'));
    await settle();
    // A cancelled dialog changes nothing.
    expect(byTestId('settings-logo-error')).toBeTruthy();
    nextDialogAnswer('/m.png');
    fireEvent.click(byTestId('settings-pick-logo'));
    await settle();
    expect(queryTestId('settings-logo-error')).toBeNull();
  });

  it.each([
    ['succeeds', (upload) => upload.resolve(null)],
    ['fails', (upload) => upload.reject({ code: 'logoUploadFailed', detail: 'HTTP 500 Internal Server Error' })],
  ])('says nothing about an upload that %s after another logo was chosen', async (_name, end) => {
    const upload = deferred();
    const core = fakeCore({
      load_api_key: () => 'k',
      upload_logo: ({ logoPath }) => (logoPath === '/a.png' ? upload.promise : null),
    });
    await renderPage();
    open();
    const button = () => byTestId('settings-upload-logo');
    nextDialogAnswer('/a.png');
    fireEvent.click(byTestId('settings-pick-logo'));
    await settle();
    fireEvent.click(button());
    nextDialogAnswer('/b.png');
    fireEvent.click(byTestId('settings-pick-logo'));
    await settle();
    expect([button().disabled, button().textContent]).toEqual([true, 'Uploading…']);

    await act(async () => end(upload));
    await settle();
    expect(byTestId('settings-logo-path').textContent).toBe('/b.png');
    expect(queryTestId('settings-logo-uploaded')).toBeNull();
    expect(queryTestId('settings-logo-error')).toBeNull();
    expect([button().disabled, button().textContent]).toEqual([false, 'Upload logo']);

    fireEvent.click(button());
    await settle();
    expect(core.callsOf('upload_logo').map((args) => args.logoPath)).toEqual(['/a.png', '/b.png']);
    expect(byTestId('settings-logo-uploaded').textContent).toBe('Logo uploaded!');
  });
});
