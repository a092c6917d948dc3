// Everything the page keeps between sessions, in the web view's local storage.
export const KEYS = {
  watermarkSettings: 'orrisdune:watermark-settings',
  gallerySourceFolders: 'orrisdune:gallery-source-folders',
  lastSourceDir: 'orrisdune:last-source-dir',
  lastLogoDir: 'orrisdune:last-logo-dir',
  lastSelectionOutputDir: 'orrisdune:last-selection-output-dir',
  lastAccountLogoDir: 'orrisdune:last-account-logo-dir',
  lang: 'orrisdune:lang',
  // Only ever read, to hand a key left by an older page over to the secret store.
  legacyApiKey: 'orrisdune:api-key',
};

// Storage can be unavailable (quota, privacy settings); the page then works without memory.
export function readItem(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeItem(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Not remembered this time; nothing else depends on it.
  }
}

export function removeItem(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // Ignored like a failed write.
  }
}

function readJsonObject(key) {
  const text = readItem(key);
  if (text === null) return null;
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// The watermark controls, in the order they are written.
export const DEFAULT_SETTINGS = Object.freeze({
  kind: 'text',
  text: '© Ton Nom',
  logoPath: null,
  position: 'bottomRight',
  opacity: 70,
  scale: 15,
  margin: 3,
  maxDimension: 2048,
});

const SETTING_FIELDS = Object.keys(DEFAULT_SETTINGS);

// Stored fields win, missing ones take their default, unknown ones are dropped.
export function loadSettings() {
  const stored = readJsonObject(KEYS.watermarkSettings) ?? {};
  const settings = {};
  for (const field of SETTING_FIELDS) {
    settings[field] = Object.hasOwn(stored, field) ? stored[field] : DEFAULT_SETTINGS[field];
  }
  return settings;
}

export function saveSettings(settings) {
  const ordered = {};
  for (const field of SETTING_FIELDS) ordered[field] = settings[field];
  writeItem(KEYS.watermarkSettings, JSON.stringify(ordered));
}

// Gallery id -> folder of its originals. Entries are added or replaced, never removed.
export function readGallerySourceFolders() {
  return readJsonObject(KEYS.gallerySourceFolders) ?? {};
}

export function rememberGallerySource(galleryId, folder) {
  const folders = readGallerySourceFolders();
  folders[galleryId] = folder;
  writeItem(KEYS.gallerySourceFolders, JSON.stringify(folders));
}

// The folders each file dialog starts in.
const REMEMBERED_KEYS = {
  source: KEYS.lastSourceDir,
  logo: KEYS.lastLogoDir,
  selectionOutput: KEYS.lastSelectionOutputDir,
  accountLogo: KEYS.lastAccountLogoDir,
};

export function readRememberedFolders() {
  const folders = {};
  for (const [name, key] of Object.entries(REMEMBERED_KEYS)) folders[name] = readItem(key);
  return folders;
}

export function rememberFolder(name, folder) {
  writeItem(REMEMBERED_KEYS[name], folder);
}
