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
export function canPublish({ sourceFolder, images, imagesLoading = false, preset, galleryName, apiKey, publishStatus }) {
  return (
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
