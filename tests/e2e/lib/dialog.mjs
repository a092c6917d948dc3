// Drives the program's native GTK file dialog the way a person would: focus it, type a
// path into its location field, press Return. The dialog is the toplevel window that
// appears when the page asks for it (GTK gives it the application's name as title, so
// it is told apart by appearing, not by name).
import { run, waitFor } from './env.mjs';

function visibleWindows() {
  try {
    return run('xdotool', ['search', '--onlyvisible', '--name', '.*']).trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

function isRealWindow(id) {
  try {
    const geometry = run('xdotool', ['getwindowgeometry', id]);
    return !/Geometry: 1x1\b/.test(geometry);
  } catch {
    return false;
  }
}

// Runs `open` (the click that asks for a dialog) and waits for the new window.
async function openDialog(open) {
  const before = new Set(visibleWindows());
  await open();
  const id = await waitFor(
    () => visibleWindows().find((w) => !before.has(w) && isRealWindow(w)),
    'a file dialog to open',
  );
  run('xdotool', ['windowfocus', '--sync', id]);
  return id;
}

async function closed(id) {
  await waitFor(() => !visibleWindows().includes(id), 'the file dialog to close');
}

export async function chooseInFileDialog(open, path) {
  const id = await openDialog(open);
  run('xdotool', ['key', 'ctrl+l']);
  run('xdotool', ['type', '--delay', '20', path]);
  run('xdotool', ['key', 'Return']);
  await closed(id);
}

export async function cancelFileDialog(open) {
  const id = await openDialog(open);
  run('xdotool', ['key', 'Escape']);
  await closed(id);
}
