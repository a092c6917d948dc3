import { useEffect, useRef, useState } from 'react';
import { invoke } from '../platform.js';

// The last change of a control is followed within this time; earlier ones in a burst are
// never rendered.
export const PREVIEW_DELAY_MS = 150;
// The long side of the preview asked of the core: the card's width in device pixels (up to a
// double-density screen), so the picture is sharp without decoding more than is shown.
const PREVIEW_CSS_PIXELS = 680;
export function previewSize(ratio = window.devicePixelRatio) {
  const density = Number.isFinite(ratio) ? Math.min(Math.max(ratio, 1), 2) : 1;
  return Math.round(PREVIEW_CSS_PIXELS * density);
}

// The watermarked web copy of one photo of the chosen folder, as the core would publish it.
// Only the answer to the newest inputs is shown: one that arrives after the photo or the
// settings changed again is dropped, even if the newer one has not answered yet.
export function usePreview({ images, imagesLoading, preset }) {
  // The position belongs to the listing it was chosen in; a new listing starts at its first photo.
  const [place, setPlace] = useState({ images, index: 0 });
  const [preview, setPreview] = useState(null);
  const [previewError, setPreviewError] = useState(null);
  const [previewPending, setPreviewPending] = useState(false);
  const request = useRef(0);

  const count = imagesLoading ? 0 : images.length;
  const index = place.images === images ? Math.min(place.index, Math.max(count - 1, 0)) : 0;
  const photo = count > 0 ? images[index] : null;
  const path = typeof photo?.path === 'string' ? photo.path : null;
  // Compared as text: a control moved and moved back does not render the same picture twice.
  const presetText = preset === null ? null : JSON.stringify(preset);

  useEffect(() => {
    const ticket = ++request.current;
    if (path === null || presetText === null) {
      setPreview(null);
      setPreviewError(null);
      setPreviewPending(false);
      return undefined;
    }
    setPreviewPending(true);
    const timer = setTimeout(async () => {
      let answer = null;
      let failure = null;
      try {
        answer = await invoke('preview_watermark', {
          path,
          preset: JSON.parse(presetText),
          maxDimension: previewSize(),
        });
      } catch (error) {
        failure = error;
      }
      if (ticket !== request.current) return;
      setPreview(failure === null ? { ...answer, path } : null);
      setPreviewError(failure);
      setPreviewPending(false);
    }, PREVIEW_DELAY_MS);
    return () => clearTimeout(timer);
  }, [path, presetText]);

  const step = (delta) => {
    const next = index + delta;
    if (next >= 0 && next < count) setPlace({ images, index: next });
  };

  return {
    previewPhoto: photo,
    previewIndex: index,
    previewCount: count,
    preview,
    previewError,
    previewPending,
    previousPhoto: () => step(-1),
    nextPhoto: () => step(1),
  };
}
