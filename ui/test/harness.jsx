import { vi } from 'vitest';
import { act, render, screen } from '@testing-library/preact';
import * as platform from '../src/platform.js';
import App from '../src/App.jsx';
import { I18nProvider, createI18n } from '../src/i18n/index.js';

const DEFAULT_COMMANDS = {
  load_api_key: () => '',
  store_api_key: () => null,
  list_images: () => [],
  list_galleries: () => [],
  fetch_selections: () => [],
  delete_gallery: () => null,
  publish_gallery: () => ({}),
  export_selected: () => null,
  upload_logo: () => null,
  cancel_publish: () => null,
  preview_watermark: () => ({ width: 4, height: 3, dataUrl: 'data:image/jpeg;base64,AAAA' }),
};

// The watermark controls of a first start in English, written out rather than taken from the code
// under test.
export const FIRST_START_SETTINGS = Object.freeze({
  kind: 'text',
  text: '© Your Name',
  logoPath: null,
  position: 'bottomRight',
  opacity: 70,
  scale: 15,
  margin: 3,
  maxDimension: 2048,
});

// A promise the test settles by hand, to hold a command call open.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Stands in for the core behind the bridge: each command answers through its handler
// (a value, a promise, or a thrown rejection); every call is recorded.
export function fakeCore(commands = {}) {
  const table = { ...DEFAULT_COMMANDS, ...commands };
  const calls = [];
  const listeners = new Map();
  platform.invoke.mockImplementation((command, args) => {
    calls.push({ command, args });
    const handler = table[command];
    if (!handler) return Promise.reject(`Command ${command} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (error) {
      return Promise.reject(error);
    }
  });
  platform.listen.mockImplementation(async (name, handler) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => listeners.get(name).delete(handler);
  });
  platform.openDialog.mockResolvedValue(null);
  platform.openUrl.mockResolvedValue(undefined);
  platform.copyText.mockResolvedValue(undefined);
  platform.confirmAction.mockReturnValue(true);

  return {
    calls,
    callsOf: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
    listenerCount: (name) => listeners.get(name)?.size ?? 0,
    emit: async (name, payload) => {
      await act(async () => {
        for (const handler of listeners.get(name) ?? []) handler(payload);
      });
    },
  };
}

// Lets every settled promise run its continuations, however long the chain, and React commit
// the results: a macrotask runs only once the microtask queue is empty.
// Under fake timers the clock stands still, so only what is due now runs.
export async function settle() {
  await act(async () => {
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0);
    else await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

// Moves a faked clock on by `ms`, running the timers and the promise chains they start.
export async function wait(ms) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export async function renderPage({ language = 'en' } = {}) {
  const i18n = createI18n(language);
  const view = render(
    <I18nProvider i18n={i18n}>
      <App />
    </I18nProvider>,
  );
  await settle();
  // Unmounted inside act(), as React's testing library does: effects scheduled by the
  // last render run, and their clean-ups with them, before unmount() returns.
  const unmount = view.unmount;
  view.unmount = () => act(() => unmount());
  return view;
}

// The next file dialog answers `path`, and the test can read the options it was opened with.
export function nextDialogAnswer(path) {
  platform.openDialog.mockResolvedValueOnce(path);
}

export const byTestId = (id) => screen.getByTestId(id);
export const queryTestId = (id) => screen.queryByTestId(id);
export { platform };
