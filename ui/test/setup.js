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

beforeEach(() => {
  window.localStorage.clear();
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});
