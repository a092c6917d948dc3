// Everything the page keeps between sessions, in the web view's local storage.
export const KEYS = {
  watermarkSettings: 'orrisdune:watermark-settings',
  gallerySourceFolders: 'orrisdune:gallery-source-folders',
  lastSourceDir: 'orrisdune:last-source-dir',
  lastLogoDir: 'orrisdune:last-logo-dir',
  lastSelectionOutputDir: 'orrisdune:last-selection-output-dir',
  lastAccountLogoDir: 'orrisdune:last-account-logo-dir',
  lang: 'orrisdune:lang',
  exportWithSiblings: 'orrisdune:export-with-siblings',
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

// The watermark controls, in the order they are written. The text of a first start is the
// page language's own (`watermark.defaultText`); this one stands in where none is given.
export const DEFAULT_SETTINGS = Object.freeze({
  kind: 'text',
  text: '© Your Name',
  logoPath: null,
  position: 'bottomRight',
  opacity: 70,
  scale: 15,
  margin: 3,
  maxDimension: 2048,
});

const SETTING_FIELDS = Object.keys(DEFAULT_SETTINGS);

export const WATERMARK_KINDS = ['text', 'logo'];
export const WATERMARK_POSITIONS = ['topLeft', 'topRight', 'bottomLeft', 'bottomRight', 'center'];

// What each field may hold. Storage can be edited by hand, and a value of another type
// would throw while rendering, so it takes the field's default instead. Ranges are not checked.
const oneOf = (values) => (value) => values.includes(value);
const isText = (value) => typeof value === 'string';
const SETTING_TYPES = {
  kind: oneOf(WATERMARK_KINDS),
  text: isText,
  logoPath: (value) => value === null || isText(value),
  position: oneOf(WATERMARK_POSITIONS),
  opacity: Number.isInteger,
  scale: Number.isInteger,
  margin: Number.isInteger,
  maxDimension: Number.isInteger,
};

// Stored fields win, missing ones and ones of the wrong type take their default, unknown
// ones are dropped. `defaultText` is the text of a first start, in the page's language; a
// text already stored stays as it is, whichever language it was written in.
export function loadSettings(defaultText = DEFAULT_SETTINGS.text) {
  const stored = readJsonObject(KEYS.watermarkSettings) ?? {};
  const defaults = { ...DEFAULT_SETTINGS, text: defaultText };
  const settings = {};
  for (const field of SETTING_FIELDS) {
    const usable = Object.hasOwn(stored, field) && SETTING_TYPES[field](stored[field]);
    settings[field] = usable ? stored[field] : defaults[field];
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

// The folder of one gallery's originals, or null when none is known or the entry is not a path.
export function gallerySourceFolder(galleryId) {
  const folders = readGallerySourceFolders();
  const folder = Object.hasOwn(folders, galleryId) ? folders[galleryId] : null;
  return isText(folder) ? folder : null;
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

// The export option "also copy RAW files and sidecars"; off unless it was turned on.
export function readExportWithSiblings() {
  return readItem(KEYS.exportWithSiblings) === 'true';
}

export function rememberExportWithSiblings(on) {
  writeItem(KEYS.exportWithSiblings, on ? 'true' : 'false');
}
