import { afterEach, beforeEach, vi } from 'vitest';
import { act, cleanup } from '@testing-library/preact';

// The page is tested without a shell: the one module that talks to it is replaced.
vi.mock('../src/platform.js', () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  openDialog: vi.fn(),
  openUrl: vi.fn(),
  confirmAction: vi.fn(),
  copyText: vi.fn(),
}));

// Dates picked in the page are days of this computer's clock; the tests read them in UTC
// unless they say otherwise.
process.env.TZ = 'UTC';

beforeEach(() => {
  window.localStorage.clear();
});

// Unmounted inside act(): Preact runs the clean-ups of passive effects after the next paint,
// which outside act() is a timer that may fire once the test file's window is gone.
afterEach(() => {
  act(() => cleanup());
  vi.clearAllMocks();
});
