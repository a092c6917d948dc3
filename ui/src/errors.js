// Error codes with a text of their own under "errors.<code>"; everything else is "errors.unknown".
export const KNOWN_ERROR_CODES = [
  'notADirectory',
  'directoryReadFailed',
  'outputDirUnavailable',
  'fontLoadFailed',
  'logoUnreadable',
  'logoEmpty',
  'imageDecodeFailed',
  'imageEncodeFailed',
  'galleryCreateFailed',
  'monthlyGalleryLimitReached',
  'photoUploadFailed',
  'selectionsFetchFailed',
  'sourcePhotoMissing',
  'copyFailed',
  'galleriesFetchFailed',
  'galleryDeleteFailed',
  'unauthorized',
  'logoUploadFailed',
];

function asText(value) {
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object' && !(value instanceof Error)) {
    try {
      return JSON.stringify(value);
    } catch {
      // Fall through to the plain conversion.
    }
  }
  return String(value);
}

// Turns a command's rejection (the core's error object, or the bridge's plain text) into a sentence.
export function describeError(t, error) {
  if (error !== null && typeof error === 'object' && KNOWN_ERROR_CODES.includes(error.code)) {
    // `replace` keeps the error's members apart from the lookup's own options (`count`).
    return t(`errors.${error.code}`, { replace: { ...error } });
  }
  return t('errors.unknown', { replace: { detail: asText(error) } });
}
