// Drives the program's native GTK file dialog the way a person would: focus it, type a
// path into its location field, press Return. The dialog is the visible toplevel that
// is not the main window.
import { run, waitFor } from './env.mjs';

function visibleWindows() {
  try {
    return run('xdotool', ['search', '--onlyvisible', '--name', '.*']).trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

function mainWindows() {
  try {
    return run('xdotool', ['search', '--onlyvisible', '--name', '^Orrisdune$']).trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

function dialogs() {
  const main = new Set(mainWindows());
  return visibleWindows().filter((id) => !main.has(id));
}

async function focusDialog() {
  const [id] = await waitFor(() => {
    const found = dialogs();
    return found.length ? found : null;
  }, 'a file dialog to open');
  run('xdotool', ['windowfocus', '--sync', id]);
  return id;
}

async function closed() {
  await waitFor(() => dialogs().length === 0, 'the file dialog to close');
}

export async function answerFileDialog(path) {
  await focusDialog();
  run('xdotool', ['key', 'ctrl+l']);
  run('xdotool', ['type', '--delay', '20', path]);
  run('xdotool', ['key', 'Return']);
  await closed();
}

export async function cancelFileDialog() {
  await focusDialog();
  run('xdotool', ['key', 'Escape']);
  await closed();
}
