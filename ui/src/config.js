// Both base URLs are fixed when the page is built; nothing at run time changes them.
const DEFAULT_URL = 'http://127.0.0.1:8787';

const trimTrailingSlashes = (url) => url.replace(/\/+$/, '');

export const SERVICE_URL = import.meta.env.VITE_ORRISDUNE_SERVICE_URL || DEFAULT_URL;
export const PUBLIC_URL = trimTrailingSlashes(import.meta.env.VITE_ORRISDUNE_PUBLIC_URL || DEFAULT_URL);

export const galleryLink = (accessToken) => `${PUBLIC_URL}/g/${accessToken}`;
