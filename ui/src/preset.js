import { isBlank } from './paths.js';

// The WatermarkPreset sent with publish_gallery, or null when the watermark is incomplete.
// The text goes as typed: blanks around it are the photographer's choice.
export function buildPreset(settings) {
  const { kind, text, logoPath, position, opacity, scale, margin, maxDimension } = settings;
  let content;
  if (kind === 'text') {
    if (isBlank(text)) return null;
    content = { kind: 'text', text };
  } else if (kind === 'logo') {
    if (!logoPath) return null;
    content = { kind: 'logo', path: logoPath };
  } else {
    return null;
  }
  return {
    content,
    position,
    opacity: opacity / 100,
    scale: scale / 100,
    margin: margin / 100,
    maxDimension: Math.round(maxDimension),
  };
}

// `imagesLoading`: the folder's listing has not answered yet, so its photos are not known.
// The day a gallery closes, as the photographer picked it: the end of that day on this
// computer's clock, in UTC to the second ("2026-01-31T22:59:59Z" for the 31st in Paris).
export function endOfDayUtc(day) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!match) return null;
  const [year, month, date] = match.slice(1).map(Number);
  const end = new Date(year, month - 1, date, 23, 59, 59);
  if (Number.isNaN(end.getTime()) || end.getDate() !== date) return null;
  return end.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// The optional members of publish_gallery for a new gallery's access settings: only those
// that are set, so a gallery without them is published exactly as before. Null when one of
// them cannot be sent (a limit that is not a whole number above zero, a day that does not exist).
export function buildGalleryOptions({ password, endDate, selectionLimit }) {
  const options = {};
  // A password goes as typed; only an empty field means none.
  if (password !== '') options.password = password;
  if (endDate !== '') {
    const expiresAt = endOfDayUtc(endDate);
    if (expiresAt === null) return null;
    options.expiresAt = expiresAt;
  }
  const limit = selectionLimit.trim();
  if (limit !== '') {
    if (!/^\d+$/.test(limit) || Number(limit) < 1 || !Number.isSafeInteger(Number(limit))) return null;
    options.selectionLimit = Number(limit);
  }
  return options;
}

export function canPublish({
  sourceFolder,
  images,
  imagesLoading = false,
  preset,
  galleryName,
  apiKey,
  publishStatus,
  options = {},
}) {
  return (
    options !== null &&
    Boolean(sourceFolder) &&
    !imagesLoading &&
    images.length > 0 &&
    preset !== null &&
    !isBlank(galleryName) &&
    !isBlank(apiKey) &&
    publishStatus !== 'running'
  );
}

export function canExport({ selectionSourceFolder, exportFolder, selections, exportStatus }) {
  return (
    Boolean(selectionSourceFolder) &&
    Boolean(exportFolder) &&
    Array.isArray(selections) &&
    selections.length > 0 &&
    exportStatus !== 'running'
  );
}
