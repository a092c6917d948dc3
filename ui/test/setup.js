import { afterEach, beforeEach, vi } from 'vitest';
import { cleanup } from '@testing-library/react';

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

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});
