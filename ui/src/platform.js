// The only module that talks to the desktop shell. The shell injects `window.__ORRISDUNE__`
// before the page's script runs; every call below returns a Promise.

const NO_BRIDGE = 'the desktop bridge is not available';

function bridge() {
  return typeof window !== 'undefined' ? window.__ORRISDUNE__ : undefined;
}

// Resolves with the command's result; rejects with the core's error object
// ({code, ...}) or with the bridge's plain refusal text.
export function invoke(command, args = {}) {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE);
  return b.invoke(command, args);
}

// Calls `handler(payload)` for every event of that name; resolves with a function that
// ends the subscription (safe to call more than once).
export async function listen(eventName, handler) {
  const b = bridge();
  if (!b) throw NO_BRIDGE;
  const unlisten = await b.listen(eventName, (event) => handler(event.payload));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    unlisten();
  };
}

// Resolves with the chosen path, or null for a cancel: every answer that is not a
// text counts as one, and so does a dialog that could not open.
export async function openDialog({ directory, filters, defaultPath } = {}) {
  const b = bridge();
  if (!b) return null;
  const options = { multiple: false };
  if (directory) options.directory = true;
  if (filters) options.filters = filters;
  if (defaultPath) options.defaultPath = defaultPath;
  try {
    const answer = await b.dialog.open(options);
    return typeof answer === 'string' ? answer : null;
  } catch {
    return null;
  }
}

// Hands the URL to the desktop's default handler; a refusal is swallowed, the page stays as it is.
export async function openUrl(url) {
  const b = bridge();
  if (!b) return;
  try {
    await b.opener.openUrl(url);
  } catch {
    // Nothing to show: the page stays as it was.
  }
}

export function confirmAction(text) {
  return window.confirm(text);
}

export function copyText(text) {
  return navigator.clipboard.writeText(text);
}
