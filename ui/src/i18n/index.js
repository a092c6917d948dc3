import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';
import en from './en.json';
import fr from './fr.json';
import { KEYS, readItem, writeItem } from '../storage.js';

export const SUPPORTED_LANGUAGES = ['fr', 'en'];
export const FALLBACK_LANGUAGE = 'en';

// An exact match anywhere among the candidates beats a match on the language part only,
// so "fr-CA, en" gives English.
export function chooseLanguage(candidates) {
  const usable = candidates.filter((c) => typeof c === 'string' && c !== '');
  const exact = usable.find((c) => SUPPORTED_LANGUAGES.includes(c));
  if (exact) return exact;
  const partial = usable.find((c) => SUPPORTED_LANGUAGES.includes(c.split('-')[0]));
  return partial ? partial.split('-')[0] : FALLBACK_LANGUAGE;
}

// The stored choice first, then the web view's preferences; the result is stored.
export function detectLanguage(nav = window.navigator) {
  const candidates = [readItem(KEYS.lang), ...(nav.languages ?? []), nav.language];
  const language = chooseLanguage(candidates);
  writeItem(KEYS.lang, language);
  return language;
}

export function createI18n(language) {
  const instance = i18next.createInstance();
  instance.use(initReactI18next).init({
    resources: { en: { translation: en }, fr: { translation: fr } },
    lng: language,
    fallbackLng: FALLBACK_LANGUAGE,
    supportedLngs: SUPPORTED_LANGUAGES,
    initAsync: false,
    showSupportNotice: false,
    // The view inserts every text as plain text, so nothing needs escaping here.
    interpolation: { escapeValue: false },
    // A placeholder without a value stays in the text as written.
    missingInterpolationHandler: (_text, match) => match[0],
  });
  return instance;
}

// A UTC time from the service ("2026-01-31T18:04:05Z") as a date and time of this computer,
// in the page's language; null for anything that is not such a time.
export function formatDateTime(value, language) {
  if (typeof value !== 'string' || value === '') return null;
  const time = new Date(value);
  if (Number.isNaN(time.getTime())) return null;
  return new Intl.DateTimeFormat(language, { dateStyle: 'long', timeStyle: 'short' }).format(time);
}
