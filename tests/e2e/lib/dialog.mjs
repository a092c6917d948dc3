// Drives the program's native GTK file dialog the way a person would: focus it, type a
// path into its location field, press Return.
import { run, waitFor } from './env.mjs';

function visibleWindows(name) {
  try {
    return run('xdotool', ['search', '--onlyvisible', '--name', name]).trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// Waits for a visible window whose title matches `titlePattern` (a regular expression
// for xdotool), then types `path` into it.
export async function answerFileDialog(titlePattern, path) {
  const [id] = await waitFor(() => {
    const ids = visibleWindows(titlePattern);
    return ids.length ? ids : null;
  }, `a file dialog titled ${titlePattern}`);
  run('xdotool', ['windowfocus', '--sync', id]);
  run('xdotool', ['key', '--window', id, 'ctrl+l']);
  run('xdotool', ['type', '--delay', '20', path]);
  run('xdotool', ['key', 'Return']);
  await waitFor(() => visibleWindows(titlePattern).length === 0, 'the file dialog to close');
}

export async function cancelFileDialog(titlePattern) {
  const [id] = await waitFor(() => {
    const ids = visibleWindows(titlePattern);
    return ids.length ? ids : null;
  }, `a file dialog titled ${titlePattern}`);
  run('xdotool', ['windowfocus', '--sync', id]);
  run('xdotool', ['key', 'Escape']);
  await waitFor(() => visibleWindows(titlePattern).length === 0, 'the file dialog to close');
}
